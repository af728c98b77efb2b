// The decoder of codestream version 8 (format/graphics.h).
#pragma once

#include <cstdint>

#include "common/image.h"
#include "format/graphics.h"

namespace vexa {

// Decodes a codestream of version 8 into `image`, whose width, height and
// maxval must be the header's: into image.pixels (maxval 255 at most) or
// image.samples16, or row by row through row_done or row_done16. Keeps a few
// rows of the plane (the predictive coder's decoder what it keeps besides),
// never the whole tile.
void decode_graphics(const uint8_t* data, int64_t size, const ImageBuffer& image);

}  // namespace vexa
