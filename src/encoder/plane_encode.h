// The encoder of images of several planes: a colour transform and each
// plane's mode (coded, constant, a difference from an earlier plane) chosen
// by an estimate of their cost, then every coded plane as its own gray
// codestream, put together as a codestream of version 9.
#pragma once

#include <cstdint>
#include <vector>

#include "common/bit_io.h"
#include "common/image.h"
#include "encoder/optimisation_driver.h"
#include "format/planes.h"
#include "vexa.h"

namespace vexa {

// An estimate, in bits, of what a plane of w x h values 0..maxval costs: the
// conditional entropy of its errors from a median predictor in a few
// contexts of local activity. It only ranks the candidates.
double estimate_plane_bits(const int32_t* values, int32_t width, int32_t height, int32_t maxval);

// The transform and plane modes the encoder picks for the image (the
// entries' lengths left 0): each candidate's planes estimated, the smallest
// kept; a plane of one value is constant. forced_transform >= 0 tries that
// transform of the first three planes alone (when it fits; the tests reach
// every transform through it). With `cross`, a plane's predictor may read
// the planes before it where the estimate says so (PlaneEntry::cross).
PlanesHeader choose_plane_coding(const PlanesView& image, int32_t forced_transform = -1, bool cross = true);

// Encodes an image of checked samples whose sides are multiples of 8 and at
// most 65528 as a codestream of version 9 with the public options (the
// effort level and search fields of each plane's gray coder). The planes
// are coded one after another; report, when not null, receives the sums
// over them, their parameters those of the first coded plane. A plane's
// predictor reads the planes before it where the estimate says so
// (forced_cross -1), never (0) or wherever the options allow it (1: for the
// tests).
void encode_planes_codestream(const PlanesView& image, const vexa_encode_options& o, const ProgressSink& sink,
                              OutStream* out, vexa_report* report, int32_t forced_transform = -1,
                              int32_t forced_cross = -1, int32_t forced_context = -1);

// Checks an image given to the library: positive sides, 1..kMaxPlanes
// planes, maxval 1..255 (8-bit samples) or 1..65535, every sample at most maxval.
void check_planes_image(const PlanesView& image);

// The library's entry for an image of any number of planes: one plane is
// copied out if its samples are not contiguous and takes the gray path
// (encode_8bit or encode_16bit, the same bytes); more are checked and
// written as the options' format asks.
void encode_planes_image(const PlanesView& image, const vexa_encode_options* opts, OutStream* out,
                         vexa_report* report);

}  // namespace vexa
