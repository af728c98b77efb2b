// The model set with the defaults, and one prediction and one context pass
// over a 512 x 512 image with K = 56 (the 128 x 128 sample tiled 4 x 4).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "program_images.h"
#include "common/prediction.h"
#include "common/probability_model.h"
#include "encoder/cost_model.h"
#include "encoder/threshold_optimisation.h"
#include "format/thresholds.h"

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

// The frequencies of the 8 shapes x 16 levels of a small image's models
// (256 values, accuracy 2), made afresh each time: the tuned build against
// its plain oracle.
template <bool kPlain>
void BM_FillShapeModels(benchmark::State& state) {
  constexpr int32_t kValues = 256, kSubmodels = 4, kShapes = 8;
  constexpr int32_t kSymbols = 2 * kValues - 1;
  constexpr int64_t kStride = 2 * kSymbols + 1;
  std::vector<uint32_t> storage(kSubmodels * kStride);
  std::vector<double> work(kSymbols * kSubmodels + 1);
  for (auto _ : state) {
    for (int32_t level = 0; level < kLevelCount; ++level)
      for (int32_t shape = 0; shape < kShapes; ++shape) {
        if (kPlain)
          fill_shape_models_plain(storage.data(), kStride, kSymbols, work.data(), kSubmodels, kShapes, kValues - 1,
                                  shape, kModelWidthsRange[level]);
        else
          fill_shape_models(storage.data(), kStride, kSymbols, work.data(), kSubmodels, kShapes, kValues - 1, shape,
                            kModelWidthsRange[level]);
      }
    benchmark::DoNotOptimize(storage.data());
  }
  state.SetItemsProcessed(state.iterations() * kLevelCount * kShapes);
}
BENCHMARK_TEMPLATE(BM_FillShapeModels, false)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FillShapeModels, true)->Unit(benchmark::kMillisecond);

// One level of the threshold programme under the threshold costs of a
// parameter (5: flat from width 209; 7: no flat end within 513), the tuned
// step against the plain one.
template <bool kPlain>
void BM_ThresholdLevelStep(benchmark::State& state) {
  constexpr int32_t kRow = 514;
  std::vector<double> tc(kRow), D(kRow), F(kRow);
  threshold_step_costs(static_cast<int32_t>(state.range(0)), false, tc.data());
  std::mt19937 rng(1);
  std::vector<int32_t> start_prev(kRow), start(kRow);
  for (int32_t k = 0; k < kRow; ++k) {
    F[k] = k * 3.0 + static_cast<double>(rng() % 100);
    D[k] = k * 2.9 + static_cast<double>(rng() % 50);
    start_prev[k] = static_cast<int32_t>(rng() % (k + 1));
  }
  std::vector<double> d(kRow);
  for (auto _ : state) {
    d = D;
    if (kPlain)
      place_threshold_level_plain(d.data(), F.data(), tc.data(), start_prev.data(), start.data(), 513, 0);
    else
      place_threshold_level(d.data(), F.data(), tc.data(), start_prev.data(), start.data(), 513, 0);
    benchmark::DoNotOptimize(d.data());
  }
}
BENCHMARK_TEMPLATE(BM_ThresholdLevelStep, false)->Arg(5)->Arg(7)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ThresholdLevelStep, true)->Arg(5)->Arg(7)->Unit(benchmark::kMicrosecond);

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
  s->range_limited_symbols = false;  // folded errors, as the set-up leaves them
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
