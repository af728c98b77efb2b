// What a plane's context takes from the plane coded before it, where the
// plane table says so: how well that plane is predicted at the same pixel.
// A plane's texture and the one before it share their places (the edges and
// the fine detail of a colour photograph are in every colour), so the size
// of the earlier plane's error at a pixel, known before the plane is coded,
// tells the later plane's coder what to expect there.
#pragma once

#include <cstdint>

namespace vexa {

// The 8-bit coder's term, added to the context's weighted sum of error
// symbols (which the context value divides by 64): kPlaneContextWeight
// times the earlier plane's error, at most kPlaneContextCap of it.
constexpr int32_t kPlaneContextWeight = 64;
constexpr int32_t kPlaneContextCap = 512;
// The deep coder's: the error >> kDeepPlaneContextShift, added to its
// activity (a weighted sum of the neighbours' errors, of weight 8).
constexpr int32_t kDeepPlaneContextShift = 1;

// The absolute errors of a median predictor over plane r (width x height,
// rows one after another) in row y: |r - med(W, N, W + N - NW)| of each
// pixel, where W = N in the first column, N = W in the first row, NW the
// pixel above W (N in the first column), and the first pixel is predicted 0.
void reference_errors_row(const uint16_t* r, int32_t width, int32_t y, int32_t* out);

// The 8-bit coder's term from such an error.
inline int32_t plane_context_term(int32_t error) {
  return kPlaneContextWeight * (error < kPlaneContextCap ? error : kPlaneContextCap);
}

}  // namespace vexa
