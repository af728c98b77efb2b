#include "format/fine_bits.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/failure.h"
#include "common/neighbourhood.h"
#include "common/prediction.h"
#include "common/pixel_range_decoder.h"
#include "common/range_coder.h"
#include "format/class_map.h"

namespace vexa {

namespace {

constexpr int32_t kMaxFineBits = 8;
constexpr int32_t kActivityContexts = 16;
constexpr int32_t kFineContexts = 2 * kActivityContexts;
// The top bits below the leading one have models per class and per four
// activity contexts: with more, small images cannot learn them.
constexpr int32_t kTopBitGroups = kFineContexts / 8;

inline int32_t bit_length(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

// An adaptive binary decision: the probability of a 0 in 1/65536, moved
// towards each coded bit by 1/2 of the way, then 1/4 twice, 1/8 four times
// and so on while the model is young, at last by 1/256. It stays within
// 32..65504, so both bits keep a frequency of at least 32.
constexpr int32_t kProbabilityBits = 16;
constexpr uint32_t kProbabilityOne = 1u << kProbabilityBits;
constexpr uint32_t kProbabilityFloor = 32;
constexpr uint32_t kSlowestShift = 8;

struct BitModel {
  uint32_t zero = kProbabilityOne / 2;
  uint32_t seen = 0;
};

__attribute__((always_inline)) inline void update_bit_model(BitModel* m, int32_t bit) {
  const uint32_t shift = std::min<uint32_t>(kSlowestShift, static_cast<uint32_t>(32 - __builtin_clz(m->seen + 1)));
  const uint32_t down = m->zero - (m->zero >> shift), up = m->zero + ((kProbabilityOne - m->zero) >> shift);
  m->zero = std::clamp(bit ? down : up, kProbabilityFloor, kProbabilityOne - kProbabilityFloor);
  m->seen += m->seen < (1u << kSlowestShift);
}

// The encoder's and the decoder's coder behind one interface: bit() and
// uniform() encode the given value, or decode and return it.
struct FineEncoder {
  OutStream* out;
  static constexpr bool kDecodes = false;
  int32_t bit(BitModel* m, int32_t b) {
    range_encode(&out->coder, out, b ? m->zero : 0, b ? kProbabilityOne - m->zero : m->zero, kProbabilityOne);
    update_bit_model(m, b);
    return b;
  }
  int32_t uniform(int32_t value, uint32_t n) {
    range_encode(&out->coder, out, static_cast<uint32_t>(value), 1, n);
    return value;
  }
};

struct FineDecoder {
  PixelRangeDecoder d;
  static constexpr bool kDecodes = true;
  // range_decode_target and the comparison with the 0's interval, without
  // the division: the total is a power of two.
  __attribute__((always_inline)) int32_t bit(BitModel* m, int32_t) {
    d.range >>= kProbabilityBits;
    const int32_t b = d.code - d.low >= d.range * m->zero;
    d.advance(b ? m->zero : 0, b ? kProbabilityOne - m->zero : m->zero);
    update_bit_model(m, b);
    return b;
  }
  // range_decode_uniform; for n = 2^k, the scale by a shift and the value
  // bit by bit from the top, by comparisons instead of a division.
  int32_t uniform(int32_t, uint32_t n) {
    const uint64_t offset = d.code - d.low;
    uint32_t v;
    if ((n & (n - 1)) == 0) {
      d.range >>= __builtin_ctz(n);
      if (offset >= static_cast<uint64_t>(n) * d.range) fail_corrupted();
      v = 0;
      for (uint32_t step = n >> 1; step != 0; step >>= 1)
        if ((v + step) * d.range <= offset) v += step;
    } else {
      d.range /= n;
      const uint64_t q = offset / d.range;
      if (q >= n) fail_corrupted();
      v = static_cast<uint32_t>(q);
    }
    d.advance(v, 1);
    return static_cast<int32_t>(v);
  }
};

// Class j (0..last) of symbol t, its bit length: a decision per class from
// the first, "beyond it", until the class or the last one is reached.
template <typename Coder>
__attribute__((always_inline)) inline int32_t code_class(Coder* coder, BitModel* decisions, int32_t last, int32_t j) {
  int32_t i = 0;
  while (i < last && coder->bit(&decisions[i], i < j)) ++i;
  return i;
}

// The coarse layer's predictors over full values (coefficients within
// -128..128, so a sum of 72 products of 16-bit samples fits 32 bits): per
// class its nonzero
// coefficients with their neighbour offsets, applied at a fixed offset in
// the interior and through the border rule near the edges.
struct FinePredictors {
  int32_t frac_bits = 0;
  int32_t width = 0;
  int64_t stride = 0;
  int32_t border = 0;   // the value read by every neighbour of pixel (0, 0)
  int32_t reach_up = 0, reach_left = 0, reach_right = 0;
  std::vector<int32_t> first;       // per class, its first entry (classes + 1)
  std::vector<int32_t> coefficient;
  std::vector<NeighbourOffset> offset;
  std::vector<int64_t> linear;      // dy * stride + dx
  // The same split for interior pixels: the taps of the rows above, summed
  // for a run of pixels before the row is coded, and those of the pixel's
  // own row (dx < 0), added pixel by pixel.
  std::vector<int32_t> upper_first, upper_coefficient, own_first, own_coefficient, own_distance;
  std::vector<int64_t> upper_linear;
};

template <typename Coefficient>
void make_fine_predictors(FinePredictors* f, const Coefficient* const* rows, int32_t classes, int32_t order,
                          int32_t frac_bits, int32_t width, int64_t stride, int32_t maxval) {
  f->frac_bits = frac_bits;
  f->width = width;
  f->stride = stride;
  f->border = (maxval + 1) >> 1;
  for (int32_t c = 0; c < classes; ++c) {
    f->first.push_back(static_cast<int32_t>(f->coefficient.size()));
    for (int32_t k = 0; k < order; ++k) {
      if (rows[c][k] == 0) continue;
      const NeighbourOffset o = kNeighbourOffsets[k];
      f->coefficient.push_back(rows[c][k]);
      f->offset.push_back(o);
      f->linear.push_back(o.dy * stride + o.dx);
      f->reach_up = std::max(f->reach_up, -o.dy);
      f->reach_left = std::max(f->reach_left, -o.dx);
      f->reach_right = std::max(f->reach_right, o.dx);
    }
  }
  f->first.push_back(static_cast<int32_t>(f->coefficient.size()));
  for (int32_t c = 0; c < classes; ++c) {
    f->upper_first.push_back(static_cast<int32_t>(f->upper_coefficient.size()));
    f->own_first.push_back(static_cast<int32_t>(f->own_coefficient.size()));
    for (int32_t i = f->first[c]; i < f->first[c + 1]; ++i) {
      if (f->offset[i].dy < 0) {
        f->upper_coefficient.push_back(f->coefficient[i]);
        f->upper_linear.push_back(f->linear[i]);
      } else {
        f->own_coefficient.push_back(f->coefficient[i]);
        f->own_distance.push_back(-f->offset[i].dx);
      }
    }
  }
  f->upper_first.push_back(static_cast<int32_t>(f->upper_coefficient.size()));
  f->own_first.push_back(static_cast<int32_t>(f->own_coefficient.size()));
}

// Whether pixel (y, x) reads every neighbour at its plain offset.
inline bool fine_interior(const FinePredictors& f, int32_t y, int32_t x) {
  return y >= f.reach_up && x >= f.reach_left && x + f.reach_right < f.width;
}

inline int32_t round_prediction(const FinePredictors& f, int64_t sum) {
  return static_cast<int32_t>((sum + ((int64_t{1} << f.frac_bits) >> 1)) >> f.frac_bits);
}

// The sums of the rows above for the interior pixels of row y, by runs of
// one class: upper[x] for reach_left <= x < width - reach_right.
template <typename Sample>
void sum_upper_rows(const FinePredictors& f, const int32_t* classes, const Sample* row, int32_t* upper) {
  const int32_t x0 = f.reach_left, x1 = f.width - f.reach_right;
  for (int32_t x = x0; x < x1; ++x) upper[x] = 0;
  for (int32_t x = x0; x < x1;) {
    const int32_t c = classes[x];
    int32_t end = x + 1;
    while (end < x1 && classes[end] == c) ++end;
    for (int32_t i = f.upper_first[c]; i < f.upper_first[c + 1]; ++i) {
      const int32_t w = f.upper_coefficient[i];
      const Sample* src = row + f.upper_linear[i];
      int32_t k = x;
      // Eight at a time: a fixed-size loop that vectorises.
      for (; k + 8 <= end; k += 8)
        for (int32_t e = 0; e < 8; ++e) upper[k + e] += w * static_cast<int32_t>(src[k + e]);
      for (; k < end; ++k) upper[k] += w * static_cast<int32_t>(src[k]);
    }
    x = end;
  }
}

// The prediction of pixel (y, x) of class c in full units, rounded, not
// clamped; row points at row y of the samples.
template <typename Sample>
int32_t fine_prediction(const FinePredictors& f, int32_t c, const Sample* row, int32_t y, int32_t x) {
  int64_t sum = 0;
  const int32_t begin = f.first[c], end = f.first[c + 1];
  if (fine_interior(f, y, x)) {
    for (int32_t i = begin; i < end; ++i) sum += f.coefficient[i] * static_cast<int32_t>(row[x + f.linear[i]]);
  } else if (y >= 1 && x >= 1) {
    // The border rule away from the first row and column: clamped into the image.
    for (int32_t i = begin; i < end; ++i) {
      const int32_t ry = std::max(y + f.offset[i].dy, 0), rx = std::clamp(x + f.offset[i].dx, 0, f.width - 1);
      sum += f.coefficient[i] * static_cast<int32_t>(row[(ry - y) * f.stride + rx]);
    }
  } else {
    for (int32_t i = begin; i < end; ++i) {
      int32_t ry, rx;
      const int32_t v = reference_position(y, x, f.offset[i].dy, f.offset[i].dx, f.width, &ry, &rx)
                            ? row[(ry - y) * f.stride + rx]
                            : f.border;
      sum += f.coefficient[i] * v;
    }
  }
  return round_prediction(f, sum);
}

// The walk over the pixels shared by both directions. Sample is const
// uint16_t for the encoder (the samples themselves) and uint16_t for the
// decoder (the coarse values, replaced by the samples as they are decoded).
template <typename Coder, typename Sample, typename ClassRow>
void walk_fine_bits(Coder* coder, Sample* pixels, int64_t stride, int32_t width, int32_t height, int32_t maxval,
                    int32_t fine_bits, const FinePredictors& predictors, ClassRow class_row) {
  BitModel class_decisions[kFineContexts][kMaxFineBits];
  BitModel top_bits[kTopBitGroups][kMaxFineBits + 1];
  BitModel second_bits[kTopBitGroups][kMaxFineBits + 1][2];
  // The sizes of the last two rows' prediction errors, with a column of 0
  // on either side.
  std::vector<int32_t> errors(2 * (static_cast<size_t>(width) + 2), 0);
  std::vector<int32_t> classes_of_row(static_cast<size_t>(width));
  std::vector<int32_t> upper(static_cast<size_t>(width));
  const int32_t* classes_here = classes_of_row.data();
  for (int32_t y = 0; y < height; ++y) {
    Sample* row = pixels + y * stride;
    class_row(y, classes_of_row.data());
    const bool interior_row = y >= predictors.reach_up;
    if (interior_row) sum_upper_rows(predictors, classes_here, row, upper.data());
    int32_t* error = errors.data() + (y & 1) * (width + 2) + 1;
    const int32_t* error_above = errors.data() + ((y + 1) & 1) * (width + 2) + 1;
    if (y == 0) std::fill(errors.begin(), errors.end(), 0);
    for (int32_t x = 0; x < width; ++x) {
      const int32_t coarse = Coder::kDecodes ? row[x] : row[x] >> fine_bits;
      const int32_t lo = coarse << fine_bits;
      const int32_t hi = std::min(lo + (1 << fine_bits) - 1, maxval);
      const int32_t n = hi - lo + 1;
      const int32_t c = classes_here[x];
      int32_t raw;
      if (interior_row && fine_interior(predictors, y, x)) {
        int32_t sum = upper[x];
        for (int32_t i = predictors.own_first[c]; i < predictors.own_first[c + 1]; ++i)
          sum += predictors.own_coefficient[i] * static_cast<int32_t>(row[x - predictors.own_distance[i]]);
        raw = round_prediction(predictors, sum);
      } else {
        raw = fine_prediction(predictors, c, row, y, x);
      }
      const int32_t prediction = std::clamp(raw, 0, maxval);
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
  FineEncoder coder{out};
  FinePredictors predictors;
  make_fine_predictors(&predictors, coarse->coefficients.rows, coarse->class_count, coarse->prediction_order,
                       coarse->coef_frac_bits, image.width, image.stride, image.maxval);
  const Array2D<int8_t>& classes = coarse->pixel_class;
  walk_fine_bits(&coder, image.pixels, image.stride, image.width, image.height, image.maxval, fine_bits, predictors,
                 [&](int32_t y, int32_t* out) { std::copy(classes[y], classes[y] + image.width, out); });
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
  FineDecoder coder{pixel_decoder_of(in)};
  FinePredictors predictors;
  make_fine_predictors(&predictors, coarse->coefficients.rows, coarse->class_count, coarse->prediction_order,
                       coarse->coef_frac_bits, image.width, image.stride, image.maxval);
  // Classes come by 2 x 2 cells.
  std::vector<int8_t> cells(static_cast<size_t>(image.width) / 2);
  walk_fine_bits(&coder, image.samples16, image.stride, image.width, image.height, image.maxval, fine_bits, predictors,
                 [&](int32_t y, int32_t* out) {
                   if ((y & 1) == 0) class_row(coarse, y, cells.data());
                   for (int32_t x = 0; x < image.width; ++x) out[x] = cells[static_cast<size_t>(x >> 1)];
                 });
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
