// Effort levels through the library: every level round-trips and writes the
// same bytes on one thread and on three, in range and Huffman mode; a level
// fixes the search and fields the caller set still override it; the entry
// points of the structure before `effort` neither read nor write the field.
#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/effort_levels.h"
#include "encoder/encode.h"
#include "encoder/encoder_setup.h"
#include "encoder/predictor_design.h"
#include "pgm.h"
#include "test_util.h"

using namespace vexa;

namespace {

GrayImage crop(const GrayImage& img, int32_t width, int32_t height) {
  GrayImage c = create_image(width, height, img.maxval);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) c.rows[y][x] = img.rows[y][x];
  return c;
}

struct LevelImage {
  const char* name;
  GrayImage image;
};

std::vector<LevelImage> level_images() {
  std::vector<LevelImage> images;
  GrayImage camera = load_pgm(VEXA_TEST_DATA "/camera128.pgm");
  // The slow levels on a corner, so that the sanitizer build stays quick.
  images.push_back({"camera 64x48", crop(camera, 64, 48)});
  images.push_back({"camera128", std::move(camera)});
  images.push_back({"synthetic 40x24", make_test_image(40, 24, 255, 7)});
  return images;
}

vexa_encode_options level_options(int effort, bool huffman, int threads) {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.effort = effort;
  o.huffman = huffman;
  o.threads = threads;
  return o;
}

class EveryLevel : public testing::TestWithParam<int> {};

TEST_P(EveryLevel, RoundTripsWithTheSameBytesOnOneAndThreeThreads) {
  const int effort = GetParam();
  const std::vector<LevelImage> images = level_images();
  for (bool huffman : {false, true})
    for (const LevelImage& li : images) {
      // Levels 6 and up take seconds on 128 x 128 in the sanitizer build.
      const bool slow = effort >= 6;
      const std::string name = li.name;
      if (slow ? name == "camera128" : name == "camera 64x48") continue;
      SCOPED_TRACE(name + (huffman ? " huffman" : " range"));
      const vexa_encode_options o = level_options(effort, huffman, 1);
      vexa_report report;
      const std::vector<uint8_t> one = encode_with(li.image, o, &report);
      const std::vector<uint8_t> three = encode_with(li.image, level_options(effort, huffman, 3));
      EXPECT_EQ(one, three);
      EXPECT_TRUE(same_pixels(decode_bytes(one), li.image));
      // The level's settings are the ones the plain codestream's tiles use.
      // A tile of version 8 (these images use only some of the values) has a
      // plane of the predictive coder or levels; Huffman codes keep it plain.
      uint32_t coders = 0;
      ASSERT_EQ(vexa_read_tile_coders(one.data(), one.size(), &coders), VEXA_OK);
      if (coders != VEXA_TILE_PLAIN) {
        EXPECT_NE(coders & (VEXA_TILE_PLANE | VEXA_TILE_LEVELS), 0u);
        EXPECT_FALSE(huffman);
        continue;
      }
      const int64_t pixels = static_cast<int64_t>(li.image.width) * li.image.height;
      const EncoderOptions r = resolve_encode_options(o, pixels);
      const EffortLevel& level = effort_level_for(effort, pixels);
      EXPECT_LE(report.first_stage_iterations, r.iterations);
      EXPECT_LE(report.second_stage_iterations, r.second_iterations);
      EXPECT_GE(r.iterations, level.iterations);
      EXPECT_EQ(report.order, r.order);
      EXPECT_LE(report.classes, r.classes);
      if (level.order > 0) {
        EXPECT_EQ(r.order, level.order);
      }
      if (level.classes > 0) {
        EXPECT_LE(r.classes, level.classes);
      }
    }
}

INSTANTIATE_TEST_SUITE_P(EffortLevels, EveryLevel, testing::Range(0, kMaxEffort + 1));

// Below 65536 pixels: levels 1 to 5 search as level 1 does (levels 2 to 5
// with twice its iterations, level 1 with 4 model shapes) on models of
// accuracy 2, levels 6 to 9 get up to 8 times their iterations, at most 100,
// and every level at most one class per 4096 pixels, two at least. An
// option the caller sets still wins, and models the caller sets keep the
// accuracy the options hold.
TEST(EffortLevels, SmallImagesSearchWithTheirOwnSettings) {
  const EffortLevel& one = effort_level(1);
  const EffortLevel& nine = effort_level(kMaxEffort);
  struct Case {
    int effort;
    int64_t pixels;
    int32_t iterations, second_iterations, classes, order;
    bool fixed_blocks;
    int32_t shapes, accuracy;
  };
  const Case cases[] = {
      {1, 65536, one.iterations, one.second_iterations, one.classes, one.order, true, one.shapes, 3},
      {1, 16384, one.iterations, one.second_iterations, 4, one.order, true, 4, 2},
      {1, 64, one.iterations, one.second_iterations, 2, one.order, true, 4, 2},
      {5, 65536, effort_level(5).iterations, effort_level(5).second_iterations, 16, 20, false, 16, 3},
      {5, 65535, 2 * one.iterations, 2 * one.second_iterations, one.classes, one.order, true, one.shapes, 2},
      {0, 4096, 2 * one.iterations, 2 * one.second_iterations, 2, one.order, true, one.shapes, 2},
      {3, 40000, 2 * one.iterations, 2 * one.second_iterations, 8, one.order, true, one.shapes, 2},
      {6, 16384, 4 * effort_level(6).iterations, 4 * effort_level(6).second_iterations, 4, 20, false, 16, 3},
      {kMaxEffort, 64, std::min(100, 8 * nine.iterations), std::min(100, 8 * nine.second_iterations), 2, 20, false,
       16, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.effort << ", " << c.pixels << " pixels");
    vexa_encode_options o;
    vexa_encode_options_init(&o);
    o.effort = c.effort;
    const EncoderOptions r = resolve_encode_options(o, c.pixels);
    EXPECT_EQ(r.iterations, c.iterations);
    EXPECT_EQ(r.second_iterations, c.second_iterations);
    EXPECT_EQ(r.classes, c.classes);
    EXPECT_EQ(r.order, c.order);
    EXPECT_EQ(r.fixed_blocks, c.fixed_blocks);
    EXPECT_EQ(r.shapes, c.shapes);
    EXPECT_EQ(r.accuracy, c.accuracy);
    o.max_iterations = 2;
    o.classes = 12;
    const EncoderOptions set = resolve_encode_options(o, c.pixels);
    EXPECT_EQ(set.iterations, 2);
    EXPECT_EQ(set.classes, 12);
    EXPECT_EQ(set.accuracy, c.accuracy);
    o.accuracy = 4;
    EXPECT_EQ(resolve_encode_options(o, c.pixels).accuracy, 4);
    o.accuracy = VEXA_DEFAULT_ACCURACY;
    o.models = 8;
    const EncoderOptions models = resolve_encode_options(o, c.pixels);
    EXPECT_EQ(models.shapes, 8);
    EXPECT_EQ(models.accuracy, VEXA_DEFAULT_ACCURACY);
  }
}

// The container resolves the level per tile (levels 1 and 3 use fixed blocks,
// so their bytes differ from encvexa's search), an odd-sized image padded.
TEST(EffortLevels, ContainerTilesTakeTheLevel) {
  const GrayImage img = make_test_image(37, 21, 200, 11);
  for (int effort : {1, 3}) {
    SCOPED_TRACE(effort);
    vexa_encode_options o = level_options(effort, false, 1);
    o.format = VEXA_FORMAT_CONTAINER;
    o.tile_size = 16;
    const std::vector<uint8_t> one = encode_with(img, o);
    o.threads = 3;
    EXPECT_EQ(one, encode_with(img, o));
    EXPECT_TRUE(same_pixels(decode_bytes(one), img));
    o.effort = VEXA_EFFORT_NONE;
    EXPECT_NE(one, encode_with(img, o));
  }
}

TEST(EffortLevels, ZeroIsTheDefaultLevel) {
  const GrayImage img = make_test_image(40, 24, 255, 8);
  EXPECT_EQ(encode_with(img, level_options(0, false, 1)), encode_with(img, level_options(kDefaultEffort, false, 1)));
}

// Without a level the library runs encvexa's search: the options resolve as
// they always did, whatever the level table holds.
// Without a level the library runs encvexa's search: the options of the
// golden file's command (encvexa -I 2 -M 4 -K 12) write its bytes, which
// level 1's search controls (quick iterations, fixed blocks, 8 shapes) would
// change.
TEST(EffortLevels, NoLevelRunsTheSearchOfTheFields) {
  const GrayImage moon = load_pgm(VEXA_TEST_DATA "/moon64.pgm");
  const std::string golden = read_bytes(VEXA_TEST_DATA "/golden_moon64.vx");
  ASSERT_FALSE(golden.empty());
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.format = VEXA_FORMAT_CODESTREAM;
  o.max_iterations = 2;
  o.classes = 4;
  o.order = 12;
  o.effort = VEXA_EFFORT_NONE;
  const std::vector<uint8_t> none = encode_with(moon, o);
  EXPECT_EQ(std::string(none.begin(), none.end()), golden);
  o.effort = 1;
  const std::vector<uint8_t> one = encode_with(moon, o);
  EXPECT_NE(std::string(one.begin(), one.end()), golden);
}

// Every field a caller sets overrides the level, whatever its value: also
// the value a field has without a level (100 iterations, 16 models).
TEST(EffortLevels, FieldsTheCallerSetOverrideTheLevel) {
  const GrayImage img = make_test_image(32, 32, 255, 4);
  struct Case {
    const char* name;
    int effort;
    void (*set)(vexa_encode_options*);
    bool (*holds)(const vexa_report& level, const vexa_report& set);
  };
  const Case cases[] = {
      // 32 x 32 pixels: level 1 runs at most 8 iterations in stage 1 (1 x 8);
      // 100 lets it run on until 10 pass without a gain.
      {"100 iterations", 1, [](vexa_encode_options* o) { o->max_iterations = VEXA_DEFAULT_ITERATIONS; },
       [](const vexa_report& level, const vexa_report& set) {
         return level.first_stage_iterations <= 8 && set.first_stage_iterations > 10;
       }},
      {"3 iterations", 1, [](vexa_encode_options* o) { o->max_iterations = 3; },
       [](const vexa_report&, const vexa_report& set) {
         return set.first_stage_iterations <= 3 && set.second_stage_iterations <= 3;
       }},
      {"16 models", 1, [](vexa_encode_options* o) { o->models = VEXA_DEFAULT_MODELS; },
       [](const vexa_report& level, const vexa_report& set) { return level.models == 4 && set.models == 16; }},
      {"5 models", 6, [](vexa_encode_options* o) { o->models = 5; },
       [](const vexa_report& level, const vexa_report& set) { return level.models == 16 && set.models == 5; }},
      {"5 classes, order 6", 1, [](vexa_encode_options* o) { o->classes = 5, o->order = 6; },
       [](const vexa_report& level, const vexa_report& set) {
         return level.order == 12 && set.order == 6 && set.classes <= 5;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_encode_options o;
    vexa_encode_options_init(&o);
    o.format = VEXA_FORMAT_CODESTREAM;
    o.effort = c.effort;
    o.threads = 1;
    vexa_report level = {}, set = {};
    encode_with(img, o, &level);
    c.set(&o);
    const std::vector<uint8_t> set_bytes = encode_with(img, o, &set);
    EXPECT_TRUE(c.holds(level, set)) << "level: " << level.first_stage_iterations << " + "
                                     << level.second_stage_iterations << " iterations, V " << level.models
                                     << ", K " << level.order << "; set: " << set.first_stage_iterations << " + "
                                     << set.second_stage_iterations << ", V " << set.models << ", K " << set.order;
    EXPECT_TRUE(same_pixels(decode_bytes(set_bytes), img));
  }
}

// The flags override a level when set; a level whose classes come from the
// image size takes them from it, one that fixes them takes its own.
TEST(EffortLevels, ResolvedOptionsFollowTheLevelUnlessSet) {
  for (int effort = kMinEffort; effort <= kMaxEffort; ++effort) {
    SCOPED_TRACE(effort);
    const EffortLevel& level = effort_level(effort);
    vexa_encode_options o;
    vexa_encode_options_init(&o);
    o.effort = effort;
    EncoderOptions r = resolve_encode_options(o, 512 * 512);
    EXPECT_EQ(r.classes, level.classes > 0 ? level.classes : 41);
    EXPECT_EQ(r.order, level.order > 0 ? level.order : 56);
    EXPECT_EQ(r.shapes, level.shapes);
    EXPECT_EQ(r.fixed_blocks, level.fixed_blocks);
    o.fixed_blocks = 1;
    o.refine = 1;
    r = resolve_encode_options(o, 512 * 512);
    EXPECT_TRUE(r.fixed_blocks);
    EXPECT_TRUE(r.refine);
  }
}

TEST(EffortLevels, OutOfRangeIsRefused) {
  const GrayImage img = make_test_image(16, 16, 255, 9);
  for (int effort : {-2, kMaxEffort + 1}) {
    SCOPED_TRACE(effort);
    vexa_encode_options o = level_options(effort, false, 1);
    uint8_t* out = nullptr;
    size_t size = 0;
    EXPECT_EQ(vexa_encode(img.rows.cells(), 16, 16, 16, 255, &o, &out, &size), VEXA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
  }
}

// Stage 1 stops at the first iteration that gains less than the set fraction
// of the best cost: with a fraction of 1 no iteration after the first can.
TEST(EffortLevels, StopGainEndsTheFirstStage) {
  const GrayImage img = load_pgm(VEXA_TEST_DATA "/camera128.pgm");
  EncoderOptions o;
  o.classes = 4;
  o.order = 6;
  o.iterations = 20;
  o.second_iterations = 1;
  o.threads = 1;
  o.stop_gain = 1.0;
  OutStream out;
  vexa_report report;
  encode_codestream(view_of(img), o, ProgressSink{}, &out, &report);
  EXPECT_EQ(report.first_stage_iterations, 2);
  EXPECT_EQ(report.second_stage_iterations, 1);
  o.stop_gain = 0;
  o.patience = 1;
  OutStream again;
  encode_codestream(view_of(img), o, ProgressSink{}, &again, &report);
  EXPECT_GE(report.first_stage_iterations, 2);
  EXPECT_LT(report.first_stage_iterations, 20);
}

// The refinement's search controls: a reduced search (fewer pairs, pricing
// on every second row) round-trips and writes the same bytes on one thread
// and on three; the stage-2 patience ends stage 2 that many iterations after
// its last gain, and the full search (encvexa's -o) waits 10.
TEST(EffortLevels, RefinementControls) {
  const GrayImage img = load_pgm(VEXA_TEST_DATA "/camera128.pgm");
  const GrayImage corner = crop(img, 64, 48);
  auto options = [](bool huffman) {
    vexa_encode_options init;
    vexa_encode_options_init(&init);
    init.huffman = huffman;
    EncoderOptions o = resolve_encode_options(init, 64 * 48);
    o.classes = 4;
    o.order = 8;
    o.iterations = 2;
    o.second_iterations = 30;
    o.refine = true;
    o.refine_pairs = 3;
    o.refine_row_step = 2;
    o.refine_patience = 1;
    return o;
  };
  for (bool huffman : {false, true}) {
    SCOPED_TRACE(huffman);
    EncoderOptions o = options(huffman);
    OutStream one, three;
    o.threads = 1;
    encode_codestream(view_of(corner), o, ProgressSink{}, &one, nullptr);
    o.threads = 3;
    encode_codestream(view_of(corner), o, ProgressSink{}, &three, nullptr);
    EXPECT_EQ(one.bytes, three.bytes);
    EXPECT_TRUE(same_pixels(decode_bytes(one.bytes), corner));
  }
  EncoderOptions o = options(false);
  o.threads = 1;
  int32_t stage_two[2];
  for (int32_t patience : {1, 10}) {
    o.refine_patience = patience;
    OutStream out;
    vexa_report report;
    encode_codestream(view_of(img), o, ProgressSink{}, &out, &report);
    EXPECT_GE(report.second_stage_iterations, patience + 1);
    stage_two[patience == 10] = report.second_stage_iterations;
  }
  EXPECT_LT(stage_two[0], stage_two[1]);
  EXPECT_EQ(EncoderOptions{}.refine_patience, 10);
  EXPECT_EQ(EncoderOptions{}.refine_pairs, 0);
  EXPECT_EQ(EncoderOptions{}.refine_row_step, 1);
}

// The quick iterations sort the blocks by the predictor that fits them: on
// rows that are ramps left of the middle and columns that are constant right
// of it, two classes end up as the two halves from a start that has a
// third of each half's blocks in the wrong class.
TEST(EffortLevels, QuickIterationsSortTheBlocksByTheirPredictor) {
  constexpr int32_t kSide = 64;
  GrayImage img = create_image(kSide, kSide, 255);
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int32_t>((seed >> 16) % 256);
  };
  // Left: each row a ramp of its own slope; right: columns of random values.
  std::vector<int32_t> base(kSide), slope(kSide), column(kSide);
  for (int32_t i = 0; i < kSide; ++i) {
    base[static_cast<size_t>(i)] = next() % 100;
    slope[static_cast<size_t>(i)] = next() % 5;
    column[static_cast<size_t>(i)] = next();
  }
  for (int32_t y = 0; y < kSide; ++y)
    for (int32_t x = 0; x < kSide; ++x)
      img.rows[y][x] = static_cast<uint8_t>(x < kSide / 2 ? base[static_cast<size_t>(y)] + slope[static_cast<size_t>(y)] * x
                                                          : column[static_cast<size_t>(x)]);
  EncoderOptions opts;
  opts.classes = 2;
  opts.order = 12;
  opts.shapes = 2;
  EncoderState s;
  set_up_encoder(&s, view_of(img), opts);
  s.stage = 1;
  for (int32_t y = 0; y < kSide; ++y)
    for (int32_t x = 0; x < kSide; ++x) {
      const bool wrong = (y / 8 + x / 8) % 3 == 0;
      s.pixel_class[y][x] = static_cast<int8_t>((x < kSide / 2) != wrong);
    }
  run_quick_iterations(&s, 4);
  // The blocks of the first row and column read the image border.
  const int8_t left = s.pixel_class[8][8], right = s.pixel_class[8][kSide / 2 + 8];
  EXPECT_NE(left, right);
  for (int32_t by = 1; by < kSide / 8; ++by)
    for (int32_t bx = 1; bx < kSide / 8; ++bx)
      EXPECT_EQ(s.pixel_class[by * 8][bx * 8], bx * 8 < kSide / 2 ? left : right) << by << " " << bx;
}

}  // namespace

// The entry points of the structure as it was before `effort`, which a
// program built against an older header calls.
#undef vexa_encode_options_init
#undef vexa_encode
extern "C" void vexa_encode_options_init(vexa_encode_options* opts);
extern "C" vexa_status vexa_encode(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
                                   uint32_t maxval, const vexa_encode_options* opts, uint8_t** out,
                                   size_t* out_size);

namespace {

TEST(EffortLevels, TheOlderEntryPointsNeverTouchTheField) {
  // Init writes the older fields only: the bytes from `effort` on stay.
  vexa_encode_options o;
  std::memset(&o, 0xab, sizeof o);
  vexa_encode_options_init(&o);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&o);
  for (size_t i = offsetof(vexa_encode_options, effort); i < sizeof o; ++i) EXPECT_EQ(raw[i], 0xab) << i;
  EXPECT_EQ(o.max_iterations, 100);

  // Encoding ignores whatever lies there and runs encvexa's search.
  const GrayImage img = make_test_image(32, 24, 255, 10);
  o.max_iterations = 2;
  o.effort = 1;
  uint8_t* out = nullptr;
  size_t size = 0;
  ASSERT_EQ(vexa_encode(img.rows.cells(), 32, 32, 24, 255, &o, &out, &size), VEXA_OK);
  const std::vector<uint8_t> old_bytes(out, out + size);
  vexa_free(out);
  vexa_encode_options now;
  vexa_encode_options_init_v2(&now);
  now.max_iterations = 2;
  now.effort = VEXA_EFFORT_NONE;
  EXPECT_EQ(old_bytes, encode_with(img, now));
  now.effort = 1;
  EXPECT_NE(old_bytes, encode_with(img, now));
}

}  // namespace
