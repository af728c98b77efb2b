// The decoder: a whole codestream held in memory (header, class map,
// predictors, thresholds, model set, pixels) into the caller's image buffer.
#pragma once

#include <cstdint>

#include "common/coder_state.h"
#include "common/image.h"
#include "vexa.h"

namespace vexa {

// The header's parameters, checked; allocates nothing.
CoderParams read_codestream_header(const uint8_t* data, int64_t size);

// The parameters of a codestream as the public record reports them.
vexa_info codestream_info(const CoderParams& params);

// Decodes a codestream into `image`, whose width, height and maxval must be
// the header's. max_pixels > 0 refuses larger images with VEXA_ERROR_LIMIT
// before anything is allocated.
void decode_codestream(const uint8_t* data, int64_t size, uint64_t max_pixels, const ImageBuffer& image);

}  // namespace vexa
