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

}  // namespace vexa
