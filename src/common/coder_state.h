// The coder states of both programs and what they share: the parameters of a
// codestream (coder_params.h), the states built from them (encoder_state.h,
// decoder_state.h), the fixed geometric models (geometric_model.h) and the
// walk of the class map's blocks (class_blocks.h).
#pragma once

#include "common/class_blocks.h"
#include "common/coder_params.h"
#include "common/decoder_state.h"
#include "common/encoder_state.h"
#include "common/geometric_model.h"
