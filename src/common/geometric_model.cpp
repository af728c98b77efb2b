/*
 * Computes geometric frequency tables and keeps one finished copy per (j, n) for the whole
 * process. Callers receive their own copy, so changing it leaves the kept one intact.
 */
#include "common/geometric_model.h"

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace vexa {

void fill_geometric_model(GeometricModel* model, int32_t j, int32_t n) {
  model->symbol_count = n;
  // j mod 8 sets the decay, from scale 1 to 128; a larger scale gives a flatter table.
  double scale = static_cast<double>(1 << (j % 8));
  uint32_t rest = 0;
  for (int32_t v = 0; v < n; ++v) {
    double f = std::nearbyint(1024.0 * std::exp(-v / scale));
    model->freqs[v] = f < 1.0 ? 1u : static_cast<uint32_t>(f);
    if (v > 0) rest += model->freqs[v];
  }
  // Symbol 0 then takes exactly half of the total: j = 8, n = 3 gives 1024, 377, 139, and 1024
  // becomes 516.
  if (j >= 8) model->freqs[0] = rest;
  model->cum_freqs[0] = 0;
  for (int32_t v = 0; v < n; ++v) model->cum_freqs[v + 1] = model->cum_freqs[v] + model->freqs[v];
}

void build_geometric_model(GeometricModel* model, int32_t j, int32_t n) {
  // The few (j, n) the sections use, each filled once per process.
  static std::mutex mutex;
  static std::map<std::pair<int32_t, int32_t>, std::unique_ptr<GeometricModel>>* built =
      new std::map<std::pair<int32_t, int32_t>, std::unique_ptr<GeometricModel>>;  // never destroyed
  const GeometricModel* known = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<GeometricModel>& slot = (*built)[{j, n}];
    if (slot == nullptr) {
      slot = std::make_unique<GeometricModel>();
      fill_geometric_model(slot.get(), j, n);
    }
    // Usable after the lock is released, because a filled model is neither changed nor freed.
    known = slot.get();
  }
  model->symbol_count = n;
  std::memcpy(model->freqs, known->freqs, sizeof(uint32_t) * static_cast<size_t>(n));
  std::memcpy(model->cum_freqs, known->cum_freqs, sizeof(uint32_t) * static_cast<size_t>(n + 1));
}

}  // namespace vexa
