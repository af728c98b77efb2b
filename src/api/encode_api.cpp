// The encoder's C interface, and the entry points kept for programs built
// against earlier headers.
#include <cstddef>
#include <cstring>

#include "api/api_status.h"
#include "common/failure.h"
#include "encoder/container_encode.h"
#include "encoder/encode.h"
#include "encoder/plane_encode.h"
#include "vexa.h"

namespace vexa {

namespace {

// The public calls' frame: outputs emptied, the encode run, its bytes handed
// over in memory the caller releases with vexa_free.
template <typename Encode>
vexa_status encode_public(uint8_t** out, size_t* out_size, vexa_report* report, Encode encode) {
  // Cleared before the encode and outside api_status, so after a failure the caller holds a null
  // pointer and a size of 0. Null outputs are tolerated here and refused just below, where a
  // status can be returned.
  if (out != nullptr) *out = nullptr;
  if (out_size != nullptr) *out_size = 0;
  if (report != nullptr) *report = vexa_report{};
  const vexa_status status = api_status([&] {
    // Tested before the encode runs, since without both outputs its result could not be handed
    // over.
    if (out == nullptr || out_size == nullptr) fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    // The bytes collect in a local stream, which is released by itself when the encode throws. The
    // caller's memory is allocated only once the final size is known.
    OutStream stream;
    encode(&stream);
    // The last step that can throw. After it come only a copy and two assignments, so the block
    // cannot be lost between its allocation and the store into *out.
    uint8_t* bytes = static_cast<uint8_t*>(checked_alloc(static_cast<int64_t>(stream.bytes.size())));
    std::memcpy(bytes, stream.bytes.data(), stream.bytes.size());
    *out = bytes;
    *out_size = stream.bytes.size();
  });
  // A failed encode reports nothing, whatever it had filled in before failing.
  if (status != VEXA_OK && report != nullptr) *report = vexa_report{};
  return status;
}


}  // namespace

}  // namespace vexa

namespace vexa {

namespace {

// Builds the encoder's view of the caller's samples without copying them, so the pixels must stay
// valid until the encode ends. It throws on bad arguments and is therefore called inside
// encode_public's function, where api_status turns that into a status.
template <typename Sample>
PlanesView planes_view(const Sample* pixels, size_t pixel_step, size_t row_stride, size_t plane_step,
                             uint32_t width, uint32_t height, uint32_t planes, uint32_t maxval) {
  // Guards the narrowing casts below: a width of 3000000000 fits uint32_t but would become
  // negative as int32_t. Only upper limits are tested here.
  if (pixel_step > INT64_MAX || row_stride > INT64_MAX || plane_step > INT64_MAX || width > INT32_MAX ||
      height > INT32_MAX || maxval > 65535)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Image geometry out of range!");
  PlanesView v;
  // Has to be resolved at compile time, because the branch for the other sample type would assign
  // a pointer of the wrong type and not compile.
  if constexpr (sizeof(Sample) == 1)
    v.pixels8 = pixels;
  else
    v.pixels16 = pixels;
  v.pixel_step = static_cast<int64_t>(pixel_step);
  v.row_stride = static_cast<int64_t>(row_stride);
  v.plane_step = static_cast<int64_t>(plane_step);
  v.width = static_cast<int32_t>(width);
  v.height = static_cast<int32_t>(height);
  v.planes = planes;
  v.maxval = static_cast<int32_t>(maxval);
  // The pointer has only been stored so far, not read through, so testing it last does no harm.
  // Geometry errors are reported ahead of a null pointer.
  if (pixels == nullptr) fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
  return v;
}

// Interleaved samples: the stride must hold a row of pixels.
void check_interleaved(size_t stride, uint32_t width, uint32_t channels) {
  // Must come first, because the next line divides by the channel count.
  if (channels < 1 || channels > VEXA_MAX_PLANES) fail(VEXA_ERROR_INVALID_ARGUMENT, "Channel count must be 1..%d!", VEXA_MAX_PLANES);
  // Dividing avoids an overflowing product. With 4 channels and a stride of 11 there is room for
  // 11 / 4 = 2 whole pixels, so a width of 3 is refused.
  if (stride / channels < width) fail(VEXA_ERROR_INVALID_ARGUMENT, "Stride below the width!");
}

}  // namespace

}  // namespace vexa

extern "C" {

void vexa_encode_options_init(vexa_encode_options* opts) { vexa::init_encode_options(opts); }

// Shows which settings an encode of this size and maxval would use, without encoding. It runs the
// option resolution and writes the outcome back into the public structure.
vexa_status vexa_resolve_encode_options(const vexa_encode_options* opts, uint32_t width, uint32_t height,
                                        uint32_t maxval, vexa_encode_options* resolved) {
  // Cleared before opts is read, so resolved must not be the same structure as opts.
  if (resolved != nullptr) *resolved = vexa_encode_options{};
  return vexa::api_status([&] {
    if (resolved == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (maxval < 1 || maxval > 65535) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Image geometry out of range!");
    vexa_encode_options o;
    vexa::init_encode_options(&o);
    if (opts != nullptr) o = *opts;
    const int64_t pixels = static_cast<int64_t>(width) * static_cast<int64_t>(height);
    vexa::EncoderOptions r = vexa::resolve_encode_options(o, pixels);
    // Samples deeper than 8 bits have limits of their own on the counts, applied on top of the
    // resolved values. It takes the requested options too, beside the resolved ones.
    if (maxval > 255) vexa::cap_deep_counts(o, pixels, &r);
    // Only the fields the resolution decides are replaced; the others, such as effort and format,
    // keep what the caller asked for. Some names differ between the structures: precision comes
    // from frac_bits, models from shapes and max_iterations from iterations.
    o.classes = r.classes;
    o.order = r.order;
    o.precision = r.frac_bits;
    o.models = r.shapes;
    o.accuracy = r.accuracy;
    o.max_iterations = r.iterations;
    o.mmse = r.mmse ? 1 : 0;
    o.huffman = r.huffman ? 1 : 0;
    o.fixed_blocks = r.fixed_blocks ? 1 : 0;
    o.refine = r.refine ? 1 : 0;
    *resolved = o;
  });
}

// The report pointer goes two ways: encode_public clears it before the run and again after a
// failure, and the encoder fills it in between. It may be null.
vexa_status vexa_encode_with_report(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
                                    uint32_t maxval, const vexa_encode_options* opts, uint8_t** out,
                                    size_t* out_size, vexa_report* report) {
  return vexa::encode_public(out, out_size, report, [&](vexa::OutStream* stream) {
    if (pixels == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    vexa::encode_8bit(pixels, stride, width, height, maxval, opts, stream, report);
  });
}

vexa_status vexa_encode(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height, uint32_t maxval,
                        const vexa_encode_options* opts, uint8_t** out, size_t* out_size) {
  return vexa_encode_with_report(pixels, stride, width, height, maxval, opts, out, out_size, nullptr);
}

vexa_status vexa_encode16_with_report(const uint16_t* pixels, size_t stride, uint32_t width, uint32_t height,
                                      uint32_t maxval, const vexa_encode_options* opts, uint8_t** out,
                                      size_t* out_size, vexa_report* report) {
  return vexa::encode_public(out, out_size, report, [&](vexa::OutStream* stream) {
    // The last argument asks for the version of the deep samples, the one decode_codestream_rows
    // takes in 16-bit rows.
    vexa::encode_16bit(pixels, stride, width, height, maxval, opts, stream, report, vexa::kDeepVersion);
  });
}

vexa_status vexa_encode16(const uint16_t* pixels, size_t stride, uint32_t width, uint32_t height, uint32_t maxval,
                          const vexa_encode_options* opts, uint8_t** out, size_t* out_size) {
  return vexa_encode16_with_report(pixels, stride, width, height, maxval, opts, out, out_size, nullptr);
}

// The entry points of the structure before `effort`, for programs built
// against an older header: they read and write only the fields it had, which
// all come before `effort`, and encode without a level.
#undef vexa_encode_options_init
#undef vexa_encode
#undef vexa_encode_with_report

namespace {

// The number of bytes the older structure's fields take up. Fields must not be inserted or
// reordered before effort, or this would no longer match the structure in programs already built.
constexpr size_t kOptionsBeforeEffort = offsetof(vexa_encode_options, effort);

vexa_encode_options from_options_before_effort(const vexa_encode_options* opts) {
  vexa_encode_options full;
  vexa_encode_options_init_v2(&full);
  // Copies over the defaults just the part the caller's structure has. Reading further would go
  // past the end of its storage.
  if (opts != nullptr) std::memcpy(&full, opts, kOptionsBeforeEffort);
  // The initializer's own level must not stay in force, because these callers have no field with
  // which to choose or switch it off.
  full.effort = VEXA_EFFORT_NONE;
  return full;
}

}  // namespace

// From here the plain names are the symbols of the older entry points, no longer replaced by
// macros. They are declared again to be exported with C linkage. The 16-bit calls are not among
// the names removed above and keep their single definition.
VEXA_API void vexa_encode_options_init(vexa_encode_options* opts);
VEXA_API vexa_status vexa_encode(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
                                 uint32_t maxval, const vexa_encode_options* opts, uint8_t** out,
                                 size_t* out_size);
VEXA_API vexa_status vexa_encode_with_report(const uint8_t* pixels, size_t stride, uint32_t width,
                                             uint32_t height, uint32_t maxval,
                                             const vexa_encode_options* opts, uint8_t** out,
                                             size_t* out_size, vexa_report* report);

void vexa_encode_options_init(vexa_encode_options* opts) {
  if (opts == nullptr) return;
  vexa_encode_options full;
  vexa_encode_options_init_v2(&full);
  // Without a level the defaults themselves, as this structure always gave them.
  full.models = VEXA_DEFAULT_MODELS;
  // Set before the copy, since models and max_iterations belong to the part handed to the caller.
  full.max_iterations = VEXA_DEFAULT_ITERATIONS;
  // Writes no further than the older structure reaches; a full assignment would overrun the
  // caller's storage.
  std::memcpy(opts, &full, kOptionsBeforeEffort);
}

vexa_status vexa_encode_with_report(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
                                    uint32_t maxval, const vexa_encode_options* opts, uint8_t** out,
                                    size_t* out_size, vexa_report* report) {
  const vexa_encode_options full = from_options_before_effort(opts);
  // Passes the widened local copy, so the newer call can read effort and what follows it. The copy
  // only has to last for this call, which finishes the encode before it returns.
  return vexa_encode_with_report_v2(pixels, stride, width, height, maxval, &full, out, out_size, report);
}

vexa_status vexa_encode(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height, uint32_t maxval,
                        const vexa_encode_options* opts, uint8_t** out, size_t* out_size) {
  const vexa_encode_options full = from_options_before_effort(opts);
  // Goes straight to the newer call with a null report, so the options are widened once and not a
  // second time in the older vexa_encode_with_report.
  return vexa_encode_with_report_v2(pixels, stride, width, height, maxval, &full, out, out_size, nullptr);
}


// Takes samples in any regular layout, described by the three steps, all counted in samples and
// not in bytes. The view is built inside the function given to encode_public, so a refused
// geometry also leaves the outputs empty.
vexa_status vexa_encode_planes(const uint8_t* pixels, size_t pixel_step, size_t row_stride, size_t plane_step,
                               uint32_t width, uint32_t height, uint32_t planes, uint32_t maxval,
                               const vexa_encode_options* opts, uint8_t** out, size_t* out_size,
                               vexa_report* report) {
  return vexa::encode_public(out, out_size, report, [&](vexa::OutStream* stream) {
    vexa::encode_planes_image(vexa::planes_view(pixels, pixel_step, row_stride, plane_step, width, height, planes, maxval),
                              opts, stream, report);
  });
}

// The same path as the 8-bit call; the pointer type alone makes planes_view set pixels16 in place
// of pixels8.
vexa_status vexa_encode_planes16(const uint16_t* pixels, size_t pixel_step, size_t row_stride, size_t plane_step,
                                 uint32_t width, uint32_t height, uint32_t planes, uint32_t maxval,
                                 const vexa_encode_options* opts, uint8_t** out, size_t* out_size,
                                 vexa_report* report) {
  return vexa::encode_public(out, out_size, report, [&](vexa::OutStream* stream) {
    vexa::encode_planes_image(vexa::planes_view(pixels, pixel_step, row_stride, plane_step, width, height, planes, maxval),
                              opts, stream, report);
  });
}

vexa_status vexa_encode_channels(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
                                 uint32_t channels, uint32_t maxval, const vexa_encode_options* opts, uint8_t** out,
                                 size_t* out_size) {
  return vexa::encode_public(out, out_size, nullptr, [&](vexa::OutStream* stream) {
    // Runs before the view is built, as the channel count then serves as the pixel step.
    // planes_view has no check of the stride against the width.
    vexa::check_interleaved(stride, width, channels);
    // Interleaved samples are planes that start 1 apart, with pixels `channels` apart: for 3
    // channels, the second channel of pixel 2 is at 2 * 3 + 1 = 7 in its row. No report is offered
    // by this call.
    vexa::encode_planes_image(vexa::planes_view(pixels, channels, stride, 1, width, height, channels, maxval), opts,
                              stream, nullptr);
  });
}

vexa_status vexa_encode_channels16(const uint16_t* pixels, size_t stride, uint32_t width, uint32_t height,
                                   uint32_t channels, uint32_t maxval, const vexa_encode_options* opts,
                                   uint8_t** out, size_t* out_size) {
  return vexa::encode_public(out, out_size, nullptr, [&](vexa::OutStream* stream) {
    vexa::check_interleaved(stride, width, channels);
    vexa::encode_planes_image(vexa::planes_view(pixels, channels, stride, 1, width, height, channels, maxval), opts,
                              stream, nullptr);
  });
}

// Encodes an image the caller already holds as indices and a palette. It checks its arguments
// itself instead of going through planes_view, since the samples are in the palette and the pixels
// are only indices into it.
vexa_status vexa_encode_indexed(const uint8_t* indices, size_t stride, uint32_t width, uint32_t height,
                                const uint16_t* palette, uint32_t entries, uint32_t channels, uint32_t maxval,
                                const vexa_encode_options* opts, uint8_t** out, size_t* out_size, vexa_report* report) {
  return vexa::encode_public(out, out_size, report, [&](vexa::OutStream* stream) {
    if (indices == nullptr || palette == nullptr) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (width < 1 || height < 1) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be positive!");
    // One byte is one pixel here, so the stride is compared with the width directly, whatever the
    // number of channels.
    if (stride < width || stride > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Stride below the width!");
    if (maxval < 1 || maxval > 65535) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Maxval must be 1..65535!");
    if (channels < vexa::kMinPalettePlanes || channels > vexa::kMaxPalettePlanes)
      vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "A palette's entries have 2..4 channels, not %u!", channels);
    if (entries < 1 || entries > VEXA_MAX_PALETTE_ENTRIES)
      vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "A palette holds 1..%d entries, not %u!", VEXA_MAX_PALETTE_ENTRIES, entries);
    vexa_encode_options defaults;
    vexa::init_encode_options(&defaults);
    const vexa_encode_options& o = opts != nullptr ? *opts : defaults;
    // The palette has no place in a codestream. VEXA_FORMAT_ANY is refused as well, as the format
    // must be exactly the container.
    if (o.format != VEXA_FORMAT_CONTAINER) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "A palette image needs a container!");
    // The result is dropped; the call is there for the failure it raises on options that cannot be
    // resolved, before any encoding work starts.
    vexa::resolve_encode_options(o, static_cast<int64_t>(width) * height);
    // Comes before the width and height are narrowed to int32_t for the view.
    vexa::check_container_image_size(width, height);
    vexa::TilePalette p;
    p.entries = static_cast<int32_t>(entries);
    p.planes = static_cast<int32_t>(channels);
    // Copies the samples, so the palette given by the caller is not referred to afterwards. The
    // cast makes the product a size_t: 200 entries of 3 channels are 600 samples.
    p.samples.assign(palette, palette + static_cast<size_t>(entries) * channels);
    vexa::IndexedView view;
    view.pixels = indices;
    view.stride = static_cast<int64_t>(stride);
    view.width = static_cast<int32_t>(width);
    view.height = static_cast<int32_t>(height);
    view.maxval = static_cast<int32_t>(maxval);
    // The view only points at the palette. Both are locals of this function, and the encode is
    // finished before they go out of scope.
    view.palette = &p;
    vexa::encode_indexed_container(view, o, vexa::progress_sink_of(o), stream, report);
  });
}

}  // extern "C"
