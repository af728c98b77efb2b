// The decoder's C interface, and the entry point kept for programs built
// against earlier headers.
#include <cstddef>
#include <cstring>

#include "common/failure.h"
#include "decoder/container_decode.h"
#include "decoder/decode.h"
#include "format/container.h"
#include "vexa.h"

namespace vexa {

namespace {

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

// The entry point of the structure before `sample_depth`, for programs built
// against an older header: it writes only the fields that structure had.
#undef vexa_read_info
VEXA_API vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info);

vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info) {
  vexa_info full;
  const vexa_status status = vexa_read_info_v2(data, size, info == nullptr ? nullptr : &full);
  if (info != nullptr) std::memcpy(info, &full, offsetof(vexa_info, sample_depth));
  return status;
}

vexa_status vexa_decode(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels,
                        size_t stride) {
  return vexa::status_of([&] { vexa::decode_public(data, size, opts, pixels, nullptr, stride); });
}

vexa_status vexa_decode16(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint16_t* pixels,
                          size_t stride) {
  return vexa::status_of([&] { vexa::decode_public(data, size, opts, nullptr, pixels, stride); });
}

}  // extern "C"
