// The model set with the defaults, and one prediction and one context pass
// over a 512 x 512 image with K = 56 (the 128 x 128 sample tiled 4 x 4).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "program_images.h"
#include "common/prediction.h"
#include "common/probability_model.h"
#include "encoder/cost_model.h"

using namespace vexa;

namespace {

void BM_CreateModelSetDefaults(benchmark::State& state) {
  for (auto _ : state) {
    ModelSet set;
    create_model_set(&set, kLevelCount, 16, 3, nullptr, kModelWidthsRange, 256);
    benchmark::DoNotOptimize(set.records.data());
  }
}
BENCHMARK(BM_CreateModelSetDefaults)->Unit(benchmark::kMillisecond);

constexpr int32_t kSide = 512;
constexpr int32_t kOrder = 56;
constexpr int32_t kClasses = 4;

// Encoder state over the tiled sample with four classes in 8 x 8 blocks, each
// with its own smooth predictor (weights falling with the neighbour's ring,
// alternating signs in the outer rings) and spread thresholds.
std::unique_ptr<EncoderState> make_bench_state() {
  GrayImage tile = load_pgm((std::string(VEXA_TEST_DATA) + "/camera128.pgm").c_str());
  GrayImage img = create_image(kSide, kSide, tile.maxval);
  for (int32_t y = 0; y < kSide; ++y)
    for (int32_t x = 0; x < kSide; ++x) img.rows[y][x] = tile.rows[y % tile.height][x % tile.width];
  auto s = std::make_unique<EncoderState>();
  create_encoder_state(s.get(), view_of(img), kClasses, kOrder, 6, 0, 4, 16, 3);
  for (int32_t x = 0; x <= s->params.maxval; ++x)
    for (int32_t p2 = 0; p2 <= 2 * s->params.maxval; ++p2) s->error_symbol_table[x][p2] = folded_error(x, p2);
  for (int32_t m = 0; m < kClasses; ++m) {
    for (int32_t k = 0; k < kOrder; ++k) {
      int32_t ring = k < 2 ? 1 : k < 6 ? 2 : k < 12 ? 3 : 4;
      int32_t c = (40 - 8 * m) / ring;
      s->coefficients[m][k] = (k % 2 == 1 && ring > 2) ? -c / 2 : c / 2 + m;
    }
    for (int32_t g = 0; g < kLevelCount - 1; ++g) s->thresholds[m][g] = 2 + g * (g + m + 1);
    build_level_of_context(s->thresholds[m], s->level_of_context[m]);
  }
  for (int32_t y = 0; y < kSide; ++y)
    for (int32_t x = 0; x < kSide; ++x) s->pixel_class[y][x] = static_cast<int8_t>(((y / 8) * 3 + (x / 8)) % kClasses);
  return s;
}

void BM_PredictionPass(benchmark::State& state) {
  auto s = make_bench_state();
  for (auto _ : state) {
    compute_predictions(s.get());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_PredictionPass)->Unit(benchmark::kMillisecond);

void BM_ContextPass(benchmark::State& state) {
  auto s = make_bench_state();
  compute_predictions(s.get());
  for (auto _ : state) {
    compute_contexts(s.get());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_ContextPass)->Unit(benchmark::kMillisecond);

// The end-of-step refresh: contexts fused with the stage-1 cost sum.
void BM_ContextAndCostPass(benchmark::State& state) {
  auto s = make_bench_state();
  create_model_set(&s->model_set, kLevelCount, 16, 3, nullptr, s->model_widths, s->params.maxval + 1);
  initial_gaussian_costs(s.get(), false);
  compute_predictions(s.get());
  for (auto _ : state) benchmark::DoNotOptimize(refresh_contexts_and_cost(s.get()));
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_ContextAndCostPass)->Unit(benchmark::kMillisecond);

}  // namespace
