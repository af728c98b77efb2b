// The encoder of codestream version 8 (format/graphics.h): a tile's used
// values and repeated blocks found, then its plane coded raw, by the levels
// coder, or by the predictive coder of version 5, whichever the effort asks
// for or codes smallest.
#pragma once

#include <cstdint>
#include <vector>

#include "common/buffer.h"
#include "encoder/optimisation_driver.h"
#include "format/graphics.h"
#include "vexa.h"

namespace vexa {

// A tile's samples: 8-bit (pixels8) or 16-bit (pixels16), stride in samples.
struct GraphicsSource {
  const uint8_t* pixels8 = nullptr;
  const uint16_t* pixels16 = nullptr;
  int64_t stride = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxval = 0;
  int32_t sample_depth = 8;  // 1..16, maxval < 2^depth
  uint32_t at(int64_t x, int64_t y) const {
    return pixels16 != nullptr ? pixels16[y * stride + x] : pixels8[y * stride + x];
  }
};

// What the coders share: the header's fields but the coder, the used values
// and the plane of indices (2 bytes per plane pixel).
struct GraphicsPlan {
  GraphicsHeader header;
  std::vector<uint16_t> values;  // the used values, when header.has_values
  int32_t levels = 0;            // L
  Buffer<uint16_t> plane;        // plane_width x plane_height
};

// Finds the used values and the largest repeated blocks (step_x * step_y <= 4)
// of a checked source of at most 65535 x 65535 samples.
GraphicsPlan plan_graphics(const GraphicsSource& source);

// Whether the coder can code the plan: raw needs two levels or more,
// predictive 2..256 levels.
bool graphics_coder_fits(const GraphicsPlan& plan, int32_t coder);

// The codestream of the plan with the coder (which must fit) into bytes;
// the predictive coder takes the public options (resolved for the plane's
// size) and the progress sink. Returns false, leaving bytes empty, when the
// predictive stream would fall below the version's least size.
bool encode_graphics(const GraphicsPlan& plan, int32_t coder, const vexa_encode_options& opts,
                     const ProgressSink& sink, std::vector<uint8_t>* bytes);

}  // namespace vexa
