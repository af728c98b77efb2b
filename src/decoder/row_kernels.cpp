/*
 * Sums, for one row at a time, what the rows above add to each pixel's prediction and context. A
 * layout is made once for a predictor order, split_predictor spreads each class's coefficients
 * over its pieces, and the prediction kernels multiply those pieces with the padded rows, so the
 * same layout must serve both steps. The context kernels need no layout and share one table of
 * neighbours built at start-up. The vector kernels work in steps of two or eight pixels and may
 * write past the width, up to the end of their last step. best_row_kernels picks the versions at
 * run time.
 */
#include "decoder/row_kernels.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Left undefined on other processors, where the #if below reads it as 0 and takes the plain
// branch.
#define VEXA_X86 1
#endif

namespace vexa {

// For each row above, finds the leftmost and rightmost column among the first `order` neighbours
// and covers that span with pieces of 8 columns. A span of -6..6 gives pieces at -6 and 2, the
// second reaching to 9. Lanes past the span get zero coefficients but are still read, so the rows'
// padding must cover them.
void make_predictor_layout(int32_t order, PredictorLayout* layout) {
  *layout = PredictorLayout{};
  for (int32_t up = 1; up <= kPredictionReachUp; ++up) {
    int32_t lo = 0, hi = -1;
    bool any = false;
    for (int32_t k = 0; k < order; ++k) {
      if (kNeighbourOffsets[k].dy != -up) continue;
      const int32_t dx = kNeighbourOffsets[k].dx;
      // The first neighbour sets both ends. Starting from 0 instead would stretch a span that does
      // not contain column 0.
      lo = any ? std::min(lo, dx) : dx;
      hi = any ? std::max(hi, dx) : dx;
      any = true;
    }
    for (int32_t dx = lo; any && dx <= hi; dx += 8) {
      layout->row[layout->pieces] = up;
      layout->dx[layout->pieces] = dx;
      ++layout->pieces;
    }
  }
  for (int32_t k = 0; k < order; ++k) layout->row_neighbours += kNeighbourOffsets[k].dy == 0;
}

void split_predictor(const PredictorLayout& layout, const int32_t* packed, int32_t order, int16_t* pieces,
                     int32_t* row_coefficients) {
  // Cleared first, since the packed row lists just the terms to set and every other lane must add
  // nothing.
  std::fill(pieces, pieces + 8 * layout.pieces, int16_t{0});
  std::fill(row_coefficients, row_coefficients + kMaxRowNeighbours, 0);
  // The packed row holds three runs of `order` entries, the values, then dy, then dx, with the
  // number of terms in use at index 3 * order.
  for (int32_t i = 0; i < packed[3 * order]; ++i) {
    const int32_t v = packed[i], dy = packed[order + i], dx = packed[2 * order + i];
    if (dy == 0) {
      // dx = -1 goes to entry 0 and dx = -8 to entry 7.
      row_coefficients[-dx - 1] = v;
      continue;
    }
    // Pieces of one row start 8 columns apart, so a term fits at most one of them. With pieces at
    // -6 and 2, dx = 3 lands in lane 1 of the second. The value must fit 16 bits.
    for (int32_t p = 0; p < layout.pieces; ++p)
      if (layout.row[p] == -dy && dx >= layout.dx[p] && dx < layout.dx[p] + 8)
        pieces[8 * p + dx - layout.dx[p]] = static_cast<int16_t>(v);
  }
}

void upper_predictions_plain(const PredictorLayout& layout, const UpperRows& in, int32_t* out) {
  const int32_t lanes = 8 * layout.pieces;
  for (int32_t x = 0; x < in.width; ++x) {
    // The class map has one entry for two columns, and each class's coefficients take `lanes`
    // consecutive values.
    const int16_t* coef = in.pieces + static_cast<int64_t>(in.classes[x >> 1]) * lanes;
    int32_t sum = 0;
    for (int32_t p = 0; p < layout.pieces; ++p) {
      const int16_t* src = in.rows[layout.row[p]] + x + layout.dx[p];
      for (int32_t l = 0; l < 8; ++l) sum += coef[8 * p + l] * src[l];
    }
    out[x] = sum;
  }
}

namespace {

// The context neighbours in the rows above: row y - up, column x + dx.
struct UpperContextNeighbours {
  int32_t count = 0;
  int32_t k[kContextNeighbours];
  int32_t up[kContextNeighbours];
  int32_t dx[kContextNeighbours];
};

// Gathers the neighbours with dy other than 0, keeping each one's index k because the weights are
// still indexed by the full neighbour list.
UpperContextNeighbours upper_context_neighbours() {
  UpperContextNeighbours n;
  for (int32_t k = 0; k < kContextNeighbours; ++k) {
    if (kNeighbourOffsets[k].dy == 0) continue;
    n.k[n.count] = k;
    n.up[n.count] = -kNeighbourOffsets[k].dy;
    n.dx[n.count] = kNeighbourOffsets[k].dx;
    ++n.count;
  }
  return n;
}

const UpperContextNeighbours kUpperContext = upper_context_neighbours();

}  // namespace

void upper_contexts_plain(const int16_t* const* rows, const int32_t* weights, int32_t width, int32_t* out) {
  for (int32_t x = 0; x < width; ++x) {
    int32_t t = 0;
    for (int32_t i = 0; i < kUpperContext.count; ++i)
      t += weights[kUpperContext.k[i]] * rows[kUpperContext.up[i]][x + kUpperContext.dx[i]];
    out[x] = t;
  }
}

#if VEXA_X86

// Pixels x and x + 1 share their class (the class map has 2 x 2 cells), so
// they share every coefficient piece.
void upper_predictions_sse2(const PredictorLayout& layout, const UpperRows& in, int32_t* out) {
  const int32_t lanes = 8 * layout.pieces;
  // An odd width still writes a full pair: at width 5 the last step fills out[4] and out[5], hence
  // the rounded-up size of out.
  for (int32_t x = 0; x < in.width; x += 2) {
    const int16_t* coef = in.pieces + static_cast<int64_t>(in.classes[x >> 1]) * lanes;
    __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
    for (int32_t p = 0; p < layout.pieces; ++p) {
      const int16_t* src = in.rows[layout.row[p]] + x + layout.dx[p];
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * p));
      // The multiply-add joins adjacent products into four 32-bit sums, so nothing is cut to 16
      // bits. Loads are unaligned because x + dx can be any column.
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), c));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 1)), c));
    }
    // [a0 0+2, a0 1+3, ...] then the two totals side by side.
    a0 = _mm_add_epi32(a0, _mm_shuffle_epi32(a0, 0x4E));
    a1 = _mm_add_epi32(a1, _mm_shuffle_epi32(a1, 0x4E));
    // Interleaving gives two partial sums for each pixel in turn. Swapping the 64-bit halves
    // (0x4E) and adding leaves the total of x in lane 0 and of x + 1 in lane 1.
    __m128i s = _mm_unpacklo_epi32(a0, a1);
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), s);
  }
}

// Pixel x in the low half of each register, x + 1 in the high half.
__attribute__((target("avx2"))) void upper_predictions_avx2(const PredictorLayout& layout, const UpperRows& in,
                                                            int32_t* out) {
  // The target attribute allows AVX2 in this function alone, so it may be called only where
  // processor_has_avx2 returns true.
  const int32_t lanes = 8 * layout.pieces;
  for (int32_t x = 0; x < in.width; x += 2) {
    const int16_t* coef = in.pieces + static_cast<int64_t>(in.classes[x >> 1]) * lanes;
    __m256i a = _mm256_setzero_si256();
    for (int32_t p = 0; p < layout.pieces; ++p) {
      const int16_t* src = in.rows[layout.row[p]] + x + layout.dx[p];
      // Both pixels use the same coefficients, so the piece is copied into both halves.
      const __m256i c = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * p)));
      const __m256i v = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 1)), 1);
      // The multiply-add stays within each 128-bit half, so the two pixels' sums never mix.
      a = _mm256_add_epi32(a, _mm256_madd_epi16(v, c));
    }
    __m128i a0 = _mm256_castsi256_si128(a), a1 = _mm256_extracti128_si256(a, 1);
    a0 = _mm_add_epi32(a0, _mm_shuffle_epi32(a0, 0x4E));
    a1 = _mm_add_epi32(a1, _mm_shuffle_epi32(a1, 0x4E));
    __m128i s = _mm_unpacklo_epi32(a0, a1);
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), s);
  }
}

void upper_contexts_sse2(const int16_t* const* rows, const int32_t* weights, int32_t width, int32_t* out) {
  const __m128i zero = _mm_setzero_si128();
  // Eight pixels a step: at width 20 the last step starts at 16 and fills out[16] to out[23],
  // reading as many columns further in the rows.
  for (int32_t x = 0; x < width; x += 8) {
    __m128i lo = zero, hi = zero;
    for (int32_t i = 0; i < kUpperContext.count; ++i) {
      const int16_t* src = rows[kUpperContext.up[i]] + x + kUpperContext.dx[i];
      // The largest product, 510 * 64 = 32640, fits 16 bits, so the low half that the
      // multiplication keeps is the whole product.
      const __m128i w = _mm_set1_epi16(static_cast<int16_t>(weights[kUpperContext.k[i]]));
      // Non-negative products below 2^15: widened with zeros.
      const __m128i p = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), w);
      lo = _mm_add_epi32(lo, _mm_unpacklo_epi16(p, zero));
      hi = _mm_add_epi32(hi, _mm_unpackhi_epi16(p, zero));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 4), hi);
  }
}

bool processor_has_avx2() {
  // Asked once, at the first call, and kept for later ones.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

RowKernels best_row_kernels() {
  // Only the predictions have an AVX2 version; the contexts use SSE2 either way.
  if (processor_has_avx2()) return RowKernels{upper_predictions_avx2, upper_contexts_sse2};
  return RowKernels{upper_predictions_sse2, upper_contexts_sse2};
}

#else

// Without x86 the vector names forward to the plain kernels, so callers that name one directly
// still build and get the same sums.
void upper_predictions_sse2(const PredictorLayout& layout, const UpperRows& in, int32_t* out) {
  upper_predictions_plain(layout, in, out);
}
void upper_predictions_avx2(const PredictorLayout& layout, const UpperRows& in, int32_t* out) {
  upper_predictions_plain(layout, in, out);
}
void upper_contexts_sse2(const int16_t* const* rows, const int32_t* weights, int32_t width, int32_t* out) {
  upper_contexts_plain(rows, weights, width, out);
}
bool processor_has_avx2() { return false; }
RowKernels best_row_kernels() { return RowKernels{upper_predictions_plain, upper_contexts_plain}; }

#endif

}  // namespace vexa
