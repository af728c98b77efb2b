#include "format/file_header.h"

#include "common/failure.h"
#include "common/neighbourhood.h"

namespace vexa {

namespace {

// The parameters every encoder writes; anything else can only come from a
// damaged or foreign file and would size or index the tables wrongly.
bool header_is_plausible(const CoderParams& p) {
  auto positive_multiple_of_8 = [](int64_t v) { return v > 0 && v % 8 == 0; };
  // Versions 6 and 7: a deep maxval that fits the depth, and a coarse image of 1..255.
  const bool sample_range_fits =
      is_deep_version(p.version)
          ? p.maxval >= 256 && p.sample_depth >= 9 && p.maxval < (1 << p.sample_depth) && p.fine_bits >= 1 &&
                p.fine_bits <= 8 && (p.maxval >> p.fine_bits) >= 1 && (p.maxval >> p.fine_bits) <= 255
          : p.maxval >= 1 && p.maxval <= 255;
  return positive_multiple_of_8(p.width) && positive_multiple_of_8(p.height) && sample_range_fits &&
         p.class_count >= 1 && p.class_count <= 63 && p.level_count == kLevelCount &&
         p.prediction_order >= 1 && p.prediction_order <= 72 && p.model_accuracy <= p.coef_frac_bits &&
         (!p.huffman_mode || p.model_accuracy == -1);
}

}  // namespace

bool is_supported_codestream_version(int32_t version) {
  return version == kCodestreamVersion || is_deep_version(version);
}
int32_t header_bits(const CoderParams& p) { return is_deep_version(p.version) ? kDeepHeaderBits : kHeaderBits; }

CoderParams coarse_params(const CoderParams& p) {
  CoderParams c = p;
  c.maxval = p.maxval >> p.fine_bits;
  return c;
}

int32_t put_file_header(const EncoderState* s, OutStream* out) {
  const bool deep = s->params.fine_bits > 0;
  write_bits(out, kCodestreamMagic, 16);
  write_bits(out, static_cast<uint32_t>(s->params.version), 8);
  // Width goes before height, although the state holds height first.
  write_bits(out, static_cast<uint32_t>(s->params.width), 16);
  write_bits(out, static_cast<uint32_t>(s->params.height), 16);
  write_bits(out, static_cast<uint32_t>(deep ? s->source_maxval : s->params.maxval), 16);
  write_bits(out, 1, 4);  // reserved
  write_bits(out, static_cast<uint32_t>(s->params.class_count), 6);
  write_bits(out, static_cast<uint32_t>(s->params.level_count), 6);
  // K alone: the taps on other planes are the plane table's to state.
  write_bits(out, static_cast<uint32_t>(s->params.prediction_order - s->params.reference_planes * kReferenceTaps), 7);
  // V, P and A are stored with offsets so that 64, 16 and -1 fit their fields.
  write_bits(out, static_cast<uint32_t>(s->params.shape_count - 1), 6);
  write_bits(out, static_cast<uint32_t>(s->params.coef_frac_bits - 1), 4);
  write_bits(out, static_cast<uint32_t>(s->params.model_accuracy + 1), 3);
  write_bits(out, s->params.huffman_mode ? 1 : 0, 1);
  write_bits(out, has_quadtree(s->params.split_depth) ? 1 : 0, 1);
  if (!deep) return kHeaderBits;
  write_bits(out, static_cast<uint32_t>(s->params.sample_depth - 1), 4);
  write_bits(out, static_cast<uint32_t>(s->params.fine_bits), 4);
  return kDeepHeaderBits;
}

bool looks_like_codestream(const uint8_t* data, int64_t size) {
  return size >= 2 && ((uint32_t{data[0]} << 8) | data[1]) == kCodestreamMagic;
}

CoderParams read_file_header(InStream* in) {
  // Data too short to hold the magic is not a compressed file either.
  if (in->size - in->pos < 2 || read_bits(in, 16) != kCodestreamMagic) fail(VEXA_ERROR_NOT_VEXA, "Not a compressed file!");
  CoderParams p;
  p.version = static_cast<int32_t>(read_bits(in, 8));
  // Another version may lay out its fields and sections differently: it is
  // refused before anything else of it is believed. decvexa's messages know
  // only a damaged file, so that is what it says.
  if (!is_supported_codestream_version(p.version)) fail(VEXA_ERROR_UNSUPPORTED, "Data is corrupted!");
  p.width = static_cast<int32_t>(read_bits(in, 16));
  p.height = static_cast<int32_t>(read_bits(in, 16));
  p.maxval = static_cast<int32_t>(read_bits(in, 16));
  p.reserved = static_cast<int32_t>(read_bits(in, 4));
  p.class_count = static_cast<int32_t>(read_bits(in, 6));
  p.level_count = static_cast<int32_t>(read_bits(in, 6));
  p.prediction_order = static_cast<int32_t>(read_bits(in, 7));
  p.shape_count = static_cast<int32_t>(read_bits(in, 6)) + 1;
  p.coef_frac_bits = static_cast<int32_t>(read_bits(in, 4)) + 1;
  p.model_accuracy = static_cast<int32_t>(read_bits(in, 3)) - 1;
  p.huffman_mode = static_cast<int32_t>(read_bits(in, 1));
  // The depth itself is not stored: a quadtree always starts at 32 x 32 blocks.
  p.split_depth = read_bits(in, 1) ? 4 : -1;
  if (is_deep_version(p.version)) {
    p.sample_depth = static_cast<int32_t>(read_bits(in, 4)) + 1;
    p.fine_bits = static_cast<int32_t>(read_bits(in, 4));
  }
  if (!header_is_plausible(p)) fail_corrupted();
  return p;
}

void get_file_header(InStream* in, DecoderState* s) { create_decoder_state(s, coarse_params(read_file_header(in))); }

}  // namespace vexa
