#include "encoder/encode.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/coder_state.h"
#include "common/failure.h"
#include "encoder/container_encode.h"
#include "encoder/effort_levels.h"
#include "encoder/predictor_design.h"
#include "format/fine_bits.h"

namespace vexa {

int32_t automatic_class_count(int64_t pixels) {
  int64_t m = std::llrint(static_cast<double>(pixels) * 0.000104 + 13.8);
  return m > 63 ? 63 : static_cast<int32_t>(m);
}

int32_t automatic_deep_class_count(int64_t pixels) {
  int64_t m = std::llrint(static_cast<double>(pixels) * 0.000052 + 3.0);
  return m > 63 ? 63 : static_cast<int32_t>(m);
}

int32_t automatic_prediction_order(int64_t pixels) {
  int64_t k = std::llrint(static_cast<double>(pixels) * 0.00012 + 17.2);
  for (int64_t i = 1; i <= 7; ++i)
    if (k < (i + 1) * (i + 1)) return static_cast<int32_t>(i * (i + 1));
  return 72;
}

namespace {

void check_range(int value, int lo, int hi, const char* name) {
  if (value < lo || value > hi) fail(VEXA_ERROR_INVALID_ARGUMENT, "Option %s = %d is outside %d..%d!", name, value, lo, hi);
}

}  // namespace

EncoderOptions resolve_encode_options(const vexa_encode_options& o, int64_t pixels, bool deep) {
  check_range(o.classes, 0, 63, "classes");
  check_range(o.order, 0, 72, "order");
  check_range(o.precision, 1, 16, "precision");
  if (o.models != VEXA_FROM_LEVEL) check_range(o.models, 1, 64, "models");
  check_range(o.accuracy, -1, 6, "accuracy");
  if (o.max_iterations != VEXA_FROM_LEVEL) check_range(o.max_iterations, 1, INT32_MAX, "max_iterations");
  check_range(o.threads, 0, INT32_MAX, "threads");
  check_range(o.format, VEXA_FORMAT_CODESTREAM, VEXA_FORMAT_CONTAINER, "format");
  for (int flag : {o.mmse, o.huffman, o.fixed_blocks, o.refine}) check_range(flag, 0, 1, "flag");
  check_range(o.effort, VEXA_EFFORT_NONE, kMaxEffort, "effort");

  EncoderOptions r;
  r.classes = o.classes > 0 ? o.classes : automatic_class_count(pixels);
  r.order = o.order > 0 ? o.order : automatic_prediction_order(pixels);
  r.frac_bits = o.precision;
  if (o.models != VEXA_FROM_LEVEL) r.shapes = o.models;
  // Huffman codes work on one-sided models, and the models never resolve the
  // prediction more finely than its fractional bits.
  r.accuracy = o.huffman ? -1 : o.accuracy;
  if (r.frac_bits < r.accuracy) r.accuracy = r.frac_bits;
  if (o.max_iterations != VEXA_FROM_LEVEL) r.iterations = o.max_iterations;
  r.mmse = o.mmse != 0;
  r.huffman = o.huffman != 0;
  r.fixed_blocks = o.fixed_blocks != 0;
  r.refine = o.refine != 0;
  r.threads = o.threads;
  if (o.effort != VEXA_EFFORT_NONE) apply_effort_level(o, pixels, deep, &r);
  return r;
}

void cap_deep_counts(const vexa_encode_options& o, int64_t pixels, EncoderOptions* r) {
  // The coarse image's neighbours carry the quantisation noise of the fine
  // bits they lack, so fewer classes and a lower order pay there (measured
  // on 12-bit CT and MR slices): about half the classes and the order of an
  // image of an eighth of the pixels.
  // Where the counts come from the image size they follow these rules; an
  // effort level that fixes them caps them instead (its counts bound its
  // time), so a small deep image keeps its few classes at every level:
  // fixed at 16, mr64 and ct128 took 7.924 and 6.281 bits per pixel at the
  // default level instead of 7.533 and 6.250.
  if (o.classes == 0) r->classes = std::min(r->classes, automatic_deep_class_count(pixels));
  if (o.order == 0) r->order = std::min(r->order, automatic_prediction_order(pixels / 8));
}

void check_image(const ImageView& image) {
  if (image.pixels == nullptr) fail(VEXA_ERROR_INVALID_ARGUMENT, "No pixels!");
  if (image.width <= 0 || image.height <= 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be positive!");
  if (image.maxval < 1 || image.maxval > 255) fail(VEXA_ERROR_INVALID_ARGUMENT, "Maximum sample value must be 1..255!");
  if (image.stride < image.width) fail(VEXA_ERROR_INVALID_ARGUMENT, "Stride below the width!");
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.row(y);
    for (int32_t x = 0; x < image.width; ++x)
      if (row[x] > image.maxval) fail(VEXA_ERROR_INVALID_ARGUMENT, "Sample value exceeds maxval!");
  }
}

void check_codestream_size(int64_t width, int64_t height) {
  if (width % 8 != 0 || height % 8 != 0) fail(VEXA_ERROR_UNSUPPORTED, "Image width and height must be multiples of 8!");
  if (width > kMaxImageSide || height > kMaxImageSide)
    fail(VEXA_ERROR_UNSUPPORTED, "Image width and height must not exceed %d!", kMaxImageSide);
}

int32_t fine_bits_for(int32_t maxval) {
  int32_t bits = 0;
  while ((maxval >> bits) > 255) ++bits;
  return bits;
}

// Refits of a deep image's predictors to its full samples (two gain
// 0.01 bits per pixel over one on the 512 x 512 CT, more gain nothing).
constexpr int32_t kDeepRefitRounds = 2;

void encode_codestream(const ImageView& image, const EncoderOptions& opts, const ProgressSink& sink, OutStream* out,
                       vexa_report* report, const DeepSource* deep) {
  vexa_report local = {};
  vexa_report* r = report ? report : &local;
  *r = vexa_report{};
  ThreadPool pool(resolve_thread_count(opts.threads));
  EncoderState state;
  state.pool = &pool;
  set_up_encoder(&state, image, opts);
  if (deep != nullptr) {
    state.params.version = deep->version;
    state.params.fine_bits = deep->fine_bits;
    state.params.sample_depth = deep->sample_depth;
    state.source_maxval = deep->image.maxval;
  }
  SavedState saved;
  SideCosts costs;
  init_side_costs(&costs, &state);
  const StageResult first = run_first_stage(&state, &saved, costs, opts, sink);
  if (!opts.refine) saved = SavedState{};  // the second stage keeps a state only to refine
  const StageResult second = run_second_stage(&state, &saved, &costs, opts, sink);
  remove_unused_classes(&state, sink);
  attach_coded_frequencies(&state);
  if (deep != nullptr && deep->version == kDeepVersion) {
    // The search saw the coarse image: its predictors are fitted again to
    // the full samples.
    refit_deep_predictors(&state, deep->image, kDeepRefitRounds);
    write_deep_compressed(&state, costs, deep->image, out, sink, r);
  } else {
    // Coding the pixel values, the writer reads the error symbols no more:
    // the contexts hold what they gave.
    if (state.codes_pixel_values) state.error_symbols = Array2D<int16_t>{};
    write_compressed(&state, costs, out, sink, r);
  }
  if (deep != nullptr && deep->version == kFineBitsVersion) {
    const int64_t fine = put_fine_bits(out, deep->image, deep->fine_bits, &state);
    vexa_progress p = {};
    p.event = VEXA_EVENT_SECTION;
    p.stage = 2;
    p.section = VEXA_SECTION_FINE_BITS;
    p.bits = static_cast<uint64_t>(fine);
    notify_progress(sink, p);
    r->error_bits += static_cast<uint64_t>(fine);
    r->total_bits += static_cast<uint64_t>(fine);
  }
  r->classes = state.params.class_count;
  r->order = state.params.prediction_order;
  r->precision = state.params.coef_frac_bits;
  r->models = state.params.shape_count;
  r->accuracy = state.params.model_accuracy;
  r->first_stage_cost = first.cost;
  r->first_stage_iterations = first.iterations;
  r->second_stage_iterations = second.iterations;
}

void init_encode_options(vexa_encode_options* opts) {
  if (opts == nullptr) return;
  *opts = vexa_encode_options{};
  opts->classes = 0;
  opts->order = 0;
  opts->precision = VEXA_DEFAULT_PRECISION;
  opts->models = VEXA_FROM_LEVEL;
  opts->accuracy = VEXA_DEFAULT_ACCURACY;
  opts->max_iterations = VEXA_FROM_LEVEL;
  opts->threads = 0;
  opts->format = VEXA_FORMAT_CONTAINER;  // any size; the plain codestream takes multiples of 8 only
  opts->source_type = VEXA_SOURCE_UNKNOWN;
  opts->source_bit_depth = 8;
  opts->effort = VEXA_EFFORT_DEFAULT;  // the default level; encvexa's own search is VEXA_EFFORT_NONE
}

namespace {

const vexa_encode_options& options_or_defaults(const vexa_encode_options* opts, vexa_encode_options* defaults) {
  init_encode_options(defaults);
  return opts ? *opts : *defaults;
}

}  // namespace

void encode_8bit(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height, uint32_t maxval,
                 const vexa_encode_options* opts, OutStream* stream, vexa_report* report) {
  vexa_encode_options defaults;
  const vexa_encode_options& o = options_or_defaults(opts, &defaults);
  if (width > INT32_MAX || height > INT32_MAX || maxval > 255 || stride > INT64_MAX)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Image geometry out of range!");
  ImageView image;
  image.pixels = pixels;
  image.stride = static_cast<int64_t>(stride);
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  image.maxval = static_cast<int32_t>(maxval);
  if (o.format == VEXA_FORMAT_CONTAINER) check_container_image_size(width, height);
  const EncoderOptions resolved = resolve_encode_options(o, static_cast<int64_t>(width) * static_cast<int64_t>(height));
  check_image(image);
  const ProgressSink sink = progress_sink_of(o);
  if (o.format == VEXA_FORMAT_CONTAINER) {
    encode_container(image, o, sink, stream, report);
  } else {
    check_codestream_size(width, height);
    encode_codestream(image, resolved, sink, stream, report);
  }
}

// 16-bit samples: up to maxval 255 narrowed to the 8-bit encode (the same
// bytes), above it a version 7 codestream, or a container of version 3 whose
// tiles are such codestreams.
void encode_16bit(const uint16_t* pixels, size_t stride, uint32_t width, uint32_t height, uint32_t maxval,
                  const vexa_encode_options* opts, OutStream* stream, vexa_report* report, int32_t deep_version) {
  if (pixels == nullptr) fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
  if (width > INT32_MAX || height > INT32_MAX || maxval < 1 || maxval > 65535 || stride > INT64_MAX)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Image geometry out of range!");
  if (width == 0 || height == 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be positive!");
  if (stride < width) fail(VEXA_ERROR_INVALID_ARGUMENT, "Stride below the width!");
  vexa_encode_options defaults;
  const vexa_encode_options& o = options_or_defaults(opts, &defaults);
  // Before a sample is read, as for 8 bits.
  if (o.format == VEXA_FORMAT_CONTAINER) check_container_image_size(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint16_t* row = pixels + y * stride;
    for (uint32_t x = 0; x < width; ++x)
      if (row[x] > maxval) fail(VEXA_ERROR_INVALID_ARGUMENT, "Sample value exceeds maxval!");
  }
  ImageView16 samples;
  samples.pixels = pixels;
  samples.stride = static_cast<int64_t>(stride);
  samples.width = static_cast<int32_t>(width);
  samples.height = static_cast<int32_t>(height);
  samples.maxval = static_cast<int32_t>(maxval);
  const int32_t fine_bits = fine_bits_for(static_cast<int32_t>(maxval));
  if (fine_bits > 0 && o.format == VEXA_FORMAT_CONTAINER) {
    // Tile by tile: each tile's encoder makes its own coarse copy.
    resolve_encode_options(o, static_cast<int64_t>(width) * static_cast<int64_t>(height));
    const ProgressSink sink = progress_sink_of(o);
    encode_container16(samples, o, sink, stream, report);
    return;
  }
  if (fine_bits == 0) {
    // Narrowed to the 8-bit encode, either format.
    Buffer<uint8_t> narrow;
    allocate_buffer(&narrow, static_cast<int64_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        narrow[static_cast<int64_t>(y) * width + x] = static_cast<uint8_t>(pixels[y * stride + x]);
    encode_8bit(narrow.data(), width, width, height, maxval, opts, stream, report);
    return;
  }
  check_codestream_size(width, height);
  encode_gray_codestream(samples, o, progress_sink_of(o), stream, report, deep_version);
}

void encode_gray_codestream(const ImageView16& samples, const vexa_encode_options& o, const ProgressSink& sink,
                            OutStream* stream, vexa_report* report, int32_t deep_version,
                            const ReferencePlanes* references) {
  const int32_t width = samples.width, height = samples.height, maxval = samples.maxval;
  const int32_t fine_bits = fine_bits_for(maxval);
  // The coarse image, or for maxval <= 255 the samples themselves.
  Buffer<uint8_t> coarse;
  allocate_buffer(&coarse, static_cast<int64_t>(width) * height);
  for (int32_t y = 0; y < height; ++y) {
    const uint16_t* row = samples.row(y);
    uint8_t* dst = coarse.data() + static_cast<int64_t>(y) * width;
    for (int32_t x = 0; x < width; ++x) dst[x] = static_cast<uint8_t>(row[x] >> fine_bits);
  }
  ImageView image;
  image.pixels = coarse.data();
  image.stride = width;
  image.width = width;
  image.height = height;
  image.maxval = maxval >> fine_bits;
  const int64_t count = static_cast<int64_t>(width) * static_cast<int64_t>(height);
  EncoderOptions resolved = resolve_encode_options(o, count, fine_bits > 0);
  if (references != nullptr && (references->count > 0 || references->context_plane != nullptr)) {
    resolved.references = references;
    resolved.reference_shift = std::max(fine_bits, references->search_shift);
  }
  if (fine_bits == 0) {
    encode_codestream(image, resolved, sink, stream, report);
    return;
  }
  DeepSource deep;
  deep.image = samples;
  deep.fine_bits = fine_bits;
  deep.version = deep_version;
  int32_t bits = 0;
  while ((maxval >> bits) != 0) ++bits;
  deep.sample_depth = o.source_bit_depth >= bits && o.source_bit_depth <= 16 ? o.source_bit_depth : bits;
  cap_deep_counts(o, count, &resolved);
  encode_codestream(image, resolved, sink, stream, report, &deep);
}

}  // namespace vexa
