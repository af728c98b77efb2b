// Fuzz target: arbitrary bytes to the container decoder through the C
// interface. Every input must end in a decoded image or in a status, never
// in a crash, hang or out-of-bounds access; a decoded image must have passed
// every tile's CRC-32. Deep containers are decoded into 16-bit samples, and
// tiles of indices into one palette into their indices as well. An image of
// one plane is decoded by rows too, which must end in the same status and,
// decoded, hand on the same rows in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoded_rows.h"
#include "vexa.h"

using fuzz_rows::check_rows;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa_info info;
  if (vexa_read_info(data, size, &info) != VEXA_OK || info.format != VEXA_FORMAT_CONTAINER) return 0;
  // Keep the harness fast (at most 65536 pixels, and 16 a byte of input,
  // 256 at least): the decoder itself refuses larger images.
  vexa_decode_options opts;
  vexa_decode_options_init(&opts);
  opts.max_pixels = std::min<uint64_t>(1u << 16, 256 + 16 * static_cast<uint64_t>(size));
  opts.threads = 1;  // no pool to start for every input
  const uint64_t pixels = static_cast<uint64_t>(info.width) * info.height;
  const size_t count = pixels <= opts.max_pixels ? static_cast<size_t>(pixels) : 1;
  if (info.channels > 1) {
    // Tiles of several planes, interleaved, none above maxval.
    if (info.channels > 64) return 0;
    std::vector<uint16_t> image(count * info.channels);
    if (vexa_decode_channels16(data, size, &opts, image.data(), static_cast<size_t>(info.width) * info.channels) ==
        VEXA_OK)
      for (uint16_t v : image)
        if (v > info.maxval) std::abort();
    // Tiles of indices into one palette, decoded as the indices: none past it.
    uint32_t entries = 0;
    if (vexa_read_palette(data, size, nullptr, &entries, nullptr, nullptr) == VEXA_OK && entries != 0) {
      std::vector<uint8_t> indices(count);
      if (vexa_decode_indexed(data, size, &opts, indices.data(), info.width) == VEXA_OK)
        for (uint8_t i : indices)
          if (i >= entries) std::abort();
    }
    return 0;
  }
  if (info.sample_depth > 8) {
    // Deep tiles (version 2) into 16-bit samples, none above maxval.
    std::vector<uint16_t> image(count);
    const vexa_status status = vexa_decode16(data, size, &opts, image.data(), info.width);
    if (status == VEXA_OK)
      for (uint16_t v : image)
        if (v > info.maxval) std::abort();
    check_rows(data, size, opts, info, status, image);
    return 0;
  }
  std::vector<uint8_t> image(count);
  const vexa_status status = vexa_decode(data, size, &opts, image.data(), info.width);
  check_rows(data, size, opts, info, status, std::vector<uint16_t>(image.begin(), image.end()));
  return 0;
}
