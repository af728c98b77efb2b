// The range decoder of range_coder.cpp with its state in locals, for the
// decoders' pixel loops (the coarse errors and the fine bits).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/bit_io.h"
#include "common/bits.h"
#include "common/failure.h"
#include "common/range_coder.h"

namespace vexa {

// The same arithmetic as range_coder.cpp, so the same symbols and the same
// refusals.
struct PixelRangeDecoder {
  uint64_t low;
  uint64_t code;
  uint64_t range;
  const uint8_t* next;  // the next byte of the data
  const uint8_t* end;

  uint64_t next_byte() {
    if (next == end) fail_corrupted();
    return *next++;
  }
  // The settled top bytes a byte at a time: for symbols of a bit or less,
  // which seldom settle one.
  void advance(uint32_t cum, uint32_t freq) {
    low += range * cum;
    range *= freq;
    while (top_byte_settled(low, range)) {
      code = (code << 8) | next_byte();
      low <<= 8;
      range <<= 8;
    }
    underflow();
  }
  // The same for symbols of several bits: the settled top bytes (the leading
  // zero bytes of low ^ (low + range), never all eight as the range is
  // above 0) leave at once while eight bytes of data are left, without a
  // branch on their count; near the end one at a time, where a missing byte
  // is refused.
  void advance_wide(uint32_t cum, uint32_t freq) {
    low += range * cum;
    range *= freq;
    const uint64_t differing = low ^ (low + range);
    if (end - next >= 8 && differing != 0) {
      const int32_t shift = std::countl_zero(differing) & ~7;
      uint64_t ahead;
      std::memcpy(&ahead, next, 8);
      if constexpr (std::endian::native == std::endian::little) ahead = byte_swap64(ahead);
      // (ahead >> 1) >> (63 - shift): the top `shift` bits, none for 0.
      code = (code << shift) | ((ahead >> 1) >> (63 - shift));
      low <<= shift;
      range <<= shift;
      next += shift >> 3;
    } else {
      while (top_byte_settled(low, range)) {
        code = (code << 8) | next_byte();
        low <<= 8;
        range <<= 8;
      }
    }
    underflow();
  }
  void underflow() {
    while (range < kMinRange) {
      code = (code << 8) | next_byte();
      range = underflow_range(low);
      low <<= 8;
    }
  }
};

inline PixelRangeDecoder pixel_decoder_of(const InStream* in) {
  return PixelRangeDecoder{in->coder.low, in->coder.code, in->coder.range, in->data + in->pos, in->data + in->size};
}

inline void store_pixel_decoder(const PixelRangeDecoder& d, InStream* in) {
  in->coder.low = d.low;
  in->coder.code = d.code;
  in->coder.range = d.range;
  in->pos = d.next - in->data;
}

}  // namespace vexa
