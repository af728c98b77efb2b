// The pixel section of a deep codestream (version 7): every sample at its
// full precision, in raster order, after the class map and the predictors.
//
// Each pixel is predicted by its class's predictor over the full values of
// the pixels before it (border rule as for 8 bits), rounded and limited to
// 0..maxval; its range-limited folded error under that prediction is split
// into a token and low bits. Errors below 2^5 are their own token; a larger
// one is its bit length and the 3 bits below its leading one, and the bits
// under those are coded uniformly. Tokens are coded by adaptive models, one
// per activity level: the half-octave of a weighted sum of the neighbours'
// prediction errors. Nothing is indexed by a sample value.
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/coder_state.h"
#include "common/image.h"

namespace vexa {

// Codes the pixels of `image` (maxval 256..65535) under the predictors and
// classes of `coarse` with the range coder already running in `out`, and
// flushes it; returns the section's bits.
int64_t put_deep_pixels(OutStream* out, const ImageView16& image, const EncoderState* coarse);

// Decodes the pixels into `image` with the range decoder already running in
// `in`, under the classes and predictors `coarse` has read.
void get_deep_pixels(InStream* in, const ImageBuffer& image, const DecoderState* coarse);

// The fewest bytes the pixel section of width x height pixels can take
// after the range coder's start.
int64_t minimum_deep_pixels_size(int64_t width, int64_t height, int32_t maxval);

}  // namespace vexa
