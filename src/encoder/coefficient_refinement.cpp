#include "encoder/coefficient_refinement.h"

#include <algorithm>
#include <cstdlib>

#include "common/prediction.h"
#include "encoder/cost_model.h"

namespace vexa {

namespace {

constexpr int32_t kCandidates = 33;
constexpr int32_t kUnchanged = 16;  // t = 5, s = 1: both coefficients as they are

// Candidate n = 3t + s moves the coefficients by (t - 5, 6 - t - s): the first
// runs from -5 to +5, and their sum is +1, 0 or -1.
struct CandidateSteps {
  int32_t di[kCandidates];
  int32_t dj[kCandidates];
};

constexpr CandidateSteps make_candidate_steps() {
  CandidateSteps steps{};
  for (int32_t t = 0; t <= 10; ++t)
    for (int32_t s = 0; s <= 2; ++s) {
      steps.di[3 * t + s] = t - 5;
      steps.dj[3 * t + s] = 6 - t - s;
    }
  return steps;
}

constexpr CandidateSteps kSteps = make_candidate_steps();

// The pixels of the classes as row runs grouped by class (raster order within
// a class). Blocks are at least 2 x 2, so there are at most half as many runs
// as pixels, and usually far fewer: a few bytes per pixel at most.
struct ClassRun {
  int32_t y, x0, x1;
};

struct ClassPixels {
  Buffer<ClassRun> runs;
  Buffer<int64_t> start;  // class m owns runs start[m] .. start[m + 1] - 1
};

// Calls f(y, x0, x1, m) for each run of one class in the rows of the map.
template <typename F>
void for_each_run(const EncoderState* s, F f) {
  for (int32_t y = 0; y < s->params.height; ++y) {
    const int8_t* cls = s->pixel_class[y];
    int32_t x0 = 0;
    while (x0 < s->params.width) {
      int32_t x1 = x0 + 1;
      while (x1 < s->params.width && cls[x1] == cls[x0]) ++x1;
      f(y, x0, x1, static_cast<int32_t>(cls[x0]));
      x0 = x1;
    }
  }
}

// Lists the runs of every class (only_class < 0) or of one class.
void collect_class_pixels(const EncoderState* s, int32_t only_class, ClassPixels* out) {
  const int32_t classes = s->params.class_count;
  allocate_buffer(&out->start, classes + 1);
  Buffer<int64_t> fill;
  allocate_buffer(&fill, classes);
  for_each_run(s, [&](int32_t, int32_t, int32_t, int32_t m) { ++out->start[m + 1]; });
  for (int32_t m = 0; m < classes; ++m) {
    if (only_class >= 0 && m != only_class) out->start[m + 1] = 0;
    out->start[m + 1] += out->start[m];
    fill[m] = out->start[m];
  }
  allocate_buffer(&out->runs, std::max<int64_t>(out->start[classes], 1));
  for_each_run(s, [&](int32_t y, int32_t x0, int32_t x1, int32_t m) {
    if (only_class >= 0 && m != only_class) return;
    out->runs[fill[m]++] = ClassRun{y, x0, x1};
  });
}

// Calls f(cell, neighbour offsets) for each pixel of the runs, in their order;
// with row_step > 1 only for rows that are a multiple of it.
template <typename F>
void for_each_pixel(const EncoderState* s, const ClassRun* runs, int64_t count, int32_t row_step, F f) {
  for (int64_t r = 0; r < count; ++r) {
    const ClassRun run = runs[r];
    if (row_step > 1 && run.y % row_step != 0) continue;
    const int64_t row = static_cast<int64_t>(run.y) * s->params.width;
    for (int32_t x = run.x0; x < run.x1; ++x) f(row + x, s->ref_offsets.list(run.y, x));
  }
}

// The raw (unclamped) predictions of the pixels for_each_pixel visits, in
// its order, under class m's coefficients: the refinement moves them by its
// steps and clamps each candidate's own, where the state keeps them clamped.
void raw_predictions(const EncoderState* s, const ClassRun* runs, int64_t count, int32_t row_step, int32_t m,
                     Buffer<int32_t>* raw) {
  int64_t n = 0;
  for_each_pixel(s, runs, count, row_step, [&](int64_t, const int32_t*) { ++n; });
  allocate_buffer(raw, std::max<int64_t>(n, 1));
  const int16_t* samples = s->samples.cells();
  const int32_t* coefs = s->coefficients[m];
  const int32_t order = s->params.prediction_order;
  int64_t i = 0;
  for_each_pixel(s, runs, count, row_step, [&](int64_t cell, const int32_t* offs) {
    int32_t sum = 0;
    for (int32_t k = 0; k < order; ++k) sum += coefs[k] * samples[cell + offs[k]];
    (*raw)[i++] = sum;
  });
}

inline double side_cost(const SideCosts& costs, int32_t position, int32_t value) {
  const int32_t magnitude = std::min(std::abs(value), kMaxCoefficient);
  return costs.coefficient_bits.bits[costs.coef_params[position]][magnitude];
}

// Adds to cost[n] the pixel costs of the runs' pixels under candidate n, the
// levels held as they are; with row_step > 1 only runs of rows that are a
// multiple of it count. The coded value is the pixel's error symbol under the
// candidate's half-pel prediction while error symbols are coded (A < 0: by
// now the range-limited folded error); the model's window term is the same
// for every candidate and left out. Otherwise it is the pixel value in the
// window that the candidate's prediction selects.
void add_pixel_costs(const EncoderState* s, const ClassRun* runs, int64_t count, int32_t row_step, const int32_t* raw,
                     int32_t i, int32_t j, double cost[kCandidates]) {
  const int16_t* samples = s->samples.cells();
  // The levels by cell: the class and context arrays are contiguous as the samples are.
  const int8_t* classes = s->pixel_class.cells();
  const uint16_t* contexts = s->contexts.cells();
  const int32_t limit = s->prediction_limit, shift = s->params.coef_frac_bits - 1;
  const bool codes_symbols = !s->codes_pixel_values;
  int64_t visited = 0;
  for_each_pixel(s, runs, count, row_step, [&](int64_t cell, const int32_t* offs) {
    const int32_t a_i = samples[cell + offs[i]], a_j = samples[cell + offs[j]];
    const int32_t p = raw[visited++], value = samples[cell];
    const ProbModel* model =
        s->level_model[s->levels_known ? s->level_of_context[classes[cell]][contexts[cell]] : 0];
    if (codes_symbols) {
      const float* bits = model->bit_cost;
      for (int32_t n = 0; n < kCandidates; ++n) {
        const int32_t pn = clamp_prediction(p + kSteps.di[n] * a_i + kSteps.dj[n] * a_j, limit);
        cost[n] += bits[error_symbol(s, value, pn >> shift)];
      }
    } else {
      for (int32_t n = 0; n < kCandidates; ++n) {
        const int32_t pn = clamp_prediction(p + kSteps.di[n] * a_i + kSteps.dj[n] * a_j, limit);
        cost[n] += model_pixel_cost(s, model, pn, value);
      }
    }
  });
}

// raw: the pixels' raw predictions (raw_predictions), kept up to date.
void refine_listed_pair(EncoderState* s, const SideCosts& costs, const ClassRun* runs, int64_t count,
                        int32_t row_step, int32_t* raw, int32_t m, int32_t i, int32_t j) {
  int32_t* coefs = s->coefficients[m];
  const int32_t ci = coefs[i], cj = coefs[j];
  double cost[kCandidates];
  for (int32_t n = 0; n < kCandidates; ++n)
    cost[n] = side_cost(costs, i, ci + kSteps.di[n]) + side_cost(costs, j, cj + kSteps.dj[n]);
  if (row_step > 1) {
    // The pixel part is a sample: scaled back to the whole class's weight
    // against the side costs.
    double pixel[kCandidates] = {};
    add_pixel_costs(s, runs, count, row_step, raw, i, j, pixel);
    for (int32_t n = 0; n < kCandidates; ++n) cost[n] += row_step * pixel[n];
  } else {
    add_pixel_costs(s, runs, count, 1, raw, i, j, cost);
  }

  // Start from the unchanged candidate: it wins every tie with it, and other
  // ties keep the lowest n.
  int32_t best = kUnchanged;
  for (int32_t n = 0; n < kCandidates; ++n)
    if (cost[n] < cost[best]) best = n;
  const int32_t ni = std::clamp(ci + kSteps.di[best], -kMaxCoefficient, kMaxCoefficient);
  const int32_t nj = std::clamp(cj + kSteps.dj[best], -kMaxCoefficient, kMaxCoefficient);
  if (ni == ci && nj == cj) return;

  // The raw predictions follow by the two changed terms; the state's
  // predictions, error symbols, contexts and levels wait for the refresh at
  // the end of the pass: only the priced pixels need them before it.
  const int32_t di = ni - ci, dj = nj - cj;
  const int16_t* samples = s->samples.cells();
  int64_t visited = 0;
  for_each_pixel(s, runs, count, row_step, [&](int64_t cell, const int32_t* offs) {
    raw[visited++] += di * samples[cell + offs[i]] + dj * samples[cell + offs[j]];
  });
  coefs[i] = ni;
  coefs[j] = nj;
}

}  // namespace

int32_t draw_random(RefinementRandom* rng) {
  rng->x = rng->x * 214013u + 2531011u;  // modulo 2^32 by unsigned wrap-around
  return static_cast<int32_t>((rng->x >> 16) & 32767u);
}

void refine_coefficient_pair(EncoderState* s, const SideCosts& costs, int32_t m, int32_t i, int32_t j) {
  ClassPixels pixels;
  collect_class_pixels(s, m, &pixels);
  const int64_t first = pixels.start[m];
  const int64_t count = pixels.start[m + 1] - first;
  Buffer<int32_t> raw;
  raw_predictions(s, pixels.runs.data() + first, count, 1, m, &raw);
  refine_listed_pair(s, costs, pixels.runs.data() + first, count, 1, raw.data(), m, i, j);
  // The state's predictions of the class, clamped, as a pass would leave them.
  int64_t visited = 0;
  for_each_pixel(s, pixels.runs.data() + first, count, 1, [&](int64_t cell, const int32_t*) {
    const int32_t y = static_cast<int32_t>(cell / s->params.width), x = static_cast<int32_t>(cell % s->params.width);
    store_predictions(s, y, x, raw.data() + visited++, 1);
  });
}

double refine_coefficients(EncoderState* s, const SideCosts& costs, RefinementRandom* rng,
                           const RefinementSearch& search) {
  const int32_t order = s->params.prediction_order;
  const int32_t pairs = search.pairs > 0 ? std::min(search.pairs, order) : order;
  // With one coefficient there is no pair of distinct positions.
  if (order > 1) {
    // One list of every class's pixels per call, so that each pair visits
    // only its own class's pixels instead of the whole image.
    ClassPixels pixels;
    collect_class_pixels(s, -1, &pixels);
    for (int32_t m = 0; m < s->params.class_count; ++m) {
      const int64_t first = pixels.start[m];
      const int64_t count = pixels.start[m + 1] - first;
      Buffer<int32_t> raw;
      raw_predictions(s, pixels.runs.data() + first, count, search.row_step, m, &raw);
      for (int32_t pair = 0; pair < pairs; ++pair) {
        int32_t i, j;
        do {
          i = draw_random(rng) * order / 32768;
          j = draw_random(rng) * order / 32768;
        } while (i == j);
        refine_listed_pair(s, costs, pixels.runs.data() + first, count, search.row_step, raw.data(), m, i, j);
      }
    }
  }
  compute_predictions(s);
  return refresh_contexts_and_cost(s);
}

}  // namespace vexa
