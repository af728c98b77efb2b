/*
 * Converts pixels to and from the values of coded planes, and writes and parses the header, plane
 * table and exception list that describe them. Apart from the fixed YCbCr conversion, which has
 * only its decoding side, each forward step is undone exactly by an integer inverse, so the two
 * must change together. The parser judges each table entry with the same range and transform
 * rules, then sets streams_offset, from which plane_offset finds a plane's codestream.
 */
#include "format/planes.h"

#include "common/failure.h"
#include "common/neighbourhood.h"
#include "vexa.h"

namespace vexa {

namespace {

constexpr uint8_t kMagic0 = VEXA_CODESTREAM_MAGIC[0];
constexpr uint8_t kMagic1 = VEXA_CODESTREAM_MAGIC[1];
// The mode byte: the mode in bits 0-3, the planes read in bits 4-5, the
// context that sees plane i - 1 in bit 6; bit 7 is 0.
constexpr uint8_t kContextBit = 0x40;
constexpr uint8_t kUnusedModeBit = 0x80;

// Keeps only the low `bytes` bytes of v, highest first, so the caller must have v in range.
void put_be(std::vector<uint8_t>* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Doubled colour differences must fit 16 bits, so those transforms stop at maxval 32767; the
// green-first reordering widens nothing and takes any maxval.
bool transform_fits(int32_t transform, int64_t planes, int32_t maxval) {
  if (transform == kTransformNone) return true;
  if (transform < 0 || transform >= kTransformCount || planes < 3) return false;
  if (transform == kTransformFixedYCbCr) return maxval == 255;
  return transform == kTransformGreenFirst || 2 * static_cast<int64_t>(maxval) <= 65535;
}

// The reordering swaps planes 0 and 1, so it is its own inverse and the same mapping serves both
// directions.
int64_t source_plane_of(int32_t transform, int64_t i) {
  if (transform == kTransformGreenFirst && i < 3) return i == 0 ? 1 : i == 1 ? 0 : 2;
  return i;
}

bool in_transform(int32_t transform, int64_t i) {
  return (transform == kTransformGreenDiff || transform == kTransformYCoCg || transform == kTransformFixedYCbCr) &&
         i < 3;
}

void fixed_ycbcr_offsets(int32_t cb, int32_t cr, int32_t offsets[3]) {
  // 1.402, 0.34414, 0.71414 and 1.772 in 16 fraction bits, rounded.
  constexpr int32_t kRedCr = 91881, kGreenCb = 22554, kGreenCr = 46802, kBlueCb = 116130;
  constexpr int32_t kHalf = 1 << 15;
  // Chroma is centred on 128, so a grey pixel (cb = cr = 128) gets three zero offsets. Adding
  // kHalf before the shift rounds to nearest: cr = 255 gives v = 127 and a red offset of 178.
  const int32_t u = cb - 128, v = cr - 128;
  offsets[0] = (kRedCr * v + kHalf) >> 16;
  // Both products share one sum and are rounded once; rounding them separately could change green
  // by one.
  offsets[1] = (kHalf - kGreenCb * u - kGreenCr * v) >> 16;
  offsets[2] = (kBlueCb * u + kHalf) >> 16;
}

void fixed_ycbcr_to_rgb(int32_t y, int32_t cb, int32_t cr, int32_t rgb[3]) {
  int32_t o[3];
  fixed_ycbcr_offsets(cb, cr, o);
  for (int k = 0; k < 3; ++k) {
    const int32_t c = y + o[k];
    rgb[k] = c < 0 ? 0 : c > 255 ? 255 : c;
  }
}

// Reads the entry's mode, so that must be filled in before the call. Plane 0 of a transform is a
// weighted mean or a plain sample and stays within maxval, as do all three fixed YCbCr planes.
int32_t plane_value_top(const PlanesHeader& h, int64_t i) {
  const int32_t mode = h.entries[static_cast<size_t>(i)].mode;
  if (in_transform(h.transform, i) && i > 0 && h.transform != kTransformFixedYCbCr) return 2 * h.maxval;
  return mode == kPlaneOffsetDiff || mode == kPlaneMeanDiff ? 2 * h.maxval : h.maxval;
}

void forward_transform(int32_t transform, int32_t m, const int32_t rgb[3], int32_t c[3]) {
  const int32_t r = rgb[0], g = rgb[1], b = rgb[2];
  switch (transform) {
    case kTransformGreenDiff:
      // With m = 255, (100, 50, 30) becomes 57, 235, 305. The sum equals 4g + (b - g) + (r - g),
      // which is what lets the inverse recover g from the two differences.
      c[0] = (r + 2 * g + b) >> 2;
      c[1] = b - g + m;
      c[2] = r - g + m;
      return;
    case kTransformYCoCg: {
      // Each lifting step uses only values the inverse can rebuild, so the bits lost in the shifts
      // cancel. For (100, 50, 30), co = 70, t = 65, cg = -15, and the first coded value is 65 - 8
      // = 57.
      const int32_t co = r - b, t = b + (co >> 1), cg = g - t;
      c[0] = t + (cg >> 1);
      c[1] = co + m;
      c[2] = cg + m;
      return;
    }
    case kTransformGreenFirst:
      c[0] = g;
      c[1] = r;
      c[2] = b;
      return;
    default:
      c[0] = r;
      c[1] = g;
      c[2] = b;
  }
}

void inverse_transform(int32_t transform, int32_t m, const int32_t c[3], int32_t rgb[3]) {
  switch (transform) {
    case kTransformGreenDiff: {
      const int32_t u = c[1] - m, v = c[2] - m;
      // Repeats the forward floor on negative sums too: 57, 235, 305 with m = 255 give u = -20, v
      // = 50 and g = 57 - 7 = 50.
      const int32_t g = c[0] - ((u + v) >> 2);
      rgb[0] = v + g;
      rgb[1] = g;
      rgb[2] = u + g;
      return;
    }
    case kTransformYCoCg: {
      const int32_t co = c[1] - m, cg = c[2] - m;
      // Undoes the lifting in reverse order: t needs cg, then g and b need t, and red needs b.
      const int32_t t = c[0] - (cg >> 1);
      const int32_t g = cg + t, b = t - (co >> 1);
      rgb[0] = b + co;
      rgb[1] = g;
      rgb[2] = b;
      return;
    }
    case kTransformGreenFirst:
      rgb[0] = c[1];
      rgb[1] = c[0];
      rgb[2] = c[2];
      return;
    case kTransformFixedYCbCr:
      fixed_ycbcr_to_rgb(c[0], c[1], c[2], rgb);
      return;
    default:
      rgb[0] = c[0];
      rgb[1] = c[1];
      rgb[2] = c[2];
  }
}

int32_t difference_of(int32_t mode, int32_t m, int32_t s, int32_t r) {
  if (mode == kPlaneOffsetDiff || mode == kPlaneMeanDiff) return s - r + m;
  // Equal samples land at span / 2, the middle of the range. With m = 255, s = 10 and r = 250 the
  // remainder is -112, since C++ keeps the dividend's sign, and adding span gives 144.
  const int32_t span = m + 1, d = (s - r + span / 2) % span;
  return d < 0 ? d + span : d;
}

int32_t undo_difference(int32_t mode, int32_t m, int32_t d, int32_t r) {
  if (mode == kPlaneOffsetDiff || mode == kPlaneMeanDiff) return d + r - m;
  // The same example back: (144 - 128 + 250) % 256 = 10.
  const int32_t span = m + 1, s = (d - span / 2 + r) % span;
  return s < 0 ? s + span : s;
}

// The plane count comes from h.planes but the table from h.entries, so their sizes must agree or a
// reader will misplace everything after the table.
std::vector<uint8_t> write_planes_prefix(const PlanesHeader& h) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(kPlanesHeaderBytes + kPlaneEntryBytes * h.planes));
  out.push_back(kMagic0);
  out.push_back(kMagic1);
  out.push_back(static_cast<uint8_t>(kPlanesVersion));
  put_be(&out, static_cast<uint64_t>(h.width), 2);
  put_be(&out, static_cast<uint64_t>(h.height), 2);
  put_be(&out, static_cast<uint64_t>(h.maxval), 2);
  put_be(&out, static_cast<uint64_t>(h.planes), 4);
  out.push_back(static_cast<uint8_t>(h.transform));
  for (const PlaneEntry& e : h.entries) {
    // Mode has four bits and cross two; larger values would spill into neighbouring fields.
    out.push_back(static_cast<uint8_t>(e.mode | e.cross << 4 | (e.context ? kContextBit : 0)));
    put_be(&out, e.reference, 4);
    put_be(&out, e.low, 4);
    put_be(&out, e.bytes, 4);
  }
  if (h.transform == kTransformFixedYCbCr) {
    put_be(&out, h.exceptions.size(), 4);
    int64_t previous = -1;
    for (const PlaneException& x : h.exceptions) {
      // Indices must rise strictly, or this unsigned gap wraps. Starting previous at -1 makes the
      // first gap the index itself.
      uint64_t gap = static_cast<uint64_t>(x.index - previous - 1);
      previous = x.index;
      // Runs at least once so that a gap of 0 still takes a byte. A gap of 294 becomes 166, 2: its
      // low 7 bits, 38, with the continuation bit, then 294 >> 7.
      do {
        out.push_back(static_cast<uint8_t>((gap & 127) | (gap >= 128 ? 128 : 0)));
        gap >>= 7;
      } while (gap != 0);
      if (x.added) {
        const int32_t span = 2 * kExceptionAddRange + 1;
        // Three base-5 digits, each shifted to 0..4: adding (1, 0, -2) gives (3 * 5 + 2) * 5 + 0 =
        // 85. The largest, 124, cannot collide with kExceptionSamples.
        out.push_back(static_cast<uint8_t>(((x.rgb[0] + kExceptionAddRange) * span + x.rgb[1] + kExceptionAddRange) * span +
                                           x.rgb[2] + kExceptionAddRange));
      } else {
        out.push_back(kExceptionSamples);
        for (int k = 0; k < 3; ++k) out.push_back(static_cast<uint8_t>(x.rgb[k]));
      }
    }
  }
  return out;
}

bool is_planes_codestream(const uint8_t* data, int64_t size) {
  return size >= 3 && data[0] == kMagic0 && data[1] == kMagic1 && data[2] == kPlanesVersion;
}

PlanesHeader read_planes_header(const uint8_t* data, int64_t size) {
  // A wrong magic or version gets its own error code; damage found after this point is reported as
  // corruption.
  if (!is_planes_codestream(data, size)) fail(VEXA_ERROR_NOT_VEXA, "Not a compressed file!");
  if (size < kPlanesHeaderBytes) fail_corrupted();
  PlanesHeader h;
  h.width = static_cast<int32_t>(get_be(data + 3, 2));
  h.height = static_cast<int32_t>(get_be(data + 5, 2));
  h.maxval = static_cast<int32_t>(get_be(data + 7, 2));
  h.planes = static_cast<int64_t>(get_be(data + 9, 4));
  h.transform = data[13];
  const bool sides = h.width > 0 && h.height > 0 && h.width % 8 == 0 && h.height % 8 == 0 &&
                     h.width <= kMaxPlanesSide && h.height <= kMaxPlanesSide;
  if (!sides || h.maxval < 1 || h.planes < 1 || h.planes > kMaxPlanes ||
      (h.transform != kTransformNone && !transform_fits(h.transform, h.planes, h.maxval)))
    fail_corrupted();
  // The table must fit the data before it is allocated.
  const int64_t table_end = kPlanesHeaderBytes + kPlaneEntryBytes * h.planes;
  if (size < table_end) fail_corrupted();
  h.entries.resize(static_cast<size_t>(h.planes));
  // Counts the bytes claimed so far; 64 bits hold the sum even with the largest plane count and
  // lengths.
  int64_t total = table_end;
  for (int64_t i = 0; i < h.planes; ++i) {
    const uint8_t* p = data + kPlanesHeaderBytes + kPlaneEntryBytes * i;
    PlaneEntry& e = h.entries[static_cast<size_t>(i)];
    e.mode = p[0] & 15;
    e.cross = (p[0] >> 4) & 3;
    e.context = (p[0] & kContextBit) != 0;
    e.reference = static_cast<uint32_t>(get_be(p + 1, 4));
    e.low = static_cast<uint32_t>(get_be(p + 5, 4));
    e.bytes = static_cast<uint32_t>(get_be(p + 9, 4));
    bool ok = e.mode < kPlaneModeCount && (p[0] & kUnusedModeBit) == 0;
    if (ok) {
      // Uses the mode just stored in e and the transform already validated above.
      const int64_t top = plane_value_top(h, i);
      const bool diff = is_difference(e.mode);
      // A constant plane has no codestream, a coded one has one; a
      // difference of one value throughout has none either.
      ok = e.low <= static_cast<uint64_t>(top) && (diff || e.reference == 0) &&
           (e.mode == kPlaneConstant ? e.bytes == 0 : e.mode == kPlaneCoded ? e.bytes > 0 : true);
      // The planes a predictor reads: as many as there are before it, and
      // only for a plane that has a codestream.
      ok = ok && e.cross <= kMaxReferencePlanes && e.cross <= i && (e.cross == 0 || e.bytes > 0);
      // The context that sees plane i - 1: both planes have codestreams.
      ok = ok && (!e.context || (i >= 1 && e.bytes > 0 && h.entries[static_cast<size_t>(i - 1)].bytes > 0));
      // A reference below i rules out a difference for plane 0 and lets planes be rebuilt in
      // coding order. A mean also reads the plane before its reference, hence at least 1.
      if (diff)
        ok = ok && !in_transform(h.transform, i) && e.reference < static_cast<uint64_t>(i) &&
             (e.mode == kPlaneWrappedDiff || 2 * static_cast<int64_t>(h.maxval) <= 65535) &&
             (e.mode != kPlaneMeanDiff || e.reference >= 1);
    }
    if (!ok) fail_corrupted();
    total += e.bytes;
  }
  h.streams_offset = table_end;
  if (h.transform == kTransformFixedYCbCr) {
    // The exceptions: at least 2 bytes each, so the data bounds their count
    // before they are allocated; indices rising, inside the planes.
    if (size - table_end < 4) fail_corrupted();
    const uint64_t count = get_be(data + table_end, 4);
    int64_t at = table_end + 4;
    if (count > static_cast<uint64_t>((size - at) / 2)) fail_corrupted();
    h.exceptions.resize(static_cast<size_t>(count));
    const int64_t pixels = static_cast<int64_t>(h.width) * h.height;
    const int32_t span = 2 * kExceptionAddRange + 1;
    int64_t previous = -1;
    for (PlaneException& x : h.exceptions) {
      uint64_t gap = 0;
      // Five groups of 7 bits at most, so the shift stays well inside the 64-bit gap.
      for (int shift = 0;; shift += 7) {
        if (at >= size || shift > 28) fail_corrupted();
        const uint8_t b = data[at++];
        gap |= static_cast<uint64_t>(b & 127) << shift;
        if ((b & 128) == 0) break;
      }
      // The bound is the number of pixels left after the previous one: with 64 pixels and previous
      // at 60, only gaps 0..2 pass. It also ensures the byte read next exists.
      if (gap >= static_cast<uint64_t>(pixels - previous - 1) || at >= size) fail_corrupted();
      x.index = previous + 1 + static_cast<int64_t>(gap);
      previous = x.index;
      const uint8_t b = data[at++];
      if (b < span * span * span) {
        x.added = true;
        x.rgb[0] = b / (span * span) - kExceptionAddRange;
        x.rgb[1] = b / span % span - kExceptionAddRange;
        x.rgb[2] = b % span - kExceptionAddRange;
      } else {
        // Bytes 125..254 have no meaning and are rejected; full samples need three more bytes.
        if (b != kExceptionSamples || size - at < 3) fail_corrupted();
        for (int k = 0; k < 3; ++k) x.rgb[k] = data[at++];
      }
    }
    total += at - table_end;
    h.streams_offset = at;
  }
  // Both a shortfall and trailing bytes fail: one constant plane without exceptions must be
  // exactly 14 + 13 = 27 bytes.
  if (total != size) fail_corrupted();
  return h;
}

// Sums the lengths before the plane, so the cost grows with the index; passing the plane count
// gives the end of the last codestream. Relies on streams_offset, which the parser sets.
int64_t plane_offset(const PlanesHeader& h, int64_t coded_index) {
  int64_t offset = h.streams_offset;
  for (int64_t i = 0; i < coded_index; ++i) offset += h.entries[static_cast<size_t>(i)].bytes;
  return offset;
}

}  // namespace vexa
