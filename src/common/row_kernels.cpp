/*
 * Computes weighted sums of neighbouring 16-bit samples for a run of pixels. add_tap packs the
 * weights two to a 32-bit word, the layout a multiply-add instruction takes directly, and the
 * kernels walk those pairs with sums that agree inside the run. best_tap_kernel chooses a kernel
 * by processor, and on other platforms the vector names forward to the plain loop.
 */
#include "common/row_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VEXA_X86_64 1
#endif

namespace vexa {

void add_tap(TapList* list, int32_t offset, int32_t weight) {
  const int32_t i = list->taps++;
  // Cut to 16 bits so that a negative weight leaves the high half zero; -2 becomes 0x0000FFFE.
  const uint32_t w = static_cast<uint16_t>(static_cast<int16_t>(weight));
  list->offset[i] = offset;
  if (i % 2 == 0) {
    // Paired with a weight-0 copy of itself until a second tap arrives.
    list->offset[i + 1] = offset;
    list->weight[i / 2] = static_cast<int32_t>(w);
  } else {
    // A plain OR is enough because the even tap left the high half clear: weights 3 and -2 pack to
    // 0xFFFE0003.
    list->weight[i / 2] = static_cast<int32_t>(static_cast<uint32_t>(list->weight[i / 2]) | (w << 16));
  }
  list->pairs = (list->taps + 1) / 2;
}

namespace {

// The cast to int16_t restores the sign, so 0xFFFE reads as -2 again.
inline int32_t low_weight(int32_t packed) { return static_cast<int16_t>(packed & 0xFFFF); }
inline int32_t high_weight(int32_t packed) { return static_cast<int16_t>(static_cast<uint32_t>(packed) >> 16); }

}  // namespace

void sum_taps_plain(const int16_t* row, const Taps& taps, int32_t x0, int32_t x1, int32_t* out) {
  for (int32_t x = x0; x < x1; ++x) {
    int32_t sum = 0;
    for (int32_t i = 0; i < taps.pairs; ++i)
      sum += low_weight(taps.weight[i]) * row[x + taps.offset[2 * i]] +
             high_weight(taps.weight[i]) * row[x + taps.offset[2 * i + 1]];
    out[x] = sum;
  }
}

#if VEXA_X86_64

namespace {

// Eight pixels from x: the two taps of a pair interleaved, so that one
// multiply-add gives each pixel's sum of the pair.
inline void sum_taps_8(const int16_t* row, const Taps& taps, int32_t x, int32_t* out) {
  __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
  for (int32_t i = 0; i < taps.pairs; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + taps.offset[2 * i]));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + taps.offset[2 * i + 1]));
    const __m128i w = _mm_set1_epi32(taps.weight[i]);
    // Unpacking gives a0 b0 a1 b1 and so on, so each 32-bit lane becomes a * low weight + b * high
    // weight for one pixel: 0-3 in lo, 4-7 in hi.
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 4), hi);
}

}  // namespace

void sum_taps_sse2(const int16_t* row, const Taps& taps, int32_t x0, int32_t x1, int32_t* out) {
  // Works in whole blocks of eight: a run of 10 writes 16 entries, and an empty run writes none.
  for (int32_t x = x0; x < x1; x += 8) sum_taps_8(row, taps, x, out);
}

// The attribute allows AVX2 instructions in this function alone, so the rest still runs on any
// x86-64. Call it only where processor_has_avx2 is true.
__attribute__((target("avx2"))) void sum_taps_avx2(const int16_t* row, const Taps& taps, int32_t x0, int32_t x1,
                                                   int32_t* out) {
  int32_t x = x0;
  // Blocks of 16 run while more than 8 pixels remain, and one block of 8 takes the rest. A run of
  // 20 is 16 + 8; a run of 9 is a single 16, so at most 7 entries land past x1.
  for (; x1 - x > 8; x += 16) {
    // Within each 128-bit half: pixels 0-3 (8-11) in lo, 4-7 (12-15) in hi.
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    for (int32_t i = 0; i < taps.pairs; ++i) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x + taps.offset[2 * i]));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x + taps.offset[2 * i + 1]));
      const __m256i w = _mm256_set1_epi32(taps.weight[i]);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
    }
    // Unpacking worked within 128-bit halves, so pixel order is restored here: 0x20 joins the low
    // halves (pixels 0-7), 0x31 the high halves (8-15).
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  if (x < x1) sum_taps_8(row, taps, x, out);
}

bool processor_has_sse2() { return true; }

bool processor_has_avx2() {
  // The processor is queried on the first call only; initialisation of a local static is
  // thread-safe.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

TapKernel best_tap_kernel() { return processor_has_avx2() ? sum_taps_avx2 : sum_taps_sse2; }

#else

// Elsewhere the plain version stands in for the others.
void sum_taps_sse2(const int16_t* row, const Taps& taps, int32_t x0, int32_t x1, int32_t* out) {
  // Unlike the vector kernels, this writes nothing past x1.
  sum_taps_plain(row, taps, x0, x1, out);
}
void sum_taps_avx2(const int16_t* row, const Taps& taps, int32_t x0, int32_t x1, int32_t* out) {
  sum_taps_plain(row, taps, x0, x1, out);
}
bool processor_has_sse2() { return false; }
bool processor_has_avx2() { return false; }
TapKernel best_tap_kernel() { return sum_taps_plain; }

#endif

}  // namespace vexa
