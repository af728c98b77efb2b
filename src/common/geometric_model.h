// The fixed geometric models of the coefficient and threshold sections.
#pragma once

#include <cstdint>

#include "common/coder_params.h"

namespace vexa {

// The geometric models of the coefficient (129 symbols) and threshold (514)
// sections: f[v] = rint(1024 e^(-v / 2^(j mod 8))), 0 raised to 1, and for
// j >= 8 f[0] replaced by the sum of the others.
constexpr int32_t kMaxGeometricSymbols = kThresholdTop + 1;

struct GeometricModel {
  int32_t symbol_count = 0;
  uint32_t freqs[kMaxGeometricSymbols];
  uint32_t cum_freqs[kMaxGeometricSymbols + 1];  // cum_freqs[symbol_count] is the total
};

// The model of (j, n), filled once per process for each pair and copied.
void build_geometric_model(GeometricModel* model, int32_t j, int32_t n);

// The plain computation of the model (build_geometric_model's source).
void fill_geometric_model(GeometricModel* model, int32_t j, int32_t n);

}  // namespace vexa
