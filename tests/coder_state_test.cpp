#include "common/coder_state.h"

#include <gtest/gtest.h>

#include <cmath>

#include "encoder/side_costs.h"
#include "format/predictors.h"
#include "test_util.h"

using namespace vexa;

namespace {

TEST(CoderState, EncoderDefaults) {
  GrayImage img = make_test_image(64, 40, 255);
  EncoderState s;
  create_encoder_state(&s, view_of(img), 5, 20, 6, 0, 4, 16, 3);
  EXPECT_EQ(s.prediction_limit, 16320);
  EXPECT_EQ(s.window_base.size, 16321);
  EXPECT_EQ(s.window_submodel.size, 16321);
  EXPECT_EQ(s.samples[-1][0], 128);
  EXPECT_EQ(s.error_symbols[-1][0], 64);
  EXPECT_EQ(s.samples[39][63], img.rows[39][63]);
  EXPECT_EQ(s.thresholds[4][14], 0);
  EXPECT_EQ(s.thresholds[4][15], 513);
  EXPECT_EQ(s.level_of_context[4][512], 15);
  EXPECT_FALSE(s.codes_pixel_values);
  EXPECT_EQ(&coded_values(&s), &s.error_symbols);
  // The side costs before anything is counted.
  SideCosts costs;
  init_side_costs(&costs, &s);
  EXPECT_DOUBLE_EQ(costs.rank_bits[0], std::log2(5.0));
  EXPECT_EQ(costs.split_bits[15][1], 1.0);
  EXPECT_EQ(costs.threshold_bits[7], 0.0);
  EXPECT_EQ(costs.coef_params[19], 0);
  // Split maps from the coarsest (one cell per 32 x 32) down.
  EXPECT_EQ(s.split_maps[3].height, 2);
  EXPECT_EQ(s.split_maps[3].width, 2);
  EXPECT_EQ(s.split_maps[0].height, 16);
  EXPECT_EQ(s.split_maps[0].width, 16);
  // Rows of samples are contiguous, the border row in front of row 0.
  EXPECT_EQ(s.samples[39], s.samples[0] + 39 * 64);
  EXPECT_EQ(s.samples[-1], s.samples[0] - 64);
}

TEST(CoderState, FixedBlocksAndSingleClass) {
  GrayImage img = make_test_image(8, 8, 100);
  EncoderState s;
  create_encoder_state(&s, view_of(img), 1, 2, 3, 1, -1, 1, -1);
  EXPECT_EQ(s.params.split_depth, -1);
  EXPECT_EQ(s.split_maps[3].rows, nullptr);
  SideCosts costs;
  init_side_costs(&costs, &s);
  EXPECT_EQ(costs.rank_bits[0], 0.0);
  EXPECT_EQ(s.model_widths, kModelWidthsHuffman);
}

TEST(CoderState, HuffmanCoefficientCosts) {
  CoefficientCosts costs;
  make_coefficient_costs(true, &costs);
  EXPECT_EQ(costs.bits[0][0], 1);
  for (int v = 1; v <= 128; ++v) EXPECT_EQ(costs.bits[0][v], v + 2);
  EXPECT_EQ(costs.bits[15][128], 17);
}

TEST(CoderState, RangeCoefficientModels) {
  GeometricModel m;
  build_geometric_model(&m, 0, 129);
  const uint32_t start[] = {1024, 377, 139, 51, 19, 7, 3, 1, 1, 1};
  for (int v = 0; v < 10; ++v) EXPECT_EQ(m.freqs[v], start[v]) << v;
  EXPECT_EQ(m.cum_freqs[129], 1742u);
  build_geometric_model(&m, 8, 129);
  EXPECT_EQ(m.freqs[0], m.cum_freqs[129] - m.freqs[0]);
  struct { int j; uint32_t f0, f1, f2, f3, total; } table[] = {
      {1, 1024, 621, 377, 228, 2716}, {3, 1024, 904, 797, 704, 8780}, {7, 1024, 1016, 1008, 1000, 83554},
      {8, 718, 377, 139, 51, 1436},   {15, 82530, 1016, 1008, 1000, 165060}};
  for (auto t : table) {
    build_geometric_model(&m, t.j, 129);
    EXPECT_EQ(m.freqs[0], t.f0) << t.j;
    EXPECT_EQ(m.freqs[1], t.f1) << t.j;
    EXPECT_EQ(m.freqs[2], t.f2) << t.j;
    EXPECT_EQ(m.freqs[3], t.f3) << t.j;
    EXPECT_EQ(m.cum_freqs[129], t.total) << t.j;
  }
  CoefficientCosts costs;
  make_coefficient_costs(false, &costs);
  EXPECT_NEAR(costs.bits[0][0], std::log2(1742.0 / 1024.0), 1e-12);
  EXPECT_NEAR(costs.bits[0][1], std::log2(1742.0 / 377.0) + 1, 1e-12);
  EXPECT_NEAR(costs.bits[8][0], 1.0, 1e-12);
}

TEST(CoderState, RankUpdateExamples) {
  Array2D<int8_t> cls;
  allocate_array2d(&cls, 16, 16);
  int32_t order[4] = {0, 1, 2, 3};
  // First block: neighbours (0, 0, 0).
  update_block_ranks(cls, 0, 0, 8, 16, order, 4);
  EXPECT_EQ(order[0], 0);
  // Above = 1, left = 2, above right = 3: all different -> U, L, R at 0, 1, 2.
  for (int x = 0; x < 16; ++x) cls[7][x] = x < 8 ? 1 : 3;
  for (int y = 8; y < 16; ++y) cls[y][7] = 2;
  update_block_ranks(cls, 8, 0, 8, 16, order, 4);  // x = 0: left taken as above
  int32_t o2[4] = {0, 1, 2, 3};
  for (int y = 8; y < 16; ++y) cls[y][3] = 2;
  for (int x = 0; x < 16; ++x) cls[7][x] = x < 8 ? 1 : 3;
  update_block_ranks(cls, 8, 4, 4, 16, o2, 4);  // U = cls[7][4] = 1, L = cls[8][3] = 2, R = cls[7][8] = 3
  EXPECT_EQ(o2[1], 0);
  EXPECT_EQ(o2[2], 1);
  EXPECT_EQ(o2[3], 2);
  EXPECT_EQ(o2[0], 3);
  // Left equal to above right: (L, L, U) -> L at 0, U at 1.
  int32_t o3[4] = {0, 1, 2, 3};
  for (int x = 0; x < 16; ++x) cls[7][x] = x < 8 ? 1 : 2;
  update_block_ranks(cls, 8, 4, 4, 16, o3, 4);
  EXPECT_EQ(o3[2], 0);
  EXPECT_EQ(o3[1], 1);
  // Above right beyond the limit counts as the block above.
  int32_t o4[4] = {0, 1, 2, 3};
  update_block_ranks(cls, 8, 4, 4, 8, o4, 4);  // R = U = 1, L = 2 -> (U, L, R) = (1, 2, 1)
  EXPECT_EQ(o4[1], 0);
  EXPECT_EQ(o4[2], 1);
}

}  // namespace
