/*
 * Checks the bit writer and reader against hand-worked bytes and against a slow packer that
 * handles one bit at a time. Fields go through write_bits into an OutStream, finish_bits pads the
 * last partial byte, and a reader over those bytes must return the same fields when asked for the
 * same widths in the same order. Comparing with the independent packer as well catches a bit-order
 * mistake that writer and reader share, which a round trip alone would miss.
 */
#include "common/bit_io.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "test_util.h"

using namespace vexa;

namespace {

// Only the low n bits of value count, with n from 0 to 32; higher bits may hold anything.
struct Field {
  uint32_t value;
  int n;
};

// Reference packing: every field bit by bit, most significant first.
std::vector<uint8_t> pack_reference(const std::vector<Field>& fields, bool finish) {
  std::vector<bool> bits;
  for (const Field& f : fields)
    for (int i = f.n - 1; i >= 0; --i) bits.push_back(((f.value >> i) & 1) != 0);
  if (finish)
    while (bits.size() % 8 != 0) bits.push_back(false);
  // The division drops an incomplete last byte, so without finish only whole bytes are returned.
  std::vector<uint8_t> bytes(bits.size() / 8, 0);
  for (size_t i = 0; i < bytes.size() * 8; ++i)
    if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return bytes;
}

TEST(WriteBits, FieldsPackAsTheReferenceAndLeaveTheExpectedPendingByte) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::vector<uint8_t> bytes;  // complete bytes written
    // Unused low bits of the pending byte; 8 means that nothing is pending.
    int bits_free;
    // Pending bits sit at the top: a single 1 bit gives 0x80 with 7 bits free.
    uint32_t pending_byte;
  };
  const Case cases[] = {
      {"field exactly fills the pending byte", {{0x5, 3}, {0x13, 5}}, {0xB3}, 8, 0},
      {"whole byte at a boundary", {{0xA5, 8}}, {0xA5}, 8, 0},
      {"n = 0 writes nothing", {{0xFFFFFFFF, 0}, {0x1, 1}, {0xFFFFFFFF, 0}}, {}, 7, 0x80},
      {"bits above n are ignored", {{0xFFFFFFF2, 2}}, {}, 6, 0x80},
      {"field spilling into the next byte", {{0x3F, 6}, {0x5, 3}}, {0xFE}, 7, 0x80},
      {"32 bits at a boundary", {{0x89ABCDEF, 32}}, {0x89, 0xAB, 0xCD, 0xEF}, 8, 0},
      {"field spanning three bytes and exactly ending one", {{0x1, 4}, {0xFFFFF, 20}}, {0x1F, 0xFF, 0xFF}, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutStream out;
    for (const Field& f : c.fields) write_bits(&out, f.value, f.n);
    EXPECT_EQ(out.bytes, c.bytes);
    EXPECT_EQ(out.bits_free, c.bits_free);
    EXPECT_EQ(out.pending_byte, c.pending_byte);
  }
}

TEST(WriteBits, ThirtyTwoBitFieldAtEveryOffset) {
  for (int offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    std::vector<Field> fields = {{0x55, offset}, {0xC3A5960F, 32}};
    OutStream out;
    for (const Field& f : fields) write_bits(&out, f.value, f.n);
    // Behind a partial byte the field touches five bytes: four written, one pending.
    EXPECT_EQ(out.bytes.size(), 4u);
    // Offset 3 makes 35 bits: four bytes go out, 3 bits stay pending and 5 are free.
    EXPECT_EQ(out.bits_free, 8 - offset);
    finish_bits(&out);
    EXPECT_EQ(out.bytes, pack_reference(fields, true));

    std::vector<uint8_t> bytes = out.bytes;
    InStream in = stream_over(bytes);
    EXPECT_EQ(read_bits(&in, offset), 0x55u & ((1u << offset) - 1));
    EXPECT_EQ(read_bits(&in, 32), 0xC3A5960Fu);
  }
}

TEST(FinishBits, CompletesOnlyAPartialByte) {
  OutStream empty;
  finish_bits(&empty);
  EXPECT_TRUE(empty.bytes.empty());

  OutStream one_free;
  write_bits(&one_free, 0x7F, 7);
  finish_bits(&one_free);
  EXPECT_EQ(one_free.bytes, (std::vector<uint8_t>{0xFE}));

  // A 110-bit header padded by finish_bits fills 14 bytes.
  OutStream header;
  for (int i = 0; i < 10; ++i) write_bits(&header, 0xFFFFFFFF, 11);
  finish_bits(&header);
  ASSERT_EQ(header.bytes.size(), 14u);
  // 110 bits are 13 bytes and 6 bits, so the last byte is six ones and two padding zeros.
  EXPECT_EQ(header.bytes[13], 0xFC);
}

TEST(ReadBits, RandomFieldsReadBackAsWritten) {
  std::mt19937 rng(3);
  std::vector<Field> fields;
  for (int i = 0; i < 2000; ++i) fields.push_back({static_cast<uint32_t>(rng()), static_cast<int>(rng() % 33)});
  OutStream out;
  for (const Field& f : fields) write_bits(&out, f.value, f.n);
  finish_bits(&out);
  EXPECT_EQ(out.bytes, pack_reference(fields, true));

  InStream in = stream_over(out.bytes);
  for (const Field& f : fields) {
    // Shifting a 32-bit value by 32 is undefined in C++, so the full width needs its own mask.
    uint32_t mask = f.n == 32 ? 0xFFFFFFFFu : (1u << f.n) - 1;
    ASSERT_EQ(read_bits(&in, f.n), f.value & mask);
  }
  // Padding is shorter than a byte, so it lies in the last byte already fetched and no byte
  // remains.
  EXPECT_EQ(in.pos, in.size);
}

TEST(ReadBits, SixteenBitsAtStartAreBigEndian) {
  std::vector<uint8_t> bytes = {0x12, 0x34, 0x56};
  InStream in = stream_over(bytes);
  EXPECT_EQ(read_bits(&in, 16), 0x1234u);
  EXPECT_EQ(in.pos, 2);
  EXPECT_EQ(read_bits(&in, 4), 0x5u);
  // A zero-width read in the middle of 0x56 must leave its unread low half for the next read.
  EXPECT_EQ(read_bits(&in, 0), 0u);
  EXPECT_EQ(read_bits(&in, 4), 0x6u);
}

TEST(ReadBits, ReadingPastTheEndIsRefused) {
  std::vector<uint8_t> bytes = {0xAB};
  InStream in = stream_over(bytes);
  // 0xAB is 101 01011 in binary, so the two reads give 5 and 0xB and use up the byte.
  EXPECT_EQ(read_bits(&in, 3), 0x5u);
  EXPECT_EQ(read_bits(&in, 5), 0xBu);
  EXPECT_EQ(read_bits(&in, 0), 0u);  // needs no byte
  EXPECT_EQ(failure_message([&] { read_bits(&in, 1); }), "Data is corrupted!");

  const std::vector<uint8_t> nothing;
  InStream none = stream_over(nothing);
  EXPECT_EQ(failure_message([&] { get_byte(&none); }), "Data is corrupted!");

  // A field that starts inside the data and ends beyond it is refused too.
  std::vector<uint8_t> three = {1, 2, 3};
  InStream short_field = stream_over(three);
  EXPECT_EQ(failure_message([&] { read_bits(&short_field, 32); }), "Data is corrupted!");
}

}  // namespace
