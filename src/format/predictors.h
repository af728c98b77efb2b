// The predictor section: K coefficient positions, each with a parameter 0..15
// chosen for the magnitudes of that position over all classes, then the M
// coefficients of the position (magnitude and sign).
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/coder_state.h"

namespace vexa {

// The bits of a coefficient of magnitude 0..128, sign included, under each of
// the 16 parameters of a position: geometric models in range mode, Rice codes
// in Huffman mode.
struct CoefficientCosts {
  double bits[16][kMaxCoefficient + 1];
};

void make_coefficient_costs(bool huffman, CoefficientCosts* costs);

// Chooses the parameter of each position (params: K entries), the one whose
// cost over the M classes is smallest, and writes the section when
// out != null. Returns its size in bits: the exact size when writing; when
// counting, the coefficients' bits without the parameters themselves.
int64_t put_predictors(OutStream* out, const EncoderState* s, const CoefficientCosts& costs, int32_t* params);

// Reads the coefficients into the state's M x K table.
void get_predictors(InStream* in, DecoderState* s);

// Golomb-Rice pieces shared with the threshold section (Huffman mode).
// Writes (value >> param) zero bits, a 1 bit and the param low bits of value;
// returns the number of bits written.
int32_t write_rice_code(OutStream* out, uint32_t value, int32_t param);
// Counts zero bits up to the next 1 bit; a run longer than limit is refused
// as corrupted, so the caller's value computation cannot overflow.
uint32_t read_zero_run(InStream* in, uint32_t limit);

}  // namespace vexa
