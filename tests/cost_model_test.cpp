#include "encoder/cost_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <vector>

#include "common/prediction.h"
#include "common/thread_pool.h"
#include "test_util.h"

using namespace vexa;

namespace {

struct CostSetup {
  int32_t maxval;
  int32_t huffman;
  int32_t shapes;
  // Negative selects one-sided models that code error symbols; zero or more selects two-sided
  // models that code the samples through a sliding window.
  int32_t accuracy;
};

// Encoder state over a small generated image with its model set, the folded
// error table of the encoder's set-up and the stage-1 costs.
void set_up(EncoderState* s, const CostSetup& c, bool mmse = false, int32_t width = 16, int32_t height = 16) {
  GrayImage img = make_test_image(width, height, c.maxval, 5);
  create_encoder_state(s, view_of(img), 2, 12, 6, c.huffman, 4, c.shapes, c.accuracy);
  create_model_set(&s->model_set, kLevelCount, c.shapes, c.accuracy, nullptr, s->model_widths, c.maxval + 1,
                   c.huffman != 0);
  if (c.huffman) shared_vlc_tables(s->model_set, &s->vlc_tables);
  s->range_limited_symbols = false;  // folded errors, as the set-up leaves them
  initial_gaussian_costs(s, mmse);
}

TEST(Stage1Costs, GaussianOfTheLevelWidth) {
  EncoderState s;
  set_up(&s, {255, 0, 16, 3});
  // Symbol k is priced as a + b * d * d with d = 0.5 * k + 0.25. At level 0, symbol 1 has d =
  // 0.75, giving -1.4112 + 32.060 * 0.5625 = 16.62 bits.
  struct Case {
    int32_t level, symbol;
    double cost;
  };
  // sigma 0.15: a = -1.4112, b = 32.060; sigma 0.57: a narrower penalty.
  for (Case c : {Case{0, 0, 0.5925}, Case{0, 1, 16.62}, Case{3, 0, 0.6535}, Case{3, 1, 1.7637}})
    EXPECT_NEAR(pixel_cost(&s, c.level, 0, c.symbol), c.cost, 5e-4 * c.cost) << c.level << " " << c.symbol;
  for (int32_t l = 0; l < kLevelCount; ++l) {
    EXPECT_EQ(s.level_model[l], s.model_set.entry(l, 8));
    EXPECT_EQ(s.level_model[l]->window_bits[0], 0.0f);
    // Every window offset is 0 in stage 1, whatever the prediction.
    EXPECT_EQ(pixel_cost(&s, l, s.prediction_limit, 510), s.level_model[l]->bit_cost[510]);
  }
}

TEST(Stage1Costs, SquaredErrorWithMmse) {
  for (CostSetup c : {CostSetup{255, 0, 16, 3}, CostSetup{100, 1, 5, -1}}) {
    EncoderState s;
    set_up(&s, c, true);
    for (int32_t l = 0; l < kLevelCount; l += 5)
      for (int32_t k = 0; k <= 2 * c.maxval; ++k) {
        // d is a multiple of 0.25 and at most 255.25, so its square fits a float without rounding
        // and the comparison can be exact. The level plays no part.
        double d = 0.5 * k + 0.25;
        ASSERT_EQ(pixel_cost(&s, l, 0, k), static_cast<float>(d * d)) << l << " " << k;
      }
    EXPECT_EQ(pixel_cost(&s, 7, 0, 0), 0.0625f);
  }
}

// One-sided models have maxval + 1 symbols but stage-1 folded errors reach
// 2 maxval: stage 1 costs them all by the formula in rows of its own (the
// models' arrays are shared), and the models' costs, here the Huffman code
// lengths, then take over.
TEST(OneSidedCosts, Stage1TableThenCodeLengths) {
  EncoderState s;
  set_up(&s, {255, 1, 16, -1});
  for (int32_t l = 0; l < kLevelCount; ++l) {
    const double var = kModelWidthsHuffman[l] * kModelWidthsHuffman[l];
    const double a = 0.5 * std::log2(2.0 * std::acos(-1.0) * var), b = 1.0 / (2.0 * var * std::log(2.0));
    for (int32_t k = 0; k <= 510; ++k) {
      double d = 0.5 * k + 0.25;
      ASSERT_NEAR(pixel_cost(&s, l, 0, k), a + b * d * d, 1e-6 * (1.0 + b * d * d)) << l << " " << k;
    }
  }
  for (int32_t l = 0; l < kLevelCount; ++l) EXPECT_EQ(s.level_model[l]->bit_cost, s.stage1_costs[l]);

  prepare_model_costs(&s);
  EXPECT_FALSE(s.codes_pixel_values);
  EXPECT_TRUE(s.range_limited_symbols);
  for (int32_t x = 0; x <= 255; ++x)
    for (int32_t p2 = 0; p2 <= 510; ++p2) ASSERT_EQ(error_symbol(&s, x, p2), range_limited_error(x, p2, 255));
  for (int32_t p = 0; p <= s.prediction_limit; p += 97) ASSERT_EQ(s.window_base[p] + s.window_submodel[p], 0);
  for (int32_t l = 0; l < kLevelCount; ++l)
    for (int32_t j = 0; j < 16; ++j) {
      const VlcTable& t = *s.vlc_tables[static_cast<size_t>(l) * 16 + j];
      for (int32_t k = 0; k <= 255; ++k)
        ASSERT_EQ(model_pixel_cost(&s, s.model_set.entry(l, j), 1234, k), static_cast<float>(t.lengths[k]));
    }
  // The stage-1 selection is kept and reads the model's own costs again.
  for (int32_t l = 0; l < kLevelCount; ++l) {
    EXPECT_EQ(s.level_model[l], s.model_set.entry(l, 8));
    EXPECT_EQ(s.level_model[l]->bit_cost, shape_costs(s.model_set.shape(l, 8)));
  }
}

// Range coding: each window's costs are the exact information content under
// the truncated model, so their probabilities sum to one.
TEST(ModelCosts, WindowProbabilitiesSumToOne) {
  for (CostSetup c : {CostSetup{255, 0, 16, 3}, CostSetup{100, 0, 3, 0}, CostSetup{255, 0, 4, -1}, CostSetup{1, 0, 2, 1}}) {
    SCOPED_TRACE(testing::Message() << "maxval " << c.maxval << " A " << c.accuracy);
    EncoderState s;
    set_up(&s, c);
    prepare_model_costs(&s);
    const bool two_sided = c.accuracy >= 0;
    EXPECT_EQ(&coded_values(&s), two_sided ? &s.samples : &s.error_symbols);
    for (int32_t p = 0; p <= s.prediction_limit; ++p) {
      // One-sided models have no window to move, so base and submodel stay 0 for every prediction.
      Window w = two_sided ? locate_window(p, c.maxval, 6, c.accuracy) : Window{0, 0};
      ASSERT_EQ(s.window_base[p], w.base) << p;
      ASSERT_EQ(s.window_submodel[p], w.submodel) << p;
    }
    const int32_t predictions[] = {0, 1, 37, s.prediction_limit / 2, s.prediction_limit / 2 + 32, s.prediction_limit};
    for (int32_t l = 0; l < kLevelCount; l += 3)
      for (int32_t j = 0; j < c.shapes; ++j)
        for (int32_t p : predictions) {
          // The entry is the first of a run of submodels; the prediction picks one of them and the
          // offset m inside it.
          const ProbModel* run = s.model_set.entry(l, j);
          const int32_t m = s.window_base[p];
          const ProbModel& r = run[s.window_submodel[p]];
          // The frequency mass of symbols m to m + maxval only. With maxval 255 and m = 10 that is
          // cum_freqs[266] - cum_freqs[10]. A symbol holding a quarter of it costs 2 bits and adds
          // 0.25 to the sum.
          const double total = r.cum_freqs[m + c.maxval + 1] - r.cum_freqs[m];
          double sum = 0.0;
          for (int32_t x = 0; x <= c.maxval; ++x) {
            float cost = model_pixel_cost(&s, run, p, x);
            ASSERT_NEAR(cost, std::log2(total / r.freqs[x + m]), 2e-5 * (1.0 + cost));
            sum += std::exp2(-static_cast<double>(cost));
          }
          ASSERT_NEAR(sum, 1.0, 1e-5) << "level " << l << " shape " << j << " p " << p;
        }
  }
}

// The refresh at the end of a step fills the contexts and levels of the
// context pass and sums pixel_cost over the image in raster order.
// Two classes of predictors and thresholds in a checkerboard of 8 x 8
// blocks, and their predictions.
void give_two_classes(EncoderState* s) {
  for (int32_t m = 0; m < 2; ++m) {
    for (int32_t k = 0; k < 12; ++k) s->coefficients[m][k] = k < 2 ? 28 - 3 * m : (k % 3) - 1;
    const int32_t t[kLevelCount] = {2, 4, 6, 8, 10, 14, 18, 24, 30, 40, 50, 70, 90, 120, 200, 513};
    for (int g = 0; g < kLevelCount; ++g) s->thresholds[m][g] = t[g];
    build_level_of_context(s->thresholds[m], s->level_of_context[m]);
  }
  for (int32_t y = 0; y < s->params.height; ++y)
    for (int32_t x = 0; x < s->params.width; ++x) s->pixel_class[y][x] = static_cast<int8_t>((x / 8 + y / 8) % 2);
  compute_predictions(s);
}

TEST(ImageCost, RefreshSumsEveryPixel) {
  for (bool model_costs : {false, true}) {
    SCOPED_TRACE(model_costs);
    EncoderState s;
    set_up(&s, {255, 0, 4, 2});
    if (model_costs) prepare_model_costs(&s);
    give_two_classes(&s);
    double cost = refresh_contexts_and_cost(&s);

    std::vector<int32_t> contexts(s.contexts.cells(), s.contexts.cells() + 256);
    compute_contexts(&s);
    EXPECT_TRUE(std::equal(contexts.begin(), contexts.end(), s.contexts.cells()));
    double expected = 0.0;
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < 16; ++x) {
        int32_t level = s.level_of_context[s.pixel_class[y][x]][s.contexts[y][x]];
        ASSERT_EQ(level_row(&s, y)[x], level);
        expected += pixel_cost(&s, level, stored_prediction(&s, y, x), coded_values(&s)[y][x]);
      }
    EXPECT_EQ(cost, expected);
    EXPECT_EQ(image_cost(&s), expected);
    EXPECT_GT(cost, 0.0);
  }
}

// On several threads the image is priced a band of rows at a time, each
// band summed while the next is priced: the same sum, bit for bit, as the
// plain one in raster order, whether the height ends a band or not.
TEST(ImageCost, EveryThreadCountSumsInRasterOrder) {
  EncoderState s;
  set_up(&s, {255, 0, 4, 2}, false, 40, 72);
  prepare_model_costs(&s);
  give_two_classes(&s);
  compute_contexts(&s);
  s.levels_known = true;
  double plain = 0.0;
  for (int32_t y = 0; y < 72; ++y)
    for (int32_t x = 0; x < 40; ++x)
      plain += pixel_cost(&s, level_row(&s, y)[x], stored_prediction(&s, y, x), coded_values(&s)[y][x]);
  // Bands of 16, 24, 40 and 64 rows.
  for (int32_t threads : {1, 2, 3, 5, 8}) {
    ThreadPool pool(threads);
    s.pool = &pool;
    const double cost = image_cost(&s);
    s.pool = nullptr;
    EXPECT_EQ(std::memcmp(&cost, &plain, sizeof cost), 0) << threads << " threads: " << cost << " against " << plain;
  }
}

}  // namespace
