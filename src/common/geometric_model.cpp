#include "common/geometric_model.h"

#include <cmath>

namespace vexa {

void build_geometric_model(GeometricModel* model, int32_t j, int32_t n) {
  model->symbol_count = n;
  double scale = static_cast<double>(1 << (j % 8));
  uint32_t rest = 0;
  for (int32_t v = 0; v < n; ++v) {
    double f = std::nearbyint(1024.0 * std::exp(-v / scale));
    model->freqs[v] = f < 1.0 ? 1u : static_cast<uint32_t>(f);
    if (v > 0) rest += model->freqs[v];
  }
  if (j >= 8) model->freqs[0] = rest;
  model->cum_freqs[0] = 0;
  for (int32_t v = 0; v < n; ++v) model->cum_freqs[v + 1] = model->cum_freqs[v] + model->freqs[v];
}

}  // namespace vexa
