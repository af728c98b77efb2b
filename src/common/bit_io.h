// Bit-level output and input, and the byte streams under them.
//
// OutStream is a compressed file being written in memory: its bytes, the bit
// writer's pending byte and, in range mode, the range encoder that continues
// the file after the header. The header and, in Huffman mode, every section
// are written as bit fields, most significant bit first, packed without gaps
// (the first field bit goes to bit 7 of a byte). In range mode the encoder
// calls finish_bits after the header and the range coder appends whole bytes
// from there on.
//
// InStream reads a compressed file held in memory, with the range decoder
// that takes over after the header in range mode. Reading past its end is a
// damaged file: the reader stops with "Data is corrupted!" instead of inventing
// bytes, so a truncated file can never loop or decode garbage.
#pragma once

#include <cstdint>

#include <vector>

namespace vexa {

// Range coder state (see range_coder.h for its arithmetic).
struct RangeEncoder {
  uint64_t low = 0;
  uint64_t bits_out = 0;  // bits emitted since the last take_section_bits
  uint64_t range = ~uint64_t{0};
};

struct RangeDecoder {
  uint64_t low = 0;
  uint64_t code = 0;      // the 8 most recent input bytes, big-endian
  uint64_t range = ~uint64_t{0};  // between target and advance: the scale r
};

struct OutStream {
  std::vector<uint8_t> bytes;  // the file so far
  int bits_free = 8;          // free bit positions in pending_byte, 8 = empty
  uint32_t pending_byte = 0;  // partially filled byte, filled from bit 7 down
  RangeEncoder coder;         // range mode, from the end of the header on
};

void put_byte(OutStream* out, uint8_t byte);

// Appends the n low bits of value (n = 0..32; n = 0 writes nothing).
void write_bits(OutStream* out, uint32_t value, int n);

// Appends seven 0 bits: completes a partly filled byte, writes nothing at a
// byte boundary. The writer is not used for bits afterwards.
void finish_bits(OutStream* out);

struct InStream {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  int64_t pos = 0;            // next byte to read
  int bits_left = 0;          // unconsumed bits of the last byte read
  uint32_t pending_bits = 0;  // those bits, right-aligned
  RangeDecoder coder;         // range mode, from the end of the header on
};

// Next byte; past the end of the data the file is refused as corrupted.
uint8_t get_byte(InStream* in);

// Next n bits (0..32; n = 0 returns 0), the first bit read most significant.
uint32_t read_bits(InStream* in, int n);

}  // namespace vexa
