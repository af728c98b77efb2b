/*
 * Computes batches of 16-bit dot products, either one vector against many coefficient rows or each
 * row of a sample block against the rows from its own group onwards. Both kinds come in a portable
 * form and, on x86, an AVX2 form with the same signatures, so a table of two function pointers can
 * stand for either set. Callers fetch a table through dot_kernels and call through its pointers.
 * The kernels keep no state: results go to the caller's arrays, overwritten by the prediction
 * kernels and added to by the bucket kernels.
 */
#include "encoder/dot_products.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set on x86 targets only. It guards both the intrinsics code and the run-time choice below, so
// other targets build with the plain kernels alone.
#define VEXA_HAVE_AVX2_KERNELS 1
#endif

namespace vexa {

namespace {

// Plain kernels: fixed lengths, so that every inner loop has a constant trip
// count the compiler turns into vector multiply-adds of the baseline
// instruction set.

template <int KP>
void predict_pixel_fixed(const int16_t* nb, const int16_t* coefs, int32_t classes, int32_t* out, int64_t stride) {
  int32_t i = 0;
  // Four classes share each pass over nb, so a neighbour is fetched once for four products. With
  // 10 classes this loop handles 0 to 7 and the one after it 8 and 9.
  for (; i + 4 <= classes; i += 4) {
    const int16_t* c0 = coefs + i * KP;
    const int16_t* c1 = c0 + KP;
    const int16_t* c2 = c1 + KP;
    const int16_t* c3 = c2 + KP;
    int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int k = 0; k < KP; ++k) {
      s0 += nb[k] * c0[k];
      s1 += nb[k] * c1[k];
      s2 += nb[k] * c2[k];
      s3 += nb[k] * c3[k];
    }
    // Results lie stride elements apart, so a caller can fill one column of a wider table. The
    // elements between them are left untouched.
    out[i * stride] = s0;
    out[(i + 1) * stride] = s1;
    out[(i + 2) * stride] = s2;
    out[(i + 3) * stride] = s3;
  }
  for (; i < classes; ++i) {
    const int16_t* c0 = coefs + i * KP;
    int32_t s0 = 0;
    for (int k = 0; k < KP; ++k) s0 += nb[k] * c0[k];
    out[i * stride] = s0;
  }
}

// Turns the run-time kp into a template argument. The default branch reads 96 values per row and
// spaces the rows 96 apart, so kp has to be one of the listed lengths or 96.
void predict_pixel_plain(const int16_t* nb, const int16_t* coefs, int32_t kp, int32_t classes, int32_t* out,
                         int64_t stride) {
  switch (kp) {
    case 8: return predict_pixel_fixed<8>(nb, coefs, classes, out, stride);
    case 16: return predict_pixel_fixed<16>(nb, coefs, classes, out, stride);
    case 24: return predict_pixel_fixed<24>(nb, coefs, classes, out, stride);
    case 32: return predict_pixel_fixed<32>(nb, coefs, classes, out, stride);
    case 40: return predict_pixel_fixed<40>(nb, coefs, classes, out, stride);
    case 48: return predict_pixel_fixed<48>(nb, coefs, classes, out, stride);
    case 56: return predict_pixel_fixed<56>(nb, coefs, classes, out, stride);
    case 64: return predict_pixel_fixed<64>(nb, coefs, classes, out, stride);
    case 72: return predict_pixel_fixed<72>(nb, coefs, classes, out, stride);
    case 80: return predict_pixel_fixed<80>(nb, coefs, classes, out, stride);
    case 88: return predict_pixel_fixed<88>(nb, coefs, classes, out, stride);
    default: return predict_pixel_fixed<96>(nb, coefs, classes, out, stride);
  }
}

// Has to stay a power of two, because the loops round down with a mask, and equal to
// kProductRowGroup, by which callers pad their rows.
constexpr int32_t kColumnGroup = 4;

template <int32_t length>
void bucket_products_fixed(const int16_t* samples, int32_t stride, int32_t order, int32_t padded_rows,
                           int64_t* totals) {
  for (int32_t i = 0; i < order; ++i) {
    const int16_t* a = samples + i * stride;
    int64_t* total = totals + i * padded_rows;
    // Starts at the group that holds i, so whole groups of four are computed: row 6 starts at
    // column 4. Columns before that group are not written; the products are symmetric, so the same
    // values stand in the rows above.
    for (int32_t j = i & ~(kColumnGroup - 1); j < padded_rows; j += kColumnGroup) {
      const int16_t* b0 = samples + j * stride;
      const int16_t* b1 = b0 + stride;
      const int16_t* b2 = b1 + stride;
      const int16_t* b3 = b2 + stride;
      // 32-bit sums suffice only while length products fit them. At length 128, samples of
      // magnitude up to 4095 give at most 2146435200, just below the limit of 2147483647.
      int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (int32_t n = 0; n < length; ++n) {
        s0 += a[n] * b0[n];
        s1 += a[n] * b1[n];
        s2 += a[n] * b2[n];
        s3 += a[n] * b3[n];
      }
      // Adds to what is there, so successive buckets accumulate in 64 bits. The caller has to
      // clear totals before the first one.
      total[j] += s0;
      total[j + 1] += s1;
      total[j + 2] += s2;
      total[j + 3] += s3;
    }
  }
}

// Lengths are 32, 64, 96 or 128, the last through the default branch. A new bucket length needs
// its own case here.
void bucket_products_plain(const int16_t* samples, int32_t stride, int32_t order, int32_t padded_rows,
                           int32_t length, int64_t* totals) {
  switch (length) {
    case 32: return bucket_products_fixed<32>(samples, stride, order, padded_rows, totals);
    case 64: return bucket_products_fixed<64>(samples, stride, order, padded_rows, totals);
    case 96: return bucket_products_fixed<96>(samples, stride, order, padded_rows, totals);
    default: return bucket_products_fixed<128>(samples, stride, order, padded_rows, totals);
  }
}

#ifdef VEXA_HAVE_AVX2_KERNELS

// AVX2 kernels: sixteen 16-bit products a step, summed pairwise into eight
// 32-bit lanes (pmaddwd), then across the lanes. The same integers as the
// plain loops: every pair of products fits 32 bits, and integer sums do not
// depend on their order.

// The four sums of the lanes of a, b, c and d.
__attribute__((target("avx2"))) inline __m128i sum_lanes4(__m256i a, __m256i b, __m256i c, __m256i d) {
  // hadd adds neighbours within each 128-bit half. After two rounds, each half of abcd holds one
  // partial sum of a, b, c and d in that order, and adding the halves completes all four.
  const __m256i ab = _mm256_hadd_epi32(a, b);
  const __m256i cd = _mm256_hadd_epi32(c, d);
  const __m256i abcd = _mm256_hadd_epi32(ab, cd);
  return _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1));
}

// The loads are unaligned, so neither pointer needs 32-byte alignment, but 16 values must be
// readable at each.
__attribute__((target("avx2"))) inline __m256i madd16(const int16_t* x, const int16_t* y) {
  return _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)));
}

// Eight products, in the low lanes.
__attribute__((target("avx2"))) inline __m256i madd8(const int16_t* x, const int16_t* y) {
  return _mm256_castsi128_si256(_mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(y))));
}

// s[r] += the pairwise products of x[0..15] with row r's 16 values.
__attribute__((target("avx2"))) inline void madd_rows4(const int16_t* x, const int16_t* r0, const int16_t* r1,
                                                       const int16_t* r2, const int16_t* r3, __m256i s[4]) {
  // Loaded once and used for all four rows.
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
  s[0] = _mm256_add_epi32(s[0], _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0))));
  s[1] = _mm256_add_epi32(s[1], _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1))));
  s[2] = _mm256_add_epi32(s[2], _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r2))));
  s[3] = _mm256_add_epi32(s[3], _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r3))));
}

__attribute__((target("avx2"))) inline int32_t sum_lanes(__m256i a) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  // 0x4E swaps the two halves and 0xB1 the neighbours within each half. Lanes 1, 2, 3, 4 become 4,
  // 6, 4, 6 and then 10 in every lane, so the lowest one holds the total.
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

__attribute__((target("avx2"))) void predict_pixel_avx2(const int16_t* nb, const int16_t* coefs, int32_t kp,
                                                         int32_t classes, int32_t* out, int64_t stride) {
  // A kp of 40 gives 32: two steps of 16, with values 32 to 39 left over. A kp of 48 leaves
  // nothing.
  const int32_t whole = kp & ~15;  // the rest, if any, is 8 long
  int32_t i = 0;
  for (; i + 4 <= classes; i += 4) {
    const int16_t* c0 = coefs + i * kp;
    const int16_t* c1 = c0 + kp;
    const int16_t* c2 = c1 + kp;
    const int16_t* c3 = c2 + kp;
    __m256i s[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int32_t k = 0; k < whole; k += 16) madd_rows4(nb + k, c0 + k, c1 + k, c2 + k, c3 + k, s);
    if (whole < kp) {
      s[0] = _mm256_add_epi32(s[0], madd8(nb + whole, c0 + whole));
      s[1] = _mm256_add_epi32(s[1], madd8(nb + whole, c1 + whole));
      s[2] = _mm256_add_epi32(s[2], madd8(nb + whole, c2 + whole));
      s[3] = _mm256_add_epi32(s[3], madd8(nb + whole, c3 + whole));
    }
    // The sums pass through a small array because their places in out are stride apart and cannot
    // be written with one vector store.
    int32_t sums[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), sum_lanes4(s[0], s[1], s[2], s[3]));
    out[i * stride] = sums[0];
    out[(i + 1) * stride] = sums[1];
    out[(i + 2) * stride] = sums[2];
    out[(i + 3) * stride] = sums[3];
  }
  for (; i < classes; ++i) {
    const int16_t* c0 = coefs + i * kp;
    __m256i s0 = _mm256_setzero_si256();
    for (int32_t k = 0; k < whole; k += 16) s0 = _mm256_add_epi32(s0, madd16(nb + k, c0 + k));
    if (whole < kp) s0 = _mm256_add_epi32(s0, madd8(nb + whole, c0 + whole));
    out[i * stride] = sum_lanes(s0);
  }
}

__attribute__((target("avx2"))) void bucket_products_avx2(const int16_t* samples, int32_t stride, int32_t order,
                                                           int32_t padded_rows, int32_t length, int64_t* totals) {
  for (int32_t i = 0; i < order; ++i) {
    const int16_t* a = samples + i * stride;
    int64_t* total = totals + i * padded_rows;
    for (int32_t j = i & ~(kColumnGroup - 1); j < padded_rows; j += kColumnGroup) {
      const int16_t* b0 = samples + j * stride;
      const int16_t* b1 = b0 + stride;
      const int16_t* b2 = b1 + stride;
      const int16_t* b3 = b2 + stride;
      __m256i s[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
      // Reads 16 samples of five rows a step, so length must be a multiple of 16; 96 takes six
      // steps.
      for (int32_t n = 0; n < length; n += 16) madd_rows4(a + n, b0 + n, b1 + n, b2 + n, b3 + n, s);
      int32_t sums[4];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), sum_lanes4(s[0], s[1], s[2], s[3]));
      // Each bucket's 32-bit sum is widened with its sign before it joins the 64-bit total.
      total[j] += sums[0];
      total[j + 1] += sums[1];
      total[j + 2] += sums[2];
      total[j + 3] += sums[3];
    }
  }
}

#endif

// The order of the initialisers must follow the members of DotKernels.
const DotKernels kPlain = {predict_pixel_plain, bucket_products_plain};

DotKernels choose_kernels() {
#ifdef VEXA_HAVE_AVX2_KERNELS
  // Only the functions marked with the avx2 target use those instructions, so the program still
  // starts on older processors. This check keeps them from being called there, where they would
  // stop it with an illegal instruction.
  if (__builtin_cpu_supports("avx2")) return DotKernels{predict_pixel_avx2, bucket_products_avx2};
#endif
  return kPlain;
}

}  // namespace

const DotKernels& plain_dot_kernels() { return kPlain; }

const DotKernels& dot_kernels() {
  // A local static is initialised on the first call, even when several threads arrive together.
  // Later calls return the same table without asking the processor again.
  static const DotKernels chosen = choose_kernels();
  return chosen;
}

}  // namespace vexa
