// Images of several planes (gray + alpha, RGB, RGBA, stacks of slices) in
// one codestream of version 9: a byte-aligned plane table, then the coded
// planes one after another, each a gray codestream of its own.
//
//   offset  size  field
//   0       2     magic "VX"
//   2       1     version 9
//   3       2     width, a multiple of 8 in 8..65528
//   5       2     height, a multiple of 8 in 8..65528
//   7       2     maxval of every plane, 1..65535
//   9       4     plane count n, 1..kMaxPlanes
//   13      1     colour transform of planes 0..2 (PlaneTransform; 0 below 3 planes)
//   14      13 n  per plane in coding order: mode (PlaneMode, and in the
//                 high half the planes its predictor reads), then 4
//                 bytes each: the reference plane of a difference (else 0),
//                 the plane's lowest value L (a constant plane's value),
//                 the length of its gray codestream (0 for a constant plane,
//                 or a difference of one value throughout)
//   14 + 13 n     the planes' gray codestreams in coding order, nothing after
//
// Numbers are big-endian. Each plane holds values 0..T: T = M, the image's
// maxval, for a plane coded as it is or as a wrapped difference, T = 2 M for
// a transform's colour difference or an offset difference (which is why the
// transforms and offset differences need 2 M <= 65535). A coded plane is a
// codestream of version 5 (or 7 above maxval 255) of the image's width and
// height holding v - L, of maxval 1..T - L: the plane's range, so that a
// colour difference of photographs takes the 8-bit coder.
//
// The transforms take the first three planes (R, G, B) and code, in order:
//   kTransformNone     R, G, B
//   kTransformGreenDiff Y = (R + 2 G + B) >> 2, B - G + M, R - G + M
//   kTransformYCoCg    Y, Co + M, Cg + M of the lifting steps
//                      Co = R - B, t = B + (Co >> 1), Cg = G - t, Y = t + (Cg >> 1)
//   kTransformGreenFirst G, R, B (a reordering, for differences against G)
//   kTransformFixedYCbCr Y, Cb, Cr, 0..255 each, of 8-bit samples (M = 255),
//                      undone by the fixed-point conversion of 16 fraction
//                      bits that JPEG decoders use (fixed_ycbcr_to_rgb), each
//                      result clamped to 0..255. The pixels the planes do
//                      not give are listed after the plane table
//                      (exceptions): a count N (4 bytes), then per pixel the
//                      gap from the one before (its index y W + x less the
//                      previous index less 1, the first its index) as a
//                      base-128 number of at most 5 bytes, low 7 bits first,
//                      and a byte b: below 125 the pixel is what the planes
//                      give plus (b / 25 - 2, b / 5 % 5 - 2, b % 5 - 2); 255
//                      and then its R, G, B (a byte each).
// Planes from 3 on are never transformed. A plane outside the transform
// (any plane of kTransformNone or kTransformGreenFirst, and planes from 3
// on) may be coded as the difference d from an earlier plane r of the
// image (its final samples, in coding order before it):
//   kPlaneOffsetDiff   d = s - r + M, 0..2M
//   kPlaneWrappedDiff  d = (s - r + H) mod (M + 1), H = (M + 1) / 2
//   kPlaneMeanDiff     d = s - ((r + q) >> 1) + M, 0..2M, q the plane coded
//                      just before r (the reference is 1 or more): blue
//                      against the mean of red and green
// A plane with a codestream may also have a predictor that reads the one or
// two planes coded just before it (planes i - 1 and i - 2, at the values
// their gray codestreams hold, v - L, or 0 for a plane without one): the
// co-located sample and its eight neighbours of each (kReferenceOffsets).
// The high half of the mode byte counts them (PlaneEntry::cross, 0..2); the
// plane's gray codestream (version 5 or 7) then holds in its predictor
// section kReferenceTaps more coefficients per class and plane read, after
// the K of its own neighbours, plane i - 1 first.
// Bit 6 of the mode byte (PlaneEntry::context) says that the context of a
// plane with a predictive codestream also sees how well plane i - 1 (which
// has a codestream too) is predicted at the same pixel: its median error
// there, as reference_context_terms gives it (common/plane_context.h).
// Bit 7 is 0.
#pragma once

#include <cstdint>
#include <vector>

namespace vexa {

constexpr int32_t kPlanesVersion = 9;
constexpr int64_t kPlanesHeaderBytes = 14;
constexpr int64_t kPlaneEntryBytes = 13;
constexpr int64_t kMaxPlanes = int64_t{1} << 20;
constexpr int32_t kMaxPlanesSide = 65528;

enum PlaneTransform : int32_t {
  kTransformNone = 0,
  kTransformGreenDiff = 1,
  kTransformYCoCg = 2,
  kTransformGreenFirst = 3,
  kTransformFixedYCbCr = 4,
  kTransformCount = 5
};

enum PlaneMode : int32_t {
  kPlaneCoded = 0,
  kPlaneConstant = 1,
  kPlaneOffsetDiff = 2,
  kPlaneWrappedDiff = 3,
  kPlaneMeanDiff = 4,
  kPlaneModeCount = 5
};

struct PlaneEntry {
  int32_t mode = kPlaneCoded;
  int32_t cross = 0;       // earlier planes its predictor reads (bits 4-5 of the mode byte)
  bool context = false;    // its context sees plane i - 1's errors (bit 6)
  uint32_t reference = 0;  // of a difference: an earlier plane in coding order
  uint32_t low = 0;        // the lowest value, subtracted from every coded one
  uint32_t bytes = 0;      // of its gray codestream
};

// A pixel of kTransformFixedYCbCr that its planes do not give: its index
// y W + x in the codestream's planes and either what to add to the
// samples the planes give (kExceptionAdds..., each -2..2) or its samples.
struct PlaneException {
  int64_t index = 0;
  bool added = false;
  int32_t rgb[3] = {};  // what is added, or the samples
};
constexpr int32_t kExceptionAddRange = 2;
constexpr uint8_t kExceptionSamples = 255;

struct PlanesHeader {
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxval = 0;
  int64_t planes = 0;
  int32_t transform = kTransformNone;
  std::vector<PlaneEntry> entries;
  std::vector<PlaneException> exceptions;  // of kTransformFixedYCbCr, by index
  int64_t streams_offset = 0;              // where the planes' codestreams begin (as read)
};

// The fixed-point conversion that undoes kTransformFixedYCbCr: R, G, B of
// Y, Cb, Cr (0..255 each), clamped to 0..255.
void fixed_ycbcr_to_rgb(int32_t y, int32_t cb, int32_t cr, int32_t rgb[3]);
// What the conversion adds to Y for R, G and B before it clamps them
// (arithmetic shifts of 16 bits of the products with Cb - 128, Cr - 128).
void fixed_ycbcr_offsets(int32_t cb, int32_t cr, int32_t offsets[3]);


// Whether the transform's planes hold 2 M, and whether it applies at all.
bool transform_fits(int32_t transform, int64_t planes, int32_t maxval);
// The plane of the image that coded plane i holds (the reordering of kTransformGreenFirst).
int64_t source_plane_of(int32_t transform, int64_t coded_index);
// Whether coded plane i is one of a transform's planes (then only kPlaneCoded or kPlaneConstant).
bool in_transform(int32_t transform, int64_t coded_index);
// The largest value coded plane i holds with its mode (T above).
int32_t plane_value_top(const PlanesHeader& h, int64_t coded_index);

// Forward transform of one pixel's first three samples into the three coded
// values (not kTransformFixedYCbCr, which fixed_ycbcr_planes gives).
void forward_transform(int32_t transform, int32_t maxval, const int32_t rgb[3], int32_t coded[3]);
// And back.
void inverse_transform(int32_t transform, int32_t maxval, const int32_t coded[3], int32_t rgb[3]);

// Whether a plane of the mode is a difference from earlier planes.
inline bool is_difference(int32_t mode) {
  return mode == kPlaneOffsetDiff || mode == kPlaneWrappedDiff || mode == kPlaneMeanDiff;
}

// A difference plane's value of sample s against reference r (for
// kPlaneMeanDiff the mean (r + q) >> 1), and back.
int32_t difference_of(int32_t mode, int32_t maxval, int32_t s, int32_t r);
int32_t undo_difference(int32_t mode, int32_t maxval, int32_t d, int32_t r);

// Header and plane table.
std::vector<uint8_t> write_planes_prefix(const PlanesHeader& h);

// Whether the data is a codestream of version 9 (magic and version byte).
bool is_planes_codestream(const uint8_t* data, int64_t size);

// The header and plane table, checked: every field's range, each reference
// earlier than its plane, modes the transform allows, and the coded planes'
// lengths filling the rest of the data exactly. Allocates only the table,
// whose size the data's own length bounds. Damage is VEXA_ERROR_CORRUPT_DATA.
PlanesHeader read_planes_header(const uint8_t* data, int64_t size);

// Offset of coded plane i's codestream in the data.
int64_t plane_offset(const PlanesHeader& h, int64_t coded_index);

}  // namespace vexa
