// A tile coded as indices into a palette (the container's tile kind 4): the
// palette's entries, then the tile's single plane of indices coded as a gray
// tile is, by the predictive coder (kind 1) or by a codestream of version 8
// (kind 2: raw, the levels coder, the predictive coder of the used values).
//
// The payload after the tile's prefix (the container's kind, planes and
// pixel CRC), numbers big-endian:
//
//   offset      size    field
//   0           2       entries N, 1..256
//   2           N P s   the entries, each P samples (the image's planes, 2..4)
//                       of s bytes (1 up to maxval 255, 2 above), each at
//                       most maxval; entries may repeat
//   2 + N P s   1       the kind of the index plane's codestream: 1 or 2
//   3 + N P s   ...     that codestream (at least a byte) of the tile's
//                       indices padded to multiples of 8 as a gray tile is,
//                       of maxval max(N - 1, 1), every index below N
//
// The pixel CRC covers the tile's samples (the entries' colours), plane by
// plane, as a tile of kind 3's does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa {

constexpr int32_t kTilePalette = 4;
constexpr int32_t kMaxPaletteEntries = 256;
constexpr int32_t kMinPalettePlanes = 2;
constexpr int32_t kMaxPalettePlanes = 4;

// A palette: `entries` colours of `planes` samples each, entry i's samples
// at samples[i planes .. i planes + planes - 1].
struct TilePalette {
  int32_t entries = 0;
  int32_t planes = 0;
  std::vector<uint16_t> samples;
  uint16_t at(int32_t entry, int32_t plane) const { return samples[static_cast<size_t>(entry) * planes + plane]; }
};

// The maxval of the index plane of a palette of n entries: n - 1, at least 1
// (a codestream's least maxval).
inline int32_t palette_index_maxval(int32_t entries) { return entries > 2 ? entries - 1 : 1; }

// The payload's bytes before the index plane's codestream: the palette and
// the codestream's kind.
std::vector<uint8_t> write_palette_prefix(const TilePalette& palette, int32_t maxval, int32_t index_kind);

// A palette tile's payload (after the container's prefix) read and checked:
// VEXA_ERROR_CORRUPT_DATA for entries outside 1..256, samples above maxval,
// a kind of index plane other than 1 and 2, or a payload too short for them
// and a byte of codestream. Nothing is allocated before the sizes are checked.
struct PaletteTile {
  TilePalette palette;
  int32_t index_kind = 0;
  int64_t index_offset = 0;  // of the index plane's codestream within the payload
  uint32_t index_bytes = 0;
};
PaletteTile read_palette_tile(const uint8_t* data, uint32_t size, int32_t planes, int32_t maxval);

}  // namespace vexa
