// The last section: one coded value per pixel in raster order. The decoder
// reconstructs the image while it decodes, since every context and prediction
// depends on the pixels before it.
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/coder_state.h"
#include "common/image.h"

namespace vexa {

// The state must be fully evaluated; in range mode out->coder is the encoder
// already used by the earlier sections. Returns the section's bits.
int64_t code_errors(OutStream* out, const EncoderState* s);

// Reconstructs the image into `image` (sized by the state).
// With reference planes when the state's parameters have them.
void decode_errors(InStream* in, DecoderState* s, const ImageBuffer& image, const ReferencePlanes* references = nullptr);

}  // namespace vexa
