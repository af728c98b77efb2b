// The decoder's entry: data too short for the pixels its header declares is
// refused before anything is sized by the pixel count, and the cheapest
// files the encoder writes stay above that bound.
#include "decoder/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bit_io.h"
#include "test_util.h"

using namespace vexa;

namespace {

CoderParams params_of(int32_t width, int32_t height, int32_t maxval, bool huffman) {
  CoderParams p;
  p.width = width;
  p.height = height;
  p.maxval = maxval;
  p.class_count = 1;
  p.prediction_order = 2;
  p.shape_count = 16;
  p.coef_frac_bits = 6;
  p.model_accuracy = huffman ? -1 : 3;
  p.huffman_mode = huffman;
  p.split_depth = 4;
  return p;
}

// The 110-bit header of the parameters, padded to 14 bytes.
std::vector<uint8_t> header_bytes(const CoderParams& p) {
  OutStream out;
  const std::pair<uint32_t, int> fields[] = {
      {0x5658, 16},
      {5, 8},
      {static_cast<uint32_t>(p.width), 16},
      {static_cast<uint32_t>(p.height), 16},
      {static_cast<uint32_t>(p.maxval), 16},
      {1, 4},
      {static_cast<uint32_t>(p.class_count), 6},
      {kLevelCount, 6},
      {static_cast<uint32_t>(p.prediction_order), 7},
      {static_cast<uint32_t>(p.shape_count - 1), 6},
      {static_cast<uint32_t>(p.coef_frac_bits - 1), 4},
      {static_cast<uint32_t>(p.model_accuracy + 1), 3},
      {static_cast<uint32_t>(p.huffman_mode), 1},
      {1, 1}};
  for (auto [value, n] : fields) write_bits(&out, value, n);
  finish_bits(&out);
  return out.bytes;
}

vexa_status info_status(const std::vector<uint8_t>& bytes) {
  vexa_info info;
  return vexa_read_info(bytes.data(), bytes.size(), &info);
}

// The bound by hand: Huffman ceil((110 + N) / 8); range mode 14 + max(8,
// ceil(8 + (N b - 16) / 8)) with b = maxval / ((2^21 + maxval) ln 2).
TEST(CodestreamSize, DataOneByteShortOfTheBoundIsRefused) {
  struct Case {
    const char* name;
    int32_t width, height, maxval;
    bool huffman;
    int64_t minimum;
  } cases[] = {
      {"huffman 8x16", 8, 16, 255, true, 30},
      {"huffman 64x64 maxval 1", 64, 64, 1, true, 526},
      {"huffman 65528x65528", 65528, 65528, 255, true, 536739862},
      {"range 8x8: the coder's start alone", 8, 8, 255, false, 22},
      {"range 512x512 maxval 100", 512, 512, 100, false, 23},
      {"range 1024x1024", 1024, 1024, 255, false, 43},
      {"range 4096x4096", 4096, 4096, 255, false, 388},
      {"range 65528x65528 maxval 1", 65528, 65528, 1, false, 390},
      {"range 65528x65528", 65528, 65528, 255, false, 94165},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CoderParams p = params_of(c.width, c.height, c.maxval, c.huffman);
    EXPECT_EQ(minimum_codestream_size(p), c.minimum);
    if (c.minimum > (1 << 20)) continue;
    std::vector<uint8_t> bytes = header_bytes(p);
    bytes.resize(static_cast<size_t>(c.minimum), 0x55);
    EXPECT_EQ(info_status(bytes), VEXA_OK);
    bytes.pop_back();
    EXPECT_EQ(info_status(bytes), VEXA_ERROR_CORRUPT_DATA);
    // Refused from the header: the one-pixel buffer is never reached.
    uint8_t pixel = 0;
    EXPECT_EQ(vexa_decode(bytes.data(), bytes.size(), nullptr, &pixel, static_cast<size_t>(c.width)),
              VEXA_ERROR_CORRUPT_DATA);
  }
}

// Two 2 KB files that declare 65528 x 65528 pixels: refused from the header,
// by the info call and by the decoder (which never touches the buffer).
TEST(CodestreamSize, DecompressionBombsAreRefused) {
  for (const char* name : {"bomb-65528x65528-range.bin", "bomb-65528x65528-huffman.bin"}) {
    SCOPED_TRACE(name);
    const std::string bytes = read_bytes(std::string(VEXA_TEST_DATA "/../../fuzz/inputs/library/") + name);
    ASSERT_EQ(bytes.size(), 2048u);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    vexa_info info;
    EXPECT_EQ(vexa_read_info(data, bytes.size(), &info), VEXA_ERROR_CORRUPT_DATA);
    uint8_t pixel = 0;
    EXPECT_EQ(vexa_decode(data, bytes.size(), nullptr, &pixel, 65528), VEXA_ERROR_CORRUPT_DATA);
    EXPECT_EQ(failure_message([&] { read_codestream_header(data, static_cast<int64_t>(bytes.size())); }),
              "Data is corrupted!");
  }
}

// Constant images are the cheapest to code: their files stay above the
// bound and decode. The Huffman bound is nearly tight (one bit per pixel).
TEST(CodestreamSize, CheapestEncodingsDecode) {
  struct Case {
    const char* name;
    int32_t side, maxval;
    bool huffman;
    int32_t classes, order;  // 0: automatic
  } cases[] = {
      {"range 1024x1024", 1024, 255, false, 1, 1},
      {"range 8x8", 8, 255, false, 0, 0},
      {"range 256x256 maxval 1", 256, 1, false, 1, 1},
      {"huffman 256x256", 256, 255, true, 1, 1},
      {"huffman 8x8 maxval 1", 8, 1, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrayImage img = create_image(c.side, c.side, c.maxval);
    for (int32_t y = 0; y < c.side; ++y)
      for (int32_t x = 0; x < c.side; ++x) img.rows[y][x] = static_cast<uint8_t>(c.maxval / 3);
    vexa_encode_options o;
    vexa_encode_options_init(&o);
    o.format = VEXA_FORMAT_CODESTREAM;
    o.max_iterations = 1;
    o.huffman = c.huffman;
    o.classes = c.classes;
    o.order = c.order;
    const std::vector<uint8_t> bytes = encode_with(img, o);
    const CoderParams p = read_codestream_header(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_GE(static_cast<int64_t>(bytes.size()), minimum_codestream_size(p));
    EXPECT_TRUE(same_pixels(decode_bytes(bytes), img));
  }
}

}  // namespace

namespace {

// A codestream of another version is unsupported through the C interface,
// for the info call and the decoder alike, and the buffer is left alone.
TEST(Decode, AnotherVersionIsUnsupported) {
  const GrayImage img = make_test_image(16, 8, 255, 5);
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.format = VEXA_FORMAT_CODESTREAM;
  o.max_iterations = 1;
  const std::vector<uint8_t> good = encode_with(img, o);
  ASSERT_EQ(good[2], 5);
  for (uint8_t version : {4, 8}) {
    std::vector<uint8_t> bytes = good;
    bytes[2] = version;
    vexa_info info;
    EXPECT_EQ(vexa_read_info(bytes.data(), bytes.size(), &info), VEXA_ERROR_UNSUPPORTED) << int{version};
    std::vector<uint8_t> pixels(16 * 8, 0x3C);
    EXPECT_EQ(vexa_decode(bytes.data(), bytes.size(), nullptr, pixels.data(), 16), VEXA_ERROR_UNSUPPORTED);
    EXPECT_EQ(pixels, std::vector<uint8_t>(16 * 8, 0x3C));
  }
}

}  // namespace
