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
#include "pgm.h"
#include "test_util.h"

using namespace vexa;

namespace {

uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

struct Golden {
  const char* file;
  bool huffman_fixed;  // -h -f
  uint64_t hash;
};

const Golden kGolden[] = {
    {"golden_moon64.vx", false, 0x513ec2e9ac008b6eull},
    {"golden_moon64_huffman.vx", true, 0x1b1790ca324d4c7cull},
};

// The options of the commands above, through the library.
vexa_encode_options golden_options(const Golden& g) {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.format = VEXA_FORMAT_CODESTREAM;
  o.max_iterations = 2;
  o.classes = 4;
  o.order = 12;
  o.huffman = g.huffman_fixed;
  o.fixed_blocks = g.huffman_fixed;
  return o;
}

TEST(Golden, StoredFilesDecodeToTheImage) {
  GrayImage original = load_pgm(VEXA_TEST_DATA "/moon64.pgm");
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.file);
    std::string bytes = read_bytes(std::string(VEXA_TEST_DATA "/") + g.file);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(fnv1a(bytes), g.hash);
    GrayImage decoded = decode_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE(same_pixels(decoded, original));
  }
}

TEST(Golden, EncoderWritesTheSameBytes) {
  GrayImage original = load_pgm(VEXA_TEST_DATA "/moon64.pgm");
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.file);
    std::vector<uint8_t> bytes = encode_with(original, golden_options(g));
    EXPECT_EQ(fnv1a(std::string(bytes.begin(), bytes.end())), g.hash);
  }
}

}  // namespace
