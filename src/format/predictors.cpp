/*
 * Codes the predictor coefficients position by position, each position with its own parameter, and
 * reads them back. The cost table from make_coefficient_costs lets put_predictors choose the
 * parameters, after which it either returns an estimate or hands them to the range or Rice writer.
 * get_predictors mirrors both writers step for step: parameter, then magnitude and sign for each
 * class. Any change of order or width on one side has to be made on the other.
 */
#include "format/predictors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/failure.h"
#include "common/range_coder.h"

namespace vexa {

namespace {

constexpr int32_t kParamCount = 16;  // parameters per position, 4 bits in the file
constexpr int32_t kMagnitudes = kMaxCoefficient + 1;

// Parameter of each position: the one whose cost sum over the M classes is
// smallest (the first of equal sums wins). Returns the sum of the minima.
double choose_position_params(const EncoderState* s, const CoefficientCosts& costs, int32_t* params) {
  double total = 0.0;
  for (int32_t k = 0; k < s->params.prediction_order; ++k) {
    double best = 2147483647.0;
    int32_t best_j = 0;
    for (int32_t j = 0; j < kParamCount; ++j) {
      const double* cost = costs.bits[j];
      double sum = 0.0;
      // The row is indexed by magnitude, so no coefficient may exceed kMaxCoefficient in size.
      for (int32_t c = 0; c < s->params.class_count; ++c) sum += cost[std::abs(s->coefficients[c][k])];
      if (sum < best) {
        best = sum;
        best_j = j;
      }
    }
    params[k] = best_j;
    total += best;
  }
  return total;
}

int64_t write_range_predictors(OutStream* out, const EncoderState* s, const int32_t* params) {
  GeometricModel model;
  for (int32_t k = 0; k < s->params.prediction_order; ++k) {
    int32_t j = params[k];
    range_encode(&out->coder, out, static_cast<uint32_t>(j), 1, kParamCount);
    // One model serves all classes of the position. It depends only on j, which has just been
    // sent, so the decoder can build the same one.
    build_geometric_model(&model, j, kMagnitudes);
    for (int32_t c = 0; c < s->params.class_count; ++c) {
      int32_t v = s->coefficients[c][k];
      int32_t t = std::abs(v);
      range_encode(&out->coder, out, model.cum_freqs[t], model.freqs[t], model.cum_freqs[kMagnitudes]);
      // A zero has no sign; get_predictors skips the read on the same test.
      if (t != 0) range_encode(&out->coder, out, v < 0 ? 1 : 0, 1, 2);
    }
  }
  // The coder is left unfinished here; code_range_errors finishes it after the errors.
  return static_cast<int64_t>(take_section_bits(&out->coder));
}

int64_t write_rice_predictors(OutStream* out, const EncoderState* s, const int32_t* params) {
  int64_t bits = 0;
  for (int32_t k = 0; k < s->params.prediction_order; ++k) {
    int32_t j = params[k];
    write_bits(out, static_cast<uint32_t>(j), 4);
    bits += 4;
    for (int32_t c = 0; c < s->params.class_count; ++c) {
      int32_t v = s->coefficients[c][k];
      int32_t t = std::abs(v);
      bits += write_rice_code(out, static_cast<uint32_t>(t), j);
      if (t != 0) {
        write_bits(out, v < 0 ? 1 : 0, 1);
        bits += 1;
      }
    }
  }
  return bits;
}

}  // namespace

// Value 13 with param 2 gives a run of 3 and low bits 01: three zeros, then 101, 6 bits in all.
int32_t write_rice_code(OutStream* out, uint32_t value, int32_t param) {
  uint32_t run = value >> param;
  // A long unary prefix goes out in pieces a single write can hold.
  for (uint32_t left = run; left > 0;) {
    int piece = static_cast<int>(std::min<uint32_t>(left, 32));
    write_bits(out, 0, piece);
    left -= static_cast<uint32_t>(piece);
  }
  // The terminating 1 and the param low bits in one field of param + 1 bits.
  uint32_t low = value & ((uint32_t{1} << param) - 1);
  write_bits(out, (uint32_t{1} << param) | low, param + 1);
  return static_cast<int32_t>(run) + param + 1;
}

// The 1 bit that ends the run is consumed too, so the caller reads the low bits next. A run equal
// to limit still passes.
uint32_t read_zero_run(InStream* in, uint32_t limit) {
  uint32_t run = 0;
  while (read_bits(in, 1) == 0) {
    if (++run > limit) fail_corrupted();
  }
  return run;
}

void make_coefficient_costs(bool huffman, CoefficientCosts* costs) {
  GeometricModel model;
  for (int j = 0; j < kParamCount; ++j) {
    if (huffman) {
      // These lengths must match write_rice_code plus the sign bit: v = 13 with j = 2 costs 2 + 3
      // + 1 + 1 = 7.
      for (int v = 0; v <= kMaxCoefficient; ++v) costs->bits[j][v] = j + (v >> j) + 1 + (v > 0 ? 1 : 0);
      continue;
    }
    // In range mode the cost is the ideal length log2(total / frequency), generally a fraction,
    // plus one bit for the sign of a nonzero value.
    build_geometric_model(&model, j, kMagnitudes);
    double total = std::log(static_cast<double>(model.cum_freqs[kMagnitudes]));
    for (int v = 0; v <= kMaxCoefficient; ++v)
      costs->bits[j][v] = (total - std::log(static_cast<double>(model.freqs[v]))) / std::log(2.0) + (v > 0 ? 1 : 0);
  }
}

int64_t put_predictors(OutStream* out, const EncoderState* s, const CoefficientCosts& costs, int32_t* params) {
  double total = choose_position_params(s, costs, params);
  // params is already filled at this point, so a counting call also yields the chosen parameters.
  if (out == nullptr) return std::llrint(total);
  return s->params.huffman_mode ? write_rice_predictors(out, s, params) : write_range_predictors(out, s, params);
}

void get_predictors(InStream* in, DecoderState* s) {
  const int32_t order = s->params.prediction_order;
  GeometricModel model;
  for (int32_t k = 0; k < order; ++k) {
    int32_t j;
    if (s->params.huffman_mode) {
      j = static_cast<int32_t>(read_bits(in, 4));
    } else {
      j = static_cast<int32_t>(range_decode_uniform(&in->coder, in, kParamCount));
      build_geometric_model(&model, j, kMagnitudes);
    }
    for (int32_t c = 0; c < s->params.class_count; ++c) {
      int32_t t;
      bool negative;
      if (s->params.huffman_mode) {
        // The run alone bounds the magnitude, so it is checked before the
        // shift: a long run of zero bits is refused, never overflows.
        uint32_t run = read_zero_run(in, kMaxCoefficient);
        t = static_cast<int32_t>((run << j) | read_bits(in, j));
        // A run within the limit can still give too large a value: run 128 with j = 1 makes at
        // least 256.
        if (t > kMaxCoefficient) fail_corrupted();
        negative = t != 0 && read_bits(in, 1) != 0;
      } else {
        // The model holds just the magnitudes 0..kMaxCoefficient, so this branch needs no check of
        // its own.
        t = range_decode_symbol(&in->coder, in, model.cum_freqs, kMagnitudes);
        negative = t != 0 && range_decode_uniform(&in->coder, in, 2) != 0;
      }
      s->coefficients[c][k] = static_cast<int16_t>(negative ? -t : t);
    }
  }
}

}  // namespace vexa
