#include "encoder/coefficient_refinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "class_assignment_fixture.h"
#include "test_util.h"

using namespace vexa;

namespace {

TEST(RefinementRandom, FollowsTheLinearCongruentialFormula) {
  RefinementRandom rng;
  uint32_t x = 1;
  for (int i = 0; i < 6; ++i) {
    x = x * 214013u + 2531011u;
    int32_t expected = static_cast<int32_t>((x >> 16) & 32767u);
    if (i == 0) {
      EXPECT_EQ(expected, 41);
    }
    EXPECT_EQ(draw_random(&rng), expected) << "draw " << i;
  }
  EXPECT_EQ(rng.x, x);
}

// Class 1 has no pixels, so only the side costs decide. The side cost of a
// value depends only on its magnitude (capped at 128) through the table set here.
struct SideCase {
  const char* name;
  int bits_kind;  // 0: every magnitude 1 bit; 1: a bits; 2: 128 - a bits
  int32_t ci, cj, expected_ci, expected_cj;
};

TEST(RefinementPair, SideCostsTiesAndClamping) {
  const SideCase cases[] = {
      {"all equal: the unchanged candidate wins the tie", 0, 7, -3, 7, -3},
      // Cost 2 is reached by n = 8, 11 and 14; the lowest wins: (-3, +2).
      {"towards small magnitudes", 1, 3, 0, 0, 2},
      // n = 32 (+5, -6) is cheapest; 131 is clamped to 128.
      {"clamped at +128", 2, 126, 0, 128, -6},
      {"clamped at -128", 2, -126, 0, -128, 6},
      // Every cheapest candidate only pushes beyond the limits: nothing moves.
      {"clamp cancels both", 2, 128, -128, 128, -128},
  };
  GrayImage img = make_test_image(16, 16, 255);
  for (const SideCase& c : cases) {
    EncoderState s;
    TestCosts costs;
    make_test_state(&s, &costs, img, 2, 6, -1);
    SideCosts side = starting_costs(&s);
    for (int32_t j = 0; j < 16; ++j)
      for (int32_t a = 0; a <= 128; ++a)
        side.coefficient_bits.bits[j][a] = c.bits_kind == 0 ? 1.0 : (c.bits_kind == 1 ? a : 128 - a);
    s.coefficients[1][2] = c.ci;
    s.coefficients[1][4] = c.cj;
    refine_coefficient_pair(&s, side, 1, 2, 4);
    EXPECT_EQ(s.coefficients[1][2], c.expected_ci) << c.name;
    EXPECT_EQ(s.coefficients[1][4], c.expected_cj) << c.name;
    for (int32_t k : {0, 1, 3, 5}) EXPECT_EQ(s.coefficients[1][k], 0) << c.name;
  }
}

// The pair search against a direct evaluation: every candidate's predictor
// applied to every pixel of the class, costed at the pixel's stored level.
// With row_step > 1 only rows that are a multiple of it count, their sum
// scaled by row_step.
int32_t reference_choice(EncoderState* s, const SideCosts& side, int32_t m, int32_t i, int32_t j,
                         int32_t row_step = 1) {
  const bool symbols = !s->codes_pixel_values;
  double best_cost = 0;
  int32_t best = 16;
  std::vector<double> cost(33);
  for (int32_t n = 0; n < 33; ++n) {
    int32_t di = n / 3 - 5, dj = 6 - n / 3 - n % 3;
    std::vector<int32_t> coefs(s->coefficients[m], s->coefficients[m] + s->params.prediction_order);
    coefs[i] += di;
    coefs[j] += dj;
    cost[n] = side.coefficient_bits.bits[side.coef_params[i]][std::min(std::abs(coefs[i]), 128)] +
              side.coefficient_bits.bits[side.coef_params[j]][std::min(std::abs(coefs[j]), 128)];
    double pixels = row_step > 1 ? 0 : cost[n];
    for (int32_t y = 0; y < s->params.height; y += row_step)
      for (int32_t x = 0; x < s->params.width; ++x) {
        if (s->pixel_class[y][x] != m) continue;
        int32_t p = clamp_prediction(predict_pixel(s, coefs.data(), y, x), s->prediction_limit);
        const ProbModel* model = s->level_model[level_row(s, y)[x]];
        int32_t v = s->samples[y][x];
        pixels += symbols ? model->bit_cost[error_symbol(s, v, p >> (s->params.coef_frac_bits - 1))]
                          : model_pixel_cost(s, model, p, v);
      }
    cost[n] = row_step > 1 ? cost[n] + row_step * pixels : pixels;
  }
  best_cost = cost[16];
  for (int32_t n = 0; n < 33; ++n)
    if (cost[n] < best_cost) best_cost = cost[n], best = n;
  return best;
}

TEST(RefinementPair, MatchesADirectSearchInBothRegimes) {
  GrayImage img = make_test_image(24, 24, 255, 11);
  int32_t changes = 0;
  for (bool values : {false, true}) {
    EncoderState s;
    TestCosts costs;
    make_test_state(&s, &costs, img, 2, 12, -1);
    for (int32_t y = 0; y < 24; ++y)
      for (int32_t x = 0; x < 24; ++x) s.pixel_class[y][x] = static_cast<int8_t>(((y / 8) + (x / 8)) % 2);
    s.coefficients[0][0] = 40, s.coefficients[0][1] = 20;
    s.coefficients[1][1] = 50, s.coefficients[1][2] = 10, s.coefficients[1][5] = -4;
    SideCosts side = starting_costs(&s);
    for (int32_t k = 0; k < 12; ++k) side.coef_params[k] = (3 * k) % 16;
    if (values) {
      // Pixel values coded in the window of the prediction (A >= 0).
      s.codes_pixel_values = true;
      for (int32_t p = 0; p <= s.prediction_limit; ++p) s.window_base[p] = static_cast<uint8_t>(255 - (p >> 6));
      for (int32_t l = 0; l < kLevelCount; ++l)
        for (int32_t w = 0; w <= s.params.maxval; ++w) level_window_bits(&costs, l)[w] = 0.003f * w;
    } else {
      // A < 0 in the second stage: the coded symbol is the range-limited
      // folded error, within the model's maxval + 1 symbols.
      s.range_limited_symbols = true;
      for (int32_t l = 0; l < kLevelCount; ++l) std::fill(level_bit_cost(&costs, l) + 256, level_bit_cost(&costs, l) + 511, 1e6f);
    }
    refresh_test_state(&s);
    const int32_t pairs[][3] = {{0, 0, 1}, {0, 1, 0}, {1, 3, 7}, {1, 11, 2}, {0, 5, 6}, {1, 1, 2}, {0, 0, 2}};
    for (auto [m, i, j] : pairs) {
      int32_t n = reference_choice(&s, side, m, i, j);
      int32_t ci = s.coefficients[m][i], cj = s.coefficients[m][j];
      std::vector<int32_t> other(s.coefficients[1 - m], s.coefficients[1 - m] + 12);
      refine_coefficient_pair(&s, side, m, i, j);
      EXPECT_EQ(s.coefficients[m][i], std::clamp(ci + n / 3 - 5, -128, 128)) << values << " " << m << i << j;
      EXPECT_EQ(s.coefficients[m][j], std::clamp(cj + 6 - n / 3 - n % 3, -128, 128));
      if (n != 16) ++changes;
      // Predictions of the class follow the new coefficients; the other
      // class is untouched.
      for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 24; ++x)
          ASSERT_EQ(stored_prediction(&s, y, x),
                    clamp_prediction(predict_pixel(&s, s.coefficients[s.pixel_class[y][x]], y, x), s.prediction_limit));
      EXPECT_TRUE(std::equal(other.begin(), other.end(), s.coefficients[1 - m]));
    }
  }
  EXPECT_GT(changes, 3);  // the table exercises real moves, not only ties
}

// A reduced pass (fewer pairs, candidates priced on every second or third
// row) against a replay of its draws through the direct search: the moves
// must apply to every pixel of the class, rows priced or not.
TEST(RefineCoefficients, ReducedSearchMatchesAReplay) {
  GrayImage img = make_test_image(32, 24, 255, 5);
  int32_t moves = 0;
  for (RefinementSearch search : {RefinementSearch{2, 2}, RefinementSearch{3, 3}, RefinementSearch{0, 2}}) {
    EncoderState s, replay;
    TestCosts costs, replay_costs;
    for (auto [state, c] : {std::pair{&s, &costs}, std::pair{&replay, &replay_costs}}) {
      make_test_state(state, c, img, 3, 6, -1);
      // Classes in 2 x 2 blocks and stripes, so runs start at odd columns too.
      for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 32; ++x)
          state->pixel_class[y][x] = static_cast<int8_t>(((y / 2) + (x / 2)) % 3 == 0 ? 0 : 1 + (x / 8) % 2);
      set_left_predictors(state);
      refresh_test_state(state);
    }
    const SideCosts side = starting_costs(&s);
    RefinementRandom rng, replay_rng;
    refine_coefficients(&s, side, &rng, search);
    const int32_t pairs = search.pairs > 0 ? search.pairs : 6;
    for (int32_t m = 0; m < 3; ++m)
      for (int32_t pair = 0; pair < pairs; ++pair) {
        int32_t i, j;
        do {
          i = draw_random(&replay_rng) * 6 / 32768;
          j = draw_random(&replay_rng) * 6 / 32768;
        } while (i == j);
        const int32_t n = reference_choice(&replay, side, m, i, j, search.row_step);
        if (n != 16) ++moves;
        replay.coefficients[m][i] = std::clamp(replay.coefficients[m][i] + n / 3 - 5, -128, 128);
        replay.coefficients[m][j] = std::clamp(replay.coefficients[m][j] + 6 - n / 3 - n % 3, -128, 128);
      }
    EXPECT_EQ(rng.x, replay_rng.x) << search.pairs << " " << search.row_step;
    EXPECT_TRUE(std::equal(s.coefficients.cells(), s.coefficients.cells() + s.coefficients.cell_count(),
                           replay.coefficients.cells()))
        << search.pairs << " " << search.row_step;
    EXPECT_TRUE(test_state_is_consistent(&s));
  }
  EXPECT_GT(moves, 3);
}

TEST(RefineCoefficients, SingleCoefficientOnlyRefreshes) {
  GrayImage img = make_test_image(16, 16, 255, 3);
  EncoderState s;
  TestCosts costs;
  make_test_state(&s, &costs, img, 2, 1, -1);
  s.coefficients[0][0] = 50;
  s.coefficients[1][0] = 70;
  RefinementRandom rng;
  double cost = refine_coefficients(&s, starting_costs(&s), &rng);
  EXPECT_EQ(s.coefficients[0][0], 50);
  EXPECT_EQ(s.coefficients[1][0], 70);
  EXPECT_EQ(rng.x, 1u);
  EXPECT_TRUE(test_state_is_consistent(&s));
  EXPECT_DOUBLE_EQ(cost, test_image_cost(&s));
}

TEST(RefineCoefficients, TwoRunsGiveTheSameCoefficients) {
  GrayImage img = make_test_image(32, 24, 255, 8);
  std::vector<int32_t> results[2];
  uint32_t generator[2];
  for (int run = 0; run < 2; ++run) {
    EncoderState s;
    TestCosts costs;
    make_test_state(&s, &costs, img, 3, 6, -1);
    for (int32_t y = 0; y < 24; ++y)
      for (int32_t x = 0; x < 32; ++x) s.pixel_class[y][x] = static_cast<int8_t>((x / 8) % 3);
    set_left_predictors(&s);
    refresh_test_state(&s);
    RefinementRandom rng;
    double cost = refine_coefficients(&s, starting_costs(&s), &rng);
    EXPECT_TRUE(test_state_is_consistent(&s));
    EXPECT_DOUBLE_EQ(cost, test_image_cost(&s));
    results[run].assign(s.coefficients.cells(), s.coefficients.cells() + s.coefficients.cell_count());
    generator[run] = rng.x;
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(generator[0], generator[1]);
  EncoderState fresh;
  TestCosts costs;
  make_test_state(&fresh, &costs, img, 3, 6, -1);
  set_left_predictors(&fresh);
  EXPECT_FALSE(std::equal(results[0].begin(), results[0].end(), fresh.coefficients.cells()));
}

}  // namespace
