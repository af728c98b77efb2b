// A colour tile of few colours as a palette and the plane of indices into
// it (format/palette.h): the distinct colours found, their order chosen.
#pragma once

#include <cstdint>

#include "common/buffer.h"
#include "common/image.h"
#include "format/palette.h"

namespace vexa {

// How the entries of a found palette are ordered.
enum class PaletteOrder {
  kFirstSeen,  // as the colours first occur in raster order
  kLuminance,  // by luma (then by their samples), alpha first
};

// The distinct colours of the pixels of image's rectangle (x, y, width,
// height), planes 2..4, when there are at most max_entries of them: the
// palette in the order asked for, and the rectangle's indices padded on the
// right and at the bottom to padded_width x padded_height by repeating the
// last column and row. false, with nothing filled in, when there are more.
bool find_palette(const PlanesView& image, int64_t x0, int64_t y0, int32_t width, int32_t height,
                  int32_t padded_width, int32_t padded_height, int32_t max_entries, PaletteOrder order,
                  TilePalette* palette, Buffer<uint8_t>* indices);

// The number of distinct colours of the rectangle, counted up to limit + 1
// (a count above limit says only that there are more).
int32_t count_colours(const PlanesView& image, int64_t x0, int64_t y0, int32_t width, int32_t height, int32_t limit);

}  // namespace vexa
