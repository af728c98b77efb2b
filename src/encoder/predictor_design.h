// Least-squares predictors of the classes, quantised to P fractional bits in
// -128..128: the fit of every class under the state's classes and weights
// (predictor_design.cpp), the quick iterations that open stage 1
// (quick_iterations.cpp) and the refit of a deep image's predictors to its
// full samples (deep_refit.cpp).
#pragma once

#include <cstdint>

#include "common/coder_state.h"
#include "common/image.h"

namespace vexa {

// Refits all classes, refreshes predictions, symbols, contexts and levels,
// and returns the summed pixel cost.
double fit_predictors(EncoderState* s, bool mmse);

// Quick iterations for the start of stage 1, a k-means of the 8 x 8 blocks
// under least squares: the predictors are designed from the classes as they
// are, then `count` times every block takes the class of least squared
// prediction error and the predictors are designed again, all with equal
// weights and no contexts, thresholds or side costs. Each block's normal
// equations are summed once per pass and serve both its choice (the squared
// error as a quadratic form) and the design. Sets the classes and the
// coefficients only.
void run_quick_iterations(EncoderState* s, int32_t count);

// A block's squared error under coefficients a (as doubles), less the part
// common to every predictor, from its exact normal equations (totals, as
// the quick iterations sum them): the plain quadratic form, the oracle of
// the tests, and the form the iterations take, over the upper triangle of R
// (pack_block_totals) and the coefficients' pair products
// (pack_quick_coefficients), order (order + 1) / 2 of each. The same value.
double quick_block_error_plain(const int64_t* totals, int32_t padded_rows, int32_t order, double two_unit,
                               const double* a);
void pack_quick_coefficients(const double* a, int32_t order, double* packed);
void pack_block_totals(const int64_t* totals, int32_t padded_rows, int32_t order, double* packed, double* b);
double quick_block_error(const double* packed_totals, const double* b, const double* packed_a, const double* a,
                         int32_t order, double two_unit);

// Refits the predictor of every class to the full samples of a deep image
// under the state's classes, `rounds` times: a least-squares fit in which
// each pixel weighs 1 / sigma^2, sigma = 1 + a / 8 for the activity a of its
// neighbours' errors under the current predictors (the spread its coder
// expects), kept for a class where it lowers the class's sum of |e| / sigma.
// The classes go to the threads, each summing its pixels in raster order, so
// the result does not depend on their number.
// With reference planes (the state's) their taps are fitted too, on their
// full values.
void refit_deep_predictors(EncoderState* s, const ImageView16& image, int32_t rounds);

// Adds a little to the diagonal of the normal equations at the taps on
// reference planes (the last reference_planes x kReferenceTaps of the
// order), 1/1024 of each: the co-located samples of planes that are much
// alike (the colours of a graphic, often equal) make the system all but
// singular, and its exact solution of huge coefficients, clamped to
// -128..128, predicts nothing. A plane of no reference planes is untouched.
// The quick iterations take it (their equal-weight fits met it on the logo
// at level 1: 97,390 bytes instead of 180,357); the weighted fits of the
// later iterations recover without it and lose by it (damped by 1/256 in
// every fit, the logo took 105,202 bytes at level 5 instead of 88,779).
void damp_reference_taps(double* matrix, int32_t order, int32_t reference_planes);

// Solves the K x (K+1) normal system in place (Gauss-Jordan, partial
// pivoting) and quantises the solution into coefs; exposed for tests.
// matrix is row-major K rows of K + 1 doubles, symmetric part complete.
void solve_and_quantise(double* matrix, int32_t order, int32_t frac_bits, int32_t* coefs);

// Quantisation of scaled values v (x * 2^P): floor, clamp, residual
// distribution. Exposed for tests.
void quantise_coefficients(const double* scaled, int32_t order, int32_t* coefs);

}  // namespace vexa
