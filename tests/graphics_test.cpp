// Codestream version 8: round trips of every coder over the kinds of image
// it is for, at 8 and 16 bits and odd sizes; the used values and the repeated
// blocks it finds; the least size and damaged streams refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fstream>
#include <iterator>

#include "common/failure.h"
#include "decoder/graphics_decode.h"
#include "encoder/graphics_encode.h"
#include "format/graphics.h"
#include "pgm.h"
#include "vexa.h"

using namespace vexa;

namespace {

struct Samples {
  int32_t width = 0, height = 0, maxval = 0;
  std::vector<uint16_t> v;
  uint16_t& at(int32_t x, int32_t y) { return v[static_cast<size_t>(y) * width + x]; }
};

using Painter = std::function<uint16_t(int32_t x, int32_t y, std::mt19937& rng)>;

Samples paint(int32_t width, int32_t height, int32_t maxval, const Painter& p) {
  Samples s{width, height, maxval, std::vector<uint16_t>(static_cast<size_t>(width) * height)};
  std::mt19937 rng(7);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) s.at(x, y) = p(x, y, rng);
  return s;
}

// Glyph-like strokes: a few 5 x 7 shapes repeated along lines of text.
uint16_t text_like(int32_t x, int32_t y, uint16_t ink, uint16_t paper) {
  static const char* kGlyphs[3][7] = {{"01110", "10001", "10001", "11111", "10001", "10001", "10001"},
                                      {"11110", "10001", "11110", "10001", "10001", "10001", "11110"},
                                      {"01111", "10000", "10000", "10000", "10000", "10000", "01111"}};
  const int32_t line = y / 10, row = y % 10, col = x % 7, glyph = (x / 7 + line) % 3;
  if (row >= 7 || col >= 5) return paper;
  return kGlyphs[glyph][row][col] == '1' ? ink : paper;
}

// A chart's vertical bars and lines, anti-aliased at their sides, rising
// from the foot at different rows, over a white ground, with an axis.
uint16_t bars_like(int32_t x, int32_t y, int32_t height) {
  if (y == height - 4) return 0;
  const int32_t slot = x % 23, bar = x / 23;
  const int32_t top = 2 + (bar * 37) % 31;
  if (y < top || y >= height - 4) return 255;
  if (slot == 3 || slot == 12) return static_cast<uint16_t>(40 + bar % 3 * 50);
  if (slot == 4) return 180;
  if (slot >= 14 && slot <= 18 && bar % 2 == 0) return slot == 14 || slot == 18 ? 150 : 90;
  return 255;
}

GraphicsSource source_of(const Samples& s) {
  GraphicsSource src;
  src.pixels16 = s.v.data();
  src.stride = s.width;
  src.width = s.width;
  src.height = s.height;
  src.maxval = s.maxval;
  src.sample_depth = 32 - __builtin_clz(static_cast<uint32_t>(s.maxval));
  return src;
}

vexa_encode_options quick() {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.effort = 1;
  o.threads = 1;
  return o;
}

std::vector<uint16_t> decode16(const std::vector<uint8_t>& bytes, const Samples& s) {
  std::vector<uint16_t> out(s.v.size(), 0xFFFF);
  ImageBuffer b;
  b.samples16 = out.data();
  b.stride = s.width;
  b.width = s.width;
  b.height = s.height;
  b.maxval = s.maxval;
  decode_graphics(bytes.data(), static_cast<int64_t>(bytes.size()), b);
  return out;
}

struct Case {
  const char* name;
  int32_t width, height, maxval;
  Painter paint;
  int32_t levels;  // expected L
  int32_t step_x, step_y;
};

std::vector<Case> cases() {
  return {
      {"bilevel text", 83, 41, 255, [](int32_t x, int32_t y, std::mt19937&) { return text_like(x, y, 0, 255); }, 2, 1, 1},
      {"bilevel text, lines enough for every row of the tall model", 97, 95, 1,
       [](int32_t x, int32_t y, std::mt19937&) { return text_like(x + y / 10 * 3, y, 1, 0); }, 2, 1, 1},
      {"bilevel maxval 1", 64, 30, 1, [](int32_t x, int32_t y, std::mt19937&) { return text_like(x, y, 1, 0); }, 2, 1, 1},
      {"three levels", 50, 37, 255,
       [](int32_t x, int32_t y, std::mt19937&) { return static_cast<uint16_t>((x * x + y * y) / 700 % 3 * 100); }, 3, 1, 1},
      {"sixteen levels of noise", 33, 29, 15,
       [](int32_t, int32_t, std::mt19937& r) { return static_cast<uint16_t>(r() % 16); }, 16, 1, 1},
      {"sparse 8-bit histogram", 40, 40, 255,
       [](int32_t x, int32_t y, std::mt19937& r) { return static_cast<uint16_t>(((x + y) / 4 % 40 + r() % 3) * 6); }, -1, 1, 1},
      {"sparse 16-bit histogram", 37, 21, 65535,
       [](int32_t x, int32_t y, std::mt19937& r) { return static_cast<uint16_t>((x * 7 + y + r() % 5) % 200 * 257); }, -1, 1, 1},
      {"12 bits in 16, all values", 24, 24, 4095,
       [](int32_t x, int32_t y, std::mt19937& r) { return static_cast<uint16_t>((x * 170 + y * 5 + r() % 9) % 4096); }, -1, 1, 1},
      {"flat areas with noise", 48, 40, 255,
       [](int32_t x, int32_t, std::mt19937& r) {
         return static_cast<uint16_t>((x < 24 ? 40 : 200) + (r() % 50 == 0 ? r() % 30 : 0));
       }, -1, 1, 1},
      {"random few levels", 31, 17, 255,
       [](int32_t, int32_t, std::mt19937& r) { return static_cast<uint16_t>(r() % 5 * 60); }, 5, 1, 1},
      {"one row", 301, 1, 255, [](int32_t, int32_t, std::mt19937& r) { return static_cast<uint16_t>(r() % 4 * 80); }, 4, 1, 1},
      {"one column", 1, 257, 255, [](int32_t, int32_t, std::mt19937& r) { return static_cast<uint16_t>(r() % 3 * 9); }, 3, 1, 1},
      {"constant", 19, 13, 255, [](int32_t, int32_t, std::mt19937&) { return uint16_t{77}; }, 1, 2, 2},
      {"flat with lone dots, at the rows' ends too", 301, 23, 255,
       [](int32_t x, int32_t y, std::mt19937& r) {
         const bool dot = (x == 0 && y % 5 == 2) || (x == 300 && y % 7 == 3) || r() % 97 == 0;
         return static_cast<uint16_t>(dot ? 30 + 40 * (r() % 3) : 200);
       }, 4, 1, 1},
      {"vertical bars", 230, 70, 255, [](int32_t x, int32_t y, std::mt19937&) { return bars_like(x, y, 70); }, 7, 1, 1},
      {"bilevel lone dots", 130, 19, 1,
       [](int32_t x, int32_t, std::mt19937& r) { return static_cast<uint16_t>(x == 129 || r() % 151 == 0); }, 2, 1, 1},
      {"2 x 2 blocks", 50, 31, 255,
       [](int32_t x, int32_t y, std::mt19937&) { return static_cast<uint16_t>((x / 2 * 13 + y / 2 * 7) % 256); }, -1, 2, 2},
      {"3 x 1 blocks", 40, 20, 1000,
       [](int32_t x, int32_t y, std::mt19937&) { return static_cast<uint16_t>((x / 3 * 31 + y * 17) % 1001); }, -1, 3, 1},
      {"1 x 4 blocks", 9, 33, 255,
       [](int32_t x, int32_t y, std::mt19937&) { return static_cast<uint16_t>((x * 29 + y / 4 * 11) % 256); }, -1, 1, 4},
  };
}

TEST(GraphicsCodestream, EveryCoderRoundTripsEveryKindOfImage) {
  for (const Case& c : cases()) {
    const Samples s = paint(c.width, c.height, c.maxval, c.paint);
    const GraphicsPlan plan = plan_graphics(source_of(s));
    if (c.levels > 0) {
      EXPECT_EQ(plan.levels, c.levels) << c.name;
    }
    EXPECT_EQ(plan.header.step_x, c.step_x) << c.name;
    EXPECT_EQ(plan.header.step_y, c.step_y) << c.name;
    // Levels with buckets also with runs of every stretch, of 3 and more,
    // and of 200 and more (which only the widest rows have), flat only and
    // vertical too.
    struct Coding {
      int32_t coder, least_run;
      bool vertical;
    };
    for (const Coding& k : std::vector<Coding>{{kGraphicsRaw, 0, false},
                                               {kGraphicsPredictive, 0, false},
                                               {kGraphicsLevels, 0, false},
                                               {kGraphicsLevelBuckets, 0, false},
                                               {kGraphicsLevelBuckets, 1, false},
                                               {kGraphicsLevelBuckets, 3, false},
                                               {kGraphicsLevelBuckets, 200, false},
                                               {kGraphicsLevelBuckets, 1, true},
                                               {kGraphicsLevelBuckets, 3, true}}) {
      if (!graphics_coder_fits(plan, k.coder)) continue;
      std::vector<uint8_t> bytes;
      if (!encode_graphics(plan, k.coder, quick(), ProgressSink{}, &bytes, nullptr, k.least_run, k.vertical)) continue;
      EXPECT_GE(static_cast<int64_t>(bytes.size()), minimum_graphics_size(c.width, c.height)) << c.name;
      EXPECT_EQ(decode16(bytes, s), s.v) << c.name << " with the " << graphics_coder_name(k.coder) << " coder"
                                         << ", least run " << k.least_run << (k.vertical ? ", vertical runs" : "");
    }
  }
}

TEST(GraphicsCodestream, EightBitRowsStreamLikeTheSixteenBitOnes) {
  const Samples s = paint(45, 23, 255, [](int32_t x, int32_t y, std::mt19937&) { return text_like(x, y, 10, 240); });
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(encode_graphics(plan_graphics(source_of(s)), kGraphicsLevels, quick(), ProgressSink{}, &bytes));
  struct Rows {
    std::vector<uint16_t> got;
    int32_t next = 0;
  } rows;
  ImageBuffer b;
  b.width = s.width;
  b.height = s.height;
  b.maxval = s.maxval;
  b.row_user = &rows;
  b.row_done = [](void* user, int32_t y, const uint8_t* row) {
    Rows* r = static_cast<Rows*>(user);
    ASSERT_EQ(y, r->next++);
    r->got.insert(r->got.end(), row, row + 45);
  };
  decode_graphics(bytes.data(), static_cast<int64_t>(bytes.size()), b);
  EXPECT_EQ(rows.got, s.v);
}

// A constant image in 2 x 2 blocks is the cheapest a codestream can be: every
// plane pixel at the models' floor. It still meets the least size the
// decoder checks, and not by much.
TEST(GraphicsCodestream, TheCheapestImageMeetsTheLeastSize) {
  const Samples s = paint(1024, 1024, 255, [](int32_t, int32_t, std::mt19937&) { return uint16_t{3}; });
  const GraphicsPlan plan = plan_graphics(source_of(s));
  ASSERT_EQ(plan.header.step_x * plan.header.step_y, 4);
  // With runs it would come below the least size (a decision a row): the
  // encoder writes it without them.
  for (const auto& [coder, least_run] :
       {std::pair{kGraphicsLevels, 0}, std::pair{kGraphicsLevelBuckets, 0}, std::pair{kGraphicsLevelBuckets, 1}}) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(encode_graphics(plan, coder, quick(), ProgressSink{}, &bytes, nullptr, least_run));
    if (least_run > 0) {
      EXPECT_EQ(bytes[kGraphicsHeaderBytes] & kLevelRuns, 0);
    }
    const int64_t least = minimum_graphics_size(s.width, s.height);
    EXPECT_GE(static_cast<int64_t>(bytes.size()), least);
    EXPECT_LE(static_cast<int64_t>(bytes.size()), least + 16);
    EXPECT_EQ(decode16(bytes, s), s.v);
    // One byte short is refused before anything is read.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + (least - 1));
    EXPECT_THROW(read_graphics_header(cut.data(), static_cast<int64_t>(cut.size())), Error);
  }
}

TEST(GraphicsCodestream, DamagedStreamsAreRefused) {
  const Samples s = paint(40, 30, 255, [](int32_t x, int32_t y, std::mt19937& r) {
    return static_cast<uint16_t>(text_like(x, y, 0, 200) + r() % 2);
  });
  const GraphicsPlan plan = plan_graphics(source_of(s));
  for (const auto& [coder, least_run] :
       {std::pair{kGraphicsRaw, 0}, std::pair{kGraphicsPredictive, 0}, std::pair{kGraphicsLevels, 0},
        std::pair{kGraphicsLevelBuckets, 0}, std::pair{kGraphicsLevelBuckets, 2}, std::pair{kGraphicsLevelBuckets, -2}}) {
    SCOPED_TRACE(least_run);
    // -2: runs of 2 and more, vertical ones too.
    const bool vertical = least_run < 0;
    std::vector<uint8_t> good;
    ASSERT_TRUE(
        encode_graphics(plan, coder, quick(), ProgressSink{}, &good, nullptr, vertical ? -least_run : least_run, vertical));
    // Truncations: refused or decoded to something, never a crash or a hang.
    for (size_t keep = 0; keep < good.size(); keep += 1 + good.size() / 40) {
      std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
      EXPECT_THROW(decode16(cut, s), Error) << graphics_coder_name(coder) << " cut to " << keep;
    }
    // Header fields no encoder writes.
    struct Forge {
      size_t at;
      uint8_t value;
    };
    for (const Forge& f : std::vector<Forge>{{2, 7}, {3, 0}, {4, 0}, {9, static_cast<uint8_t>(good[9] | 15)},
                                             {10, static_cast<uint8_t>(good[10] | 0x20)}, {10, 0x0F}}) {
      std::vector<uint8_t> bad = good;
      if (f.at == 3) bad[4] = 0;
      bad[f.at] = f.value;
      EXPECT_THROW(read_graphics_header(bad.data(), static_cast<int64_t>(bad.size())), Error) << f.at;
    }
    // The far table's byte of levels with buckets: a size below the least or
    // above what the plane allows (2^12 slots for this one), flags unknown.
    if (coder == kGraphicsLevelBuckets && least_run != 0) {
      // Runs: the byte after it states the least stretch, 0 refused; a
      // stream whose flag is cleared or set against its bytes decodes to
      // other pixels or is refused.
      ASSERT_EQ(good[kGraphicsHeaderBytes], largest_far_bits(static_cast<int64_t>(s.width) * s.height) | kLevelSecondSet |
                                                kLevelRuns | (vertical ? kLevelVerticalRuns : 0));
      ASSERT_EQ(good[kGraphicsHeaderBytes + 1], vertical ? -least_run : least_run);
      std::vector<uint8_t> bad = good;
      bad[kGraphicsHeaderBytes + 1] = 0;
      EXPECT_THROW(decode16(bad, s), Error);
      // Vertical runs without runs.
      bad = good;
      bad[kGraphicsHeaderBytes] = static_cast<uint8_t>((good[kGraphicsHeaderBytes] & ~kLevelRuns) | kLevelVerticalRuns);
      EXPECT_THROW(decode16(bad, s), Error);
      {
        bad = good;
        bad[kGraphicsHeaderBytes] = static_cast<uint8_t>(good[kGraphicsHeaderBytes] & ~kLevelRuns);
        try {
          EXPECT_NE(decode16(bad, s), s.v);
        } catch (const Error&) {
        }
      }
    } else if (coder == kGraphicsLevelBuckets) {
      ASSERT_EQ(good[kGraphicsHeaderBytes], largest_far_bits(static_cast<int64_t>(s.width) * s.height) | kLevelSecondSet);
      for (uint8_t forged : {uint8_t{kLeastFarBits - 1}, uint8_t{13}, uint8_t{31}, uint8_t{0x80 | 12}}) {
        std::vector<uint8_t> bad = good;
        bad[kGraphicsHeaderBytes] = forged;
        EXPECT_THROW(decode16(bad, s), Error) << static_cast<int>(forged);
      }
    }
    // Flipped bits after the header: refused, or decoded to other pixels.
    for (size_t i = kGraphicsHeaderBytes; i < good.size(); i += 3) {
      std::vector<uint8_t> bad = good;
      bad[i] ^= 0x5A;
      try {
        decode16(bad, s);
      } catch (const Error&) {
      }
    }
  }
}

// The levels coder hashes its far neighbourhoods through prefix sums of the
// rows above and windows sliding along the row coded; every hash equals the
// one taken sample by sample, on rows of every kind and width (the margins
// and the row of zeros above the plane included).
TEST(GraphicsCodestream, RollingFarHashesEqualThePlainOnes) {
  struct Rows {
    const char* name;
    int32_t width;
    uint32_t modulus;  // values 0 .. modulus - 1
  };
  for (const Rows& c : std::vector<Rows>{{"one column", 1, 2}, {"two columns", 2, 3}, {"bilevel", 37, 2},
                                         {"few levels", 20, 5}, {"16-bit", 23, 65536}}) {
    std::mt19937 rng(11);
    LevelRows rows = create_level_rows(c.width);
    for (int32_t y = 0; y < 2 * kRingRows + 3; ++y) {
      uint16_t* cur = rows.row(y);
      for (int32_t x = 0; x < c.width; ++x) cur[x] = static_cast<uint16_t>(rng() % c.modulus);
      far_hashes_above(&rows, y);
      const uint16_t* window[kRingRows];
      for (int32_t r = 0; r < kRingRows; ++r) window[r] = rows.row(y - r);
      for (int32_t k = 0; k < kFarShapes; ++k) {
        const FarShape& f = kFarShape[k];
        const uint64_t drop = hash_power(far_window(f, 0) - 1);
        uint64_t w = far_window_sum(f, 0, cur, 0);
        for (int32_t x = 0; x < c.width; ++x) {
          const uint64_t rolled = hash_power(far_exponent(f, 0)) * w + rows.above_hash[static_cast<size_t>(k) * c.width + x];
          EXPECT_EQ(rolled, plain_far_hash(f, window, x)) << c.name << " shape " << k << " at " << x << "," << y;
          w = slide_window(w, cur[x + f.lo[0]], cur[x], drop);
        }
      }
      far_row_sums(&rows, y);
    }
  }
}

// The template's equality mask, on vectors where the compiler has them,
// against its plain loop: flat templates, none equal, single lanes, random.
TEST(GraphicsCodestream, TheTemplateMaskEqualsThePlainLoop) {
  std::mt19937 rng(5);
  std::vector<std::vector<uint16_t>> templates = {std::vector<uint16_t>(kTemplateSize, 7),
                                                  std::vector<uint16_t>(kTemplateSize, 65535)};
  for (int32_t lane = 0; lane < kTemplateSize; ++lane) {
    std::vector<uint16_t> one(kTemplateSize, 0);
    one[lane] = 1;
    templates.push_back(one);
  }
  for (int32_t i = 0; i < 200; ++i) {
    std::vector<uint16_t> r(kTemplateSize);
    for (uint16_t& v : r) v = static_cast<uint16_t>(rng() % (i < 100 ? 3 : 65536));
    templates.push_back(r);
  }
  for (const std::vector<uint16_t>& t : templates)
    for (uint16_t c : {t[0], t[5], t[15], uint16_t{1}, uint16_t{0}, uint16_t{65535}})
      EXPECT_EQ(equal_mask(t.data(), c), plain_equal_mask(t.data(), c)) << c;
}

#ifdef VEXA_ROW_EQUAL_MASK
// The mask the levels coder takes from the rows themselves equals the plain
// loop over the template gathered sample by sample, at every column (the
// margins included) of rows of few and of many values.
TEST(GraphicsCodestream, TheRowsMaskEqualsThePlainLoop) {
  std::mt19937 rng(9);
  for (uint32_t modulus : {2u, 3u, 65536u}) {
    const int32_t width = 29, stride = width + 2 * kRowMargin;
    std::vector<uint16_t> storage(static_cast<size_t>(stride) * 3, 0);
    for (int32_t r = 0; r < 3; ++r)
      for (int32_t x = 0; x < width; ++x)
        storage[static_cast<size_t>(r) * stride + kRowMargin + x] = static_cast<uint16_t>(rng() % modulus);
    const uint16_t* above[3] = {&storage[kRowMargin], &storage[stride + kRowMargin], &storage[2 * stride + kRowMargin]};
    for (int32_t x = 0; x < width; ++x) {
      uint16_t t[kTemplateSize];
      for (int32_t i = 0; i < kTemplateSize; ++i) t[i] = above[-kTemplate[i].dy][x + kTemplate[i].dx];
      const uint16_t w[4] = {t[0], above[0][x - 2], above[0][x - 3], above[0][x - 4]};
      for (uint16_t c : {t[0], t[1], t[13], t[15], uint16_t{0}, uint16_t{1}})
        EXPECT_EQ(row_equal_mask(above[1], above[2], w, x, c), plain_equal_mask(t, c)) << modulus << " x " << x;
    }
  }
}
#endif

// The second set of models keeps the plane in bytes: a plane of more than
// 256 levels is coded without it, and a stream that claims it is refused.
TEST(GraphicsCodestream, TheSecondSetOfModelsNeedsAtMost256Levels) {
  const Samples s = paint(24, 20, 4095, [](int32_t x, int32_t y, std::mt19937& r) {
    return static_cast<uint16_t>((x * 170 + y * 5 + r() % 9) % 4096);
  });
  const GraphicsPlan plan = plan_graphics(source_of(s));
  ASSERT_GT(plan.levels, 256);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(encode_graphics(plan, kGraphicsLevelBuckets, quick(), ProgressSink{}, &bytes));
  EXPECT_EQ(bytes[kGraphicsHeaderBytes], largest_far_bits(static_cast<int64_t>(s.width) * s.height));
  EXPECT_EQ(decode16(bytes, s), s.v);
  bytes[kGraphicsHeaderBytes] |= kLevelSecondSet;
  EXPECT_THROW(decode16(bytes, s), Error);
}

TEST(GraphicsCodestream, ABufferOfAnotherShapeIsRefused) {
  const Samples s = paint(16, 8, 255, [](int32_t x, int32_t, std::mt19937&) { return static_cast<uint16_t>(x % 2); });
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(encode_graphics(plan_graphics(source_of(s)), kGraphicsLevels, quick(), ProgressSink{}, &bytes));
  Samples other = s;
  other.maxval = 254;
  EXPECT_THROW(decode16(bytes, other), Error);
}

}  // namespace

namespace {

// Through the library: containers of every kind of image above at several
// levels and tile sides decode to the image, the same bytes on 1 and 3
// threads; the coders the tiles took are recorded.
TEST(GraphicsContainer, RoundTripsAtLevelsTileSidesAndThreadCounts) {
  for (const Case& c : cases()) {
    const Samples s = paint(c.width, c.height, c.maxval, c.paint);
    for (const auto& [effort, tile] : {std::pair{1, 16}, std::pair{3, 24}, std::pair{5, 0}}) {
        SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(effort) + " tile " + std::to_string(tile));
        vexa_encode_options o;
        vexa_encode_options_init(&o);
        o.effort = effort;
        o.tile_size = tile;
        o.max_iterations = 2;
        std::vector<uint8_t> bytes[2];
        for (int t = 0; t < 2; ++t) {
          o.threads = t == 0 ? 1 : 3;
          uint8_t* out = nullptr;
          size_t size = 0;
          ASSERT_EQ(vexa_encode16(s.v.data(), static_cast<size_t>(s.width), static_cast<uint32_t>(s.width),
                                  static_cast<uint32_t>(s.height), static_cast<uint32_t>(s.maxval), &o, &out, &size),
                    VEXA_OK);
          bytes[t].assign(out, out + size);
          vexa_free(out);
        }
        EXPECT_EQ(bytes[0], bytes[1]);
        std::vector<uint16_t> back(s.v.size());
        ASSERT_EQ(vexa_decode16(bytes[0].data(), bytes[0].size(), nullptr, back.data(), static_cast<size_t>(s.width)),
                  VEXA_OK);
        EXPECT_EQ(back, s.v);
        uint32_t coders = 0;
        ASSERT_EQ(vexa_read_tile_coders(bytes[0].data(), bytes[0].size(), &coders), VEXA_OK);
        EXPECT_NE(coders, 0u);
        if (c.maxval <= 255) {
          // 8-bit samples come out the same through the 8-bit calls.
          std::vector<uint8_t> b8(s.v.size());
          ASSERT_EQ(vexa_decode(bytes[0].data(), bytes[0].size(), nullptr, b8.data(), static_cast<size_t>(s.width)),
                    VEXA_OK);
          EXPECT_TRUE(std::equal(b8.begin(), b8.end(), s.v.begin()));
        }
      }
  }
}

// Images that are not photographs take version 8, a photograph keeps its
// plain tiles, and noise is stored raw.
TEST(GraphicsContainer, TheCoderSuitsTheImage) {
  struct Want {
    const char* name;
    Samples image;
    uint32_t coders;
  };
  std::mt19937 rng(3);
  const std::vector<Want> wants = {
      {"bilevel text", paint(120, 80, 255, [](int32_t x, int32_t y, std::mt19937&) { return text_like(x, y, 0, 255); }),
       VEXA_TILE_LEVELS},
      {"2 x 2 blocks of a smooth image",
       paint(96, 96, 255,
             [](int32_t x, int32_t y, std::mt19937& r) {
               return static_cast<uint16_t>((x / 2 * 2 + y / 2 * 3 + (x / 2 * 7 + y / 2 * 13) % 5 + r() % 1) % 256);
             }),
       0},
      {"8-bit noise", paint(64, 64, 255, [](int32_t, int32_t, std::mt19937& r) { return static_cast<uint16_t>(r() % 256); }),
       VEXA_TILE_RAW},
      // Coded plain at level 1 it took three times the bits of its indices.
      {"16-bit samples of 200 values, a smooth image of them",
       paint(96, 80, 65535,
             [](int32_t x, int32_t y, std::mt19937& r) {
               return static_cast<uint16_t>(((x * 3 + y * 2) / 3 % 180 + r() % 20) * 320);
             }),
       VEXA_TILE_PLANE},
  };
  for (const Want& w : wants)
    for (int effort : {1, 5}) {
      vexa_encode_options o;
      vexa_encode_options_init(&o);
      o.effort = effort;
      o.threads = 1;
      o.max_iterations = 2;
      uint8_t* out = nullptr;
      size_t size = 0;
      ASSERT_EQ(vexa_encode16(w.image.v.data(), static_cast<size_t>(w.image.width), static_cast<uint32_t>(w.image.width),
                              static_cast<uint32_t>(w.image.height), static_cast<uint32_t>(w.image.maxval), &o, &out,
                              &size),
                VEXA_OK);
      uint32_t coders = 0;
      ASSERT_EQ(vexa_read_tile_coders(out, size, &coders), VEXA_OK);
      if (w.coders != 0) {
        EXPECT_EQ(coders, w.coders) << w.name << " level " << effort;
      } else {
        EXPECT_EQ(coders & VEXA_TILE_PLAIN, 0u) << w.name << " level " << effort;
      }
      vexa_free(out);
    }
}

}  // namespace

namespace {

// Golden files of version 8: the library at the default level on one thread
// writes exactly these bytes, and they decode to their image. Written by
// vexa_encode16 with vexa_encode_options_init's defaults, threads 1
// (VEXA_WRITE_GOLDEN=1 graphics_test writes them anew, for a deliberate
// change of the format):
//   golden_text_v8_runs.vxa     text128x64.pbm, a crop of bilevel text (levels with
//                               buckets, the second set of models and runs)
//   golden_phantom_v8_runs.vxa  phantom72x56.pgm, four flat levels (the same)
//   golden_moon64_v8.vxa   moon64.pgm, 2 x 2 blocks of 70 values (plane)
//   golden_moon64_light_v8.vxa  the same, as an earlier encoder wrote it (603 bytes;
//                          kept as it was, decoding)
//   golden_noise_v8.vxa    golden_noise() below (raw)
//   golden_deep_plane_v8.vxa  golden_recurring_deep() below: 16-bit samples of
//                          more than 256 values that recur, their indices a
//                          codestream of version 7 (plane)
// The earlier forms of the levels coder, which the encoder no longer writes,
// keep decoding from their golden files of the same images: levels with
// buckets and the second set without runs (golden_text_v8_second_set.vxa,
// golden_phantom_v8_second_set.vxa), without the second set (golden_text_v8_buckets.vxa,
// golden_phantom_v8_buckets.vxa) and the first form (golden_text_v8.vxa,
// golden_phantom_v8.vxa).
Samples golden_noise() {
  return paint(24, 16, 255, [](int32_t, int32_t, std::mt19937& r) { return static_cast<uint16_t>(r() % 256); });
}
Samples golden_recurring_deep() {
  return paint(160, 128, 65535, [](int32_t x, int32_t y, std::mt19937& r) {
    return static_cast<uint16_t>(((x * 5 + y * 3) / 2 % 300 + r() % 3) * 211 + 9);
  });
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Samples load_fixture(const std::string& name) {
  const std::string bytes = read_file(std::string(VEXA_TEST_DATA "/") + name);
  const NetpbmImage n = parse_netpbm(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  Samples s{n.image.width, n.image.height, n.image.maxval, {}};
  for (int32_t y = 0; y < s.height; ++y)
    for (int32_t x = 0; x < s.width; ++x) s.v.push_back(n.image.deep() ? n.image.row16(y)[x] : n.image.row(y)[x]);
  return s;
}

std::vector<uint8_t> encode_default(const Samples& s) {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.threads = 1;
  uint8_t* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(vexa_encode16(s.v.data(), static_cast<size_t>(s.width), static_cast<uint32_t>(s.width),
                          static_cast<uint32_t>(s.height), static_cast<uint32_t>(s.maxval), &o, &out, &size),
            VEXA_OK);
  std::vector<uint8_t> bytes(out, out + size);
  vexa_free(out);
  return bytes;
}

TEST(GraphicsGolden, TheEncoderWritesTheGoldenFilesAndTheyDecode) {
  struct Golden {
    const char* file;
    Samples image;
    uint32_t coders;
    bool written_today;  // false: an earlier encoder's choice, which still decodes
  };
  const std::vector<Golden> goldens = {
      {"golden_text_v8_runs.vxa", load_fixture("text128x64.pbm"), VEXA_TILE_LEVELS, true},
      {"golden_phantom_v8_runs.vxa", load_fixture("phantom72x56.pgm"), VEXA_TILE_LEVELS, true},
      {"golden_moon64_v8.vxa", load_fixture("moon64.pgm"), VEXA_TILE_PLANE, true},
      // moon64 as an earlier encoder's light trial wrote it (603 bytes).
      {"golden_moon64_light_v8.vxa", load_fixture("moon64.pgm"), VEXA_TILE_PLANE, false},
      {"golden_noise_v8.vxa", golden_noise(), VEXA_TILE_RAW, true},
      {"golden_deep_plane_v8.vxa", golden_recurring_deep(), VEXA_TILE_PLANE, true},
      // Levels with buckets and the second set of models, without runs.
      {"golden_text_v8_second_set.vxa", load_fixture("text128x64.pbm"), VEXA_TILE_LEVELS, false},
      {"golden_phantom_v8_second_set.vxa", load_fixture("phantom72x56.pgm"), VEXA_TILE_LEVELS, false},
      // Levels with buckets without the second set of models.
      {"golden_text_v8_buckets.vxa", load_fixture("text128x64.pbm"), VEXA_TILE_LEVELS, false},
      {"golden_phantom_v8_buckets.vxa", load_fixture("phantom72x56.pgm"), VEXA_TILE_LEVELS, false},
      // The levels coder's first form.
      {"golden_text_v8.vxa", load_fixture("text128x64.pbm"), VEXA_TILE_LEVELS, false},
      {"golden_phantom_v8.vxa", load_fixture("phantom72x56.pgm"), VEXA_TILE_LEVELS, false},
  };
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.file);
    const std::string path = std::string(VEXA_TEST_DATA "/") + g.file;
    if (g.written_today && std::getenv("VEXA_WRITE_GOLDEN") != nullptr) {
      // How the files were made: VEXA_WRITE_GOLDEN=1 graphics_test.
      const std::vector<uint8_t> made = encode_default(g.image);
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(made.data()),
                                                   static_cast<std::streamsize>(made.size()));
    }
    const std::string stored = read_file(path);
    ASSERT_FALSE(stored.empty());
    const std::vector<uint8_t> golden(stored.begin(), stored.end());
    uint32_t coders = 0;
    ASSERT_EQ(vexa_read_tile_coders(golden.data(), golden.size(), &coders), VEXA_OK);
    EXPECT_EQ(coders, g.coders);
    std::vector<uint16_t> back(g.image.v.size());
    ASSERT_EQ(vexa_decode16(golden.data(), golden.size(), nullptr, back.data(), static_cast<size_t>(g.image.width)),
              VEXA_OK);
    EXPECT_EQ(back, g.image.v);
    if (g.written_today) {
      EXPECT_EQ(encode_default(g.image), golden);
    }
  }
}

// Runs over vertical stretches as well, which the library writes where they
// code smallest (charts of vertical lines): their golden codestream, the
// levels coder with runs of every stretch, vertical ones too, of the bars
// above (VEXA_WRITE_GOLDEN=1 graphics_test writes it anew).
TEST(GraphicsGolden, TheVerticalRunsCodestreamIsWrittenAndDecodes) {
  const Samples s = paint(230, 70, 255, [](int32_t x, int32_t y, std::mt19937&) { return bars_like(x, y, 70); });
  std::vector<uint8_t> made;
  ASSERT_TRUE(encode_graphics(plan_graphics(source_of(s)), kGraphicsLevelBuckets, quick(), ProgressSink{}, &made,
                              nullptr, 1, true));
  ASSERT_NE(made[kGraphicsHeaderBytes] & kLevelVerticalRuns, 0);
  const std::string path = std::string(VEXA_TEST_DATA "/") + "golden_bars_v8_vertical_runs.vx";
  if (std::getenv("VEXA_WRITE_GOLDEN") != nullptr)
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(made.data()),
                                                 static_cast<std::streamsize>(made.size()));
  const std::string stored = read_file(path);
  const std::vector<uint8_t> golden(stored.begin(), stored.end());
  EXPECT_EQ(made, golden);
  EXPECT_EQ(decode16(golden, s), s.v);
}

}  // namespace
