// Length-limited Huffman codes with canonical code assignment.
//
// Both programs derive the prediction-error codes from the model frequencies
// with the same construction, so the codes are never transmitted; class-rank
// codes (limit 16 bits) transmit their lengths. A table keeps the code length
// and canonical code of every symbol plus the symbols ordered by length for
// decoding one bit at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "common/bit_io.h"
#include "common/buffer.h"
#include "common/failure.h"

namespace vexa {

constexpr int32_t kMaxVlcLength = 32;  // longest code of any table

struct VlcTable {
  int32_t symbol_count = 0;
  int32_t max_length = 0;               // 32 for error models, 16 for class ranks
  Buffer<int32_t> lengths;              // code length of each symbol
  Buffer<int32_t> by_length;            // symbols by increasing length, ties by index
  Buffer<int32_t> last_index_of_length; // [L-1]: last position in by_length of length L, or -1
  Buffer<uint32_t> codes;               // canonical code, right-aligned in lengths[s] bits
};

// Code lengths for n symbols, at most max_length bits. Uses freqs as working
// storage and leaves it modified.
void huffman_code_lengths(uint32_t* freqs, int32_t n, int32_t max_length, int32_t* lengths);

// Allocates a table of n symbols with the given limit (lengths zeroed).
void create_vlc_table(VlcTable* table, int32_t n, int32_t max_length);

// Fills by_length, last_index_of_length and codes from lengths.
void assign_canonical_codes(VlcTable* table);

void write_vlc_symbol(OutStream* out, const VlcTable* table, int32_t s);

// Decodes one symbol; a single-symbol table returns it without reading, and a
// bit sequence that matches no code within max_length bits is corruption.
int32_t read_vlc_symbol(InStream* in, const VlcTable* table);

// The canonical code of a table of two or more symbols, read from next_bit()
// one bit at a time: returns the symbol and sets *length to its code length.
// Codes of one length are consecutive, starting at `first`, and held by the
// by_length entries from k on; a longer code starts after the last shorter
// one, shifted by the extra bits.
template <typename NextBit>
int32_t read_canonical_code(const VlcTable* table, NextBit next_bit, int32_t* length) {
  uint32_t c = 0;
  uint32_t first = 0;
  int32_t k = 0;
  for (int32_t len = 1; len <= table->max_length; ++len) {
    c = (c << 1) | next_bit();
    const int32_t idx = table->last_index_of_length[len - 1];
    if (idx < 0) {
      first <<= 1;
      continue;
    }
    const uint32_t last = table->codes[table->by_length[idx]];
    if (c <= last) {
      *length = len;
      return table->by_length[k + static_cast<int32_t>(c - first)];
    }
    first = (last + 1) << 1;
    k = idx + 1;
  }
  fail_corrupted();
}

}  // namespace vexa
