// End to end through the library: encode, decode, compare pixel for pixel,
// across modes, sizes and maxvals; check the report against the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/bit_io.h"
#include "common/failure.h"
#include "pgm.h"
#include "test_util.h"

using namespace vexa;

namespace {

// The encoder's options as the command line would set them.
vexa_encode_options options_from(const std::vector<std::string>& args) {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.format = VEXA_FORMAT_CODESTREAM;
  o.effort = VEXA_EFFORT_NONE;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h") o.huffman = 1;
    else if (a == "-f") o.fixed_blocks = 1;
    else if (a == "-o") o.refine = 1;
    else if (a == "-m") o.mmse = 1;
    else {
      const int v = std::stoi(args[++i]);
      switch (a[1]) {
        case 'M': o.classes = v; break;
        case 'K': o.order = v; break;
        case 'P': o.precision = v; break;
        case 'V': o.models = v; break;
        case 'A': o.accuracy = v; break;
        case 'I': o.max_iterations = v; break;
      }
    }
  }
  return o;
}

struct NamedImage {
  const char* name;
  GrayImage image;
};

std::vector<NamedImage> test_images() {
  std::vector<NamedImage> images;
  images.push_back({"8x8", make_test_image(8, 8, 255, 3)});
  images.push_back({"40x24 maxval 100", make_test_image(40, 24, 100, 4)});
  images.push_back({"24x16 maxval 1", make_test_image(24, 16, 1, 5)});
  GrayImage flat = create_image(16, 16, 255);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) flat.rows[y][x] = 77;
  images.push_back({"constant", std::move(flat)});
  GrayImage noise = create_image(32, 24, 255);
  uint32_t r = 12345;
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) noise.rows[y][x] = static_cast<uint8_t>((r = r * 1103515245u + 12345u) >> 24);
  images.push_back({"noise", std::move(noise)});
  GrayImage photo = load_pgm(VEXA_TEST_DATA "/camera128.pgm");
  GrayImage crop = create_image(56, 40, photo.maxval);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 56; ++x) crop.rows[y][x] = photo.rows[y + 40][x + 30];
  images.push_back({"photo crop 56x40", std::move(crop)});
  return images;
}

TEST(RoundTrip, EveryModeOnEveryImage) {
  const std::vector<std::vector<std::string>> modes = {
      {},          {"-h"},      {"-f"},      {"-A", "-1"}, {"-A", "0"},       {"-o"},      {"-m"},
      {"-V", "1"}, {"-V", "2"}, {"-M", "1"}, {"-K", "1"},  {"-P", "1"},       {"-h", "-f"}, {"-h", "-o"},
      {"-P", "6", "-A", "6"},   {"-V", "5", "-M", "3", "-K", "12"}, {"-h", "-M", "1"},
      {"-K", "72"},             {"-P", "16", "-A", "6", "-V", "2"},
  };
  for (const NamedImage& ni : test_images()) {
    for (std::vector<std::string> mode : modes) {
      std::string label = ni.name;
      for (const std::string& o : mode) label += " " + o;
      SCOPED_TRACE(label);
      mode.insert(mode.begin(), {"-I", "2"});
      vexa_report r;
      std::vector<uint8_t> bytes = encode_with(ni.image, options_from(mode), &r);
      ASSERT_EQ(r.total_bits, r.header_bits + r.class_map_bits + r.predictor_bits + r.threshold_bits + r.error_bits);
      const uint64_t size = bytes.size();
      bool huffman = std::find(mode.begin(), mode.end(), "-h") != mode.end();
      // Range mode: two padding bits after the 110-bit header. Huffman mode:
      // the last byte is completed with zero bits.
      if (huffman)
        EXPECT_EQ(size, (r.total_bits + 7) / 8);
      else
        EXPECT_EQ(size * 8, r.total_bits + 2);
      ASSERT_TRUE(same_pixels(decode_bytes(bytes), ni.image));
    }
  }
}

// encvexa's defaults, iteration limit included, on a small photograph: both
// stages run until their own stop rules end them, well past the few
// iterations of the other tests.
TEST(RoundTrip, SampleImageWithDefaultIterations) {
  GrayImage original = load_pgm(VEXA_TEST_DATA "/moon64.pgm");
  vexa_report r;
  std::vector<uint8_t> bytes = encode_with(original, options_from({}), &r);
  EXPECT_TRUE(same_pixels(decode_bytes(bytes), original));
  EXPECT_GT(r.first_stage_iterations, 4) << "the defaults stopped where -I 4 would";
}

// Unused classes are dropped, the event says so, and the header carries the
// reduced M.
int record_dropped(void* user, const vexa_progress* p) {
  if (p->event == VEXA_EVENT_CLASSES_DROPPED) *static_cast<int*>(user) = p->classes;
  return 0;
}

TEST(RoundTrip, UnusedClassesAreRemoved) {
  GrayImage img = make_test_image(8, 8, 255, 9);
  vexa_encode_options o = options_from({"-I", "1", "-M", "14"});
  int dropped_to = -1;
  o.progress = record_dropped;
  o.progress_user = &dropped_to;
  vexa_report r;
  std::vector<uint8_t> bytes = encode_with(img, o, &r);
  EXPECT_EQ(dropped_to, 1);
  EXPECT_EQ(r.classes, 1);
  ASSERT_GE(bytes.size(), 14u);
  // M sits in bits 76..81 of the header.
  uint32_t bits = (bytes[9] << 8) | bytes[10];
  EXPECT_EQ((bits >> 6) & 63, 1u);
  vexa_info info;
  ASSERT_EQ(vexa_read_info(bytes.data(), bytes.size(), &info), VEXA_OK);
  EXPECT_EQ(info.classes, 1);
  EXPECT_TRUE(same_pixels(decode_bytes(bytes), img));
}

}  // namespace
