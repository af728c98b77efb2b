#include "encoder/class_assignment.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "class_assignment_fixture.h"
#include "test_util.h"

using namespace vexa;

namespace {

// Total of class m on the block, computed pixel by pixel without the module:
// the block's symbols replaced by class m's, contexts from the symbols in
// place, levels from class m's row. Leaves the state as it found it.
double reference_total(EncoderState* s, const TestPass& t, int32_t m, int32_t y0, int32_t x0, int32_t y1,
                       int32_t x1) {
  std::vector<int32_t> kept;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) {
      kept.push_back(s->error_symbols[y][x]);
      s->error_symbols[y][x] = error_symbol_of(s, s->samples[y][x], predict_pixel(s, s->coefficients[m], y, x));
    }
  double sum = 0;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) {
      int32_t p = clamp_prediction(predict_pixel(s, s->coefficients[m], y, x), s->prediction_limit);
      int32_t v = s->codes_pixel_values ? s->samples[y][x] : s->error_symbols[y][x];
      sum += pixel_cost(s, s->level_of_context[m][context_of_pixel(s, y, x)], p, v);
    }
  size_t i = 0;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) s->error_symbols[y][x] = kept[i++];
  return t.costs.rank_bits[t.pass.ranks[m]] + sum;
}

// The class with the cheapest reference total; ties keep the lower class.
int32_t reference_class(EncoderState* s, const TestPass& pass, int32_t y0, int32_t x0, int32_t y1, int32_t x1) {
  double best = 1e8;
  int32_t expected = 0;
  for (int32_t m = 0; m < s->params.class_count; ++m) {
    double t = reference_total(s, pass, m, y0, x0, y1, x1);
    if (t < best) best = t, expected = m;
  }
  return expected;
}

TEST(ClassChoice, TiesKeepTheLowestClassAndNothingBelowTheStartWins) {
  struct Case {
    double rank_bits[4];
    int32_t ranks[4];
    int32_t expected;
  } cases[] = {
      {{5, 1, 1, 3}, {0, 1, 2, 3}, 1},                        // classes 1 and 2 tie: the lower one
      {{1e8 - 64, 1e8 - 64, 1e8 - 64, 1e8 - 64}, {0, 1, 2, 3}, 0},  // every total exactly 1e8
      {{2e8, 1e8 - 64, 1e8, 3e8}, {0, 1, 2, 3}, 0},           // class 1 reaches 1e8 but not below
      {{9, 1, 4, 4}, {3, 2, 1, 0}, 2},                        // each class pays for its rank
  };
  GrayImage img = make_test_image(16, 16, 255);
  for (const Case& c : cases) {
    EncoderState s;
    TestCosts costs;
    make_test_state(&s, &costs, img, 4, 6, -1);
    set_left_predictors(&s);
    make_costs_uniform(&costs, 1.0f);  // 64 pixels cost 64 bits under every class
    refresh_test_state(&s);
    TestPass t;
    begin_test_pass(&s, 8, &t);
    for (int m = 0; m < 4; ++m) t.costs.rank_bits[m] = c.rank_bits[m];
    fill_candidates(&s, &t.pass.cand, 8, 8);
    for (int m = 0; m < 4; ++m) t.pass.ranks[m] = c.ranks[m];
    int32_t got = choose_block_class(&s, &t.pass, 8, 8, 16, 16);
    EXPECT_EQ(got, c.expected);
    // Committed: class, prediction and error symbol of the chosen class, and
    // nothing outside the block.
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < 16; ++x) {
        bool inside = y >= 8 && x >= 8;
        int32_t m = inside ? c.expected : 0;
        ASSERT_EQ(s.pixel_class[y][x], m) << y << "," << x;
        int32_t p = predict_pixel(&s, s.coefficients[m], y, x);
        ASSERT_EQ(stored_prediction(&s, y, x), clamp_prediction(p, s.prediction_limit));
        ASSERT_EQ(s.error_symbols[y][x], error_symbol_of(&s, s.samples[y][x], p));
      }
  }
}

// Five classes of 12 coefficients and distinct rank costs, in one of the two
// regimes: error symbols coded (stage 1, A < 0), or pixel values coded in the
// window that the prediction selects (A >= 0).
void make_choice_state(EncoderState* s, TestCosts* costs, const GrayImage& img, bool values, int32_t b,
                       TestPass* t) {
  make_test_state(s, costs, img, 5, 12, -1);
  for (int32_t m = 0; m < 5; ++m)
    for (int32_t k = 0; k < 12; ++k) s->coefficients[m][k] = ((m * 7 + k * 3) % 11) - 2 + (k < 2 ? 20 : 0);
  begin_test_pass(s, b, t);
  for (int32_t m = 0; m < 5; ++m) t->costs.rank_bits[m] = 0.5 * m;
  if (values) {
    s->codes_pixel_values = true;
    for (int32_t p = 0; p <= s->prediction_limit; ++p) s->window_base[p] = static_cast<uint8_t>((p >> 6) % 256);
    for (int32_t l = 0; l < kLevelCount; ++l)
      for (int32_t w = 0; w <= s->params.maxval; ++w) level_window_bits(costs, l)[w] = 0.01f * w;
  }
  refresh_test_state(s);
}

// The choice is the cheapest total among all classes, in both regimes.
TEST(ClassChoice, PicksTheCheapestTotal) {
  GrayImage img = make_test_image(48, 40, 255, 7);
  for (bool values : {false, true}) {
    EncoderState s;
    TestCosts costs;
    TestPass t;
    make_choice_state(&s, &costs, img, values, 8, &t);
    // Every block of each size in raster order: 8 x 8, and the 2 x 2 and
    // 4 x 4 blocks of the quadtree's lowest levels.
    for (int32_t b : {8, 4, 2}) {
      int32_t mismatches = 0;
      for (int32_t y0 = 0; y0 < s.params.height; y0 += b)
        for (int32_t x0 = 0; x0 < s.params.width; x0 += b) {
          fill_candidates(&s, &t.pass.cand, y0 / 8 * 8, x0 / 8 * 8);
          update_class_ranks(&s, &t.pass, y0, x0, b, s.params.width);
          const int32_t expected = reference_class(&s, t, y0, x0, y0 + b, x0 + b);
          mismatches += choose_block_class(&s, &t.pass, y0, x0, y0 + b, x0 + b) != expected;
        }
      EXPECT_EQ(mismatches, 0) << (values ? "values" : "symbols") << ", size " << b;
    }
  }
}

// A quadrant takes over the costs of its parent's trial where its contexts
// cannot have changed. Walked as the quadtree walks, down to 2 x 2 and in
// coding order, every quadrant still picks the cheapest total computed from
// scratch: inside the image, along its borders and on clipped top blocks.
TEST(ClassChoice, QuadrantsPickTheCheapestTotalAfterTheirParent) {
  GrayImage img = make_test_image(72, 70, 255, 9);
  for (bool values : {false, true}) {
    EncoderState s;
    TestCosts costs;
    TestPass t;
    make_choice_state(&s, &costs, img, values, 32, &t);
    int32_t mismatches = 0, nodes = 0;
    std::function<void(int32_t, int32_t, int32_t, const int32_t*)> visit = [&](int32_t y0, int32_t x0, int32_t b,
                                                                           const int32_t* parent) {
      const int32_t y1 = std::min(y0 + b, s.params.height), x1 = std::min(x0 + b, s.params.width);
      if (y0 >= y1 || x0 >= x1) return;
      update_class_ranks(&s, &t.pass, y0, x0, b, s.params.width);
      const int32_t expected = reference_class(&s, t, y0, x0, y1, x1);
      const int32_t got = parent ? choose_quadrant_class(&s, &t.pass, y0, x0, y1, x1, parent[0], parent[1],
                                                         parent[2], parent[3])
                                 : choose_block_class(&s, &t.pass, y0, x0, y1, x1);
      mismatches += got != expected;
      ++nodes;
      if (b == 2) return;
      const int32_t self[4] = {y0, x0, y1, x1}, h = b / 2;
      visit(y0, x0, h, self);
      visit(y0, x0 + h, h, self);
      visit(y0 + h, x0, h, self);
      visit(y0 + h, x0 + h, h, self);
    };
    for (int32_t y0 = 0; y0 < s.params.height; y0 += 32)
      for (int32_t x0 = 0; x0 < s.params.width; x0 += 32) {
        fill_candidates(&s, &t.pass.cand, y0, x0);
        visit(y0, x0, 32, nullptr);
      }
    EXPECT_EQ(mismatches, 0) << (values ? "values" : "symbols") << " of " << nodes << " nodes";
  }
}

TEST(ClassChoice, CandidateBuffersHoldEveryClassesValues) {
  // 40 x 48 with 32 x 32 top blocks: the last column and row of top blocks
  // are clipped to 8 and 16 pixels.
  GrayImage img = make_test_image(40, 48, 255, 3);
  EncoderState s;
  TestCosts costs;
  make_test_state(&s, &costs, img, 6, 20, 4);  // four classes at a time, then two
  for (int32_t m = 0; m < 5; ++m)
    for (int32_t k = 0; k < 20; ++k) s.coefficients[m][k] = (k * (m + 2)) % 9 - 3;
  // The extreme coefficients on the extreme samples: products of 128 x 255.
  for (int32_t k = 0; k < 20; ++k) s.coefficients[5][k] = k % 3 == 0 ? 128 : -128;
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 40; ++x) s.pixel_class[y][x] = static_cast<int8_t>(((y / 4) + (x / 8)) % 6);
  refresh_test_state(&s);
  CandidateBuffers cand;
  create_candidate_buffers(&s, &cand, 32);
  for (int32_t y0 = 0; y0 < 48; y0 += 32)
    for (int32_t x0 = 0; x0 < 40; x0 += 32) {
      fill_candidates(&s, &cand, y0, x0);
      for (int32_t m = 0; m < 6; ++m)
        for (int32_t y = y0; y < std::min(y0 + 32, 48); ++y)
          for (int32_t x = x0; x < std::min(x0 + 32, 40); ++x) {
            int32_t p = predict_pixel(&s, s.coefficients[m], y, x);
            int32_t at = (y % 32) * 32 + (x % 32);
            ASSERT_EQ(cand.predictions[m][at], p) << m << " " << y << "," << x;
            ASSERT_EQ(cand.symbols[m][at], error_symbol_of(&s, s.samples[y][x], p));
          }
    }
}

TEST(ClassRanks, NeighbourUpdateExamples) {
  // 32 x 16 image, 8 x 8 blocks; the block at (8, 8) has U = (7, 8),
  // L = (8, 7) and R = (7, 16).
  struct Case {
    const char* name;
    int32_t y0, x0, limit, up, left, up_right;
    int32_t start[4], expected[4];
  } cases[] = {
      {"first block: (0, 0, 0)", 0, 0, 32, 0, 0, 0, {2, 0, 1, 3}, {0, 1, 2, 3}},
      {"L = R: (L, L, U)", 8, 8, 32, 3, 2, 2, {0, 1, 2, 3}, {2, 3, 0, 1}},
      {"all different: U, L, R", 8, 8, 32, 1, 2, 3, {0, 1, 2, 3}, {3, 0, 1, 2}},
      {"above right not coded: R = U", 8, 8, 16, 1, 2, 3, {0, 1, 2, 3}, {2, 0, 1, 3}},
  };
  GrayImage img = make_test_image(32, 16, 255);
  for (const Case& c : cases) {
    EncoderState s;
    TestCosts costs;
    make_test_state(&s, &costs, img, 4, 2, -1);
    s.pixel_class[7][8] = static_cast<int8_t>(c.up);
    s.pixel_class[8][7] = static_cast<int8_t>(c.left);
    s.pixel_class[7][16] = static_cast<int8_t>(c.up_right);
    TestPass t;
    begin_test_pass(&s, 8, &t);
    for (int m = 0; m < 4; ++m) t.pass.ranks[m] = c.start[m];
    update_class_ranks(&s, &t.pass, c.y0, c.x0, 8, c.limit);
    for (int m = 0; m < 4; ++m) EXPECT_EQ(t.pass.ranks[m], c.expected[m]) << c.name << " class " << m;
  }
}

// A pass moves the blocks to the predictor that fits the image and leaves
// every per-pixel value consistent with the new class map, with fixed blocks
// (stage 1) and with the quadtree (stage 2). The last class predicts from the
// left neighbour; with two classes, class 0 always predicts 0.
TEST(AssignmentPass, MovesBlocksToTheBetterPredictorAndRefreshesTheState) {
  GrayImage img = make_test_image(40, 40, 255, 5);
  for (int32_t classes : {1, 2})
    for (int32_t stage : {1, 2}) {
      EncoderState s;
      TestCosts costs;
      make_test_state(&s, &costs, img, classes, 6, 4);
      s.stage = stage;
      s.coefficients[classes - 1][0] = 64;
      refresh_test_state(&s);
      double before = test_image_cost(&s);
      double after = reassign_classes(&s, starting_costs(&s));
      EXPECT_TRUE(test_state_is_consistent(&s));
      EXPECT_DOUBLE_EQ(after, test_image_cost(&s));
      int32_t last_class = 0;
      for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 40; ++x) last_class += s.pixel_class[y][x] == classes - 1;
      if (classes == 1) {
        EXPECT_EQ(last_class, 40 * 40);
      } else {
        EXPECT_LT(after, before);
        EXPECT_GT(last_class, 40 * 40 * 9 / 10) << "stage " << stage;
      }
    }
}

}  // namespace
