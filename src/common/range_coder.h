// Carry-less byte-oriented range coder with 64-bit state.
//
// A symbol is (cum, freq, total) with freq >= 1, cum + freq <= total < 2^21.
// The encoder settles a byte whenever the top bytes of both interval ends
// agree, and when the range falls below 2^48 it emits the top byte and cuts the
// range to the next multiple of 2^48, so a carry never reaches written bytes.
// The decoder repeats the encoder's interval arithmetic exactly.
//
// Encoder calls: create_range_encoder, range_encode..., take_section_bits at
// the end of each side-information section, range_encoder_finish once.
// Decoder calls: create_range_decoder, range_decoder_start, then per symbol
// range_decode_target, a search for the symbol, range_decode_advance.
#pragma once

#include <cstdint>

#include "common/bit_io.h"

namespace vexa {

constexpr uint64_t kSettledSpan = uint64_t{1} << 56;
constexpr uint64_t kMinRange = uint64_t{1} << 48;
constexpr uint64_t kMaxSectionBits = 100000000;

// The top bytes of low and low + range (the exclusive end, summed modulo 2^64)
// agree, so the top byte of every value in the interval is known.
inline bool top_byte_settled(uint64_t low, uint64_t range) { return (low ^ (low + range)) < kSettledSpan; }

// Distance from low to the next multiple of 2^48, scaled by the byte shift
// that follows: the range left after giving up the code space above it.
inline uint64_t underflow_range(uint64_t low) { return ((0 - low) & (kMinRange - 1)) << 8; }

RangeEncoder create_range_encoder();
// Stops with "Too large!" once a section exceeds kMaxSectionBits.
void range_encode(RangeEncoder* enc, OutStream* out, uint32_t cum, uint32_t freq, uint32_t total);
// range_encode with the scale r of the symbol's unit given, r * total <= the
// coder's range for the model's total: for models that scale by a
// reciprocal instead of a division.
void range_encode_scaled(RangeEncoder* enc, OutStream* out, uint64_t r, uint32_t cum, uint32_t freq);
void range_encoder_finish(RangeEncoder* enc, OutStream* out);
uint64_t take_section_bits(RangeEncoder* enc);

RangeDecoder create_range_decoder();
void range_decoder_start(RangeDecoder* dec, InStream* in);
// Scaled position q of the next symbol in [0, total); q >= total is corruption.
uint32_t range_decode_target(RangeDecoder* dec, uint32_t total);
// Symbol s in first..last with cum_freqs[s] - base <= q < cum_freqs[s+1] - base.
int32_t find_symbol_in_window(const uint32_t* cum_freqs, int32_t first, int32_t last, uint32_t base,
                              uint32_t q);
void range_decode_advance(RangeDecoder* dec, InStream* in, uint32_t cum, uint32_t freq);

// Decodes one symbol of a model given by its cumulative table over symbols
// 0..count-1 (total cum_freqs[count]) and returns it.
int32_t range_decode_symbol(RangeDecoder* dec, InStream* in, const uint32_t* cum_freqs, int32_t count);
// A value chosen uniformly among n: encoded as (v, 1, n).
uint32_t range_decode_uniform(RangeDecoder* dec, InStream* in, uint32_t n);

}  // namespace vexa
