// Samples of 9 to 16 bits through the library: round trips of codestream
// version 7 (and of version 6, which earlier libraries wrote and which must
// stay decodable), 8-bit images unchanged through the 16-bit calls, and
// hostile deep headers refused before anything is allocated.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/bit_io.h"
#include "common/failure.h"
#include "encoder/encode.h"
#include "vexa.h"

namespace {

struct Image16 {
  uint32_t width = 0, height = 0, maxval = 0;
  std::vector<uint16_t> pixels;  // stride = width
};

struct Encoded {
  vexa_status status = VEXA_ERROR_INVALID_ARGUMENT;
  std::vector<uint8_t> bytes;
};

vexa_encode_options quick_options() {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  // The codestream itself; the container is the default format.
  o.format = VEXA_FORMAT_CODESTREAM;
  o.max_iterations = 2;
  o.threads = 1;
  return o;
}

Encoded encode16(const Image16& img, const vexa_encode_options& o) {
  Encoded e;
  uint8_t* out = nullptr;
  size_t size = 0;
  e.status = vexa_encode16(img.pixels.data(), img.width, img.width, img.height, img.maxval, &o, &out, &size);
  if (e.status == VEXA_OK) e.bytes.assign(out, out + size);
  vexa_free(out);
  return e;
}

// The same through the library's inside, written as codestream version
// `version`: 7 as vexa_encode16 writes it, or 6.
Encoded encode16_as(const Image16& img, const vexa_encode_options& o, int version) {
  if (version == 7) return encode16(img, o);
  Encoded e;
  try {
    vexa::OutStream out;
    vexa::encode_16bit(img.pixels.data(), img.width, img.width, img.height, img.maxval, &o, &out, nullptr, version);
    e.bytes = out.bytes;
    e.status = VEXA_OK;
  } catch (const vexa::Error& error) {
    e.status = error.status;
  }
  return e;
}

std::vector<uint16_t> decode16(const std::vector<uint8_t>& bytes, vexa_status* status, vexa_info* info_out = nullptr) {
  vexa_info info;
  *status = vexa_read_info(bytes.data(), bytes.size(), &info);
  if (*status != VEXA_OK) return {};
  if (info_out) *info_out = info;
  std::vector<uint16_t> pixels(static_cast<size_t>(info.width) * info.height);
  *status = vexa_decode16(bytes.data(), bytes.size(), nullptr, pixels.data(), info.width);
  return pixels;
}

// A smooth surface with texture, edges and noise at the scale of maxval.
Image16 smooth_image(uint32_t width, uint32_t height, uint32_t maxval, uint32_t seed) {
  Image16 img{width, height, maxval, std::vector<uint16_t>(static_cast<size_t>(width) * height)};
  std::mt19937 rng(seed);
  const double scale = maxval / 255.0;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      double v = (x * 3 + y * 2) % 256 * scale + static_cast<double>(rng() % 9) * scale / 4.0;
      if (((x / 8) + (y / 8)) % 3 == 0) v = maxval - v;
      const int64_t q = std::llround(v);
      img.pixels[y * width + x] = static_cast<uint16_t>(q < 0 ? 0 : (q > maxval ? maxval : q));
    }
  return img;
}

Image16 load_pgm16(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  Image16 img;
  f >> magic >> img.width >> img.height >> img.maxval;
  f.get();
  img.pixels.resize(static_cast<size_t>(img.width) * img.height);
  for (uint16_t& p : img.pixels) {
    const int hi = f.get(), lo = f.get();
    p = static_cast<uint16_t>(hi << 8 | lo);
  }
  return img;
}

// Sets n bits at bit offset `at` (most significant first) of a header.
void set_bits(std::vector<uint8_t>* bytes, int at, int n, uint32_t value) {
  for (int i = 0; i < n; ++i) {
    const int bit = at + i;
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((value >> (n - 1 - i)) & 1)
      (*bytes)[bit / 8] |= mask;
    else
      (*bytes)[bit / 8] &= static_cast<uint8_t>(~mask);
  }
}

constexpr int kDepthBit = 110, kFineBitsBit = 114;

struct DeepCase {
  int depth;
  uint32_t width, height;
  int huffman, fixed_blocks, accuracy;
};

TEST(DeepSamples, RoundTripsAtEveryDepthInEveryMode) {
  const DeepCase cases[] = {
      {9, 16, 16, 0, 0, 3},  {9, 24, 40, 1, 0, -1},  {10, 40, 24, 0, 1, 3}, {10, 16, 8, 1, 1, -1},
      {12, 64, 16, 0, 0, 3}, {12, 32, 32, 1, 0, -1}, {12, 8, 64, 0, 0, 0},  {14, 32, 24, 0, 1, 2},
      {14, 24, 16, 1, 0, -1}, {16, 48, 16, 0, 0, 3}, {16, 16, 32, 1, 1, -1}, {16, 32, 32, 0, 0, -1},
  };
  for (int version : {7, 6})
  for (const DeepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << version << " depth " << c.depth << " " << c.width << "x"
                                    << c.height << " huffman " << c.huffman << " fixed " << c.fixed_blocks << " A "
                                    << c.accuracy);
    const uint32_t maxval = (1u << c.depth) - 1;
    const Image16 img = smooth_image(c.width, c.height, maxval, static_cast<uint32_t>(c.depth));
    vexa_encode_options o = quick_options();
    o.huffman = c.huffman;
    o.fixed_blocks = c.fixed_blocks;
    o.accuracy = c.accuracy;
    const Encoded e = encode16_as(img, o, version);
    ASSERT_EQ(e.status, VEXA_OK);
    vexa_status status;
    vexa_info info;
    const std::vector<uint16_t> back = decode16(e.bytes, &status, &info);
    ASSERT_EQ(status, VEXA_OK);
    EXPECT_EQ(info.version, version);
    EXPECT_EQ(info.sample_depth, c.depth);
    EXPECT_EQ(info.maxval, maxval);
    EXPECT_EQ(info.huffman, c.huffman);
    EXPECT_EQ(info.fixed_blocks, c.fixed_blocks);
    EXPECT_EQ(back, img.pixels);
  }
}

Image16 synthetic(const char* kind, uint32_t width, uint32_t height, uint32_t maxval) {
  Image16 img{width, height, maxval, std::vector<uint16_t>(static_cast<size_t>(width) * height)};
  std::mt19937 rng(7);
  const std::string k = kind;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint64_t v = 0;
      if (k == "noise") v = rng() % (maxval + 1);
      if (k == "ramp") v = static_cast<uint64_t>(maxval) * (x + y * width) / (width * height - 1);
      if (k == "steep ramp") v = static_cast<uint64_t>(maxval) * x / (width - 1);
      if (k == "constant") v = maxval;
      if (k == "zero") v = 0;
      if (k == "extremes") v = ((x ^ y) & 1) ? maxval : 0;
      img.pixels[y * width + x] = static_cast<uint16_t>(v);
    }
  return img;
}

uint32_t get_bits(const std::vector<uint8_t>& bytes, int at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 1 | ((bytes[(at + i) / 8] >> (7 - (at + i) % 8)) & 1);
  return v;
}

// Both deep versions have the same header; maxval 255 is version 5 through
// either.
TEST(DeepSamples, TheHeaderOfTheDeepVersions) {
  struct Case {
    uint32_t maxval;
    int source_depth, deep, depth, fine_bits;
  };
  const Case cases[] = {{4095, 0, 1, 12, 4}, {65535, 0, 1, 16, 8}, {256, 0, 1, 9, 1},
                        {511, 0, 1, 9, 1},   {1000, 16, 1, 16, 2}, {255, 0, 0, 0, 0}};
  for (int version : {7, 6})
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << version << " maxval " << c.maxval);
    vexa_encode_options o = quick_options();
    o.source_bit_depth = c.source_depth;
    const Encoded e = encode16_as(smooth_image(16, 8, c.maxval, 1), o, version);
    ASSERT_EQ(e.status, VEXA_OK);
    // Magic, version, width, height, maxval on byte boundaries.
    const std::vector<uint8_t> start(e.bytes.begin(), e.bytes.begin() + 9);
    const std::vector<uint8_t> expected = {0x56, 0x58, static_cast<uint8_t>(c.deep ? version : 5), 0, 16, 0, 8,
                                           static_cast<uint8_t>(c.maxval >> 8), static_cast<uint8_t>(c.maxval)};
    EXPECT_EQ(start, expected);
    if (c.deep) {
      EXPECT_EQ(get_bits(e.bytes, kDepthBit, 4) + 1, static_cast<uint32_t>(c.depth));
      EXPECT_EQ(get_bits(e.bytes, kFineBitsBit, 4), static_cast<uint32_t>(c.fine_bits));
      // Range mode: the range-coded stream starts after 15 bytes, 118 bits
      // and two of padding.
      EXPECT_EQ(get_bits(e.bytes, 118, 2), 0u);
    }
  }
}

TEST(DeepSamples, SyntheticImagesOverTheWholeRange) {
  struct Case {
    const char* kind;
    uint32_t width, height, maxval;
    int deep;
  };
  const Case cases[] = {
      {"noise", 32, 16, 65535, 1},   {"ramp", 64, 16, 65535, 1},   {"steep ramp", 24, 8, 65535, 1},
      {"constant", 16, 16, 65535, 1}, {"zero", 16, 8, 65535, 1},    {"extremes", 16, 16, 65535, 1},
      {"noise", 32, 16, 4095, 1},    {"ramp", 40, 8, 4095, 1},     {"constant", 8, 8, 4095, 1},
      {"noise", 16, 16, 300, 1},     {"constant", 16, 8, 300, 1},  {"extremes", 16, 8, 256, 1},
      {"noise", 16, 16, 1, 0},       {"ramp", 16, 8, 255, 0},
      // Nearly free samples over many pixels: a file far smaller than its
      // samples, which the size check must still accept.
      {"constant", 256, 128, 4095, 1}, {"zero", 128, 256, 65535, 1},
  };
  for (int version : {7, 6})
  for (const Case& c : cases) {
    for (int huffman = 0; huffman <= 1; ++huffman) {
      SCOPED_TRACE(testing::Message() << "version " << version << " " << c.kind << " maxval " << c.maxval
                                      << " huffman " << huffman);
      const Image16 img = synthetic(c.kind, c.width, c.height, c.maxval);
      vexa_encode_options o = quick_options();
      o.huffman = huffman;
      const Encoded e = encode16_as(img, o, version);
      ASSERT_EQ(e.status, VEXA_OK);
      vexa_status status;
      vexa_info info;
      EXPECT_EQ(decode16(e.bytes, &status, &info), img.pixels);
      EXPECT_EQ(status, VEXA_OK);
      EXPECT_EQ(info.version, c.deep ? version : 5);
    }
  }
}

TEST(DeepSamples, TheComputedTomographyCropRoundTripsBelowTwelveBits) {
  const Image16 ct = load_pgm16(VEXA_TEST_DATA "/ct64.pgm");
  ASSERT_EQ(ct.width, 64u);
  ASSERT_EQ(ct.maxval, 4095u);
  const Encoded e = encode16(ct, quick_options());
  ASSERT_EQ(e.status, VEXA_OK);
  vexa_status status;
  vexa_info info;
  EXPECT_EQ(decode16(e.bytes, &status, &info), ct.pixels);
  EXPECT_EQ(info.sample_depth, 12);
  // Far below the 12 bits a sample takes raw.
  EXPECT_LT(e.bytes.size() * 8.0 / (64 * 64), 8.0);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Files the library of version 0.9 wrote: codestreams of version 6 (range
// mode with the quadtree, Huffman mode with fixed blocks) and a container of
// version 2, all of the CT crop.
TEST(DeepSamples, FilesOfEarlierLibrariesStillDecode) {
  const Image16 ct = load_pgm16(VEXA_TEST_DATA "/ct64.pgm");
  struct Case {
    const char* file;
    uint32_t format, version;
  };
  const Case cases[] = {{"/ct64-v6.vx", VEXA_FORMAT_CODESTREAM, 6},
                        {"/ct64-v6-huffman-fixed.vx", VEXA_FORMAT_CODESTREAM, 6},
                        {"/ct64-v6.vxa", VEXA_FORMAT_CONTAINER, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> bytes = read_file(std::string(VEXA_TEST_DATA) + c.file);
    ASSERT_FALSE(bytes.empty());
    vexa_status status;
    vexa_info info;
    EXPECT_EQ(decode16(bytes, &status, &info), ct.pixels);
    EXPECT_EQ(status, VEXA_OK);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.sample_depth, 12);
  }
}

// Format stability of version 7: the stored files decode to the CT crop, and
// the encoder with their options (the defaults in a codestream on one
// thread; with Huffman codes and fixed blocks) writes exactly their bytes. A
// change to either must be deliberate: a new version, with files of its own.
TEST(DeepSamples, TheGoldenFilesOfVersionSeven) {
  const Image16 ct = load_pgm16(VEXA_TEST_DATA "/ct64.pgm");
  for (int huffman = 0; huffman <= 1; ++huffman) {
    const std::string file = huffman ? "/golden_ct64_v7_huffman.vx" : "/golden_ct64_v7.vx";
    SCOPED_TRACE(file);
    const std::vector<uint8_t> golden = read_file(std::string(VEXA_TEST_DATA) + file);
    ASSERT_FALSE(golden.empty());
    vexa_status status;
    vexa_info info;
    EXPECT_EQ(decode16(golden, &status, &info), ct.pixels);
    EXPECT_EQ(info.version, 7);
    vexa_encode_options o;
    vexa_encode_options_init(&o);
    o.format = VEXA_FORMAT_CODESTREAM;
    o.threads = 1;
    o.huffman = huffman;
    o.fixed_blocks = huffman;
    const Encoded e = encode16(ct, o);
    ASSERT_EQ(e.status, VEXA_OK);
    EXPECT_EQ(e.bytes, golden);
  }
}

TEST(DeepSamples, TheSameBytesForEveryThreadCount) {
  const Image16 ct = load_pgm16(VEXA_TEST_DATA "/ct64.pgm");
  vexa_encode_options o = quick_options();
  const Encoded one = encode16(ct, o);
  o.threads = 3;
  const Encoded three = encode16(ct, o);
  ASSERT_EQ(one.status, VEXA_OK);
  EXPECT_EQ(one.bytes, three.bytes);
}

TEST(DeepSamples, EightBitImagesKeepTheirBytesThroughTheSixteenBitCalls) {
  for (uint32_t maxval : {1u, 15u, 255u}) {
    SCOPED_TRACE(maxval);
    const Image16 img = smooth_image(24, 16, maxval, 3);
    std::vector<uint8_t> narrow(img.pixels.begin(), img.pixels.end());
    vexa_encode_options o = quick_options();
    uint8_t* out = nullptr;
    size_t size = 0;
    ASSERT_EQ(vexa_encode(narrow.data(), 24, 24, 16, maxval, &o, &out, &size), VEXA_OK);
    const std::vector<uint8_t> eight(out, out + size);
    vexa_free(out);
    const Encoded sixteen = encode16(img, o);
    ASSERT_EQ(sixteen.status, VEXA_OK);
    EXPECT_EQ(sixteen.bytes, eight);
    vexa_status status;
    vexa_info info;
    EXPECT_EQ(decode16(eight, &status, &info), img.pixels);
    EXPECT_EQ(info.sample_depth, 8);
    EXPECT_EQ(info.version, 5);
  }
}

TEST(DeepSamples, TheDepthComesFromTheSourceWhenItHoldsMaxval) {
  const Image16 img = smooth_image(16, 16, 4095, 5);
  for (int source : {0, 8, 12, 16, 17}) {
    SCOPED_TRACE(source);
    vexa_encode_options o = quick_options();
    o.source_bit_depth = source;
    const Encoded e = encode16(img, o);
    ASSERT_EQ(e.status, VEXA_OK);
    vexa_info info;
    ASSERT_EQ(vexa_read_info(e.bytes.data(), e.bytes.size(), &info), VEXA_OK);
    EXPECT_EQ(info.sample_depth, source >= 12 && source <= 16 ? source : 12);
  }
}

// Version 7 writes the class map, the predictors and the samples; version 6
// also the coarse image's thresholds and errors, then its fine bits.
TEST(DeepSamples, TheSectionsReported) {
  for (int version : {7, 6}) {
    SCOPED_TRACE(version);
    std::vector<int> sections;
    vexa_encode_options o = quick_options();
    o.progress_user = &sections;
    o.progress = [](void* user, const vexa_progress* p) {
      if (p->event == VEXA_EVENT_SECTION) static_cast<std::vector<int>*>(user)->push_back(p->section);
      return 0;
    };
    const Image16 img = smooth_image(16, 16, 4095, 9);
    vexa_report report = {};
    vexa::OutStream out;
    vexa::encode_16bit(img.pixels.data(), 16, 16, 16, 4095, &o, &out, &report, version);
    const std::vector<int> expected =
        version == 7 ? std::vector<int>{VEXA_SECTION_HEADER, VEXA_SECTION_CLASS_MAP, VEXA_SECTION_PREDICTORS,
                                        VEXA_SECTION_ERRORS}
                     : std::vector<int>{VEXA_SECTION_HEADER, VEXA_SECTION_CLASS_MAP, VEXA_SECTION_PREDICTORS,
                                        VEXA_SECTION_THRESHOLDS, VEXA_SECTION_ERRORS, VEXA_SECTION_FINE_BITS};
    EXPECT_EQ(sections, expected);
    EXPECT_EQ(report.header_bits, 118u);
    // The file: the header padded to a byte, then the range-coded bytes
    // (version 6: the coarse stream's, then the fine bits' own).
    EXPECT_EQ(report.header_bits + report.class_map_bits + report.predictor_bits + report.threshold_bits +
                  report.error_bits,
              report.total_bits);
    EXPECT_EQ(out.bytes.size(), 15 + (report.total_bits - 118) / 8);
  }
}

// Deep images take about half the classes and the order of an image of an
// eighth of the pixels; an effort level that fixes the counts caps them, and
// counts the caller sets are kept. The report counts the classes left after
// the search, which may merge some: at most the cap.
TEST(DeepSamples, TheClassesAndOrderOfDeepImagesAtEveryLevel) {
  struct Case {
    int effort, classes, order;  // the options
    uint32_t side;
    int32_t want_classes, want_order;
  };
  const Case cases[] = {
      {VEXA_EFFORT_DEFAULT, 0, 0, 64, 3, 20},   // level 5 fixes M 16, K 20
      {VEXA_EFFORT_NONE, 0, 0, 64, 3, 20},
      {1, 0, 0, 64, 3, 12},                     // level 1 fixes M 8, K 12
      {9, 0, 0, 128, 4, 20},                    // level 9 takes M from the size
      {VEXA_EFFORT_DEFAULT, 12, 0, 64, 12, 20}, // the caller's M
      {VEXA_EFFORT_DEFAULT, 0, 30, 64, 3, 30},  // the caller's K
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "effort " << c.effort << " M " << c.classes << " K " << c.order);
    vexa_encode_options o = quick_options();
    o.effort = c.effort;
    o.classes = c.classes;
    o.order = c.order;
    const Image16 img = smooth_image(c.side, c.side, 4095, 5);
    uint8_t* out = nullptr;
    size_t size = 0;
    vexa_report report;
    ASSERT_EQ(vexa_encode16_with_report(img.pixels.data(), c.side, c.side, c.side, 4095, &o, &out, &size, &report),
              VEXA_OK);
    vexa_free(out);
    EXPECT_LE(report.classes, c.want_classes);
    // More than the deep rule's 3 or 4 only where the caller asked for them.
    EXPECT_EQ(report.classes > 4, c.classes > 0);
    EXPECT_EQ(report.order, c.want_order);
  }
}

// A container's deep tiles take the deep counts as a codestream does.
TEST(DeepSamples, ContainerTilesTakeTheDeepClassesAndOrder) {
  vexa_encode_options o = quick_options();
  o.effort = VEXA_EFFORT_DEFAULT;
  o.format = VEXA_FORMAT_CONTAINER;
  const Image16 img = smooth_image(64, 64, 4095, 5);
  const Encoded e = encode16(img, o);
  ASSERT_EQ(e.status, VEXA_OK);
  vexa_info info;
  ASSERT_EQ(vexa_read_info(e.bytes.data(), e.bytes.size(), &info), VEXA_OK);
  // The predictive coder's tiles; this smooth image uses a few of the values
  // of 12 bits, which the levels coder of version 8 may code smaller.
  uint32_t coders = 0;
  ASSERT_EQ(vexa_read_tile_coders(e.bytes.data(), e.bytes.size(), &coders), VEXA_OK);
  if (coders == VEXA_TILE_PLAIN) {
    EXPECT_LE(info.classes, 3);
    EXPECT_EQ(info.order, 20);
  }
  o.effort = VEXA_EFFORT_NONE;
  const Encoded plain = encode16(img, o);
  ASSERT_EQ(plain.status, VEXA_OK);
  ASSERT_EQ(vexa_read_info(plain.bytes.data(), plain.bytes.size(), &info), VEXA_OK);
  EXPECT_LE(info.classes, 3);
}

TEST(DeepSamples, ContainersOfEightBitsDecodeIntoSixteen) {
  vexa_encode_options o = quick_options();
  o.format = VEXA_FORMAT_CONTAINER;
  const Image16 img = smooth_image(20, 12, 200, 1);
  const Encoded e = encode16(img, o);
  ASSERT_EQ(e.status, VEXA_OK);
  vexa_status status;
  EXPECT_EQ(decode16(e.bytes, &status), img.pixels);
  EXPECT_EQ(status, VEXA_OK);
}

TEST(DeepSamples, Refusals) {
  Image16 img = smooth_image(16, 16, 4095, 2);
  vexa_encode_options o = quick_options();
  uint8_t* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(vexa_encode16(img.pixels.data(), 16, 16, 16, 65536, &o, &out, &size), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_encode16(img.pixels.data(), 16, 16, 16, 0, &o, &out, &size), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_encode16(img.pixels.data(), 16, 16, 16, 4000, &o, &out, &size), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_encode16(img.pixels.data(), 15, 16, 16, 4095, &o, &out, &size), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_encode16(nullptr, 16, 16, 16, 4095, &o, &out, &size), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_encode16(img.pixels.data(), 12, 12, 16, 4095, &o, &out, &size), VEXA_ERROR_UNSUPPORTED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);

  const Encoded e = encode16(img, o);
  ASSERT_EQ(e.status, VEXA_OK);
  // The 8-bit call cannot hold the samples.
  std::vector<uint8_t> narrow(16 * 16);
  EXPECT_EQ(vexa_decode(e.bytes.data(), e.bytes.size(), nullptr, narrow.data(), 16), VEXA_ERROR_INVALID_ARGUMENT);
  std::vector<uint16_t> wide(16 * 16);
  EXPECT_EQ(vexa_decode16(e.bytes.data(), e.bytes.size(), nullptr, wide.data(), 15), VEXA_ERROR_INVALID_ARGUMENT);

  // Cut anywhere, or with fields that disagree, the data is refused.
  vexa_status status;
  for (size_t cut : {size_t{0}, size_t{3}, size_t{14}, size_t{15}, e.bytes.size() / 2, e.bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> part(e.bytes.begin(), e.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    decode16(part, &status);
    EXPECT_NE(status, VEXA_OK);
  }
  struct Forgery {
    const char* what;
    int at, bits;
    uint32_t value;
  };
  const Forgery forgeries[] = {
      {"depth 8", kDepthBit, 4, 7},          {"depth 11 below maxval", kDepthBit, 4, 10},
      {"fine bits 0", kFineBitsBit, 4, 0},   {"fine bits 3: coarse maxval 511", kFineBitsBit, 4, 3},
      {"fine bits 12: coarse 0", kFineBitsBit, 4, 12}, {"maxval 255 in a deep version", 56, 16, 255},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.what);
    std::vector<uint8_t> forged = e.bytes;
    set_bits(&forged, f.at, f.bits, f.value);
    vexa_info info;
    EXPECT_EQ(vexa_read_info(forged.data(), forged.size(), &info), VEXA_ERROR_CORRUPT_DATA);
  }
}

// A file's header forged to declare 65528 x 65528 samples, in range or
// Huffman mode.
std::vector<uint8_t> forge_largest_image(std::vector<uint8_t> bytes, int huffman_bit) {
  set_bits(&bytes, 24, 16, 65528);
  set_bits(&bytes, 40, 16, 65528);
  set_bits(&bytes, 105, 3, huffman_bit ? 0 : 4);  // A + 1
  set_bits(&bytes, 108, 1, static_cast<uint32_t>(huffman_bit));
  return bytes;
}

// A header declaring the largest image: refused when the data is shorter than
// the least such an image can take (version 7: every sample codes its bit
// length among 17 by a model of counts of at least 1 in 65536, 189072 bytes
// for 65528 x 65528), without allocating its pixels.
TEST(DeepSamples, AForgedHugeDeepImageIsRefusedBeforeAnyAllocation) {
  const Encoded e = encode16(smooth_image(16, 16, 65535, 4), quick_options());
  ASSERT_EQ(e.status, VEXA_OK);
  for (int huffman_bit = 0; huffman_bit <= 1; ++huffman_bit) {
    std::vector<uint8_t> forged = forge_largest_image(e.bytes, huffman_bit);
    vexa_info info;
    forged.resize(189071);
    EXPECT_EQ(vexa_read_info(forged.data(), forged.size(), &info), VEXA_ERROR_CORRUPT_DATA);
    std::vector<uint16_t> pixels(16);
    EXPECT_EQ(vexa_decode16(forged.data(), forged.size(), nullptr, pixels.data(), 65528), VEXA_ERROR_CORRUPT_DATA);
    forged.resize(189072);
    EXPECT_EQ(vexa_read_info(forged.data(), forged.size(), &info), VEXA_OK);
  }
}

// Version 6: the coarse image's bound and the fine bits' own.
TEST(DeepSamples, AForgedHugeImageOfVersionSixIsRefusedBeforeAnyAllocation) {
  const Encoded e = encode16_as(smooth_image(16, 16, 65535, 4), quick_options(), 6);
  ASSERT_EQ(e.status, VEXA_OK);
  for (int huffman_bit = 0; huffman_bit <= 1; ++huffman_bit) {
    std::vector<uint8_t> forged = forge_largest_image(e.bytes, huffman_bit);
    forged.resize(4096);
    vexa_info info;
    EXPECT_EQ(vexa_read_info(forged.data(), forged.size(), &info), VEXA_ERROR_CORRUPT_DATA);
    std::vector<uint16_t> pixels(16);
    EXPECT_EQ(vexa_decode16(forged.data(), forged.size(), nullptr, pixels.data(), 65528), VEXA_ERROR_CORRUPT_DATA);
  }
  // Enough for the coarse image's bound (94166 bytes with the header), not
  // for the fine bits' (378200 more): refused too.
  std::vector<uint8_t> forged = e.bytes;
  set_bits(&forged, 24, 16, 65528);
  set_bits(&forged, 40, 16, 65528);
  forged.resize(400000);
  vexa_info info;
  EXPECT_EQ(vexa_read_info(forged.data(), forged.size(), &info), VEXA_ERROR_CORRUPT_DATA);
  forged.resize(472366);
  EXPECT_EQ(vexa_read_info(forged.data(), forged.size(), &info), VEXA_OK);
}

}  // namespace
