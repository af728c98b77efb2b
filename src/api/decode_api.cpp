// The decoder's C interface, and the entry points kept for programs built
// against earlier headers.
#include <cstddef>
#include <cstring>

#include "api/api_status.h"
#include "common/failure.h"
#include "decoder/container_decode.h"
#include "decoder/decode.h"
#include "format/container.h"
#include "vexa.h"

namespace vexa {

namespace {

void check_format_option(int format) {
  if (format < VEXA_FORMAT_ANY || format > VEXA_FORMAT_CONTAINER)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Option format = %d is outside -1..1!", format);
}

// Whether data is read as a container: by its signature, when the format
// allows one. A codestream's reader refuses a container as data without
// its magic; a container's reader refuses a codestream as data without its
// signature.
bool read_as_container(const uint8_t* data, int64_t size, int format) {
  if (format == VEXA_FORMAT_CODESTREAM) return false;
  return format == VEXA_FORMAT_CONTAINER || looks_like_container(data, size);
}

vexa_info read_info_as(const uint8_t* data, int64_t size, int format) {
  if (read_as_container(data, size, format)) return container_info(data, size);
  return codestream_info(read_codestream_header(data, size));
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
  check_format_option(o.format);
  // A nonzero return of the callback ends the decode.
  auto report = [&o](int64_t done, int64_t count) {
    if (o.progress(o.progress_user, static_cast<uint64_t>(done), static_cast<uint64_t>(count)) != 0)
      fail(VEXA_ERROR_CANCELLED, "Cancelled!");
  };
  const int64_t bytes = static_cast<int64_t>(size);
  if (read_as_container(data, bytes, o.format)) {
    decode_container_into(data, bytes, o, pixels8, pixels16, stride,
                          o.progress != nullptr ? TileDoneFn(report) : TileDoneFn());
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
  if (o.progress != nullptr) report(1, 1);
}

// The options of the structure before `format`, as that structure held them.
vexa_decode_options from_options_before_format(const vexa_decode_options* opts) {
  vexa_decode_options full;
  vexa_decode_options_init_v2(&full);
  if (opts != nullptr) std::memcpy(&full, opts, offsetof(vexa_decode_options, format));
  return full;
}

}  // namespace

}  // namespace vexa

extern "C" {

void vexa_decode_options_init(vexa_decode_options* opts) {
  if (opts == nullptr) return;
  *opts = vexa_decode_options{};
  opts->max_pixels = 0;
  opts->threads = 0;
  opts->format = VEXA_FORMAT_ANY;
  opts->progress = nullptr;
  opts->progress_user = nullptr;
}

vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info) {
  return vexa_read_info_as(data, size, VEXA_FORMAT_ANY, info);
}

vexa_status vexa_read_info_as(const uint8_t* data, size_t size, int format, vexa_info* info) {
  if (info != nullptr) *info = vexa_info{};
  return vexa::api_status([&] {
    if (data == nullptr || info == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Data too large!");
    vexa::check_format_option(format);
    *info = vexa::read_info_as(data, static_cast<int64_t>(size), format);
  });
}

vexa_status vexa_decode(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels,
                        size_t stride) {
  return vexa::api_status([&] { vexa::decode_public(data, size, opts, pixels, nullptr, stride); });
}

vexa_status vexa_decode16(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint16_t* pixels,
                          size_t stride) {
  return vexa::api_status([&] { vexa::decode_public(data, size, opts, nullptr, pixels, stride); });
}

// The entry points of the structures before `sample_depth` (vexa_info) and
// before `format` (vexa_decode_options), for programs built against an older
// header: they read and write only the fields those structures had.
#undef vexa_read_info
#undef vexa_decode_options_init
#undef vexa_decode
#undef vexa_decode16
VEXA_API vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info);
VEXA_API void vexa_decode_options_init(vexa_decode_options* opts);
VEXA_API vexa_status vexa_decode(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                 uint8_t* pixels, size_t stride);
VEXA_API vexa_status vexa_decode16(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                   uint16_t* pixels, size_t stride);

vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info) {
  vexa_info full;
  const vexa_status status = vexa_read_info_v2(data, size, info == nullptr ? nullptr : &full);
  if (info != nullptr) std::memcpy(info, &full, offsetof(vexa_info, sample_depth));
  return status;
}

void vexa_decode_options_init(vexa_decode_options* opts) {
  if (opts == nullptr) return;
  vexa_decode_options full;
  vexa_decode_options_init_v2(&full);
  std::memcpy(opts, &full, offsetof(vexa_decode_options, format));
}

vexa_status vexa_decode(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels,
                        size_t stride) {
  const vexa_decode_options full = vexa::from_options_before_format(opts);
  return vexa_decode_v2(data, size, &full, pixels, stride);
}

vexa_status vexa_decode16(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint16_t* pixels,
                          size_t stride) {
  const vexa_decode_options full = vexa::from_options_before_format(opts);
  return vexa_decode16_v2(data, size, &full, pixels, stride);
}

}  // extern "C"
