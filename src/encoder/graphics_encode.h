// The encoder of codestream version 8 (format/graphics.h): a tile's used
// values and repeated blocks found, then its plane coded raw, by the levels
// coder, or by the predictive coder of version 5, whichever the effort asks
// for or codes smallest.
#pragma once

#include <cstdint>
#include <functional>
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
// predictive 2..kMaxPredictiveLevels levels.
bool graphics_coder_fits(const GraphicsPlan& plan, int32_t coder);

// The codestream of the plan with the coder (which must fit) into bytes;
// the predictive coder takes the public options (resolved for the plane's
// size) and the progress sink. Returns false, leaving bytes empty, when the
// predictive stream would fall below the version's least size. least_run
// (1..255, levels with buckets only): runs over flat stretches of at least
// that many pixels (kLevelRuns), and over vertical ones too with
// vertical_runs (kLevelVerticalRuns); 0 none.
bool encode_graphics(const GraphicsPlan& plan, int32_t coder, const vexa_encode_options& opts,
                     const ProgressSink& sink, std::vector<uint8_t>* bytes, vexa_report* report = nullptr,
                     int32_t least_run = 0, bool vertical_runs = false);

// Which codestream a tile is written as: its plain one (version 5 or 7,
// what `plain` returns) or version 8 with one of its coders.
struct TileChoice {
  std::vector<uint8_t> bytes;
  int32_t coder = -1;  // -1: the plain codestream, else a GraphicsCoder
  vexa_report report = {};  // of the predictive coder: its plane's codestream
};

// The tile's codestream as the effort level chooses it. Level 1 looks at the used values, the
// repeated blocks and how often a sample equals its left neighbour, and codes
// the one or two coders that suit; higher levels code every coder that might
// pay and keep the smallest (a tile of at most 8 levels, or with at least
// 200/256 of its samples equal to their left neighbour, the levels coder
// alone), and on planes of fewer than 65536 pixels try the
// predictive coder with level 1's lighter side information too (and fewer
// classes and a lower order than level 1's). A coder
// larger than the raw samples gives way to raw. A photograph (every value
// used, no blocks, few equal neighbours) is coded only by `plain` (or raw).
// Options that ask for Huffman codes, which only the plain codestream has,
// or for no level (VEXA_EFFORT_NONE: encvexa's search) keep every tile plain.
TileChoice choose_tile_codestream(const GraphicsSource& tile, const vexa_encode_options& opts, const ProgressSink& sink,
                                  const std::function<std::vector<uint8_t>()>& plain);

}  // namespace vexa
