// The adaptive coding of the deep-sample sections (the fine bits of version 6
// and the pixels of version 7): each runs a range coder of its own with
// models that learn as they code, the encoder's and the decoder's side behind
// one interface, so one walk over the pixels serves both directions.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/bit_io.h"
#include "common/bits.h"
#include "common/failure.h"
#include "common/pixel_range_decoder.h"
#include "common/range_coder.h"

namespace vexa {

// An adaptive binary decision: the probability of a 0 in 1/65536, moved
// towards each coded bit by 1/2 of the way, then 1/4 twice, 1/8 four times
// and so on while the model is young, at last by 1/256. It stays within
// 32..65504, so both bits keep a frequency of at least 32.
constexpr int32_t kProbabilityBits = 16;
constexpr uint32_t kProbabilityOne = 1u << kProbabilityBits;
constexpr uint32_t kProbabilityFloor = 32;
constexpr uint32_t kSlowestShift = 8;

struct BitModel {
  uint32_t zero = kProbabilityOne / 2;
  uint32_t seen = 0;
};

VEXA_ALWAYS_INLINE void update_bit_model(BitModel* m, int32_t bit) {
  const uint32_t shift = std::min<uint32_t>(kSlowestShift, static_cast<uint32_t>(bit_length(m->seen + 1)));
  const uint32_t down = m->zero - (m->zero >> shift), up = m->zero + ((kProbabilityOne - m->zero) >> shift);
  m->zero = std::clamp(bit ? down : up, kProbabilityFloor, kProbabilityOne - kProbabilityFloor);
  m->seen += m->seen < (1u << kSlowestShift);
}

// An adaptive model of up to kMaxSymbols symbols: every count starts at 1
// (or at a prior the caller sets, calling set_model_total after) and grows
// by kSymbolIncrement each time its symbol is coded; once the total passes
// kSymbolTotalLimit every count is halved, rounded up, so none reaches 0 and
// the total is at most kSymbolTotalLimit whenever a symbol is coded.
//
// The coder's unit for a symbol is not range / total but range times
// reciprocal = floor((2^32 - 1) / total), over 2^32: at most range / total,
// so the symbols' intervals stay inside the range, and short of it by less
// than range / 2^32 + 1, a loss below 2^-15 bits per symbol. Both sides
// multiply where a division would stand, and the decoder finds the symbol
// by comparing products instead of dividing.
constexpr int32_t kMaxSymbols = 32;
constexpr uint32_t kSymbolIncrement = 32;
constexpr uint32_t kSymbolTotalLimit = 1u << 16;

struct SymbolModel {
  uint32_t count[kMaxSymbols];
  uint32_t total;
  uint32_t reciprocal;
  int32_t size;
};

inline void set_model_total(SymbolModel* m, uint32_t total) {
  m->total = total;
  m->reciprocal = 0xFFFFFFFFu / total;
}

inline void init_symbol_model(SymbolModel* m, int32_t size) {
  for (int32_t i = 0; i < kMaxSymbols; ++i) m->count[i] = i < size ? 1 : 0;
  set_model_total(m, static_cast<uint32_t>(size));
  m->size = size;
}

inline uint64_t model_unit(uint64_t range, const SymbolModel* m) {
  return multiply_shift32(range, m->reciprocal);
}

VEXA_ALWAYS_INLINE void update_symbol_model(SymbolModel* m, int32_t s) {
  m->count[s] += kSymbolIncrement;
  uint32_t total = m->total + kSymbolIncrement;
  if (total > kSymbolTotalLimit) {
    total = 0;
    for (int32_t i = 0; i < m->size; ++i) total += m->count[i] = (m->count[i] + 1) >> 1;
  }
  set_model_total(m, total);
}

// The encoder's and the decoder's coder behind one interface: bit() and
// uniform() encode the given value, or decode and return it.
struct SectionEncoder {
  OutStream* out;
  static constexpr bool kDecodes = false;
  int32_t bit(BitModel* m, int32_t b) {
    range_encode(&out->coder, out, b ? m->zero : 0, b ? kProbabilityOne - m->zero : m->zero, kProbabilityOne);
    update_bit_model(m, b);
    return b;
  }
  int32_t uniform(int32_t value, uint32_t n) {
    range_encode(&out->coder, out, static_cast<uint32_t>(value), 1, n);
    return value;
  }
  int32_t symbol(SymbolModel* m, int32_t s) {
    uint32_t cum = 0;
    for (int32_t i = 0; i < s; ++i) cum += m->count[i];
    range_encode_scaled(&out->coder, out, model_unit(out->coder.range, m), cum, m->count[s]);
    update_symbol_model(m, s);
    return s;
  }
};

struct SectionDecoder {
  PixelRangeDecoder d;
  static constexpr bool kDecodes = true;
  // range_decode_target and the comparison with the 0's interval, without
  // the division: the total is a power of two.
  VEXA_ALWAYS_INLINE int32_t bit(BitModel* m, int32_t) {
    d.range >>= kProbabilityBits;
    const int32_t b = d.code - d.low >= d.range * m->zero;
    d.advance(b ? m->zero : 0, b ? kProbabilityOne - m->zero : m->zero);
    update_bit_model(m, b);
    return b;
  }
  // range_decode_uniform; for n = 2^k, the scale by a shift.
  int32_t uniform(int32_t, uint32_t n) {
    const uint64_t offset = d.code - d.low;
    uint32_t v;
    if ((n & (n - 1)) == 0) {
      d.range >>= trailing_zeros(n);
      if (offset >= static_cast<uint64_t>(n) * d.range) fail_corrupted();
      v = static_cast<uint32_t>(offset / d.range);
    } else {
      d.range /= n;
      const uint64_t q = offset / d.range;
      if (q >= n) fail_corrupted();
      v = static_cast<uint32_t>(q);
    }
    d.advance(v, 1);
    return static_cast<int32_t>(v);
  }
  // The symbol by a walk up the counts, comparing the offset into the
  // range with each symbol's end.
  VEXA_ALWAYS_INLINE int32_t symbol(SymbolModel* m, int32_t) {
    const uint64_t r = model_unit(d.range, m);
    const uint64_t offset = d.code - d.low;
    if (offset >= r * m->total) fail_corrupted();
    uint32_t cum = 0;
    int32_t s = 0;
    while (r * (cum + m->count[s]) <= offset) cum += m->count[s++];
    d.range = r;
    d.advance(cum, m->count[s]);
    update_symbol_model(m, s);
    return s;
  }
};


}  // namespace vexa
