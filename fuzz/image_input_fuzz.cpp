// Fuzz target: arbitrary bytes as an image file, through encvexa's PGM reader
// and through the archive tool's PGM and PNG readers. Each must refuse the
// bytes with its error or read an image that encodes and decodes back
// exactly (checked for small images, to keep the harness fast).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/failure.h"
#include "pgm.h"
#include "png_io.h"
#include "vexa.h"
#include "vexa_files.h"

namespace {

constexpr int64_t kLargestChecked = 4096;  // pixels encoded per input at most

void check_round_trip(const GrayImage& image, int format) {
  if (static_cast<int64_t>(image.width) * image.height > kLargestChecked) return;
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  // The cheapest encoder: one iteration, one model shape, whole-pixel models.
  o.max_iterations = 1;
  o.models = 1;
  o.accuracy = 0;
  o.threads = 1;
  o.format = format;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  if (vexa_encode(image.rows.cells(), image.width, image.width, image.height, image.maxval, &o, &bytes, &size) !=
      VEXA_OK)
    std::abort();
  GrayImage back = create_image(image.width, image.height, image.maxval);
  if (vexa_decode(bytes, size, nullptr, back.rows.cells(), image.width) != VEXA_OK) std::abort();
  for (int64_t i = 0; i < image.rows.cell_count(); ++i)
    if (back.rows.cells()[i] != image.rows.cells()[i]) std::abort();
  vexa_free(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // encvexa's reader: what it accepts is a codestream's image.
  if (size > 0) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f != nullptr) {
      try {
        const GrayImage image = read_pgm(f);
        check_round_trip(image, VEXA_FORMAT_CODESTREAM);
      } catch (const vexa::Error&) {
      }
      std::fclose(f);
    }
  }
  // The archive tool's readers: any size, into the container.
  try {
    if (has_png_signature(data, size)) {
      const PngImage png = read_png(data, size);
      check_round_trip(png.image, VEXA_FORMAT_CONTAINER);
    } else if (has_pgm_signature(data, size)) {
      check_round_trip(parse_pgm(data, size), VEXA_FORMAT_CONTAINER);
    }
  } catch (const vexa::Error&) {
  }
  return 0;
}
