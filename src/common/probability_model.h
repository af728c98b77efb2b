// The family of discrete probability models shaped after generalized Gaussians.
//
// 16 context levels, each with a width sigma; per level V shapes (exponent
// beta); per (level, shape) S = 2^A sub-models shifted by i/S of a pixel, or
// with A < 0 a single one-sided model over folded error symbols.
// Frequencies are computed in double precision in a fixed order with the same
// code in both programs; each is at least 1 and the totals are close to 2^20.
// The frequencies never change after creation. Each (level, shape) run of
// sub-models is shared through the model cache (model_cache.h): a set holds
// its own records pointing into the shared runs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/buffer.h"
#include "common/model_cache.h"

namespace vexa {

constexpr int32_t kLevelCount = 16;
constexpr uint32_t kFrequencyBudget = 1u << 20;

extern const double kModelWidthsRange[kLevelCount];
extern const double kModelWidthsHuffman[kLevelCount];

struct ProbModel {
  int32_t symbol_count = 0;            // 2 maxval + 1 (two-sided) or maxval + 1 (one-sided)
  int32_t column = 0;                  // shape column of this record within its level
  const uint32_t* freqs = nullptr;     // symbol_count entries, each >= 1
  const uint32_t* cum_freqs = nullptr; // symbol_count + 1 entries, cum_freqs[0] = 0
  const float* bit_cost = nullptr;     // symbol_count costs in bits (encoder only)
  const float* window_bits = nullptr;  // maxval + 1 (two-sided) or 1 (one-sided) entries
};

struct ModelSet {
  int32_t levels = 0;
  int32_t columns = 0;
  int32_t submodels = 0;         // S
  int32_t symbol_count = 0;
  int32_t value_count = 0;       // Z = maxval + 1
  int32_t accuracy = 0;          // A
  Buffer<ProbModel> records;     // levels * columns * S, [level][column][sub-model]
  std::vector<std::shared_ptr<const ShapeModels>> shapes;  // levels * columns, [level][column]
  bool costs_only = false;  // the shapes hold costs alone (the encoder's search of a large image)
  // With costs_only, the runs whose frequencies attach_frequencies brought in.
  std::vector<std::shared_ptr<const ShapeModels>> coded;
  // A set made on demand holds a (level, column)'s models only once
  // ensure_models asked for them (null until then), and gives them their
  // costs once attach_set_costs has been called.
  bool on_demand = false;
  bool with_costs = false;
  bool huffman_costs = false;
  std::vector<double> widths;  // per level

  // First sub-model of (level, column).
  ProbModel* entry(int32_t level, int32_t column) {
    return records.data() + (static_cast<int64_t>(level) * columns + column) * submodels;
  }
  const ProbModel* entry(int32_t level, int32_t column) const {
    return records.data() + (static_cast<int64_t>(level) * columns + column) * submodels;
  }
  const ShapeModels& shape(int32_t level, int32_t column) const {
    return *shapes[static_cast<size_t>(level) * columns + column];
  }
};

// chosen_shape: null for the encoder (V columns), or the 16 transmitted shape
// indices for the decoder (one column); the decoder with V = 1 passes null and
// gets one column. Costs are attached by attach_costs (the encoder's cost
// model); huffman_costs says which costs those are.
// With costs_only (range coding's costs, for the encoder's search) the
// records hold no frequencies until attach_frequencies gives them theirs.
// on_demand: the models of a (level, column) are made when ensure_models
// first asks for them (the encoder of a small image prices few of its levels
// under every shape). used_levels, when given, names the levels to make (the
// decoder's, those some context reaches): the others get no shapes (null).
void create_model_set(ModelSet* set, int32_t levels, int32_t shapes, int32_t accuracy,
                      const int32_t* chosen_shape, const double* widths, int32_t value_count,
                      bool huffman_costs = false, bool costs_only = false, bool on_demand = false,
                      const bool* used_levels = nullptr);

// Points the records of (level, column) at their frequencies (nothing to do
// unless the set holds costs alone).
void attach_frequencies(ModelSet* set, int32_t level, int32_t column);

// The models of (level, column), made now if the set has not got them yet,
// with their costs if the set's costs are attached.
void ensure_models(ModelSet* set, int32_t level, int32_t column);
bool has_models(const ModelSet& set, int32_t level, int32_t column);

// Points a record of the set at its shared cost arrays.
void attach_costs(ModelSet* set, ProbModel* record);

// attach_costs on every record whose models the set has, and on those it
// makes from now on.
void attach_set_costs(ModelSet* set);

// The Huffman code of every (level, column) of the set, [level * columns + column].
void shared_vlc_tables(const ModelSet& set, std::vector<const VlcTable*>* tables);

// Frequencies of S sub-models, sub-model i's at storage + i * stride (its
// symbol_count frequencies, then symbol_count + 1 cumulative counts); work
// holds symbol_count * S + 1 doubles; centre = Z - 1 (two-sided) or 0
// (one-sided); shape_index -1 is the Gaussian.
void fill_shape_models(uint32_t* storage, int64_t stride, int32_t symbol_count, double* work, int32_t submodels,
                       int32_t shapes, int32_t centre, int32_t shape_index, double sigma);
// The same, every density computed and rounded by nearbyint: the oracle of
// the tests.
void fill_shape_models_plain(uint32_t* storage, int64_t stride, int32_t symbol_count, double* work,
                             int32_t submodels, int32_t shapes, int32_t centre, int32_t shape_index, double sigma);

double log_gamma(double x);

// Window of a clamped prediction p (0..maxval << P), for A >= 0: offset m
// (0..maxval) of the first symbol and sub-model f (0..2^A - 1).
struct Window {
  int32_t base;
  int32_t submodel;
};

inline Window locate_window(int32_t p, int32_t maxval, int32_t frac_bits, int32_t accuracy) {
  int32_t shift = frac_bits - accuracy;
  int32_t half = (1 << shift) >> 1;
  int32_t q = ((maxval << frac_bits) - p + half) >> shift;
  return Window{q >> accuracy, q & ((1 << accuracy) - 1)};
}

}  // namespace vexa
