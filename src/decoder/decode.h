// The decoder: a whole codestream held in memory (header, class map,
// predictors, thresholds, model set, pixels) into the caller's image buffer.
#pragma once

#include <cstdint>

#include "common/coder_state.h"
#include "common/image.h"
#include "vexa.h"

namespace vexa {

// The header's parameters, checked; allocates nothing. Data too short to
// hold the pixels the header declares (see minimum_codestream_size) is
// refused as corrupted, so nothing sized by a forged pixel count is ever
// allocated.
CoderParams read_codestream_header(const uint8_t* data, int64_t size);

// The fewest bytes, header included, that can hold the pixels of a
// codestream with these parameters even at the cheapest code its models
// allow. Every file the encoder writes is at least this long.
int64_t minimum_codestream_size(const CoderParams& params);

// The parameters of a codestream as the public record reports them.
vexa_info codestream_info(const CoderParams& params);

// Either format's record, from the magic: a container's (every tile's
// header checked) or a codestream's.
vexa_info read_info(const uint8_t* data, int64_t size);

// Refuses an image of width x height above max_pixels (> 0) with
// VEXA_ERROR_LIMIT.
void check_pixel_limit(int64_t width, int64_t height, uint64_t max_pixels);

// Decodes a codestream into `image`, whose width, height and maxval must be
// the header's. max_pixels > 0 refuses larger images with VEXA_ERROR_LIMIT
// before anything is allocated. With reference planes (the plane of a planes
// codestream whose predictors read earlier planes: a codestream of version
// 5 or 7 into 16-bit samples), the predictor section holds their taps too.
void decode_codestream(const uint8_t* data, int64_t size, uint64_t max_pixels, const ImageBuffer& image,
                       const ReferencePlanes* references = nullptr);

}  // namespace vexa
