// One first-stage iteration on camera.pgm (512 x 512, M = 41, K = 56), step by
// step, and the number of iterations the whole first stage takes.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVEXA_BENCH=ON
//   cmake --build build-bench --target vexa_bench && build-bench/vexa_bench --benchmark_filter=Stage1
#include <benchmark/benchmark.h>

#include <limits>
#include <memory>
#include <vector>

#include "program_images.h"
#include "encoder/class_assignment.h"
#include "encoder/encoder_setup.h"
#include "encoder/encode.h"
#include "encoder/predictor_design.h"
#include "encoder/side_costs.h"
#include "encoder/threshold_optimisation.h"

using namespace vexa;

namespace {

EncoderOptions camera_options(const GrayImage& image) {
  EncoderOptions opts;
  int64_t pixels = static_cast<int64_t>(image.width) * image.height;
  opts.classes = automatic_class_count(pixels);
  opts.order = automatic_prediction_order(pixels);
  return opts;
}

const GrayImage& camera() {
  static GrayImage image = load_pgm(VEXA_TEST_DATA "/camera.pgm");
  return image;
}

// The side costs the first stage prices with: the starting ones.
const SideCosts& first_stage_costs(const EncoderState* s) {
  static std::unique_ptr<SideCosts> costs;
  if (!costs) {
    costs = std::make_unique<SideCosts>();
    init_side_costs(costs.get(), s);
  }
  return *costs;
}

// A state after set-up and one full iteration, so every step sees realistic
// predictors, thresholds and classes.
EncoderState* warm_state() {
  static std::unique_ptr<EncoderState> s;
  if (!s) {
    s = std::make_unique<EncoderState>();
    set_up_encoder(s.get(), view_of(camera()), camera_options(camera()));
    s->stage = 1;
    fit_predictors(s.get(), false);
    tune_thresholds(s.get(), first_stage_costs(s.get()));
    reassign_classes(s.get(), first_stage_costs(s.get()));
  }
  return s.get();
}

void BM_Stage1FitPredictors(benchmark::State& st) {
  EncoderState* s = warm_state();
  for (auto _ : st) benchmark::DoNotOptimize(fit_predictors(s, false));
}
BENCHMARK(BM_Stage1FitPredictors)->Unit(benchmark::kMillisecond);

void BM_Stage1TuneThresholds(benchmark::State& st) {
  EncoderState* s = warm_state();
  for (auto _ : st) benchmark::DoNotOptimize(tune_thresholds(s, first_stage_costs(s)));
}
BENCHMARK(BM_Stage1TuneThresholds)->Unit(benchmark::kMillisecond);

void BM_Stage1ReassignClasses(benchmark::State& st) {
  EncoderState* s = warm_state();
  for (auto _ : st) benchmark::DoNotOptimize(reassign_classes(s, first_stage_costs(s)));
}
BENCHMARK(BM_Stage1ReassignClasses)->Unit(benchmark::kMillisecond);

// The whole first stage from a fresh set-up, with the driver's keep-best stop
// rule: ten iterations after the last strict improvement.
void BM_Stage1WholeStage(benchmark::State& st) {
  int32_t iterations = 0, best_iteration = 0;
  for (auto _ : st) {
    st.PauseTiming();
    EncoderState s;
    set_up_encoder(&s, view_of(camera()), camera_options(camera()));
    s.stage = 1;
    st.ResumeTiming();
    double best = std::numeric_limits<double>::infinity();
    best_iteration = 0;
    int32_t i = 0;
    for (; i < 100; ++i) {
      fit_predictors(&s, false);
      tune_thresholds(&s, first_stage_costs(&s));
      double c = reassign_classes(&s, first_stage_costs(&s));
      if (c < best) {
        best = c;
        best_iteration = i;
      }
      if (i - best_iteration >= 10) break;
    }
    iterations = i + 1;
    st.counters["best_cost"] = best;
  }
  st.counters["iterations"] = iterations;
  st.counters["best_iteration"] = best_iteration;
}
BENCHMARK(BM_Stage1WholeStage)->Unit(benchmark::kMillisecond)->Iterations(1);

// The threshold programme of one class with non-zero threshold costs, as the
// second stage runs it (the first stage takes the zero-cost shortcut).
void BM_ThresholdProgrammeWithSideCosts(benchmark::State& st) {
  std::vector<double> F(16 * 514), tc(514);
  for (int u = 0; u < 16; ++u)
    for (int i = 1; i < 514; ++i) F[u * 514 + i] = F[u * 514 + i - 1] + 1.0 + ((i * 7 + u * 13) % 11) * 0.1;
  for (int d = 0; d < 514; ++d) tc[d] = 2.0 + d * 0.01;
  int32_t t[16];
  for (auto _ : st) {
    optimise_class_thresholds(F.data(), tc.data(), t);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ThresholdProgrammeWithSideCosts)->Unit(benchmark::kMillisecond);

}  // namespace
