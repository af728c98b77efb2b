#include "encoder/threshold_optimisation.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/buffer.h"
#include "common/prediction.h"
#include "encoder/cost_model.h"

namespace vexa {

namespace {

constexpr int32_t kPositions = kThresholdTop + 1;  // prefix positions 0..513

// Level j for every end position i when the threshold costs are all zero:
// each candidate is then exactly D_{j-1}(k) - F[j][k], a value that does not
// depend on i, and the candidate order (k = i first, then 0..i-1, a later one
// winning only when strictly smaller) picks the first minimum of 0..i-1 if it
// is strictly below the value at i, else i itself. A running minimum gives
// the same choice as the full scan in one pass.
void place_level_without_side_costs(double* D, const double* Fj, int32_t* start, int32_t top) {
  double H[kPositions];
  for (int32_t k = 0; k <= top; ++k) H[k] = D[k] - Fj[k];
  // first_min[i] = position of the first minimum of H[0..i-1], and
  // min_value[i] its value (kept in a register while scanning: a load
  // through the position would lengthen the chain of comparisons).
  int32_t first_min[kPositions];
  double min_value[kPositions];
  int32_t best = 0;
  double best_value = H[0];
  for (int32_t i = 1; i <= top; ++i) {
    if (H[i - 1] < best_value) {
      best = i - 1;
      best_value = H[i - 1];
    }
    first_min[i] = best;
    min_value[i] = best_value;
  }
  for (int32_t i = top; i >= 0; --i) {
    int32_t k = (i > 0 && min_value[i] < H[i]) ? first_min[i] : i;
    start[i] = k;
    D[i] = H[k] + Fj[i];
  }
}

}  // namespace

// The general step: every candidate k of every end position i.
void place_threshold_level_plain(double* D, const double* Fj, const double* tc, const int32_t* start_prev,
                                 int32_t* start, int32_t top, int32_t bottom) {
  // Parts of a candidate that do not depend on i, kept apart so that the sum
  // is formed in the order D - F + tc(i - k) + tc(k - start).
  double H[kPositions];
  double prev_width_cost[kPositions];
  for (int32_t k = 0; k <= top; ++k) {
    H[k] = D[k] - Fj[k];
    prev_width_cost[k] = tc[k - start_prev[k]];
  }
  // i runs downwards, so every D[k] with k <= i is still the previous level's.
  for (int32_t i = top; i >= bottom; --i) {
    int32_t best_k = i;
    double best = H[i] + tc[0] + prev_width_cost[i];
    for (int32_t k = 0; k < i; ++k) {
      double cand = H[k] + tc[i - k] + prev_width_cost[k];
      if (cand < best) {
        best = cand;
        best_k = k;
      }
    }
    start[i] = best_k;
    D[i] = best + Fj[i];
  }
}

// The same choices as the plain step, in two passes over the candidates of
// each i: the smallest candidate below i (a minimum, which does not depend
// on the order it is taken in), then the first k that reaches it, which is
// the one the plain step's strict "smaller than the best so far" keeps. A
// NaN candidate is never taken by either. Each candidate is the same sum,
// formed in the same order; tc is read reversed so that tc(i - k) runs
// forwards with k.
//
// The threshold costs of a geometric model end in a run of equal values
// (every difference of frequency 1 costs the same): from the width `flat`
// on, tc(d) has the bits of tc(top). A candidate k <= i - flat is then
// H[k] + tc(top) + prev_width_cost[k], the same sum for every i, and the
// first minimum of those is kept as a running prefix minimum; only the
// flat - 1 candidates nearest to i are priced for each i.
void place_threshold_level(double* D, const double* Fj, const double* tc, const int32_t* start_prev, int32_t* start,
                           int32_t top, int32_t bottom) {
  double H[kPositions];
  double prev_width_cost[kPositions];
  double reversed[kPositions];  // reversed[top - d] = tc[d]
  for (int32_t k = 0; k <= top; ++k) {
    H[k] = D[k] - Fj[k];
    prev_width_cost[k] = tc[k - start_prev[k]];
    reversed[top - k] = tc[k];
  }
  int32_t flat = top + 1;  // no candidate is far
  while (flat > 1 && std::memcmp(&tc[flat - 1], &tc[top], sizeof(double)) == 0) --flat;
  // far_min[p] and far_first[p]: the least candidate of 0..p at the flat
  // cost, and the first k that has it (-1 while none is below +infinity).
  double far_min[kPositions];
  int32_t far_first[kPositions];
  {
    double least = std::numeric_limits<double>::infinity();
    int32_t first = -1;
    for (int32_t k = 0; k + flat <= top; ++k) {
      const double cand = H[k] + tc[top] + prev_width_cost[k];
      if (cand < least) {
        least = cand;
        first = k;
      }
      far_min[k] = least;
      far_first[k] = first;
    }
  }
  for (int32_t i = top; i >= bottom; --i) {
    const double* w = reversed + (top - i);  // w[k] = tc[i - k]
    const double own = H[i] + tc[0] + prev_width_cost[i];
    const int32_t far_end = i - flat;  // candidates 0..far_end are far
    const int32_t near = far_end >= 0 ? far_end + 1 : 0;
    double smallest = far_end >= 0 ? far_min[far_end] : std::numeric_limits<double>::infinity();
    int32_t k = near;
#if defined(__SSE2__)
    __m128d m0 = _mm_set1_pd(smallest), m1 = m0;
    for (; k + 4 <= i; k += 4) {
      const __m128d c0 = _mm_add_pd(_mm_add_pd(_mm_loadu_pd(H + k), _mm_loadu_pd(w + k)),
                                    _mm_loadu_pd(prev_width_cost + k));
      const __m128d c1 = _mm_add_pd(_mm_add_pd(_mm_loadu_pd(H + k + 2), _mm_loadu_pd(w + k + 2)),
                                    _mm_loadu_pd(prev_width_cost + k + 2));
      // minpd gives its second operand unless the first is smaller, so a
      // NaN candidate leaves the running minimum as it was.
      m0 = _mm_min_pd(c0, m0);
      m1 = _mm_min_pd(c1, m1);
    }
    const __m128d m = _mm_min_pd(m0, m1);
    double lanes[2];
    _mm_storeu_pd(lanes, m);
    smallest = lanes[0] < lanes[1] ? lanes[0] : lanes[1];
#endif
    for (; k < i; ++k) {
      const double cand = H[k] + w[k] + prev_width_cost[k];
      if (cand < smallest) smallest = cand;
    }
    int32_t best_k = i;
    double best = own;
    if (smallest < own) {
      if (far_end >= 0 && far_min[far_end] == smallest) {
        best_k = far_first[far_end];
        best = far_min[far_end];
      } else {
        for (k = near; k < i; ++k) {
          const double cand = H[k] + w[k] + prev_width_cost[k];
          if (cand == smallest) {
            best_k = k;
            best = cand;
            break;
          }
        }
      }
    }
    start[i] = best_k;
    D[i] = best + Fj[i];
  }
}

namespace {

bool all_zero(const double* tc) {
  for (int32_t d = 0; d < kPositions; ++d)
    if (tc[d] != 0.0) return false;
  return true;
}

}  // namespace

void optimise_class_thresholds(const double* F, const double* tc, int32_t t[kLevelCount]) {
  double D[kPositions];
  int32_t start[kLevelCount][kPositions];
  for (int32_t i = 0; i < kPositions; ++i) {
    D[i] = F[i];
    start[0][i] = 0;
  }
  const bool free_thresholds = all_zero(tc);
  for (int32_t j = 1; j < kLevelCount; ++j) {
    const double* Fj = F + static_cast<int64_t>(j) * kPositions;
    // The last level always ends at 513; only that end position is needed.
    const int32_t bottom = j == kLevelCount - 1 ? kThresholdTop : 0;
    if (free_thresholds && bottom == 0) {
      place_level_without_side_costs(D, Fj, start[j], kThresholdTop);
    } else {
      place_threshold_level(D, Fj, tc, start[j - 1], start[j], kThresholdTop, bottom);
    }
  }
  int32_t i = kThresholdTop;
  for (int32_t j = kLevelCount - 1; j >= 1; --j) {
    i = start[j][i];
    t[j - 1] = i;
  }
  t[kLevelCount - 1] = kThresholdTop;
}

namespace {

// A pass over the image that sums pixels into a table of cells (a class's
// contexts, or levels), each cell in raster order, on several threads: every
// cell has one owner among the pieces, and a band of rows at a time, the
// rows' pixels are first sorted by owner (each owner's in raster order),
// then every piece walks its own pixels of the band. So each cell still sees
// its pixels in the order of a pass on one thread, and no piece scans the
// pixels of the others.
struct OwnedBand {
  int32_t owners = 0, width = 0, y0 = 0, rows = 0;
  Buffer<uint16_t> columns;  // row r's pixels of owner k at columns[r * width + from[r * (owners + 1) + k] ...]
  Buffer<uint16_t> from;     // per row, the start of every owner's pixels and the end
};

// Band rows per thread: small enough for the band to stay in cache, large
// enough that each piece has a good share of pixels in it.
constexpr int32_t kBandRowsPerThread = 16;

void create_owned_band(OwnedBand* b, const EncoderState* s, int32_t owners) {
  b->owners = owners;
  b->width = s->params.width;
  const int32_t rows = std::min(s->params.height, kBandRowsPerThread * pool_size(s->pool));
  allocate_buffer(&b->columns, static_cast<int64_t>(rows) * b->width);
  allocate_buffer(&b->from, static_cast<int64_t>(rows) * (owners + 1));
}

// Sorts the pixels of rows y0.. of the band by owner(y, x), on the threads.
template <typename Owner>
void sort_band(OwnedBand* b, const EncoderState* s, int32_t y0, const Owner& owner) {
  b->y0 = y0;
  b->rows = std::min(static_cast<int32_t>(b->from.size / (b->owners + 1)), s->params.height - y0);
  parallel_for(s->pool, b->rows, [&](int64_t r) {
    const int32_t y = y0 + static_cast<int32_t>(r);
    uint16_t* from = b->from.data() + r * (b->owners + 1);
    uint16_t* columns = b->columns.data() + r * b->width;
    std::fill_n(from, b->owners + 1, uint16_t{0});
    for (int32_t x = 0; x < b->width; ++x) ++from[owner(y, x) + 1];
    for (int32_t k = 0; k < b->owners; ++k) from[k + 1] = static_cast<uint16_t>(from[k + 1] + from[k]);
    // A second walk places each pixel after those of its owner before it,
    // counting the owner's start up; the starts are then shifted back.
    for (int32_t x = 0; x < b->width; ++x) columns[from[owner(y, x)]++] = static_cast<uint16_t>(x);
    for (int32_t k = b->owners; k > 0; --k) from[k] = from[k - 1];
    from[0] = 0;
  });
}

// Calls pixel(y, x) for the band's pixels of one owner, in raster order.
template <typename Pixel>
void walk_owned(const OwnedBand& b, int32_t k, const Pixel& pixel) {
  for (int32_t r = 0; r < b.rows; ++r) {
    const uint16_t* from = b.from.data() + static_cast<int64_t>(r) * (b.owners + 1);
    const uint16_t* columns = b.columns.data() + static_cast<int64_t>(r) * b.width;
    for (int32_t i = from[k]; i < from[k + 1]; ++i) pixel(b.y0 + r, columns[i]);
  }
}

// The classes whose sums are gathered in one pass over the image: the sums
// of 16 classes take 1 MB; more classes take more passes (each cell's sum is
// the same whatever the group).
constexpr int32_t kClassesPerGather = 16;

}  // namespace

double tune_thresholds(EncoderState* s, const SideCosts& costs) {
  const int32_t classes = s->params.class_count;
  const Array2D<int16_t>& coded = coded_values(s);

  // Costs of every pixel at all 16 levels, gathered into the pixel's class:
  // acc[m - first][c + 1][u] for the group of classes from `first`.
  // Each cell is owned by one piece, the contexts of a class dealt out in
  // bands of 32, so that the pieces get about as many pixels whatever the
  // classes' sizes, and neighbouring pixels (of near contexts) mostly have
  // the same owner. Each piece scans every pixel for its own: the scan costs
  // little beside the 16 costs of a pixel (a piece for each level, or the
  // pixels sorted by owner first, measured slower).
  const int32_t group = std::min(classes, kClassesPerGather);
  const int64_t group_cells = static_cast<int64_t>(group) * kPositions * kLevelCount;
  Buffer<double> acc;
  allocate_buffer(&acc, group_cells);
  const int32_t cell_pieces = pool_size(s->pool) == 1 ? 1 : std::min(classes * kPositions, 2 * pool_size(s->pool));
  // On one thread its one piece owns every cell.
  Buffer<uint16_t> owner;
  if (cell_pieces > 1) {
    allocate_buffer(&owner, static_cast<int64_t>(classes) * kPositions);
    for (int32_t m = 0; m < classes; ++m)
      for (int32_t c = 0; c < kPositions; ++c) owner[m * kPositions + c] = static_cast<uint16_t>((m + c / 32) % cell_pieces);
  }
  const double* tc = costs.threshold_bits;
  for (int32_t first = 0; first < classes; first += group) {
    const int32_t last = std::min(classes, first + group);
    if (first > 0) std::memset(acc.data(), 0, static_cast<size_t>(group_cells) * sizeof(double));
    parallel_for(s->pool, cell_pieces, [&](int64_t piece) {
      for (int32_t y = 0; y < s->params.height; ++y) {
        const int8_t* cls = s->pixel_class[y];
        const uint16_t* ctx = s->contexts[y];
        const PredictionRow pred = prediction_row(s, y);
        const int16_t* val = coded[y];
        for (int32_t x = 0; x < s->params.width; ++x) {
          if (cls[x] < first || cls[x] >= last || (cell_pieces > 1 && owner[cls[x] * kPositions + ctx[x]] != piece))
            continue;
          const int32_t p = pred[x];
          const int32_t v = val[x];
          float cost[kLevelCount];
          for (int u = 0; u < kLevelCount; ++u) cost[u] = model_pixel_cost(s, s->level_model[u], p, v);
          double* cell = acc.data() + (static_cast<int64_t>(cls[x] - first) * kPositions + ctx[x] + 1) * kLevelCount;
          for (int u = 0; u < kLevelCount; ++u) cell[u] += cost[u];
        }
      }
    });

    // Per class: transpose into prefix rows F[u][i], then the programme.
    parallel_for(s->pool, last - first, [&](int64_t i_class) {
      const int64_t m = first + i_class;
      Buffer<double> F;
      allocate_buffer(&F, static_cast<int64_t>(kLevelCount) * kPositions);
      const double* a = acc.data() + i_class * kPositions * kLevelCount;
      for (int u = 0; u < kLevelCount; ++u) {
        double* row = F.data() + static_cast<int64_t>(u) * kPositions;
        row[0] = a[u];
        for (int32_t i = 1; i < kPositions; ++i) row[i] = a[static_cast<int64_t>(i) * kLevelCount + u] + row[i - 1];
      }
      optimise_class_thresholds(F.data(), tc, s->thresholds[m]);
      build_level_of_context(s->thresholds[m], s->level_of_context[m]);
    });
  }

  // The new levels follow from the new rows.
  s->levels_known = true;
  const bool choose_models = s->stage == 2 && s->params.shape_count > 1;
  if (!choose_models) return image_cost(s);

  // T[u][v]: the cost of level u's pixels under shape v, each owned by a
  // piece of its own.
  const int32_t shapes = s->params.shape_count;
  // The models of every shape of the levels that have pixels.
  bool used[kLevelCount] = {};
  for (int32_t y = 0; y < s->params.height; ++y) {
    const LevelRow lvl = level_row(s, y);
    for (int32_t x = 0; x < s->params.width; ++x) used[lvl[x]] = true;
  }
  for (int32_t u = 0; u < kLevelCount; ++u)
    if (used[u])
      for (int32_t v = 0; v < shapes; ++v) ensure_models(&s->model_set, u, v);
  Buffer<double> shape_cost;
  allocate_buffer(&shape_cost, static_cast<int64_t>(kLevelCount) * shapes);
  if (pool_size(s->pool) == 1) {
    for (int32_t y = 0; y < s->params.height; ++y) {
      const PredictionRow pred = prediction_row(s, y);
      const int16_t* val = coded[y];
      const LevelRow lvl = level_row(s, y);
      for (int32_t x = 0; x < s->params.width; ++x) {
        const int32_t level = lvl[x];
        const int32_t p = pred[x];
        double* t = shape_cost.data() + static_cast<int64_t>(level) * shapes;
        for (int32_t v = 0; v < shapes; ++v) t[v] += model_pixel_cost(s, s->model_set.entry(level, v), p, val[x]);
      }
    }
  } else {
    // The band sorted by level; the pieces are the cells, level by shape.
    OwnedBand band;
    create_owned_band(&band, s, kLevelCount);
    for (int32_t y0 = 0; y0 < s->params.height; y0 += band.rows) {
      sort_band(&band, s, y0, [&](int32_t y, int32_t x) { return level_row(s, y)[x]; });
      parallel_for(s->pool, static_cast<int64_t>(kLevelCount) * shapes, [&](int64_t cell) {
        const int32_t level = static_cast<int32_t>(cell / shapes), v = static_cast<int32_t>(cell % shapes);
        const ProbModel* model = s->model_set.entry(level, v);
        double t = shape_cost[cell];
        walk_owned(band, level, [&](int32_t y, int32_t x) {
          t += model_pixel_cost(s, model, prediction_row(s, y)[x], coded[y][x]);
        });
        shape_cost[cell] = t;
      });
    }
  }

  double total = 0.0;
  for (int u = 0; u < kLevelCount; ++u) {
    const double* t = shape_cost.data() + static_cast<int64_t>(u) * shapes;
    int32_t best = 0;
    for (int32_t v = 1; v < shapes; ++v)
      if (t[v] < t[best]) best = v;
    ensure_models(&s->model_set, u, best);  // a level without pixels takes shape 0
    s->level_model[u] = s->model_set.entry(u, best);
    total += t[best];
  }
  return total;
}

}  // namespace vexa
