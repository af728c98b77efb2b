/*
 * Sizes the quadtree's split maps and keeps the class ranks current by moving the classes of a
 * block's neighbours to the front.
 */
#include "common/class_blocks.h"

#include <algorithm>

namespace vexa {

void allocate_split_maps(Array2D<uint8_t> maps[4], int32_t height, int32_t width) {
  // Rounded up to cover partial blocks: height 33 gives 2 rows at level 3, then 4, 8 and 16 at
  // level 0.
  int64_t rows = (static_cast<int64_t>(height) + 31) / 32;
  int64_t cols = (static_cast<int64_t>(width) + 31) / 32;
  for (int level = 3; level >= 0; --level) {
    allocate_array2d(&maps[level], rows, cols);
    rows *= 2;
    cols *= 2;
  }
}

void move_classes_to_front(const int32_t list[3], int32_t* order, int32_t classes) {
  // Move to front from the last entry to the first, so the first ends at rank 0.
  for (int e = 2; e >= 0; --e) {
    int32_t c = list[e];
    int32_t r = order[c];
    if (r == 0) continue;
    // Only ranks ahead of c shift, so ranks stay distinct: {0, 1, 2} with c = 2 becomes {1, 2, 0}.
    for (int32_t m = 0; m < classes; ++m)
      if (order[m] < r) ++order[m];
    order[c] = 0;
  }
}

void update_block_ranks(const Array2D<int8_t>& pixel_class, int32_t y, int32_t x, int32_t b,
                        int32_t limit, int32_t* order, int32_t classes, int32_t* moved) {
  int32_t list[3];
  block_rank_neighbours([&](int32_t yy, int32_t xx) -> int32_t { return pixel_class[yy][xx]; }, y, x, b, limit, list);
  move_classes_to_front(list, order, classes);
  if (moved != nullptr) std::copy_n(list, 3, moved);
}

}  // namespace vexa
