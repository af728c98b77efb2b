#include "common/probability_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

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

namespace {

// Past an exponent of 800 the density exp(-y) is 0, far below the least
// denormal, and y only grows with n (by far more than pow's rounding), so
// the rest of a row is 0 without its pow and exp: the same bits as computing
// every point (every_point, the tests' oracle), where many narrow models
// spend most of their time.
constexpr double kZeroDensityExponent = 800.0;

// nearbyint in the default rounding mode (to nearest, ties to even) for
// 0 <= x < 2^52: adding 2^52 leaves no fraction bits, so the sum is x rounded
// as nearbyint rounds it, and the subtraction is exact. A call to nearbyint
// is a library call on the baseline x86-64 instruction set.
inline double round_to_integer(double x) {
  constexpr double kShift = 4503599627370496.0;  // 2^52
  return (x + kShift) - kShift;
}

void fill_models(uint32_t* storage, int64_t stride, int32_t symbol_count, double* work, int32_t submodels,
                 int32_t shapes, int32_t centre, int32_t shape_index, double sigma, bool every_point) {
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
  const double limit = every_point ? std::numeric_limits<double>::infinity() : kZeroDensityExponent;

  if (centre == 0) {
    int32_t n = 0;
    for (; n < n_total; ++n) {
      const double y = std::pow((n * u) * g, beta);
      if (y > limit) break;
      work[n] = std::exp(-y);
    }
    for (; n < n_total; ++n) work[n] = 0.0;
  } else {
    // Density at the bin edges right of the centre, mirrored to the left, then
    // each fine bin gets the sum of its two edges; the centre bin, which holds
    // the peak, gets the two-panel trapezoid mean instead.
    const double offset = 0.5 - c;
    int32_t n = c;
    for (; n < n_total; ++n) {
      const double y = std::pow(((n + offset) * u) * g, beta);
      if (y > limit) break;
      work[n + 1] = std::exp(-y);
    }
    for (; n < n_total; ++n) work[n + 1] = 0.0;
    for (int32_t k = 0; k <= c; ++k) work[c - k] = work[c + 1 + k];
    for (int32_t n = 0; n < n_total; ++n)
      work[n] = n == c ? (work[c] + work[c + 1] + 2.0) * 0.5 : work[n] + work[n + 1];
  }

  const double budget = static_cast<double>(kFrequencyBudget - static_cast<uint32_t>(symbol_count));
  if (every_point) {
    for (int32_t i = 0; i < submodels; ++i) {
      uint32_t* freqs = storage + i * stride;
      uint32_t* cum_freqs = freqs + symbol_count;
      double s = 0.0;
      for (int32_t k = 0; k < symbol_count; ++k) s += work[i + k * submodels];
      const double factor = budget / s + 1e-8;
      // The +1 keeps every frequency at least 1 where the density underflows.
      cum_freqs[0] = 0;
      for (int32_t k = 0; k < symbol_count; ++k) {
        const double f = work[i + k * submodels] * factor + 1.0;
        freqs[k] = static_cast<uint32_t>(std::nearbyint(f));
        cum_freqs[k + 1] = cum_freqs[k] + freqs[k];
      }
    }
    return;
  }
  // The same sums and counts: the sub-models' sums run side by side, each
  // still in the order of its symbols, and the running count stays in a
  // register rather than being read back from the row just written.
  constexpr int32_t kMaxSideBySide = 64;
  double sums[kMaxSideBySide];
  for (int32_t i0 = 0; i0 < submodels; i0 += kMaxSideBySide) {
    const int32_t lanes = std::min(kMaxSideBySide, submodels - i0);
    for (int32_t i = 0; i < lanes; ++i) sums[i] = 0.0;
    for (int32_t k = 0; k < symbol_count; ++k) {
      const double* row = work + static_cast<int64_t>(k) * submodels + i0;
      for (int32_t i = 0; i < lanes; ++i) sums[i] += row[i];
    }
    for (int32_t i = 0; i < lanes; ++i) {
      uint32_t* freqs = storage + (i0 + i) * stride;
      uint32_t* cum_freqs = freqs + symbol_count;
      const double factor = budget / sums[i] + 1e-8;
      const double* column = work + i0 + i;
      uint32_t running = 0;
      cum_freqs[0] = 0;
      for (int32_t k = 0; k < symbol_count; ++k) {
        const uint32_t f = static_cast<uint32_t>(round_to_integer(column[static_cast<int64_t>(k) * submodels] * factor + 1.0));
        freqs[k] = f;
        running += f;
        cum_freqs[k + 1] = running;
      }
    }
  }
}

}  // namespace

void fill_shape_models(uint32_t* storage, int64_t stride, int32_t symbol_count, double* work, int32_t submodels,
                       int32_t shapes, int32_t centre, int32_t shape_index, double sigma) {
  fill_models(storage, stride, symbol_count, work, submodels, shapes, centre, shape_index, sigma, false);
}

void fill_shape_models_plain(uint32_t* storage, int64_t stride, int32_t symbol_count, double* work,
                             int32_t submodels, int32_t shapes, int32_t centre, int32_t shape_index, double sigma) {
  fill_models(storage, stride, symbol_count, work, submodels, shapes, centre, shape_index, sigma, true);
}

namespace {

void make_models(ModelSet* set, int32_t level, int32_t column, const int32_t* chosen_shape, int32_t shapes) {
  ShapeKey key;
  key.value_count = set->value_count;
  key.accuracy = set->accuracy;
  key.shape_index = chosen_shape ? chosen_shape[level] : (shapes >= 2 ? column : -1);
  key.shapes = key.shape_index >= 0 ? shapes : 0;  // the Gaussian's shape is that of no family
  key.huffman = set->huffman_costs ? 1 : 0;
  key.costs_only = set->costs_only ? 1 : 0;
  key.sigma_bits = std::bit_cast<uint64_t>(set->widths[static_cast<size_t>(level)]);
  std::shared_ptr<const ShapeModels>& slot = set->shapes[static_cast<size_t>(level) * set->columns + column];
  slot = shape_models(key);
  const ShapeModels& m = *slot;
  ProbModel* first = set->entry(level, column);
  for (int32_t i = 0; i < set->submodels; ++i) {
    first[i].freqs = set->costs_only ? nullptr : m.freqs(i);
    first[i].cum_freqs = set->costs_only ? nullptr : m.cum_freqs(i);
    if (set->with_costs) attach_costs(set, first + i);
  }
}

}  // namespace

void create_model_set(ModelSet* set, int32_t levels, int32_t shapes, int32_t accuracy,
                      const int32_t* chosen_shape, const double* widths, int32_t value_count,
                      bool huffman_costs, bool costs_only, bool on_demand, const bool* used_levels) {
  const bool two_sided = accuracy >= 0;
  const int32_t submodels = two_sided ? 1 << accuracy : 1;
  const int32_t columns = chosen_shape ? 1 : shapes;

  set->levels = levels;
  set->columns = columns;
  set->submodels = submodels;
  set->symbol_count = two_sided ? 2 * value_count - 1 : value_count;
  set->value_count = value_count;
  set->accuracy = accuracy;
  set->costs_only = costs_only && !huffman_costs;
  set->coded.clear();
  set->on_demand = on_demand && chosen_shape == nullptr;
  set->with_costs = false;
  set->huffman_costs = huffman_costs;
  set->widths.assign(widths, widths + levels);
  set->shapes.assign(static_cast<size_t>(levels) * columns, nullptr);
  allocate_buffer(&set->records, static_cast<int64_t>(levels) * columns * submodels);
  for (int32_t level = 0; level < levels; ++level) {
    for (int32_t column = 0; column < columns; ++column) {
      ProbModel* first = set->entry(level, column);
      for (int32_t i = 0; i < submodels; ++i) {
        first[i].symbol_count = set->symbol_count;
        first[i].column = column;
      }
      if (!set->on_demand && (used_levels == nullptr || used_levels[level]))
        make_models(set, level, column, chosen_shape, shapes);
    }
  }
}

bool has_models(const ModelSet& set, int32_t level, int32_t column) {
  return set.shapes[static_cast<size_t>(level) * set.columns + column] != nullptr;
}

void ensure_models(ModelSet* set, int32_t level, int32_t column) {
  if (!has_models(*set, level, column)) make_models(set, level, column, nullptr, set->columns);
}

void attach_frequencies(ModelSet* set, int32_t level, int32_t column) {
  if (!set->costs_only) return;
  ProbModel* first = set->entry(level, column);
  if (first->freqs != nullptr) return;
  ShapeKey key = set->shape(level, column).key;
  key.costs_only = 0;
  set->coded.push_back(shape_models(key));
  const ShapeModels& m = *set->coded.back();
  for (int32_t i = 0; i < set->submodels; ++i) {
    first[i].freqs = m.freqs(i);
    first[i].cum_freqs = m.cum_freqs(i);
  }
}

void attach_costs(ModelSet* set, ProbModel* record) {
  const int64_t r = record - set->records.data();
  const int64_t run = r / set->submodels;
  const ShapeModels& m = *set->shapes[static_cast<size_t>(run)];
  record->bit_cost = shape_costs(m) + (r % set->submodels) * (m.symbol_count + m.windows);
  record->window_bits = record->bit_cost + m.symbol_count;
}

void attach_set_costs(ModelSet* set) {
  set->with_costs = true;
  for (int64_t r = 0; r < set->records.size; ++r)
    if (set->shapes[static_cast<size_t>(r / set->submodels)] != nullptr) attach_costs(set, &set->records[r]);
}

void shared_vlc_tables(const ModelSet& set, std::vector<const VlcTable*>* tables) {
  tables->clear();
  for (const std::shared_ptr<const ShapeModels>& m : set.shapes) tables->push_back(&shape_vlc(*m));
}

}  // namespace vexa
