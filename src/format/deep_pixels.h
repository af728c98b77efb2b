// The pixel section of a deep codestream (version 7): every sample at its
// full precision, in raster order, after the class map and the predictors.
//
// Each pixel is predicted by its class's predictor over the full values of
// the pixels before it (border rule as for 8 bits), to a quarter and limited
// to 0..maxval; its range-limited folded error under the half-pel prediction
// (mirrored when the quarter lies below the half) is coded as its bit length
// by an adaptive model of its activity level (the half-octave of a weighted
// sum of the neighbours' prediction errors), the two bits below its leading
// one by adaptive binary decisions (up to a bit length of 7), and the bits
// under those uniformly.
// Nothing is indexed by a sample value. docs/deep_samples.md has the details.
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
// `in`, under the classes and predictors `coarse` has read, and with its
// reference planes when it has them.
void get_deep_pixels(InStream* in, const ImageBuffer& image, const DecoderState* coarse,
                     const ReferencePlanes* references = nullptr);

// The fewest bytes the pixel section of width x height pixels can take
// after the range coder's start.
int64_t minimum_deep_pixels_size(int64_t width, int64_t height, int32_t maxval);

}  // namespace vexa
