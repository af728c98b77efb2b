/*
 * Measures how far a median predictor misses each sample of one row, reading only that row and the
 * one above.
 */
#include "common/plane_context.h"

#include <algorithm>
#include <cstdlib>

namespace vexa {

void reference_errors_row(const uint16_t* r, int32_t width, int32_t y, int32_t* out) {
  const uint16_t* row = r + static_cast<int64_t>(y) * width;
  const uint16_t* up = y > 0 ? row - width : nullptr;
  for (int32_t x = 0; x < width; ++x) {
    const int32_t west = x > 0 ? row[x - 1] : (up != nullptr ? up[x] : 0);
    const int32_t north = up != nullptr ? up[x] : west;
    // On a border all three neighbours coincide, so the prediction is that single value.
    const int32_t nw = up != nullptr && x > 0 ? up[x - 1] : north;
    const int32_t lo = std::min(west, north), hi = std::max(west, north);
    // West 10, north 20: nw 25 gives 10, nw 5 gives 20, nw 12 gives 18.
    const int32_t pred = nw >= hi ? lo : nw <= lo ? hi : west + north - nw;
    out[x] = std::abs(row[x] - pred);
  }
}

}  // namespace vexa
