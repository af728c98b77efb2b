/*
 * Decodes a graphics codestream: an optional list of used values, then a plane of indices that may
 * be smaller than the image. decode_graphics checks the header against the caller's buffer, then
 * takes one of three paths by coder: levels, raw bits or a nested predictive codestream. Each path
 * hands its rows from the top down to one RowEmitter, which turns indices into samples and
 * enlarges them, so no path here holds the whole plane. The sections share in.pos, each starting
 * where the one before it stopped, so they must be read in file order.
 */
#include "decoder/graphics_decode.h"

#include <algorithm>
#include <vector>

#include "common/bit_io.h"
#include "common/failure.h"
#include "decoder/decode.h"
#include "format/file_header.h"

namespace vexa {

namespace {

// Turns rows of the plane into rows of the image: the used values looked
// up, each index repeated step_x times across and each row step_y times down.
struct RowEmitter {
  const GraphicsHeader* h;
  const ImageBuffer* image;
  const std::vector<uint16_t>* values;  // empty: the indices are the samples
  // Only the buffer of the image's sample width is sized, to one image row; the other stays empty.
  std::vector<uint8_t> row8;
  std::vector<uint16_t> row16;

  // The lookup checks no range, so with a value list the indices must be below its size. With
  // step_x 2 and width 5, indices 0, 0, 1, 1, 2 are read.
  void emit(int32_t plane_y, const uint16_t* indices) {
    const bool deep = image->samples16 != nullptr || image->row_done16 != nullptr;
    const int32_t width = h->width;
    for (int32_t x = 0; x < width; ++x) {
      const uint16_t i = indices[x / h->step_x];
      const uint16_t v = values->empty() ? i : (*values)[i];
      if (deep)
        row16[x] = v;
      else
        row8[x] = static_cast<uint8_t>(v);
    }
    for (int32_t k = 0; k < h->step_y; ++k) {
      const int32_t y = plane_y * h->step_y + k;
      // The last plane row may reach past the image: at step_y 2 and height 5, plane row 2 gives
      // row 4 and stops before row 5.
      if (y >= h->height) break;
      if (deep) {
        if (image->row_done16 != nullptr)
          image->row_done16(image->row_user, y, row16.data());
        else
          std::copy(row16.begin(), row16.end(), image->row16(y));
      } else {
        if (image->row_done != nullptr)
          image->row_done(image->row_user, y, row8.data());
        else
          std::copy(row8.begin(), row8.end(), image->row(y));
      }
    }
  }
};

InStream stream_of(const uint8_t* data, int64_t size, int64_t pos) {
  InStream in;
  in.data = data;
  in.size = size;
  in.pos = pos;
  return in;
}

// The used values, on a range decoder that starts at in->pos.
void get_used_values(const GraphicsHeader& h, InStream* in, std::vector<uint16_t>* values) {
  GraphicsDecoder dec{pixel_decoder_of(in)};
  code_used_values(dec, h.maxval, values);
  // Hands the position back to `in`, from which the raw and predictive paths read on.
  store_pixel_decoder(dec.d, in);
}

struct PredictiveRows {
  RowEmitter* emitter;
  int32_t plane_width;
  int32_t plane_height;
  int32_t levels;
  std::vector<uint16_t> row;
};

// Drops the padding the nested codestream adds: a 13 x 10 plane arrives as 16 x 16, and columns 13
// to 15 and rows 10 to 15 go no further.
template <typename Sample>
void take_predictive_row(void* user, int32_t y, const Sample* samples) {
  PredictiveRows* p = static_cast<PredictiveRows*>(user);
  if (y >= p->plane_height) return;
  for (int32_t x = 0; x < p->plane_width; ++x) p->row[x] = samples[x];
  p->emitter->emit(y, p->row.data());
}

}  // namespace

void decode_graphics(const uint8_t* data, int64_t size, const ImageBuffer& image) {
  const GraphicsHeader h = read_graphics_header(data, size);
  if (h.width != image.width || h.height != image.height || h.maxval != image.maxval)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image buffer does not match the codestream!");
  const bool deep = image.samples16 != nullptr || image.row_done16 != nullptr;
  if (h.maxval > 255 && !deep)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has %d-bit samples: decode it into 16-bit samples!", h.sample_depth);
  std::vector<uint16_t> values;
  InStream in = stream_of(data, size, kGraphicsHeaderBytes);
  const int32_t pw = h.plane_width(), ph = h.plane_height();
  // The emitter keeps a pointer to `values`, still empty here, so the list must be filled before
  // the first emit.
  RowEmitter emitter{&h, &image, &values, {}, {}};
  (deep ? emitter.row16.resize(static_cast<size_t>(h.width)) : emitter.row8.resize(static_cast<size_t>(h.width)));

  if (is_levels_coder(h.coder)) {
    const int64_t pixels = static_cast<int64_t>(pw) * ph;
    int32_t far_bits = 0, options = 0, least_run = 0;
    if (h.coder == kGraphicsLevelBuckets) {
      if (size <= in.pos) fail_corrupted();
      options = data[in.pos++];
      // The low five bits are far_bits and the rest flags; unknown flags, and vertical runs
      // without runs, are refused.
      far_bits = options & 31;
      if ((options & ~(31 | kLevelSecondSet | kLevelRuns | kLevelVerticalRuns)) != 0 ||
          ((options & kLevelVerticalRuns) && !(options & kLevelRuns)) || far_bits < kLeastFarBits || far_bits > largest_far_bits(pixels))
        fail_corrupted();
      if (options & kLevelRuns) {
        // This second byte exists only with kLevelRuns, and must be read before the range decoder
        // starts at in.pos.
        if (size <= in.pos) fail_corrupted();
        least_run = data[in.pos++];
        if (least_run == 0) fail_corrupted();
      }
    }
    in.coder = create_range_decoder();
    range_decoder_start(&in.coder, &in);
    // One decoder reads both the values and the rows, so its state is not stored back between
    // them.
    GraphicsDecoder dec{pixel_decoder_of(&in)};
    if (h.has_values) code_used_values(dec, h.maxval, &values);
    const int32_t levels = h.has_values ? static_cast<int32_t>(values.size()) : h.maxval + 1;
    if ((options & kLevelSecondSet) && levels > 256) fail_corrupted();
    LevelModels models = h.coder == kGraphicsLevels ? create_level_models(levels, pixels)
                                                    : create_bucket_models(levels, far_bits, options, pixels, least_run);
    LevelRows rows = create_level_rows(pw);
    for (int32_t y = 0; y < ph; ++y) {
      if (h.coder == kGraphicsLevels)
        code_level_row(dec, &models, &rows, y);
      else
        code_level_row<GraphicsDecoder, kFarWays>(dec, &models, &rows, y);
      emitter.emit(y, rows.row(y));
    }
    return;
  }
  if (h.has_values) {
    in.coder = create_range_decoder();
    range_decoder_start(&in.coder, &in);
    get_used_values(h, &in, &values);
  }
  const int32_t levels = h.has_values ? static_cast<int32_t>(values.size()) : h.maxval + 1;
  if (h.coder == kGraphicsRaw) {
    const int32_t bits = index_bits(static_cast<uint32_t>(levels));
    // Rows are packed without gaps and only the last byte is padded: 5 x 3 indices of 3 bits are
    // 45 bits, exactly 6 bytes.
    if (levels < 2 || (size - in.pos) * 8 < static_cast<int64_t>(pw) * ph * bits ||
        size - in.pos != (static_cast<int64_t>(pw) * ph * bits + 7) / 8)
      fail_corrupted();
    std::vector<uint16_t> row(static_cast<size_t>(pw));
    for (int32_t y = 0; y < ph; ++y) {
      for (int32_t x = 0; x < pw; ++x) {
        const uint32_t i = read_bits(&in, bits);
        // The bits can hold more than the levels: with 5 levels in 3 bits, 5 to 7 are refused
        // before the lookup.
        if (i >= static_cast<uint32_t>(levels)) fail_corrupted();
        row[x] = static_cast<uint16_t>(i);
      }
      emitter.emit(y, row.data());
    }
    return;
  }
  // Predictive: a codestream of the padded plane, of version 5 for at most
  // 256 levels, else of version 7.
  if (levels < 2 || levels > kMaxPredictiveLevels) fail_corrupted();
  const bool deep_plane = levels > 256;
  const uint8_t* inner = data + in.pos;
  const int64_t inner_size = size - in.pos;
  const CoderParams p = read_codestream_header(inner, inner_size);
  // A maxval of levels - 1 ties the nested samples to the index range.
  if (p.version != (deep_plane ? kDeepVersion : kCodestreamVersion) || p.width != (pw + 7) / 8 * 8 ||
      p.height != (ph + 7) / 8 * 8 || p.maxval != levels - 1)
    fail_corrupted();
  PredictiveRows rows{&emitter, pw, ph, levels, std::vector<uint16_t>(static_cast<size_t>(pw))};
  std::vector<uint8_t> plane_row(deep_plane ? 0 : static_cast<size_t>(p.width));
  ImageBuffer plane;
  // With stride 0 all rows share one start, so plane_row needs to hold just one.
  plane.stride = 0;
  plane.width = p.width;
  plane.height = p.height;
  plane.maxval = p.maxval;
  if (deep_plane) {
    plane.row_done16 = take_predictive_row<uint16_t>;  // rows streamed from the decoder's own window
  } else {
    plane.pixels = plane_row.data();
    plane.row_done = take_predictive_row<uint8_t>;
  }
  plane.row_user = &rows;
  decode_codestream(inner, inner_size, 0, plane);
}

}  // namespace vexa
