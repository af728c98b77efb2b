// Causal neighbourhood of a pixel and the border rule.
//
// kNeighbourOffsets lists 72 (dy, dx) offsets by distance ring |dy| + |dx| = 1..8;
// a predictor of order K uses the first K, the context the first 12.
// A neighbour outside the image is read at a reference position inside it
// (reference_position); the very first pixel reads border constants instead.
// The encoder turns the rule into shared lists of linear offsets
// (ReferenceOffsets), so its inner loops need no border tests: a cell at
// offset o from pixel (y, x) of a contiguous array of rows -1..height-1 is the
// neighbour's cell, and the border cell is row -1, column 0. Every offset is
// small (a few rows), whatever the image size.
#pragma once

#include <cstdint>

#include "common/buffer.h"

namespace vexa {

struct NeighbourOffset {
  int32_t dy;  // 0 or negative
  int32_t dx;
};

constexpr int kNeighbourCount = 72;
constexpr int kContextNeighbours = 12;

inline constexpr NeighbourOffset kNeighbourOffsets[kNeighbourCount] = {
    {0, -1}, {-1, 0},
    {0, -2}, {-1, -1}, {-2, 0}, {-1, 1},
    {0, -3}, {-1, -2}, {-2, -1}, {-3, 0}, {-2, 1}, {-1, 2},
    {0, -4}, {-1, -3}, {-2, -2}, {-3, -1}, {-4, 0}, {-3, 1}, {-2, 2}, {-1, 3},
    {0, -5}, {-1, -4}, {-2, -3}, {-3, -2}, {-4, -1}, {-5, 0}, {-4, 1}, {-3, 2}, {-2, 3}, {-1, 4},
    {0, -6}, {-1, -5}, {-2, -4}, {-3, -3}, {-4, -2}, {-5, -1}, {-6, 0}, {-5, 1}, {-4, 2}, {-3, 3},
    {-2, 4}, {-1, 5},
    {0, -7}, {-1, -6}, {-2, -5}, {-3, -4}, {-4, -3}, {-5, -2}, {-6, -1}, {-7, 0}, {-6, 1}, {-5, 2},
    {-4, 3}, {-3, 4}, {-2, 5}, {-1, 6},
    {0, -8}, {-1, -7}, {-2, -6}, {-3, -5}, {-4, -4}, {-5, -3}, {-6, -2}, {-7, -1}, {-8, 0}, {-7, 1},
    {-6, 2}, {-5, 3}, {-4, 4}, {-3, 5}, {-2, 6}, {-1, 7},
};

// A predictor may also read earlier planes of the image, every sample of
// which is known: per such reference plane the co-located sample and its
// eight neighbours, in this order, each clamped into the image. Their
// coefficients follow the K of the pixel's own plane (taps K, K + 1, ...,
// kReferenceTaps per plane, the nearest plane first).
constexpr int kReferenceTaps = 9;
constexpr int kMaxReferencePlanes = 2;
inline constexpr NeighbourOffset kReferenceOffsets[kReferenceTaps] = {
    {0, 0}, {0, -1}, {-1, 0}, {0, 1}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1},
};
// The most coefficients a class holds.
constexpr int kMaxTaps = kNeighbourCount + kMaxReferencePlanes * kReferenceTaps;

// How far the context neighbours reach from their pixel: rows above, columns
// to the left and to the right. A pixel at least this far from the borders
// reads every context neighbour at its plain offset.
constexpr int32_t context_reach(int which) {
  int32_t up = 0, left = 0, right = 0;
  for (int k = 0; k < kContextNeighbours; ++k) {
    up = -kNeighbourOffsets[k].dy > up ? -kNeighbourOffsets[k].dy : up;
    left = -kNeighbourOffsets[k].dx > left ? -kNeighbourOffsets[k].dx : left;
    right = kNeighbourOffsets[k].dx > right ? kNeighbourOffsets[k].dx : right;
  }
  return which == 0 ? up : (which == 1 ? left : right);
}
constexpr int32_t kContextReachUp = context_reach(0);
constexpr int32_t kContextReachLeft = context_reach(1);
constexpr int32_t kContextReachRight = context_reach(2);
static_assert(kContextReachUp == 3 && kContextReachLeft == 3 && kContextReachRight == 2);

// 64 / distance + 0.5, rounded to nearest (ties to even); they sum to 444.
void make_context_weights(int32_t weights[kContextNeighbours]);

// Border rule for neighbour (dy, dx) of pixel (y, x). Returns false for pixel
// (0, 0), which reads the border constant; otherwise stores the position.
bool reference_position(int32_t y, int32_t x, int32_t dy, int32_t dx, int32_t width, int32_t* ry,
                        int32_t* rx);

// Shared offset lists: pixels with the same border situation share one list
// of `count` = max(K, 12) offsets, then with reference planes (K >= 12 then)
// the kReferenceTaps offsets of each. list(y, x) is the list of pixel (y, x).
struct ReferenceOffsets {
  int32_t count = 0;
  Buffer<int32_t> offsets;      // all distinct lists, `count` entries each
  Buffer<int32_t> row_base;     // per row: first list of the row's kind, times row_stride
  Buffer<int32_t> column_kind;  // per column: list index within a row kind
  int32_t row_stride = 0;       // number of column kinds

  const int32_t* list(int32_t y, int32_t x) const {
    return offsets.data() + static_cast<int64_t>(row_base[y] + column_kind[x]) * count;
  }

  // End of the run of columns from x0 (below x1) that read their neighbours
  // through the same list as x0: the kinds of a row form contiguous runs.
  int32_t run_end(int32_t x0, int32_t x1) const {
    int32_t xe = x0 + 1;
    while (xe < x1 && column_kind[xe] == column_kind[x0]) ++xe;
    return xe;
  }
};

// The planes are laid out as the encoder keeps them: reference plane p's
// cell (y, x) lies (p + 1) height x width cells after the pixel's own.
void make_reference_offsets(ReferenceOffsets* refs, int32_t height, int32_t width, int32_t order,
                            int32_t reference_planes = 0);

}  // namespace vexa
