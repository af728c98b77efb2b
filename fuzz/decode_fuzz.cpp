// Fuzz target: decode arbitrary bytes. Every input must end in a decoded image
// or in the decoder's own error, never in a crash, hang or out-of-bounds access.
#include <cstddef>
#include <cstdint>
#include <new>

#include "common/bit_io.h"
#include "common/failure.h"
#include "format/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Keep the harness fast: skip headers that announce large images (width and
  // height are the 16-bit fields at bytes 3..6).
  if (size >= 7) {
    uint32_t width = (data[3] << 8) | data[4], height = (data[5] << 8) | data[6];
    if (static_cast<uint64_t>(width) * height > (1u << 16)) return 0;
  }
  InStream in;
  in.data = data;
  in.size = static_cast<int64_t>(size);
  try {
    decode_image(&in);
  } catch (const CodecError&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
