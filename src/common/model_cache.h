// The probability models of one shape at one width, built once per process
// for each exact set of parameters and shared, read-only, by every coder that
// uses them: every tile of a container and every call of the library.
//
// The key is the exact input of the build (the width's bits included), so a
// shared model holds the very bits a fresh build gives. The frequencies are
// made when the entry is created; what only one side needs (the encoder's
// cost arrays, the decoder's search tables, the Huffman code) is made the
// first time it is asked for, once, whatever the number of threads. The
// cache keeps at most kModelCacheBytes of entries, dropping the least
// recently used ones; an entry still in use lives on with its users.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/buffer.h"
#include "common/huffman.h"

namespace vexa {

constexpr int64_t kModelCacheBytes = int64_t{64} << 20;

struct ShapeKey {
  int32_t value_count = 0;  // Z = maxval + 1
  int32_t accuracy = 0;     // A: 2^A two-sided sub-models, or one one-sided model for A < 0
  int32_t shapes = 0;       // V
  int32_t shape_index = 0;  // -1: the Gaussian
  int32_t huffman = 0;      // costs from the Huffman code rather than the frequencies
  // The encoder's search (range coding): the costs alone, made at once; the
  // frequencies are dropped when they are made. Its coded models come from
  // the same key without this flag, which gives the same bits.
  int32_t costs_only = 0;
  uint64_t sigma_bits = 0;  // the width, bit for bit
  auto operator<=>(const ShapeKey&) const = default;
};

// The information content of a frequency, -log2 f as a float; frequencies
// below kSmallFrequencies come from a table made once, of the same bits.
constexpr uint32_t kSmallFrequencies = 4096;
float frequency_bits(uint32_t f);
float frequency_bits_plain(uint32_t f);

// The decoder's symbol search: per sub-model, bucket b holds the symbol whose
// cumulative interval contains b << kLookupShift, for the buckets below the
// largest total of the shape's sub-models. A total is at most
// 2^20 + symbol_count / 2 + 1 (each frequency rounds its share of
// 2^20 - symbol_count, plus one, up by at most a half): an 8-bit shape has
// 513 buckets of 2,048.
constexpr int32_t kLookupShift = 11;

// Huffman decoding by table: the first kPeekBits bits of a code of at most
// that length give its symbol and length (symbol << 5 | length; 0 for a
// longer code).
constexpr int32_t kPeekBits = 10;

struct ShapeModels {
  ShapeKey key;
  int32_t submodels = 1;
  int32_t symbol_count = 0;
  int32_t windows = 1;    // cost windows of a sub-model: Z (two-sided) or 1
  int64_t stride = 0;     // per sub-model: symbol_count frequencies, then symbol_count + 1 cumulative counts
  Buffer<uint32_t> freq_storage;  // empty for key.costs_only

  const uint32_t* freqs(int32_t i) const { return freq_storage.data() + i * stride; }
  const uint32_t* cum_freqs(int32_t i) const { return freqs(i) + symbol_count; }

  // Built on first use; see the accessors below.
  mutable std::once_flag costs_once, search_once, vlc_once;
  mutable Buffer<float> costs;          // per sub-model: symbol_count bit costs, then `windows` window totals' log2
  mutable Buffer<int32_t> likely_run;   // per sub-model
  mutable Buffer<uint16_t> lookup;      // per sub-model, lookup_stride entries
  mutable int64_t lookup_stride = 0;
  mutable VlcTable vlc;                 // of sub-model 0
  mutable Buffer<uint16_t> vlc_lookup;  // 2^kPeekBits entries
};

// The entry of the key, made on first use.
std::shared_ptr<const ShapeModels> shape_models(const ShapeKey& key);

// The encoder's costs: the information content of each symbol and the log2
// of each window's total (range coding), or the code lengths (Huffman).
const float* shape_costs(const ShapeModels& m);

// The decoder's search tables. Per sub-model, likely_run is the first of the
// three consecutive symbols of highest frequency, or -1 where those hold less
// than half the total.
void prepare_shape_search(const ShapeModels& m);

// The Huffman code of sub-model 0 and its lookup table.
const VlcTable& shape_vlc(const ShapeModels& m);

// The bytes the cache holds now (for tests and benchmarks).
int64_t model_cache_bytes();

}  // namespace vexa
