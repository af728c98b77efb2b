// Fuzz target: decode arbitrary bytes. Every input must end in a decoded image
// or in the decoder's own error, never in a crash, hang or out-of-bounds access;
// deep samples never exceed their maxval. Decoded by rows through the C
// interface, a codestream must end in the status of its decode into a
// buffer and, decoded, hand on the same rows in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/failure.h"
#include "decoder/decode.h"
#include "decoded_rows.h"
#include "vexa.h"

namespace {

void check_codestream_rows(const uint8_t* data, size_t size, uint64_t most) {
  vexa_info info;
  vexa_decode_options opts;
  vexa_decode_options_init(&opts);
  opts.format = VEXA_FORMAT_CODESTREAM;
  opts.threads = 1;
  opts.max_pixels = most;
  if (vexa_read_info_for(data, size, &opts, &info) != VEXA_OK || info.channels != 1) return;
  std::vector<uint16_t> whole(static_cast<size_t>(info.width) * info.height);
  const vexa_status status = vexa_decode16(data, size, &opts, whole.data(), info.width);
  fuzz_rows::check_rows(data, size, opts, info, status, whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::status_of([&] {
    const vexa::CoderParams p = vexa::read_codestream_header(data, static_cast<int64_t>(size));
    // Keep the harness fast: skip headers that announce large images, and
    // more than 16 pixels a byte of input (256 at least): a few bytes that
    // decode to many pixels repeat one path.
    const uint64_t most = std::min<uint64_t>(1u << 16, 256 + 16 * static_cast<uint64_t>(size));
    if (static_cast<uint64_t>(p.width) * p.height > most) return;
    // Deep samples (versions 6 and 7) decode into 16 bits, the others into 8.
    const bool deep = p.fine_bits > 0;
    std::vector<uint8_t> pixels(deep ? 0 : static_cast<size_t>(p.width) * p.height);
    std::vector<uint16_t> samples(deep ? static_cast<size_t>(p.width) * p.height : 0);
    vexa::ImageBuffer image;
    image.pixels = deep ? nullptr : pixels.data();
    image.samples16 = deep ? samples.data() : nullptr;
    image.stride = p.width;
    image.width = p.width;
    image.height = p.height;
    image.maxval = p.maxval;
    vexa::decode_codestream(data, static_cast<int64_t>(size), 0, image);
    for (uint16_t v : samples)
      if (v > p.maxval) std::abort();
  });
  check_codestream_rows(data, size, std::min<uint64_t>(1u << 16, 256 + 16 * static_cast<uint64_t>(size)));
  return 0;
}
