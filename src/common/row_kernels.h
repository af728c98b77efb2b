// What a pixel's prediction and context take from the rows above it, summed
// for runs of pixels before their row is decoded.
//
// The decoder keeps its last rows of pixels and of error symbols as 16-bit
// rows at a fixed stride from one another, each with kRowPad copies of the
// row's first value in front of it and of its last value behind it, and with
// rows above the first read as the first. From the second row on, that
// padding is exactly the border rule of reference_position, so a neighbour
// (dy, dx) of every pixel lies at the fixed offset dy * stride + dx. A sum
// over the rows above is then a list of taps (offset, weight) applied to
// consecutive pixels, which vectorises as 16-bit multiply-adds of two taps
// at a time. The sums are integers, so every version gives the same result;
// the plain one is the reference and serves where the others cannot run.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexa {

constexpr int32_t kRowPad = 32;        // copies of the end values on each side of a kept row
constexpr int32_t kMaxTapPairs = 36;   // 72 taps
constexpr int32_t kTapOverrun = 16;    // entries a kernel may write past the end of its run

// Taps paired for the kernels: pair i reads offsets offset[2i] and
// offset[2i + 1] with the 16-bit weights in the low and high half of
// weight[i]. An odd tap is paired with a copy of itself of weight 0.
struct Taps {
  int32_t pairs = 0;
  const int32_t* offset = nullptr;
  const int32_t* weight = nullptr;
};

// A list of taps being built.
struct TapList {
  int32_t taps = 0;
  int32_t pairs = 0;
  int32_t offset[2 * kMaxTapPairs] = {};
  int32_t weight[kMaxTapPairs] = {};

  Taps view() const { return Taps{pairs, offset, weight}; }
};

// Appends a tap of weight -32768..32767 (the caller adds at most 72).
void add_tap(TapList* taps, int32_t offset, int32_t weight);

// out[x] = sum of weight * row[x + offset] over the taps, for x0 <= x < x1.
// Every product and every sum of two fits 32 bits, and so does the total;
// the vector versions may also write up to kTapOverrun entries past x1 (with
// values of no use) and read the corresponding columns, which the padding
// of the rows covers.
using TapKernel = void (*)(const int16_t* row, const Taps& taps, int32_t x0, int32_t x1, int32_t* out);
void sum_taps_plain(const int16_t* row, const Taps& taps, int32_t x0, int32_t x1, int32_t* out);
void sum_taps_sse2(const int16_t* row, const Taps& taps, int32_t x0, int32_t x1, int32_t* out);
void sum_taps_avx2(const int16_t* row, const Taps& taps, int32_t x0, int32_t x1, int32_t* out);

// SSE2 is part of every x86-64; AVX2 only where the processor reports it.
bool processor_has_sse2();
bool processor_has_avx2();

// The fastest version this processor runs.
TapKernel best_tap_kernel();

// The part of a pixel's prediction from its own row that does not wait for
// the pixel just before it: the sum of weight[i] * (the pixel i + 2 columns to
// the left) for i = 0..7, the eight pixels kept as the pixel loop goes. A
// window starts filled with one value, and each decoded pixel is pushed into
// it one pixel late (the pixel x - 1 enters before pixel x + 1 is predicted).
// The plain version is the reference; with SSE2 (every x86-64) the eight
// products are one 16-bit multiply-add. Weights are -32768..32767.
struct PlainOwnRowWindow {
  int16_t lane[8];  // lane i: the pixel i + 2 columns to the left
};
inline PlainOwnRowWindow own_row_fill_plain(int16_t v) {
  PlainOwnRowWindow w;
  for (int16_t& l : w.lane) l = v;
  return w;
}
inline PlainOwnRowWindow own_row_push_plain(PlainOwnRowWindow w, int16_t v) {
  for (int i = 7; i > 0; --i) w.lane[i] = w.lane[i - 1];
  w.lane[0] = v;
  return w;
}
inline int32_t own_row_sum_plain(const PlainOwnRowWindow& w, const int16_t* weight) {
  int32_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += weight[i] * w.lane[i];
  return sum;
}

#if defined(__SSE2__)
using OwnRowWindow = __m128i;
inline OwnRowWindow own_row_fill(int16_t v) { return _mm_set1_epi16(v); }
inline OwnRowWindow own_row_push(OwnRowWindow w, int16_t v) { return _mm_insert_epi16(_mm_slli_si128(w, 2), v, 0); }
inline int32_t own_row_sum(OwnRowWindow w, const int16_t* weight) {
  __m128i s = _mm_madd_epi16(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weight)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}
#else
using OwnRowWindow = PlainOwnRowWindow;
inline OwnRowWindow own_row_fill(int16_t v) { return own_row_fill_plain(v); }
inline OwnRowWindow own_row_push(OwnRowWindow w, int16_t v) { return own_row_push_plain(w, v); }
inline int32_t own_row_sum(const OwnRowWindow& w, const int16_t* weight) { return own_row_sum_plain(w, weight); }
#endif

}  // namespace vexa
