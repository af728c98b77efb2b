/*
 * Checks the arithmetic that turns a sample and its prediction into an error symbol, then the two
 * passes that apply it to a whole image. The mapping tests use worked values and an exhaustive
 * sweep of half-pel predictions, and the level table is compared with a linear search. The pass
 * tests fill an encoder state by hand with coefficients, thresholds and classes, run
 * compute_predictions and then compute_contexts, and recompute the results pixel by pixel. That
 * order matters, because contexts are weighted sums of neighbouring error symbols, which
 * themselves depend on the predictions.
 */
#include "common/prediction.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "test_util.h"

using namespace vexa;

namespace {

TEST(ErrorSymbols, WorkedExamples) {
  // P = 6, maxval 255: the largest prediction is half-pel 510; 8176 / 64 = 127.75
  // gives half-pel 255, the prediction 127.5.
  EXPECT_EQ(clamp_prediction(20000, 16320) >> 5, 510);
  EXPECT_EQ(clamp_prediction(-5, 16320), 0);
  const int32_t p2 = 8176 >> 5;
  EXPECT_EQ(p2, 255);
  // 127 and 128 are equally far from 127.5, and the tie goes to the upper value: 128 gets symbol 0
  // and 127 gets 1.
  EXPECT_EQ(folded_error(128, p2), 0);
  EXPECT_EQ(range_limited_error(128, p2, 255), 0);
  EXPECT_EQ(folded_error(127, p2), 1);
  EXPECT_EQ(range_limited_error(127, p2, 255), 1);
  // p2 = 20: rounded prediction 10, 10 values below it.
  const std::pair<int32_t, int32_t> at_ten[] = {{10, 0}, {11, 1}, {9, 2}, {20, 19}, {0, 20}, {21, 21}, {255, 255}};
  for (auto [x, t] : at_ten) {
    EXPECT_EQ(range_limited_error(x, 20, 255), t) << x;
    EXPECT_EQ(inverse_range_limited_error(t, 20, 255), x) << t;
  }
}

// For every half-pel prediction both mappings are one-to-one, the range-limited
// one onto 0..maxval, and a larger symbol never lies nearer the prediction
// p2 / 2; the inverse undoes the range-limited mapping.
TEST(ErrorSymbols, MappingsOverEveryPrediction) {
  for (int32_t maxval : {1, 100, 255}) {
    SCOPED_TRACE(maxval);
    for (int32_t p2 = 0; p2 <= 2 * maxval; ++p2) {
      // Each slot records which sample took a symbol, with -1 for none, so a second claim on a
      // slot reveals a collision. A folded symbol can reach 2 * maxval, when sample 0 meets the
      // prediction maxval.
      std::vector<int32_t> folded_owner(2 * maxval + 1, -1), limited_owner(maxval + 1, -1);
      for (int32_t x = 0; x <= maxval; ++x) {
        int32_t e = folded_error(x, p2);
        ASSERT_GE(e, 0);
        ASSERT_LE(e, 2 * maxval);
        ASSERT_EQ(folded_owner[e], -1);
        folded_owner[e] = x;
        int32_t t = range_limited_error(x, p2, maxval);
        ASSERT_GE(t, 0);
        ASSERT_LE(t, maxval);
        ASSERT_EQ(limited_owner[t], -1);
        limited_owner[t] = x;
        ASSERT_EQ(inverse_range_limited_error(t, p2, maxval), x) << "p2 " << p2 << " t " << t;
      }
      // Distances are doubled to stay whole numbers at half-pel predictions. Ties are allowed,
      // since a sample above and one below can be equally far away.
      int32_t last_distance = 0;
      for (int32_t t = 0; t <= maxval; ++t) {
        int32_t distance = std::abs(2 * limited_owner[t] - p2);
        ASSERT_GE(distance, last_distance) << "p2 " << p2 << " t " << t;
        last_distance = distance;
      }
      last_distance = 0;
      for (int32_t e = 0; e <= 2 * maxval; ++e) {
        // Only maxval + 1 of the 2 * maxval + 1 folded symbols have an owner, so gaps are skipped.
        // The range-limited loop needs no such check, as its symbols fill every slot.
        if (folded_owner[e] < 0) continue;
        int32_t distance = std::abs(2 * folded_owner[e] - p2);
        ASSERT_GE(distance, last_distance) << "p2 " << p2 << " e " << e;
        last_distance = distance;
      }
    }
  }
}

TEST(LevelOfContext, SmallestLevelAboveTheContext) {
  // Repeated thresholds leave levels that no context selects: context 3 passes over the three 3s
  // and lands on level 5, and 512 skips both 512s. The final 513 exceeds the largest context,
  // which is what ends the search below.
  const int32_t thresholds[kLevelCount] = {0, 0, 3, 3, 3, 10, 11, 40, 40, 100, 200, 300, 400, 512, 512, 513};
  uint8_t row[kContextLimit + 1];
  build_level_of_context(thresholds, row);
  for (int32_t c = 0; c <= kContextLimit; ++c) {
    int32_t g = 0;
    while (!(c < thresholds[g])) ++g;
    ASSERT_EQ(row[c], g) << c;
  }
  EXPECT_EQ(row[0], 2);
  EXPECT_EQ(row[3], 5);
  EXPECT_EQ(row[511], 13);
  EXPECT_EQ(row[512], 15);

  const int32_t initial[kLevelCount] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 513};
  build_level_of_context(initial, row);
  for (int32_t c = 0; c <= kContextLimit; ++c) ASSERT_EQ(row[c], 15);
}

// Switches the state to folded symbols and checks error_symbol against folded_error for every
// sample and half-pel prediction. The pass tests rely on this when they compare stored symbols
// with folded_error.
void fill_folded_table(EncoderState* s) {
  s->range_limited_symbols = false;
  for (int32_t x = 0; x <= s->params.maxval; ++x)
    for (int32_t p2 = 0; p2 <= 2 * s->params.maxval; ++p2) ASSERT_EQ(error_symbol(s, x, p2), folded_error(x, p2));
}

// Neighbour value by the border rule, evaluated directly.
int32_t neighbour(const Array2D<int16_t>& a, int32_t y, int32_t x, int k, int32_t width, int32_t border) {
  int32_t ry, rx;
  if (!reference_position(y, x, kNeighbourOffsets[k].dy, kNeighbourOffsets[k].dx, width, &ry, &rx)) return border;
  return a[ry][rx];
}

struct PassCase {
  int32_t width, height, maxval, classes, order, block;
  int32_t frac_bits = 6;  // above 8 on 8-bit samples the clamped predictions need more than 16 bits
};

// Both passes against a plain evaluation of the border rule, on images with
// several classes in blocks of different widths (runs of one class that are
// and are not whole groups of pixels), orders up to the full 72 neighbours
// and sizes that exercise every border situation.
TEST(Passes, MatchDirectEvaluation) {
  const PassCase cases[] = {{24, 16, 255, 3, 56, 8},     {8, 8, 255, 1, 72, 8},      {40, 8, 100, 2, 12, 2},
                            {16, 24, 1, 2, 6, 4},        {48, 16, 255, 3, 30, 3},    {24, 16, 255, 3, 20, 4, 16},
                            {40, 8, 200, 2, 12, 2, 9},   {16, 24, 1, 2, 6, 4, 16}};
  for (const PassCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " maxval " << c.maxval << " K " << c.order << " P "
                                    << c.frac_bits);
    GrayImage img = make_test_image(c.width, c.height, c.maxval, 7);
    EncoderState s;
    create_encoder_state(&s, view_of(img), c.classes, c.order, c.frac_bits, 0, 4, 16, 3);
    // The high part exists only when a clamped prediction can exceed 16 bits: 255 * 2^8 = 65280
    // still fits, while 255 * 2^9 = 130560 does not.
    EXPECT_EQ(s.prediction_high.rows != nullptr, s.prediction_limit > 0xffff);
    fill_folded_table(&s);
    std::mt19937 rng(3);
    for (int32_t m = 0; m < c.classes; ++m) {
      for (int32_t k = 0; k < c.order; ++k) s.coefficients[m][k] = static_cast<int32_t>(rng() % 257) - 128;
      int32_t t = 0;
      // A running sum keeps the thresholds in ascending order. Fifteen steps of at most 33 reach
      // 495, below the context limit, and the last threshold keeps the value it already had.
      for (int g = 0; g < kLevelCount - 1; ++g) s.thresholds[m][g] = t += static_cast<int32_t>(rng() % 34);
      build_level_of_context(s.thresholds[m], s.level_of_context[m]);
    }
    for (int32_t y = 0; y < c.height; ++y)
      for (int32_t x = 0; x < c.width; ++x) s.pixel_class[y][x] = static_cast<int8_t>(((y / c.block) + (x / c.block)) % c.classes);

    compute_predictions(&s);
    compute_contexts(&s);

    // Dropping all but one fractional bit leaves half-pel units; with 6 bits the shift is 5.
    const int32_t half_pel_shift = s.params.coef_frac_bits - 1;
    bool beyond_16_bits = false;
    for (int32_t y = 0; y < c.height; ++y)
      for (int32_t x = 0; x < c.width; ++x) {
        beyond_16_bits |= stored_prediction(&s, y, x) > 0xffff;
        const int32_t m = s.pixel_class[y][x];
        int32_t sum = 0;
        for (int k = 0; k < c.order; ++k)
          sum += s.coefficients[m][k] * neighbour(s.samples, y, x, k, c.width, (c.maxval + 1) >> 1);
        // The stored prediction keeps full precision after clamping; only the symbol uses the
        // half-pel value.
        ASSERT_EQ(stored_prediction(&s, y, x), clamp_prediction(sum, s.prediction_limit)) << y << "," << x;
        int32_t p2 = clamp_prediction(sum, s.prediction_limit) >> half_pel_shift;
        ASSERT_EQ(s.error_symbols[y][x], folded_error(img.rows[y][x], p2)) << y << "," << x;
      }
    // Only 8-bit samples are held to this. With maxval 1 and 6 neighbours the sum is at most 6 *
    // 128 = 768, however many fractional bits there are.
    if (c.frac_bits > 8 && c.maxval == 255) {
      EXPECT_TRUE(beyond_16_bits);
    }
    for (int32_t y = 0; y < c.height; ++y)
      for (int32_t x = 0; x < c.width; ++x) {
        int32_t t = 0;
        // Outside the image an error symbol counts as a quarter of the sample range, 64 for maxval
        // 255, whereas a missing sample counts as half, 128.
        for (int k = 0; k < kContextNeighbours; ++k)
          t += s.context_weights[k] * neighbour(s.error_symbols, y, x, k, c.width, (c.maxval + 1) >> 2);
        int32_t ctx = std::min(t >> 6, kContextLimit);
        ASSERT_EQ(s.contexts[y][x], ctx) << y << "," << x;
        ASSERT_EQ(level_row(&s, y)[x], s.level_of_context[s.pixel_class[y][x]][ctx]) << y << "," << x;
      }
  }
}

TEST(Passes, FirstPixelAndSaturatedContext) {
  GrayImage img = create_image(16, 16, 255);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) img.rows[y][x] = 255;
  EncoderState s;
  create_encoder_state(&s, view_of(img), 2, 12, 6, 0, 4, 16, 3);
  fill_folded_table(&s);
  int32_t sum = 0;
  // The coefficients run from -10 to 23 and add up to 78, so the first pixel's prediction is 128 *
  // 78 = 9984, inside 0..16320 and therefore not clamped.
  for (int32_t k = 0; k < 12; ++k) sum += s.coefficients[1][k] = 3 * k - 10;
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) s.pixel_class[y][x] = static_cast<int8_t>(x >= 8);
  // Class 1 at the first pixel: every neighbour reads the border value 128.
  s.pixel_class[0][0] = 1;
  compute_predictions(&s);
  compute_contexts(&s);
  EXPECT_EQ(stored_prediction(&s, 0, 0), 128 * sum);
  // Each neighbouring symbol reads the border value 64, so the shift by 6 cancels it and leaves
  // the sum of the context weights.
  EXPECT_EQ(s.contexts[0][0], 444);  // (444 x 64) >> 6
  // Class 0 predicts 0, so every 255 folds to 509 and contexts saturate.
  EXPECT_EQ(stored_prediction(&s, 5, 5), 0);
  // The sample lies 255 above its prediction, which folds to 2 * 255 - 1.
  EXPECT_EQ(s.error_symbols[5][5], 509);
  EXPECT_EQ(s.contexts[5][5], 512);
}

}  // namespace
