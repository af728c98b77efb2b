/*
 * Pins down which earlier pixels serve as a pixel's neighbours, in what order they come and what
 * replaces them beyond the image's borders. The offset table is checked first, then the direct
 * rule on border cases worked out by hand. The shared offset lists are compared with that direct
 * rule pixel by pixel, so its examples also support the later test.
 */
#include "common/neighbourhood.h"

#include <gtest/gtest.h>

using namespace vexa;

namespace {

// Searches the table backwards, from an offset to its place in the order, and returns -1 for an
// offset the table lacks.
int index_of(int dy, int dx) {
  for (int k = 0; k < kNeighbourCount; ++k)
    if (kNeighbourOffsets[k].dy == dy && kNeighbourOffsets[k].dx == dx) return k;
  return -1;
}

TEST(Neighbourhood, OffsetsAreOrderedByRing) {
  int k = 0;
  // Ring d holds the 2d causal offsets at city-block distance d. Eight rings make 2 + 4 + ... + 16
  // = 72 entries, so (-1, 1), the last of ring 2, has index 5.
  for (int d = 1; d <= 8; ++d)
    for (int i = 0; i < 2 * d; ++i, ++k) {
      int dy = kNeighbourOffsets[k].dy, dx = kNeighbourOffsets[k].dx;
      EXPECT_EQ(-dy + (dx < 0 ? -dx : dx), d) << k;
      EXPECT_TRUE(dy < 0 || dx < 0) << k;  // causal
    }
  EXPECT_EQ(index_of(-1, 1), 5);
  EXPECT_EQ(index_of(-1, 7), 71);
}

TEST(Neighbourhood, ContextWeights) {
  int32_t w[kContextNeighbours];
  make_context_weights(w);
  const int32_t expected[kContextNeighbours] = {64, 64, 32, 46, 32, 46, 22, 29, 29, 22, 29, 29};
  int sum = 0;
  for (int k = 0; k < kContextNeighbours; ++k) {
    EXPECT_EQ(w[k], expected[k]) << k;
    sum += w[k];
  }
  EXPECT_EQ(sum, 444);
}

TEST(Neighbourhood, BorderRuleExamples) {
  // Above the first row the pixel to the left steps in: (0, 5) with offset (-1, 1) gives (0, 4).
  // Left of column 0 it is the pixel above, and columns past the right edge are clamped to 15.
  struct { int y, x, dy, dx, ry, rx; } cases[] = {
      {0, 5, -1, 1, 0, 4}, {0, 5, 0, -3, 0, 2}, {0, 5, 0, -8, 0, 0},
      {4, 0, 0, -1, 3, 0}, {4, 0, -1, 1, 3, 1}, {4, 0, -8, 0, 0, 0},
      {2, 15, -1, 2, 1, 15}, {2, 15, -3, 0, 0, 15},
  };
  for (auto c : cases) {
    int32_t ry = -1, rx = -1;
    ASSERT_TRUE(reference_position(c.y, c.x, c.dy, c.dx, 16, &ry, &rx));
    EXPECT_EQ(ry, c.ry) << c.y << "," << c.x << " (" << c.dy << "," << c.dx << ")";
    EXPECT_EQ(rx, c.rx) << c.y << "," << c.x << " (" << c.dy << "," << c.dx << ")";
  }
  int32_t ry, rx;
  // The first pixel has nothing before it, so no position exists.
  EXPECT_FALSE(reference_position(0, 0, 0, -1, 16, &ry, &rx));
}

// The shared lists must give, for every pixel, the cell the direct rule names.
TEST(Neighbourhood, SharedOffsetListsMatchTheDirectRule) {
  struct { int h, w, k; } cases[] = {{8, 8, 72}, {16, 24, 12}, {24, 40, 56}, {40, 16, 2}, {8, 64, 30}};
  for (auto c : cases) {
    ReferenceOffsets refs;
    make_reference_offsets(&refs, c.h, c.w, c.k);
    // A small K, such as 2, still gets all the context neighbours.
    ASSERT_EQ(refs.count, std::max(c.k, kContextNeighbours));
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const int32_t* list = refs.list(y, x);
        int64_t here = static_cast<int64_t>(y) * c.w + x;
        for (int k = 0; k < refs.count; ++k) {
          int32_t ry, rx;
          int64_t expected = reference_position(y, x, kNeighbourOffsets[k].dy, kNeighbourOffsets[k].dx, c.w, &ry, &rx)
                                 ? static_cast<int64_t>(ry) * c.w + rx
                                 : -static_cast<int64_t>(c.w);  // the border cell (-1, 0)
          ASSERT_EQ(here + list[k], expected) << c.h << "x" << c.w << " K=" << c.k << " pixel " << y << "," << x
                                              << " neighbour " << k;
        }
      }
    // Storage does not grow with the image.
    EXPECT_LE(refs.offsets.size, refs.count * 9 * 17);
  }
}

// Offsets stay a few rows long however large the image: the largest image a
// codestream holds, 65535 x 65535, has more cells than an int32 can count.
TEST(Neighbourhood, OffsetsOfTheLargestImageStaySmall) {
  const int32_t side = 65535;
  ReferenceOffsets refs;
  make_reference_offsets(&refs, side, side, 72);
  EXPECT_EQ(refs.list(0, 0)[0], -side);  // the border cell
  for (int64_t i = 0; i < refs.offsets.size; ++i) {
    ASSERT_LE(refs.offsets[i], 0);
    // 9 x 65535 = 589815 fits an int32 easily, while a cell's absolute index may not.
    ASSERT_GE(refs.offsets[i], -9 * side);
  }
  EXPECT_EQ(refs.list(side - 1, side - 1)[1], -side);  // neighbour (-1, 0)
}

}  // namespace
