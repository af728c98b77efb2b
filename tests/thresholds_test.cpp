#include "format/thresholds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "section_test_util.h"

using namespace vexa;

namespace {

constexpr int32_t kClasses = 7;

// Thresholds covering the edge cases of the walk, one class each:
// 0: first threshold 513 (one coded difference);
// 1: 15 coded differences, none reaching 513, with empty levels;
// 2: a step from 512 to 513 at the last coded position;
// 3: 513 reached midway;
// 4: every threshold 0 but the last (the initial state);
// 5, 6: random.
void fill_thresholds(EncoderState* s, uint32_t seed) {
  std::mt19937 rng(seed);
  auto random_row = [&](int32_t c, int32_t top) {
    std::vector<int32_t> v(15);
    for (int32_t& t : v) t = static_cast<int32_t>(rng() % (top + 1));
    std::sort(v.begin(), v.end());
    for (int g = 0; g < 15; ++g) s->thresholds[c][g] = v[g];
  };
  for (int32_t c = 0; c < kClasses; ++c) s->thresholds[c][15] = kThresholdTop;
  for (int g = 0; g < 15; ++g) s->thresholds[0][g] = 513;
  random_row(1, 512);
  s->thresholds[1][3] = s->thresholds[1][4];  // an empty level
  random_row(2, 511);
  s->thresholds[2][13] = 512;
  s->thresholds[2][14] = 513;
  random_row(3, 512);
  for (int g = 7; g < 15; ++g) s->thresholds[3][g] = 513;
  for (int g = 0; g < 15; ++g) s->thresholds[4][g] = 0;
  random_row(5, 513);
  random_row(6, 600);  // clipped below: a share of 513s
  for (int g = 0; g < 15; ++g) s->thresholds[6][g] = std::min(s->thresholds[6][g], 513);
}

// The level of each context value: the smallest g with u < th[g].
int32_t expected_level(const EncoderState& s, int32_t c, int32_t u) {
  int32_t g = 0;
  while (u >= s.thresholds[c][g]) ++g;
  return g;
}

struct ThresholdCase {
  int32_t huffman, shapes, shape_bits;  // shape_bits: Huffman bits per level index
};

class ThresholdRoundTrip : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdRoundTrip, WritesCountsAndReadsBack) {
  const ThresholdCase& tc = GetParam();
  StateShape shape;
  shape.huffman = tc.huffman;
  shape.classes = kClasses;
  shape.shapes = tc.shapes;
  EncoderState s;
  make_state(&s, shape);
  fill_thresholds(&s, 11 + tc.shapes);
  // Level shapes: records that only carry their column, the last one V - 1.
  ProbModel shape_records[kLevelCount];
  for (int32_t g = 0; g < kLevelCount; ++g) {
    shape_records[g].column = g == 15 ? tc.shapes - 1 : (g * 7) % tc.shapes;
    s.level_model[g] = &shape_records[g];
  }

  int32_t counted_param = -1, written_param = -1;
  int64_t counted = write_thresholds(nullptr, &s, &counted_param);
  OutStream out;
  begin_stream(&out, &s);
  int64_t written = write_thresholds(&out, &s, &written_param);
  end_stream(&out, &s);
  EXPECT_EQ(written_param, counted_param);
  double step_bits[kThresholdTop + 1];
  threshold_step_costs(counted_param, tc.huffman != 0, step_bits);

  SectionReader r;
  open_stream(&r, out.bytes, s.params);
  get_thresholds(&r.in, &r.dec);
  EXPECT_EQ(r.in.pos, r.in.size) << "the section is read exactly to its end";
  for (int32_t c = 0; c < kClasses; ++c)
    for (int32_t u = 0; u <= kContextLimit; ++u)
      ASSERT_EQ(r.dec.level_of_context[c][u], expected_level(s, c, u)) << "class " << c << " context " << u;
  if (tc.shapes >= 2) {
    for (int32_t g = 0; g < kLevelCount; ++g) EXPECT_EQ(r.dec.level_shape[g], shape_records[g].column);
  }

  if (tc.huffman) {
    // The count leaves out the parameter and the shape indices.
    EXPECT_EQ(written, counted + 4 + 16 * tc.shape_bits);
    EXPECT_EQ(static_cast<int64_t>(out.bytes.size()), (written + 7) / 8);
    // The costs follow the chosen Rice parameter, the first 4 bits.
    int32_t rice = out.bytes[0] >> 4;
    EXPECT_EQ(rice, counted_param);
    EXPECT_EQ(step_bits[0], 1.0);
    for (int32_t d = 1; d <= kThresholdTop; ++d) ASSERT_EQ(step_bits[d], rice + ((d - 1) >> rice) + 2) << d;
  } else {
    EXPECT_NEAR(written, counted + 4 + 16 * std::log2(tc.shapes), 72);
    EXPECT_EQ(static_cast<int64_t>(out.bytes.size()) * 8, written + 64);
    // The costs are those of the untruncated model the section was coded with.
    GeometricModel model;
    build_geometric_model(&model, counted_param, kThresholdTop + 1);
    for (int32_t d = 0; d <= kThresholdTop; ++d)
      ASSERT_DOUBLE_EQ(step_bits[d], std::log2(static_cast<double>(model.cum_freqs[kThresholdTop + 1]) / model.freqs[d]))
          << d;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ThresholdRoundTrip,
                         ::testing::Values(ThresholdCase{0, 1, 0}, ThresholdCase{0, 2, 1},
                                           ThresholdCase{0, 5, 3}, ThresholdCase{1, 1, 0},
                                           ThresholdCase{1, 2, 1}, ThresholdCase{1, 5, 3},
                                           ThresholdCase{1, 64, 6}),
                         [](const ::testing::TestParamInfo<ThresholdCase>& info) {
                           return std::string(info.param.huffman ? "Huffman" : "Range") + "_V" +
                                  std::to_string(info.param.shapes);
                         });

TEST(Thresholds, HuffmanEmptyLevelCostsOneBit) {
  StateShape shape;
  shape.huffman = 1;
  shape.classes = 1;
  shape.shapes = 1;
  EncoderState s;
  make_state(&s, shape);
  // Thresholds 0, 0, ..., 0, 513: fifteen empty steps, a step of 513 never coded.
  EXPECT_EQ(write_thresholds(nullptr, &s), 15);
  s.thresholds[0][0] = 513;
  // One difference of 513: a flag and r + (512 >> r) + 1 bits, 12 in all at r = 8 and 9.
  EXPECT_EQ(write_thresholds(nullptr, &s), 12);
}

TEST(Thresholds, DamagedInputIsRefused) {
  StateShape shape;
  shape.classes = kClasses;
  EncoderState s;
  make_state(&s, shape);
  fill_thresholds(&s, 5);
  ProbModel record;
  record.column = 1;
  for (auto& m : s.level_model) m = &record;
  OutStream valid;
  begin_stream(&valid, &s);
  write_thresholds(&valid, &s);
  end_stream(&valid, &s);
  std::vector<uint8_t> cut(valid.bytes.begin(), valid.bytes.end() - 1);

  // r = 0: a difference of 513 is a flag, 512 zero bits and a 1, the largest
  // there is; one more zero bit and no threshold can be reached.
  std::vector<std::pair<uint32_t, int>> fields = {{0, 4}, {1, 1}};
  for (int i = 0; i < 16; ++i) fields.push_back({0, 32});
  fields.push_back({1, 1});
  const std::vector<uint8_t> largest_at_r0 = bit_fields(fields);
  std::vector<uint8_t> endless_run(80, 0);
  endless_run[0] = 0x08;

  struct Case {
    const char* what;
    int32_t huffman, classes, shapes;
    std::vector<uint8_t> bytes;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"first threshold 513 at r = 0", 1, 1, 1, largest_at_r0, false},
      {"a zero run beyond any threshold", 1, 1, 1, endless_run, true},
      // r = 9, run 1, low bits 1: a difference of 514.
      {"first threshold 514", 1, 1, 1, bit_fields({{9, 4}, {1, 1}, {0, 1}, {1, 1}, {1, 9}}), true},
      // r = 9: 500, then 14 more: 514.
      {"a later threshold above 513", 1, 1, 1,
       bit_fields({{9, 4}, {1, 1}, {1, 1}, {499, 9}, {1, 1}, {1, 1}, {13, 9}}), true},
      // r = 9, a difference of 513, then level shapes of 3 bits with V = 5.
      {"shape index 4 of 5", 1, 1, 5, bit_fields({{9, 4}, {1, 1}, {0, 1}, {1, 1}, {0, 9}, {4, 3}, {0, 32}, {0, 13}}),
       false},
      {"shape index 5 of 5", 1, 1, 5, bit_fields({{9, 4}, {1, 1}, {0, 1}, {1, 1}, {0, 9}, {5, 3}, {0, 32}, {0, 13}}),
       true},
      {"empty Huffman section", 1, 1, 1, {}, true},
      {"a range target beyond the parameter total", 0, kClasses, 2, std::vector<uint8_t>(16, 0xFF), true},
      {"range section cut short", 0, kClasses, 2, cut, true},
  };
  for (const Case& c : cases) {
    CoderParams p = s.params;
    p.huffman_mode = c.huffman;
    p.model_accuracy = c.huffman ? -1 : 3;
    p.class_count = c.classes;
    p.shape_count = c.shapes;
    std::string message = failure_message([&] {
      SectionReader r;
      open_stream(&r, c.bytes, p);
      get_thresholds(&r.in, &r.dec);
    });
    EXPECT_EQ(message, c.refused ? "Data is corrupted!" : "") << c.what;
  }
}

}  // namespace
