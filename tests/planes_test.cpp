// Images of several planes end to end: encode, decode, compare sample for
// sample across plane counts, depths, sizes, layouts, transforms and
// levels; the transforms and differences exactly undone; gray through the
// plane calls written as before; damaged plane tables refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/failure.h"
#include "decoder/plane_decode.h"
#include "encoder/plane_encode.h"
#include "format/graphics.h"
#include "format/planes.h"
#include "test_util.h"

using namespace vexa;

namespace {

// Interleaved samples of `planes` planes: a colour photograph's structure
// (a shared luminance, correlated colour, noise), and what alpha is usually.
// kShared: a fine texture that every plane carries at its own strength, as
// the colours of a photograph share theirs and neighbouring slices share
// their anatomy, which a difference of planes leaves half in place.
// kSubsampled: a noisy luminance under colour that holds one value in each
// 2 x 2 cell and drifts slowly, as a photograph's that went through
// subsampled chroma.
// kPage: dark marks in rows, as the glyphs of text, on a light ground, in
// colours of their own: flat nearly everywhere, as a screenshot or a chart.
// kPageNoisyBlue: the same page whose blue carries noise everywhere.
enum class Content {
  kPhoto, kNoise, kGrayAsColour, kOpaqueAlpha, kBilevelAlpha, kSlices, kShared, kSubsampled, kPage, kPageNoisyBlue
};

struct Samples {
  std::vector<uint16_t> v;  // interleaved
  int32_t width = 0, height = 0, planes = 0, maxval = 0;
  uint16_t& at(int32_t x, int32_t y, int32_t p) { return v[(static_cast<size_t>(y) * width + x) * planes + p]; }
};

Samples make_samples(int32_t w, int32_t h, int32_t planes, int32_t maxval, Content content, uint32_t seed) {
  Samples s;
  s.width = w;
  s.height = h;
  s.planes = planes;
  s.maxval = maxval;
  s.v.resize(static_cast<size_t>(w) * h * planes);
  std::mt19937 rng(seed);
  auto clampv = [&](int64_t v) { return static_cast<uint16_t>(v < 0 ? 0 : v > maxval ? maxval : v); };
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int64_t luma = (static_cast<int64_t>(x) * 5 + y * 3) * maxval / (5 * w + 3 * h + 1);
      const int64_t shared = static_cast<int64_t>(rng() % 9) - 4;
      const int64_t texture = static_cast<int64_t>(rng() % 65) - 32;
      const int64_t cell = (x / 2) / 3 + (y / 2) / 4;
      for (int32_t p = 0; p < planes; ++p) {
        const int64_t noise = static_cast<int64_t>(rng() % 9) - 4;
        int64_t v = 0;
        switch (content) {
          case Content::kPhoto: v = luma + (p - 1) * maxval / 8 + noise * (maxval / 64 + 1); break;
          case Content::kNoise: v = rng() % (static_cast<uint32_t>(maxval) + 1); break;
          case Content::kGrayAsColour: v = luma + shared; break;
          case Content::kOpaqueAlpha: v = p == planes - 1 ? maxval : luma + p * 3 + noise; break;
          case Content::kBilevelAlpha:
            v = p == planes - 1 ? ((x / 5 + y / 3) % 2 ? maxval : 0) : luma + noise * p;
            break;
          case Content::kSlices: v = luma + p * (maxval / 50 + 1) + noise; break;
          case Content::kShared: v = maxval / 4 + luma / 2 + texture * (p + 2) * (maxval / 255 + 1) / 4 + noise; break;
          case Content::kSubsampled:
            v = maxval / 4 + luma / 2 + texture / 2 + (p == 1 ? 0 : (p == 0 ? 1 : -1) * (cell % 7) * (maxval / 64 + 1));
            break;
          case Content::kPage:
          case Content::kPageNoisyBlue: {
            // Lines of glyphs, strokes of 5 x 1 in cells of 12 x 11, drawn where a hash of the cell says.
            const uint32_t glyph = (static_cast<uint32_t>(x / 12) * 2654435761u) ^ (static_cast<uint32_t>(y / 11) * 40503u);
            const bool ink = (y / 11) % 2 == 0 && x % 12 < 5 && y % 11 < 7 && ((glyph >> (y % 11 + 3)) & 1) != 0;
            v = ink ? (p + 1) * maxval / 5 + static_cast<int64_t>(glyph % 3) : maxval - p;
            if (content == Content::kPageNoisyBlue && p == 2) v = maxval / 2 + noise * (maxval / 32 + 1) + (ink ? 0 : maxval / 4);
            break;
          }
        }
        s.at(x, y, p) = clampv(v);
      }
    }
  return s;
}

// A level with one iteration of each stage, unless `full`: small images
// take many iterations at every level, and the round trips need none.
vexa_encode_options quick(int effort, int format, bool full = false) {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.effort = effort;
  o.format = format;
  o.threads = 1;
  if (!full) o.max_iterations = 1;
  return o;
}

// Encodes interleaved samples through the 8-bit call when they fit it.
std::vector<uint8_t> encode_interleaved(const Samples& s, const vexa_encode_options& o, bool narrow) {
  uint8_t* out = nullptr;
  size_t size = 0;
  vexa_status status;
  if (narrow) {
    std::vector<uint8_t> bytes(s.v.begin(), s.v.end());
    status = vexa_encode_channels(bytes.data(), static_cast<size_t>(s.width) * s.planes, s.width, s.height,
                                  s.planes, s.maxval, &o, &out, &size);
  } else {
    status = vexa_encode_channels16(s.v.data(), static_cast<size_t>(s.width) * s.planes, s.width, s.height,
                                    s.planes, s.maxval, &o, &out, &size);
  }
  if (status != VEXA_OK) throw Error{status, vexa_status_string(status)};
  std::vector<uint8_t> bytes(out, out + size);
  vexa_free(out);
  return bytes;
}

std::vector<uint16_t> decode_interleaved(const std::vector<uint8_t>& bytes, const Samples& like, int threads = 1) {
  vexa_info info;
  EXPECT_EQ(vexa_read_info(bytes.data(), bytes.size(), &info), VEXA_OK);
  EXPECT_EQ(info.channels, static_cast<uint32_t>(like.planes));
  EXPECT_EQ(info.width, static_cast<uint32_t>(like.width));
  EXPECT_EQ(info.maxval, static_cast<uint32_t>(like.maxval));
  vexa_decode_options d;
  vexa_decode_options_init(&d);
  d.threads = threads;
  // A stride with room to spare: the samples past each row stay untouched.
  const size_t stride = static_cast<size_t>(like.width) * like.planes + 3;
  std::vector<uint16_t> buffer(stride * like.height, 0xbeef);
  EXPECT_EQ(vexa_decode_channels16(bytes.data(), bytes.size(), &d, buffer.data(), stride), VEXA_OK);
  std::vector<uint16_t> v;
  for (int32_t y = 0; y < like.height; ++y) {
    const uint16_t* row = buffer.data() + y * stride;
    v.insert(v.end(), row, row + like.width * like.planes);
    for (size_t k = static_cast<size_t>(like.width) * like.planes; k < stride; ++k) EXPECT_EQ(row[k], 0xbeef);
  }
  if (like.maxval <= 255) {
    // The 8-bit call gives the same samples.
    std::vector<uint8_t> narrow(stride * like.height);
    EXPECT_EQ(vexa_decode_channels(bytes.data(), bytes.size(), &d, narrow.data(), stride), VEXA_OK);
    for (int32_t y = 0; y < like.height; ++y)
      for (int32_t k = 0; k < like.width * like.planes; ++k)
        EXPECT_EQ(narrow[y * stride + k], buffer[y * stride + k]);
  }
  return v;
}

// Encodes the samples with the options at one thread and at three (the
// same bytes), decodes them at one and at three (the same samples), and
// returns the bytes.
std::vector<uint8_t> encode_at_one_and_three_threads(const Samples& s, vexa_encode_options o) {
  const bool narrow = s.maxval <= 255;
  o.threads = 1;
  const std::vector<uint8_t> one = encode_interleaved(s, o, narrow);
  o.threads = 3;
  EXPECT_EQ(encode_interleaved(s, o, narrow), one);
  EXPECT_EQ(decode_interleaved(one, s, 1), s.v);
  EXPECT_EQ(decode_interleaved(one, s, 3), s.v);
  return one;
}

const char* content_name(Content c) {
  switch (c) {
    case Content::kPhoto: return "photo";
    case Content::kNoise: return "noise";
    case Content::kGrayAsColour: return "gray as colour";
    case Content::kOpaqueAlpha: return "opaque alpha";
    case Content::kBilevelAlpha: return "bilevel alpha";
    case Content::kSlices: return "slices";
    case Content::kShared: return "shared texture";
    case Content::kSubsampled: return "subsampled colour";
    case Content::kPage: return "page";
    case Content::kPageNoisyBlue: return "page, noisy blue";
  }
  return "";
}

TEST(Planes, RoundTripAcrossPlaneCountsDepthsSizesAndContents) {
  struct Case {
    int32_t width, height, planes, maxval;
    Content content;
  };
  const Case cases[] = {
      {8, 8, 3, 255, Content::kPhoto},          {24, 16, 3, 255, Content::kNoise},
      {16, 16, 3, 255, Content::kGrayAsColour}, {16, 24, 4, 255, Content::kOpaqueAlpha},
      {24, 16, 4, 255, Content::kBilevelAlpha}, {16, 8, 2, 255, Content::kOpaqueAlpha},
      {16, 16, 2, 255, Content::kPhoto},        {8, 16, 3, 1, Content::kNoise},
      {16, 16, 3, 15, Content::kPhoto},         {16, 16, 3, 4095, Content::kPhoto},
      {16, 8, 4, 65535, Content::kPhoto},       {16, 16, 3, 65535, Content::kNoise},
      {8, 8, 3, 40000, Content::kGrayAsColour}, {16, 16, 7, 1000, Content::kSlices},
      {8, 8, 5, 255, Content::kSlices},         {32, 24, 3, 300, Content::kPhoto},
      // Sides a codestream cannot take: the container's only.
      {1, 1, 3, 255, Content::kPhoto},          {1, 1, 4, 65535, Content::kNoise},
      {13, 7, 4, 255, Content::kBilevelAlpha},  {9, 17, 3, 4095, Content::kPhoto},
      {3, 11, 2, 255, Content::kOpaqueAlpha},   {17, 5, 20, 1000, Content::kSlices},
  };
  for (const Case& c : cases)
    for (int format : {VEXA_FORMAT_CODESTREAM, VEXA_FORMAT_CONTAINER}) {
      if (format == VEXA_FORMAT_CODESTREAM && (c.width % 8 != 0 || c.height % 8 != 0)) continue;
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " planes " +
                   std::to_string(c.planes) + " maxval " + std::to_string(c.maxval) + " " + content_name(c.content));
      const Samples s = make_samples(c.width, c.height, c.planes, c.maxval, c.content, 7);
      for (bool narrow : {false, true}) {
        if (narrow && c.maxval > 255) continue;
        const std::vector<uint8_t> bytes = encode_interleaved(s, quick(1, format), narrow);
        EXPECT_EQ(decode_interleaved(bytes, s), s.v);
      }
    }
}

TEST(Planes, EveryTransformRoundTripsAtEveryLevelTried) {
  for (int32_t maxval : {255, 1023, 32767}) {
    const Samples s = make_samples(16, 16, 4, maxval, Content::kPhoto, 3);
    PlanesView view;
    view.pixels16 = s.v.data();
    view.pixel_step = 4;
    view.row_stride = 16 * 4;
    view.plane_step = 1;
    view.width = 16;
    view.height = 16;
    view.planes = 4;
    view.maxval = maxval;
    for (int32_t t = kTransformNone; t < kTransformCount; ++t)
      for (int effort : {1, 5}) {
        SCOPED_TRACE("maxval " + std::to_string(maxval) + " transform " + std::to_string(t) + " effort " +
                     std::to_string(effort));
        OutStream out;
        vexa_encode_options o = quick(effort, VEXA_FORMAT_CODESTREAM, true);
        if (effort > 1) o.max_iterations = 2;
        encode_planes_codestream(view, o, ProgressSink{}, &out, nullptr, t);
        // The fixed-point YCbCr takes 8-bit samples only (then noise is
        // mostly its exceptions); the others fit every maxval here.
        if (transform_fits(t, 4, maxval)) ASSERT_EQ(out.bytes[13], t);
        else ASSERT_NE(out.bytes[13], t);
        EXPECT_EQ(decode_interleaved(out.bytes, s), s.v);
      }
  }
}

TEST(Planes, TransformsAndDifferencesAreUndoneExactly) {
  for (int32_t maxval : {1, 2, 7, 255, 32767}) {
    const int32_t step = maxval > 64 ? maxval / 13 : 1;
    std::vector<int32_t> values;
    for (int32_t v = 0; v <= maxval; v += step) values.push_back(v);
    values.push_back(maxval);
    // (The fixed-point YCbCr is not a function of the pixel alone: its own test below.)
    for (int32_t t = kTransformNone; t < kTransformFixedYCbCr; ++t)
      for (int32_t r : values)
        for (int32_t g : values)
          for (int32_t b : values) {
            const int32_t rgb[3] = {r, g, b};
            int32_t c[3], back[3];
            forward_transform(t, maxval, rgb, c);
            const int32_t top = (t == kTransformGreenDiff || t == kTransformYCoCg) ? 2 * maxval : maxval;
            EXPECT_TRUE(c[0] >= 0 && c[0] <= maxval);
            EXPECT_TRUE(c[1] >= 0 && c[1] <= top && c[2] >= 0 && c[2] <= top);
            inverse_transform(t, maxval, c, back);
            ASSERT_TRUE(back[0] == r && back[1] == g && back[2] == b) << t << " " << r << " " << g << " " << b;
          }
    for (int32_t mode : {kPlaneOffsetDiff, kPlaneWrappedDiff, kPlaneMeanDiff})
      for (int32_t s : values)
        for (int32_t r : values) {
          const int32_t d = difference_of(mode, maxval, s, r);
          EXPECT_TRUE(d >= 0 && d <= (mode != kPlaneWrappedDiff ? 2 * maxval : maxval));
          ASSERT_EQ(undo_difference(mode, maxval, d, r), s) << mode << " " << s << " " << r;
        }
  }
}

TEST(Planes, AStackOfSlicesInAnyLayoutRoundTrips) {
  // (planes, height, width): each slice a little off the one before.
  const int32_t w = 16, h = 8, planes = 6;
  std::vector<uint16_t> stack(static_cast<size_t>(planes) * w * h);
  std::mt19937 rng(11);
  std::vector<int32_t> texture(static_cast<size_t>(w) * h);
  for (int32_t& t : texture) t = static_cast<int32_t>(rng() % 2000);
  for (int32_t p = 0; p < planes; ++p)
    for (int32_t i = 0; i < w * h; ++i)
      stack[static_cast<size_t>(p) * h * w + i] = static_cast<uint16_t>(1000 + texture[i] + p * 7 + rng() % 3);
  vexa_encode_options o = quick(1, VEXA_FORMAT_CODESTREAM);
  uint8_t* out = nullptr;
  size_t size = 0;
  ASSERT_EQ(vexa_encode_planes16(stack.data(), 1, w, static_cast<size_t>(w) * h, w, h, planes, 4095, &o, &out, &size,
                                 nullptr),
            VEXA_OK);
  std::vector<uint8_t> bytes(out, out + size);
  vexa_free(out);
  // Slices past the colour transform's three are differences from an earlier one.
  const PlanesHeader header = read_planes_header(bytes.data(), static_cast<int64_t>(bytes.size()));
  for (int64_t p = 3; p < planes; ++p) {
    EXPECT_NE(header.entries[p].mode, kPlaneCoded) << p;
    EXPECT_LT(header.entries[p].reference, static_cast<uint32_t>(p));
  }
  std::vector<uint16_t> back(stack.size());
  ASSERT_EQ(vexa_decode_planes16(bytes.data(), bytes.size(), nullptr, back.data(), 1, w, static_cast<size_t>(w) * h),
            VEXA_OK);
  EXPECT_EQ(back, stack);
  // Into interleaved samples instead.
  std::vector<uint16_t> mixed(stack.size());
  ASSERT_EQ(vexa_decode_channels16(bytes.data(), bytes.size(), nullptr, mixed.data(), static_cast<size_t>(w) * planes),
            VEXA_OK);
  for (int32_t p = 0; p < planes; ++p)
    for (int32_t i = 0; i < w * h; ++i) ASSERT_EQ(mixed[static_cast<size_t>(i) * planes + p], stack[p * w * h + i]);
}

TEST(Planes, TilesOfAnySideAndTheSameBytesAtOneAndThreeThreads) {
  const Samples s = make_samples(44, 27, 4, 255, Content::kPhoto, 5);
  const Samples stack = make_samples(20, 12, 19, 700, Content::kSlices, 5);
  struct Case {
    const Samples* samples;
    int format, effort, tile;
  };
  const Case cases[] = {
      {&s, VEXA_FORMAT_CONTAINER, 1, 0},     {&s, VEXA_FORMAT_CONTAINER, 5, 16},
      {&s, VEXA_FORMAT_CONTAINER, 1, 8},     {&stack, VEXA_FORMAT_CONTAINER, 1, 16},
      {&stack, VEXA_FORMAT_CONTAINER, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples->planes) + " planes, effort " + std::to_string(c.effort) + ", tile " +
                 std::to_string(c.tile));
    vexa_encode_options o = quick(c.effort, c.format);
    o.tile_size = c.tile;
    const bool narrow = c.samples->maxval <= 255;
    const std::vector<uint8_t> one = encode_interleaved(*c.samples, o, narrow);
    o.threads = 3;
    EXPECT_EQ(encode_interleaved(*c.samples, o, narrow), one);
    EXPECT_EQ(decode_interleaved(one, *c.samples, 3), c.samples->v);
    EXPECT_EQ(decode_interleaved(one, *c.samples, 1), c.samples->v);
  }
  // A codestream's planes too.
  vexa_encode_options o = quick(1, VEXA_FORMAT_CODESTREAM);
  const Samples even = make_samples(32, 24, 4, 255, Content::kPhoto, 5);
  const std::vector<uint8_t> one = encode_interleaved(even, o, true);
  o.threads = 3;
  EXPECT_EQ(encode_interleaved(even, o, true), one);
}

TEST(Planes, OnePlaneIsWrittenAsAGrayImage) {
  const GrayImage img = make_test_image(24, 16, 255, 3);
  for (int format : {VEXA_FORMAT_CODESTREAM, VEXA_FORMAT_CONTAINER}) {
    const vexa_encode_options o = quick(1, format);
    const std::vector<uint8_t> gray = encode_with(img, o);
    uint8_t* out = nullptr;
    size_t size = 0;
    ASSERT_EQ(vexa_encode_channels(img.rows.cells(), 24, 24, 16, 1, 255, &o, &out, &size), VEXA_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + size), gray);
    vexa_free(out);
    // Samples two apart take a copy, and the same bytes.
    std::vector<uint8_t> spread(24 * 16 * 2, 0);
    for (int i = 0; i < 24 * 16; ++i) spread[2 * i] = img.rows.cells()[i];
    ASSERT_EQ(vexa_encode_planes(spread.data(), 2, 48, 1, 24, 16, 1, 255, &o, &out, &size, nullptr), VEXA_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + size), gray);
    vexa_free(out);
  }
}

TEST(Planes, AFlatPlaneCostsNothingButItsValue) {
  const Samples opaque = make_samples(16, 16, 4, 255, Content::kOpaqueAlpha, 2);
  const std::vector<uint8_t> bytes = encode_interleaved(opaque, quick(1, VEXA_FORMAT_CODESTREAM), true);
  const PlanesHeader h = read_planes_header(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(h.entries[3].mode, kPlaneConstant);
  EXPECT_EQ(h.entries[3].low, 255u);
  EXPECT_EQ(h.entries[3].bytes, 0u);
  // Gray stored as RGB: both colour differences are flat.
  const Samples gray = make_samples(16, 16, 3, 255, Content::kGrayAsColour, 2);
  const std::vector<uint8_t> g = encode_interleaved(gray, quick(1, VEXA_FORMAT_CODESTREAM), true);
  const PlanesHeader gh = read_planes_header(g.data(), static_cast<int64_t>(g.size()));
  EXPECT_EQ(gh.entries[1].mode, kPlaneConstant);
  EXPECT_EQ(gh.entries[2].mode, kPlaneConstant);
  EXPECT_EQ(decode_interleaved(g, gray), gray.v);
}

TEST(Planes, BlueBetweenRedAndGreenIsAMeanDifference) {
  Samples s = make_samples(16, 16, 3, 255, Content::kNoise, 4);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) s.at(x, y, 2) = static_cast<uint16_t>((s.at(x, y, 0) + s.at(x, y, 1)) >> 1);
  const std::vector<uint8_t> bytes = encode_interleaved(s, quick(1, VEXA_FORMAT_CODESTREAM), true);
  const PlanesHeader h = read_planes_header(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(h.entries[2].mode, kPlaneMeanDiff);
  EXPECT_EQ(h.entries[2].reference, 1u);
  EXPECT_EQ(h.entries[2].bytes, 0u);  // one value throughout: no codestream
  EXPECT_EQ(decode_interleaved(bytes, s), s.v);
  // A mean needs a plane before its reference.
  std::vector<uint8_t> bad = bytes;
  bad[14 + 2 * 13 + 4] = 0;
  std::vector<uint8_t> buffer(16 * 16 * 3);
  EXPECT_EQ(vexa_decode_channels(bad.data(), bad.size(), nullptr, buffer.data(), 16 * 3), VEXA_ERROR_CORRUPT_DATA);
}

// The planes as the library's planes calls see them.
PlanesView view_of(const Samples& s) {
  PlanesView view;
  view.pixels16 = s.v.data();
  view.pixel_step = s.planes;
  view.row_stride = static_cast<int64_t>(s.width) * s.planes;
  view.plane_step = 1;
  view.width = s.width;
  view.height = s.height;
  view.planes = s.planes;
  view.maxval = s.maxval;
  return view;
}

TEST(Planes, PredictorsThatReadEarlierPlanesRoundTrip) {
  // Every plane that can reads the one or two before it: colour and alpha,
  // slices, both coders, every transform the estimate picks, levels 2 and 5
  // (level 1 keeps its planes' own taps).
  struct Case {
    int32_t width, height, planes, maxval;
    Content content;
    int effort;
  };
  const Case cases[] = {
      {16, 16, 2, 255, Content::kPhoto, 2},       {24, 16, 3, 255, Content::kShared, 5},
      {16, 24, 4, 255, Content::kBilevelAlpha, 2}, {16, 16, 3, 255, Content::kShared, 2},
      {8, 8, 3, 1, Content::kNoise, 2},            {16, 16, 3, 4095, Content::kShared, 5},
      {16, 8, 4, 65535, Content::kPhoto, 2},       {16, 16, 3, 300, Content::kShared, 2},
      {16, 16, 5, 1000, Content::kSlices, 2},      {24, 8, 3, 65535, Content::kShared, 5},
      {8, 16, 4, 255, Content::kSlices, 5},        {32, 24, 3, 255, Content::kPhoto, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " planes " + std::to_string(c.planes) +
                 " maxval " + std::to_string(c.maxval) + " " + content_name(c.content) + " effort " +
                 std::to_string(c.effort));
    const Samples s = make_samples(c.width, c.height, c.planes, c.maxval, c.content, 13);
    // Each also with every context seeing the errors of the plane before
    // wherever it can, and with none.
    for (int32_t context : {-1, 0, 1}) {
      SCOPED_TRACE("context " + std::to_string(context));
      OutStream out;
      encode_planes_codestream(view_of(s), quick(c.effort, VEXA_FORMAT_CODESTREAM), ProgressSink{}, &out, nullptr,
                               -1, 1, context);
      const PlanesHeader header = read_planes_header(out.bytes.data(), static_cast<int64_t>(out.bytes.size()));
      int32_t crossed = 0, contexts = 0;
      for (const PlaneEntry& e : header.entries) {
        crossed += e.cross > 0 ? 1 : 0;
        contexts += e.context ? 1 : 0;
      }
      // (An 8-bit plane cannot read planes of more than 10 bits, nor a plane
      // that another coder takes.)
      // (The encoder's choice gives the context to the 8-bit coder's planes only.)
      if (c.content == Content::kShared) {
        EXPECT_GE(crossed, 1);
        if (context == 1 || (context < 0 && c.maxval <= 255)) {
          EXPECT_GT(contexts, 0);
        }
      }
      if (context == 0) {
        EXPECT_EQ(contexts, 0);
      }
      EXPECT_EQ(decode_interleaved(out.bytes, s), s.v);
      EXPECT_EQ(decode_interleaved(out.bytes, s, 3), s.v);
    }
  }
}

TEST(Planes, SharedTextureIsReadFromTheEarlierPlanesAndPays) {
  // Of odd sizes in containers, tile sizes, levels 2 and 5, 8 and 16 bits,
  // a colour image and stacks of 3 to 5 slices; the same bytes at 1 and 3 threads.
  struct Case {
    int32_t width, height, planes, maxval, effort, tile;
  };
  const Case cases[] = {
      {13, 7, 3, 255, 2, 0},   {33, 20, 3, 255, 5, 16}, {9, 17, 4, 4095, 2, 8},
      {17, 5, 5, 1000, 5, 0},  {20, 12, 3, 65535, 2, 16}, {40, 24, 4, 255, 2, 16},
      // Large enough for the settings to be tried on its middle first.
      {256, 264, 3, 255, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " planes " + std::to_string(c.planes) +
                 " maxval " + std::to_string(c.maxval) + " effort " + std::to_string(c.effort) + " tile " +
                 std::to_string(c.tile));
    const Samples s = make_samples(c.width, c.height, c.planes, c.maxval, Content::kShared, 17);
    vexa_encode_options o = quick(c.effort, VEXA_FORMAT_CONTAINER);
    o.tile_size = c.tile;
    encode_at_one_and_three_threads(s, o);
  }
  // The estimate takes the taps where the texture is shared, and they pay;
  // level 1 takes none.
  const Samples s = make_samples(64, 64, 3, 255, Content::kShared, 19);
  OutStream chosen, apart, light;
  const vexa_encode_options o = quick(2, VEXA_FORMAT_CODESTREAM);
  encode_planes_codestream(view_of(s), o, ProgressSink{}, &chosen, nullptr);
  encode_planes_codestream(view_of(s), o, ProgressSink{}, &apart, nullptr, -1, 0);
  const PlanesHeader header = read_planes_header(chosen.bytes.data(), static_cast<int64_t>(chosen.bytes.size()));
  EXPECT_GT(header.entries[1].cross + header.entries[2].cross, 0);
  EXPECT_LT(chosen.bytes.size(), apart.bytes.size());
  EXPECT_EQ(decode_interleaved(chosen.bytes, s), s.v);
  encode_planes_codestream(view_of(s), quick(1, VEXA_FORMAT_CODESTREAM), ProgressSink{}, &light, nullptr, -1, 1);
  for (const PlaneEntry& e : read_planes_header(light.bytes.data(), static_cast<int64_t>(light.bytes.size())).entries)
    EXPECT_EQ(e.cross, 0);
}

TEST(Planes, SmoothColourPlanesMayTakeTheLevelsCoderFromLevelSix) {
  // The colour of a photograph in 2 x 2 cells: from level 6 on the later
  // planes are tried in the levels coder, which takes some of them; below
  // they stay predictive. 8 and 16 bits, a container of tiles, 1 and 3
  // threads the same bytes.
  struct Case {
    int32_t width, height, maxval, effort, tile;
    bool levels;  // some plane in the levels coder
  };
  const Case cases[] = {
      {64, 64, 255, 6, 0, true},   {64, 64, 255, 5, 0, false},   {64, 48, 4095, 9, 0, true},
      {72, 40, 255, 6, 32, true},  {40, 24, 1000, 7, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " maxval " + std::to_string(c.maxval) +
                 " effort " + std::to_string(c.effort) + " tile " + std::to_string(c.tile));
    const Samples s = make_samples(c.width, c.height, 3, c.maxval, Content::kSubsampled, 23);
    vexa_encode_options o = quick(c.effort, c.tile == 0 ? VEXA_FORMAT_CODESTREAM : VEXA_FORMAT_CONTAINER);
    o.tile_size = c.tile;
    const std::vector<uint8_t> one = encode_at_one_and_three_threads(s, o);
    if (c.tile != 0) continue;
    const PlanesHeader header = read_planes_header(one.data(), static_cast<int64_t>(one.size()));
    int64_t at = 14 + 13 * static_cast<int64_t>(header.entries.size());
    bool levels = false;
    for (size_t i = 0; i < header.entries.size(); ++i) {
      const PlaneEntry& e = header.entries[i];
      const bool graphics = e.bytes > 0 && is_graphics_codestream(one.data() + at, e.bytes);
      if (i == 0) {
        EXPECT_FALSE(graphics);
      }
      levels = levels || graphics;
      at += e.bytes;
      // The levels coder's plane has no context on the plane before: one
      // that says so is refused.
      if (graphics && header.entries[i - 1].bytes > 0) {
        EXPECT_FALSE(e.context);
        std::vector<uint8_t> bad = one;
        bad[14 + 13 * i] |= 0x40;
        std::vector<uint16_t> back(static_cast<size_t>(c.width) * c.height * 3);
        EXPECT_EQ(vexa_decode_channels16(bad.data(), bad.size(), nullptr, back.data(), static_cast<size_t>(c.width) * 3),
                  VEXA_ERROR_CORRUPT_DATA);
      }
    }
    EXPECT_EQ(levels, c.levels);
  }
}

TEST(Planes, AGraphicsFlatPlanesTakeTheCodersOfAGraphic) {
  // A page's colour planes, flat nearly everywhere, go to the coders of a
  // graphic at every level, and come back exactly; a plane of noise among
  // them stays predictive and may read them. 1 and 3 threads the same bytes;
  // in a container of tiles too.
  struct Case {
    Content content;
    int32_t width, height, maxval, effort, tile;
    bool graphics[3];  // each plane with a codestream: in version 8
  };
  const Case cases[] = {
      {Content::kPage, 96, 64, 255, 1, 0, {true, true, true}},
      {Content::kPage, 96, 64, 255, 5, 0, {true, true, true}},
      {Content::kPage, 64, 48, 1023, 1, 0, {true, true, true}},
      {Content::kPageNoisyBlue, 96, 64, 255, 1, 0, {true, true, false}},
      {Content::kPageNoisyBlue, 96, 64, 255, 5, 0, {true, true, false}},
      {Content::kPage, 100, 70, 255, 1, 32, {}},
      {Content::kPageNoisyBlue, 100, 70, 255, 5, 48, {}},
      // A photograph keeps every plane predictive.
      {Content::kPhoto, 96, 64, 255, 1, 0, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(content_name(c.content)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                 " maxval " + std::to_string(c.maxval) + " effort " + std::to_string(c.effort) + " tile " +
                 std::to_string(c.tile));
    const Samples s = make_samples(c.width, c.height, 3, c.maxval, c.content, 31);
    vexa_encode_options o = quick(c.effort, c.tile == 0 ? VEXA_FORMAT_CODESTREAM : VEXA_FORMAT_CONTAINER);
    o.tile_size = c.tile;
    const std::vector<uint8_t> one = encode_at_one_and_three_threads(s, o);
    if (c.tile != 0) continue;
    const PlanesHeader header = read_planes_header(one.data(), static_cast<int64_t>(one.size()));
    int64_t at = 14 + 13 * static_cast<int64_t>(header.entries.size());
    for (size_t i = 0; i < header.entries.size(); ++i) {
      const PlaneEntry& e = header.entries[i];
      // (A plane of one value has no codestream.)
      if (e.bytes > 0) EXPECT_EQ(is_graphics_codestream(one.data() + at, e.bytes), c.graphics[i]) << "plane " << i;
      at += e.bytes;
    }
  }
}

// A P6 file of tests/data as interleaved samples.
Samples read_ppm(const std::string& name) {
  const std::string bytes = read_bytes(VEXA_TEST_DATA "/" + name);
  Samples s;
  int consumed = 0;
  EXPECT_EQ(std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &s.width, &s.height, &s.maxval, &consumed), 3);
  s.planes = 3;
  const size_t n = static_cast<size_t>(s.width) * s.height * 3;
  EXPECT_EQ(bytes.size(), consumed + 1 + n);
  for (size_t k = 0; k < n; ++k) s.v.push_back(static_cast<uint8_t>(bytes[consumed + 1 + k]));
  return s;
}

TEST(Planes, LevelOneLetsAGraphicsBlueReadRedAndGreenWhereItPays) {
  // A drawing's colours (the middle of a logo of shaded shapes): at level 1
  // the third plane, coded as it is, reads the two before it, smaller than
  // without; a photograph's planes keep their own taps at level 1. 1 and 3
  // threads the same bytes, in a container of tiles too.
  const Samples drawing = read_ppm("logo-crop96.ppm");
  struct Case {
    const Samples* samples;
    int32_t tile;
    bool reads;
  };
  const Samples photo = make_samples(96, 96, 3, 255, Content::kPhoto, 5);
  const Case cases[] = {
      {&drawing, 0, true}, {&drawing, 40, true}, {&photo, 0, false},
  };
  for (const Case& c : cases) {
    const Samples& s = *c.samples;
    SCOPED_TRACE("maxval " + std::to_string(s.maxval) + " tile " + std::to_string(c.tile) +
                 (c.samples == &photo ? " photo" : ""));
    vexa_encode_options o = quick(1, c.tile == 0 ? VEXA_FORMAT_CODESTREAM : VEXA_FORMAT_CONTAINER, true);
    o.tile_size = c.tile;
    const std::vector<uint8_t> one = encode_at_one_and_three_threads(s, o);
    if (c.tile != 0) continue;
    const PlanesHeader header = read_planes_header(one.data(), static_cast<int64_t>(one.size()));
    EXPECT_EQ(header.entries[0].cross + header.entries[1].cross, 0);
    EXPECT_EQ(header.entries[2].cross, c.reads ? 2 : 0);
    if (!c.reads) continue;
    EXPECT_EQ(header.entries[2].mode, kPlaneCoded);
    OutStream alone;
    encode_planes_codestream(view_of(s), o, ProgressSink{}, &alone, nullptr, -1, 0);
    EXPECT_LT(one.size(), alone.bytes.size());
  }
}

// 8-bit colour widened to 16 bits (x * 257) or shifted up: every plane's
// values recur, and each is coded as the indices of its values, near the
// 8-bit image's own size; 1 and 3 threads the same bytes.
TEST(Planes, DeepColourOfRecurringValuesIsCodedAsIndices) {
  const Samples narrow = make_samples(256, 160, 3, 255, Content::kPhoto, 29);
  for (const int effort : {1, 5}) {
    vexa_encode_options o = quick(effort, VEXA_FORMAT_CODESTREAM);
    const std::vector<uint8_t> own = encode_at_one_and_three_threads(narrow, o);
    for (const int32_t scale : {257, 16}) {
      SCOPED_TRACE(std::to_string(effort) + " x " + std::to_string(scale));
      Samples wide = narrow;
      wide.maxval = 255 * scale;
      for (uint16_t& v : wide.v) v = static_cast<uint16_t>(v * scale);
      const std::vector<uint8_t> one = encode_at_one_and_three_threads(wide, o);
      const PlanesHeader header = read_planes_header(one.data(), static_cast<int64_t>(one.size()));
      int64_t at = 14 + 13 * static_cast<int64_t>(header.entries.size());
      for (const PlaneEntry& e : header.entries) {
        EXPECT_TRUE(e.bytes > 0 && is_graphics_codestream(one.data() + at, e.bytes));
        at += e.bytes;
      }
      EXPECT_LT(one.size(), own.size() * 5 / 4);
    }
  }
}

// A photograph as a JPEG decoder writes it: a noisy luminance, smooth
// chroma in 2 x 2 cells, through the fixed-point conversion, clamped where
// the luminance runs past 0 and 255; then `edits` pixels set to colours
// the conversion never gives (as an edit after decoding would), and for 4
// planes an alpha. Returns the samples and counts the edits made.
Samples make_decoded_jpeg(int32_t w, int32_t h, int32_t planes, uint32_t seed, int32_t edits) {
  Samples s;
  s.width = w;
  s.height = h;
  s.planes = planes;
  s.maxval = 255;
  s.v.resize(static_cast<size_t>(w) * h * planes);
  std::mt19937 rng(seed);
  // The chroma of each 2 x 2 cell: a drift and a texture of its own.
  std::vector<int32_t> cell_cb(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2)), cell_cr(cell_cb.size());
  for (size_t k = 0; k < cell_cb.size(); ++k) {
    cell_cb[k] = static_cast<int32_t>(rng() % 13) - 6;
    cell_cr[k] = static_cast<int32_t>(rng() % 9) - 4;
  }
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const size_t cell = static_cast<size_t>(y / 2) * ((w + 1) / 2) + x / 2;
      const int32_t luma = -30 + 320 * (x + y) / (w + h) + static_cast<int32_t>(rng() % 21) - 10;
      const int32_t cb = std::clamp(40 + 80 * x / w + 48 * y / h + cell_cb[cell], 0, 255);
      const int32_t cr = std::clamp(220 - 64 * y / h - 16 * x / w + cell_cr[cell], 0, 255);
      int32_t rgb[3];
      fixed_ycbcr_to_rgb(std::clamp(luma, 0, 255), cb, cr, rgb);
      for (int32_t p = 0; p < 3; ++p) s.at(x, y, p) = static_cast<uint16_t>(rgb[p]);
      if (planes > 3) s.at(x, y, 3) = static_cast<uint16_t>((x / 3 + y) % 2 ? 255 : 40);
    }
  // An unclamped colour off the conversion's lattice: R - G and B - G
  // that no chroma gives (about three quarters of the pairs).
  for (int32_t e = 0; e < edits; ++e) {
    const int32_t x = static_cast<int32_t>(rng() % static_cast<uint32_t>(w)),
                  y = static_cast<int32_t>(rng() % static_cast<uint32_t>(h));
    for (int32_t r = 100;; ++r) {
      bool given = false;
      for (int32_t cb = 0; cb < 256 && !given; ++cb)
        for (int32_t cr = 0; cr < 256 && !given; ++cr) {
          int32_t rgb[3];
          fixed_ycbcr_to_rgb(120, cb, cr, rgb);
          given = rgb[0] - rgb[1] == r - 120 && rgb[2] - rgb[1] == 3;
        }
      if (!given) {
        s.at(x, y, 0) = static_cast<uint16_t>(r);
        s.at(x, y, 1) = 120;
        s.at(x, y, 2) = 123;
        break;
      }
    }
  }
  return s;
}

TEST(Planes, APhotographAsAJpegDecoderWroteItTakesItsYCbCr) {
  struct Case {
    int32_t width, height, planes, edits, effort, format;
  };
  const Case cases[] = {
      {16, 16, 3, 0, 2, VEXA_FORMAT_CODESTREAM},  {24, 16, 3, 3, 5, VEXA_FORMAT_CODESTREAM},
      {32, 32, 3, 0, 2, VEXA_FORMAT_CODESTREAM},  {32, 32, 3, 3, 5, VEXA_FORMAT_CODESTREAM},
      {40, 40, 4, 5, 5, VEXA_FORMAT_CODESTREAM},  {48, 32, 3, 2, 6, VEXA_FORMAT_CODESTREAM},
      // Padded tiles: exceptions on the last row and column are repeated
      // into the padding, which the decoder leaves out.
      {21, 13, 3, 4, 5, VEXA_FORMAT_CONTAINER},   {37, 29, 4, 6, 2, VEXA_FORMAT_CONTAINER},
      {1, 1, 3, 0, 5, VEXA_FORMAT_CONTAINER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " planes " + std::to_string(c.planes) +
                 " edits " + std::to_string(c.edits) + " level " + std::to_string(c.effort));
    Samples s = make_decoded_jpeg(c.width, c.height, c.planes, 5, c.edits);
    // An edit on the last pixel too, repeated into a tile's padding.
    if (c.edits > 0) {
      s.at(c.width - 1, c.height - 1, 0) = 150;
      s.at(c.width - 1, c.height - 1, 1) = 151;
      s.at(c.width - 1, c.height - 1, 2) = 153;
    }
    vexa_encode_options o = quick(c.effort, c.format);
    if (c.format == VEXA_FORMAT_CONTAINER) o.tile_size = 16;
    const std::vector<uint8_t> bytes = encode_at_one_and_three_threads(s, o);
    // The estimate's choice among the transforms is its own on the
    // smallest images; from 32 x 32 on it is this one.
    if (c.format == VEXA_FORMAT_CODESTREAM && c.width * c.height >= 1024) {
      const PlanesHeader h = read_planes_header(bytes.data(), static_cast<int64_t>(bytes.size()));
      EXPECT_EQ(h.transform, kTransformFixedYCbCr);
      // The edits, and nothing else, are listed (two may fall on one pixel).
      EXPECT_LE(h.exceptions.size(), static_cast<size_t>(c.edits + (c.edits > 0)));
      EXPECT_GE(h.exceptions.size(), static_cast<size_t>(c.edits > 0 ? 1 : 0));
      // Each is listed as its samples, or as what it adds to what the
      // planes give (the edits here are a value or two off the lattice).
      for (const PlaneException& e : h.exceptions) {
        const int32_t x = static_cast<int32_t>(e.index % c.width), y = static_cast<int32_t>(e.index / c.width);
        for (int32_t p = 0; p < 3; ++p) {
          if (e.added) EXPECT_LE(std::abs(e.rgb[p]), kExceptionAddRange);
          else EXPECT_EQ(e.rgb[p], s.at(x, y, p));
        }
      }
    }
  }
  // Levels 1 and 5 take it; an image with many pixels off the lattice (a
  // photograph of another origin) does not take it unforced.
  const Samples jpeg = make_decoded_jpeg(32, 32, 3, 8, 2);
  const Samples other = make_samples(32, 32, 3, 255, Content::kPhoto, 8);
  // Large enough for the settings to be tried on its middle (where the
  // estimate's choice of this transform is kept untried).
  const Samples large = make_decoded_jpeg(256, 256, 3, 9, 40);
  const struct {
    const Samples* s;
    int effort;
    bool ycbcr;
  } choices[] = {{&jpeg, 1, true}, {&jpeg, 5, true}, {&other, 1, false}, {&other, 5, false}, {&large, 2, true}};
  for (const auto& c : choices) {
    const std::vector<uint8_t> bytes = encode_interleaved(*c.s, quick(c.effort, VEXA_FORMAT_CODESTREAM), true);
    EXPECT_EQ(bytes[13] == kTransformFixedYCbCr, c.ycbcr) << c.effort;
    EXPECT_EQ(decode_interleaved(bytes, *c.s), c.s->v);
  }
  // Forced, any image round trips: each pixel it cannot give is listed.
  for (const Content content : {Content::kNoise, Content::kPhoto, Content::kOpaqueAlpha}) {
    const Samples s = make_samples(16, 24, content == Content::kOpaqueAlpha ? 4 : 3, 255, content, 3);
    for (int effort : {1, 5}) {
      OutStream out;
      encode_planes_codestream(view_of(s), quick(effort, VEXA_FORMAT_CODESTREAM), ProgressSink{}, &out, nullptr,
                               kTransformFixedYCbCr);
      ASSERT_EQ(out.bytes[13], kTransformFixedYCbCr);
      EXPECT_EQ(decode_interleaved(out.bytes, s), s.v) << content_name(content) << " " << effort;
    }
  }
}

TEST(Planes, TheFixedPointYCbCrIsUndoneAsDecodersDoIt) {
  // Values a JPEG decoder's conversion gives (16 fraction bits, clamped).
  struct Case {
    int32_t y, cb, cr, r, g, b;
  };
  const Case cases[] = {
      {128, 128, 128, 128, 128, 128}, {0, 0, 0, 0, 135, 0},      {255, 255, 255, 255, 121, 255},
      {100, 90, 200, 201, 62, 33},    {16, 128, 240, 173, 0, 16}, {235, 16, 128, 235, 255, 37},
      {50, 255, 0, 0, 98, 255},       {77, 129, 127, 76, 77, 79}, {200, 60, 30, 63, 255, 80},
  };
  for (const Case& c : cases) {
    int32_t rgb[3];
    fixed_ycbcr_to_rgb(c.y, c.cb, c.cr, rgb);
    EXPECT_EQ(rgb[0], c.r) << c.y << " " << c.cb << " " << c.cr;
    EXPECT_EQ(rgb[1], c.g) << c.y << " " << c.cb << " " << c.cr;
    EXPECT_EQ(rgb[2], c.b) << c.y << " " << c.cb << " " << c.cr;
  }
}

TEST(Planes, DamagedExceptionsAreRefused) {
  Samples s = make_decoded_jpeg(16, 16, 3, 4, 3);
  OutStream out;
  encode_planes_codestream(view_of(s), quick(2, VEXA_FORMAT_CODESTREAM), ProgressSink{}, &out, nullptr,
                           kTransformFixedYCbCr);
  const std::vector<uint8_t>& bytes = out.bytes;
  const PlanesHeader h = read_planes_header(bytes.data(), static_cast<int64_t>(bytes.size()));
  ASSERT_GE(h.exceptions.size(), 1u);
  const size_t count_at = 14 + 13 * 3, first = count_at + 4;
  std::vector<uint8_t> buffer(16 * 16 * 3);
  struct Damage {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  // The first exception's byte after its gap.
  size_t record = first;
  while (bytes[record] & 0x80) ++record;
  ++record;
  const Damage damages[] = {
      {"more exceptions than the data holds", count_at, 0x7f},
      {"one more exception than listed", count_at + 3, static_cast<uint8_t>(h.exceptions.size() + 1)},
      {"a gap past the last pixel", first, 0xff},
      {"a gap that never ends", first, 0x80},
      {"a record of neither kind", record, 200},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> bad = bytes;
    bad[d.offset] = d.value;
    if (d.offset == first && (d.value == 0x80 || d.value == 0xff))
      for (size_t k = first + 1; k < first + 6; ++k) bad[k] = d.value == 0x80 ? 0x80 : 0x7f;
    vexa_info info;
    EXPECT_EQ(vexa_read_info(bad.data(), bad.size(), &info), VEXA_ERROR_CORRUPT_DATA);
    EXPECT_EQ(vexa_decode_channels(bad.data(), bad.size(), nullptr, buffer.data(), 16 * 3), VEXA_ERROR_CORRUPT_DATA);
  }
  // An addition that takes a sample past 0..255: the image's first pixel
  // listed as what adds 2 to each sample the planes give, which are all at
  // their top there.
  {
    Samples white = make_decoded_jpeg(16, 16, 3, 4, 0);
    for (int32_t p = 0; p < 3; ++p) white.at(0, 0, p) = 255;
    OutStream w;
    encode_planes_codestream(view_of(white), quick(2, VEXA_FORMAT_CODESTREAM), ProgressSink{}, &w, nullptr,
                             kTransformFixedYCbCr);
    PlanesHeader wh = read_planes_header(w.bytes.data(), static_cast<int64_t>(w.bytes.size()));
    ASSERT_TRUE(wh.exceptions.empty());
    std::vector<uint8_t> added(w.bytes.begin(), w.bytes.begin() + static_cast<std::ptrdiff_t>(count_at));
    const uint8_t listed[] = {0, 0, 0, 1, 0, 124};
    added.insert(added.end(), std::begin(listed), std::end(listed));
    added.insert(added.end(), w.bytes.begin() + static_cast<std::ptrdiff_t>(count_at + 4), w.bytes.end());
    ASSERT_EQ(read_planes_header(added.data(), static_cast<int64_t>(added.size())).exceptions.size(), 1u);
    EXPECT_EQ(vexa_decode_channels(added.data(), added.size(), nullptr, buffer.data(), 16 * 3), VEXA_ERROR_CORRUPT_DATA);
  }
  // The transform on 16-bit samples is refused.
  std::vector<uint8_t> deep = bytes;
  deep[7] = 0x01;
  deep[8] = 0xff;
  std::vector<uint16_t> buffer16(16 * 16 * 3);
  EXPECT_EQ(vexa_decode_channels16(deep.data(), deep.size(), nullptr, buffer16.data(), 16 * 3), VEXA_ERROR_CORRUPT_DATA);
}

TEST(Planes, DamagedTablesAndWrongBuffersAreRefused) {
  const Samples s = make_samples(16, 16, 3, 255, Content::kPhoto, 9);
  const std::vector<uint8_t> bytes = encode_interleaved(s, quick(1, VEXA_FORMAT_CODESTREAM), true);
  std::vector<uint8_t> buffer(16 * 16 * 3);
  struct Damage {
    const char* name;
    size_t offset;
    uint8_t value;
    vexa_status status;
  };
  const Damage damages[] = {
      {"width not a multiple of 8", 4, 12, VEXA_ERROR_CORRUPT_DATA},
      {"height 0", 6, 0, VEXA_ERROR_CORRUPT_DATA},
      {"maxval 0", 8, 0, VEXA_ERROR_CORRUPT_DATA},
      {"more planes than the table holds", 12, 9, VEXA_ERROR_CORRUPT_DATA},
      {"an unknown transform", 13, 9, VEXA_ERROR_CORRUPT_DATA},
      {"an unknown mode", 14, 7, VEXA_ERROR_CORRUPT_DATA},
      {"the first plane reading an earlier one", 14, 0x10, VEXA_ERROR_CORRUPT_DATA},
      {"the second plane reading two", 14 + 13, 0x20, VEXA_ERROR_CORRUPT_DATA},
      {"a plane reading three", 14 + 26, 0x30, VEXA_ERROR_CORRUPT_DATA},
      {"the first plane's context seeing the plane before", 14, 0x40, VEXA_ERROR_CORRUPT_DATA},
      {"bit 7 of a mode byte", 14 + 13, 0x80, VEXA_ERROR_CORRUPT_DATA},
      {"a reference to a later plane", 14 + 13 + 4, 2, VEXA_ERROR_CORRUPT_DATA},
      {"a lowest value beyond the plane's range", 14 + 5, 0xff, VEXA_ERROR_CORRUPT_DATA},
      {"a length beyond the data", 14 + 9, 0xff, VEXA_ERROR_CORRUPT_DATA},
      {"another version", 2, 10, VEXA_ERROR_UNSUPPORTED},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> bad = bytes;
    bad[d.offset] = d.value;
    vexa_info info;
    EXPECT_EQ(vexa_read_info(bad.data(), bad.size(), &info), d.status);
    EXPECT_EQ(vexa_decode_channels(bad.data(), bad.size(), nullptr, buffer.data(), 16 * 3), d.status);
  }
  // A context that sees the plane before needs both planes' codestreams:
  // red, green, a constant blue and a varying alpha (coded in that order).
  Samples constant_blue = make_samples(16, 16, 4, 255, Content::kPhoto, 9);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) constant_blue.at(x, y, 2) = 77;
  OutStream four;
  encode_planes_codestream(view_of(constant_blue), quick(2, VEXA_FORMAT_CODESTREAM), ProgressSink{}, &four, nullptr,
                           kTransformNone, 0, 0);
  const PlanesHeader four_header = read_planes_header(four.bytes.data(), static_cast<int64_t>(four.bytes.size()));
  ASSERT_EQ(four_header.entries[2].mode, kPlaneConstant);
  ASSERT_GT(four_header.entries[3].bytes, 0u);
  std::vector<uint16_t> buffer4(16 * 16 * 4);
  for (int64_t plane : {2, 3}) {
    SCOPED_TRACE(plane == 2 ? "a context on a plane without a codestream" : "a context on a plane after one without");
    std::vector<uint8_t> bad = four.bytes;
    bad[static_cast<size_t>(14 + 13 * plane)] |= 0x40;
    EXPECT_EQ(vexa_decode_channels16(bad.data(), bad.size(), nullptr, buffer4.data(), 16 * 4), VEXA_ERROR_CORRUPT_DATA);
  }
  for (size_t cut : {size_t{2}, size_t{13}, size_t{30}, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_NE(vexa_decode_channels(bytes.data(), cut, nullptr, buffer.data(), 16 * 3), VEXA_OK);
  }
  // The gray calls refuse an image of several channels; a stride must hold a row.
  EXPECT_EQ(vexa_decode(bytes.data(), bytes.size(), nullptr, buffer.data(), 16 * 3), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_decode_channels(bytes.data(), bytes.size(), nullptr, buffer.data(), 16 * 3 - 1),
            VEXA_ERROR_INVALID_ARGUMENT);
  uint8_t* out = nullptr;
  size_t size = 0;
  const vexa_encode_options o = quick(1, VEXA_FORMAT_CODESTREAM);
  std::vector<uint8_t> big(16 * 16 * 3, 200);
  EXPECT_EQ(vexa_encode_channels(big.data(), 16 * 3, 16, 16, 3, 199, &o, &out, &size), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_encode_channels(big.data(), 16 * 3, 16, 16, 0, 255, &o, &out, &size), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_encode_channels(big.data(), 16 * 3, 12, 16, 3, 255, &o, &out, &size), VEXA_ERROR_UNSUPPORTED);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
