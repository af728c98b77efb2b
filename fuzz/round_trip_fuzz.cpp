// Fuzz target: encode and decode. The bytes choose a small image (any size a
// codestream or the container holds, up to 64 x 64, any maxval, and one time
// in four 16-bit samples of maxval 256..65535) and the
// encoder's options; every file the encoder writes must decode to the image,
// pixel for pixel. Anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vexa.h"

namespace {

// Takes bits from the fuzz bytes, zeros when they run out.
struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  uint32_t take(uint32_t range) {  // 0..range-1
    uint32_t v = 0;
    for (int i = 0; i < 2; ++i) v = (v << 8) | (pos < size ? data[pos++] : 0);
    return range ? v % range : 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in{data, size};
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.format = in.take(4) == 0 ? VEXA_FORMAT_CONTAINER : VEXA_FORMAT_CODESTREAM;
  // A codestream's sides are multiples of 8; the container takes any.
  const bool container = o.format == VEXA_FORMAT_CONTAINER;
  uint32_t width = container ? 1 + in.take(64) : 8 * (1 + in.take(8));
  uint32_t height = container ? 1 + in.take(64) : 8 * (1 + in.take(8));
  // At most 16 pixels a byte of input (and 64 at least): the samples repeat
  // the bytes, so a larger image of a short input reaches nothing new.
  const uint64_t most = 64 + 16 * static_cast<uint64_t>(size);
  const uint32_t step = container ? 1 : 8;
  while (static_cast<uint64_t>(width) * height > most) {
    if (width >= height) width -= step;
    else height -= step;
  }
  uint32_t maxval = 1 + in.take(255);
  // The quadtree search and refinement cost the most: each is taken, when
  // the bytes ask for it, on the smaller images only.
  o.huffman = in.take(2);
  o.fixed_blocks = in.take(2) || width * height > 1024;
  o.mmse = in.take(4) == 0;
  o.refine = in.take(4) == 0 && width * height <= 64;
  o.accuracy = static_cast<int>(in.take(8)) - 1;
  o.models = 1 + in.take(64);
  // Classes (0: automatic): the threshold search's cost grows with them and
  // more add no new paths here. Up to 8 (or automatic) on 64 pixels or
  // fewer, 2 beyond.
  o.classes = in.take(16);
  const int most_classes = width * height <= 64 ? 8 : 2;
  if (o.classes > most_classes || (o.classes == 0 && width * height > 64)) o.classes = 1 + o.classes % most_classes;
  o.order = in.take(73);    // 0: automatic
  // The predictors' fit grows with the square of the order: beyond 64
  // pixels, at most 12.
  if (width * height > 64 && (o.order == 0 || o.order > 12)) o.order = 1 + o.order % 12;
  o.precision = 1 + in.take(16);
  o.max_iterations = 1 + in.take(2);
  if (width * height > 256) o.max_iterations = 1;
  // One thread: the bytes do not depend on the count, and a pool's start
  // for every input would cost more than the encode.
  in.take(2);
  o.threads = 1;
  if (container && in.take(2)) {
    // Small tiles, at most two of them: each tile is a whole encode with the
    // threshold search's fixed cost, and more tiles reach no new paths.
    uint32_t tile = 8 * (1 + in.take(8));
    while (((width + tile - 1) / tile) * ((height + tile - 1) / tile) > 2) tile += 8;
    o.tile_size = static_cast<int>(tile);
  }
  // Deep samples: chosen after the options, so that the options of the
  // saved inputs keep their meaning.
  const bool deep = in.take(4) == 0;
  if (deep) maxval = 256 + in.take(65280);
  int32_t coded_maxval = static_cast<int32_t>(maxval);
  while (coded_maxval > 255) coded_maxval >>= 1;
  // The model set grows with V, 2^A and the coded maxval, and each tile
  // designs its own: beyond 1024 symbols' worth for the whole image, fewer
  // shapes, then a lower accuracy, keep every run quick.
  const uint32_t side = o.tile_size > 0 ? static_cast<uint32_t>(o.tile_size) : 1u << 16;
  const int32_t tiles = static_cast<int32_t>(((width + side - 1) / side) * ((height + side - 1) / side));
  for (;;) {
    const int32_t submodels = o.accuracy > 0 ? 1 << o.accuracy : 1;
    if (o.models * submodels * (coded_maxval + 1) * tiles <= 4 * 256) break;
    if (o.models > 1) --o.models;
    else if (o.accuracy > 0) --o.accuracy;
    else break;
  }
  // The encoder's tables of a prediction's window span the coded maxval
  // shifted by P, built for every tile: at most 2^14 entries keep each
  // encode small (P 13 at maxval 1, P 6 at 255).
  while (o.precision > 1 && (static_cast<int64_t>(coded_maxval) + 1) << o.precision > (1 << 14)) --o.precision;

  if (deep) {
    // Two bytes a sample, the rest of the bytes repeated, within maxval.
    std::vector<uint16_t> samples(static_cast<size_t>(width) * height);
    const size_t pairs = in.pos < size ? (size - in.pos) / 2 : 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      const size_t at = in.pos + 2 * (pairs ? i % pairs : 0);
      const uint32_t v = pairs ? (data[at] << 8 | data[at + 1]) : static_cast<uint32_t>(i * 97);
      samples[i] = static_cast<uint16_t>(v % (maxval + 1));
    }
    uint8_t* bytes = nullptr;
    size_t length = 0;
    if (vexa_encode16(samples.data(), width, width, height, maxval, &o, &bytes, &length) != VEXA_OK) std::abort();
    vexa_info info;
    if (vexa_read_info(bytes, length, &info) != VEXA_OK || info.width != width || info.height != height ||
        info.maxval != maxval || info.sample_depth <= 8)
      std::abort();
    std::vector<uint16_t> back(samples.size(), 0);
    if (vexa_decode16(bytes, length, nullptr, back.data(), width) != VEXA_OK || back != samples) std::abort();
    vexa_free(bytes);
    return 0;
  }

  // The rest of the bytes are the samples (repeated), within maxval.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
  const size_t rest = in.pos < size ? size - in.pos : 0;
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<uint8_t>(rest ? data[in.pos + i % rest] % (maxval + 1) : i % (maxval + 1));

  uint8_t* bytes = nullptr;
  size_t length = 0;
  if (vexa_encode(pixels.data(), width, width, height, maxval, &o, &bytes, &length) != VEXA_OK) std::abort();
  vexa_info info;
  if (vexa_read_info(bytes, length, &info) != VEXA_OK || info.width != width || info.height != height ||
      info.maxval != maxval)
    std::abort();
  std::vector<uint8_t> back(pixels.size(), 0);
  if (vexa_decode(bytes, length, nullptr, back.data(), width) != VEXA_OK || back != pixels) std::abort();
  vexa_free(bytes);
  return 0;
}
