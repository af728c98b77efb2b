// The decoder's coder state: created by the header reader from the
// codestream's parameters and filled section by section.
#pragma once

#include <cstdint>
#include <vector>

#include "common/buffer.h"
#include "common/class_blocks.h"
#include "common/coder_params.h"
#include "common/huffman.h"
#include "common/neighbourhood.h"
#include "common/probability_model.h"

namespace vexa {

struct DecoderState {
  CoderParams params;             // those of the coded sections (coarse_params)
  int32_t prediction_limit = 0;   // maxval << P

  Array2D<int16_t> coefficients;       // M x K, P fractional bits
  int32_t context_weights[kContextNeighbours] = {};
  Array2D<uint8_t> split_maps[4];
  // The class map in two levels (every block is at least 2 x 2 and aligned
  // to its size): per 8 x 8 pixels its class, or for a cell holding smaller
  // blocks kMixedCell + i, where fine_classes[16 i..16 i + 15] are the
  // classes of its 4 x 4 cells of 2 x 2 pixels, row by row.
  Array2D<uint32_t> class_cells;       // height / 8 x width / 8
  std::vector<int8_t> fine_classes;
  Array2D<uint8_t> level_of_context;   // M x 513
  Buffer<int32_t> level_shape;         // 16 when V >= 2, else empty
  ModelSet model_set;
  const double* model_widths = nullptr;

  int32_t class_at(int32_t y, int32_t x) const {
    const uint32_t cell = class_cells[y >> 3][x >> 3];
    if (cell < kMixedCell) return static_cast<int32_t>(cell);
    return fine_classes[16 * static_cast<size_t>(cell - kMixedCell) + 4 * ((y >> 1) & 3) + ((x >> 1) & 3)];
  }
  static constexpr uint32_t kMixedCell = 64;  // above every class
};

void create_decoder_state(DecoderState* state, const CoderParams& params);

}  // namespace vexa
