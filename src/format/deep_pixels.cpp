#include "format/deep_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/failure.h"
#include "common/plane_context.h"
#include "common/prediction.h"
#include "format/adaptive_coding.h"
#include "format/class_map.h"
#include "format/deep_symbols.h"
#include "format/full_predictors.h"

namespace vexa {

namespace {

constexpr int32_t kMaxOctaves = 17;      // bit lengths 0..16 of a symbol
constexpr int32_t kMantissaBits = 2;     // bits below the leading one coded by decisions
// Symbols of this bit length and longer (errors of 128 and more) code every
// bit below the leading one uniformly. Errors that large are spread so widely
// that decisions on their leading bits save little (0.5 % of a 16-bit
// photograph, less on 12-bit slices) for a fifth of the decoding time.
constexpr int32_t kLongestModelled = 7;
constexpr int32_t kMantissaGroupShift = 3;  // their models per 8 activity levels
constexpr int32_t kMantissaGroups = (kActivityLevels + 7) >> kMantissaGroupShift;
// A young octave model leans towards the octave its level's activity
// suggests: 1 + 128 / 2^d counts at a distance of d octaves from it.
constexpr uint32_t kPriorWeight = 128;
constexpr uint32_t kPriorActivityShift = 3;  // the expected symbol is about activity / 8

struct DeepModels {
  SymbolModel octaves[kActivityLevels];
  BitModel first_bits[kMaxOctaves][kMantissaGroups];
  BitModel second_bits[kMaxOctaves][kMantissaGroups][2];
  int32_t centre[kActivityLevels];  // the bit length each level's model is ordered from
};

void init_deep_models(DeepModels* m, int32_t maxval) {
  const int32_t bits = bit_length(static_cast<uint32_t>(maxval));
  for (int32_t level = 0; level < kActivityLevels; ++level) {
    SymbolModel& o = m->octaves[level];
    const int32_t expected = bit_length(level_floor(level) >> kPriorActivityShift);
    // Centred at most half-way, the slots run c, c + 1, c - 1, ... up to
    // rank 2c and on above c alone: max(bits + 1, 2 (bits - c)) of them.
    // A slot no bit length takes keeps a count of 0, so it is never coded.
    const int32_t c = std::min(expected + 1, bits / 2);
    m->centre[level] = c;
    init_symbol_model(&o, std::max(bits + 1, 2 * (bits - c)));
    uint32_t total = 0;
    for (int32_t i = 0; i < o.size; ++i) o.count[i] = 0;
    for (int32_t n = 0; n <= bits; ++n) {
      const int32_t d = std::abs(n - expected);
      o.count[octave_rank(n, c)] = 1 + (d < 8 ? kPriorWeight >> d : 0);
    }
    for (int32_t i = 0; i < o.size; ++i) total += o.count[i];
    set_model_total(&o, total);
  }
  for (int32_t n = 0; n < kMaxOctaves; ++n)
    for (int32_t g = 0; g < kMantissaGroups; ++g) {
      m->first_bits[n][g] = BitModel{};
      m->second_bits[n][g][0] = m->second_bits[n][g][1] = BitModel{};
    }
}

// The walk over the pixels shared by both directions. Sample is const
// uint16_t for the encoder and uint16_t for the decoder, which writes each
// sample as it decodes it. Row y is at row_at(y), with the rows above it at
// the predictors' stride; row_finished(y) follows each row.
// With context_plane, the plane coded before, each pixel's activity also
// takes that plane's error there >> kDeepPlaneContextShift (plane_context.h).
template <typename Coder, typename Sample, typename ClassRow, typename RowAt, typename RowFinished>
void walk_deep_pixels(Coder* coder, int32_t width, int32_t height, int32_t maxval, const FullPredictors& predictors,
                      const uint16_t* context_plane, ClassRow class_row, RowAt row_at, RowFinished row_finished) {
  const std::unique_ptr<DeepModels> models = std::make_unique<DeepModels>();
  DeepModels& m = *models;
  init_deep_models(&m, maxval);
  const int64_t quarter_limit = 4 * int64_t{maxval};
  const int64_t quarter_round = (int64_t{1} << predictors.frac_bits) >> 1;
  // The sizes of the last three rows' prediction errors, with two columns of
  // 0 on the left and one on the right, which no pixel writes.
  const int64_t span = static_cast<int64_t>(width) + 3;
  std::vector<int32_t> errors(3 * static_cast<size_t>(span), 0);
  std::vector<int32_t> zero_row(static_cast<size_t>(span), 0);
  std::vector<int32_t> classes_of_row(static_cast<size_t>(width));
  RowPredictions<Sample> predictions(predictors);
  std::vector<int32_t> plane_terms(context_plane != nullptr ? static_cast<size_t>(width) : 0);
  for (int32_t y = 0; y < height; ++y) {
    Sample* row = row_at(y);
    if (context_plane != nullptr) {
      reference_errors_row(context_plane, width, y, plane_terms.data());
      for (int32_t& e : plane_terms) e >>= kDeepPlaneContextShift;
    }
    class_row(y, classes_of_row.data());
    predictions.begin_row(y, row, classes_of_row.data());
    int32_t* error = errors.data() + (y % 3) * span + 2;
    const int32_t* above = (y >= 1 ? errors.data() + ((y + 2) % 3) * span : zero_row.data()) + 2;
    const int32_t* above2 = (y >= 2 ? errors.data() + ((y + 1) % 3) * span : zero_row.data()) + 2;
    for (int32_t x = 0; x < width; ++x) {
      const int64_t sum = predictions.sum(x);
      // The prediction to a quarter: its half-pel value folds the error, and
      // one a quarter below a half is mirrored to a quarter above it, so
      // both share the models.
      const int64_t quarters = std::clamp<int64_t>((sum * 4 + quarter_round) >> predictors.frac_bits, 0, quarter_limit);
      const int32_t p2 = static_cast<int32_t>((quarters + 1) >> 1);
      const bool mirrored = (quarters & 1) != 0;
      const int32_t prediction = static_cast<int32_t>((quarters + 2) >> 2);
      uint32_t activity = static_cast<uint32_t>(2 * error[x - 1] + 2 * above[x] + above[x - 1] + above[x + 1] +
                                                error[x - 2] + above2[x]);
      if (context_plane != nullptr) activity += static_cast<uint32_t>(plane_terms[static_cast<size_t>(x)]);
      const int32_t level = activity_level(activity);
      int32_t t = 0;
      if constexpr (!Coder::kDecodes)
        t = mirrored ? range_limited_error(maxval - row[x], 2 * maxval - p2, maxval)
                     : range_limited_error(row[x], p2, maxval);
      // The symbol's bit length, then up to two bits below its leading one
      // (the second's model chosen by the first; none from a bit length of
      // 8), then the rest uniformly.
      const int32_t n = rank_octave(
          coder->symbol(&m.octaves[level], octave_rank(bit_length(static_cast<uint32_t>(t)), m.centre[level])),
          m.centre[level]);
      if (n >= 2) {
        const int32_t top = n > kLongestModelled ? 0 : std::min(n - 1, kMantissaBits);
        const int32_t rest = n - 1 - top;
        const int32_t g = level >> kMantissaGroupShift;
        int32_t mantissa = 0;
        if (top >= 1) mantissa = coder->bit(&m.first_bits[n][g], (t >> (rest + top - 1)) & 1);
        if (top == 2) mantissa = 2 * mantissa + coder->bit(&m.second_bits[n][g][mantissa], (t >> rest) & 1);
        const int32_t low = rest > 0 ? coder->uniform(t & ((1 << rest) - 1), 1u << rest) : 0;
        t = (((1 << top) | mantissa) << rest) | low;
      } else {
        t = n;
      }
      if constexpr (Coder::kDecodes) {
        if (t > maxval) fail_corrupted();
        row[x] = static_cast<uint16_t>(mirrored ? maxval - inverse_range_limited_error(t, 2 * maxval - p2, maxval)
                                                : inverse_range_limited_error(t, p2, maxval));
      }
      error[x] = std::abs(static_cast<int32_t>(row[x]) - prediction);
    }
    row_finished(y);
  }
}

}  // namespace

int64_t put_deep_pixels(OutStream* out, const ImageView16& image, const EncoderState* coarse) {
  SectionEncoder coder{out};
  const FullPredictors predictors = full_predictors_of(coarse, image.width, image.stride, image.maxval, &coarse->references);
  walk_deep_pixels<SectionEncoder, const uint16_t>(
      &coder, image.width, image.height, image.maxval, predictors, coarse->references.context_plane,
      EncoderClassRows{coarse},
      [&](int32_t y) { return image.row(y); }, [](int32_t) {});
  range_encoder_finish(&out->coder, out);
  return static_cast<int64_t>(take_section_bits(&out->coder));
}

void get_deep_pixels(InStream* in, const ImageBuffer& image, const DecoderState* coarse,
                     const ReferencePlanes* references) {
  SectionDecoder coder{pixel_decoder_of(in)};
  // Streamed, the rows live in a window of the rows the predictors reach
  // above (at least one: in the first column the border rule reads a
  // neighbour of the pixel's own row from the row above) and the row being
  // decoded, which moves up a row after each.
  const bool streamed = image.row_done16 != nullptr;
  const int64_t stride = streamed ? image.width : image.stride;
  const FullPredictors predictors = full_predictors_of(coarse, image.width, stride, image.maxval, references);
  const int32_t rows_above = std::max(predictors.reach_up, 1);
  std::vector<uint16_t> window;
  if (streamed) window.resize(static_cast<size_t>(rows_above + 1) * static_cast<size_t>(image.width));
  uint16_t* current = streamed ? window.data() + static_cast<int64_t>(rows_above) * image.width : nullptr;
  walk_deep_pixels<SectionDecoder, uint16_t>(
      &coder, image.width, image.height, image.maxval, predictors,
      references != nullptr ? references->context_plane : nullptr, DecoderClassRows(coarse),
      [&](int32_t y) { return streamed ? current : image.row16(y); },
      [&](int32_t y) {
        if (!streamed) return;
        image.row_done16(image.row_user, y, current);
        std::copy(window.begin() + image.width, window.end(), window.begin());
      });
  store_pixel_decoder(coder.d, in);
}

// Every pixel codes its bit length by a model of bits(maxval) + 1 >= 10
// symbols, each with a count of at least 1 in a total of at most
// kSymbolTotalLimit when it codes, so it carries at least -log2(1 - bits /
// total) > bits / (total ln 2) bits; the range coder's bound (see
// minimum_codestream_size) turns N such pixels into at least
// 8 + (I - 16) / 8 bytes.
int64_t minimum_deep_pixels_size(int64_t width, int64_t height, int32_t maxval) {
  const double others = bit_length(static_cast<uint32_t>(maxval));
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  const double information = pixels * others / (static_cast<double>(kSymbolTotalLimit) * std::log(2.0)) * (1.0 - 1e-9);
  return static_cast<int64_t>(std::max(8.0, std::ceil(8.0 + (information - 16.0) / 8.0)));
}

}  // namespace vexa
