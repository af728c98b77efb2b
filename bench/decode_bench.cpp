// Decoding camera.pgm (512 x 512) through the library, on the calling thread:
// the encoder's automatic M and K with few iterations, once, in range mode
// and in Huffman mode. The decode time hardly depends on the iterations.
//
//   make bench   (or build-bench/vexa_bench --benchmark_filter=Decode)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "pgm.h"
#include "vexa.h"

namespace {

// Each benchmark encodes the image once into its own function-local static, then passes those
// bytes to a shared loop that times only vexa_decode. The benchmark library may call a benchmark
// function several times while it settles the iteration count, and the static keeps later calls
// from encoding again. A failed encode travels as an empty vector and ends as a skipped benchmark.
const GrayImage& camera() {
  static GrayImage image = load_pgm(VEXA_TEST_DATA "/camera.pgm");
  return image;
}

std::vector<uint8_t> encode_camera(bool huffman) {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.format = VEXA_FORMAT_CODESTREAM;
  o.max_iterations = 2;
  o.huffman = huffman;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  const GrayImage& img = camera();
  if (vexa_encode(img.rows.cells(), static_cast<size_t>(img.width), img.width, img.height, img.maxval, &o, &bytes,
                  &size) != VEXA_OK)
    return {};
  std::vector<uint8_t> out(bytes, bytes + size);
  vexa_free(bytes);
  return out;
}

void decode_benchmark(benchmark::State& st, const std::vector<uint8_t>& bytes) {
  vexa_info info;
  if (bytes.empty() || vexa_read_info(bytes.data(), bytes.size(), &info) != VEXA_OK) {
    st.SkipWithError("encoding failed");
    return;
  }
  // Allocated before the loop and reused, so the timing excludes allocation; the cast makes the
  // product size_t wide.
  std::vector<uint8_t> pixels(static_cast<size_t>(info.width) * info.height);
  for (auto _ : st) {
    if (vexa_decode(bytes.data(), bytes.size(), nullptr, pixels.data(), info.width) != VEXA_OK) {
      st.SkipWithError("decoding failed");
      return;
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  // The flags multiply the pixel count by the iterations, divide by the elapsed time and invert,
  // giving seconds per pixel: 262144 pixels in 2.62144 ms give 1e-8, which the console shows as
  // 10n.
  st.counters["ns_per_pixel"] = benchmark::Counter(static_cast<double>(info.width) * info.height,
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
  st.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_DecodeCameraRange(benchmark::State& st) {
  static const std::vector<uint8_t> bytes = encode_camera(false);
  decode_benchmark(st, bytes);
}
BENCHMARK(BM_DecodeCameraRange)->Unit(benchmark::kMillisecond);

void BM_DecodeCameraHuffman(benchmark::State& st) {
  static const std::vector<uint8_t> bytes = encode_camera(true);
  decode_benchmark(st, bytes);
}
BENCHMARK(BM_DecodeCameraHuffman)->Unit(benchmark::kMillisecond);

}  // namespace
