#include "decoder/decode.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/bit_io.h"
#include "common/failure.h"
#include "decoder/container_decode.h"
#include "decoder/plane_decode.h"
#include "format/class_map.h"
#include "format/container.h"
#include "format/deep_pixels.h"
#include "format/file_header.h"
#include "format/fine_bits.h"
#include "format/prediction_errors.h"
#include "format/predictors.h"
#include "format/thresholds.h"

namespace vexa {

namespace {

InStream stream_over(const uint8_t* data, int64_t size) {
  InStream in;
  in.data = data;
  in.size = size;
  return in;
}

// Refuses data that cannot hold the declared pixels.
void check_codestream_size(const CoderParams& params, int64_t size) {
  if (size < minimum_codestream_size(params)) fail_corrupted();
}

}  // namespace

// The least information the error section can carry per pixel, and what it
// takes in the file:
//
// Huffman mode: the error models have maxval + 1 >= 2 symbols, so every code
// is at least one bit long and the pixels alone need width x height bits
// after the 110-bit header.
//
// Range mode: a pixel's symbol is coded in a window of maxval + 1 symbols of
// one model, every frequency at least 1 and every total (so every window's
// total T) below 2^21. A symbol of frequency F thus has probability at most
// F / (F + maxval) with F < 2^21, and carries at least
//   log2(1 + maxval / F) > log2(1 + maxval / 2^21) >= maxval / ((2^21 + maxval) ln 2)
// bits (ln(1 + a) >= a / (1 + a)); call that b. The side sections only add
// to it, so the whole stream carries I >= N b bits for N pixels. The coder
// scales its range (at most 2^64 at the start) by at most each symbol's
// probability and by 2^8 per byte it emits, and keeps it at least 2^48 after
// every symbol, so after the last one 2^48 <= 2^64 2^(8 B) 2^-I: it has
// emitted B >= (I - 16) / 8 bytes. The decoder reads each of them, after the
// 8 bytes of the coder's start, so the data after the 14-byte header holds
// at least 8 + (N b - 16) / 8 bytes. N b is lowered by 1e-9 of itself, so
// that rounding in double can never refuse a file the encoder wrote.
//
// Version 6 holds the coarse image's sections (of maxval >> r) after its
// 118-bit header, then the fine-bit section with a bound of its own
// (minimum_fine_bits_size). Version 7's pixels carry a bound of their own
// (minimum_deep_pixels_size), in range mode on the coder that the class map
// and the predictors started, in Huffman mode after them.
int64_t minimum_codestream_size(const CoderParams& params) {
  const CoderParams p = coarse_params(params);
  const int64_t header = header_bits(params);
  if (params.version == kDeepVersion)
    return (header + 7) / 8 + minimum_deep_pixels_size(p.width, p.height, params.maxval);
  const double pixels = static_cast<double>(p.width) * static_cast<double>(p.height);
  const int64_t fine = params.fine_bits > 0
                           ? minimum_fine_bits_size(p.width, p.height, params.maxval, params.fine_bits)
                           : 0;
  if (p.huffman_mode) {
    // ceil((header + N) / 8), exact in 64 bits.
    const int64_t bits = header + static_cast<int64_t>(p.width) * p.height;
    return (bits + 7) / 8 + fine;
  }
  const double maxval = p.maxval;
  const double bits_per_pixel = maxval / ((2097152.0 + maxval) * std::log(2.0));
  const double information = pixels * bits_per_pixel * (1.0 - 1e-9);
  const double after_header = std::max(8.0, std::ceil(8.0 + (information - 16.0) / 8.0));
  return (header + 7) / 8 + static_cast<int64_t>(after_header) + fine;
}

CoderParams read_codestream_header(const uint8_t* data, int64_t size) {
  InStream in = stream_over(data, size);
  const CoderParams params = read_file_header(&in);
  check_codestream_size(params, size);
  return params;
}

vexa_info codestream_info(const CoderParams& p) {
  vexa_info info = {};
  info.width = static_cast<uint32_t>(p.width);
  info.height = static_cast<uint32_t>(p.height);
  info.maxval = static_cast<uint32_t>(p.maxval);
  info.format = VEXA_FORMAT_CODESTREAM;
  info.version = p.version;
  info.classes = p.class_count;
  info.order = p.prediction_order;
  info.precision = p.coef_frac_bits;
  info.models = p.shape_count;
  info.accuracy = p.model_accuracy;
  info.huffman = p.huffman_mode;
  info.fixed_blocks = p.split_depth < 0 ? 1 : 0;
  info.tile_size = 0;
  info.tile_count = 1;
  info.source_type = VEXA_SOURCE_UNKNOWN;
  info.source_bit_depth = 8;
  info.sample_depth = p.fine_bits > 0 ? p.sample_depth : 8;
  info.channels = 1;
  return info;
}

vexa_info read_info(const uint8_t* data, int64_t size) {
  if (looks_like_container(data, size)) return container_info(data, size);
  if (is_planes_codestream(data, size)) return planes_info(data, size);
  return codestream_info(read_codestream_header(data, size));
}

void check_pixel_limit(int64_t width, int64_t height, uint64_t max_pixels) {
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (max_pixels > 0 && pixels > max_pixels)
    fail(VEXA_ERROR_LIMIT, "Image of %llu pixels exceeds the limit of %llu!", static_cast<unsigned long long>(pixels),
         static_cast<unsigned long long>(max_pixels));
}

void decode_codestream(const uint8_t* data, int64_t size, uint64_t max_pixels, const ImageBuffer& image,
                       const ReferencePlanes* references) {
  InStream in = stream_over(data, size);
  CoderParams params = read_file_header(&in);
  if (references != nullptr && (references->count > 0 || references->context_plane != nullptr)) {
    // Only the predictive codestreams read other planes, never that of the fine bits.
    if (params.version == kFineBitsVersion || image.samples16 == nullptr) fail_corrupted();
  }
  if (references != nullptr && references->count > 0) {
    params.reference_planes = references->count;
    params.prediction_order += references->count * kReferenceTaps;
  }
  check_codestream_size(params, size);
  if (params.width != image.width || params.height != image.height || params.maxval != image.maxval)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image buffer does not match the codestream!");
  if (params.fine_bits > 0 && image.samples16 == nullptr && image.row_done16 == nullptr)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has %d-bit samples: decode it into 16-bit samples!",
         params.sample_depth);
  check_pixel_limit(params.width, params.height, max_pixels);

  DecoderState state;
  create_decoder_state(&state, coarse_params(params));
  if (!state.params.huffman_mode) {
    // The range-coded stream starts at the byte after the header; the unread
    // padding bits of the header's last byte are dropped.
    in.coder = create_range_decoder();
    range_decoder_start(&in.coder, &in);
  }
  get_class_map(&in, &state);
  // The split flags only serve the class map's own contexts.
  for (Array2D<uint8_t>& map : state.split_maps) map = Array2D<uint8_t>{};
  get_predictors(&in, &state);
  if (params.version == kDeepVersion) {
    if (state.params.huffman_mode) {
      // The pixels start on a byte, with a range decoder of their own.
      in.bits_left = 0;
      in.pending_bits = 0;
      in.coder = create_range_decoder();
      range_decoder_start(&in.coder, &in);
    }
    get_deep_pixels(&in, image, &state, references);
    return;
  }
  get_thresholds(&in, &state);
  // The models can only be built now: the chosen shapes arrive with the
  // thresholds. Only those of the levels some context reaches: a level the
  // thresholds leave empty is never decoded under (of 16, 12 on a
  // photograph, 5 on a small one).
  bool used_levels[kLevelCount] = {};
  for (int64_t i = 0; i < state.level_of_context.cell_count(); ++i) used_levels[state.level_of_context.cells()[i]] = true;
  create_model_set(&state.model_set, kLevelCount, state.params.shape_count, state.params.model_accuracy,
                   state.params.shape_count >= 2 ? state.level_shape.data() : nullptr, state.model_widths,
                   state.params.maxval + 1, false, false, false, used_levels);
  decode_errors(&in, &state, image, references);
  if (params.fine_bits > 0) get_fine_bits(&in, image, params.fine_bits, &state);
}

}  // namespace vexa
