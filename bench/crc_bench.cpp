// CRC-32 over 1 MB: a byte at a time, 16 bytes a step through tables, and
// 64 bytes a step by carry-less multiplication (where the processor has it).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "format/container.h"

using namespace vexa;

namespace {

template <uint32_t (*kCrc)(uint32_t, const uint8_t*, size_t)>
void BM_Crc32(benchmark::State& state) {
  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  for (auto _ : state) benchmark::DoNotOptimize(kCrc(0, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK_TEMPLATE(BM_Crc32, crc32_update_plain);
BENCHMARK_TEMPLATE(BM_Crc32, crc32_update_sliced);
BENCHMARK_TEMPLATE(BM_Crc32, crc32_update_folded);

}  // namespace
