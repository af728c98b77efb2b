#include "encoder/threshold_optimisation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "common/prediction.h"
#include "common/thread_pool.h"
#include "encoder/cost_model.h"
#include "encoder/encoder_setup.h"
#include "encoder/predictor_design.h"
#include "format/thresholds.h"
#include "test_util.h"

using namespace vexa;

namespace {

constexpr int kRow = 514;

// Cost of a pixel at context value c and level u, for a few populated values.
struct PopulatedCosts {
  std::vector<int> contexts;              // increasing
  std::vector<std::vector<double>> cost;  // [index of context][level]
};

std::vector<double> prefix_table(const PopulatedCosts& pc) {
  std::vector<double> F(16 * kRow, 0.0);
  for (size_t n = 0; n < pc.contexts.size(); ++n)
    for (int u = 0; u < 16; ++u) F[u * kRow + pc.contexts[n] + 1] += pc.cost[n][u];
  for (int u = 0; u < 16; ++u)
    for (int i = 1; i < kRow; ++i) F[u * kRow + i] += F[u * kRow + i - 1];
  return F;
}

int level_of(const int32_t t[16], int c) {
  int g = 0;
  while (!(c < t[g])) ++g;
  return g;
}

double pixel_cost_of(const PopulatedCosts& pc, const int32_t t[16]) {
  double sum = 0;
  for (size_t n = 0; n < pc.contexts.size(); ++n) sum += pc.cost[n][level_of(t, pc.contexts[n])];
  return sum;
}

// Smallest cost over every non-decreasing assignment of levels to the
// populated context values; with free thresholds any such assignment is
// realisable.
double brute_force_minimum(const PopulatedCosts& pc) {
  double best = std::numeric_limits<double>::infinity();
  std::function<void(size_t, int, double)> walk = [&](size_t n, int lowest, double sum) {
    if (n == pc.contexts.size()) {
      best = std::min(best, sum);
      return;
    }
    for (int u = lowest; u < 16; ++u) walk(n + 1, u, sum + pc.cost[n][u]);
  };
  walk(0, 0, 0.0);
  return best;
}

void expect_valid(const int32_t t[16]) {
  EXPECT_GE(t[0], 0);
  for (int g = 1; g < 16; ++g) EXPECT_LE(t[g - 1], t[g]);
  EXPECT_EQ(t[15], 513);
}

TEST(ThresholdProgramme, ClassWithoutPixelsPutsEverythingInLevelZero) {
  std::vector<double> F(16 * kRow, 0.0);
  // Zero side costs, and a constant one: every candidate ties and k = i wins.
  for (double side : {0.0, 1.0}) {
    std::vector<double> tc(kRow, side);
    int32_t t[16];
    optimise_class_thresholds(F.data(), tc.data(), t);
    for (int g = 0; g < 16; ++g) EXPECT_EQ(t[g], 513) << "side " << side << " g " << g;
  }
}

TEST(ThresholdProgramme, MatchesBruteForceOnFewContextValues) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 40; ++trial) {
    PopulatedCosts pc;
    int n = 1 + trial % 4;
    std::vector<int> pool = {0, 1, 37, 100, 101, 256, 400, 511, 512};
    std::shuffle(pool.begin(), pool.end(), rng);
    pc.contexts.assign(pool.begin(), pool.begin() + n);
    std::sort(pc.contexts.begin(), pc.contexts.end());
    for (int k = 0; k < n; ++k) {
      std::vector<double> row(16);
      // Small integers: every sum is exact, and ties are frequent.
      for (double& c : row) c = static_cast<double>(rng() % 6);
      pc.cost.push_back(row);
    }
    std::vector<double> F = prefix_table(pc);
    std::vector<double> free_tc(kRow, 0.0), constant_tc(kRow, 1.0);
    int32_t t_free[16], t_constant[16];
    optimise_class_thresholds(F.data(), free_tc.data(), t_free);
    optimise_class_thresholds(F.data(), constant_tc.data(), t_constant);
    expect_valid(t_free);
    double best = brute_force_minimum(pc);
    EXPECT_EQ(pixel_cost_of(pc, t_free), best) << "trial " << trial;
    // A constant side cost charges every solution the same 30 units, so the
    // general programme must make exactly the same choices.
    for (int g = 0; g < 16; ++g) EXPECT_EQ(t_constant[g], t_free[g]) << "trial " << trial << " g " << g;
  }
}

TEST(ThresholdProgramme, TiesKeepTheLowerLevelAndTheSmallestStart) {
  // One pixel at context 100, free at levels 3 and 7 and 1 elsewhere: level 3
  // takes it and, since every start ties, starts at 0.
  PopulatedCosts pc{{100}, {std::vector<double>(16, 1.0)}};
  pc.cost[0][3] = pc.cost[0][7] = 0.0;
  std::vector<double> F = prefix_table(pc);
  std::vector<double> tc(kRow, 0.0);
  int32_t t[16];
  optimise_class_thresholds(F.data(), tc.data(), t);
  const int32_t expected[16] = {0, 0, 0, 513, 513, 513, 513, 513, 513, 513, 513, 513, 513, 513, 513, 513};
  for (int g = 0; g < 16; ++g) EXPECT_EQ(t[g], expected[g]) << g;
}

TEST(ThresholdProgramme, SideCostsCanOutweighASplit) {
  // Context 100 is cheapest at level 3, context 300 at level 5.
  PopulatedCosts pc{{100, 300}, {std::vector<double>(16, 5.0), std::vector<double>(16, 5.0)}};
  pc.cost[0][3] = 0, pc.cost[1][3] = 1;
  pc.cost[0][5] = 2, pc.cost[1][5] = 0;
  std::vector<double> F = prefix_table(pc);
  int32_t t[16];

  std::vector<double> tc(kRow, 0.0);
  optimise_class_thresholds(F.data(), tc.data(), t);
  expect_valid(t);
  EXPECT_EQ(level_of(t, 100), 3);
  EXPECT_EQ(level_of(t, 300), 5);

  // Widths other than 0 and 513 now cost 1000: one level must take all
  // values, and level 3 (total 1) beats level 5 (total 2).
  for (int d = 1; d < 513; ++d) tc[d] = 1000.0;
  optimise_class_thresholds(F.data(), tc.data(), t);
  const int32_t expected[16] = {0, 0, 0, 513, 513, 513, 513, 513, 513, 513, 513, 513, 513, 513, 513, 513};
  for (int g = 0; g < 16; ++g) EXPECT_EQ(t[g], expected[g]) << g;
}

TEST(ThresholdProgramme, SideCostChargesThePreviousLevelWidthAgain) {
  // Every non-empty level costs 1. One pixel at context 100 costs 0.6 at
  // level 0, 0 at level 1 and 10 elsewhere. Placing level 1 over 0..512
  // costs 1 (its own width) against 0.6 + 1 for level 0, so level 1 wins; its
  // width is charged a second time only when level 2 is placed, after the
  // choice. A reading that left out the previous level's width would keep
  // level 0 (0.6 against 1).
  PopulatedCosts pc{{100}, {std::vector<double>(16, 10.0)}};
  pc.cost[0][0] = 0.6, pc.cost[0][1] = 0.0;
  std::vector<double> F = prefix_table(pc);
  std::vector<double> tc(kRow, 1.0);
  tc[0] = 0.0;
  int32_t t[16];
  optimise_class_thresholds(F.data(), tc.data(), t);
  EXPECT_EQ(t[0], 0);
  for (int g = 1; g < 16; ++g) EXPECT_EQ(t[g], 513) << g;
}

EncoderState designed_state(int32_t size, int32_t classes, int32_t shapes) {
  GrayImage img = make_test_image(size, size, 255, 3);
  EncoderOptions opts;
  opts.classes = classes;
  opts.order = 12;
  opts.shapes = shapes;
  EncoderState s;
  set_up_encoder(&s, view_of(img), opts);
  s.stage = 1;
  fit_predictors(&s, false);
  return s;
}

TEST(TuneThresholds, StageOneLeavesModelsAndFillsLevels) {
  // An 8 x 8 image with 14 classes: only class 0 has pixels.
  EncoderState s = designed_state(8, 14, 4);
  ProbModel* before[16];
  for (int u = 0; u < 16; ++u) before[u] = s.level_model[u];
  double cost = tune_thresholds(&s, starting_costs(&s));
  for (int32_t m = 0; m < 14; ++m) {
    expect_valid(s.thresholds[m]);
    for (int c = 0; c <= 512; ++c) ASSERT_EQ(s.level_of_context[m][c], level_of(s.thresholds[m], c));
  }
  for (int32_t m = 1; m < 14; ++m)
    for (int g = 0; g < 16; ++g) EXPECT_EQ(s.thresholds[m][g], 513);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(level_row(&s, y)[x], s.level_of_context[0][s.contexts[y][x]]);
  for (int u = 0; u < 16; ++u) EXPECT_EQ(s.level_model[u], before[u]);
  EXPECT_DOUBLE_EQ(cost, image_cost(&s));
}

TEST(TuneThresholds, MatchesAPlainPassPerClass) {
  // The prefix table built the plain way, one class at a time; more classes
  // than one pass over the image gathers, and on threads too.
  struct Case {
    int32_t size, classes, threads;
  };
  for (const Case& c : {Case{32, 3, 1}, Case{64, 40, 1}, Case{64, 40, 3}}) {
    SCOPED_TRACE(testing::Message() << c.classes << " classes, " << c.threads << " threads");
    EncoderState s = designed_state(c.size, c.classes, 4);
    const Array2D<int16_t>& coded = coded_values(&s);
    std::vector<std::vector<int32_t>> expected;
    for (int32_t m = 0; m < c.classes; ++m) {
      std::vector<double> F(16 * kRow, 0.0);
      for (int32_t y = 0; y < c.size; ++y)
        for (int32_t x = 0; x < c.size; ++x) {
          if (s.pixel_class[y][x] != m) continue;
          int32_t p = stored_prediction(&s, y, x);
          for (int u = 0; u < 16; ++u)
            F[u * kRow + s.contexts[y][x] + 1] += model_pixel_cost(&s, s.level_model[u], p, coded[y][x]);
        }
      for (int u = 0; u < 16; ++u)
        for (int i = 1; i < kRow; ++i) F[u * kRow + i] += F[u * kRow + i - 1];
      std::vector<double> tc(kRow, 0.0);
      std::vector<int32_t> t(16);
      optimise_class_thresholds(F.data(), tc.data(), t.data());
      expected.push_back(t);
    }
    ThreadPool pool(c.threads);
    s.pool = &pool;
    tune_thresholds(&s, starting_costs(&s));
    s.pool = nullptr;
    for (int32_t m = 0; m < c.classes; ++m)
      EXPECT_EQ(std::vector<int32_t>(s.thresholds[m], s.thresholds[m] + 16), expected[m]) << "class " << m;
  }
}

TEST(TuneThresholds, NeverWorseThanTheCurrentThresholds) {
  // With zero side costs the programme is exact, so re-tuning a class map
  // cannot raise the cost the levels give.
  EncoderState s = designed_state(32, 3, 4);
  double before = image_cost(&s);
  double after = tune_thresholds(&s, starting_costs(&s));
  EXPECT_LE(after, before + 1e-6 * std::fabs(before));
  double again = tune_thresholds(&s, starting_costs(&s));
  EXPECT_NEAR(again, after, 1e-9 * std::fabs(after));
}

TEST(TuneThresholds, StageTwoChoosesTheCheapestShape) {
  EncoderState s = designed_state(32, 2, 4);
  prepare_model_costs(&s);
  compute_predictions(&s);
  refresh_contexts_and_cost(&s);
  s.stage = 2;
  double cost = tune_thresholds(&s, starting_costs(&s));
  EXPECT_NEAR(cost, image_cost(&s), 1e-9 * cost);
  bool used[16] = {};
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 32; ++x) used[level_row(&s, y)[x]] = true;
  for (int u = 0; u < 16; ++u) {
    if (!used[u]) {
      EXPECT_EQ(s.level_model[u], s.model_set.entry(u, 0)) << "unused level " << u;
      continue;
    }
    // Swapping in any other shape for this level alone cannot be cheaper.
    ProbModel* chosen = s.level_model[u];
    for (int32_t v = 0; v < 4; ++v) {
      s.level_model[u] = s.model_set.entry(u, v);
      EXPECT_GE(image_cost(&s), cost - 1e-9 * cost) << "level " << u << " shape " << v;
    }
    s.level_model[u] = chosen;
  }
}

// Both stages on several threads against one: the same thresholds, levels,
// chosen shapes and the same bits of the cost, on an image of 104 rows (the
// bands of rows of the shape pass end inside it, the last one short).
TEST(TuneThresholds, EveryThreadCountGivesTheSameResult) {
  struct Case {
    int32_t stage, classes, shapes;
  };
  for (const Case c : {Case{1, 3, 4}, Case{2, 3, 4}, Case{2, 5, 1}, Case{2, 2, 7}}) {
    auto tuned = [&](int32_t threads, std::vector<int32_t>* thresholds, std::vector<int8_t>* levels,
                     std::vector<int32_t>* shapes) {
      EncoderState s = designed_state(104, c.classes, c.shapes);
      ThreadPool pool(threads);
      s.pool = &pool;
      if (c.stage == 2) {
        prepare_model_costs(&s);
        compute_predictions(&s);
        refresh_contexts_and_cost(&s);
        s.stage = 2;
      }
      const double cost = tune_thresholds(&s, starting_costs(&s));
      for (int32_t m = 0; m < c.classes; ++m) thresholds->insert(thresholds->end(), s.thresholds[m], s.thresholds[m] + 16);
      for (int32_t y = 0; y < 104; ++y)
        for (int32_t x = 0; x < 104; ++x) levels->push_back(static_cast<int8_t>(level_row(&s, y)[x]));
      // The shape of each level's model (each state has a set of its own).
      for (int u = 0; u < 16; ++u)
        for (int32_t v = 0; v < c.shapes; ++v)
          if (s.level_model[u] == s.model_set.entry(u, v)) shapes->push_back(v);
      s.pool = nullptr;
      return cost;
    };
    std::vector<int32_t> t1;
    std::vector<int8_t> l1;
    std::vector<int32_t> m1;
    const double one = tuned(1, &t1, &l1, &m1);
    for (int32_t threads : {2, 3, 8}) {
      std::vector<int32_t> t;
      std::vector<int8_t> l;
      std::vector<int32_t> m;
      const double cost = tuned(threads, &t, &l, &m);
      SCOPED_TRACE(testing::Message() << "stage " << c.stage << ", " << c.classes << " classes, " << c.shapes
                                      << " shapes, " << threads << " threads");
      EXPECT_EQ(std::memcmp(&cost, &one, sizeof cost), 0) << cost << " against " << one;
      EXPECT_EQ(t, t1);
      EXPECT_EQ(l, l1);
      EXPECT_EQ(m, m1);
    }
  }
}

}  // namespace

// The tuned level step against its plain form: the same starts and the same
// bits of D, on costs with many ties, signed zeros, infinities and NaNs, and
// on threshold costs that end in a run of one value, as a geometric model's
// do (the far candidates then share one sum for every end position).
TEST(ThresholdProgramme, TunedLevelStepMakesThePlainStepsChoices) {
  struct Case {
    const char* name;
    int values;        // costs drawn from 0..values-1 (small: many ties)
    double scale;      // then multiplied by this
    bool specials;     // some -0.0, +inf and NaN among them
    int32_t bottom;    // lowest end position computed
    int32_t flat;      // tc(d) equal for every d >= flat (0: drawn throughout)
    double flat_cost;  // that value
  };
  const Case cases[] = {
      {"ties", 3, 1.0, false, 0, 0, 0.0},
      {"integers", 50, 1.0, false, 0, 0, 0.0},
      {"fractions", 1000, 1e-3, false, 0, 0, 0.0},
      {"specials", 4, 1.0, true, 0, 0, 0.0},
      {"last level only", 20, 0.5, false, 513, 0, 0.0},
      {"upper half", 7, 0.25, true, 300, 0, 0.0},
      {"flat from 1", 5, 1.0, false, 0, 1, 2.0},
      {"flat from 2, ties", 3, 1.0, false, 0, 2, 1.0},
      {"flat from 53", 40, 0.5, false, 0, 53, 13.991},
      {"flat from 209", 1000, 1e-3, false, 0, 209, 15.9887},
      {"flat from 512", 30, 1.0, false, 0, 512, 7.0},
      {"flat from 513", 30, 1.0, false, 0, 513, 7.0},
      {"flat, specials", 4, 1.0, true, 0, 100, 3.0},
      {"flat at minus zero", 3, 1.0, true, 0, 60, -0.0},
      {"flat at infinity", 6, 1.0, false, 0, 70, std::numeric_limits<double>::infinity()},
      {"flat, last level only", 20, 0.5, false, 513, 105, 14.9891},
      {"flat, upper half", 7, 0.25, true, 300, 40, 4.0},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    for (int trial = 0; trial < 6; ++trial) {
      auto draw = [&] {
        if (c.specials) {
          const unsigned r = rng() % 16;
          if (r == 0) return -0.0;
          if (r == 1) return std::numeric_limits<double>::infinity();
          if (r == 2) return std::numeric_limits<double>::quiet_NaN();
        }
        return static_cast<double>(rng() % c.values) * c.scale;
      };
      std::vector<double> D(kRow), F(kRow), tc(kRow);
      std::vector<int32_t> start_prev(kRow);
      for (int k = 0; k < kRow; ++k) {
        D[k] = draw();
        F[k] = draw();
        tc[k] = c.flat > 0 && k >= c.flat ? c.flat_cost : draw();
        start_prev[k] = static_cast<int32_t>(rng() % (k + 1));
      }
      // A drawn cost just below the run may equal it, or be +0 beside -0.
      if (c.flat > 1 && trial % 2 == 1) tc[c.flat - 1] = c.flat_cost == 0.0 ? 0.0 : c.flat_cost;
      std::vector<double> D_plain = D, D_tuned = D;
      std::vector<int32_t> s_plain(kRow, -1), s_tuned(kRow, -1);
      place_threshold_level_plain(D_plain.data(), F.data(), tc.data(), start_prev.data(), s_plain.data(), 513,
                                  c.bottom);
      place_threshold_level(D_tuned.data(), F.data(), tc.data(), start_prev.data(), s_tuned.data(), 513, c.bottom);
      for (int i = 0; i < kRow; ++i) {
        ASSERT_EQ(s_tuned[i], s_plain[i]) << c.name << " trial " << trial << " i " << i;
        ASSERT_EQ(std::memcmp(&D_tuned[i], &D_plain[i], sizeof(double)), 0)
            << c.name << " trial " << trial << " i " << i << ": " << D_tuned[i] << " vs " << D_plain[i];
      }
    }
  }
}

// The same on the threshold costs the encoder prices with: every parameter of
// both modes (range coding's end in runs of one value of every length,
// Huffman's Rice codes in none), with level costs of few values.
TEST(ThresholdProgramme, TunedLevelStepOnEveryParametersCosts) {
  std::mt19937 rng(5);
  for (int huffman = 0; huffman < 2; ++huffman) {
    for (int32_t param = 0; param < 16; ++param) {
      std::vector<double> tc(kRow);
      threshold_step_costs(param, huffman != 0, tc.data());
      for (int32_t bottom : {0, 513}) {
        std::vector<double> D(kRow), F(kRow);
        std::vector<int32_t> start_prev(kRow);
        for (int k = 0; k < kRow; ++k) {
          D[k] = static_cast<double>(rng() % 64) * 0.75;
          F[k] = static_cast<double>(rng() % 64) * 0.5;
          start_prev[k] = static_cast<int32_t>(rng() % (k + 1));
        }
        std::vector<double> D_plain = D, D_tuned = D;
        std::vector<int32_t> s_plain(kRow, -1), s_tuned(kRow, -1);
        place_threshold_level_plain(D_plain.data(), F.data(), tc.data(), start_prev.data(), s_plain.data(), 513,
                                    bottom);
        place_threshold_level(D_tuned.data(), F.data(), tc.data(), start_prev.data(), s_tuned.data(), 513, bottom);
        for (int i = 0; i < kRow; ++i) {
          ASSERT_EQ(s_tuned[i], s_plain[i]) << "huffman " << huffman << " param " << param << " i " << i;
          ASSERT_EQ(std::memcmp(&D_tuned[i], &D_plain[i], sizeof(double)), 0)
              << "huffman " << huffman << " param " << param << " i " << i;
        }
      }
    }
  }
}
