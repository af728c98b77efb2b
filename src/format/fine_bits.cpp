#include "format/fine_bits.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/failure.h"
#include "common/prediction.h"
#include "common/range_coder.h"

namespace vexa {

namespace {

constexpr int32_t kMaxFineBits = 8;
constexpr int32_t kActivityContexts = 16;
constexpr int32_t kFineContexts = 2 * kActivityContexts;
constexpr uint32_t kClassIncrement = 32;
constexpr uint32_t kClassTotalLimit = 1u << 16;

inline int32_t bit_length(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

// Adaptive counts of the classes 0..r of one context.
struct ClassModel {
  uint32_t count[kMaxFineBits + 1];
  uint32_t total;
};

void init_class_models(ClassModel models[kFineContexts], int32_t classes) {
  for (int32_t c = 0; c < kFineContexts; ++c) {
    for (int32_t j = 0; j <= kMaxFineBits; ++j) models[c].count[j] = j < classes ? 1 : 0;
    models[c].total = static_cast<uint32_t>(classes);
  }
}

void update_class_model(ClassModel* m, int32_t j, int32_t classes) {
  m->count[j] += kClassIncrement;
  m->total += kClassIncrement;
  if (m->total <= kClassTotalLimit) return;
  m->total = 0;
  for (int32_t i = 0; i < classes; ++i) {
    m->count[i] = (m->count[i] + 1) / 2;
    m->total += m->count[i];
  }
}

// The encoder's and the decoder's coder behind one interface: code()
// encodes the given value, or decodes and returns it.
struct FineEncoder {
  OutStream* out;
  static constexpr bool kDecodes = false;
  int32_t code(int32_t value, uint32_t cum, uint32_t freq, uint32_t total) {
    range_encode(&out->coder, out, cum, freq, total);
    return value;
  }
  int32_t uniform(int32_t value, uint32_t n) {
    range_encode(&out->coder, out, static_cast<uint32_t>(value), 1, n);
    return value;
  }
};

struct FineDecoder {
  InStream* in;
  static constexpr bool kDecodes = true;
  uint32_t target(uint32_t total) { return range_decode_target(&in->coder, total); }
  void advance(uint32_t cum, uint32_t freq) { range_decode_advance(&in->coder, in, cum, freq); }
  int32_t uniform(int32_t, uint32_t n) { return static_cast<int32_t>(range_decode_uniform(&in->coder, in, n)); }
};

// Class j of symbol t (its bit length) under the model truncated to the
// classes 0..last.
template <typename Coder>
int32_t code_class(Coder* coder, const ClassModel& m, int32_t last, int32_t j) {
  uint32_t total = 0;
  for (int32_t i = 0; i <= last; ++i) total += m.count[i];
  if constexpr (Coder::kDecodes) {
    const uint32_t q = coder->target(total);
    uint32_t cum = 0;
    j = 0;
    while (cum + m.count[j] <= q) cum += m.count[j++];
    coder->advance(cum, m.count[j]);
    return j;
  } else {
    uint32_t cum = 0;
    for (int32_t i = 0; i < j; ++i) cum += m.count[i];
    return coder->code(j, cum, m.count[j], total);
  }
}

// Median of a, b and a + b - c.
inline int32_t median_prediction(int32_t a, int32_t b, int32_t c) {
  const int32_t lo = std::min(a, b), hi = std::max(a, b);
  if (c >= hi) return lo;
  if (c <= lo) return hi;
  return a + b - c;
}

// The walk over the pixels shared by both directions. Sample is const
// uint16_t for the encoder (the samples themselves) and uint16_t for the
// decoder (the coarse values, replaced by the samples as they are decoded).
template <typename Coder, typename Sample>
void walk_fine_bits(Coder* coder, Sample* pixels, int64_t stride, int32_t width, int32_t height, int32_t maxval,
                    int32_t fine_bits) {
  const int32_t classes = fine_bits + 1;
  ClassModel models[kFineContexts];
  init_class_models(models, classes);
  for (int32_t y = 0; y < height; ++y) {
    Sample* row = pixels + y * stride;
    const Sample* above = y > 0 ? row - stride : nullptr;
    for (int32_t x = 0; x < width; ++x) {
      const int32_t coarse = Coder::kDecodes ? row[x] : row[x] >> fine_bits;
      const int32_t lo = coarse << fine_bits;
      const int32_t hi = std::min(lo + (1 << fine_bits) - 1, maxval);
      const int32_t n = hi - lo + 1;
      if (n < 2) {
        if constexpr (Coder::kDecodes) row[x] = static_cast<uint16_t>(lo);
        continue;
      }
      // Neighbours by the border rule: the first row reads its left
      // neighbour for all, the first column its upper one.
      int32_t a, b, c, d;
      if (y == 0) {
        a = b = c = d = x > 0 ? row[x - 1] : lo + (n >> 1);
      } else {
        b = above[x];
        a = x > 0 ? row[x - 1] : b;
        c = x > 0 ? above[x - 1] : b;
        d = x + 1 < width ? above[x + 1] : b;
      }
      const int32_t q = std::clamp(median_prediction(a, b, c), lo, hi);
      const uint32_t activity = static_cast<uint32_t>(std::abs(a - c) + std::abs(b - c) + std::abs(b - d));
      const int32_t context = 2 * std::min(bit_length(activity), kActivityContexts - 1) + (q > lo && q < hi ? 0 : 1);
      ClassModel* model = &models[context];
      const int32_t p2 = 2 * (q - lo);
      int32_t t = 0;
      if constexpr (!Coder::kDecodes) t = range_limited_error(row[x] - lo, p2, n - 1);
      const int32_t j = code_class(coder, *model, bit_length(static_cast<uint32_t>(n - 1)), bit_length(t));
      update_class_model(model, j, classes);
      if (j >= 2) {
        const int32_t first = 1 << (j - 1);
        const int32_t count = std::min(1 << j, n) - first;
        t = first + coder->uniform(t - first, static_cast<uint32_t>(count));
      } else {
        t = j;
      }
      if constexpr (Coder::kDecodes) row[x] = static_cast<uint16_t>(lo + inverse_range_limited_error(t, p2, n - 1));
    }
  }
}

}  // namespace

int64_t put_fine_bits(OutStream* out, const ImageView16& image, int32_t fine_bits) {
  out->coder = create_range_encoder();
  FineEncoder coder{out};
  walk_fine_bits(&coder, image.pixels, image.stride, image.width, image.height, image.maxval, fine_bits);
  range_encoder_finish(&out->coder, out);
  return static_cast<int64_t>(take_section_bits(&out->coder));
}

void get_fine_bits(InStream* in, const ImageBuffer& image, int32_t fine_bits) {
  // The section starts on a byte: the bits left of the coarse section's last
  // byte are its padding.
  in->bits_left = 0;
  in->pending_bits = 0;
  in->coder = create_range_decoder();
  range_decoder_start(&in->coder, in);
  FineDecoder coder{in};
  walk_fine_bits(&coder, image.samples16, image.stride, image.width, image.height, image.maxval, fine_bits);
}

// Every pixel whose bin holds two values or more codes a class with a model
// of at least two classes, each count at least 1 and the total at most
// 2^16 + 32, so at least 1 / (2^17 ln 2) bits. When every bin holds 2^r
// values (maxval + 1 a multiple of 2^r) every pixel does; the range coder's
// bound of the coarse section (see minimum_codestream_size) then turns N
// such pixels into at least 8 + (I - 16) / 8 bytes. Otherwise a flat image
// in the top bin may code nothing but the 8-byte flush.
int64_t minimum_fine_bits_size(int64_t width, int64_t height, int32_t maxval, int32_t fine_bits) {
  if (((maxval + 1) & ((1 << fine_bits) - 1)) != 0) return 8;
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  const double information = pixels / (131072.0 * std::log(2.0)) * (1.0 - 1e-9);
  return static_cast<int64_t>(std::max(8.0, std::ceil(8.0 + (information - 16.0) / 8.0)));
}

}  // namespace vexa
