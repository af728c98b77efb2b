#include "common/probability_model.h"

#include <cmath>

namespace vexa {

// Width sigma of each context level, in pixels. The Huffman tables are wider:
// a prefix code cannot spend less than one bit on a symbol, so narrow levels
// gain nothing there.
const double kModelWidthsRange[kLevelCount] = {
    0.15, 0.26, 0.38, 0.57, 0.83, 1.18, 1.65, 2.31,
    3.22, 4.47, 6.19, 8.55, 11.8, 16.27, 22.42, 30.89,
};
const double kModelWidthsHuffman[kLevelCount] = {
    0.85, 1.15, 1.5, 1.9, 2.55, 3.3, 4.25, 5.6,
    7.15, 9.2, 12.05, 15.35, 19.95, 25.85, 32.95, 44.05,
};

// Lanczos approximation (gamma = 5, six terms). Every operation is spelled out
// in its order of evaluation: the model frequencies of both programs depend on
// the last bits of the result.
double log_gamma(double x) {
  double t = x + 5.5;
  t = t - (x + 0.5) * std::log(t);
  double s = 1.000000000190015 + 76.18009172947146 / (x + 1) - 86.50532032941678 / (x + 2) +
             24.01409824083091 / (x + 3) - 1.231739572450155 / (x + 4) +
             0.001208650973866179 / (x + 5) - 5.395239384953e-06 / (x + 6);
  return std::log(2.5066282746310007 * s / x) - t;
}

void fill_shape_models(ProbModel* first, double* work, int32_t submodels, int32_t shapes,
                       int32_t centre, int32_t shape_index, double sigma) {
  const int32_t symbol_count = first->symbol_count;
  // A folded symbol k lies about k/2 from the prediction, so the one-sided
  // model spreads over twice as many symbols.
  const double width = centre > 0 ? sigma : 2.0 * sigma;
  const double beta = shape_index < 0 ? 2.0 : 3.2 * (shape_index + 1) / shapes;
  // Scale that gives exp(-(eta |e| / width)^beta) the standard deviation `width`.
  const double eta = std::exp(0.5 * (log_gamma(3.0 / beta) - log_gamma(1.0 / beta)));

  const int32_t n_total = symbol_count * submodels;
  const int32_t c = centre * submodels;
  const double g = eta / width;
  const double u = 1.0 / submodels;

  if (centre == 0) {
    for (int32_t n = 0; n < n_total; ++n) work[n] = std::exp(-std::pow((n * u) * g, beta));
  } else {
    // Density at the bin edges right of the centre, mirrored to the left, then
    // each fine bin gets the sum of its two edges; the centre bin, which holds
    // the peak, gets the two-panel trapezoid mean instead.
    const double offset = 0.5 - c;
    for (int32_t n = c; n < n_total; ++n) work[n + 1] = std::exp(-std::pow(((n + offset) * u) * g, beta));
    for (int32_t k = 0; k <= c; ++k) work[c - k] = work[c + 1 + k];
    for (int32_t n = 0; n < n_total; ++n)
      work[n] = n == c ? (work[c] + work[c + 1] + 2.0) * 0.5 : work[n] + work[n + 1];
  }

  const double budget = static_cast<double>(kFrequencyBudget - static_cast<uint32_t>(symbol_count));
  for (int32_t i = 0; i < submodels; ++i) {
    ProbModel* r = first + i;
    double s = 0.0;
    for (int32_t k = 0; k < symbol_count; ++k) s += work[i + k * submodels];
    const double factor = budget / s + 1e-8;
    // The +1 keeps every frequency at least 1 where the density underflows.
    r->cum_freqs[0] = 0;
    for (int32_t k = 0; k < symbol_count; ++k) {
      r->freqs[k] = static_cast<uint32_t>(std::nearbyint(work[i + k * submodels] * factor + 1.0));
      r->cum_freqs[k + 1] = r->cum_freqs[k] + r->freqs[k];
    }
  }
}

void create_model_set(ModelSet* set, int32_t levels, int32_t shapes, int32_t accuracy,
                      const int32_t* chosen_shape, const double* widths, int32_t value_count) {
  const bool two_sided = accuracy >= 0;
  const int32_t submodels = two_sided ? 1 << accuracy : 1;
  const int32_t symbol_count = two_sided ? 2 * value_count - 1 : value_count;
  const int32_t centre = two_sided ? value_count - 1 : 0;
  const int32_t columns = chosen_shape ? 1 : shapes;
  const bool with_costs = chosen_shape == nullptr;

  set->levels = levels;
  set->columns = columns;
  set->submodels = submodels;
  set->symbol_count = symbol_count;
  set->value_count = value_count;
  set->accuracy = accuracy;

  const int64_t count = static_cast<int64_t>(levels) * columns * submodels;
  const int64_t freq_stride = 2 * static_cast<int64_t>(symbol_count) + 1;
  const int64_t cost_stride = symbol_count + (two_sided ? value_count : 1);
  allocate_buffer(&set->records, count);
  allocate_buffer(&set->freq_storage, count * freq_stride);
  if (with_costs) allocate_buffer(&set->cost_storage, count * cost_stride);

  // Records in [level][column][sub-model] order, each with its own slices.
  for (int64_t r = 0; r < count; ++r) {
    ProbModel* model = &set->records[r];
    model->symbol_count = symbol_count;
    model->column = static_cast<int32_t>((r / submodels) % columns);
    model->freqs = set->freq_storage.data() + r * freq_stride;
    model->cum_freqs = model->freqs + symbol_count;
    if (with_costs) {
      model->bit_cost = set->cost_storage.data() + r * cost_stride;
      model->window_bits = model->bit_cost + symbol_count;
    }
  }

  Buffer<double> work;
  allocate_buffer(&work, static_cast<int64_t>(symbol_count) * submodels + 1);
  for (int32_t level = 0; level < levels; ++level) {
    for (int32_t column = 0; column < columns; ++column) {
      int32_t shape_index = chosen_shape ? chosen_shape[level] : (shapes >= 2 ? column : -1);
      fill_shape_models(set->entry(level, column), work.data(), submodels, shapes, centre, shape_index,
                        widths[level]);
    }
  }
}

}  // namespace vexa
