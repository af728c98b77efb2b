/*
 * Pins down the 110-bit file header bit by bit, from both sides. Headers made by put_file_header
 * are compared with known bytes and read back through get_file_header, which also sizes the
 * decoder state. Headers packed by hand from RawHeader carry values the writer is not asked for,
 * to show which ones the reader refuses and with which message. The accepted limits are tested
 * next to the refused values, so a check that is too strict fails as well as one that is too
 * loose.
 */
#include "format/file_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/failure.h"
#include "test_util.h"

using namespace vexa;

namespace {

// The header's fields as stored in the file (V, P and A with their offsets).
struct RawHeader {
  // The defaults form a header the reader accepts, so a test can change one field and know that it
  // alone caused a refusal. The offset fields hold V = 16 as 15, P = 6 as 5 and A = 3 as 4.
  uint32_t magic = 0x5658;
  uint32_t version = 5;
  uint32_t width = 64;
  uint32_t height = 48;
  uint32_t maxval = 255;
  uint32_t reserved = 1;
  uint32_t classes = 20;
  uint32_t levels = 16;
  uint32_t order = 30;
  uint32_t shapes_minus_1 = 15;
  uint32_t frac_bits_minus_1 = 5;
  uint32_t accuracy_plus_1 = 4;
  uint32_t huffman = 0;
  uint32_t quadtree = 1;
};

// Writes the fields in file order without checking them. The widths add up to 110 bits, which
// finish_bits rounds up to 14 bytes. A reordered or resized entry here shifts every field after
// it.
std::vector<uint8_t> pack(const RawHeader& h) {
  OutStream out;
  const std::pair<uint32_t, int> fields[] = {
      {h.magic, 16},  {h.version, 8}, {h.width, 16},         {h.height, 16},          {h.maxval, 16},
      {h.reserved, 4}, {h.classes, 6}, {h.levels, 6},         {h.order, 7},            {h.shapes_minus_1, 6},
      {h.frac_bits_minus_1, 4},       {h.accuracy_plus_1, 3}, {h.huffman, 1},          {h.quadtree, 1}};
  for (auto [value, n] : fields) write_bits(&out, value, n);
  finish_bits(&out);
  return out.bytes;
}

// Only the parameter fields matter to the header writer.
EncoderState params_state(int32_t width, int32_t height, int32_t maxval, int32_t classes, int32_t order,
                          int32_t shapes, int32_t frac_bits, int32_t accuracy, int32_t huffman,
                          int32_t split_depth) {
  // The version, the reserved field and the level count are not set here, yet the tests expect 5,
  // 1 and 16 in the written header.
  EncoderState s;
  s.params.width = width;
  s.params.height = height;
  s.params.maxval = maxval;
  s.params.class_count = classes;
  s.params.prediction_order = order;
  s.params.shape_count = shapes;
  s.params.coef_frac_bits = frac_bits;
  s.params.model_accuracy = accuracy;
  s.params.huffman_mode = huffman;
  s.params.split_depth = split_depth;
  return s;
}

std::vector<uint8_t> write_header(const EncoderState& s) {
  OutStream out;
  EXPECT_EQ(put_file_header(&s, &out), kHeaderBits);
  finish_bits(&out);
  return out.bytes;
}

// Gives the reader's error text, or an empty string when the header is accepted, so one comparison
// covers both outcomes. An exception of another type is not caught and fails the test.
std::string header_error(const std::vector<uint8_t>& bytes) {
  InStream in = stream_over(bytes);
  DecoderState d;
  try {
    get_file_header(&in, &d);
  } catch (const Error& e) {
    return e.detail;
  }
  return "";
}

// Bits [first, first + n) of the byte string, most significant first.
uint32_t bit_field(const std::vector<uint8_t>& bytes, int first, int n) {
  uint32_t v = 0;
  // Bit i sits in byte i / 8, shifted down by 7 - i % 8: bit 95 is the lowest bit of byte 11,
  // where the shape count starts.
  for (int i = first; i < first + n; ++i) v = (v << 1) | ((bytes[i / 8] >> (7 - i % 8)) & 1);
  return v;
}

TEST(FileHeader, ExampleBytesAndReadBack) {
  EncoderState s = params_state(512, 512, 255, 20, 30, 16, 6, 3, 0, 4);
  std::vector<uint8_t> bytes = write_header(s);
  // After the 16-bit maxval 0x00FF come reserved 0001, classes 010100, levels 010000 and order
  // 0011110, then 001111 for V, 0101 for P, 100 for A, the flags 0 and 1, and two zero padding
  // bits. Cut into bytes this gives 15 10 3C 7A C4.
  const std::vector<uint8_t> expected = {0x56, 0x58, 0x05, 0x02, 0x00, 0x02, 0x00,
                                         0x00, 0xFF, 0x15, 0x10, 0x3C, 0x7A, 0xC4};
  EXPECT_EQ(bytes, expected);

  InStream in = stream_over(bytes);
  DecoderState d;
  get_file_header(&in, &d);
  EXPECT_EQ(d.params.version, 5);
  EXPECT_EQ(d.params.width, 512);
  EXPECT_EQ(d.params.height, 512);
  EXPECT_EQ(d.params.maxval, 255);
  EXPECT_EQ(d.params.reserved, 1);
  EXPECT_EQ(d.params.class_count, 20);
  EXPECT_EQ(d.params.level_count, 16);
  EXPECT_EQ(d.params.prediction_order, 30);
  EXPECT_EQ(d.params.shape_count, 16);
  EXPECT_EQ(d.params.coef_frac_bits, 6);
  EXPECT_EQ(d.params.model_accuracy, 3);
  // The largest sample scaled by the coefficients' fraction bits: 255 * 64 = 16320.
  EXPECT_EQ(d.prediction_limit, 255 << 6);
  EXPECT_EQ(d.params.huffman_mode, 0);
  EXPECT_EQ(d.params.split_depth, 4);
  // The state is sized from the header.
  EXPECT_EQ(d.class_cells.height, 64);  // one class cell per 8 x 8 pixels
  EXPECT_EQ(d.coefficients.width, 30);
  EXPECT_EQ(d.level_shape.size, 16);
  // Exactly 110 bits were consumed: 2 padding bits remain in the last byte.
  EXPECT_EQ(in.pos, 14);
  EXPECT_EQ(in.bits_left, 2);
}

TEST(FileHeader, OffsetFieldsAtTheirExtremes) {
  // V = 64, P = 16, A = 6: every bit of the three offset fields set.
  EncoderState high = params_state(8, 8, 1, 63, 72, 64, 16, 6, 0, -1);
  std::vector<uint8_t> bytes = write_header(high);
  // Bits 95 to 107 hold V - 1 in 6 bits, P - 1 in 4 and A + 1 in 3: 63, 15 and 7 fill all 13.
  EXPECT_EQ(bit_field(bytes, 95, 13), 0x1FFFu);
  EXPECT_EQ(bit_field(bytes, 109, 1), 0u);  // -f: no quadtree
  InStream in = stream_over(bytes);
  DecoderState d;
  get_file_header(&in, &d);
  EXPECT_EQ(d.params.shape_count, 64);
  EXPECT_EQ(d.params.coef_frac_bits, 16);
  EXPECT_EQ(d.params.model_accuracy, 6);
  EXPECT_EQ(d.params.split_depth, -1);
  EXPECT_EQ(d.params.class_count, 63);
  EXPECT_EQ(d.params.prediction_order, 72);

  // V = 1, P = 1, A = -1: all stored as 0.
  EncoderState low = params_state(16, 8, 255, 1, 1, 1, 1, -1, 1, 4);
  bytes = write_header(low);
  EXPECT_EQ(bit_field(bytes, 95, 13), 0u);
  EXPECT_EQ(bit_field(bytes, 108, 2), 3u);  // Huffman flag and quadtree flag
  in = stream_over(bytes);
  DecoderState e;
  get_file_header(&in, &e);
  EXPECT_EQ(e.params.shape_count, 1);
  EXPECT_EQ(e.params.coef_frac_bits, 1);
  EXPECT_EQ(e.params.model_accuracy, -1);
  EXPECT_EQ(e.params.huffman_mode, 1);
  EXPECT_EQ(e.params.split_depth, 4);
  EXPECT_EQ(e.level_shape.size, 0);  // no shapes are sent with V = 1
}

// Another version is unsupported, not misread, whatever its fields; the
// reserved field is not checked.
TEST(FileHeader, OtherVersionsAreUnsupported) {
  // Version 8 is a codestream with a header of its own, read by read_graphics_header, so it must
  // not pass here.
  for (uint32_t version : {0u, 4u, 8u, 200u, 255u}) {
    RawHeader h;
    h.version = version;
    std::vector<uint8_t> bytes = pack(h);
    InStream in = stream_over(bytes);
    // The exception is caught here instead of through header_error because the text is the same as
    // for damaged data; only the status tells an unsupported version from a corrupted file.
    try {
      read_file_header(&in);
      ADD_FAILURE() << "version " << version << " was read";
    } catch (const Error& e) {
      EXPECT_EQ(e.status, VEXA_ERROR_UNSUPPORTED) << version;
      EXPECT_EQ(e.detail, "Data is corrupted!") << version;
    }
  }
  RawHeader h;
  h.reserved = 0;
  std::vector<uint8_t> bytes = pack(h);
  InStream in = stream_over(bytes);
  DecoderState d;
  get_file_header(&in, &d);
  EXPECT_EQ(d.params.version, 5);
  // The reserved value is handed on as stored, not replaced by the usual 1.
  EXPECT_EQ(d.params.reserved, 0);
}

TEST(FileHeader, DamagedHeadersAreRefused) {
  // If the unchanged header were refused, every case below would pass for the wrong reason, so the
  // test stops here.
  ASSERT_EQ(header_error(pack(RawHeader{})), "");
  struct Damage {
    const char* what;
    void (*apply)(RawHeader*);
  };
  // Each value fits its field's width, so it reaches the reader unchanged. For accuracy above
  // precision, the stored 1 and 4 mean P = 2 and A = 3. The two Huffman cases store 1 and 4,
  // meaning A = 0 and A = 3, while Huffman with A = -1 is accepted further down.
  const Damage damages[] = {
      {"width 0", [](RawHeader* h) { h->width = 0; }},
      {"width not a multiple of 8", [](RawHeader* h) { h->width = 60; }},
      {"height 0", [](RawHeader* h) { h->height = 0; }},
      {"height not a multiple of 8", [](RawHeader* h) { h->height = 65535; }},
      {"maxval 0", [](RawHeader* h) { h->maxval = 0; }},
      {"maxval 256", [](RawHeader* h) { h->maxval = 256; }},
      {"maxval 65535", [](RawHeader* h) { h->maxval = 65535; }},
      {"no classes", [](RawHeader* h) { h->classes = 0; }},
      {"level count 15", [](RawHeader* h) { h->levels = 15; }},
      {"level count 63", [](RawHeader* h) { h->levels = 63; }},
      {"order 0", [](RawHeader* h) { h->order = 0; }},
      {"order 73", [](RawHeader* h) { h->order = 73; }},
      {"order 127", [](RawHeader* h) { h->order = 127; }},
      {"accuracy above precision", [](RawHeader* h) { h->frac_bits_minus_1 = 1, h->accuracy_plus_1 = 4; }},
      {"Huffman with accuracy 0", [](RawHeader* h) { h->huffman = 1, h->accuracy_plus_1 = 1; }},
      {"Huffman with accuracy 3", [](RawHeader* h) { h->huffman = 1, h->accuracy_plus_1 = 4; }},
  };
  for (const Damage& d : damages) {
    // A fresh header for each case keeps one damage from carrying over into the next.
    RawHeader h;
    d.apply(&h);
    EXPECT_EQ(header_error(pack(h)), "Data is corrupted!") << d.what;
  }

  // The limits themselves are accepted.
  RawHeader edge;
  edge.maxval = 1;
  edge.classes = 63;
  edge.order = 72;
  edge.frac_bits_minus_1 = 5;
  edge.accuracy_plus_1 = 7;  // A = P = 6
  EXPECT_EQ(header_error(pack(edge)), "");
  edge.huffman = 1;
  // Huffman coding needs A = -1, stored as 0; leaving the 7 from above would have the header
  // refused.
  edge.accuracy_plus_1 = 0;
  EXPECT_EQ(header_error(pack(edge)), "");
}

TEST(FileHeader, TruncatedHeaderIsRefused) {
  std::vector<uint8_t> bytes = pack(RawHeader{});
  // Starts at 2 bytes because a shorter input has no whole magic and gives the other message. The
  // longest cut, 13 bytes, holds 104 bits, still 6 short of the header.
  for (size_t n = 2; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
    EXPECT_EQ(header_error(cut), "Data is corrupted!") << n << " bytes";
  }
}

TEST(FileHeader, WrongMagicIsNotACompressedFile) {
  // Near misses of 0x5658: the last bit changed, the two bytes swapped, the first bit changed. The
  // other fields stay valid, so only the magic can cause the refusal.
  for (uint32_t magic : {0x0000u, 0x5659u, 0x5856u, 0xD658u, 0xFFFFu}) {
    RawHeader h;
    h.magic = magic;
    EXPECT_EQ(header_error(pack(h)), "Not a compressed file!") << magic;
  }
  // Too short to hold a magic: no magic, so not a compressed file either.
  EXPECT_EQ(header_error({0x56}), "Not a compressed file!");
  EXPECT_EQ(header_error({}), "Not a compressed file!");
}

}  // namespace
