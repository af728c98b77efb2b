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

constexpr double kPivotFloor = 1e-10;  // a pivot this small counts as no pivot

// The normal equations are summed exactly, in integers. Samples are 0..255
// and a pixel's weight depends only on its level, so R = sum over levels u of
// w_u * S_u, where S_u, the sum of a a^T over the class's pixels of level u,
// is an exact integer, and b likewise. The pixels of a class are sorted into
// one bucket per level as 16-bit values, row k holding neighbour k of the
// bucket's pixels and row K their own samples. A full bucket adds the dot
// products of its rows to the level's 64-bit totals: dot products of 16-bit
// rows of a fixed length vectorise as 16-bit multiply-adds into 32-bit lanes,
// eight pixels per instruction, several times the throughput of adding
// products in double. Only at the end are the weighted sums formed in double,
// which is at least as accurate as adding every weighted product in double.
constexpr int32_t kBucketLength = 128;  // pixels of one level summed together
constexpr int32_t kRowStride = kBucketLength + 8;  // room for the run that fills a bucket
constexpr int32_t kLengthStep = 32;     // a partial bucket is summed over a multiple of this
constexpr int32_t kColumnGroup = 4;     // columns of a row summed together

// A product is at most 255 * 255 = 65025, so the 32-bit sums of one bucket
// cannot overflow.
static_assert(int64_t{kBucketLength} * 255 * 255 <= INT32_MAX, "bucket sums must fit in 32 bits");

struct LevelBuckets {
  int32_t rows = 0;          // K + 1: the neighbours, then the pixel's sample
  int32_t padded_rows = 0;   // rows rounded up to a multiple of kColumnGroup
  int32_t bucket_count = 0;  // kLevelCount, or 1 when all weights are equal
  Buffer<int16_t> samples;   // per bucket padded_rows x kRowStride, zero beyond `rows`
  Buffer<int64_t> totals;    // per bucket padded_rows x padded_rows, upper triangle summed
  int32_t count[kLevelCount] = {};  // pixels waiting in each bucket
  bool used[kLevelCount] = {};      // bucket received pixels of the current class
};

void create_level_buckets(LevelBuckets* lb, int32_t order, bool equal_weights) {
  lb->rows = order + 1;
  lb->padded_rows = (lb->rows + kColumnGroup - 1) / kColumnGroup * kColumnGroup;
  lb->bucket_count = equal_weights ? 1 : kLevelCount;
  allocate_buffer(&lb->samples, static_cast<int64_t>(lb->bucket_count) * lb->padded_rows * kRowStride);
  allocate_buffer(&lb->totals, static_cast<int64_t>(lb->bucket_count) * lb->padded_rows * lb->padded_rows);
}

int16_t* bucket_samples(LevelBuckets* lb, int32_t u) {
  return lb->samples.data() + static_cast<int64_t>(u) * lb->padded_rows * kRowStride;
}

int64_t* bucket_totals(LevelBuckets* lb, int32_t u) {
  return lb->totals.data() + static_cast<int64_t>(u) * lb->padded_rows * lb->padded_rows;
}

// Sums the first n pixels of bucket u into its totals. A partial bucket is
// summed over n rounded up to kLengthStep, the pixels beyond n set to zero.
void sum_bucket(LevelBuckets* lb, int32_t u, int32_t n) {
  const int32_t length = (n + kLengthStep - 1) / kLengthStep * kLengthStep;
  int16_t* samples = bucket_samples(lb, u);
  for (int32_t k = 0; k < lb->rows; ++k) std::memset(samples + k * kRowStride + n, 0, sizeof(int16_t) * (length - n));
  // The dot products of rows i < K and j >= i over the bucket's first
  // `length` pixels, added to its totals; j = K gives b. Columns go in whole
  // groups from the group holding the diagonal: the few cells left of the
  // diagonal that this touches are never read, and the rows beyond K are zero.
  dot_kernels().bucket_products(samples, kRowStride, lb->rows - 1, lb->padded_rows, length, bucket_totals(lb, u));
  lb->used[u] = true;
}

// Adds the 8 pixels of the run at (y, x0) to the buckets of their levels,
// then sums every bucket that the run filled and moves the pixels beyond its
// length to the front.
void add_run(const EncoderState* s, LevelBuckets* lb, int32_t y, int32_t x0) {
  const int32_t order = s->prediction_order;
  const int8_t* lvl = s->pixel_level[y] + x0;
  const int32_t* cell = s->samples[y] + x0;
  int32_t bucket[8];
  int16_t* column[8];  // where value k of pixel g goes: column[g][k * kRowStride]
  for (int32_t g = 0; g < 8; ++g) {
    bucket[g] = lb->bucket_count == 1 ? 0 : lvl[g];
    column[g] = bucket_samples(lb, bucket[g]) + lb->count[bucket[g]]++;
  }
  // Away from the borders the 8 pixels share one offset list, so neighbour k
  // of the run is 8 consecutive samples. Unrolled, the 8 destinations stay in
  // registers.
  const int32_t* offs = s->ref_offsets.list(y, x0);
  bool shared = true;
  for (int32_t g = 1; g < 8; ++g) shared = shared && s->ref_offsets.list(y, x0 + g) == offs;
  if (shared) {
    for (int32_t k = 0; k < order; ++k) {
      const int32_t* src = cell + offs[k];
#pragma GCC unroll 8
      for (int32_t g = 0; g < 8; ++g) column[g][k * kRowStride] = static_cast<int16_t>(src[g]);
    }
  } else {
    for (int32_t g = 0; g < 8; ++g) {
      const int32_t* own = s->ref_offsets.list(y, x0 + g);
      for (int32_t k = 0; k < order; ++k) column[g][k * kRowStride] = static_cast<int16_t>(cell[g + own[k]]);
    }
  }
  for (int32_t g = 0; g < 8; ++g) column[g][order * kRowStride] = static_cast<int16_t>(cell[g]);

  for (int32_t g = 0; g < 8; ++g) {
    const int32_t u = bucket[g];
    if (lb->count[u] < kBucketLength) continue;
    sum_bucket(lb, u, kBucketLength);
    lb->count[u] -= kBucketLength;
    int16_t* samples = bucket_samples(lb, u);
    for (int32_t k = 0; k < lb->rows; ++k)
      std::memcpy(samples + k * kRowStride, samples + k * kRowStride + kBucketLength,
                  sizeof(int16_t) * lb->count[u]);
  }
}

// Weighted normal equations of class m into `matrix` (K rows of K + 1: R in
// columns 0..K-1, b in column K), upper triangle of R only.
void accumulate_normal_equations(const EncoderState* s, int32_t m, const double level_weight[kLevelCount],
                                 LevelBuckets* lb, double* matrix) {
  // Stage-1 classes are made of aligned 8 x 8 blocks: each aligned run of 8
  // pixels of a row has one class, so a pixel of another class skips its
  // whole run.
  for (int32_t y = 0; y < s->height; ++y) {
    const int8_t* cls = s->pixel_class[y];
    for (int32_t x0 = 0; x0 < s->width; x0 += 8)
      if (cls[x0] == m) add_run(s, lb, y, x0);
  }
  for (int32_t u = 0; u < lb->bucket_count; ++u) {
    if (lb->count[u] > 0) sum_bucket(lb, u, lb->count[u]);
    lb->count[u] = 0;
  }

  // R and b in double, level by level; the totals are cleared for the next
  // class on the way.
  const int32_t order = s->prediction_order;
  const int32_t stride = order + 1;
  const int32_t padded_rows = lb->padded_rows;
  for (int32_t i = 0; i < order; ++i)
    for (int32_t j = i; j <= order; ++j) matrix[i * stride + j] = 0.0;
  for (int32_t u = 0; u < lb->bucket_count; ++u) {
    if (!lb->used[u]) continue;
    const double w = level_weight[u];
    int64_t* totals = bucket_totals(lb, u);
    for (int32_t i = 0; i < order; ++i) {
      const int64_t* total = totals + i * padded_rows;
      for (int32_t j = i; j <= order; ++j) matrix[i * stride + j] += w * static_cast<double>(total[j]);
    }
    std::memset(totals, 0, sizeof(int64_t) * padded_rows * padded_rows);
    lb->used[u] = false;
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

  // Each class is designed on its own: the classes go to the threads a few
  // at a time, each piece with its own work storage.
  const int32_t classes = s->class_count;
  const int32_t per_piece = std::max(1, classes / (4 * pool_size(s->pool)));
  parallel_for(s->pool, (classes + per_piece - 1) / per_piece, [&](int64_t piece) {
    Buffer<double> matrix;
    allocate_buffer(&matrix, static_cast<int64_t>(order) * stride);
    LevelBuckets buckets;
    create_level_buckets(&buckets, order, mmse);
    const int32_t first = static_cast<int32_t>(piece) * per_piece, last = std::min(first + per_piece, classes);
    for (int32_t m = first; m < last; ++m) {
      double* R = matrix.data();
      accumulate_normal_equations(s, m, level_weight, &buckets, R);
      for (int32_t i = 1; i < order; ++i)
        for (int32_t j = 0; j < i; ++j) R[i * stride + j] = R[j * stride + i];
      solve_and_quantise(R, order, s->coef_frac_bits, s->coefficients[m]);
    }
  });

  compute_predictions(s);
  return refresh_contexts_and_cost(s);
}

}  // namespace vexa

namespace vexa {

namespace {

constexpr int32_t kQuickBlock = 8;
constexpr int32_t kQuickPixels = kQuickBlock * kQuickBlock;

// The normal equations of one 8 x 8 block of the image, exact integers:
// totals[i * padded_rows + j] for j >= i, rows i < K, column K holding b.
void block_normal_equations(const EncoderState* s, int32_t y0, int32_t x0, int32_t padded_rows, int16_t* samples,
                            int64_t* totals) {
  const int32_t order = s->prediction_order;
  for (int32_t y = y0; y < y0 + kQuickBlock; ++y) {
    const int32_t* cell = s->samples[y] + x0;
    int16_t* column = samples + (y - y0) * kQuickBlock;
    const int32_t* offs = s->ref_offsets.list(y, x0);
    if (s->ref_offsets.run_end(x0, x0 + kQuickBlock) == x0 + kQuickBlock) {
      // The row's 8 pixels share one offset list: neighbour k of the row is
      // 8 consecutive samples.
      for (int32_t k = 0; k < order; ++k) {
        const int32_t* src = cell + offs[k];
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
// stride kNeighbourCount) and b: exact, every entry is an integer below 2^23.
void block_matrix(const int64_t* totals, int32_t padded_rows, int32_t order, double* R, double* b) {
  for (int32_t i = 0; i < order; ++i) {
    const int64_t* row = totals + i * padded_rows;
    for (int32_t j = i; j < order; ++j) R[i * kNeighbourCount + j] = R[j * kNeighbourCount + i] = static_cast<double>(row[j]);
    b[i] = static_cast<double>(row[order]);
  }
}

// 2^(2P) times the block's squared prediction error under the coefficients,
// less the part that is the same for every predictor: a^T R a - 2^(P+1) a.b.
// Every partial sum is an integer below 2^53 (|a| <= 128, R <= 64 * 255^2),
// so the sums in double are exact and their order does not matter.
double block_error(const double* R, const double* b, int32_t order, double two_unit, const double* a) {
  double u[kNeighbourCount] = {};
  for (int32_t j = 0; j < order; ++j) {
    const double* column = R + j * kNeighbourCount;  // R is symmetric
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

void run_quick_iterations(EncoderState* s, int32_t count) {
  const int32_t order = s->prediction_order, classes = s->class_count;
  const int32_t padded_rows = (order + 1 + kColumnGroup - 1) / kColumnGroup * kColumnGroup;
  const int32_t cells = padded_rows * padded_rows;
  const int32_t block_rows = s->height / kQuickBlock, block_cols = s->width / kQuickBlock;
  const int32_t pieces = std::max(1, std::min(block_rows, 4 * pool_size(s->pool)));
  // Per piece, the normal equations of each class, summed over the blocks the
  // piece assigned it. Integer sums: the pieces add up to the same totals
  // whatever their number.
  Buffer<int64_t> sums;
  allocate_buffer(&sums, static_cast<int64_t>(pieces) * classes * cells);
  // Pass 0 designs from the classes as they are; each later pass moves every
  // block to the class of least error and designs again.
  Buffer<double> coefs;  // the classes' coefficients in double, row stride kNeighbourCount
  allocate_buffer(&coefs, static_cast<int64_t>(classes) * kNeighbourCount);
  const double two_unit = std::ldexp(2.0, s->coef_frac_bits);
  for (int32_t pass = 0; pass <= count; ++pass) {
    for (int32_t c = 0; c < classes; ++c)
      for (int32_t k = 0; k < order; ++k) coefs[c * kNeighbourCount + k] = s->coefficients[c][k];
    std::fill_n(sums.data(), sums.size, 0);
    parallel_for(s->pool, pieces, [&](int64_t piece) {
      Buffer<int16_t> samples;
      allocate_buffer(&samples, static_cast<int64_t>(padded_rows) * kQuickPixels);
      std::fill_n(samples.data(), samples.size, 0);
      Buffer<int64_t> totals;
      allocate_buffer(&totals, cells);
      int64_t* own = sums.data() + piece * classes * cells;
      Buffer<double> R;
      allocate_buffer(&R, static_cast<int64_t>(kNeighbourCount) * order);
      double b[kNeighbourCount];
      const int32_t first = static_cast<int32_t>(piece * block_rows / pieces);
      const int32_t last = static_cast<int32_t>((piece + 1) * block_rows / pieces);
      for (int32_t by = first; by < last; ++by)
        for (int32_t bx = 0; bx < block_cols; ++bx) {
          const int32_t y0 = by * kQuickBlock, x0 = bx * kQuickBlock;
          block_normal_equations(s, y0, x0, padded_rows, samples.data(), totals.data());
          int32_t m = s->pixel_class[y0][x0];
          if (pass > 0) {
            block_matrix(totals.data(), padded_rows, order, R.data(), b);
            double best = 0;
            for (int32_t c = 0; c < classes; ++c) {
              const double e = block_error(R.data(), b, order, two_unit, coefs.data() + c * kNeighbourCount);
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
      solve_and_quantise(R, order, s->coef_frac_bits, s->coefficients[m]);
    });
  }
}

}  // namespace vexa

namespace vexa {

namespace {

// The neighbours of pixel (y, x) of a deep image, through the border rule.
struct DeepNeighbours {
  const ImageView16* image;
  int32_t order = 0;
  int32_t border = 0;
  int32_t reach_up = 0, reach_left = 0, reach_right = 0;
  int64_t linear[kNeighbourCount];

  void fetch(int32_t y, int32_t x, int32_t* a) const {
    const uint16_t* here = image->pixels + y * image->stride + x;
    if (y >= reach_up && x >= reach_left && x + reach_right < image->width) {
      for (int32_t k = 0; k < order; ++k) a[k] = here[linear[k]];
      return;
    }
    for (int32_t k = 0; k < order; ++k) {
      int32_t ry, rx;
      a[k] = reference_position(y, x, kNeighbourOffsets[k].dy, kNeighbourOffsets[k].dx, image->width, &ry, &rx)
                 ? image->pixels[ry * image->stride + rx]
                 : border;
    }
  }
};

DeepNeighbours deep_neighbours(const ImageView16& image, int32_t order) {
  DeepNeighbours n;
  n.image = &image;
  n.order = order;
  n.border = (image.maxval + 1) >> 1;
  for (int32_t k = 0; k < order; ++k) {
    const NeighbourOffset o = kNeighbourOffsets[k];
    n.reach_up = std::max(n.reach_up, -o.dy);
    n.reach_left = std::max(n.reach_left, -o.dx);
    n.reach_right = std::max(n.reach_right, o.dx);
    n.linear[k] = o.dy * image.stride + o.dx;
  }
  return n;
}

// The error of a predictor at a pixel, in whole units after rounding and
// limiting as the pixel coder does.
inline int32_t deep_error(const int32_t* a, const int32_t* coef, int32_t order, int32_t frac_bits, int32_t maxval,
                          int32_t sample) {
  int64_t sum = 0;
  for (int32_t k = 0; k < order; ++k) sum += int64_t{coef[k]} * a[k];
  const int64_t p = std::clamp<int64_t>((sum + ((int64_t{1} << frac_bits) >> 1)) >> frac_bits, 0, maxval);
  return std::abs(sample - static_cast<int32_t>(p));
}

}  // namespace

void refit_deep_predictors(EncoderState* s, const ImageView16& image, int32_t rounds) {
  const int32_t order = s->prediction_order;
  const int32_t stride = order + 1;
  const int32_t width = image.width, height = image.height;
  const DeepNeighbours neighbours = deep_neighbours(image, order);
  // Per pixel 1 / sigma, sigma = 1 + a / 8 for the activity a of its
  // neighbours' errors, as the pixel coder weighs them.
  Buffer<float> inverse_sigma;
  allocate_buffer(&inverse_sigma, static_cast<int64_t>(width) * height);
  std::vector<int32_t> ring(3 * (static_cast<size_t>(width) + 3), 0);
  std::vector<double> current_cost(static_cast<size_t>(s->class_count));
  for (int32_t round = 0; round < rounds; ++round) {
    std::fill(ring.begin(), ring.end(), 0);
    // Each class's sum of |e| / sigma under its current predictor, in raster
    // order, beside the weights.
    std::fill(current_cost.begin(), current_cost.end(), 0.0);
    int32_t a[kNeighbourCount];
    for (int32_t y = 0; y < height; ++y) {
      int32_t* error = ring.data() + (y % 3) * (width + 3) + 2;
      const int32_t* above = y >= 1 ? ring.data() + ((y + 2) % 3) * (width + 3) + 2 : nullptr;
      const int32_t* above2 = y >= 2 ? ring.data() + ((y + 1) % 3) * (width + 3) + 2 : nullptr;
      for (int32_t x = 0; x < width; ++x) {
        const int32_t activity = 2 * error[x - 1] + error[x - 2] +
                                 (above ? 2 * above[x] + above[x - 1] + above[x + 1] : 0) + (above2 ? above2[x] : 0);
        const float w = static_cast<float>(1.0 / (1.0 + activity / 8.0));
        inverse_sigma[static_cast<int64_t>(y) * width + x] = w;
        neighbours.fetch(y, x, a);
        const int32_t m = s->pixel_class[y][x];
        error[x] = deep_error(a, s->coefficients[m], order, s->coef_frac_bits, image.maxval,
                              image.pixels[y * image.stride + x]);
        current_cost[static_cast<size_t>(m)] += static_cast<double>(w) * error[x];
      }
    }
    // Each class on its own, its pixels in raster order.
    parallel_for(s->pool, s->class_count, [&](int64_t piece) {
      const int32_t m = static_cast<int32_t>(piece);
      std::vector<double> R(static_cast<size_t>(order) * stride, 0.0);
      int32_t v[kNeighbourCount + 1];
      for (int32_t y = 0; y < height; ++y) {
        const int8_t* classes = s->pixel_class[y];
        for (int32_t x = 0; x < width; ++x) {
          if (classes[x] != m) continue;
          neighbours.fetch(y, x, v);
          v[order] = image.pixels[y * image.stride + x];
          const double w = static_cast<double>(inverse_sigma[static_cast<int64_t>(y) * width + x]);
          const double w2 = w * w;
          for (int32_t i = 0; i < order; ++i) {
            const double wa = w2 * v[i];
            double* row = R.data() + static_cast<size_t>(i) * stride;
            for (int32_t j = i; j <= order; ++j) row[j] += wa * v[j];
          }
        }
      }
      for (int32_t i = 1; i < order; ++i)
        for (int32_t j = 0; j < i; ++j) R[i * stride + j] = R[j * stride + i];
      int32_t fitted[kNeighbourCount];
      solve_and_quantise(R.data(), order, s->coef_frac_bits, fitted);
      // The fit minimises squared errors, the coder's cost grows more like
      // their size: kept only where it lowers the sum of |e| / sigma.
      double cost_fitted = 0.0;
      for (int32_t y = 0; y < height; ++y) {
        const int8_t* classes = s->pixel_class[y];
        for (int32_t x = 0; x < width; ++x) {
          if (classes[x] != m) continue;
          neighbours.fetch(y, x, v);
          const double w = static_cast<double>(inverse_sigma[static_cast<int64_t>(y) * width + x]);
          cost_fitted += w * deep_error(v, fitted, order, s->coef_frac_bits, image.maxval, image.pixels[y * image.stride + x]);
        }
      }
      if (cost_fitted < current_cost[static_cast<size_t>(m)]) std::copy(fitted, fitted + order, s->coefficients[m]);
    });
  }
}

}  // namespace vexa
