// Helpers for the section tests: encoder states over generated images, the
// stream set-up the file writer and reader perform around the sections.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/bit_io.h"
#include "common/coder_state.h"
#include "common/failure.h"
#include "common/range_coder.h"
#include "format/predictors.h"
#include "format/thresholds.h"
#include "test_util.h"

using namespace vexa;

struct StateShape {
  int32_t width = 16, height = 16, maxval = 255;
  int32_t classes = 3, order = 6, frac_bits = 6;
  int32_t huffman = 0, shapes = 2, accuracy = 3;
};

inline void make_state(EncoderState* s, const StateShape& p, uint32_t seed = 1) {
  GrayImage img = make_test_image(p.width, p.height, p.maxval, seed);
  create_encoder_state(s, view_of(img), p.classes, p.order, p.frac_bits, p.huffman, -1, p.shapes,
                       p.huffman ? -1 : p.accuracy);
}

// The predictor writer with the mode's cost tables; params, when given,
// receives the parameter chosen for each position.
inline int64_t write_predictors(OutStream* out, const EncoderState* s, std::vector<int32_t>* params = nullptr) {
  CoefficientCosts costs;
  make_coefficient_costs(s->params.huffman_mode != 0, &costs);
  int32_t chosen[kNeighbourCount] = {};
  const int64_t bits = put_predictors(out, s, costs, chosen);
  if (params != nullptr) params->assign(chosen, chosen + s->params.prediction_order);
  return bits;
}

// The threshold writer; param, when given, receives the chosen parameter.
inline int64_t write_thresholds(OutStream* out, const EncoderState* s, int32_t* param = nullptr) {
  int32_t chosen = -1;
  const int64_t bits = put_thresholds(out, s, &chosen);
  if (param != nullptr) *param = chosen;
  return bits;
}

// What the file writer does after the header: in range mode a fresh coder and
// the padding of the bit stream (nothing pending here).
inline void begin_stream(OutStream* out, const EncoderState* s) {
  if (!s->params.huffman_mode) {
    out->coder = create_range_encoder();
    finish_bits(out);
  }
}

// Closes a stream that ends before the error section (which closes itself).
inline void end_stream(OutStream* out, const EncoderState* s) {
  if (s->params.huffman_mode) {
    finish_bits(out);
  } else {
    range_encoder_finish(&out->coder, out);
  }
}

struct SectionReader {
  std::vector<uint8_t> bytes;
  InStream in;
  DecoderState dec;
};

// Decoder side of begin_stream; refusals of the coder start propagate.
inline void open_stream(SectionReader* r, std::vector<uint8_t> bytes, const CoderParams& params) {
  r->bytes = std::move(bytes);
  r->in = InStream{};
  r->in.data = r->bytes.data();
  r->in.size = static_cast<int64_t>(r->bytes.size());
  create_decoder_state(&r->dec, params);
  if (!params.huffman_mode) {
    r->in.coder = create_range_decoder();
    range_decoder_start(&r->in.coder, &r->in);
  }
}

// A Huffman-mode stream given as bit fields (value, width), padded.
inline std::vector<uint8_t> bit_fields(const std::vector<std::pair<uint32_t, int>>& fields) {
  OutStream out;
  for (auto [value, n] : fields) write_bits(&out, value, n);
  finish_bits(&out);
  return out.bytes;
}

