#include "encoder/predictor_design.h"

#include <cmath>

#include "common/buffer.h"
#include "common/prediction.h"
#include "encoder/cost_model.h"

namespace {

constexpr double kPivotFloor = 1e-10;  // a pivot this small counts as no pivot

constexpr int32_t kPixelGroup = 4;     // pixels added to the sums together
constexpr int32_t kColumnGroup = 4;    // columns per step of a row update
constexpr int32_t kPaddedOrder = 72;   // kNeighbourCount, a multiple of kColumnGroup

// Upper triangle of the weighted autocorrelation R and the cross-correlation
// b of one class. Rows are padded to whole groups of 4 columns and a row
// update starts at the group holding the diagonal, so the inner loop always
// runs over complete groups, which the compiler turns into vector operations.
// The few cells left of the diagonal that this touches are never read.
struct NormalAccumulator {
  int32_t order = 0;
  int32_t padded_order = 0;  // order rounded up to a multiple of kColumnGroup
  alignas(16) double R[kNeighbourCount][kPaddedOrder];
  double b[kNeighbourCount];
};

// Adds four pixels at once, so every cell of R is loaded and stored once per
// four products: a[g] the neighbour values of pixel g (zero beyond the
// order), q[g] = a[g] times the pixel's weight, value[g] its sample.
void add_pixel_group(NormalAccumulator* acc, const double (*a)[kPaddedOrder], const double (*q)[kPaddedOrder],
                     const double* value) {
  static_assert(kPixelGroup == 4, "the sums below name four pixels");
  for (int32_t i = 0; i < acc->order; ++i) {
    const double q0 = q[0][i], q1 = q[1][i], q2 = q[2][i], q3 = q[3][i];
    double* r = acc->R[i];
    for (int32_t j = i & ~(kColumnGroup - 1); j < acc->padded_order; j += kColumnGroup)
      for (int32_t l = 0; l < kColumnGroup; ++l)
        r[j + l] += a[0][j + l] * q0 + a[1][j + l] * q1 + a[2][j + l] * q2 + a[3][j + l] * q3;
    acc->b[i] += q0 * value[0] + q1 * value[1] + q2 * value[2] + q3 * value[3];
  }
}

// Weighted normal equations of class m into `matrix` (K rows of K + 1: R in
// columns 0..K-1, b in column K), upper triangle of R only.
void accumulate_normal_equations(const EncoderState* s, int32_t m, const double level_weight[kLevelCount],
                                 NormalAccumulator* acc, double* matrix) {
  const int32_t order = s->prediction_order;
  acc->order = order;
  acc->padded_order = (order + kColumnGroup - 1) / kColumnGroup * kColumnGroup;
  for (int32_t i = 0; i < order; ++i) {
    for (int32_t j = 0; j < kPaddedOrder; ++j) acc->R[i][j] = 0.0;
    acc->b[i] = 0.0;
  }
  alignas(16) double a[kPixelGroup][kPaddedOrder] = {};
  alignas(16) double q[kPixelGroup][kPaddedOrder] = {};
  double value[kPixelGroup];
  for (int32_t y = 0; y < s->height; ++y) {
    const int8_t* cls = s->pixel_class[y];
    const int8_t* lvl = s->pixel_level[y];
    const int32_t* row = s->samples[y];
    // Stage-1 classes are made of aligned 8 x 8 blocks: each aligned run of
    // 8 pixels of a row has one class, so a pixel of another class skips
    // its whole run.
    for (int32_t x0 = 0; x0 < s->width; x0 += 8) {
      if (cls[x0] != m) continue;
      for (int32_t x = x0; x < x0 + 8; x += kPixelGroup) {
        for (int32_t g = 0; g < kPixelGroup; ++g) {
          const int32_t* cell = row + x + g;
          const int32_t* offs = s->ref_offsets.list(y, x + g);
          const double w = level_weight[lvl[x + g]];
          for (int32_t k = 0; k < order; ++k) {
            a[g][k] = cell[offs[k]];
            q[g][k] = a[g][k] * w;
          }
          value[g] = cell[0];
        }
        add_pixel_group(acc, a, q, value);
      }
    }
  }
  const int32_t stride = order + 1;
  for (int32_t i = 0; i < order; ++i) {
    for (int32_t j = i; j < order; ++j) matrix[i * stride + j] = acc->R[i][j];
    matrix[i * stride + order] = acc->b[i];
  }
}

}  // namespace

void quantise_coefficients(const double* scaled, int32_t order, int32_t* coefs) {
  double residual[kNeighbourCount];
  double total = 0.0;
  for (int32_t i = 0; i < order; ++i) {
    double v = scaled[i];
    double c = std::floor(v);
    double r = v - c;
    if (c < -kMaxCoefficient) {
      c = -kMaxCoefficient;
      r = 0.0;
    } else if (c > kMaxCoefficient) {
      c = kMaxCoefficient;
      r = 0.0;
    } else if (!(r >= 0.0)) {
      // Only a NaN gets here (an elimination that overflowed); such a
      // coefficient has no meaningful value, so it becomes 0.
      c = 0.0;
      r = 0.0;
    }
    coefs[i] = static_cast<int32_t>(std::lrint(c));
    residual[i] = r;
    total += r;
  }
  // The rounding deficit S goes back, one unit each, to the largest residuals:
  // S rounded to nearest (ties to even) units, so the quantised predictor keeps
  // the gain of the fitted one. Handing out round(S + 0.5) units instead adds
  // one unit too many on average, a gain of about 1 + 2^-P that biases every
  // prediction and makes each fit raise the cost it is meant to lower.
  long units = std::lrint(total);
  for (long n = 0; n < units; ++n) {
    int32_t j = 0;
    for (int32_t i = 1; i < order; ++i)
      if (residual[i] > residual[j]) j = i;
    if (coefs[j] < kMaxCoefficient) ++coefs[j];
    residual[j] = 0.0;
  }
}

void solve_and_quantise(double* matrix, int32_t order, int32_t frac_bits, int32_t* coefs) {
  const int32_t stride = order + 1;
  int32_t row_of[kNeighbourCount];
  for (int32_t i = 0; i < order; ++i) row_of[i] = i;
  auto at = [&](int32_t row, int32_t col) -> double& { return matrix[static_cast<int64_t>(row) * stride + col]; };

  for (int32_t i = 0; i < order; ++i) {
    int32_t best = i;
    double best_mag = std::fabs(at(row_of[i], i));
    for (int32_t p = i + 1; p < order; ++p) {
      double mag = std::fabs(at(row_of[p], i));
      if (mag > best_mag) {
        best_mag = mag;
        best = p;
      }
    }
    int32_t t = row_of[i];
    row_of[i] = row_of[best];
    row_of[best] = t;
    if (best_mag <= kPivotFloor) continue;

    double* pivot_row = matrix + static_cast<int64_t>(row_of[i]) * stride;
    const double pivot = pivot_row[i];
    for (int32_t c = i; c <= order; ++c) pivot_row[c] /= pivot;
    for (int32_t r = 0; r < order; ++r) {
      if (r == i) continue;
      double* target = matrix + static_cast<int64_t>(row_of[r]) * stride;
      const double f = target[i];
      for (int32_t c = i; c <= order; ++c) target[c] -= f * pivot_row[c];
    }
  }

  double scaled[kNeighbourCount];
  const double unit = std::ldexp(1.0, frac_bits);
  for (int32_t i = 0; i < order; ++i) {
    double x = std::fabs(at(row_of[i], i)) > kPivotFloor ? at(row_of[i], order) : 0.0;
    scaled[i] = x * unit;
  }
  quantise_coefficients(scaled, order, coefs);
}

double fit_predictors(EncoderState* s, bool mmse) {
  const int32_t order = s->prediction_order;
  const int32_t stride = order + 1;
  double level_weight[kLevelCount];
  for (int u = 0; u < kLevelCount; ++u) {
    double sigma = s->model_widths[u];
    level_weight[u] = mmse ? 1.0 : 1.0 / (sigma * sigma);
  }

  Buffer<double> matrix;
  allocate_buffer(&matrix, static_cast<int64_t>(order) * stride);
  Buffer<NormalAccumulator> acc;
  allocate_buffer(&acc, 1);
  for (int32_t m = 0; m < s->class_count; ++m) {
    double* R = matrix.data();
    accumulate_normal_equations(s, m, level_weight, acc.data(), R);
    for (int32_t i = 1; i < order; ++i)
      for (int32_t j = 0; j < i; ++j) R[i * stride + j] = R[j * stride + i];
    solve_and_quantise(R, order, s->coef_frac_bits, s->coefficients[m]);
  }

  compute_predictions(s);
  return refresh_contexts_and_cost(s);
}
