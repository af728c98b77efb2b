/*
 * Writes one entropy-coded value per pixel and reads the values back while rebuilding the image.
 * Encoding takes its predictions, levels and values from the state, so it only looks up a model
 * and emits a code. Decoding derives the context level and prediction of a pixel from error
 * symbols and pixels decoded before it, and stores both results before moving on. The state
 * selects Huffman or range coding, and the decoder splits range coding further by the sign of the
 * model accuracy. Both sides must arrive at the same numbers, or the rest of the stream decodes
 * wrongly.
 */
#include "format/prediction_errors.h"

#include "common/neighbourhood.h"
#include "common/prediction.h"
#include "common/range_coder.h"

namespace vexa {

namespace {

int64_t code_range_errors(OutStream* out, const EncoderState* s) {
  const Array2D<int32_t>& values = coded_values(s);
  const int32_t span = s->maxval + 1;
  for (int32_t y = 0; y < s->height; ++y) {
    for (int32_t x = 0; x < s->width; ++x) {
      int32_t p = clamp_prediction(s->predictions[y][x], s->prediction_limit);
      // With A < 0 both window tables are 0: the whole one-sided model.
      int32_t m = s->window_base[p];
      const ProbModel* model = s->level_model[s->pixel_level[y][x]] + s->window_submodel[p];
      int32_t k = m + values[y][x];
      // Counts are taken relative to the window's first symbol, so its span symbols form a
      // complete distribution. With cumulative counts 0, 1, 3, 7, 12, 15, 16, span 4, m = 2 and
      // value 1, the coder gets start 4, frequency 5 and total 13.
      uint32_t base = model->cum_freqs[m];
      range_encode(&out->coder, out, model->cum_freqs[k] - base, model->freqs[k],
                   model->cum_freqs[m + span] - base);
    }
  }
  range_encoder_finish(&out->coder, out);
  return static_cast<int64_t>(take_section_bits(&out->coder));
}

int64_t code_huffman_errors(OutStream* out, const EncoderState* s) {
  const Array2D<int32_t>& values = coded_values(s);
  int64_t bits = 0;
  for (int32_t y = 0; y < s->height; ++y) {
    for (int32_t x = 0; x < s->width; ++x) {
      int32_t g = s->pixel_level[y][x];
      // Tables lie level by level with shape_count columns each, and the level's model names the
      // column in use.
      const VlcTable* table = &s->vlc_tables[static_cast<size_t>(g) * s->shape_count + s->level_model[g]->column];
      int32_t v = values[y][x];
      // A model that leaves a single symbol gives it a code of length 0.
      if (table->lengths[v] >= 1) {
        write_vlc_symbol(out, table, v);
        bits += table->lengths[v];
      }
    }
  }
  finish_bits(out);
  // The sum of the code lengths alone; nothing finish_bits may add is counted.
  return bits;
}

enum class ErrorCoding {
  kWindow,   // range coder, A >= 0: the pixel value inside the prediction's window
  kFolded,   // range coder, A < 0: the range-limited folded error
  kHuffman,  // Huffman codes of the range-limited folded error
};

// Context value of a pixel near the border, through the border rule.
int32_t border_context(const DecoderState* s, int32_t y, int32_t x) {
  // A neighbour with no usable position counts as a quarter of the sample range, 64 for maxval
  // 255; border_prediction uses half, 128.
  const int32_t border = (s->maxval + 1) >> 2;
  int32_t t = 0;
  for (int k = 0; k < kContextNeighbours; ++k) {
    int32_t ry, rx;
    bool inside = reference_position(y, x, kNeighbourOffsets[k].dy, kNeighbourOffsets[k].dx, s->width, &ry, &rx);
    t += s->context_weights[k] * (inside ? s->error_symbols[ry][rx] : border);
  }
  return context_from_sum(t);
}

// Prediction of a pixel outside its class's interior, through the border rule.
int32_t border_prediction(const DecoderState* s, const ImageBuffer& image, const int32_t* row, int32_t y,
                          int32_t x) {
  const int32_t order = s->prediction_order;
  const int32_t border = (s->maxval + 1) >> 1;
  int32_t sum = 0;
  // A packed row holds order coefficients, order dy values, order dx values, then the number of
  // entries in use and the interior's bounds. With order 4, the dy values start at 4, the dx
  // values at 8, and the count is at 12.
  for (int32_t i = 0; i < row[3 * order]; ++i) {
    int32_t ry, rx;
    bool inside = reference_position(y, x, row[order + i], row[2 * order + i], s->width, &ry, &rx);
    sum += row[i] * (inside ? image.row(ry)[rx] : border);
  }
  return sum;
}

// One pass in raster order: context, prediction, then the decoded value.
// Interior pixels address their neighbours by linear offsets from their own
// cell (rows are contiguous); only pixels near the border apply the rule.
// pred_offsets holds, per class, the linear offset of each packed coefficient.
template <ErrorCoding kMode>
void decode_pixels(InStream* in, DecoderState* s, const ImageBuffer& image, const Buffer<int64_t>& pred_offsets) {
  const int32_t width = s->width, order = s->prediction_order, maxval = s->maxval;
  // Predictions carry coef_frac_bits fractional bits, and this shift leaves one of them. With 6
  // bits, a prediction of 100.5 is p = 6432, and p2 = 6432 >> 5 = 201, in half units.
  const int32_t half_shift = s->coef_frac_bits - 1;
  int32_t ctx_offsets[kContextNeighbours];
  for (int k = 0; k < kContextNeighbours; ++k)
    ctx_offsets[k] = kNeighbourOffsets[k].dy * width + kNeighbourOffsets[k].dx;

  for (int32_t y = 0; y < s->height; ++y) {
    int32_t* errors = s->error_symbols[y];
    uint8_t* pixels = image.row(y);
    for (int32_t x = 0; x < width; ++x) {
      const int32_t c = s->pixel_class[y][x];

      int32_t context;
      // Without the column checks, a linear offset would run past the row's end and silently read
      // a cell of an adjacent row.
      if (y >= kContextReachUp && x >= kContextReachLeft && x + kContextReachRight < width) {
        const int32_t* cell = errors + x;
        int32_t t = 0;
        for (int k = 0; k < kContextNeighbours; ++k) t += s->context_weights[k] * cell[ctx_offsets[k]];
        context = context_from_sum(t);
      } else {
        context = border_context(s, y, x);
      }
      const int32_t g = s->level_of_context[c][context];

      const int32_t* row = s->packed_predictors[c];
      int32_t sum;
      // The bounds are the class's own: first row, first column, and the column just past the last
      // interior one.
      if (y >= row[3 * order + 1] && x >= row[3 * order + 2] && x < row[3 * order + 3]) {
        const uint8_t* cell = pixels + x;
        const int64_t* offsets = pred_offsets.data() + static_cast<int64_t>(c) * order;
        sum = 0;
        for (int32_t i = 0; i < row[3 * order]; ++i) sum += row[i] * cell[offsets[i]];
      } else {
        sum = border_prediction(s, image, row, y, x);
      }
      const int32_t p = clamp_prediction(sum, s->prediction_limit);
      const int32_t p2 = p >> half_shift;

      int32_t value, symbol;
      if constexpr (kMode == ErrorCoding::kWindow) {
        Window w = locate_window(p, maxval, s->coef_frac_bits, s->model_accuracy);
        const ProbModel* model = s->model_set.entry(g, 0) + w.submodel;
        const uint32_t* cum = model->cum_freqs;
        uint32_t base = cum[w.base];
        uint32_t q = range_decode_target(&in->coder, cum[w.base + maxval + 1] - base);
        // The search bounds are absolute symbols, while q is relative to base. In
        // code_range_errors' example, q = 5 means count 8, which lies from 7 up to 12, so t = 3
        // and value = 3 - 2 = 1.
        int32_t t = find_symbol_in_window(cum, w.base, w.base + maxval, base, q);
        range_decode_advance(&in->coder, in, cum[t] - base, model->freqs[t]);
        value = t - w.base;
        // The stream carried the pixel value, but later contexts read error symbols, so the symbol
        // is derived here.
        symbol = folded_error(value, p2);
      } else {
        if constexpr (kMode == ErrorCoding::kFolded) {
          symbol = range_decode_symbol(&in->coder, in, s->model_set.entry(g, 0)->cum_freqs, maxval + 1);
        } else {
          // The decoder builds its tables with one column, so the level alone is the index.
          symbol = read_vlc_symbol(in, &s->vlc_tables[g]);
        }
        value = inverse_range_limited_error(symbol, p2, maxval);
      }
      pixels[x] = static_cast<uint8_t>(value);
      errors[x] = symbol;
    }
  }
}

}  // namespace

int64_t code_errors(OutStream* out, const EncoderState* s) {
  return s->huffman_mode ? code_huffman_errors(out, s) : code_range_errors(out, s);
}

void decode_errors(InStream* in, DecoderState* s, const ImageBuffer& image) {
  const int32_t order = s->prediction_order;
  Buffer<int64_t> pred_offsets;
  allocate_buffer(&pred_offsets, static_cast<int64_t>(s->class_count) * order);
  for (int32_t c = 0; c < s->class_count; ++c) {
    const int32_t* row = s->packed_predictors[c];
    // Offsets use the image's stride, unlike the context offsets, which use the width. Slots past
    // a class's count are not read.
    for (int32_t i = 0; i < row[3 * order]; ++i)
      pred_offsets[static_cast<int64_t>(c) * order + i] = row[order + i] * image.stride + row[2 * order + i];
  }
  if (s->huffman_mode) {
    build_vlc_set(&s->model_set, kLevelCount, 1, &s->vlc_tables);
    decode_pixels<ErrorCoding::kHuffman>(in, s, image, pred_offsets);
  } else if (s->model_accuracy >= 0) {
    decode_pixels<ErrorCoding::kWindow>(in, s, image, pred_offsets);
  } else {
    decode_pixels<ErrorCoding::kFolded>(in, s, image, pred_offsets);
  }
}

}  // namespace vexa
