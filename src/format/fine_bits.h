// The fine-bit section of a deep codestream (version 6): after the coarse
// image x >> r is coded, each sample's r low bits, in raster order, with a
// range coder of their own (started after the coarse section, flushed with
// 8 bytes at the end).
//
// Per pixel the bin of its coarse value, lo = C << r .. min(lo + 2^r - 1,
// maxval), holds the sample. The coarse layer's own predictor of the pixel's
// class, applied to the full values of the earlier pixels (border rule as
// there), rounded and clamped to the bin, predicts it; the sample's
// range-limited folded error under that prediction within the bin is coded
// as its bit length (a class 0..r, by an adaptive model of one of 32
// contexts: the size of the neighbours' full-precision prediction errors and
// whether the prediction fell inside the bin) and then the bits below the
// leading one: the first of them by an adaptive model when the class lies
// whole in the bin, the others uniformly.
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/image.h"

#include "common/coder_state.h"

namespace vexa {

// Codes the fine bits of `image` (maxval 256..65535) with r fine bits under
// the predictors and classes of the coarse layer's state, and flushes the
// coder; returns the section's bits.
int64_t put_fine_bits(OutStream* out, const ImageView16& image, int32_t fine_bits, const EncoderState* coarse);

// `image` holds the coarse value of every pixel on entry and the samples on
// return. Starts its own range decoder at the reader's next byte.
void get_fine_bits(InStream* in, const ImageBuffer& image, int32_t fine_bits, const DecoderState* coarse);

// The fewest bytes a fine section of width x height pixels can take.
int64_t minimum_fine_bits_size(int64_t width, int64_t height, int32_t maxval, int32_t fine_bits);

}  // namespace vexa
