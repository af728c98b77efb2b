#include "common/neighbourhood.h"

#include <algorithm>
#include <cmath>

namespace vexa {

void make_context_weights(int32_t weights[kContextNeighbours]) {
  for (int k = 0; k < kContextNeighbours; ++k) {
    double dy = kNeighbourOffsets[k].dy, dx = kNeighbourOffsets[k].dx;
    weights[k] = static_cast<int32_t>(std::nearbyint(64.0 / std::sqrt(dy * dy + dx * dx) + 0.5));
  }
}

bool reference_position(int32_t y, int32_t x, int32_t dy, int32_t dx, int32_t width, int32_t* ry,
                        int32_t* rx) {
  if (y == 0 && x == 0) return false;
  if (y == 0) {
    // First row: every neighbour comes from the first row, left of x.
    *ry = 0;
    *rx = dx >= 0 ? x - 1 : std::max(x + dx, 0);
  } else if (x == 0) {
    // First column: a neighbour in the same row is taken from the row above.
    *ry = y + dy < 0 ? 0 : (dy >= 0 ? y - 1 : y + dy);
    *rx = std::max(dx, 0);
  } else {
    *ry = std::max(y + dy, 0);
    *rx = std::clamp(x + dx, 0, width - 1);
  }
  return true;
}

void make_reference_offsets(ReferenceOffsets* refs, int32_t height, int32_t width, int32_t order,
                            int32_t reference_planes) {
  const int32_t own = std::max(order, kContextNeighbours);
  const int32_t n = own + reference_planes * kReferenceTaps;
  int32_t min_dy = 0, min_dx = 0, max_dx = 0, max_dy = 0;
  for (int k = 0; k < own; ++k) {
    min_dy = std::min(min_dy, kNeighbourOffsets[k].dy);
    min_dx = std::min(min_dx, kNeighbourOffsets[k].dx);
    max_dx = std::max(max_dx, kNeighbourOffsets[k].dx);
  }
  if (reference_planes > 0)
    for (const NeighbourOffset& o : kReferenceOffsets) {
      min_dy = std::min(min_dy, o.dy);
      max_dy = std::max(max_dy, o.dy);
      min_dx = std::min(min_dx, o.dx);
      max_dx = std::max(max_dx, o.dx);
    }
  refs->count = n;

  // Column kinds: every column that needs horizontal clamping has a kind of its
  // own; all columns with x + min_dx > 0 and x + max_dx < width share one.
  allocate_buffer(&refs->column_kind, width);
  int32_t kinds = 0, interior_kind = -1;
  Buffer<int32_t> kind_column;  // a representative column of each kind
  allocate_buffer(&kind_column, width);
  for (int32_t x = 0; x < width; ++x) {
    bool interior = x + min_dx > 0 && x + max_dx < width;
    if (interior && interior_kind >= 0) {
      refs->column_kind[x] = interior_kind;
      continue;
    }
    if (interior) interior_kind = kinds;
    kind_column[kinds] = x;
    refs->column_kind[x] = kinds++;
  }
  refs->row_stride = kinds;

  // Row kinds: rows 0..-min_dy need vertical clamping, and with reference
  // planes the last max_dy rows; every row between reuses the lists of row
  // -min_dy.
  const int32_t top = std::min(height, 1 - min_dy);
  const int32_t bottom_start = std::max(top, height - max_dy);
  const int32_t row_kinds = top + (height - bottom_start);
  Buffer<int32_t> kind_row;
  allocate_buffer(&kind_row, row_kinds);
  allocate_buffer(&refs->row_base, height);
  for (int32_t y = 0; y < height; ++y) {
    const int32_t r = y < top ? y : (y >= bottom_start ? top + (y - bottom_start) : top - 1);
    kind_row[r] = y < top || y >= bottom_start ? y : kind_row[r];
    refs->row_base[y] = r * kinds;
  }

  const int64_t plane_cells = static_cast<int64_t>(height) * width;
  allocate_buffer(&refs->offsets, static_cast<int64_t>(row_kinds) * kinds * n);
  for (int32_t r = 0; r < row_kinds; ++r) {
    for (int32_t c = 0; c < kinds; ++c) {
      int32_t y = kind_row[r], x = kind_column[c];
      int32_t* list = refs->offsets.data() + static_cast<int64_t>(r * kinds + c) * n;
      const int64_t here = static_cast<int64_t>(y) * width + x;
      for (int k = 0; k < own; ++k) {
        int32_t ry, rx;
        if (reference_position(y, x, kNeighbourOffsets[k].dy, kNeighbourOffsets[k].dx, width, &ry, &rx))
          list[k] = static_cast<int32_t>(static_cast<int64_t>(ry) * width + rx - here);
        else
          list[k] = static_cast<int32_t>(-static_cast<int64_t>(width) - here);  // the border cell (-1, 0)
      }
      for (int32_t p = 0; p < reference_planes; ++p)
        for (int k = 0; k < kReferenceTaps; ++k) {
          const int32_t ry = std::clamp(y + kReferenceOffsets[k].dy, 0, height - 1);
          const int32_t rx = std::clamp(x + kReferenceOffsets[k].dx, 0, width - 1);
          list[own + p * kReferenceTaps + k] =
              static_cast<int32_t>((p + 1) * plane_cells + static_cast<int64_t>(ry) * width + rx - here);
        }
    }
  }
}

}  // namespace vexa
