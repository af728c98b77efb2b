// The blocks of the class map as the class-map coder, its reader and the
// encoder's class search walk them: the split maps of the quadtree, the
// contexts of its split flags and the neighbours whose classes move to the
// front of the rank list.
#pragma once

#include <cstdint>

#include "common/buffer.h"

namespace vexa {

// Allocates the split maps of a quadtree of depth 4 (cells zeroed).
void allocate_split_maps(Array2D<uint8_t> maps[4], int32_t height, int32_t width);

// Whether a split depth describes a quadtree of block sizes (4), rather than
// fixed 8 x 8 blocks (-1).
inline bool has_quadtree(int32_t split_depth) { return split_depth > 0; }

// Split context of the block at (y, x) of nominal size `size` at quadtree
// depth 1..4 in the split map of its depth: 4 (depth - 1) plus the number of
// split blocks among the one above, the one above right (only when x + size <
// limit: beyond the limit it is coded later) and the one to the left. The
// class-map coder and the block-size search count alike.
inline int32_t split_context(const Array2D<uint8_t>& map, int32_t depth, int32_t y, int32_t x, int32_t size,
                             int32_t limit) {
  const int32_t row = y >> (depth + 1), col = x >> (depth + 1);
  int32_t n = 0;
  if (row > 0) {
    n += map[row - 1][col] != 0;
    if (x + size < limit) n += map[row - 1][col + 1] != 0;
  }
  if (col > 0) n += map[row][col - 1] != 0;
  return 4 * (depth - 1) + n;
}

// The classes the block at (y, x) of nominal size b with right limit `limit`
// moves to the front (blocks to the upper right count as coded only when
// x + b < limit), moved from list[2] to list[0], so that list[0] ends at
// rank 0. class_at(y, x) is the class of a pixel already coded. Shared by the
// class-map writer, its reader and class assignment.
template <typename ClassAt>
inline void block_rank_neighbours(ClassAt class_at, int32_t y, int32_t x, int32_t b, int32_t limit,
                                  int32_t list[3]) {
  if (y == 0) {
    const int32_t left = x > 0 ? class_at(0, x - 1) : 0;
    list[0] = list[1] = list[2] = left;
    return;
  }
  const int32_t up = class_at(y - 1, x);
  const int32_t left = x > 0 ? class_at(y, x - 1) : up;
  const int32_t up_right = x + b < limit ? class_at(y - 1, x + b) : up;
  if (left == up_right) {
    list[0] = left, list[1] = left, list[2] = up;
  } else {
    list[0] = up, list[1] = left, list[2] = up_right;
  }
}

// The encoder's move-to-front update of that block over its class map:
// order[m] is the rank of class m; afterwards the first neighbour has rank 0.
// With `moved`, the neighbours' list is stored there too.
void update_block_ranks(const Array2D<int8_t>& pixel_class, int32_t y, int32_t x, int32_t b,
                        int32_t limit, int32_t* order, int32_t classes, int32_t* moved = nullptr);

// The move-to-front of a neighbours' list from block_rank_neighbours.
void move_classes_to_front(const int32_t list[3], int32_t* order, int32_t classes);

}  // namespace vexa
