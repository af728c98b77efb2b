/*
 * Finds the distinct colours of an image rectangle by packing each pixel into a 64-bit key and
 * looking it up in a small hash table that numbers colours as they appear. Counting stops there;
 * building a palette goes on to sort the colours if asked, rewrite the indices to match and pad
 * the index plane. Both scans give up at the first colour beyond the limit, so a tile rich in
 * colours is usually rejected early.
 */
#include "encoder/palette_encode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "common/failure.h"

namespace vexa {

namespace {

// A pixel's samples packed into one key, 16 bits a plane.
uint64_t colour_key(const PlanesView& image, int64_t x, int64_t y) {
  // The first plane ends up in the highest bits: samples 1, 2, 3 give 0x000100020003, so comparing
  // keys compares samples plane by plane.
  uint64_t key = 0;
  for (int64_t p = 0; p < image.planes; ++p) key = key << 16 | static_cast<uint64_t>(image.at(x, y, p));
  return key;
}

// The colours seen so far, by key, in the order first seen: an open table
// of four times the most entries, so a probe stays short.
struct ColourTable {
  // Must stay a power of two, because find wraps slots with the mask kSlots - 1.
  static constexpr int32_t kSlots = 4 * kMaxPaletteEntries;
  std::array<uint64_t, kSlots> keys{};
  // -1 marks a free slot; keys cannot, since 0 is a valid colour.
  std::array<int16_t, kSlots> entry{};
  std::vector<uint64_t> colours;  // by entry
  ColourTable() { entry.fill(-1); }
  // The entry of the key, added when new; -1 when a new one would pass limit.
  int32_t find(uint64_t key, int32_t limit) {
    // Multiplicative hashing: the shift keeps the top 10 bits of the product, which depend on all
    // the key's bits.
    uint32_t slot = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 54) & (kSlots - 1);
    // Linear probing ends because both callers cap limit at kMaxPaletteEntries, leaving at least
    // three quarters of the slots free.
    while (entry[slot] >= 0) {
      if (keys[slot] == key) return entry[slot];
      slot = (slot + 1) & (kSlots - 1);
    }
    // Checked only after the probe fails, so colours already known are still found when the table
    // is full.
    if (static_cast<int32_t>(colours.size()) >= limit) return -1;
    keys[slot] = key;
    entry[slot] = static_cast<int16_t>(colours.size());
    colours.push_back(key);
    return entry[slot];
  }
};

uint16_t key_sample(uint64_t key, int64_t planes, int64_t p) {
  // Undoes colour_key: with 3 planes, plane 0 is shifted down by 32 bits and plane 2 by none.
  return static_cast<uint16_t>(key >> (16 * (planes - 1 - p)));
}

}  // namespace

int32_t count_colours(const PlanesView& image, int64_t x0, int64_t y0, int32_t width, int32_t height, int32_t limit) {
  ColourTable table;
  limit = std::min(limit, kMaxPaletteEntries);
  for (int32_t y = 0; y < height; ++y) {
    uint64_t last = ~uint64_t{0};
    for (int32_t x = 0; x < width; ++x) {
      const uint64_t key = colour_key(image, x0 + x, y0 + y);
      // A run of one colour needs only one lookup.
      if (key == last) continue;
      last = key;
      if (table.find(key, limit) < 0) return limit + 1;
    }
  }
  return static_cast<int32_t>(table.colours.size());
}

bool find_palette(const PlanesView& image, int64_t x0, int64_t y0, int32_t width, int32_t height,
                  int32_t padded_width, int32_t padded_height, int32_t max_entries, PaletteOrder order,
                  TilePalette* palette, Buffer<uint8_t>* indices) {
  if (image.planes < kMinPalettePlanes || image.planes > kMaxPalettePlanes) return false;
  max_entries = std::min(max_entries, kMaxPaletteEntries);
  ColourTable table;
  Buffer<uint8_t> plane;
  // Rows are spaced padded_width apart from the start, so remapping and padding can be done in
  // place.
  allocate_buffer(&plane, checked_size(padded_width, padded_height));
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = plane.data() + static_cast<int64_t>(y) * padded_width;
    uint64_t last = ~uint64_t{0};
    int32_t last_entry = 0;
    for (int32_t x = 0; x < width; ++x) {
      const uint64_t key = colour_key(image, x0 + x, y0 + y);
      if (key != last) {
        last_entry = table.find(key, max_entries);
        // Neither palette nor indices has been touched yet, which keeps the promise that failure
        // fills in nothing.
        if (last_entry < 0) return false;
        last = key;
      }
      row[x] = static_cast<uint8_t>(last_entry);
    }
  }
  const int32_t entries = static_cast<int32_t>(table.colours.size());
  const int64_t planes = image.planes;
  // The order asked for, as a map from the order of first sight.
  std::vector<int32_t> by_rank(static_cast<size_t>(entries));
  std::iota(by_rank.begin(), by_rank.end(), 0);
  if (order == PaletteOrder::kLuminance) {
    // Luma of the first three planes (gray and alpha: the gray), 16-bit
    // weights that sum to 2^16; alpha, when present, first.
    auto luma = [&](uint64_t key) -> int64_t {
      if (planes < 3) return key_sample(key, planes, 0);
      // 64-bit because 65535 * 65536 exceeds a signed 32-bit integer.
      return 19595 * static_cast<int64_t>(key_sample(key, planes, 0)) +
             38470 * static_cast<int64_t>(key_sample(key, planes, 1)) +
             7471 * static_cast<int64_t>(key_sample(key, planes, 2));
    };
    auto alpha = [&](uint64_t key) -> int32_t {
      return planes == 2 || planes == 4 ? key_sample(key, planes, planes - 1) : 0;
    };
    std::sort(by_rank.begin(), by_rank.end(), [&](int32_t a, int32_t b) {
      const uint64_t ka = table.colours[static_cast<size_t>(a)], kb = table.colours[static_cast<size_t>(b)];
      if (alpha(ka) != alpha(kb)) return alpha(ka) < alpha(kb);
      if (luma(ka) != luma(kb)) return luma(ka) < luma(kb);
      // Keys are distinct, so this last tie-break makes the order total and the palette
      // reproducible.
      return ka < kb;
    });
  }
  // The inverse of by_rank, from first-seen entry to final rank: by_rank {2, 0, 1} gives remap {1,
  // 2, 0}.
  std::array<uint8_t, kMaxPaletteEntries> remap{};
  for (int32_t rank = 0; rank < entries; ++rank) remap[static_cast<size_t>(by_rank[static_cast<size_t>(rank)])] = static_cast<uint8_t>(rank);
  palette->entries = entries;
  palette->planes = static_cast<int32_t>(planes);
  palette->samples.assign(static_cast<size_t>(entries * planes), 0);
  for (int32_t rank = 0; rank < entries; ++rank)
    for (int64_t p = 0; p < planes; ++p)
      palette->samples[static_cast<size_t>(rank * planes + p)] =
          key_sample(table.colours[static_cast<size_t>(by_rank[static_cast<size_t>(rank)])], planes, p);
  // The indices in that order, and the padding.
  for (int32_t y = 0; y < padded_height; ++y) {
    uint8_t* row = plane.data() + static_cast<int64_t>(y) * padded_width;
    if (y >= height) {
      // The row above is already remapped and padded, so rows must be processed from the top down,
      // and height must be at least 1.
      std::memcpy(row, row - padded_width, static_cast<size_t>(padded_width));
      continue;
    }
    // In first-seen order remap is the identity, so the pass is skipped.
    if (order != PaletteOrder::kFirstSeen)
      for (int32_t x = 0; x < width; ++x) row[x] = remap[row[x]];
    // Must follow the remapping, so that the repeated index is the final one; needs 1 <= width <=
    // padded_width.
    std::memset(row + width, row[width - 1], static_cast<size_t>(padded_width - width));
  }
  *indices = std::move(plane);
  return true;
}

}  // namespace vexa
