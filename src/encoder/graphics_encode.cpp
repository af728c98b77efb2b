#include "encoder/graphics_encode.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <vector>

#include "common/bit_io.h"
#include "common/failure.h"
#include "common/thread_pool.h"
#include "encoder/effort_levels.h"
#include "encoder/encode.h"

namespace vexa {

namespace {

// Whether every sample equals the first of its step_x x step_y block.
bool repeats_in_blocks(const GraphicsSource& s, int32_t step_x, int32_t step_y) {
  for (int32_t y = 0; y < s.height; ++y) {
    const int32_t top = y - y % step_y;
    for (int32_t x = 0; x < s.width; ++x)
      if (s.at(x, y) != s.at(x - x % step_x, top)) return false;
  }
  return true;
}

void start_range_section(OutStream* out) { out->coder = create_range_encoder(); }

// Codes the used values on the stream's range coder, when the plan has them.
void put_used_values(const GraphicsPlan& plan, OutStream* out) {
  if (!plan.header.has_values) return;
  GraphicsEncoder enc{out};
  std::vector<uint16_t> values = plan.values;
  code_used_values(enc, plan.header.maxval, &values);
}

void put_levels(const GraphicsPlan& plan, int32_t coder, int32_t options, int32_t least_run, OutStream* out) {
  GraphicsEncoder enc{out};
  LevelModels models = coder == kGraphicsLevels
                           ? create_level_models(plan.levels, plan.plane.size)
                           : create_bucket_models(plan.levels, options & 31, options, plan.plane.size, least_run);
  const int32_t pw = plan.header.plane_width(), ph = plan.header.plane_height();
  LevelRows rows = create_level_rows(pw);
  for (int32_t y = 0; y < ph; ++y) {
    std::memcpy(rows.row(y), plan.plane.data() + static_cast<int64_t>(y) * pw, static_cast<size_t>(pw) * 2);
    if (coder == kGraphicsLevels)
      code_level_row(enc, &models, &rows, y);
    else
      code_level_row<GraphicsEncoder, kFarWays>(enc, &models, &rows, y);
    // A tile may well exceed the section limit of the side information.
    take_section_bits(&out->coder);
  }
}

void put_raw(const GraphicsPlan& plan, OutStream* out) {
  const int32_t bits = index_bits(static_cast<uint32_t>(plan.levels));
  const int64_t n = plan.plane.size;
  for (int64_t i = 0; i < n; ++i) write_bits(out, plan.plane[i], bits);
  finish_bits(out);
}

// The plane padded to multiples of 8, coded as version 5 (at most 256
// levels) or 7.
void put_predictive(const GraphicsPlan& plan, const vexa_encode_options& o, const ProgressSink& sink,
                    OutStream* out, vexa_report* report) {
  const int32_t pw = plan.header.plane_width(), ph = plan.header.plane_height();
  const int32_t padded_w = (pw + 7) / 8 * 8, padded_h = (ph + 7) / 8 * 8;
  Buffer<uint16_t> padded;
  allocate_buffer(&padded, checked_size(padded_w, padded_h));
  for (int32_t y = 0; y < padded_h; ++y) {
    const uint16_t* src = plan.plane.data() + static_cast<int64_t>(std::min(y, ph - 1)) * pw;
    uint16_t* dst = padded.data() + static_cast<int64_t>(y) * padded_w;
    for (int32_t x = 0; x < padded_w; ++x) dst[x] = src[std::min(x, pw - 1)];
  }
  ImageView16 view;
  view.pixels = padded.data();
  view.stride = padded_w;
  view.width = padded_w;
  view.height = padded_h;
  view.maxval = plan.levels - 1;
  vexa_encode_options indices = o;
  indices.source_bit_depth = 0;  // a deep plane records its indices' own bits
  OutStream inner;
  encode_gray_codestream(view, indices, sink, &inner, report);
  out->bytes.insert(out->bytes.end(), inner.bytes.begin(), inner.bytes.end());
}

}  // namespace

GraphicsPlan plan_graphics(const GraphicsSource& s) {
  GraphicsPlan plan;
  GraphicsHeader& h = plan.header;
  h.width = s.width;
  h.height = s.height;
  h.maxval = s.maxval;
  h.sample_depth = s.sample_depth;
  // The largest blocks first; a photograph fails each test at its first pixels.
  constexpr int32_t kSteps[][2] = {{2, 2}, {4, 1}, {1, 4}, {3, 1}, {1, 3}, {2, 1}, {1, 2}};
  for (const auto& st : kSteps) {
    if ((st[0] > 1 && s.width < 2 * st[0]) || (st[1] > 1 && s.height < 2 * st[1])) continue;
    if (repeats_in_blocks(s, st[0], st[1])) {
      h.step_x = st[0];
      h.step_y = st[1];
      break;
    }
  }
  const int32_t pw = h.plane_width(), ph = h.plane_height();
  std::vector<uint8_t> used(static_cast<size_t>(s.maxval) + 1, 0);
  for (int32_t y = 0; y < ph; ++y)
    for (int32_t x = 0; x < pw; ++x) used[s.at(static_cast<int64_t>(x) * h.step_x, static_cast<int64_t>(y) * h.step_y)] = 1;
  std::vector<uint16_t> index(used.size(), 0);
  for (size_t v = 0; v < used.size(); ++v)
    if (used[v]) {
      index[v] = static_cast<uint16_t>(plan.values.size());
      plan.values.push_back(static_cast<uint16_t>(v));
    }
  plan.levels = static_cast<int32_t>(plan.values.size());
  h.has_values = plan.levels < s.maxval + 1;
  if (!h.has_values) plan.values.clear();
  allocate_buffer(&plan.plane, checked_size(pw, ph));
  for (int32_t y = 0; y < ph; ++y) {
    uint16_t* dst = plan.plane.data() + static_cast<int64_t>(y) * pw;
    for (int32_t x = 0; x < pw; ++x) {
      const uint32_t v = s.at(static_cast<int64_t>(x) * h.step_x, static_cast<int64_t>(y) * h.step_y);
      dst[x] = h.has_values ? index[v] : static_cast<uint16_t>(v);
    }
  }
  return plan;
}

bool graphics_coder_fits(const GraphicsPlan& plan, int32_t coder) {
  switch (coder) {
    case kGraphicsRaw: return plan.levels >= 2;
    case kGraphicsPredictive: return plan.levels >= 2 && plan.levels <= kMaxPredictiveLevels;
    case kGraphicsLevels: return true;
    case kGraphicsLevelBuckets: return true;
  }
  return false;
}

bool encode_graphics(const GraphicsPlan& plan, int32_t coder, const vexa_encode_options& opts,
                     const ProgressSink& sink, std::vector<uint8_t>* bytes, vexa_report* report, int32_t least_run,
                     bool vertical_runs) {
  if (!graphics_coder_fits(plan, coder)) fail(VEXA_ERROR_INVALID_ARGUMENT, "The coder does not fit the tile!");
  if (least_run < 0 || least_run > 255) fail(VEXA_ERROR_INVALID_ARGUMENT, "The least run must be 0..255!");
  if (coder != kGraphicsLevelBuckets) least_run = 0;
  GraphicsHeader h = plan.header;
  h.coder = coder;
  OutStream out;
  put_graphics_header(h, &out.bytes);
  if (is_levels_coder(coder)) {
    int32_t options = largest_far_bits(plan.plane.size);
    if (plan.levels <= 256) options |= kLevelSecondSet;
    if (least_run > 0) options |= kLevelRuns;
    if (least_run > 0 && vertical_runs) options |= kLevelVerticalRuns;
    if (coder == kGraphicsLevelBuckets) {
      out.bytes.push_back(static_cast<uint8_t>(options));
      if (least_run > 0) out.bytes.push_back(static_cast<uint8_t>(least_run));
    }
    start_range_section(&out);
    put_used_values(plan, &out);
    put_levels(plan, coder, options, least_run, &out);
    range_encoder_finish(&out.coder, &out);
  } else {
    if (h.has_values) {
      start_range_section(&out);
      put_used_values(plan, &out);
      range_encoder_finish(&out.coder, &out);
    }
    if (coder == kGraphicsRaw)
      put_raw(plan, &out);
    else
      put_predictive(plan, opts, sink, &out, report);
  }
  if (static_cast<int64_t>(out.bytes.size()) < minimum_graphics_size(h.width, h.height)) {
    // Runs can take less than a decision a pixel: without them the levels
    // coder keeps to the least size.
    if (least_run > 0) return encode_graphics(plan, coder, opts, sink, bytes, report, 0, false);
    bytes->clear();
    return false;
  }
  *bytes = std::move(out.bytes);
  return true;
}

namespace {

// The share of samples equal to their left neighbour, in 1/256, on the plane.
int32_t left_equal_share(const GraphicsPlan& plan) {
  const int32_t pw = plan.header.plane_width(), ph = plan.header.plane_height();
  if (pw < 2) return 0;
  int64_t equal = 0;
  for (int32_t y = 0; y < ph; ++y) {
    const uint16_t* r = plan.plane.data() + static_cast<int64_t>(y) * pw;
    for (int32_t x = 1; x < pw; ++x) equal += r[x] == r[x - 1];
  }
  return static_cast<int32_t>(equal * 256 / (static_cast<int64_t>(pw - 1) * ph));
}

int64_t raw_size(const GraphicsPlan& plan) {
  // The set's section is left out: a bound from below is what the choice needs.
  return kGraphicsHeaderBytes + (plan.plane.size * index_bits(static_cast<uint32_t>(plan.levels)) + 7) / 8;
}

// The least stretches of a run the levels coder tries, the shortest first
// and with vertical runs first (a tie goes to the faster decoding): at level
// 1, and above it (where the levels coder is tried beside others, the middle
// one alone). Short stretches and vertical runs pay on charts, long flat
// ones on text, whose glyphs begin in stretches that the models of single
// pixels foresee better than a run's.
struct LeastRun {
  int32_t least = 0;
  bool vertical = false;
};
constexpr LeastRun kQuickLeastRuns[] = {{1, true}, {64, false}};
constexpr LeastRun kLeastRuns[] = {{1, true}, {1, false}, {8, true}, {8, false}, {32, true}, {32, false}, {128, true}, {128, false}};
constexpr LeastRun kLeastRunAlone = {8, false};

}  // namespace

TileChoice choose_tile_codestream(const GraphicsSource& tile, const vexa_encode_options& o, const ProgressSink& /*sink*/,
                                  const std::function<std::vector<uint8_t>()>& plain) {
  const int32_t level = o.effort >= 1 && o.effort <= 9 ? o.effort : kDefaultEffort;
  // encvexa's search, or Huffman codes, which only the plain codestream has.
  if (o.huffman != 0 || o.effort == VEXA_EFFORT_NONE) return TileChoice{plain(), -1, {}};
  GraphicsPlan plan = plan_graphics(tile);
  const bool raw_fits = graphics_coder_fits(plan, kGraphicsRaw);
  const int64_t raw_bytes = raw_size(plan);
  // A plain codestream searched on its own goes without the plan's plane
  // beside it (two bytes a pixel); the raw coder makes the plan again.
  auto plain_alone = [&] {
    plan.plane = Buffer<uint16_t>{};
    return plain();
  };
  const bool blocks = plan.header.step_x * plan.header.step_y > 1;
  const bool every_value = plan.levels == tile.maxval + 1;
  const int32_t flat = left_equal_share(plan);
  // On a large tile, values that fill their span but for a few gaps (seven
  // in eight or more of the values between the least and the greatest)
  // leave the indices nothing to gain over the samples: such a tile without
  // flat areas or repeated blocks is a photograph, coded plain without the
  // trials. (A small tile keeps its trials: they are quick, and the light
  // settings below often pay there.)
  // The other way round, a large tile whose values leave more than an eighth
  // of their span unused codes smaller as indices than as samples (on moon
  // and on photographs requantised to a third or through a square, by 1 to
  // 60 %): the plain codestream's trial is spared there.
  bool dense = every_value, sparse = false;
  if (!dense && plan.plane.size >= 65536 && plan.header.has_values && !plan.values.empty()) {
    const int64_t span = static_cast<int64_t>(plan.values.back()) - plan.values.front() + 1;
    dense = static_cast<int64_t>(plan.levels) * 8 >= span * 7;
    sparse = !dense && graphics_coder_fits(plan, kGraphicsPredictive) && tile.maxval <= 255;
  }
  // Deep samples whose values recur (32 pixels a value or more, with gaps
  // between them) or leave two thirds of their span unused code smaller as
  // indices too: ct512 by 5 %, 12 bits of detail shifted, scaled or
  // multiplied into 16 by 20 to 40 %, 16-bit samples of 256 values to a
  // third; where values seldom recur and fill their span more densely their
  // ranks can code worse than the samples (a 16-bit gradient with noise by
  // a third at level 1, CT slices of 128 x 128 by 1 %), and both are tried.
  bool recurring_deep = false;
  if (tile.maxval > 255 && !every_value && graphics_coder_fits(plan, kGraphicsPredictive) &&
      plan.header.has_values && !plan.values.empty()) {
    const int64_t span = static_cast<int64_t>(plan.values.back()) - plan.values.front() + 1;
    recurring_deep = plan.plane.size >= int64_t{32} * plan.levels || int64_t{3} * plan.levels <= span;
  }
  sparse = sparse || recurring_deep;
  const bool photograph = dense && !blocks && flat < 150;

  TileChoice best;
  auto consider = [&](std::vector<uint8_t>&& bytes, int32_t coder, const vexa_report& report) {
    if (!bytes.empty() && (best.bytes.empty() || bytes.size() < best.bytes.size())) {
      best.bytes = std::move(bytes);
      best.coder = coder;
      best.report = report;
    }
  };
  auto try_coder = [&](int32_t coder, const vexa_encode_options& co, LeastRun runs = {}) {
    if (!graphics_coder_fits(plan, coder)) return;
    std::vector<uint8_t> bytes;
    vexa_report report = {};
    // The trials report no progress: the plain codestream's events stand for the tile.
    if (encode_graphics(plan, coder, co, ProgressSink{}, &bytes, &report, runs.least, runs.vertical))
      consider(std::move(bytes), coder, report);
  };
  // Small planes: level 1 with fewer classes and a lower order, whose side
  // information weighs less.
  vexa_encode_options light = o;
  light.effort = 1;
  light.classes = static_cast<int>(std::clamp<int64_t>(plan.plane.size / 8192, 1, 8));
  light.order = plan.plane.size < 4096 ? 6 : 12;
  // and up to 8 times level 1's iterations (65536 / pixels in each stage),
  // which the levels no longer give small images.
  light.max_iterations = static_cast<int>(small_image_boost(plan.plane.size));
  // Above level 1 with level 1's 8 model shapes, which also keeps the
  // models' accuracy as the options give it; level 1 takes the models of its
  // own small-image search (4 shapes, accuracy 2), which build in a third of
  // the time: moon64 at -1 in 0.67 of the time, 601 bytes instead of 599.
  if (level > 1) light.models = o.models == VEXA_FROM_LEVEL ? effort_level(1).shapes : o.models;

  if (photograph) {
    consider(plain_alone(), -1, {});
  } else if (level == 1) {
    // A glance: few levels or flat areas go to the levels coder, repeated
    // blocks and recurring deep values to the predictive coder of the
    // plane; the rest (a photograph whose histogram has gaps codes about as
    // small either way) stays plain.
    const bool few = plan.levels <= 64 || flat >= 150;
    if (few)
      for (const LeastRun& runs : kQuickLeastRuns) try_coder(kGraphicsLevelBuckets, o, runs);
    else if ((blocks || recurring_deep) && graphics_coder_fits(plan, kGraphicsPredictive))
      try_coder(kGraphicsPredictive, plan.plane.size < 65536 ? light : o);
    else
      consider(plain_alone(), -1, {});
  } else {
    // A tile of a few levels, or mostly flat, is the levels coder's: the
    // predictive coders' search would take most of the time for nothing.
    const bool levels_only = plan.levels <= 8 || flat >= 200;
    // The trials are independent: with more than one thread they run side by
    // side (no coder's bytes depend on its threads), and are considered in
    // this fixed order, so that a tie goes the same way.
    std::vector<std::function<TileChoice()>> trials;
    auto coder_trial = [&plan](int32_t coder, const vexa_encode_options& co, LeastRun runs = {}) {
      return [&plan, coder, co, runs] {
        TileChoice t;
        t.coder = coder;
        // The trials report no progress: the plain codestream's events stand for the tile.
        if (graphics_coder_fits(plan, coder) &&
            !encode_graphics(plan, coder, co, ProgressSink{}, &t.bytes, &t.report, runs.least, runs.vertical))
          t.bytes.clear();
        return t;
      };
    };
    // The least stretches are searched where the levels coder is the only
    // one tried; elsewhere it rarely wins, and one trial keeps the time.
    if (levels_only)
      // One after the other in one trial, keeping the smallest: the memory of
      // one levels coder at a time, whatever the threads.
      trials.push_back([&plan, &o] {
        TileChoice best_runs, plain_levels;
        best_runs.coder = plain_levels.coder = kGraphicsLevelBuckets;
        for (const LeastRun& runs : kLeastRuns) {
          std::vector<uint8_t> bytes;
          if (encode_graphics(plan, kGraphicsLevelBuckets, o, ProgressSink{}, &bytes, nullptr, runs.least,
                              runs.vertical) &&
              (best_runs.bytes.empty() || bytes.size() < best_runs.bytes.size()))
            best_runs.bytes = std::move(bytes);
        }
        // Without runs where that is smaller by more than 1/64 and 16 bytes:
        // runs keep the decoding fast for a little size.
        if (!encode_graphics(plan, kGraphicsLevelBuckets, o, ProgressSink{}, &plain_levels.bytes, nullptr)) return best_runs;
        if (best_runs.bytes.empty() ||
            plain_levels.bytes.size() + plain_levels.bytes.size() / 64 + 16 < best_runs.bytes.size())
          return plain_levels;
        return best_runs;
      });
    else
      trials.push_back(coder_trial(kGraphicsLevelBuckets, o, kLeastRunAlone));
    if (!levels_only) {
      if (!sparse) trials.push_back([&plain] { return TileChoice{plain(), -1, {}}; });
      if (!every_value || blocks) {
        trials.push_back(coder_trial(kGraphicsPredictive, o));
        if (plan.plane.size < 65536) trials.push_back(coder_trial(kGraphicsPredictive, light));
      }
    }
    std::vector<TileChoice> results(trials.size());
    if (resolve_thread_count(o.threads) > 1 && trials.size() > 1) {
      // Futures still running when one trial throws are waited for as they go.
      std::vector<std::future<TileChoice>> later;
      for (size_t i = 1; i < trials.size(); ++i) later.push_back(std::async(std::launch::async, trials[i]));
      results[0] = trials[0]();
      for (size_t i = 1; i < trials.size(); ++i) results[i] = later[i - 1].get();
    } else {
      for (size_t i = 0; i < trials.size(); ++i) results[i] = trials[i]();
    }
    for (TileChoice& t : results) consider(std::move(t.bytes), t.coder, t.report);
  }
  if (best.bytes.empty()) consider(plain_alone(), -1, {});
  if (raw_fits && raw_bytes < static_cast<int64_t>(best.bytes.size())) {
    if (plan.plane.size == 0) plan = plan_graphics(tile);
    try_coder(kGraphicsRaw, o);
  }
  return best;
}

}  // namespace vexa
