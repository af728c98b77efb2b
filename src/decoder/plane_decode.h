// The decoder of codestreams of version 9: the plane table checked, each
// coded plane decoded by the gray decoder, differences and the colour
// transform undone into the caller's planes.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "format/planes.h"
#include "vexa.h"

namespace vexa {

// The header and plane table, and every coded plane's gray header checked
// against them (its sides, and the maxval its mode gives); allocates only
// the table. The record's codestream fields are the first coded plane's.
vexa_info planes_info(const uint8_t* data, int64_t size);

// Decodes a checked codestream of version 9 into `out`, whose planes and
// maxval must be the header's; only the first out.width x out.height samples
// of each plane (at most the codestream's sides) are written, the rest of the
// codestream's being the padding a container's tile adds. Keeps the samples
// of one coded plane at a time (2 bytes per pixel of the codestream), and of
// three while a colour transform is undone. max_pixels > 0 refuses larger
// planes with VEXA_ERROR_LIMIT before anything is allocated.
void decode_planes_codestream(const uint8_t* data, int64_t size, uint64_t max_pixels, const PlanesBuffer& out);

}  // namespace vexa
