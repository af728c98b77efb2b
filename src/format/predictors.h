// The predictor section: K coefficient positions, each with a parameter 0..15
// chosen for the magnitudes of that position over all classes, then the M
// coefficients of the position (magnitude and sign).
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/coder_state.h"

// Always chooses and stores coef_code_param; writes when out != null.
int32_t put_predictors(OutStream* out, EncoderState* s);

// Reads the coefficients and compiles packed_predictors: per class row,
// entries 0..n-1 the non-zero coefficients, K..K+n-1 their dy, 2K..2K+n-1
// their dx, 3K: n, 3K+1: -min dy, 3K+2: -min dx, 3K+3: width - max dx.
void get_predictors(InStream* in, DecoderState* s);
