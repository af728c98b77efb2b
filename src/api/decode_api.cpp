// The decoder's C interface, and the entry point kept for programs built
// against earlier headers.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "api/api_status.h"
#include "common/buffer.h"
#include "common/failure.h"
#include "decoder/container_decode.h"
#include "decoder/decode.h"
#include "decoder/plane_decode.h"
#include "format/container.h"
#include "format/file_header.h"
#include "vexa.h"

namespace vexa {

namespace {

// The three format values are consecutive, -1 to 1, so one range test covers them. It runs before
// the value is used: read_info_as and decode_public only compare against named formats, and an
// unknown number would otherwise fall through as if it were VEXA_FORMAT_ANY.
void check_format_option(int format) {
  if (format < VEXA_FORMAT_ANY || format > VEXA_FORMAT_CONTAINER)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Option format = %d is outside -1..1!", format);
}

// The record of data of one format: a codestream of one gray plane (the
// file encvexa writes) or a container, refused by that format's reader when
// it is not one; any of them for VEXA_FORMAT_ANY.
vexa_info read_info_as(const uint8_t* data, int64_t size, int format) {
  if (format == VEXA_FORMAT_CODESTREAM) return codestream_info(read_codestream_header(data, size));
  // Called for data that does not look like a container, so that the caller gets the container
  // reader's own failure instead of the general one from read_info. Data that does look like one
  // goes on to read_info.
  if (format == VEXA_FORMAT_CONTAINER && !looks_like_container(data, size)) return container_info(data, size);
  return read_info(data, size);
}

// Declared ahead because the two functions call each other: decode_planes_public hands over a
// single plane of adjacent samples, and decode_public hands over codestreams of planes. The calls
// cannot go round in a circle, since decode_planes_public finishes a codestream of planes before
// it reaches its call back.
void decode_public(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels8,
                   uint16_t* pixels16, size_t stride);

// The options (the defaults for NULL), their ranges checked.
vexa_decode_options checked_options(const vexa_decode_options* opts) {
  vexa_decode_options o;
  vexa_decode_options_init(&o);
  // Copies the whole current structure, so the pointer must lead to one of full size. The entry
  // points for older structures widen theirs first with from_options_before_format.
  if (opts != nullptr) o = *opts;
  // Zero passes, being the value vexa_decode_options_init sets; only negative counts are refused.
  if (o.threads < 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Negative thread count!");
  check_format_option(o.format);
  return o;
}

// Any image into any layout of samples (vexa_decode_planes); `expected`
// planes when not 0 (the gray calls: 1, else the image's channels are refused).
void decode_planes_public(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels8,
                          uint16_t* pixels16, size_t pixel_step, size_t row_stride, size_t plane_step,
                          uint32_t expected) {
  // The callers pass one of the two pixel pointers and null for the other, which is also how the
  // sample width is told. The call fails only when both are null.
  if (data == nullptr || (pixels8 == nullptr && pixels16 == nullptr)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
  // The sizes arrive as size_t and are cast to int64_t below, so larger values are refused before
  // they could turn negative. A plane_step of 0 is accepted: decode_public passes it for a single
  // plane.
  if (size > INT64_MAX || row_stride > INT64_MAX || pixel_step > INT64_MAX || plane_step > INT64_MAX || pixel_step < 1)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Size out of range!");
  const vexa_decode_options o = checked_options(opts);
  const int64_t bytes = static_cast<int64_t>(size);
  const vexa_info info = read_info_as(data, bytes, o.format);
  // Runs before anything is written, so a gray call on a colour image leaves the caller's samples
  // untouched.
  if (expected != 0 && info.channels != expected)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has %u channels: decode it with vexa_decode_channels!", info.channels);
  if (pixels8 != nullptr && info.sample_depth > 8)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has %d-bit samples: decode it into 16-bit samples!", info.sample_depth);
  // The distance from the first to the last sample of one plane's row, plus one. With a width of 4
  // and samples 3 apart the last lies at index 9, so a row_stride of 10 passes and 9 is refused.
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
  // Tested before the channel count, because a codestream of planes is decoded here even when it
  // has a single channel. What remains below is a container or a plain codestream.
  if (is_planes_codestream(data, bytes)) {
    decode_planes_codestream(data, bytes, o.max_pixels, out);
    return;
  }
  if (info.channels != 1) {
    decode_planes_container(data, bytes, o, out);
    return;
  }
  // Adjacent samples are the layout decode_public writes, so the caller's memory is used directly.
  // It gets the caller's opts and not o, and checks them again itself.
  if (pixel_step == 1) {
    decode_public(data, size, opts, pixels8, pixels16, row_stride);
    return;
  }
  // One plane into samples pixel_step apart: through a copy.
  check_pixel_limit(info.width, info.height, o.max_pixels);
  // Always 16-bit, whichever type the caller wants: samples of either depth fit, and the check of
  // sample_depth above has already refused deep images for 8-bit output.
  Buffer<uint16_t> plane;
  allocate_buffer(&plane, checked_size(info.width, info.height) / 1);
  // The copy is packed, with the image width as its stride, so sample (x, y) is at y * width + x
  // in the loop below. If the decode fails or is cancelled, none of the caller's samples have been
  // written.
  decode_public(data, size, opts, nullptr, plane.data(), info.width);
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.width; ++x) out.set(x, y, 0, plane[static_cast<int64_t>(y) * out.width + x]);
}

// The options' progress callback as the decoders call it, after each tile
// (once for a codestream): a nonzero return ends the decode. Empty when the
// options have none.
TileDoneFn tile_progress(const vexa_decode_options& o) {
  // An empty function lets callers write `if (report)` and skip the call altogether.
  if (o.progress == nullptr) return TileDoneFn();
  // Captures the options by reference, so they must outlive the returned function. The callers
  // here keep both in the same frame or pass the function on within a single call.
  return [&o](int64_t done, int64_t count) {
    if (o.progress(o.progress_user, static_cast<uint64_t>(done), static_cast<uint64_t>(count)) != 0)
      fail(VEXA_ERROR_CANCELLED, "Cancelled!");
  };
}

// vexa_decode (pixels8) and vexa_decode16 (pixels16): checks the arguments,
// then decodes the formats the options take.
void decode_public(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels8,
                   uint16_t* pixels16, size_t stride) {
  // As in decode_planes_public, one null pixel pointer is normal and selects the sample width; two
  // are an error.
  if (data == nullptr || (pixels8 == nullptr && pixels16 == nullptr)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
  if (size > INT64_MAX || stride > INT64_MAX) fail(VEXA_ERROR_INVALID_ARGUMENT, "Size out of range!");
  const vexa_decode_options o = checked_options(opts);
  const TileDoneFn report = tile_progress(o);
  const int64_t bytes = static_cast<int64_t>(size);
  // The returned record is dropped: the call is made for the failure the container reader raises
  // on data that is not a container.
  if (o.format == VEXA_FORMAT_CONTAINER && !looks_like_container(data, bytes)) container_info(data, bytes);
  // With VEXA_FORMAT_CODESTREAM both tests are skipped, and the data goes straight to
  // read_codestream_header, which has to accept or refuse it.
  if (o.format != VEXA_FORMAT_CODESTREAM) {
    if (looks_like_container(data, bytes)) {
      decode_container_into(data, bytes, o, pixels8, pixels16, stride,
                            report);
      return;
    }
    if (is_planes_codestream(data, bytes)) {
      // One plane is expected, so an image of several channels is refused with a pointer to
      // vexa_decode_channels. The plane step of 0 has no effect with a single plane.
      decode_planes_public(data, size, opts, pixels8, pixels16, 1, stride, 0, 1);
      // decode_planes_public was not given the callback for this format, so the one report is made
      // here. A nonzero return still fails the call with VEXA_ERROR_CANCELLED, although the
      // samples are already written.
      if (report) report(1, 1);
      return;
    }
  }
  const CoderParams params = read_codestream_header(data, bytes);
  // Checked against the header's width before decoding starts. Both values are in samples, not
  // bytes, so the same test serves 8-bit and 16-bit output.
  if (stride < static_cast<size_t>(params.width)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Stride below the width!");
  ImageBuffer image;
  image.pixels = pixels8;
  image.samples16 = pixels16;
  image.stride = static_cast<int64_t>(stride);
  image.width = params.width;
  image.height = params.height;
  image.maxval = params.maxval;
  // The pixel limit travels with the call, since this path does no check_pixel_limit of its own.
  decode_codestream(data, bytes, o.max_pixels, image);
  if (report) report(1, 1);
}

// The rows of a codestream as they are decoded: 8-bit samples a row at a
// time through one row of storage, those of version 7 from the decoder's
// own rows; the fine bits of version 6 refine the whole image, so it is
// decoded whole and handed on at once, as are images of planes.
void decode_codestream_rows(const uint8_t* data, int64_t size, const vexa_decode_options& o, const RowsFn& rows) {
  const CoderParams params = read_codestream_header(data, size);
  ImageBuffer image;
  image.width = params.width;
  image.height = params.height;
  image.maxval = params.maxval;
  // The row callbacks are lambdas without captures that get their context through a void pointer;
  // this structure is that context. It lives in this frame, which lasts until decode_codestream
  // has returned.
  struct Out {
    const RowsFn* rows;
    int32_t width;
  } out{&rows, params.width};
  image.row_user = &out;
  // Declared outside the branch because image.pixels points into it during the decode; inside the
  // else block it would be released before decode_codestream runs.
  Buffer<uint8_t> row;
  if (params.version == kDeepVersion) {
    // No pixel storage is set for this version: the callback receives a pointer to the decoder's
    // row and passes it on. The receiver must use or copy the samples before it returns.
    image.row_done16 = [](void* user, int32_t y, const uint16_t* r) {
      const Out* o = static_cast<const Out*>(user);
      (*o->rows)(y, 1, nullptr, r, o->width);
    };
  } else {
    allocate_buffer(&row, params.width);
    image.pixels = row.data();
    // A stride of 0 puts each row at the same address, so one row of storage is enough for the
    // whole image. Each row overwrites the one before it, which is why row_done has to hand it on
    // at once.
    image.stride = 0;
    image.row_done = [](void* user, int32_t y, const uint8_t* r) {
      const Out* o = static_cast<const Out*>(user);
      (*o->rows)(y, 1, r, nullptr, o->width);
    };
  }
  decode_codestream(data, size, o.max_pixels, image);
}

// Chooses between three ways to deliver rows: tile by tile from a container, row by row from a
// codestream that can be streamed, or the whole image in one call for the rest. The three share
// the `rows` wrapper, so cancelling works the same in each.
void decode_rows_public(const uint8_t* data, size_t size, const vexa_decode_options* opts, vexa_rows_fn rows_fn,
                        void* user) {
  if (data == nullptr || rows_fn == nullptr) fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
  if (size > INT64_MAX) fail(VEXA_ERROR_INVALID_ARGUMENT, "Size out of range!");
  const vexa_decode_options o = checked_options(opts);
  const int64_t bytes = static_cast<int64_t>(size);
  // This also applies the format option: data of a format the caller excluded fails here, so the
  // code below can go by the data alone.
  const vexa_info info = read_info_as(data, bytes, o.format);
  if (info.channels != 1)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has %u channels: decode it with vexa_decode_channels!", info.channels);
  // Adapts the caller's C callback to the decoders' row function. One of rows8 and rows16 is null,
  // and the other goes on as an untyped pointer. A nonzero return becomes an exception, which
  // unwinds the decoder and reaches api_status as VEXA_ERROR_CANCELLED.
  const RowsFn rows = [&](int64_t y, int32_t count, const uint8_t* rows8, const uint16_t* rows16, int64_t stride) {
    const void* samples = rows8 != nullptr ? static_cast<const void*>(rows8) : static_cast<const void*>(rows16);
    if (rows_fn(user, static_cast<uint32_t>(y), static_cast<uint32_t>(count), samples, static_cast<size_t>(stride)) !=
        0)
      fail(VEXA_ERROR_CANCELLED, "Cancelled!");
  };
  const TileDoneFn report = tile_progress(o);
  if (looks_like_container(data, bytes)) {
    decode_container_rows(data, bytes, o, rows, report);
    return;
  }
  // A codestream of planes does not go through read_codestream_header; it gets default parameters
  // that are never consulted, because `streamed` tests for planes first.
  const CoderParams params = is_planes_codestream(data, bytes) ? CoderParams() : read_codestream_header(data, bytes);
  // Rows can be passed on as they come only if no fine bits refine them later and
  // decode_codestream_rows has a row type for them: 16-bit for kDeepVersion, otherwise 8-bit,
  // hence maxval up to 255. A maxval of 1023 in another version takes the whole-image path.
  const bool streamed = !is_planes_codestream(data, bytes) && params.fine_bits == 0 &&
                        (params.version == kDeepVersion || params.maxval <= 255);
  if (streamed) {
    check_pixel_limit(info.width, info.height, o.max_pixels);
    decode_codestream_rows(data, bytes, o, rows);
  } else {
    // Comes before the allocation, so that a header with a huge size is refused without claiming
    // storage for it.
    check_pixel_limit(info.width, info.height, o.max_pixels);
    Buffer<uint16_t> image;
    allocate_buffer(&image, checked_size(info.width, info.height));
    // decode_public would make its own report at the end, and the line after this branch makes one
    // as well. Removing the callback from a copy of the options keeps it to a single report.
    vexa_decode_options quiet = o;
    quiet.progress = nullptr;
    decode_public(data, size, &quiet, nullptr, image.data(), info.width);
    if (info.sample_depth > 8) {
      // The whole image goes out as one block starting at row 0, with the width as its stride, so
      // the callback must handle a count above 1.
      rows(0, static_cast<int32_t>(info.height), nullptr, image.data(), info.width);
    } else {
      // 8-bit samples are handed on as bytes.
      Buffer<uint8_t> bytes8;
      allocate_buffer(&bytes8, checked_size(info.width, info.height));
      // The narrowing loses nothing, since a sample depth of at most 8 bits keeps the values
      // within 255.
      for (int64_t i = 0; i < image.size; ++i) bytes8[i] = static_cast<uint8_t>(image[i]);
      rows(0, static_cast<int32_t>(info.height), bytes8.data(), nullptr, info.width);
    }
  }
  // Reached only by codestreams, as the container path returns earlier with its own reports.
  // Cancelling here fails the call even though the rows have been delivered.
  if (report) report(1, 1);
}

// The options of the structure before `format`, as that structure held them.
vexa_decode_options from_options_before_format(const vexa_decode_options* opts) {
  vexa_decode_options full;
  // Fills the complete structure first, so the fields the older one lacks keep their defaults: any
  // format and no progress callback.
  vexa_decode_options_init_v2(&full);
  // offsetof gives the size of the older structure's fields. Copying more would read past the end
  // of the caller's storage.
  if (opts != nullptr) std::memcpy(&full, opts, offsetof(vexa_decode_options, format));
  return full;
}

}  // namespace

}  // namespace vexa

extern "C" {

// Sets the defaults that the calls in this file also use for null options. A null pointer is
// ignored, since there is no status to return.
void vexa_decode_options_init(vexa_decode_options* opts) {
  if (opts == nullptr) return;
  *opts = vexa_decode_options{};
  opts->max_pixels = 0;
  opts->threads = 0;
  opts->format = VEXA_FORMAT_ANY;
  opts->progress = nullptr;
  opts->progress_user = nullptr;
}

// Null options mean that any format is accepted and the default pixel limit applies.
vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info) {
  return vexa_read_info_for(data, size, nullptr, info);
}

vexa_status vexa_read_info_for(const uint8_t* data, size_t size, const vexa_decode_options* opts, vexa_info* info) {
  // Cleared outside api_status, so a failed call leaves zeros and not old values. The record is
  // stored only after the last check has passed.
  if (info != nullptr) *info = vexa_info{};
  return vexa::api_status([&] {
    if (data == nullptr || info == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Data too large!");
    vexa_decode_options defaults;
    vexa_decode_options_init(&defaults);
    const vexa_decode_options& o = opts ? *opts : defaults;
    // The thread count is not looked at, because reading the record starts no decode.
    vexa::check_format_option(o.format);
    const vexa_info read = vexa::read_info_as(data, static_cast<int64_t>(size), o.format);
    // An image above the limit already fails here, before a caller sizes a buffer from its width
    // and height.
    vexa::check_pixel_limit(read.width, read.height, o.max_pixels);
    *info = read;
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

// Returns the version byte, or -1 for null, too little data or a missing signature. The length is
// tested first, so the byte at the offset exists when it is read. The version is returned whatever
// its value, without judging whether it can be decoded.
int vexa_container_version(const uint8_t* data, size_t size) {
  if (data == nullptr || size <= static_cast<size_t>(vexa::kContainerVersionOffset) ||
      !vexa::has_container_signature(data, static_cast<int64_t>(size)))
    return -1;
  return data[vexa::kContainerVersionOffset];
}

vexa_status vexa_verify(const uint8_t* data, size_t size, const vexa_decode_options* opts) {
  return vexa::api_status([&] {
    if (data == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Data too large!");
    vexa_decode_options defaults;
    vexa_decode_options_init(&defaults);
    const vexa_decode_options& o = opts ? *opts : defaults;
    if (o.threads < 0) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Negative thread count!");
    vexa::check_format_option(o.format);
    // Refused up front as an argument error. With the other two formats, data that is not a
    // container goes to container_info below for its failure, so only containers reach the test.
    if (o.format == VEXA_FORMAT_CODESTREAM)
      vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "A codestream has no checksums to verify!");
    const int64_t bytes = static_cast<int64_t>(size);
    if (!vexa::looks_like_container(data, bytes)) vexa::container_info(data, bytes);
    // Hands out no samples: the result is the status alone. The progress callback can cancel it as
    // it can a decode.
    vexa::test_container(data, bytes, o.max_pixels, o.threads, vexa::tile_progress(o));
  });
}

vexa_status vexa_decode_rows(const uint8_t* data, size_t size, const vexa_decode_options* opts, vexa_rows_fn rows,
                             void* user) {
  return vexa::api_status([&] { vexa::decode_rows_public(data, size, opts, rows, user); });
}

vexa_status vexa_read_tile_coders(const uint8_t* data, size_t size, uint32_t* coders) {
  // Cleared first, so the caller reads 0 whenever the call fails.
  if (coders != nullptr) *coders = 0;
  return vexa::api_status([&] {
    if (data == nullptr || coders == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Data too large!");
    *coders = vexa::container_tile_coders(data, static_cast<int64_t>(size));
  });
}

// The entry points of the structures before `sample_depth` and before
// `channels` (vexa_info), and before `format` (vexa_decode_options), for
// programs built against older headers: each reads and writes only the
// fields its structure had.
#undef vexa_read_info
#undef vexa_decode_options_init
#undef vexa_decode
#undef vexa_decode16
// With the macros removed, these plain names stand for real symbols again, the ones older programs
// link to. Further up the same names were replaced by those of the newer entry points, which is
// how one file can define both.
VEXA_API vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info);
VEXA_API vexa_status vexa_read_info_v2(const uint8_t* data, size_t size, vexa_info* info);
VEXA_API void vexa_decode_options_init(vexa_decode_options* opts);
VEXA_API vexa_status vexa_decode(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                 uint8_t* pixels, size_t stride);
VEXA_API vexa_status vexa_decode16(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                   uint16_t* pixels, size_t stride);

namespace {

// Reads into a full record of its own and copies out the first `fields` bytes, the part the
// caller's structure has room for.
vexa_status read_info_before(const uint8_t* data, size_t size, vexa_info* info, size_t fields) {
  vexa_info full;
  // A null info is passed on as null, so the newer call refuses it instead of succeeding into the
  // local record.
  const vexa_status status = vexa_read_info_v3(data, size, info == nullptr ? nullptr : &full);
  // Done on failure too: the newer call clears the record before anything else, so the caller then
  // gets zeros, not uninitialized bytes.
  if (info != nullptr) std::memcpy(info, &full, fields);
  return status;
}

}  // namespace

vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info) {
  return read_info_before(data, size, info, offsetof(vexa_info, sample_depth));
}

// Has sample_depth but stops before channels, so a caller cannot learn from this record that an
// image has several planes.
vexa_status vexa_read_info_v2(const uint8_t* data, size_t size, vexa_info* info) {
  return read_info_before(data, size, info, offsetof(vexa_info, channels));
}

void vexa_decode_options_init(vexa_decode_options* opts) {
  if (opts == nullptr) return;
  vexa_decode_options full;
  vexa_decode_options_init_v2(&full);
  // Only the older part is written; assigning the whole structure would overrun the storage of a
  // program that allocated the shorter one.
  std::memcpy(opts, &full, offsetof(vexa_decode_options, format));
}

vexa_status vexa_decode(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels,
                        size_t stride) {
  // The newer call always gets a complete structure, also when opts is null, and so never reads
  // format or progress from the caller's shorter one.
  const vexa_decode_options full = vexa::from_options_before_format(opts);
  return vexa_decode_v2(data, size, &full, pixels, stride);
}

vexa_status vexa_decode16(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint16_t* pixels,
                          size_t stride) {
  const vexa_decode_options full = vexa::from_options_before_format(opts);
  return vexa_decode16_v2(data, size, &full, pixels, stride);
}

// Passes 0 for the expected planes, so any channel count is accepted. The caller must provide room
// for as many planes as vexa_read_info reports.
vexa_status vexa_decode_planes(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels,
                               size_t pixel_step, size_t row_stride, size_t plane_step) {
  return vexa::api_status([&] {
    vexa::decode_planes_public(data, size, opts, pixels, nullptr, pixel_step, row_stride, plane_step, 0);
  });
}

vexa_status vexa_decode_planes16(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                 uint16_t* pixels, size_t pixel_step, size_t row_stride, size_t plane_step) {
  return vexa::api_status([&] {
    vexa::decode_planes_public(data, size, opts, nullptr, pixels, pixel_step, row_stride, plane_step, 0);
  });
}

namespace {

// Interleaved: as many samples to a pixel as the image has channels.
vexa_status decode_channels(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* pixels8,
                            uint16_t* pixels16, size_t stride) {
  return vexa::api_status([&] {
    if (data == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Size out of range!");
    // The channel count is needed before the layout can be described. The format option is not
    // applied here but in decode_planes_public, which reads the record again with it.
    const vexa_info info = vexa::read_info(data, static_cast<int64_t>(size));
    // Dividing avoids a product that could overflow. With 3 channels and a width of 5, a stride of
    // 14 gives 14 / 3 = 4 and is refused, while 15 passes.
    if (stride / info.channels < info.width) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Stride below the width!");
    // Interleaving expressed as planes: pixels lie `channels` samples apart and the planes 1
    // apart, so channel c of pixel x is at x * channels + c in its row. A null pixel pointer is
    // refused there.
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

vexa_status vexa_read_palette(const uint8_t* data, size_t size, uint16_t* palette, uint32_t* entries,
                              uint32_t* most_entries, uint64_t* indexed_tiles) {
  // Zeros are set before any check, and they are also a valid answer: success with 0 entries means
  // that the image has no shared palette.
  if (entries != nullptr) *entries = 0;
  if (most_entries != nullptr) *most_entries = 0;
  if (indexed_tiles != nullptr) *indexed_tiles = 0;
  return vexa::api_status([&] {
    // Only data and entries are required; the other three outputs may be null when the caller does
    // not want them.
    if (data == nullptr || entries == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Size out of range!");
    const int64_t bytes = static_cast<int64_t>(size);
    if (!vexa::looks_like_container(data, bytes)) {
      // Called only so that data that is no image at all fails. A valid codestream returns success
      // with the zeros set above.
      vexa::read_info(data, bytes);
      return;
    }
    const vexa::PaletteRecord r = vexa::container_palette(data, bytes);
    if (most_entries != nullptr) *most_entries = static_cast<uint32_t>(r.most_entries);
    if (indexed_tiles != nullptr) *indexed_tiles = static_cast<uint64_t>(r.indexed_tiles);
    // Tiles may have palettes without sharing one, so the two counts are filled in before this
    // return while entries stays 0.
    if (!r.shared) return;
    *entries = static_cast<uint32_t>(r.palette.entries);
    // The call takes no capacity, so palette must have room for the samples of all entries.
    // Calling first with a null palette gives the entry count to size it from.
    if (palette != nullptr) std::copy(r.palette.samples.begin(), r.palette.samples.end(), palette);
  });
}

vexa_status vexa_decode_indexed(const uint8_t* data, size_t size, const vexa_decode_options* opts, uint8_t* indices,
                                size_t stride) {
  return vexa::api_status([&] {
    if (data == nullptr || indices == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX || stride > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Size out of range!");
    vexa_decode_options defaults;
    vexa_decode_options_init(&defaults);
    const vexa_decode_options& o = opts ? *opts : defaults;
    if (o.threads < 0) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Negative thread count!");
    const int64_t bytes = static_cast<int64_t>(size);
    if (!vexa::looks_like_container(data, bytes)) {
      // Broken data fails here with its own reason; only an image that reads correctly gets the
      // message about indices below.
      vexa::read_info(data, bytes);
      vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "The image is not coded as indices into a palette!");
    }
    vexa::decode_palette_container(data, bytes, o, indices, static_cast<int64_t>(stride), nullptr);
  });
}

}  // extern "C"
