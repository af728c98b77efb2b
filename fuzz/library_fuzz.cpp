// Fuzz target: the C interface on arbitrary bytes. vexa_read_info and
// vexa_decode, with a pixel limit, must answer every input with a status,
// never with a crash, a hang or an out-of-bounds access; and when both
// succeed the info must describe what was decoded. Samples of more than 8
// bits are refused by vexa_decode and decoded by vexa_decode16; 8-bit ones
// decode to the same values through either call. Images of several channels
// go through the channel calls, which the gray ones leave to them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vexa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa_info info;
  const vexa_status status = vexa_read_info(data, size, &info);
  vexa_decode_options opts;
  vexa_decode_options_init(&opts);
  // The harness stays fast: at most 65536 pixels, and 16 a byte of input
  // (256 at least); larger images must fail with VEXA_ERROR_LIMIT.
  opts.max_pixels = std::min<uint64_t>(1u << 16, 256 + 16 * static_cast<uint64_t>(size));
  opts.threads = 1;  // no pool to start for every input
  if (status != VEXA_OK) {
    // A refused header is refused by the decoder too.
    uint8_t pixel = 0;
    if (vexa_decode(data, size, &opts, &pixel, 1 << 20) == VEXA_OK) std::abort();
    return 0;
  }
  const uint64_t pixels = static_cast<uint64_t>(info.width) * info.height;
  if (info.channels != 1) {
    // Several channels: the gray calls refuse them, the channel calls decode
    // them (or hit the limit), every sample within maxval.
    uint16_t sample = 0;
    if (vexa_decode16(data, size, &opts, &sample, 1 << 20) != VEXA_ERROR_INVALID_ARGUMENT) std::abort();
    if (info.channels == 0 || pixels * info.channels > (1u << 20)) return 0;
    std::vector<uint16_t> samples(static_cast<size_t>(pixels) * info.channels);
    const vexa_status decoded = vexa_decode_channels16(data, size, &opts, samples.data(),
                                                       static_cast<size_t>(info.width) * info.channels);
    if (pixels > opts.max_pixels && decoded != VEXA_ERROR_LIMIT) std::abort();
    if (decoded == VEXA_OK)
      for (uint16_t v : samples)
        if (v > info.maxval) std::abort();
    return 0;
  }
  const size_t count = pixels <= opts.max_pixels ? static_cast<size_t>(pixels) : 1;
  std::vector<uint16_t> wide(count);
  const vexa_status decoded16 = vexa_decode16(data, size, &opts, wide.data(), info.width);
  if (pixels > opts.max_pixels && decoded16 != VEXA_ERROR_LIMIT) std::abort();
  if (decoded16 == VEXA_OK)
    for (uint16_t v : wide)
      if (v > info.maxval) std::abort();
  std::vector<uint8_t> buffer(count);
  const vexa_status decoded = vexa_decode(data, size, &opts, buffer.data(), info.width);
  if (info.sample_depth > 8) {
    if (pixels <= opts.max_pixels && decoded != VEXA_ERROR_INVALID_ARGUMENT) std::abort();
    return 0;
  }
  if (pixels > opts.max_pixels && decoded != VEXA_ERROR_LIMIT) std::abort();
  if ((decoded == VEXA_OK) != (decoded16 == VEXA_OK)) std::abort();
  if (decoded == VEXA_OK)
    for (size_t i = 0; i < count; ++i)
      if (buffer[i] > info.maxval || buffer[i] != wide[i]) std::abort();
  return 0;
}
