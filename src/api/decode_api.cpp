// The decoder's C interface, and the entry point kept for programs built
// against earlier headers.
#include <cstddef>
#include <cstring>

#include "common/buffer.h"
#include "common/failure.h"
#include "decoder/container_decode.h"
#include "decoder/decode.h"
#include "decoder/plane_decode.h"
#include "format/container.h"
#include "vexa.h"

namespace vexa {

namespace {

void decode_public(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels8,
                   uint16_t* pixels16, size_t stride);

// Any image into any layout of samples (vexa_decode_planes); `expected`
// planes when not 0 (the gray calls: 1, else the image's channels are refused).
void decode_planes_public(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels8,
                          uint16_t* pixels16, size_t pixel_step, size_t row_stride, size_t plane_step,
                          uint32_t expected) {
  if (data == nullptr || (pixels8 == nullptr && pixels16 == nullptr)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
  if (size > INT64_MAX || row_stride > INT64_MAX || pixel_step > INT64_MAX || plane_step > INT64_MAX || pixel_step < 1)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Size out of range!");
  vexa_decode_options defaults;
  vexa_decode_options_init(&defaults);
  const vexa_decode_options& o = opts ? *opts : defaults;
  if (o.threads < 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Negative thread count!");
  const int64_t bytes = static_cast<int64_t>(size);
  const vexa_info info = read_info(data, bytes);
  if (expected != 0 && info.channels != expected)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has %u channels: decode it with vexa_decode_channels!", info.channels);
  if (pixels8 != nullptr && info.sample_depth > 8)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has %d-bit samples: decode it into 16-bit samples!", info.sample_depth);
  if (static_cast<uint64_t>(row_stride) < static_cast<uint64_t>(info.width - 1) * pixel_step + 1)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Stride below the width!");
  PlanesBuffer out;
  out.pixels8 = pixels8;
  out.pixels16 = pixels16;
  out.pixel_step = static_cast<int64_t>(pixel_step);
  out.row_stride = static_cast<int64_t>(row_stride);
  out.plane_step = static_cast<int64_t>(plane_step);
  out.width = static_cast<int32_t>(info.width);
  out.height = static_cast<int32_t>(info.height);
  out.planes = info.channels;
  out.maxval = static_cast<int32_t>(info.maxval);
  if (is_planes_codestream(data, bytes)) {
    decode_planes_codestream(data, bytes, o.max_pixels, out);
    return;
  }
  if (info.channels != 1) {
    decode_planes_container(data, bytes, o, out);
    return;
  }
  if (pixel_step == 1) {
    decode_public(data, size, opts, pixels8, pixels16, row_stride);
    return;
  }
  // One plane into samples pixel_step apart: through a copy.
  check_pixel_limit(info.width, info.height, o.max_pixels);
  Buffer<uint16_t> plane;
  allocate_buffer(&plane, checked_size(info.width, info.height) / 1);
  decode_public(data, size, opts, nullptr, plane.data(), info.width);
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.width; ++x) out.set(x, y, 0, plane[static_cast<int64_t>(y) * out.width + x]);
}

// vexa_decode (pixels8) and vexa_decode16 (pixels16): checks the arguments,
// then decodes either format.
void decode_public(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels8,
                   uint16_t* pixels16, size_t stride) {
  if (data == nullptr || (pixels8 == nullptr && pixels16 == nullptr)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
  if (size > INT64_MAX || stride > INT64_MAX) fail(VEXA_ERROR_INVALID_ARGUMENT, "Size out of range!");
  vexa_decode_options defaults;
  vexa_decode_options_init(&defaults);
  const vexa_decode_options& o = opts ? *opts : defaults;
  if (o.threads < 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Negative thread count!");
  const int64_t bytes = static_cast<int64_t>(size);
  if (looks_like_container(data, bytes)) {
    decode_container_into(data, bytes, o, pixels8, pixels16, stride);
    return;
  }
  if (is_planes_codestream(data, bytes)) {
    decode_planes_public(data, size, opts, pixels8, pixels16, 1, stride, 0, 1);
    return;
  }
  const CoderParams params = read_codestream_header(data, bytes);
  if (stride < static_cast<size_t>(params.width)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Stride below the width!");
  ImageBuffer image;
  image.pixels = pixels8;
  image.samples16 = pixels16;
  image.stride = static_cast<int64_t>(stride);
  image.width = params.width;
  image.height = params.height;
  image.maxval = params.maxval;
  decode_codestream(data, bytes, o.max_pixels, image);
}

}  // namespace

}  // namespace vexa

extern "C" {

void vexa_decode_options_init(vexa_decode_options* opts) {
  if (opts == nullptr) return;
  *opts = vexa_decode_options{};
  opts->max_pixels = 0;
  opts->threads = 0;
}

vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info) {
  if (info != nullptr) *info = vexa_info{};
  return vexa::status_of([&] {
    if (data == nullptr || info == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Data too large!");
    *info = vexa::read_info(data, static_cast<int64_t>(size));
  });
}

vexa_status vexa_read_tile_coders(const uint8_t* data, size_t size, uint32_t* coders) {
  if (coders != nullptr) *coders = 0;
  return vexa::status_of([&] {
    if (data == nullptr || coders == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Data too large!");
    *coders = vexa::container_tile_coders(data, static_cast<int64_t>(size));
  });
}

// The entry points of the structures before `sample_depth` and before
// `channels`, for programs built against older headers: each writes only the
// fields its structure had.
#undef vexa_read_info
VEXA_API vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info);
VEXA_API vexa_status vexa_read_info_v2(const uint8_t* data, size_t size, vexa_info* info);

namespace {

vexa_status read_info_before(const uint8_t* data, size_t size, vexa_info* info, size_t fields) {
  vexa_info full;
  const vexa_status status = vexa_read_info_v3(data, size, info == nullptr ? nullptr : &full);
  if (info != nullptr) std::memcpy(info, &full, fields);
  return status;
}

}  // namespace

vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info) {
  return read_info_before(data, size, info, offsetof(vexa_info, sample_depth));
}

vexa_status vexa_read_info_v2(const uint8_t* data, size_t size, vexa_info* info) {
  return read_info_before(data, size, info, offsetof(vexa_info, channels));
}

vexa_status vexa_decode(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels,
                        size_t stride) {
  return vexa::status_of([&] { vexa::decode_public(data, size, opts, pixels, nullptr, stride); });
}

vexa_status vexa_decode16(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint16_t* pixels,
                          size_t stride) {
  return vexa::status_of([&] { vexa::decode_public(data, size, opts, nullptr, pixels, stride); });
}

vexa_status vexa_decode_planes(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels,
                               size_t pixel_step, size_t row_stride, size_t plane_step) {
  return vexa::status_of([&] {
    vexa::decode_planes_public(data, size, opts, pixels, nullptr, pixel_step, row_stride, plane_step, 0);
  });
}

vexa_status vexa_decode_planes16(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                 uint16_t* pixels, size_t pixel_step, size_t row_stride, size_t plane_step) {
  return vexa::status_of([&] {
    vexa::decode_planes_public(data, size, opts, nullptr, pixels, pixel_step, row_stride, plane_step, 0);
  });
}

namespace {

// Interleaved: as many samples to a pixel as the image has channels.
vexa_status decode_channels(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels8,
                            uint16_t* pixels16, size_t stride) {
  return vexa::status_of([&] {
    if (data == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Size out of range!");
    const vexa_info info = vexa::read_info(data, static_cast<int64_t>(size));
    if (stride / info.channels < info.width) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Stride below the width!");
    vexa::decode_planes_public(data, size, opts, pixels8, pixels16, info.channels, stride, 1, 0);
  });
}

}  // namespace

vexa_status vexa_decode_channels(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                 uint8_t* pixels, size_t stride) {
  return decode_channels(data, size, opts, pixels, nullptr, stride);
}

vexa_status vexa_decode_channels16(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                   uint16_t* pixels, size_t stride) {
  return decode_channels(data, size, opts, nullptr, pixels, stride);
}

}  // extern "C"
