// How the deep pixel section sorts its symbols: the activity levels that
// choose a pixel's models, and the order of bit lengths in an octave model.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/bits.h"

namespace vexa {

constexpr int32_t kActivityLevels = 40;  // half-octaves of an activity below 2^20

// The level of an activity: 0..3 for 0..3, then two levels per octave (the
// bit after the leading one), at most kActivityLevels - 1.
constexpr int32_t activity_level(uint32_t activity) {
  if (activity < 4) return static_cast<int32_t>(activity);
  const int32_t n = bit_length(activity);
  return std::min(kActivityLevels - 1, 2 * n - 2 + static_cast<int32_t>((activity >> (n - 2)) & 1));
}

// The least activity of each level.
constexpr uint32_t level_floor(int32_t level) {
  if (level < 4) return static_cast<uint32_t>(level);
  const int32_t n = (level + 2) >> 1;
  return (1u << (n - 1)) | (static_cast<uint32_t>(level & 1) << (n - 2));
}

// Octave n's symbol in a model centred at c: c, c + 1, c - 1, c + 2, ...
constexpr int32_t octave_rank(int32_t n, int32_t c) { return n > c ? 2 * (n - c) - 1 : 2 * (c - n); }
constexpr int32_t rank_octave(int32_t r, int32_t c) { return (r & 1) ? c + ((r + 1) >> 1) : c - (r >> 1); }

}  // namespace vexa
