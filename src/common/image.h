// The image the library reads or writes: 8-bit samples, rows top to bottom,
// `stride` bytes from the start of one row to the next (stride >= width);
// or 16-bit samples with the stride counted in samples.
#pragma once

#include <cstdint>

#include "vexa.h"

namespace vexa {

// Largest width or height of a codestream: its header stores 16 bits for
// each (include/vexa.h states it).
constexpr int32_t kMaxImageSide = VEXA_CODESTREAM_MAX_SIDE;

struct ImageView {
  const uint8_t* pixels = nullptr;
  int64_t stride = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxval = 0;  // 1..255

  const uint8_t* row(int64_t y) const { return pixels + y * stride; }
};

// 16-bit samples (maxval 1..65535), `stride` samples from row to row.
struct ImageView16 {
  const uint16_t* pixels = nullptr;
  int64_t stride = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxval = 0;

  const uint16_t* row(int64_t y) const { return pixels + y * stride; }
};

// The decoder's output: the same layout, writable; with `samples16` set the
// samples are 16-bit instead (and `pixels` is unused), `stride` in samples.
// With row_done set (8-bit samples only), the
// decoder calls it as soon as row y is complete at row(y), rows in order,
// and never reads a row back: with stride 0 every row reuses one row of
// storage, and row_done takes each away (a tile streamed into its place in a
// larger image). What row_done throws ends the decode. row_done16 is the
// same for 16-bit samples of codestream version 7, which the decoder keeps
// in a few rows of its own (samples16 is then unused).
struct ImageBuffer {
  uint8_t* pixels = nullptr;
  uint16_t* samples16 = nullptr;
  int64_t stride = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxval = 0;
  void (*row_done)(void* user, int32_t y, const uint8_t* row) = nullptr;
  void (*row_done16)(void* user, int32_t y, const uint16_t* row) = nullptr;
  void* row_user = nullptr;

  uint8_t* row(int64_t y) const { return pixels + y * stride; }
  uint16_t* row16(int64_t y) const { return samples16 + y * stride; }
};

// The earlier planes a plane's predictor reads besides its own samples
// (kReferenceOffsets): count planes of the plane's width and height, each
// a row stride of width, nearest first, with their values as their gray
// codestreams hold them (0..maxval of that codestream).
struct ReferencePlanes {
  int32_t count = 0;
  const uint16_t* samples[2] = {};
  // The encoder's: the shift of their values in the search of a deep plane
  // (at least the plane's fine bits).
  int32_t search_shift = 0;
  // The plane coded just before, when the context sees its errors
  // (common/plane_context.h): its values as its codestream holds them.
  const uint16_t* context_plane = nullptr;
};

// Samples of several planes, 8-bit (pixels8) or 16-bit (pixels16): sample
// (x, y) of plane p at y row_stride + x pixel_step + p plane_step, all
// counted in samples. Interleaved RGB has pixel_step 3 and plane_step 1; a
// stack of slices pixel_step 1 and plane_step height x row_stride.
struct PlanesView {
  const uint8_t* pixels8 = nullptr;
  const uint16_t* pixels16 = nullptr;
  int64_t pixel_step = 1;
  int64_t row_stride = 0;
  int64_t plane_step = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t planes = 0;
  int32_t maxval = 0;

  int32_t at(int64_t x, int64_t y, int64_t p) const {
    const int64_t i = y * row_stride + x * pixel_step + p * plane_step;
    return pixels8 != nullptr ? pixels8[i] : pixels16[i];
  }
};

// The same layout, writable.
struct PlanesBuffer {
  uint8_t* pixels8 = nullptr;
  uint16_t* pixels16 = nullptr;
  int64_t pixel_step = 1;
  int64_t row_stride = 0;
  int64_t plane_step = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t planes = 0;
  int32_t maxval = 0;

  int64_t index(int64_t x, int64_t y, int64_t p) const { return y * row_stride + x * pixel_step + p * plane_step; }
  int32_t at(int64_t x, int64_t y, int64_t p) const {
    const int64_t i = index(x, y, p);
    return pixels8 != nullptr ? pixels8[i] : pixels16[i];
  }
  void set(int64_t x, int64_t y, int64_t p, int32_t v) const {
    const int64_t i = index(x, y, p);
    if (pixels8 != nullptr)
      pixels8[i] = static_cast<uint8_t>(v);
    else
      pixels16[i] = static_cast<uint16_t>(v);
  }
};

}  // namespace vexa
