// Fuzz target: decode arbitrary bytes. Every input must end in a decoded image
// or in the decoder's own error, never in a crash, hang or out-of-bounds access.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/failure.h"
#include "decoder/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::status_of([&] {
    const vexa::CoderParams p = vexa::read_codestream_header(data, static_cast<int64_t>(size));
    // Keep the harness fast: skip headers that announce large images.
    if (static_cast<uint64_t>(p.width) * p.height > (1u << 16)) return;
    std::vector<uint8_t> pixels(static_cast<size_t>(p.width) * p.height);
    vexa::ImageBuffer image;
    image.pixels = pixels.data();
    image.stride = p.width;
    image.width = p.width;
    image.height = p.height;
    image.maxval = p.maxval;
    vexa::decode_codestream(data, static_cast<int64_t>(size), 0, image);
  });
  return 0;
}
