#include "encoder/predictor_design.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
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

// A product is at most 255 * 255 = 65025, so the 32-bit sums of one bucket
// cannot overflow.
static_assert(int64_t{kBucketLength} * 255 * 255 <= INT32_MAX, "bucket sums must fit in 32 bits");
// The values of reference planes reach kMaxSearchedReference.
static_assert(int64_t{kBucketLength} * kMaxSearchedReference * kMaxSearchedReference <= INT32_MAX,
              "bucket sums must fit in 32 bits");

struct LevelBuckets {
  int32_t rows = 0;          // K + 1: the neighbours, then the pixel's sample
  int32_t padded_rows = 0;   // rows rounded up to a multiple of kProductRowGroup
  int32_t bucket_count = 0;  // kLevelCount, or 1 when all weights are equal
  Buffer<int16_t> samples;   // per bucket padded_rows x kRowStride, zero beyond `rows`
  Buffer<int64_t> totals;    // per bucket padded_rows x padded_rows, upper triangle summed
  int32_t count[kLevelCount] = {};  // pixels waiting in each bucket
  bool used[kLevelCount] = {};      // bucket received pixels of the current class
};

// The totals alone, for adding up the totals of several buckets' sets.
void create_level_totals(LevelBuckets* lb, int32_t order, bool equal_weights) {
  lb->rows = order + 1;
  lb->padded_rows = (lb->rows + kProductRowGroup - 1) / kProductRowGroup * kProductRowGroup;
  lb->bucket_count = equal_weights ? 1 : kLevelCount;
  allocate_buffer(&lb->totals, static_cast<int64_t>(lb->bucket_count) * lb->padded_rows * lb->padded_rows);
}

void create_level_buckets(LevelBuckets* lb, int32_t order, bool equal_weights) {
  create_level_totals(lb, order, equal_weights);
  allocate_buffer(&lb->samples, static_cast<int64_t>(lb->bucket_count) * lb->padded_rows * kRowStride);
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
  const int32_t order = s->params.prediction_order;
  const LevelRow levels = level_row(s, y);
  const int16_t* cell = s->samples[y] + x0;
  int32_t bucket[8];
  int16_t* column[8];  // where value k of pixel g goes: column[g][k * kRowStride]
  for (int32_t g = 0; g < 8; ++g) {
    bucket[g] = lb->bucket_count == 1 ? 0 : levels[x0 + g];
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
      const int16_t* src = cell + offs[k];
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

// Adds the runs of class m in rows y0..y1-1 to the buckets and sums what
// is left in them: the totals then hold those pixels' exact sums.
void accumulate_rows(const EncoderState* s, int32_t m, int32_t y0, int32_t y1, LevelBuckets* lb) {
  // Stage-1 classes are made of aligned 8 x 8 blocks: each aligned run of 8
  // pixels of a row has one class, so a pixel of another class skips its
  // whole run.
  for (int32_t y = y0; y < y1; ++y) {
    const int8_t* cls = s->pixel_class[y];
    for (int32_t x0 = 0; x0 < s->params.width; x0 += 8)
      if (cls[x0] == m) add_run(s, lb, y, x0);
  }
  for (int32_t u = 0; u < lb->bucket_count; ++u) {
    if (lb->count[u] > 0) sum_bucket(lb, u, lb->count[u]);
    lb->count[u] = 0;
  }
}

// Adds the totals of `from` to those of `to` (exact: 64-bit integers).
void add_totals(const LevelBuckets& from, LevelBuckets* to) {
  const int64_t cells = static_cast<int64_t>(from.padded_rows) * from.padded_rows;
  for (int32_t u = 0; u < from.bucket_count; ++u) {
    if (!from.used[u]) continue;
    const int64_t* a = from.totals.data() + u * cells;
    int64_t* b = to->totals.data() + u * cells;
    for (int64_t i = 0; i < cells; ++i) b[i] += a[i];
    to->used[u] = true;
  }
}

// Weighted normal equations from the totals into `matrix` (K rows of K + 1:
// R in columns 0..K-1, b in column K), upper triangle of R only; the totals
// are cleared on the way.
void normal_equations_from_totals(int32_t order, const double level_weight[kLevelCount], LevelBuckets* lb,
                                  double* matrix) {
  // R and b in double, level by level.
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
  double residual[kMaxTaps];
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

void damp_reference_taps(double* matrix, int32_t order, int32_t reference_planes) {
  const int32_t stride = order + 1;
  for (int32_t i = order - reference_planes * kReferenceTaps; i < order; ++i)
    matrix[static_cast<int64_t>(i) * stride + i] *= 1.0 + 1.0 / 1024;
}

void solve_and_quantise(double* matrix, int32_t order, int32_t frac_bits, int32_t* coefs) {
  const int32_t stride = order + 1;
  int32_t row_of[kMaxTaps];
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

  double scaled[kMaxTaps];
  const double unit = std::ldexp(1.0, frac_bits);
  for (int32_t i = 0; i < order; ++i) {
    double x = std::fabs(at(row_of[i], i)) > kPivotFloor ? at(row_of[i], order) : 0.0;
    scaled[i] = x * unit;
  }
  quantise_coefficients(scaled, order, coefs);
}

double fit_predictors(EncoderState* s, bool mmse) {
  const int32_t order = s->params.prediction_order;
  const int32_t stride = order + 1;
  double level_weight[kLevelCount];
  for (int u = 0; u < kLevelCount; ++u) {
    double sigma = s->model_widths[u];
    level_weight[u] = mmse ? 1.0 : 1.0 / (sigma * sigma);
  }

  // Each class is designed on its own, from the exact sums over its pixels.
  // On several threads a class of many pixels is split into bands of rows
  // of about as many pixels, each summed by a piece of its own (the largest
  // pieces first) and added into the class's totals, exact integers, so that
  // the sums and the predictors are the same whatever the split; the last
  // piece of a class to finish solves it.
  const int32_t classes = s->params.class_count;
  const int32_t threads = pool_size(s->pool);
  struct Piece {
    int32_t m, y0, y1;
    int64_t runs;
  };
  std::vector<Piece> pieces;
  if (threads == 1) {
    for (int32_t m = 0; m < classes; ++m) pieces.push_back({m, 0, s->params.height, 0});
  } else {
    const int32_t h = s->params.height;
    std::vector<int32_t> row_runs(static_cast<size_t>(classes) * h, 0);
    parallel_for(s->pool, h, [&](int64_t y) {
      const int8_t* cls = s->pixel_class[y];
      for (int32_t x0 = 0; x0 < s->params.width; x0 += 8) ++row_runs[static_cast<size_t>(cls[x0]) * h + y];
    });
    const int64_t target = std::max<int64_t>(1, static_cast<int64_t>(h) * ((s->params.width + 7) / 8) / (4 * threads));
    for (int32_t m = 0; m < classes; ++m) {
      int32_t y0 = 0;
      int64_t runs = 0;
      for (int32_t y = 0; y < h; ++y) {
        runs += row_runs[static_cast<size_t>(m) * h + y];
        if (runs >= target || y == h - 1) {
          pieces.push_back({m, y0, y + 1, runs});
          y0 = y + 1;
          runs = 0;
        }
      }
    }
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.runs > b.runs; });
  }
  std::vector<int32_t> left(static_cast<size_t>(classes), 0);  // pieces of each class not yet added
  for (const Piece& p : pieces) ++left[static_cast<size_t>(p.m)];
  std::vector<LevelBuckets> class_totals(static_cast<size_t>(classes));
  std::vector<std::mutex> class_locks(static_cast<size_t>(classes));
  parallel_for(s->pool, static_cast<int64_t>(pieces.size()), [&](int64_t i) {
    const Piece& piece = pieces[static_cast<size_t>(i)];
    const size_t m = static_cast<size_t>(piece.m);
    LevelBuckets buckets;
    create_level_buckets(&buckets, order, mmse);
    accumulate_rows(s, piece.m, piece.y0, piece.y1, &buckets);
    LevelBuckets* totals = &buckets;
    {
      std::lock_guard<std::mutex> hold(class_locks[m]);
      if (--left[m] > 0 || class_totals[m].totals.size > 0) {
        if (class_totals[m].totals.size == 0) create_level_totals(&class_totals[m], order, mmse);
        add_totals(buckets, &class_totals[m]);
        if (left[m] > 0) return;
        totals = &class_totals[m];
      }
    }
    Buffer<double> matrix;
    allocate_buffer(&matrix, static_cast<int64_t>(order) * stride);
    double* R = matrix.data();
    normal_equations_from_totals(order, level_weight, totals, R);
    for (int32_t i = 1; i < order; ++i)
      for (int32_t j = 0; j < i; ++j) R[i * stride + j] = R[j * stride + i];
    solve_and_quantise(R, order, s->params.coef_frac_bits, s->coefficients[piece.m]);
  });

  compute_predictions(s);
  return refresh_contexts_and_cost(s);
}

}  // namespace vexa
