// Format stability: stored files must keep decoding to the same image, and the
// encoder with fixed options must keep writing exactly the same bytes. A change
// that alters either must be deliberate (then regenerate the files with the
// commands below and update the hashes).
//   encvexa -I 2 -M 4 -K 12 moon64.pgm golden_moon64.vx
//   encvexa -h -f -I 2 -M 4 -K 12 moon64.pgm golden_moon64_huffman.vx
// Images of several planes (codestream version 9, alone and in a container
// of version 4), through the library with the options of the first command
// and no effort level:
//   golden_planes_rgb16.vx      the 16 x 16 corner of colour.ppm, a codestream
//   golden_planes_rgba1023.vxa  colour.pam (RGBA of maxval 1023), a container
// and, with every plane's predictor reading the planes before it wherever it
// can (encode_planes_codestream's forced_cross 1), codestreams of the 16 x 16
// corners:
//   golden_planes_cross_rgb16.vx      of colour.ppm (the 8-bit coder)
//   golden_planes_cross_rgba1023.vx   of colour.pam (the deep coder)
// and with every plane's context seeing the errors of the plane before it
// too (forced_context 1):
//   golden_planes_context_rgb16.vx    of colour.ppm (the 8-bit coder)
//   golden_planes_context_rgba1023.vx of colour.pam (the deep coder)
// and with the first command's options, all of colour-ycbcr.ppm (32 x 32,
// the fixed-point YCbCr with two exceptions):
//   golden_planes_ycbcr.vx and golden_planes_ycbcr.vxa (a container)
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/bit_io.h"
#include "encoder/plane_encode.h"
#include "format/planes.h"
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
  o.effort = VEXA_EFFORT_NONE;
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

// The samples of a binary PPM or PAM fixture, interleaved.
struct Channels {
  int width = 0, height = 0, channels = 0, maxval = 0;
  std::vector<uint16_t> samples;
};

Channels read_fixture(const std::string& name) {
  const std::string bytes = read_bytes(std::string(VEXA_TEST_DATA "/") + name);
  Channels c;
  std::istringstream in(bytes);
  std::string magic, key;
  in >> magic;
  if (magic == "P6") {
    in >> c.width >> c.height >> c.maxval;
    c.channels = 3;
  } else {
    while (in >> key && key != "ENDHDR") {
      if (key == "WIDTH") in >> c.width;
      else if (key == "HEIGHT") in >> c.height;
      else if (key == "DEPTH") in >> c.channels;
      else if (key == "MAXVAL") in >> c.maxval;
      else in >> key;
    }
  }
  size_t at = static_cast<size_t>(in.tellg()) + 1;
  c.samples.resize(static_cast<size_t>(c.width) * c.height * c.channels);
  for (uint16_t& v : c.samples) {
    const unsigned char hi = static_cast<unsigned char>(bytes[at++]);
    v = c.maxval > 255 ? static_cast<uint16_t>(hi << 8 | static_cast<unsigned char>(bytes[at++])) : hi;
  }
  return c;
}

struct PlanesGolden {
  const char* file;
  const char* fixture;
  int side;    // the corner coded, 0 for all of it
  int format;  // VEXA_FORMAT_*
  uint64_t hash;
  bool cross = false;    // every predictor reads the planes before it
  bool context = false;  // and every context sees the errors of the plane before
};

const PlanesGolden kPlanesGolden[] = {
    {"golden_planes_rgb16.vx", "colour.ppm", 16, VEXA_FORMAT_CODESTREAM, 0x4ba4f218d0138f7bull},
    {"golden_planes_rgba1023.vxa", "colour.pam", 0, VEXA_FORMAT_CONTAINER, 0x7e3e85a445475a3eull},
    {"golden_planes_cross_rgb16.vx", "colour.ppm", 16, VEXA_FORMAT_CODESTREAM, 0x9165097e42761135ull, true},
    {"golden_planes_cross_rgba1023.vx", "colour.pam", 16, VEXA_FORMAT_CODESTREAM, 0xed914972d91fe245ull, true},
    {"golden_planes_context_rgb16.vx", "colour.ppm", 16, VEXA_FORMAT_CODESTREAM, 0x469ed69879bc6f63ull, true, true},
    {"golden_planes_context_rgba1023.vx", "colour.pam", 16, VEXA_FORMAT_CODESTREAM, 0x87974c5d51bd392dull, true, true},
    // A photograph as a JPEG decoder wrote it, two pixels edited after:
    // the fixed-point YCbCr and its exceptions.
    {"golden_planes_ycbcr.vx", "colour-ycbcr.ppm", 0, VEXA_FORMAT_CODESTREAM, 0x98513343bfb89828ull},
    {"golden_planes_ycbcr.vxa", "colour-ycbcr.ppm", 0, VEXA_FORMAT_CONTAINER, 0xfee67d3e1adadf40ull},
};

TEST(Golden, PlanesFilesDecodeToTheirImageAndAreWrittenTheSame) {
  for (const PlanesGolden& g : kPlanesGolden) {
    SCOPED_TRACE(g.file);
    const Channels image = read_fixture(g.fixture);
    const int w = g.side != 0 ? g.side : image.width, h = g.side != 0 ? g.side : image.height;
    const std::string bytes = read_bytes(std::string(VEXA_TEST_DATA "/") + g.file);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(fnv1a(bytes), g.hash);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (std::string(g.fixture) == "colour-ycbcr.ppm" && g.format == VEXA_FORMAT_CODESTREAM) {
      const PlanesHeader header = read_planes_header(data, static_cast<int64_t>(bytes.size()));
      EXPECT_EQ(header.transform, kTransformFixedYCbCr);
      EXPECT_EQ(header.exceptions.size(), 2u);
    }
    std::vector<uint16_t> back(static_cast<size_t>(w) * h * image.channels);
    ASSERT_EQ(vexa_decode_channels16(data, bytes.size(), nullptr, back.data(), static_cast<size_t>(w) * image.channels),
              VEXA_OK);
    for (int y = 0; y < h; ++y)
      for (int k = 0; k < w * image.channels; ++k)
        ASSERT_EQ(back[static_cast<size_t>(y) * w * image.channels + k],
                  image.samples[static_cast<size_t>(y) * image.width * image.channels + k]);
    vexa_encode_options o = golden_options(kGolden[0]);
    o.effort = VEXA_EFFORT_NONE;  // the planes' own coders, no choice of another codestream
    o.format = g.format;
    o.threads = 1;
    if (g.cross) {
      PlanesView view;
      view.pixels16 = image.samples.data();
      view.pixel_step = image.channels;
      view.row_stride = static_cast<int64_t>(image.width) * image.channels;
      view.plane_step = 1;
      view.width = w;
      view.height = h;
      view.planes = image.channels;
      view.maxval = image.maxval;
      OutStream stream;
      encode_planes_codestream(view, o, ProgressSink{}, &stream, nullptr, -1, 1, g.context ? 1 : -1);
      EXPECT_EQ(std::string(stream.bytes.begin(), stream.bytes.end()), bytes);
      // Every plane after the first reads the planes before it.
      const PlanesHeader header = read_planes_header(stream.bytes.data(), static_cast<int64_t>(stream.bytes.size()));
      for (int64_t i = 1; i < header.planes; ++i)
        if (header.entries[static_cast<size_t>(i)].bytes > 0) {
          EXPECT_EQ(header.entries[static_cast<size_t>(i)].cross, std::min<int64_t>(i, 2)) << i;
        }
      // And with context, every plane after the first whose plane before
      // has a codestream sees its errors; none does without.
      for (int64_t i = 1; i < header.planes; ++i)
        EXPECT_EQ(header.entries[static_cast<size_t>(i)].context,
                  g.context && header.entries[static_cast<size_t>(i)].bytes > 0 &&
                      header.entries[static_cast<size_t>(i - 1)].bytes > 0)
            << i;
      continue;
    }
    uint8_t* out = nullptr;
    size_t size = 0;
    ASSERT_EQ(vexa_encode_channels16(image.samples.data(), static_cast<size_t>(image.width) * image.channels, w, h,
                                     image.channels, image.maxval, &o, &out, &size),
              VEXA_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), bytes);
    vexa_free(out);
  }
}

}  // namespace
