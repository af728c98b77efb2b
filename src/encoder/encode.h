// The encoder's entry: one image in, one codestream out.
//
// The public options are checked and resolved (automatic M and K, the
// adjustments of A) into EncoderOptions; encode_codestream then runs the
// set-up, both optimisation stages, the removal of unused classes and the
// writing, reporting progress through the sink. Everything fails by throwing
// vexa::Error.
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/image.h"
#include "encoder/encoder_setup.h"
#include "encoder/optimisation_driver.h"
#include "format/file_header.h"
#include "vexa.h"

namespace vexa {

// Automatic M and K for an image of n pixels: M = round(n 0.000104 + 13.8)
// up to 63; K the complete distance rings that round(n 0.00012 + 17.2) asks for.
int32_t automatic_class_count(int64_t pixels);
int32_t automatic_prediction_order(int64_t pixels);
// Automatic M of a deep image's coarse layer: round(n 0.000052 + 3) up to 63
// (its K is automatic_prediction_order(n / 8)).
int32_t automatic_deep_class_count(int64_t pixels);

// Checks the public options (VEXA_ERROR_INVALID_ARGUMENT for a value out of
// its range) and resolves them for an image of `pixels` pixels.
// deep: the coarse image of samples above maxval 255, which keeps the
// level's own search on small images as well.
EncoderOptions resolve_encode_options(const vexa_encode_options& opts, int64_t pixels, bool deep = false);

// For samples above 8 bits, whose coarse image takes fewer classes and a
// lower order: caps the counts that r took from the image size or a level.
void cap_deep_counts(const vexa_encode_options& opts, int64_t pixels, EncoderOptions* r);

// Checks an image given to the library: positive sides, maxval 1..255, a
// stride of at least the width, every sample at most maxval.
void check_image(const ImageView& image);

// Whether a codestream can hold the image: sides multiples of 8, at most 65535
// (VEXA_ERROR_UNSUPPORTED otherwise).
void check_codestream_size(int64_t width, int64_t height);

// A deep image (maxval 256..65535): the samples, the fine bits r (the
// coarse image, x >> r, is what the search runs on), the depth the header
// records and the version to write: 7, or 6 for the files of earlier
// libraries (which the tests still make, to keep them decodable).
struct DeepSource {
  ImageView16 image;
  int32_t fine_bits = 0;
  int32_t sample_depth = 0;
  int32_t version = kDeepVersion;
};

// The fine bits of a deep maxval: the coarse image keeps 8 bits.
int32_t fine_bits_for(int32_t maxval);

// Encodes a checked image with final options (M and K given) into out.
// report, when not null, receives the section sizes and parameters. With
// `deep`, `image` is its coarse image and the codestream is of deep->version
// (7, the samples at full precision, or 6, the coarse image and the fine
// bits); the deep pixels or the fine bits count with the errors in the report.
void encode_codestream(const ImageView& image, const EncoderOptions& opts, const ProgressSink& sink, OutStream* out,
                       vexa_report* report, const DeepSource* deep = nullptr);

// The public defaults (vexa_encode_options_init).
void init_encode_options(vexa_encode_options* opts);

// vexa_encode_with_report into `stream`; opts null: the defaults.
void encode_8bit(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height, uint32_t maxval,
                 const vexa_encode_options* opts, OutStream* stream, vexa_report* report);

// vexa_encode16 into `stream`, with the version of the codestream a deep
// image is written in: 7, or 6 as earlier libraries wrote it (for the tests
// that keep it decodable; a container is written as version 3 either way).
void encode_16bit(const uint16_t* pixels, size_t stride, uint32_t width, uint32_t height, uint32_t maxval,
                  const vexa_encode_options* opts, OutStream* stream, vexa_report* report, int32_t deep_version);

// One plane of checked 16-bit samples (sides multiples of 8, at most 65535)
// as a gray codestream with the public options: version 5 up to maxval 255,
// else deep_version (7, or 6), recording the options' source_bit_depth when
// it holds maxval, else the bits of maxval.
// With reference planes (values 0..65535, and at most 255 once shifted by
// the fine bits of maxval; an order of at least 12), the predictors read
// them too: the codestream is the plane of a planes codestream that says so.
void encode_gray_codestream(const ImageView16& samples, const vexa_encode_options& o, const ProgressSink& sink,
                            OutStream* stream, vexa_report* report, int32_t deep_version = kDeepVersion,
                            const ReferencePlanes* references = nullptr);

}  // namespace vexa
