#include "encoder/block_size_search.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "class_assignment_fixture.h"
#include "common/thread_pool.h"
#include "encoder/class_assignment.h"
#include "test_util.h"

using namespace vexa;

namespace {

// A pass over top blocks of 32 with the candidates of the block at (y0, x0).
void begin_top_block(const EncoderState* s, TestPass* t, int32_t y0, int32_t x0) {
  begin_test_pass(s, 32, t);
  fill_candidates(s, &t->pass.cand, y0, x0);
}

void fill_split_maps(EncoderState* s, uint8_t v) {
  for (auto& map : s->split_maps)
    for (int32_t y = 0; y < map.height; ++y)
      for (int32_t x = 0; x < map.width; ++x) map[y][x] = v;
}

// With one class and every symbol at the same cost, splitting and keeping a
// block whole cost the same pixel bits; the flag and rank costs decide.
struct FlagCase {
  const char* name;
  double whole_flag_bits[4];  // cost of flag 0 at levels 1..4
  double split_flag_bits;     // cost of flag 1
  uint8_t expected_flag;
  double expected_side;
};

TEST(BlockSizeSearch, FlagCostsDecideAndATieSplits) {
  const FlagCase cases[] = {
      // Flag 0 at each level costs exactly what the split's side costs
      // (1 + four quadrants), so every node ties and splits down to 2 x 2.
      {"tie splits", {1, 5, 21, 85}, 1.0, 1, 85.0},
      {"dearer split stays whole", {1, 1, 1, 1}, 1.5, 0, 1.0},
  };
  GrayImage img = make_test_image(32, 32, 255, 2);
  for (const FlagCase& c : cases) {
    EncoderState s;
    TestCosts costs;
    make_test_state(&s, &costs, img, 1, 2, 4);
    s.stage = 2;
    make_costs_uniform(&costs, 2.0f);
    TestPass t;
    begin_top_block(&s, &t, 0, 0);
    for (int l = 1; l <= 4; ++l)
      for (int n = 0; n < 4; ++n) {
        t.costs.split_bits[4 * (l - 1) + n][0] = c.whole_flag_bits[l - 1];
        t.costs.split_bits[4 * (l - 1) + n][1] = c.split_flag_bits;
      }
    fill_split_maps(&s, 1 - c.expected_flag);  // stale flags of the other kind
    EXPECT_DOUBLE_EQ(search_block(&s, &t.pass, 0, 0, 32, 32, 4), c.expected_side) << c.name;
    for (int l = 0; l < 4; ++l) {
      const auto& map = s.split_maps[l];
      for (int32_t y = 0; y < map.height; ++y)
        for (int32_t x = 0; x < map.width; ++x) ASSERT_EQ(map[y][x], c.expected_flag) << c.name << " level " << l + 1;
    }
  }
}

TEST(BlockSizeSearch, TwoByTwoIsALeafWithoutFlag) {
  GrayImage img = make_test_image(32, 32, 255, 4);
  EncoderState s;
  TestCosts costs;
  make_test_state(&s, &costs, img, 3, 2, 4);
  set_left_predictors(&s);
  refresh_test_state(&s);
  TestPass t;
  begin_top_block(&s, &t, 0, 0);
  for (int32_t m = 0; m < 3; ++m) t.costs.rank_bits[m] = 0.25 + m;
  fill_split_maps(&s, 5);
  double side = search_block(&s, &t.pass, 6, 10, 2, 32, 0);
  int32_t k = s.pixel_class[6][10];
  EXPECT_DOUBLE_EQ(side, t.costs.rank_bits[t.pass.ranks[k]]);
  EXPECT_EQ(t.pass.ranks[k] < 3, true);
  for (int32_t y = 6; y < 8; ++y)
    for (int32_t x = 10; x < 12; ++x) EXPECT_EQ(s.pixel_class[y][x], k);
  for (const auto& map : s.split_maps)
    for (int32_t y = 0; y < map.height; ++y)
      for (int32_t x = 0; x < map.width; ++x) ASSERT_EQ(map[y][x], 5);
}

// 40 x 48: the top blocks of the last column are 8 pixels wide and those of
// the last row 16 pixels deep. Quadrants wholly outside keep their stale
// flags; every block that overlaps the image is searched on its clipped area.
TEST(BlockSizeSearch, BordersOfImagesNotMultiplesOf32) {
  GrayImage img = make_test_image(40, 48, 255, 6);
  EncoderState s;
  TestCosts costs;
  make_test_state(&s, &costs, img, 1, 6, 4);
  s.stage = 2;
  s.coefficients[0][0] = 64;
  make_costs_uniform(&costs, 2.0f);
  // Flags 1 free and flags 0 dear: every block that overlaps the image splits.
  SideCosts side_costs = starting_costs(&s);
  for (auto& row : side_costs.split_bits) row[0] = 1.0, row[1] = 0.0;
  refresh_test_state(&s);
  fill_split_maps(&s, 7);
  reassign_classes(&s, side_costs);
  for (int32_t l = 1; l <= 4; ++l) {
    const auto& map = s.split_maps[l - 1];
    for (int32_t by = 0; by < map.height; ++by)
      for (int32_t bx = 0; bx < map.width; ++bx) {
        bool inside = (by << (l + 1)) < 48 && (bx << (l + 1)) < 40;
        ASSERT_EQ(map[by][bx], inside ? 1 : 7) << "level " << l << " " << by << "," << bx;
      }
  }
  EXPECT_TRUE(test_state_is_consistent(&s));
}

// Left half: rows of constant value (the pixel to the left predicts them);
// right half: columns of constant value (the pixel above predicts them).
// The top block splits and each half takes its own predictor.
TEST(BlockSizeSearch, SplitsBetweenRegionsOfDifferentPredictors) {
  GrayImage img = create_image(32, 32, 255);
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 32; ++x) img.rows[y][x] = static_cast<uint8_t>(x < 16 ? (y * 37) % 256 : (x * 53) % 256);
  EncoderState s;
  TestCosts costs;
  make_test_state(&s, &costs, img, 2, 2, 4);
  s.stage = 2;
  s.coefficients[0][0] = 64;  // left
  s.coefficients[1][1] = 64;  // above
  refresh_test_state(&s);
  TestPass t;
  begin_top_block(&s, &t, 0, 0);
  search_block(&s, &t.pass, 0, 0, 32, 32, 4);
  EXPECT_EQ(s.split_maps[3][0][0], 1);
  for (int32_t y = 4; y < 28; ++y) {
    for (int32_t x = 4; x < 12; ++x) EXPECT_EQ(s.pixel_class[y][x], 0) << y << "," << x;
    for (int32_t x = 20; x < 28; ++x) EXPECT_EQ(s.pixel_class[y][x], 1) << y << "," << x;
  }
}

// The side cost of a class map and its split maps, walked the way the
// class-map writer walks them, priced with the given flag and rank costs.
double reference_side_cost(const EncoderState* s, const SideCosts& costs, int32_t* leaves_off_front) {
  std::vector<int32_t> order(s->params.class_count);
  for (int32_t m = 0; m < s->params.class_count; ++m) order[m] = m;
  double sum = 0;
  std::function<void(int32_t, int32_t, int32_t, int32_t, int32_t)> visit = [&](int32_t y, int32_t x, int32_t b,
                                                                                int32_t limit, int32_t level) {
    if (y >= s->params.height || x >= s->params.width) return;
    if (level >= 1) {
      const auto& map = s->split_maps[level - 1];
      int32_t by = y >> (level + 1), bx = x >> (level + 1);
      int32_t n = (by > 0 && map[by - 1][bx] == 1) + (by > 0 && x + b < limit && map[by - 1][bx + 1] == 1) +
                  (bx > 0 && map[by][bx - 1] == 1);
      int32_t flag = map[by][bx];
      EXPECT_LE(flag, 1);
      sum += costs.split_bits[4 * (level - 1) + n][flag];
      if (flag) {
        int32_t h = b / 2;
        visit(y, x, h, limit, level - 1);
        visit(y, x + h, h, limit, level - 1);
        visit(y + h, x, h, limit, level - 1);
        visit(y + h, x + h, h, std::min(s->params.width, x + b), level - 1);
        return;
      }
    }
    update_block_ranks(s->pixel_class, y, x, b, limit, order.data(), s->params.class_count);
    int32_t rank = order[s->pixel_class[y][x]];
    *leaves_off_front += rank > 0;
    sum += costs.rank_bits[rank];
  };
  for (int32_t y = 0; y < s->params.height; y += 32)
    for (int32_t x = 0; x < s->params.width; x += 32) visit(y, x, 32, s->params.width, 4);
  return sum;
}

// What the search reports as side cost is what the map it leaves costs: the
// ranks, right limits, split contexts and undone splits all agree with the
// writer's walk.
TEST(BlockSizeSearch, ReportedSideCostIsTheCostOfTheMapItLeaves) {
  GrayImage img = make_test_image(40, 48, 255, 12);
  EncoderState s;
  TestCosts costs;
  make_test_state(&s, &costs, img, 4, 6, 4);
  s.stage = 2;
  for (int32_t m = 0; m < 4; ++m)
    for (int32_t k = 0; k < 6; ++k) s.coefficients[m][k] = (k == m ? 48 : 0) + (k + m) % 3 * 4;
  refresh_test_state(&s);
  TestPass t;
  begin_test_pass(&s, 32, &t);
  for (int32_t m = 0; m < 4; ++m) t.costs.rank_bits[m] = 0.5 + 0.75 * m;
  for (int32_t c = 0; c < 16; ++c) t.costs.split_bits[c][0] = 0.3 + 0.1 * c, t.costs.split_bits[c][1] = 2.5 - 0.1 * c;
  fill_split_maps(&s, 1);
  double side = 0;
  for (int32_t y0 = 0; y0 < 48; y0 += 32)
    for (int32_t x0 = 0; x0 < 40; x0 += 32) {
      fill_candidates(&s, &t.pass.cand, y0, x0);
      side += search_block(&s, &t.pass, y0, x0, 32, 40, 4);
    }
  int32_t off_front = 0;
  EXPECT_NEAR(side, reference_side_cost(&s, t.costs, &off_front), 1e-9);
  EXPECT_GT(off_front, 0);  // the ranks matter, not only the front class
  std::set<int32_t> used(s.pixel_class.cells(), s.pixel_class.cells() + s.pixel_class.cell_count());
  EXPECT_GE(used.size(), 3u);
}

// Eight classes of different predictors on a textured image, with rank and
// flag costs that differ enough for the ranks to sway choices.
void make_ranked_state(EncoderState* s, TestCosts* costs, const GrayImage& img, SideCosts* side) {
  make_test_state(s, costs, img, 8, 6, 4);
  s->stage = 2;
  for (int32_t m = 0; m < 8; ++m)
    for (int32_t k = 0; k < 6; ++k) s->coefficients[m][k] = (k == m % 6 ? 40 + 3 * m : 0) + (k * 5 + m * 3) % 7 - 3;
  for (int32_t y = 0; y < s->params.height; ++y)
    for (int32_t x = 0; x < s->params.width; ++x) s->pixel_class[y][x] = static_cast<int8_t>((y / 8 * 3 + x / 8) % 8);
  refresh_test_state(s);
  init_side_costs(side, s);
  for (int32_t m = 0; m < 8; ++m) side->rank_bits[m] = 0.2 + 1.3 * m;
  for (int32_t c = 0; c < 16; ++c) side->split_bits[c][0] = 0.4 + 0.05 * c, side->split_bits[c][1] = 1.9 - 0.05 * c;
}

// A search written down under some ranks and taken again under others: when
// every decision comes out the same, the search under those ranks leaves the
// same block and the same ranks; under its own ranks it always comes out the
// same. Both verdicts occur among the cases.
TEST(BlockSizeSearch, ATracedSearchTakenAgainUnderOtherRanks) {
  const GrayImage img = make_test_image(96, 72, 255, 21);
  const int32_t y0 = 32, x0 = 32;
  const int32_t traced_ranks[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const int32_t other_ranks[][8] = {
      {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 7, 6}, {1, 0, 2, 3, 4, 5, 6, 7},
      {7, 6, 5, 4, 3, 2, 1, 0}, {3, 1, 4, 0, 5, 2, 7, 6}, {0, 2, 1, 3, 4, 6, 5, 7},
  };
  bool same_seen = false, other_seen = false;
  for (const auto& ranks : other_ranks) {
    EncoderState traced, searched;
    TestCosts traced_costs, searched_costs;
    SideCosts side, side2;
    make_ranked_state(&traced, &traced_costs, img, &side);
    make_ranked_state(&searched, &searched_costs, img, &side2);
    AssignmentPass a, b;
    begin_assignment_pass(&traced, &side, 32, &a);
    begin_assignment_pass(&searched, &side2, 32, &b);
    std::copy_n(traced_ranks, 8, a.ranks);
    std::copy_n(ranks, 8, b.ranks);
    SearchTrace trace;
    begin_search_trace(&trace, side, 8);
    a.trace = &trace;
    fill_candidates(&traced, &a.cand, y0, x0);
    search_block(&traced, &a, y0, x0, 32, 96, 4);
    fill_candidates(&searched, &b.cand, y0, x0);
    search_block(&searched, &b, y0, x0, 32, 96, 4);

    int32_t own[8];
    std::copy_n(traced_ranks, 8, own);
    ASSERT_TRUE(replay_block(trace, side, 8, 72, 96, y0, x0, own));
    EXPECT_TRUE(std::equal(own, own + 8, a.ranks));

    int32_t again[8];
    std::copy_n(ranks, 8, again);
    const bool same = replay_block(trace, side, 8, 72, 96, y0, x0, again);
    bool block_same = true;
    for (int32_t y = y0; y < y0 + 32; ++y)
      for (int32_t x = x0; x < x0 + 32; ++x)
        block_same = block_same && traced.pixel_class[y][x] == searched.pixel_class[y][x] &&
                     traced.error_symbols[y][x] == searched.error_symbols[y][x];
    for (int32_t l = 0; l < 4; ++l)
      for (int32_t y = y0 >> (l + 2); y < (y0 + 32) >> (l + 2); ++y)
        for (int32_t x = x0 >> (l + 2); x < (x0 + 32) >> (l + 2); ++x)
          block_same = block_same && traced.split_maps[l][y][x] == searched.split_maps[l][y][x];
    if (same) {
      EXPECT_TRUE(block_same);
      EXPECT_TRUE(std::equal(again, again + 8, b.ranks));
    }
    (same ? same_seen : other_seen) = true;
  }
  EXPECT_TRUE(same_seen);
  EXPECT_TRUE(other_seen);
}

// A pass on several threads searches blocks ahead and takes them only when
// they are the search in order: the same classes, symbols, predictions,
// split flags and cost on 1, 2, 3 and 8 threads, with fixed blocks (stage
// 1) and the quadtree (stage 2), on an image of several rows of top blocks
// whose last row and column are clipped.
TEST(BlockSizeSearch, ThePassOnSeveralThreadsLeavesWhatOneThreadLeaves) {
  const GrayImage img = make_test_image(150, 120, 255, 33);
  for (int32_t stage : {1, 2}) {
    EncoderState one;
    TestCosts one_costs;
    SideCosts side;
    make_ranked_state(&one, &one_costs, img, &side);
    one.stage = stage;
    const double cost = reassign_classes(&one, side);
    for (int32_t threads : {2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << "stage " << stage << ", " << threads << " threads");
      EncoderState s;
      TestCosts costs;
      SideCosts side2;
      make_ranked_state(&s, &costs, img, &side2);
      s.stage = stage;
      ThreadPool pool(threads);
      s.pool = &pool;
      EXPECT_EQ(reassign_classes(&s, side2), cost);
      s.pool = nullptr;
      for (int32_t y = 0; y < 120; ++y)
        for (int32_t x = 0; x < 150; ++x) {
          ASSERT_EQ(s.pixel_class[y][x], one.pixel_class[y][x]) << y << "," << x;
          ASSERT_EQ(s.error_symbols[y][x], one.error_symbols[y][x]) << y << "," << x;
          ASSERT_EQ(s.predictions[y][x], one.predictions[y][x]) << y << "," << x;
        }
      for (int32_t l = 0; l < 4; ++l)
        for (int32_t y = 0; y < one.split_maps[l].height; ++y)
          for (int32_t x = 0; x < one.split_maps[l].width; ++x)
            ASSERT_EQ(s.split_maps[l][y][x], one.split_maps[l][y][x]) << "level " << l + 1;
    }
  }
}

}  // namespace
