/*
 * Turns a codestream made of separately coded gray planes back into the caller's planes. Both
 * entry points read the plane table first and then check the header of each plane that has bytes
 * against it, so a mismatch fails before a sample is written. Decoding goes in table order through
 * three rotating buffers of offset values, because a plane may be predicted from the two before
 * it. Samples reach the output either together, once a colour transform's third plane is in, or
 * plane by plane, with differences taken against planes already written there.
 */
#include "decoder/plane_decode.h"

#include <algorithm>
#include <vector>

#include "common/buffer.h"
#include "common/failure.h"
#include "decoder/decode.h"
#include "decoder/graphics_decode.h"
#include "format/file_header.h"

namespace vexa {

namespace {

// The gray header of coded plane i (a codestream of version 5 or 7, or of
// version 8 for a plane that is not photographic), checked against the
// table; its maxval. *params receives a predictive codestream's parameters.
int32_t coded_plane_maxval(const PlanesHeader& h, int64_t i, const uint8_t* data, int64_t offset,
                           CoderParams* params = nullptr) {
  const PlaneEntry& e = h.entries[static_cast<size_t>(i)];
  int32_t width = 0, height = 0, maxval = 0;
  if (is_graphics_codestream(data + offset, e.bytes)) {
    const GraphicsHeader g = read_graphics_header(data + offset, e.bytes);
    width = g.width;
    height = g.height;
    maxval = g.maxval;
  } else {
    const CoderParams p = read_codestream_header(data + offset, e.bytes);
    width = p.width;
    height = p.height;
    maxval = p.maxval;
    // Left untouched for a graphics codestream, which is how planes_info can tell the two kinds
    // apart.
    if (params != nullptr) *params = p;
  }
  // The lowest value is added back after decoding, so the room left for the coded maxval is the
  // plane's top value less low: with a top of 255 and a low of 40, at most 215 passes.
  if (width != h.width || height != h.height || maxval > plane_value_top(h, i) - static_cast<int64_t>(e.low))
    fail_corrupted();
  return maxval;
}

// The three planes of a colour transform back into the first three of out:
// coded[k] holds plane k's values less low[k].
void undo_transform(const PlanesHeader& h, const Buffer<uint16_t> coded[3], const PlanesBuffer& out) {
  const uint32_t low[3] = {h.entries[0].low, h.entries[1].low, h.entries[2].low};
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.width; ++x) {
      // The coded planes keep the codestream's full width even when out is narrower: with h.width
      // 8, pixel (2, 1) is entry 10 whatever out.width is.
      const int64_t k = static_cast<int64_t>(y) * h.width + x;
      int32_t c[3];
      for (int j = 0; j < 3; ++j) c[j] = static_cast<int32_t>(coded[j][k] + low[j]);
      int32_t rgb[3];
      inverse_transform(h.transform, h.maxval, c, rgb);
      for (int j = 0; j < 3; ++j) {
        if (rgb[j] < 0 || rgb[j] > h.maxval) fail_corrupted();
        out.set(x, y, j, rgb[j]);
      }
    }
  // The pixels the planes do not give (those inside the image buffer).
  for (const PlaneException& e : h.exceptions) {
    // The index counts pixels in raster order over the codestream's width, not out's: at width 8,
    // index 19 is x = 3, y = 2.
    const int32_t x = static_cast<int32_t>(e.index % h.width), y = static_cast<int32_t>(e.index / h.width);
    if (x >= out.width || y >= out.height) continue;
    for (int j = 0; j < 3; ++j) {
      // An added exception corrects the pixel just restored by the loop above, so it must run
      // after it; the other kind replaces the pixel outright.
      const int32_t v = e.added ? out.at(x, y, j) + e.rgb[j] : e.rgb[j];
      if (v < 0 || v > h.maxval) fail_corrupted();
      out.set(x, y, j, v);
    }
  }
}

}  // namespace

vexa_info planes_info(const uint8_t* data, int64_t size) {
  const PlanesHeader h = read_planes_header(data, size);
  vexa_info info = {};
  bool first = true;
  int64_t offset = h.streams_offset;
  for (int64_t i = 0; i < h.planes; ++i) {
    const PlaneEntry& e = h.entries[static_cast<size_t>(i)];
    if (e.bytes != 0) {
      CoderParams p;
      // Zero marks parameters that were not filled in; if the first coded plane is a graphics
      // codestream, the record's codestream fields stay zero, even when a later plane has
      // parameters.
      p.version = 0;
      coded_plane_maxval(h, i, data, offset, &p);
      if (first && p.version != 0) info = codestream_info(p);
      first = false;
    }
    offset += e.bytes;
  }
  // These come after the loop because codestream_info replaces the whole record.
  info.width = static_cast<uint32_t>(h.width);
  info.height = static_cast<uint32_t>(h.height);
  info.maxval = static_cast<uint32_t>(h.maxval);
  info.format = VEXA_FORMAT_CODESTREAM;
  info.version = kPlanesVersion;
  info.tile_count = 1;
  info.channels = static_cast<uint32_t>(h.planes);
  int32_t depth = 0;
  while ((h.maxval >> depth) != 0) ++depth;
  // The depth is the number of bits maxval needs, 10 for 1023, but never reported below 8.
  info.sample_depth = h.maxval > 255 ? depth : 8;
  info.source_bit_depth = h.maxval > 255 ? depth : 8;
  return info;
}

void decode_planes_codestream(const uint8_t* data, int64_t size, uint64_t max_pixels, const PlanesBuffer& out) {
  const PlanesHeader h = read_planes_header(data, size);
  if (out.planes != h.planes || out.maxval != h.maxval || out.width < 1 || out.height < 1 ||
      out.width > h.width || out.height > h.height)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image buffer does not match the codestream!");
  if (out.pixels8 != nullptr && h.maxval > 255)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has samples above 8 bits: decode it into 16-bit samples!");
  // The codestream's sides count here, not out's, since whole planes are decoded even when only a
  // corner is kept.
  check_pixel_limit(h.width, h.height, max_pixels);
  // Every coded plane's header before a sample is written.
  std::vector<int64_t> offsets(static_cast<size_t>(h.planes));
  int64_t offset = h.streams_offset;
  for (int64_t i = 0; i < h.planes; ++i) {
    offsets[static_cast<size_t>(i)] = offset;
    if (h.entries[static_cast<size_t>(i)].bytes != 0) coded_plane_maxval(h, i, data, offset);
    offset += h.entries[static_cast<size_t>(i)].bytes;
  }
  const int64_t n = static_cast<int64_t>(h.width) * h.height;
  const bool grouped = in_transform(h.transform, 0);
  // The values of the last three planes as their codestreams hold them (v
  // less the plane's lowest value), plane i in coded[i % 3]: a plane's
  // predictor may read the two before it, and a transform's three planes
  // are undone together.
  Buffer<uint16_t> coded[3];
  const int32_t w = out.width, ht = out.height;
  for (int64_t i = 0; i < h.planes; ++i) {
    const PlaneEntry& e = h.entries[static_cast<size_t>(i)];
    Buffer<uint16_t>& values = coded[i % 3];
    // Each of the three buffers is allocated on first use and then reused, so plane i overwrites
    // plane i - 3.
    if (values.data() == nullptr) allocate_buffer(&values, n);
    if (e.bytes == 0) {
      // A plane without bytes is constant: zeros here become its lowest value once low is added.
      // The fill is needed because the buffer may still hold an earlier plane.
      std::fill(values.data(), values.data() + n, static_cast<uint16_t>(0));
    } else {
      const uint8_t* stream = data + offsets[static_cast<size_t>(i)];
      ImageBuffer image;
      image.samples16 = values.data();
      image.stride = h.width;
      image.width = h.width;
      image.height = h.height;
      image.maxval = coded_plane_maxval(h, i, data, offsets[static_cast<size_t>(i)]);
      ReferencePlanes references;
      references.count = e.cross;
      // Nearest plane first: for i = 4 the references are coded[0] (plane 3) and coded[2] (plane
      // 2). A third would be the buffer now being written, so count must not exceed 2.
      for (int32_t p = 0; p < references.count; ++p) references.samples[p] = coded[(i - 1 - p) % 3].data();
      if (e.context) references.context_plane = coded[(i - 1) % 3].data();
      if (is_graphics_codestream(stream, e.bytes)) {
        // decode_graphics takes no reference planes, so a table entry that asks for them
        // contradicts its stream.
        if (references.count > 0 || e.context) fail_corrupted();
        decode_graphics(stream, e.bytes, image);
      } else {
        decode_codestream(stream, e.bytes, 0, image, &references);
      }
    }
    if (grouped && i < 3) {
      // Planes 0 and 1 only wait in their buffers; out receives all three here, exceptions
      // included, before any later plane can take a difference against them.
      if (i == 2) undo_transform(h, coded, out);
      continue;
    }
    const int64_t target = source_plane_of(h.transform, i);
    const bool diff = is_difference(e.mode);
    const bool mean = e.mode == kPlaneMeanDiff;
    // Differences are taken against finished samples in out, not the offset values in coded, so
    // the reference plane must already have been written.
    const int64_t ref = diff ? source_plane_of(h.transform, e.reference) : 0;
    const int64_t before = mean ? source_plane_of(h.transform, e.reference - 1) : 0;
    const int32_t low = static_cast<int32_t>(e.low);
    for (int32_t y = 0; y < ht; ++y) {
      const uint16_t* row = values.data() + static_cast<int64_t>(y) * h.width;
      if (diff) {
        for (int32_t x = 0; x < w; ++x) {
          // The mean rounds down: 10 and 13 give 11.
          const int32_t r = mean ? (out.at(x, y, ref) + out.at(x, y, before)) >> 1 : out.at(x, y, ref);
          const int32_t s = undo_difference(e.mode, h.maxval, row[x] + low, r);
          if (s < 0 || s > h.maxval) fail_corrupted();
          out.set(x, y, target, s);
        }
      } else {
        // No range check here: the bound is the one coded_plane_maxval set on maxval plus low.
        for (int32_t x = 0; x < w; ++x) out.set(x, y, target, row[x] + low);
      }
    }
  }
}

}  // namespace vexa
