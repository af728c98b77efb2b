// End to end: encode with the encoder's entry, decode, compare pixel for pixel,
// across modes, sizes and maxvals; check the report against the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/bit_io.h"
#include "common/failure.h"
#include "common/image.h"
#include "encoder/encvexa.h"
#include "format/decode.h"
#include "test_util.h"

namespace {

struct Report {
  long long sections = 0;  // sum of the five section lines
  long long total = -1;
  std::string text;
};

Report encode(const std::string& in, const std::string& out, const std::vector<std::string>& options) {
  std::vector<const char*> argv = {"encvexa"};
  for (const std::string& o : options) argv.push_back(o.c_str());
  argv.push_back(in.c_str());
  argv.push_back(out.c_str());
  ::testing::internal::CaptureStdout();
  int status = -1;
  try {
    status = encvexa_main(static_cast<int>(argv.size()), argv.data());
  } catch (const CodecError& e) {
    ::testing::internal::GetCapturedStdout();
    ADD_FAILURE() << "encoder failed: " << e.message;
    return {};
  }
  Report r;
  r.text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  std::istringstream lines(r.text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(":");
    if (colon == std::string::npos || line.find(" bits") == std::string::npos) continue;
    long long v = std::stoll(line.substr(colon + 1));
    if (line.rfind("total", 0) == 0)
      r.total = v;
    else
      r.sections += v;
  }
  return r;
}

GrayImage decode_file(const std::string& path) {
  std::string bytes = read_bytes(path);
  InStream in;
  in.data = reinterpret_cast<const uint8_t*>(bytes.data());
  in.size = static_cast<int64_t>(bytes.size());
  return decode_image(&in);
}

bool same_pixels(const GrayImage& a, const GrayImage& b) {
  if (a.width != b.width || a.height != b.height || a.maxval != b.maxval) return false;
  for (int32_t y = 0; y < a.height; ++y)
    for (int32_t x = 0; x < a.width; ++x)
      if (a.rows[y][x] != b.rows[y][x]) return false;
  return true;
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
  std::string in = temp_path("rt_in.pgm"), out = temp_path("rt_out.vx");
  for (const NamedImage& ni : test_images()) {
    save_pgm(in.c_str(), ni.image);
    for (std::vector<std::string> mode : modes) {
      std::string label = ni.name;
      for (const std::string& o : mode) label += " " + o;
      SCOPED_TRACE(label);
      mode.insert(mode.begin(), {"-I", "2"});
      Report r = encode(in, out, mode);
      ASSERT_EQ(r.total, r.sections) << r.text;
      long long bytes = static_cast<long long>(read_bytes(out).size());
      bool huffman = std::find(mode.begin(), mode.end(), "-h") != mode.end();
      // Range mode: two padding bits after the 110-bit header. Huffman mode:
      // the last byte is completed with zero bits.
      if (huffman)
        EXPECT_EQ(bytes, (r.total + 7) / 8);
      else
        EXPECT_EQ(bytes * 8, r.total + 2);
      GrayImage decoded = decode_file(out);
      ASSERT_TRUE(same_pixels(decoded, ni.image));
    }
  }
}

TEST(RoundTrip, SampleImageWithDefaultIterations) {
  std::string out = temp_path("moon.vx");
  Report r = encode(VEXA_TEST_DATA "/moon64.pgm", out, {"-I", "4"});
  EXPECT_EQ(r.total, r.sections);
  GrayImage original = load_pgm(VEXA_TEST_DATA "/moon64.pgm");
  EXPECT_TRUE(same_pixels(decode_file(out), original));
}

// Unused classes are dropped and the header carries the reduced M.
TEST(RoundTrip, UnusedClassesAreRemoved) {
  std::string in = temp_path("small.pgm"), out = temp_path("small.vx");
  save_pgm(in.c_str(), make_test_image(8, 8, 255, 9));
  Report r = encode(in, out, {"-I", "1", "-M", "14"});
  EXPECT_NE(r.text.find("\nM = 1\n"), std::string::npos) << r.text;
  std::string bytes = read_bytes(out);
  ASSERT_GE(bytes.size(), 14u);
  // M sits in bits 76..81 of the header.
  uint32_t bits = (static_cast<uint8_t>(bytes[9]) << 8) | static_cast<uint8_t>(bytes[10]);
  EXPECT_EQ((bits >> 6) & 63, 1u);
  EXPECT_TRUE(same_pixels(decode_file(out), load_pgm(in.c_str())));
}

}  // namespace
