#include "format/decode.h"

#include "common/coder_state.h"
#include "format/class_map.h"
#include "format/file_header.h"
#include "format/prediction_errors.h"
#include "format/predictors.h"
#include "format/thresholds.h"

GrayImage decode_image(InStream* in) {
  DecoderState state;
  get_file_header(in, &state);
  if (!state.huffman_mode) {
    // The range-coded stream starts at the byte after the header; the unread
    // padding bits of the header's last byte are dropped.
    state.coder = create_range_decoder();
    range_decoder_start(&state.coder, in);
  }
  get_class_map(in, &state);
  get_predictors(in, &state);
  get_thresholds(in, &state);
  // The models can only be built now: the chosen shapes arrive with the thresholds.
  create_model_set(&state.model_set, kLevelCount, state.shape_count, state.model_accuracy,
                   state.shape_count >= 2 ? state.level_shape.data() : nullptr, state.model_widths,
                   state.maxval + 1);
  return decode_errors(in, &state);
}
