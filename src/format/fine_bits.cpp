#include "format/fine_bits.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/bits.h"
#include "common/failure.h"
#include "common/neighbourhood.h"
#include "common/prediction.h"
#include "common/pixel_range_decoder.h"
#include "common/range_coder.h"
#include "format/adaptive_coding.h"
#include "format/full_predictors.h"

namespace vexa {

namespace {

constexpr int32_t kMaxFineBits = 8;
constexpr int32_t kActivityContexts = 16;
constexpr int32_t kFineContexts = 2 * kActivityContexts;
// The top bits below the leading one have models per class and per four
// activity contexts: with more, small images cannot learn them.
constexpr int32_t kTopBitGroups = kFineContexts / 8;


// Class j (0..last) of symbol t, its bit length: a decision per class from
// the first, "beyond it", until the class or the last one is reached.
template <typename Coder>
VEXA_ALWAYS_INLINE int32_t code_class(Coder* coder, BitModel* decisions, int32_t last, int32_t j) {
  int32_t i = 0;
  while (i < last && coder->bit(&decisions[i], i < j)) ++i;
  return i;
}

// The walk over the pixels shared by both directions. Sample is const
// uint16_t for the encoder (the samples themselves) and uint16_t for the
// decoder (the coarse values, replaced by the samples as they are decoded).
template <typename Coder, typename Sample, typename ClassRow>
void walk_fine_bits(Coder* coder, Sample* pixels, int64_t stride, int32_t width, int32_t height, int32_t maxval,
                    int32_t fine_bits, const FullPredictors& predictors, ClassRow class_row) {
  BitModel class_decisions[kFineContexts][kMaxFineBits];
  BitModel top_bits[kTopBitGroups][kMaxFineBits + 1];
  BitModel second_bits[kTopBitGroups][kMaxFineBits + 1][2];
  // The sizes of the last two rows' prediction errors, with a column of 0
  // on either side.
  std::vector<int32_t> errors(2 * (static_cast<size_t>(width) + 2), 0);
  std::vector<int32_t> classes_of_row(static_cast<size_t>(width));
  RowPredictions<Sample> predictions(predictors);
  for (int32_t y = 0; y < height; ++y) {
    Sample* row = pixels + y * stride;
    class_row(y, classes_of_row.data());
    predictions.begin_row(y, row, classes_of_row.data());
    int32_t* error = errors.data() + (y & 1) * (width + 2) + 1;
    const int32_t* error_above = errors.data() + ((y + 1) & 1) * (width + 2) + 1;
    if (y == 0) std::fill(errors.begin(), errors.end(), 0);
    for (int32_t x = 0; x < width; ++x) {
      const int32_t coarse = Coder::kDecodes ? row[x] : row[x] >> fine_bits;
      const int32_t lo = coarse << fine_bits;
      const int32_t hi = std::min(lo + (1 << fine_bits) - 1, maxval);
      const int32_t n = hi - lo + 1;
      const int32_t prediction = std::clamp(round_prediction(predictors, predictions.sum(x)), 0, maxval);
      if (n < 2) {
        if constexpr (Coder::kDecodes) row[x] = static_cast<uint16_t>(lo);
        error[x] = std::abs(lo - prediction);
        continue;
      }
      const int32_t q = std::clamp(prediction, lo, hi);
      const uint32_t activity = static_cast<uint32_t>(2 * error[x - 1] + 2 * error_above[x] + error_above[x - 1] +
                                                      error_above[x + 1]);
      const int32_t context = 2 * std::min(bit_length(activity), kActivityContexts - 1) + (q > lo && q < hi ? 0 : 1);
      const int32_t p2 = 2 * (q - lo);
      int32_t t = 0;
      if constexpr (!Coder::kDecodes) t = range_limited_error(row[x] - lo, p2, n - 1);
      const int32_t j =
          code_class(coder, class_decisions[context], bit_length(static_cast<uint32_t>(n - 1)), bit_length(t));
      if (j >= 2) {
        const int32_t first = 1 << (j - 1);
        const int32_t count = std::min(1 << j, n) - first;
        if (count == first) {
          // A whole class: its top two bits by adaptive decisions (the
          // second's model chosen by the first), the rest uniform.
          const int32_t half = first >> 1;
          const int32_t bit = coder->bit(&top_bits[context >> 3][j], (t - first) >= half);
          int32_t low = 0;
          if (half > 1) {
            const int32_t quarter = half >> 1;
            const int32_t rest = t - first - bit * half;
            const int32_t second = coder->bit(&second_bits[context >> 3][j][bit], rest >= quarter);
            low = second * quarter + (quarter > 1 ? coder->uniform(rest - second * quarter, static_cast<uint32_t>(quarter)) : 0);
          }
          t = first + bit * half + low;
        } else {
          t = first + coder->uniform(t - first, static_cast<uint32_t>(count));
        }
      } else {
        t = j;
      }
      if constexpr (Coder::kDecodes) row[x] = static_cast<uint16_t>(lo + inverse_range_limited_error(t, p2, n - 1));
      error[x] = std::abs(row[x] - prediction);
    }
  }
}

}  // namespace

int64_t put_fine_bits(OutStream* out, const ImageView16& image, int32_t fine_bits, const EncoderState* coarse) {
  out->coder = create_range_encoder();
  SectionEncoder coder{out};
  const FullPredictors predictors = full_predictors_of(coarse, image.width, image.stride, image.maxval);
  walk_fine_bits(&coder, image.pixels, image.stride, image.width, image.height, image.maxval, fine_bits, predictors,
                 EncoderClassRows{coarse});
  range_encoder_finish(&out->coder, out);
  return static_cast<int64_t>(take_section_bits(&out->coder));
}

void get_fine_bits(InStream* in, const ImageBuffer& image, int32_t fine_bits, const DecoderState* coarse) {
  // The section starts on a byte: the bits left of the coarse section's last
  // byte are its padding.
  in->bits_left = 0;
  in->pending_bits = 0;
  in->coder = create_range_decoder();
  range_decoder_start(&in->coder, in);
  SectionDecoder coder{pixel_decoder_of(in)};
  const FullPredictors predictors = full_predictors_of(coarse, image.width, image.stride, image.maxval);
  walk_fine_bits(&coder, image.samples16, image.stride, image.width, image.height, image.maxval, fine_bits, predictors,
                 DecoderClassRows(coarse));
  store_pixel_decoder(coder.d, in);
}

// Every pixel whose bin holds two values or more codes at least one
// decision of its class, whose bits have frequencies of at least 32 in
// 65536, so at least log2(65536 / 65504) bits. When every bin holds 2^r
// values (maxval + 1 a multiple of 2^r) every pixel does; the range coder's
// bound of the coarse section (see minimum_codestream_size) then turns N
// such pixels into at least 8 + (I - 16) / 8 bytes. Otherwise a flat image
// in the top bin may code nothing but the 8-byte flush.
int64_t minimum_fine_bits_size(int64_t width, int64_t height, int32_t maxval, int32_t fine_bits) {
  if (((maxval + 1) & ((1 << fine_bits) - 1)) != 0) return 8;
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  const double information = pixels * std::log2(65536.0 / 65504.0) * (1.0 - 1e-9);
  return static_cast<int64_t>(std::max(8.0, std::ceil(8.0 + (information - 16.0) / 8.0)));
}

}  // namespace vexa
