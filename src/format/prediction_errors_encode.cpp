/*
 * Writes the prediction errors of a whole image row by row and returns their size in bits.
 * code_errors picks the path by huffman_mode; both take the values from coded_values and each
 * pixel's level from level_row. The range path also uses the prediction, which selects a submodel
 * and a window in it. Each path closes its output after the last row.
 */
#include "format/prediction_errors.h"

#include "common/prediction.h"
#include "common/range_coder.h"

namespace vexa {

namespace {

int64_t code_range_errors(OutStream* out, const EncoderState* s) {
  const Array2D<int16_t>& values = coded_values(s);
  const int32_t span = s->params.maxval + 1;
  for (int32_t y = 0; y < s->params.height; ++y) {
    const PredictionRow pred = prediction_row(s, y);
    const LevelRow level = level_row(s, y);
    for (int32_t x = 0; x < s->params.width; ++x) {
      int32_t p = pred[x];
      // With A < 0 both window tables are 0: the whole one-sided model.
      int32_t m = s->window_base[p];
      const ProbModel* model = s->level_model[level[x]] + s->window_submodel[p];
      // The value is coded among the span symbols from m on, so counts before m are subtracted.
      // With maxval 255, m = 10 and value 3, k is 13 and the total is cum_freqs[266] -
      // cum_freqs[10].
      int32_t k = m + values[y][x];
      uint32_t base = model->cum_freqs[m];
      range_encode(&out->coder, out, model->cum_freqs[k] - base, model->freqs[k],
                   model->cum_freqs[m + span] - base);
    }
  }
  range_encoder_finish(&out->coder, out);
  return static_cast<int64_t>(take_section_bits(&out->coder));
}

int64_t code_huffman_errors(OutStream* out, const EncoderState* s) {
  const Array2D<int16_t>& values = coded_values(s);
  int64_t bits = 0;
  for (int32_t y = 0; y < s->params.height; ++y) {
    const LevelRow level = level_row(s, y);
    for (int32_t x = 0; x < s->params.width; ++x) {
      int32_t g = level[x];
      // Tables lie level by level, shape_count to a level: with 4 shapes, level 2 and column 3 use
      // table 11.
      const VlcTable* table = s->vlc_tables[static_cast<size_t>(g) * s->params.shape_count + s->level_model[g]->column];
      int32_t v = values[y][x];
      // A model that leaves a single symbol gives it a code of length 0.
      if (table->lengths[v] >= 1) {
        write_vlc_symbol(out, table, v);
        bits += table->lengths[v];
      }
    }
  }
  finish_bits(out);
  return bits;
}

}  // namespace

int64_t code_errors(OutStream* out, const EncoderState* s) {
  return s->params.huffman_mode ? code_huffman_errors(out, s) : code_range_errors(out, s);
}

}  // namespace vexa
