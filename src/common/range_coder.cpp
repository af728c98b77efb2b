/*
 * Codes symbols by narrowing a 64-bit interval, held as low and range, and reads them back by
 * replaying the same narrowing beside code, a 64-bit window of the stream. Both sides must shift
 * at identical moments, so a change to one renormalisation loop needs the same change in its twin.
 * Each decoded symbol takes one target call, then one advance.
 */
#include "common/range_coder.h"

#include "common/failure.h"

namespace vexa {

namespace {

inline void emit_byte(RangeEncoder* enc, OutStream* out) {
  put_byte(out, static_cast<uint8_t>(enc->low >> 56));
  enc->bits_out += 8;
  if (enc->bits_out > kMaxSectionBits) fail(VEXA_ERROR_UNSUPPORTED, "Too large!");
}

}  // namespace

RangeEncoder create_range_encoder() { return RangeEncoder{}; }

void range_encode(RangeEncoder* enc, OutStream* out, uint32_t cum, uint32_t freq, uint32_t total) {
  // The division rounds down, so up to total - 1 values at the top of the interval go unused.
  range_encode_scaled(enc, out, enc->range / total, cum, freq);
}

void range_encode_scaled(RangeEncoder* enc, OutStream* out, uint64_t r, uint32_t cum, uint32_t freq) {
  enc->low += r * cum;
  enc->range = r * freq;
  while (top_byte_settled(enc->low, enc->range)) {
    emit_byte(enc, out);
    enc->low <<= 8;
    enc->range <<= 8;
  }
  // The ends straddle a top-byte boundary with little room left: emit the top
  // byte anyway and keep only the part below the boundary, so no carry can
  // ever reach a byte already written.
  while (enc->range < kMinRange) {
    emit_byte(enc, out);
    // Measured before low shifts. With low 0x12FFFFFFFFFFFF00 and range 0x200, byte 0x12 goes out,
    // range becomes 0x10000 and low 0xFFFFFFFFFFFF0000, so the interval ends exactly at 2^64.
    enc->range = underflow_range(enc->low);
    enc->low <<= 8;
  }
}

void range_encoder_finish(RangeEncoder* enc, OutStream* out) {
  for (int i = 0; i < 8; ++i) {
    put_byte(out, static_cast<uint8_t>(enc->low >> 56));
    enc->bits_out += 8;
    enc->low <<= 8;
  }
}

uint64_t take_section_bits(RangeEncoder* enc) {
  // Bytes still pending in low are not in this count; they fall to whatever is counted next.
  uint64_t bits = enc->bits_out;
  enc->bits_out = 0;
  return bits;
}

RangeDecoder create_range_decoder() { return RangeDecoder{}; }

void range_decoder_start(RangeDecoder* dec, InStream* in) {
  for (int i = 0; i < 8; ++i) dec->code = (dec->code << 8) | get_byte(in);
}

uint32_t range_decode_target(RangeDecoder* dec, uint32_t total) {
  uint64_t r = dec->range / total;
  // From here until range_decode_advance, range holds the unit r, not the interval's width.
  dec->range = r;
  // Compared in 64 bits: a damaged stream can put code anywhere.
  uint64_t q = (dec->code - dec->low) / r;
  // The rounding tail lands here: with range 1003 and total 10, r is 100 and a distance of 1001
  // gives q = 10.
  if (q >= total) fail_corrupted();
  return static_cast<uint32_t>(q);
}

int32_t find_symbol_in_window(const uint32_t* cum_freqs, int32_t first, int32_t last, uint32_t base,
                              uint32_t q) {
  int32_t lo = first;
  int32_t hi = last;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    // Moving right on equality passes over symbols of frequency 0: for the table 0, 3, 3, 8 and q
    // = 3 the result is 2, not 1.
    if (cum_freqs[mid + 1] - base <= q) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void range_decode_advance(RangeDecoder* dec, InStream* in, uint32_t cum, uint32_t freq) {
  uint64_t r = dec->range;
  dec->low += r * cum;
  dec->range = r * freq;
  while (top_byte_settled(dec->low, dec->range)) {
    // One byte enters code for each byte low sheds, which keeps their difference meaningful.
    dec->code = (dec->code << 8) | get_byte(in);
    dec->low <<= 8;
    dec->range <<= 8;
  }
  while (dec->range < kMinRange) {
    dec->code = (dec->code << 8) | get_byte(in);
    dec->range = underflow_range(dec->low);
    dec->low <<= 8;
  }
}

int32_t range_decode_symbol(RangeDecoder* dec, InStream* in, const uint32_t* cum_freqs, int32_t count) {
  uint32_t q = range_decode_target(dec, cum_freqs[count]);
  int32_t s = find_symbol_in_window(cum_freqs, 0, count - 1, 0, q);
  range_decode_advance(dec, in, cum_freqs[s], cum_freqs[s + 1] - cum_freqs[s]);
  return s;
}

uint32_t range_decode_uniform(RangeDecoder* dec, InStream* in, uint32_t n) {
  uint32_t v = range_decode_target(dec, n);
  range_decode_advance(dec, in, v, 1);
  return v;
}

}  // namespace vexa
