/*
 * Checks the state an encoder starts from: the class given to each 8 x 8 block, and the settings
 * that follow from the options. The class tests paint blocks of known activity, let
 * set_initial_classes rank them, and read the pixel class map back as one number per block. The
 * setup tests go through set_up_encoder instead, once with near-default options and once with
 * Huffman coding and fixed blocks, and compare the fields that differ between the two.
 */
#include "encoder/encoder_setup.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/coder_state.h"
#include "common/prediction.h"
#include "test_util.h"

using namespace vexa;

namespace {

// Image of 8 x 8 blocks, `per_row` blocks per row; block b is a checkerboard
// of 0 and amplitude[b], whose activity is 16 amplitude^2.
GrayImage make_block_image(const std::vector<int>& amplitude, int32_t per_row) {
  // The division rounds down, so amplitudes that do not fill a whole row of blocks are left out of
  // the image.
  int32_t rows = static_cast<int32_t>(amplitude.size()) / per_row;
  GrayImage img = create_image(8 * per_row, 8 * rows, 255);
  for (int32_t y = 0; y < img.height; ++y)
    for (int32_t x = 0; x < img.width; ++x) {
      int a = amplitude[(y / 8) * per_row + x / 8];
      img.rows[y][x] = static_cast<uint8_t>(((x + y) & 1) ? a : 0);
    }
  return img;
}

// Takes each block's class from its top-left pixel, in raster order, and expects the other 63
// pixels to agree. Width and height must be multiples of 8, or the inner loops would run past the
// map.
std::vector<int> block_classes(const EncoderState& s) {
  std::vector<int> out;
  for (int32_t y = 0; y < s.params.height; y += 8)
    for (int32_t x = 0; x < s.params.width; x += 8) {
      int m = s.pixel_class[y][x];
      for (int32_t dy = 0; dy < 8; ++dy)
        for (int32_t dx = 0; dx < 8; ++dx) EXPECT_EQ(s.pixel_class[y + dy][x + dx], m) << y << "," << x;
      out.push_back(m);
    }
  return out;
}

std::vector<int> initial_classes(const GrayImage& img, int32_t classes) {
  EncoderState s;
  create_encoder_state(&s, view_of(img), classes, 4, 6, 0, 4, 16, 3);
  set_initial_classes(&s);
  return block_classes(s);
}

TEST(InitialClasses, EqualActivityKeepsRasterOrder) {
  // 64 blocks of the same texture: 16 consecutive blocks per class.
  std::vector<int> expected;
  for (int b = 0; b < 64; ++b) expected.push_back(b / 16);
  EXPECT_EQ(initial_classes(make_block_image(std::vector<int>(64, 7), 8), 4), expected);
}

TEST(InitialClasses, OrderedByActivityWithStableTies) {
  // Activities 64, 0, 64, 16, 0, 144, 16, 0: order 1 4 7 3 6 0 2 5, two per class.
  std::vector<int> amplitude = {2, 0, 2, 1, 0, 3, 1, 0};
  // Positions 0-1 of the order get class 0, 2-3 class 1, and so on: blocks 1 and 4 get 0, 7 and 3
  // get 1, 6 and 0 get 2, 2 and 5 get 3. Blocks 0 and 2 tie at 64 across a class boundary, so an
  // unstable sort could swap them.
  EXPECT_EQ(initial_classes(make_block_image(amplitude, 4), 4), (std::vector<int>{2, 0, 3, 1, 0, 3, 2, 1}));
  EXPECT_EQ(initial_classes(make_block_image(amplitude, 4), 1), std::vector<int>(8, 0));
}

TEST(InitialClasses, MoreClassesThanBlocks) {
  EXPECT_EQ(initial_classes(make_test_image(8, 8, 255), 14), std::vector<int>{0});
}

TEST(EncoderSetup, BuildsStageOneState) {
  GrayImage img = make_test_image(32, 16, 255);
  EncoderOptions opts;
  opts.classes = 3;
  opts.order = 12;
  EncoderState s;
  set_up_encoder(&s, view_of(img), opts);
  EXPECT_EQ(s.params.split_depth, 4);
  EXPECT_FALSE(s.codes_pixel_values);
  // Folded errors: 2x - p2, minus one when positive.
  EXPECT_FALSE(s.range_limited_symbols);
  // 2 * 128 - 255 = 1 is positive and folds to 0; the next line's 254 - 255 = -1 folds to 1, so
  // the two signs never share a symbol.
  EXPECT_EQ(error_symbol(&s, 128, 255), 0);
  EXPECT_EQ(error_symbol(&s, 127, 255), 1);
  EXPECT_EQ(error_symbol(&s, 0, 510), 510);
  EXPECT_EQ(error_symbol(&s, 255, 0), 509);
  for (int u = 0; u < kLevelCount; ++u) EXPECT_EQ(s.level_model[u], s.model_set.entry(u, 8));
  for (int64_t p = 0; p < s.window_base.size; ++p) {
    ASSERT_EQ(s.window_base[p], 0);
    ASSERT_EQ(s.window_submodel[p], 0);
  }
  EXPECT_TRUE(s.vlc_tables.empty());
  // Eight blocks in three classes: positions 0-2, 3-5 and 6-7 of the order.
  std::vector<int> count(3, 0);
  for (int m : block_classes(s)) ++count[m];
  // Only the class sizes are compared, since which block lands where depends on the test image's
  // texture.
  EXPECT_EQ(count, (std::vector<int>{3, 3, 2}));
}

TEST(EncoderSetup, HuffmanAndFixedBlocks) {
  GrayImage img = make_test_image(16, 16, 100);
  EncoderOptions opts;
  opts.classes = 2;
  opts.order = 6;
  opts.shapes = 3;
  opts.accuracy = -1;
  opts.huffman = true;
  opts.fixed_blocks = true;
  EncoderState s;
  set_up_encoder(&s, view_of(img), opts);
  EXPECT_EQ(s.params.split_depth, -1);
  EXPECT_EQ(s.params.huffman_mode, 1);
  EXPECT_EQ(s.vlc_tables.size(), 16u * 3);
  // With maxval 100 the doubled prediction reaches 200: 0 - 200 is negative, so its magnitude 200
  // is the symbol.
  EXPECT_EQ(error_symbol(&s, 0, 200), 200);
  for (int u = 0; u < kLevelCount; ++u) EXPECT_EQ(s.level_model[u], s.model_set.entry(u, 1));
}

}  // namespace
