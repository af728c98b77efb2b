#include "encoder/predictor_design.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/buffer.h"
#include "common/neighbourhood.h"
#include "common/thread_pool.h"
#include "common/prediction.h"
#include "encoder/cost_model.h"
#include "encoder/dot_products.h"

namespace vexa {

namespace {

constexpr int32_t kQuickBlock = 8;
constexpr int32_t kQuickPixels = kQuickBlock * kQuickBlock;

// The normal equations of one 8 x 8 block of the image, exact integers:
// totals[i * padded_rows + j] for j >= i, rows i < K, column K holding b.
void block_normal_equations(const EncoderState* s, int32_t y0, int32_t x0, int32_t padded_rows, int16_t* samples,
                            int64_t* totals) {
  const int32_t order = s->params.prediction_order;
  for (int32_t y = y0; y < y0 + kQuickBlock; ++y) {
    const int16_t* cell = s->samples[y] + x0;
    int16_t* column = samples + (y - y0) * kQuickBlock;
    const int32_t* offs = s->ref_offsets.list(y, x0);
    if (s->ref_offsets.run_end(x0, x0 + kQuickBlock) == x0 + kQuickBlock) {
      // The row's 8 pixels share one offset list: neighbour k of the row is
      // 8 consecutive samples.
      for (int32_t k = 0; k < order; ++k) {
        const int16_t* src = cell + offs[k];
        int16_t* to = column + k * kQuickPixels;
#pragma GCC unroll 8
        for (int32_t g = 0; g < kQuickBlock; ++g) to[g] = static_cast<int16_t>(src[g]);
      }
    } else {
      for (int32_t g = 0; g < kQuickBlock; ++g) {
        const int32_t* own = s->ref_offsets.list(y, x0 + g);
        for (int32_t k = 0; k < order; ++k) column[k * kQuickPixels + g] = static_cast<int16_t>(cell[g + own[k]]);
      }
    }
    for (int32_t g = 0; g < kQuickBlock; ++g) column[order * kQuickPixels + g] = static_cast<int16_t>(cell[g]);
  }
  std::fill_n(totals, padded_rows * padded_rows, 0);
  dot_kernels().bucket_products(samples, kQuickPixels, order, padded_rows, kQuickPixels, totals);
}

// R of the block as a full symmetric matrix in double (order x order, row
// stride kMaxTaps) and b: exact, every entry is an integer below 2^23.
void block_matrix(const int64_t* totals, int32_t padded_rows, int32_t order, double* R, double* b) {
  for (int32_t i = 0; i < order; ++i) {
    const int64_t* row = totals + i * padded_rows;
    for (int32_t j = i; j < order; ++j) R[i * kMaxTaps + j] = R[j * kMaxTaps + i] = static_cast<double>(row[j]);
    b[i] = static_cast<double>(row[order]);
  }
}

// 2^(2P) times the block's squared prediction error under the coefficients,
// less the part that is the same for every predictor: a^T R a - 2^(P+1) a.b.
// Every partial sum is an integer below 2^53 (|a| <= 128, R <= 64 * 255^2),
// so the sums in double are exact and their order does not matter.
double block_error(const double* R, const double* b, int32_t order, double two_unit, const double* a) {
  double u[kMaxTaps] = {};
  for (int32_t j = 0; j < order; ++j) {
    const double* column = R + j * kMaxTaps;  // R is symmetric
    for (int32_t i = 0; i < order; ++i) u[i] += column[i] * a[j];
  }
  double quadratic = 0, linear = 0;
  for (int32_t i = 0; i < order; ++i) {
    quadratic += u[i] * a[i];
    linear += b[i] * a[i];
  }
  return quadratic - two_unit * linear;
}

}  // namespace

double quick_block_error_plain(const int64_t* totals, int32_t padded_rows, int32_t order, double two_unit,
                               const double* a) {
  double R[kMaxTaps * kMaxTaps], b[kMaxTaps];
  block_matrix(totals, padded_rows, order, R, b);
  return block_error(R, b, order, two_unit, a);
}

void pack_quick_coefficients(const double* a, int32_t order, double* packed) {
  int32_t t = 0;
  for (int32_t i = 0; i < order; ++i)
    for (int32_t j = i; j < order; ++j) packed[t++] = (i == j ? 1.0 : 2.0) * a[i] * a[j];
}

void pack_block_totals(const int64_t* totals, int32_t padded_rows, int32_t order, double* packed, double* b) {
  int32_t t = 0;
  for (int32_t i = 0; i < order; ++i) {
    const int64_t* row = totals + i * padded_rows;
    for (int32_t j = i; j < order; ++j) packed[t++] = static_cast<double>(row[j]);
    b[i] = static_cast<double>(row[order]);
  }
}

double quick_block_error(const double* packed_totals, const double* b, const double* packed_a, const double* a,
                         int32_t order, double two_unit) {
  // a^T R a over the upper triangle, each off-diagonal product counted
  // twice: every product and partial sum an integer below 2^53 (as in the
  // plain form), so the sum is the plain form's, whatever its order.
  // Four sums side by side, so that the additions do not wait on one
  // another (exact, so the same sum).
  const int32_t pairs = order * (order + 1) / 2;
  double q[4] = {0, 0, 0, 0};
  int32_t t = 0;
  for (; t + 4 <= pairs; t += 4)
    for (int32_t k = 0; k < 4; ++k) q[k] += packed_totals[t + k] * packed_a[t + k];
  for (; t < pairs; ++t) q[0] += packed_totals[t] * packed_a[t];
  double linear = 0;
  for (int32_t i = 0; i < order; ++i) linear += b[i] * a[i];
  return (q[0] + q[1]) + (q[2] + q[3]) - two_unit * linear;
}

void run_quick_iterations(EncoderState* s, int32_t count) {
  const int32_t order = s->params.prediction_order, classes = s->params.class_count;
  const int32_t padded_rows = (order + 1 + kProductRowGroup - 1) / kProductRowGroup * kProductRowGroup;
  const int32_t cells = padded_rows * padded_rows;
  const int32_t block_rows = s->params.height / kQuickBlock, block_cols = s->params.width / kQuickBlock;
  const int32_t pieces = std::max(1, std::min(block_rows, 4 * pool_size(s->pool)));
  // Per piece, the normal equations of each class, summed over the blocks the
  // piece assigned it. Integer sums: the pieces add up to the same totals
  // whatever their number.
  Buffer<int64_t> sums;
  allocate_buffer(&sums, static_cast<int64_t>(pieces) * classes * cells);
  // Pass 0 designs from the classes as they are; each later pass moves every
  // block to the class of least error and designs again.
  Buffer<double> coefs;  // the classes' coefficients in double, row stride kMaxTaps
  allocate_buffer(&coefs, static_cast<int64_t>(classes) * kMaxTaps);
  const int32_t pairs = order * (order + 1) / 2;
  Buffer<double> packed;  // the classes' products of coefficient pairs, pairs each
  allocate_buffer(&packed, static_cast<int64_t>(classes) * pairs);
  const double two_unit = std::ldexp(2.0, s->params.coef_frac_bits);
  for (int32_t pass = 0; pass <= count; ++pass) {
    for (int32_t c = 0; c < classes; ++c) {
      for (int32_t k = 0; k < order; ++k) coefs[c * kMaxTaps + k] = s->coefficients[c][k];
      pack_quick_coefficients(coefs.data() + c * kMaxTaps, order, packed.data() + static_cast<int64_t>(c) * pairs);
    }
    std::fill_n(sums.data(), sums.size, 0);
    parallel_for(s->pool, pieces, [&](int64_t piece) {
      Buffer<int16_t> samples;
      allocate_buffer(&samples, static_cast<int64_t>(padded_rows) * kQuickPixels);
      std::fill_n(samples.data(), samples.size, 0);
      Buffer<int64_t> totals;
      allocate_buffer(&totals, cells);
      int64_t* own = sums.data() + piece * classes * cells;
      Buffer<double> R;
      allocate_buffer(&R, pairs);
      double b[kMaxTaps];
      const int32_t first = static_cast<int32_t>(piece * block_rows / pieces);
      const int32_t last = static_cast<int32_t>((piece + 1) * block_rows / pieces);
      for (int32_t by = first; by < last; ++by)
        for (int32_t bx = 0; bx < block_cols; ++bx) {
          const int32_t y0 = by * kQuickBlock, x0 = bx * kQuickBlock;
          block_normal_equations(s, y0, x0, padded_rows, samples.data(), totals.data());
          int32_t m = s->pixel_class[y0][x0];
          if (pass > 0) {
            pack_block_totals(totals.data(), padded_rows, order, R.data(), b);
            double best = 0;
            for (int32_t c = 0; c < classes; ++c) {
              const double e = quick_block_error(R.data(), b, packed.data() + static_cast<int64_t>(c) * pairs,
                                                 coefs.data() + c * kMaxTaps, order, two_unit);
              if (c == 0 || e < best) {
                best = e;
                m = c;
              }
            }
            for (int32_t y = y0; y < y0 + kQuickBlock; ++y)
              std::memset(s->pixel_class[y] + x0, m, kQuickBlock);
          }
          int64_t* to = own + static_cast<int64_t>(m) * cells;
          for (int32_t i = 0; i < cells; ++i) to[i] += totals[i];
        }
    });
    parallel_for(s->pool, classes, [&](int64_t m) {
      Buffer<double> matrix;
      allocate_buffer(&matrix, static_cast<int64_t>(order) * (order + 1));
      const int32_t stride = order + 1;
      double* R = matrix.data();
      for (int32_t i = 0; i < order; ++i)
        for (int32_t j = i; j <= order; ++j) {
          int64_t t = 0;
          for (int32_t p = 0; p < pieces; ++p) t += sums[(p * classes + m) * cells + i * padded_rows + j];
          R[i * stride + j] = static_cast<double>(t);
        }
      for (int32_t i = 1; i < order; ++i)
        for (int32_t j = 0; j < i; ++j) R[i * stride + j] = R[j * stride + i];
      damp_reference_taps(R, order, s->params.reference_planes);
      solve_and_quantise(R, order, s->params.coef_frac_bits, s->coefficients[m]);
    });
  }
}

}  // namespace vexa
