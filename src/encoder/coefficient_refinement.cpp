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

// The pixels of the classes, as linear cell indices grouped by class (raster
// order within a class), each with the start of its neighbour offset list.
struct ClassPixels {
  Buffer<int64_t> cells;  // y * width + x
  Buffer<int32_t> lists;
  Buffer<int64_t> start;  // class m owns entries start[m] .. start[m + 1] - 1
};

inline int32_t list_start(const EncoderState* s, int32_t y, int32_t x) {
  return static_cast<int32_t>(s->ref_offsets.list(y, x) - s->ref_offsets.offsets.data());
}

// Lists the pixels of every class (only_class < 0) or of one class.
void collect_class_pixels(const EncoderState* s, int32_t only_class, ClassPixels* out) {
  const int32_t classes = s->class_count;
  allocate_buffer(&out->start, classes + 1);
  Buffer<int64_t> fill;
  allocate_buffer(&fill, classes);
  for (int32_t y = 0; y < s->height; ++y) {
    const int8_t* cls = s->pixel_class[y];
    for (int32_t x = 0; x < s->width; ++x) ++out->start[cls[x] + 1];
  }
  for (int32_t m = 0; m < classes; ++m) {
    if (only_class >= 0 && m != only_class) out->start[m + 1] = 0;
    out->start[m + 1] += out->start[m];
    fill[m] = out->start[m];
  }
  const int64_t total = out->start[classes];
  allocate_buffer(&out->cells, std::max<int64_t>(total, 1));
  allocate_buffer(&out->lists, std::max<int64_t>(total, 1));
  for (int32_t y = 0; y < s->height; ++y) {
    const int8_t* cls = s->pixel_class[y];
    for (int32_t x = 0; x < s->width; ++x) {
      const int32_t m = cls[x];
      if (only_class >= 0 && m != only_class) continue;
      const int64_t at = fill[m]++;
      out->cells[at] = static_cast<int64_t>(y) * s->width + x;
      out->lists[at] = list_start(s, y, x);
    }
  }
}

inline double side_cost(const SideCosts& costs, int32_t position, int32_t value) {
  const int32_t magnitude = std::min(std::abs(value), kMaxCoefficient);
  return costs.coefficient_bits.bits[costs.coef_params[position]][magnitude];
}

// Adds to cost[n] the pixel costs of the listed pixels under candidate n, the
// levels held as they are. The coded value is the pixel's error symbol under
// the candidate's half-pel prediction while error symbols are coded (A < 0:
// by now the range-limited folded error); the model's window term is the same
// for every candidate and left out. Otherwise it is the pixel value in the
// window that the candidate's prediction selects.
void add_pixel_costs(const EncoderState* s, const int64_t* cells, const int32_t* lists, int64_t count,
                     int32_t i, int32_t j, double cost[kCandidates]) {
  const int32_t* samples = s->samples.cells();
  const int32_t* predictions = s->predictions.cells();
  const int8_t* levels = s->pixel_level.cells();
  const int32_t* offsets = s->ref_offsets.offsets.data();
  const int32_t limit = s->prediction_limit, shift = s->coef_frac_bits - 1;
  const bool codes_symbols = !s->codes_pixel_values;
  for (int64_t q = 0; q < count; ++q) {
    const int64_t cell = cells[q];
    const int32_t* offs = offsets + lists[q];
    const int32_t a_i = samples[cell + offs[i]], a_j = samples[cell + offs[j]];
    const int32_t p = predictions[cell], value = samples[cell];
    const ProbModel* model = s->level_model[levels[cell]];
    if (codes_symbols) {
      const int32_t* symbol_of = s->error_symbol_table[value];
      const float* bits = model->bit_cost;
      for (int32_t n = 0; n < kCandidates; ++n) {
        const int32_t pn = clamp_prediction(p + kSteps.di[n] * a_i + kSteps.dj[n] * a_j, limit);
        cost[n] += bits[symbol_of[pn >> shift]];
      }
    } else {
      for (int32_t n = 0; n < kCandidates; ++n) {
        const int32_t pn = clamp_prediction(p + kSteps.di[n] * a_i + kSteps.dj[n] * a_j, limit);
        cost[n] += model_pixel_cost(s, model, pn, value);
      }
    }
  }
}

void refine_listed_pair(EncoderState* s, const SideCosts& costs, const int64_t* cells, const int32_t* lists,
                        int64_t count, int32_t m, int32_t i, int32_t j) {
  int32_t* coefs = s->coefficients[m];
  const int32_t ci = coefs[i], cj = coefs[j];
  double cost[kCandidates];
  for (int32_t n = 0; n < kCandidates; ++n)
    cost[n] = side_cost(costs, i, ci + kSteps.di[n]) + side_cost(costs, j, cj + kSteps.dj[n]);
  add_pixel_costs(s, cells, lists, count, i, j, cost);

  // Start from the unchanged candidate: it wins every tie with it, and other
  // ties keep the lowest n.
  int32_t best = kUnchanged;
  for (int32_t n = 0; n < kCandidates; ++n)
    if (cost[n] < cost[best]) best = n;
  const int32_t ni = std::clamp(ci + kSteps.di[best], -kMaxCoefficient, kMaxCoefficient);
  const int32_t nj = std::clamp(cj + kSteps.dj[best], -kMaxCoefficient, kMaxCoefficient);
  if (ni == ci && nj == cj) return;

  // Predictions follow by the two changed terms; error symbols, contexts and
  // levels wait for the refresh at the end of the pass.
  const int32_t di = ni - ci, dj = nj - cj;
  const int32_t* samples = s->samples.cells();
  const int32_t* offsets = s->ref_offsets.offsets.data();
  int32_t* predictions = s->predictions.cells();
  for (int64_t q = 0; q < count; ++q) {
    const int64_t cell = cells[q];
    const int32_t* offs = offsets + lists[q];
    predictions[cell] += di * samples[cell + offs[i]] + dj * samples[cell + offs[j]];
  }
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
  refine_listed_pair(s, costs, pixels.cells.data() + first, pixels.lists.data() + first,
                     pixels.start[m + 1] - first, m, i, j);
}

double refine_coefficients(EncoderState* s, const SideCosts& costs, RefinementRandom* rng) {
  const int32_t order = s->prediction_order;
  // With one coefficient there is no pair of distinct positions.
  if (order > 1) {
    // One list of every class's pixels per call, so that each pair visits
    // only its own class's pixels instead of the whole image.
    ClassPixels pixels;
    collect_class_pixels(s, -1, &pixels);
    for (int32_t m = 0; m < s->class_count; ++m) {
      const int64_t first = pixels.start[m];
      const int64_t count = pixels.start[m + 1] - first;
      for (int32_t pair = 0; pair < order; ++pair) {
        int32_t i, j;
        do {
          i = draw_random(rng) * order / 32768;
          j = draw_random(rng) * order / 32768;
        } while (i == j);
        refine_listed_pair(s, costs, pixels.cells.data() + first, pixels.lists.data() + first, count, m, i, j);
      }
    }
  }
  compute_predictions(s);
  return refresh_contexts_and_cost(s);
}

}  // namespace vexa
