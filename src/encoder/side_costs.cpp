/*
 * Sizes sections and refreshes prices by running the section writers with a null output, so the
 * estimates follow the same model choices as the writers. init_side_costs has to run first,
 * because count_predictors reads the coefficient costs it fills in.
 */
#include "encoder/side_costs.h"

#include <cmath>

#include "format/class_map.h"
#include "format/thresholds.h"

namespace vexa {

void init_side_costs(SideCosts* costs, const EncoderState* s) {
  *costs = SideCosts{};
  make_coefficient_costs(s->params.huffman_mode != 0, &costs->coefficient_bits);
  // Before the class map has been counted every rank is equally likely.
  const double uniform = std::log(static_cast<double>(s->params.class_count)) / std::log(2.0);
  // With 16 classes each rank costs log2 16 = 4 bits; entries from class_count on keep the 0 of
  // the reset.
  for (int32_t m = 0; m < s->params.class_count; ++m) costs->rank_bits[m] = uniform;
  for (auto& row : costs->split_bits) row[0] = row[1] = 1.0;
}

int64_t count_predictors(const EncoderState* s, SideCosts* costs) {
  // coefficient_bits goes in as the price table; coef_params takes the parameters chosen.
  return put_predictors(nullptr, s, costs->coefficient_bits, costs->coef_params);
}

int64_t count_thresholds(const EncoderState* s, SideCosts* costs) {
  int32_t param = 0;
  const int64_t bits = put_thresholds(nullptr, s, &param);
  threshold_step_costs(param, s->params.huffman_mode != 0, costs->threshold_bits);
  return bits;
}

int64_t count_class_map(const EncoderState* s, SideCosts* costs) {
  ClassMapChoice choice;
  const bool quadtree = uses_quadtree(s);
  const int64_t bits = put_class_map(nullptr, s, quadtree, &choice);
  double split_bits[kSplitContexts][2];
  // The flag prices land in a local table first, so without a quadtree the earlier ones survive
  // while rank_bits is still refreshed.
  class_map_symbol_costs(choice, s->params.class_count, s->params.huffman_mode != 0, split_bits, costs->rank_bits);
  // The flags are priced only where there are flags.
  if (quadtree)
    for (int32_t c = 0; c < kSplitContexts; ++c)
      for (int b = 0; b < 2; ++b) costs->split_bits[c][b] = split_bits[c][b];
  return bits;
}

}  // namespace vexa
