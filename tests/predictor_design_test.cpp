#include "encoder/predictor_design.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/prediction.h"
#include "common/thread_pool.h"
#include "encoder/cost_model.h"
#include "encoder/encoder_setup.h"
#include "encoder/threshold_optimisation.h"
#include "test_util.h"

using namespace vexa;

namespace {

struct QuantiseCase {
  std::vector<double> scaled;
  std::vector<int32_t> expected;
};

TEST(PredictorDesign, QuantisationDistributesTheRemainder) {
  const QuantiseCase cases[] = {
      {{10.2, 5.1, 2.0}, {10, 5, 2}},        // S = 0.3: no unit
      {{10.6, 5.7, -3.2}, {10, 6, -3}},      // floors (10, 5, -4), S = 2.1: two units, largest residuals first
      {{0.5, 0.5}, {1, 0}},                  // S = 1.0: one unit; equal residuals go to the lowest index
      {{0.5, 0.5, 0.5, 0.5}, {1, 1, 0, 0}},  // S = 2.0: two units
      {{0.25, 0.25}, {0, 0}},                // S = 0.5 is a tie and rounds to 0
      {{0.75, 0.75}, {1, 1}},                // S = 1.5 is a tie and rounds to 2
      {{0.0, 0.0, 0.0}, {0, 0, 0}},          // S = 0: nothing to hand out
      {{-0.25, 3.0}, {0, 3}},                // floor of a negative value goes down first
      {{130.5, -200.0, 127.9}, {128, -128, 128}},  // clamped values keep no residual
      {{128.7, 0.2}, {128, 0}},              // the unit that would pass 128 is dropped
      {{-128.5, 0.0}, {-128, 0}},            // floor -129 is clamped to -128
  };
  for (const QuantiseCase& c : cases) {
    std::vector<int32_t> got(c.scaled.size());
    quantise_coefficients(c.scaled.data(), static_cast<int32_t>(c.scaled.size()), got.data());
    EXPECT_EQ(got, c.expected) << "first scaled value " << c.scaled[0];
  }
}

// Normal matrix (K rows of K + 1) from R and b.
std::vector<double> system_of(const std::vector<std::vector<double>>& R, const std::vector<double>& b) {
  std::vector<double> m;
  for (size_t i = 0; i < R.size(); ++i) {
    m.insert(m.end(), R[i].begin(), R[i].end());
    m.push_back(b[i]);
  }
  return m;
}

std::vector<int32_t> solve(std::vector<double> m, int32_t order, int32_t frac_bits) {
  std::vector<int32_t> coefs(order);
  solve_and_quantise(m.data(), order, frac_bits, coefs.data());
  return coefs;
}

TEST(PredictorDesign, SolvesRegularAndSingularSystems) {
  // Needs a row swap: the first pivot candidate is 0.
  EXPECT_EQ(solve(system_of({{0, 2, 0}, {2, 0, 0}, {0, 0, 4}}, {1, 0.5, 2}), 3, 6),
            (std::vector<int32_t>{16, 32, 32}));
  // Two identical columns: the earlier one carries the joint weight.
  EXPECT_EQ(solve(system_of({{1, 1}, {1, 1}}, {1, 1}), 2, 6), (std::vector<int32_t>{64, 0}));
  // Equal pivot candidates keep the lower position; the choice shows in an
  // inconsistent system (row 0 gives x0 = 1, row 1 would give 3).
  EXPECT_EQ(solve(system_of({{1, 1}, {1, 1}}, {1, 3}), 2, 6), (std::vector<int32_t>{64, 0}));
  // The empty system: no pivot anywhere.
  EXPECT_EQ(solve(std::vector<double>(3 * 4, 0.0), 3, 6), (std::vector<int32_t>{0, 0, 0}));
  // A pivot of exactly 1e-10 counts as none; a larger one does.
  EXPECT_EQ(solve(system_of({{1e-10}}, {1e-12}), 1, 6), std::vector<int32_t>{0});
  EXPECT_EQ(solve(system_of({{2e-10}}, {2e-10}), 1, 6), std::vector<int32_t>{64});
  // A unit solution beyond 128 with P = 8 is clamped.
  EXPECT_EQ(solve(system_of({{1}}, {1}), 1, 8), std::vector<int32_t>{128});
}

EncoderState constant_state(int32_t size, int32_t classes, bool mmse) {
  // Every sample 128 equals the border constant (maxval + 1) / 2, so every
  // neighbour of every pixel, the first one included, holds the pixel's value.
  GrayImage img = create_image(size, size, 255);
  for (int32_t y = 0; y < size; ++y)
    for (int32_t x = 0; x < size; ++x) img.rows[y][x] = 128;
  EncoderOptions opts;
  opts.classes = classes;
  opts.order = 12;
  opts.shapes = 2;
  opts.mmse = mmse;
  EncoderState s;
  set_up_encoder(&s, view_of(img), opts);
  s.stage = 1;
  return s;
}

TEST(PredictorDesign, ConstantAndEmptyClasses) {
  for (bool mmse : {false, true}) {
    // An 8 x 8 image has one block: class 0 owns it, classes 1..13 are empty.
    EncoderState s = constant_state(8, 14, mmse);
    double cost = fit_predictors(&s, mmse);
    for (int32_t m = 0; m < 14; ++m)
      for (int32_t k = 0; k < 12; ++k) EXPECT_EQ(s.coefficients[m][k], (m == 0 && k == 0) ? 64 : 0) << m << "," << k;
    // Exact prediction everywhere: every pixel has error symbol 0.
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 8; ++x) {
        EXPECT_EQ(stored_prediction(&s, y, x), 128 * 64);
        EXPECT_EQ(s.error_symbols[y][x], 0);
      }
    EXPECT_DOUBLE_EQ(cost, image_cost(&s));
  }
}

// The coefficients of class m fitted the plain way: per pixel of the class,
// q = a_i * w and R[i][j] += a_j * q over the whole row, then the solver.
std::vector<int32_t> reference_fit(const EncoderState& s, int32_t m, bool mmse) {
  const int32_t K = s.params.prediction_order;
  std::vector<double> R(static_cast<size_t>(K) * (K + 1), 0.0);
  for (int32_t y = 0; y < s.params.height; ++y)
    for (int32_t x = 0; x < s.params.width; ++x) {
      if (s.pixel_class[y][x] != m) continue;
      double sigma = s.model_widths[level_row(&s, y)[x]];
      double w = mmse ? 1.0 : 1.0 / (sigma * sigma);
      const int16_t* cell = s.samples[y] + x;
      const int32_t* offs = s.ref_offsets.list(y, x);
      for (int32_t i = 0; i < K; ++i) {
        double q = cell[offs[i]] * w;
        for (int32_t j = 0; j < K; ++j) R[i * (K + 1) + j] += cell[offs[j]] * q;
        R[i * (K + 1) + K] += q * cell[0];
      }
    }
  std::vector<int32_t> coefs(K);
  solve_and_quantise(R.data(), K, s.params.coef_frac_bits, coefs.data());
  return coefs;
}

// A state after one fit and one threshold tuning, so the levels, and with
// them the weights, differ between pixels.
EncoderState tuned_state(int32_t width, int32_t height, uint32_t seed, int32_t classes, int32_t order, bool mmse) {
  GrayImage img = make_test_image(width, height, 255, seed);
  EncoderOptions opts;
  opts.classes = classes;
  opts.order = order;
  opts.shapes = 2;
  opts.mmse = mmse;
  EncoderState s;
  set_up_encoder(&s, view_of(img), opts);
  s.stage = 1;
  fit_predictors(&s, mmse);
  tune_thresholds(&s, starting_costs(&s));
  return s;
}

TEST(PredictorDesign, MatchesAPlainFitOfEveryClass) {
  // Orders that fill the padded rows in different ways.
  for (int32_t order : {1, 6, 13, 20}) {
    for (bool mmse : {true, false}) {
      EncoderState s = tuned_state(48, 32, 7, 3, order, mmse);
      std::vector<std::vector<int32_t>> expected;
      for (int32_t m = 0; m < 3; ++m) expected.push_back(reference_fit(s, m, mmse));
      double cost = fit_predictors(&s, mmse);
      for (int32_t m = 0; m < 3; ++m)
        for (int32_t k = 0; k < order; ++k) {
          // Without weights every sum is an exact integer whatever the order
          // of additions; with weights a rounding may tip a floor by one.
          EXPECT_NEAR(s.coefficients[m][k], expected[m][k], mmse ? 0 : 1)
              << "order " << order << " mmse " << mmse << " class " << m << " k " << k;
        }
      EXPECT_DOUBLE_EQ(cost, image_cost(&s));
      EXPECT_EQ(stored_prediction(&s, 20, 30),
                clamp_prediction(predict_pixel(&s, s.coefficients[s.pixel_class[20][30]], 20, 30), s.prediction_limit));
    }
  }
}

// The exact integer sums by level against the plain double sums, on images
// whose sizes are no multiples of 32, so runs at the left, right and top
// borders read their neighbours through lists of their own; with many
// classes, levels from tuned thresholds, and enough pixels per level (and,
// with mmse, per class) that buckets fill and carry pixels over.
TEST(PredictorDesign, ExactSumsMatchThePlainFit) {
  struct Case {
    int32_t width, height, classes, order;
  };
  const Case cases[] = {{72, 56, 12, 72}, {136, 40, 2, 30}, {40, 24, 5, 1}};
  for (const Case& c : cases) {
    for (bool mmse : {true, false}) {
      EncoderState s = tuned_state(c.width, c.height, 11, c.classes, c.order, mmse);
      std::vector<std::vector<int32_t>> expected;
      for (int32_t m = 0; m < c.classes; ++m) expected.push_back(reference_fit(s, m, mmse));
      fit_predictors(&s, mmse);
      int32_t differing = 0;
      for (int32_t m = 0; m < c.classes; ++m)
        for (int32_t k = 0; k < c.order; ++k) {
          EXPECT_NEAR(s.coefficients[m][k], expected[m][k], mmse ? 0 : 1)
              << c.width << "x" << c.height << " mmse " << mmse << " class " << m << " k " << k;
          differing += s.coefficients[m][k] != expected[m][k];
        }
      // A rounding tips a floor only now and then.
      EXPECT_LE(differing * 20, c.classes * c.order) << c.width << "x" << c.height << " mmse " << mmse;
    }
  }
}

// On several threads a class of many pixels is summed in bands of rows by
// pieces of its own: the same predictors and the same cost, bit for bit, as
// on one thread, with a class of most pixels, small ones and an empty one.
TEST(PredictorDesign, EveryThreadCountFitsTheSamePredictors) {
  for (bool mmse : {true, false}) {
    auto fitted = [&](int32_t threads, std::vector<int32_t>* coefficients) {
      EncoderState s = tuned_state(96, 88, 5, 4, 20, mmse);
      // Class 0 in all but a few 8 x 8 blocks, class 3 in none.
      for (int32_t y = 0; y < 88; ++y)
        for (int32_t x = 0; x < 96; ++x)
          s.pixel_class[y][x] = static_cast<int8_t>((x / 8 + y / 8) % 7 == 0 ? 1 + (y / 8) % 2 : 0);
      ThreadPool pool(threads);
      s.pool = &pool;
      const double cost = fit_predictors(&s, mmse);
      s.pool = nullptr;
      for (int32_t m = 0; m < 4; ++m) coefficients->insert(coefficients->end(), s.coefficients[m], s.coefficients[m] + 20);
      return cost;
    };
    std::vector<int32_t> one;
    const double one_cost = fitted(1, &one);
    for (int32_t threads : {2, 3, 8}) {
      std::vector<int32_t> c;
      const double cost = fitted(threads, &c);
      EXPECT_EQ(c, one) << threads << " threads, mmse " << mmse;
      EXPECT_EQ(std::memcmp(&cost, &one_cost, sizeof cost), 0) << threads << " threads, mmse " << mmse;
    }
  }
}

}  // namespace

// The quick iterations' block error over the upper triangle against the
// plain quadratic form: the same value, bit for bit, for orders of level 1
// and of reference taps, at the bounds of the sums (64 pixels of 255) and
// of the coefficients (-128..128), at two precisions.
TEST(PredictorDesign, PackedBlockErrorEqualsThePlainOne) {
  std::mt19937 rng(41);
  for (const int32_t order : {1, 6, 12, 20, 30, 72}) {
    const int32_t padded_rows = (order + 1 + 7) / 8 * 8;
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<int64_t> totals(static_cast<size_t>(padded_rows) * padded_rows, 0);
      const int64_t top = trial % 4 == 0 ? int64_t{64} * 255 * 255 : 1 + rng() % 100000;
      for (int32_t i = 0; i < order; ++i)
        for (int32_t j = i; j <= order; ++j) totals[static_cast<size_t>(i) * padded_rows + j] = rng() % (top + 1);
      std::vector<double> a(static_cast<size_t>(order));
      for (double& v : a) v = trial % 4 == 1 ? (rng() % 2 ? 128.0 : -128.0) : static_cast<double>(static_cast<int32_t>(rng() % 257) - 128);
      for (const int32_t frac_bits : {6, 16}) {
        const double two_unit = std::ldexp(2.0, frac_bits);
        std::vector<double> packed_a(static_cast<size_t>(order * (order + 1) / 2)), packed_r(packed_a.size()), b(a.size());
        pack_quick_coefficients(a.data(), order, packed_a.data());
        pack_block_totals(totals.data(), padded_rows, order, packed_r.data(), b.data());
        const double plain = quick_block_error_plain(totals.data(), padded_rows, order, two_unit, a.data());
        const double packed = quick_block_error(packed_r.data(), b.data(), packed_a.data(), a.data(), order, two_unit);
        ASSERT_EQ(std::bit_cast<uint64_t>(plain), std::bit_cast<uint64_t>(packed)) << "order " << order << " trial " << trial;
      }
    }
  }
}
