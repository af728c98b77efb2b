// Format stability: stored files must keep decoding to the same image, and the
// encoder with fixed options must keep writing exactly the same bytes. A change
// that alters either must be deliberate (then regenerate the files with the
// commands below and update the hashes).
//   encvexa -I 2 -M 4 -K 12 moon64.pgm golden_moon64.vx
//   encvexa -h -f -I 2 -M 4 -K 12 moon64.pgm golden_moon64_huffman.vx
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/bit_io.h"
#include "common/image.h"
#include "encoder/encvexa.h"
#include "format/decode.h"
#include "test_util.h"

namespace {

uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

struct Golden {
  const char* file;
  std::vector<const char*> options;
  uint64_t hash;
};

const Golden kGolden[] = {
    {"golden_moon64.vx", {"-I", "2", "-M", "4", "-K", "12"}, 0x513ec2e9ac008b6eull},
    {"golden_moon64_huffman.vx", {"-h", "-f", "-I", "2", "-M", "4", "-K", "12"}, 0x1b1790ca324d4c7cull},
};

TEST(Golden, StoredFilesDecodeToTheImage) {
  GrayImage original = load_pgm(VEXA_TEST_DATA "/moon64.pgm");
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.file);
    std::string bytes = read_bytes(std::string(VEXA_TEST_DATA "/") + g.file);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(fnv1a(bytes), g.hash);
    InStream in;
    in.data = reinterpret_cast<const uint8_t*>(bytes.data());
    in.size = static_cast<int64_t>(bytes.size());
    GrayImage decoded = decode_image(&in);
    ASSERT_EQ(decoded.width, original.width);
    ASSERT_EQ(decoded.height, original.height);
    for (int32_t y = 0; y < original.height; ++y)
      for (int32_t x = 0; x < original.width; ++x) ASSERT_EQ(decoded.rows[y][x], original.rows[y][x]);
  }
}

TEST(Golden, EncoderWritesTheSameBytes) {
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.file);
    std::string out = temp_path(g.file);
    std::vector<const char*> argv = {"encvexa"};
    argv.insert(argv.end(), g.options.begin(), g.options.end());
    argv.push_back(VEXA_TEST_DATA "/moon64.pgm");
    argv.push_back(out.c_str());
    ::testing::internal::CaptureStdout();
    int status = encvexa_main(static_cast<int>(argv.size()), argv.data());
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(fnv1a(read_bytes(out)), g.hash);
  }
}

}  // namespace
