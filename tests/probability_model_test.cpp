#include "common/probability_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace vexa;

namespace {

struct SetConfig {
  int32_t shapes;
  int32_t accuracy;
  int32_t value_count;
  bool huffman_widths;
};

ModelSet make_set(const SetConfig& c, const int32_t* chosen = nullptr) {
  ModelSet set;
  create_model_set(&set, kLevelCount, c.shapes, c.accuracy, chosen,
                   c.huffman_widths ? kModelWidthsHuffman : kModelWidthsRange, c.value_count);
  return set;
}

uint32_t total_of(const ProbModel& r) { return r.cum_freqs[r.symbol_count]; }

// Frequencies computed once by this implementation (and cross-checked against
// an independent evaluation of the same steps). A change of compiler flags,
// math library or operation order that moves any of them breaks files
// written by one build and read by another.
struct FixedFrequency {
  SetConfig config;
  int32_t level, column, submodel;
  uint32_t total;
  std::vector<std::pair<int32_t, uint32_t>> freqs;  // (symbol, frequency)
};

TEST(ProbabilityModel, FrequenciesMatchFixedValues) {
  const SetConfig defaults{16, 3, 256, false};
  const SetConfig one_sided{1, -1, 256, true};
  const SetConfig whole_pel{4, 0, 101, false};
  const std::vector<FixedFrequency> cases = {
      {defaults, 0, 0, 0, 1048577, {{0, 1}, {254, 5}, {255, 1048057}, {256, 5}}},
      {defaults, 3, 11, 0, 1048575, {{254, 176277}, {255, 694449}, {256, 176277}}},
      {defaults, 5, 7, 3, 1048576, {{253, 121978}, {254, 312348}, {255, 361085}, {256, 161668}, {258, 8467}}},
      {defaults, 9, 15, 5, 1048577, {{255, 78824}, {256, 78242}, {300, 1}}},
      {defaults, 15, 2, 7, 1048581, {{0, 5}, {255, 42382}, {256, 35296}, {400, 66}, {510, 5}}},
      {one_sided, 0, 0, 0, 1048576, {{0, 398506}, {1, 335195}, {2, 199474}, {3, 83985}, {255, 1}}},
      {one_sided, 7, 0, 0, 1048574, {{0, 72114}, {1, 71827}, {5, 65275}, {20, 14642}}},
      {one_sided, 15, 0, 0, 1048572, {{0, 9488}, {100, 4982}, {255, 145}}},
      {whole_pel, 2, 1, 0, 1048575, {{99, 173235}, {100, 700301}, {101, 173235}, {102, 804}}},
      {whole_pel, 12, 3, 0, 1048580, {{0, 1}, {100, 29880}, {150, 1}}},
  };
  for (const FixedFrequency& c : cases) {
    SCOPED_TRACE(testing::Message() << "V=" << c.config.shapes << " A=" << c.config.accuracy << " level "
                                    << c.level << " column " << c.column << " sub-model " << c.submodel);
    ModelSet set = make_set(c.config);
    const ProbModel& r = set.entry(c.level, c.column)[c.submodel];
    EXPECT_EQ(total_of(r), c.total);
    for (auto [k, f] : c.freqs) EXPECT_EQ(r.freqs[k], f) << "symbol " << k;
  }
}

TEST(ProbabilityModel, InvariantsOfEverySet) {
  const std::vector<SetConfig> configs = {
      {16, 3, 256, false}, {1, 0, 256, false}, {3, -1, 256, true}, {2, 6, 101, false},
      {5, 2, 2, false},    {4, -1, 2, false},
  };
  for (const SetConfig& c : configs) {
    SCOPED_TRACE(testing::Message() << "V=" << c.shapes << " A=" << c.accuracy << " Z=" << c.value_count);
    ModelSet set = make_set(c);
    for (int64_t n = 0; n < set.records.size; ++n) attach_costs(&set, &set.records[n]);
    const bool two_sided = c.accuracy >= 0;
    const int32_t symbols = two_sided ? 2 * c.value_count - 1 : c.value_count;
    const int32_t submodels = two_sided ? 1 << c.accuracy : 1;
    ASSERT_EQ(set.records.size, int64_t{kLevelCount} * c.shapes * submodels);
    for (int64_t n = 0; n < set.records.size; ++n) {
      const ProbModel& r = set.records[n];
      ASSERT_EQ(r.symbol_count, symbols);
      ASSERT_EQ(r.column, (n / submodels) % c.shapes);
      ASSERT_NE(r.bit_cost, nullptr);
      ASSERT_EQ(r.window_bits, r.bit_cost + symbols);
      ASSERT_EQ(r.cum_freqs[0], 0u);
      for (int32_t k = 0; k < symbols; ++k) {
        ASSERT_GE(r.freqs[k], 1u);
        ASSERT_EQ(r.cum_freqs[k + 1], r.cum_freqs[k] + r.freqs[k]);
      }
      // Each symbol's rounding moves the total by at most one half.
      ASSERT_LE(std::abs(static_cast<double>(total_of(r)) - kFrequencyBudget), symbols / 2.0 + 1.0);
      if (two_sided && n % submodels == 0) {
        // Sub-model 0 is centred on symbol maxval and mirrored exactly.
        const int32_t centre = c.value_count - 1;
        for (int32_t d = 1; d <= centre; ++d) ASSERT_EQ(r.freqs[centre - d], r.freqs[centre + d]);
      }
      if (!two_sided) {
        // Folded symbols move away from the prediction.
        for (int32_t k = 1; k < symbols; ++k) ASSERT_LE(r.freqs[k], r.freqs[k - 1]);
      }
    }
  }
}

// The scale eta gives each shape the level's width: away from the narrowest
// levels (coarse bins) and the widest (truncation), the variance of the
// discrete model above its floor of one is sigma^2 plus the bin's 1/12.
TEST(ProbabilityModel, ShapesHaveTheLevelWidth) {
  ModelSet set = make_set({16, 0, 256, false});
  for (int32_t level = 8; level <= 12; ++level) {
    const double sigma = kModelWidthsRange[level];
    for (int32_t j = 4; j < 16; ++j) {  // beta = 1.0 .. 3.2
      const ProbModel& r = *set.entry(level, j);
      double mass = 0.0, moment = 0.0;
      for (int32_t k = 0; k < r.symbol_count; ++k) {
        double f = r.freqs[k] - 1.0, d = k - 255.0;
        mass += f;
        moment += f * d * d;
      }
      EXPECT_NEAR(moment / mass / (sigma * sigma + 1.0 / 12.0), 1.0, 0.03) << "level " << level << " shape " << j;
    }
  }
}

TEST(ProbabilityModel, DecoderSetEqualsEncoderColumns) {
  const int32_t chosen[kLevelCount] = {0, 15, 7, 3, 8, 1, 14, 2, 9, 6, 11, 4, 13, 5, 12, 10};
  for (int32_t accuracy : {3, -1}) {
    SCOPED_TRACE(accuracy);
    const SetConfig c{16, accuracy, 256, accuracy < 0};
    ModelSet encoder = make_set(c);
    ModelSet decoder = make_set(c, chosen);
    ASSERT_EQ(decoder.columns, 1);
    for (int32_t l = 0; l < kLevelCount; ++l) EXPECT_EQ(&decoder.shape(l, 0), &encoder.shape(l, chosen[l])) << l;
    for (int32_t l = 0; l < kLevelCount; ++l)
      for (int32_t i = 0; i < encoder.submodels; ++i) {
        const ProbModel& e = encoder.entry(l, chosen[l])[i];
        const ProbModel& d = decoder.entry(l, 0)[i];
        EXPECT_EQ(d.column, 0);
        EXPECT_EQ(d.bit_cost, nullptr);
        ASSERT_EQ(d.symbol_count, e.symbol_count);
        for (int32_t k = 0; k <= e.symbol_count; ++k) ASSERT_EQ(d.cum_freqs[k], e.cum_freqs[k]) << l << " " << k;
      }
  }
}

// With one shape every level uses the Gaussian, which is also shape 4 of 8
// (beta = 3.2 * 5 / 8 = 2 exactly).
TEST(ProbabilityModel, SingleShapeIsTheGaussian) {
  ModelSet single = make_set({1, 2, 256, false});
  ModelSet eight = make_set({8, 2, 256, false});
  for (int32_t l = 0; l < kLevelCount; ++l)
    for (int32_t i = 0; i < 4; ++i) {
      const ProbModel& a = single.entry(l, 0)[i];
      const ProbModel& b = eight.entry(l, 4)[i];
      for (int32_t k = 0; k < a.symbol_count; ++k) ASSERT_EQ(a.freqs[k], b.freqs[k]) << l << " " << i << " " << k;
    }
}

TEST(ProbabilityModel, LogGammaIsAccurate) {
  for (double x = 0.05; x < 40.0; x *= 1.3) EXPECT_NEAR(log_gamma(x), std::lgamma(x), 1e-11 * (1.0 + std::abs(std::lgamma(x)))) << x;
  EXPECT_NEAR(log_gamma(0.5), 0.5 * std::log(std::acos(-1.0)), 1e-12);
}

// The window's symbol x + m of sub-model f sits at x + m - maxval + f / S, so
// m - maxval + f / S must be minus the prediction p / 2^P rounded to 1/S, with
// an exact half rounding the prediction down.
TEST(ProbabilityModel, WindowFollowsThePrediction) {
  struct Case {
    int32_t maxval, frac_bits, accuracy;
  };
  for (Case c : {Case{255, 6, 3}, Case{255, 6, 0}, Case{255, 6, 6}, Case{100, 4, 2}, Case{1, 1, 1}, Case{1, 3, 0}}) {
    SCOPED_TRACE(testing::Message() << "maxval " << c.maxval << " P " << c.frac_bits << " A " << c.accuracy);
    const int32_t maxpred = c.maxval << c.frac_bits;
    const int32_t S = 1 << c.accuracy;
    const int32_t step = 1 << (c.frac_bits - c.accuracy);  // prediction units per 1/S
    for (int32_t p = 0; p <= maxpred; ++p) {
      Window w = locate_window(p, c.maxval, c.frac_bits, c.accuracy);
      ASSERT_GE(w.base, 0);
      ASSERT_LE(w.base, c.maxval);
      ASSERT_GE(w.submodel, 0);
      ASSERT_LT(w.submodel, S);
      // Position of the model's centre in prediction units, and its distance
      // to the prediction: at most half a step, an exact half only upwards.
      int32_t centre = ((c.maxval - w.base) * S - w.submodel) * step;
      int32_t diff = p - centre;
      ASSERT_TRUE((-step / 2 < diff && diff <= step / 2) || (step == 1 && diff == 0)) << "p " << p;
    }
    Window lowest = locate_window(0, c.maxval, c.frac_bits, c.accuracy);
    EXPECT_EQ(lowest.base, c.maxval);
    EXPECT_EQ(lowest.submodel, 0);
    Window highest = locate_window(maxpred, c.maxval, c.frac_bits, c.accuracy);
    EXPECT_EQ(highest.base, 0);
    EXPECT_EQ(highest.submodel, 0);
  }
  // A = 0, P = 6: prediction 100.5 rounds down to 100, 100.5 + 1/64 up to 101.
  EXPECT_EQ(locate_window(100 * 64 + 32, 255, 6, 0).base, 155);
  EXPECT_EQ(locate_window(100 * 64 + 33, 255, 6, 0).base, 154);
  // A = 3, P = 6: 4/64 is half of 1/8 and goes to 0; 5/64 to 1/8.
  Window half = locate_window(4, 255, 6, 3);
  EXPECT_EQ(half.base, 255);
  EXPECT_EQ(half.submodel, 0);
  Window above = locate_window(5, 255, 6, 3);
  EXPECT_EQ(above.base, 254);
  EXPECT_EQ(above.submodel, 7);
  // A = P: every fractional position has its own sub-model, q = maxpred - p.
  Window exact = locate_window(64 * 200 + 13, 255, 6, 6);
  EXPECT_EQ(exact.base, 54);
  EXPECT_EQ(exact.submodel, 64 - 13);
}

}  // namespace

namespace {

// A set made on demand holds nothing until asked; what it makes, alone or
// after its costs are attached, is what the set made at once holds, record
// for record.
TEST(ProbabilityModel, OnDemandSetMakesTheSameRecords) {
  struct Case {
    int32_t shapes, accuracy, value_count;
  };
  for (const Case c : {Case{8, 2, 256}, Case{8, 3, 70}, Case{4, -1, 17}, Case{1, 0, 2}}) {
    SCOPED_TRACE(testing::Message() << "V=" << c.shapes << " A=" << c.accuracy << " Z=" << c.value_count);
    ModelSet whole, lazy;
    create_model_set(&whole, kLevelCount, c.shapes, c.accuracy, nullptr, kModelWidthsRange, c.value_count);
    create_model_set(&lazy, kLevelCount, c.shapes, c.accuracy, nullptr, kModelWidthsRange, c.value_count, false, false,
                     true);
    ASSERT_EQ(lazy.records.size, whole.records.size);
    for (int32_t l = 0; l < kLevelCount; ++l)
      for (int32_t v = 0; v < c.shapes; ++v) {
        EXPECT_FALSE(has_models(lazy, l, v));
        EXPECT_EQ(lazy.entry(l, v)->freqs, nullptr);
        EXPECT_EQ(lazy.entry(l, v)->column, v);
      }
    // Some before the costs are attached, the rest after.
    const int32_t early_level = 3, early_column = c.shapes - 1;
    ensure_models(&lazy, early_level, early_column);
    EXPECT_TRUE(has_models(lazy, early_level, early_column));
    EXPECT_EQ(lazy.entry(early_level, early_column)->bit_cost, nullptr);
    attach_set_costs(&lazy);
    attach_set_costs(&whole);
    for (int32_t l = 0; l < kLevelCount; ++l)
      for (int32_t v = 0; v < c.shapes; ++v) {
        ensure_models(&lazy, l, v);
        ensure_models(&lazy, l, v);  // a second time changes nothing
        for (int32_t i = 0; i < whole.submodels; ++i) {
          const ProbModel& a = lazy.entry(l, v)[i];
          const ProbModel& b = whole.entry(l, v)[i];
          ASSERT_EQ(a.symbol_count, b.symbol_count);
          ASSERT_EQ(a.column, b.column);
          // The cache shares one build of a key, so the arrays are the same ones.
          ASSERT_EQ(a.freqs, b.freqs) << l << " " << v << " " << i;
          ASSERT_EQ(a.cum_freqs, b.cum_freqs);
          ASSERT_EQ(a.bit_cost, b.bit_cost);
          ASSERT_EQ(a.window_bits, b.window_bits);
          ASSERT_NE(a.bit_cost, nullptr);
        }
      }
  }
}

}  // namespace
