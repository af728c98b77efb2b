// Fuzz target: arbitrary bytes as an image file, through encvexa's PGM reader
// and through the archive tool's Netpbm (P1, P2, P4, P5) and PNG readers.
// Each must refuse the bytes with its error or read an image that encodes
// and decodes back exactly, and a Netpbm image must read back the same once
// written in its own form (checked for small images, to keep it fast).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/failure.h"
#include "pgm.h"
#include "png_io.h"
#include "vexa.h"
#include "vexa_files.h"

namespace {

constexpr int64_t kLargestChecked = 4096;  // pixels encoded per input at most

void check_round_trip(const vexa::ImageView& image, int format) {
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
  if (vexa_encode(image.pixels, static_cast<size_t>(image.stride), image.width, image.height, image.maxval, &o, &bytes,
                  &size) != VEXA_OK)
    std::abort();
  FlatImage back = create_flat_image(image.width, image.height, image.maxval);
  if (vexa_decode(bytes, size, nullptr, back.pixels.data(), static_cast<size_t>(image.width)) != VEXA_OK) std::abort();
  for (int64_t y = 0; y < image.height; ++y)
    if (std::memcmp(back.row(y), image.row(y), static_cast<size_t>(image.width)) != 0) std::abort();
  vexa_free(bytes);
}

// A Netpbm image written back in its own form reads back the same.
void check_rewrite(const NetpbmImage& netpbm) {
  if (netpbm.image.cell_count() > kLargestChecked) return;
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (f == nullptr) return;
  write_netpbm(f, "memory", view_of(netpbm.image), netpbm.source_type);
  std::fclose(f);
  const NetpbmImage back = parse_netpbm(reinterpret_cast<const uint8_t*>(text), size);
  if (back.source_type != netpbm.source_type || back.image.maxval != netpbm.image.maxval ||
      std::memcmp(back.image.pixels.data(), netpbm.image.pixels.data(), static_cast<size_t>(netpbm.image.cell_count())) != 0)
    std::abort();
  std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // encvexa's reader: what it accepts is a codestream's image.
  if (size > 0) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f != nullptr) {
      try {
        const GrayImage image = read_pgm(f);
        check_round_trip(view_of(image), VEXA_FORMAT_CODESTREAM);
      } catch (const vexa::Error&) {
      }
      std::fclose(f);
    }
  }
  // The archive tool's readers: any size, into the container.
  try {
    if (has_png_signature(data, size)) {
      const PngImage png = read_png(data, size);
      check_round_trip(view_of(png.image), VEXA_FORMAT_CONTAINER);
    } else if (has_netpbm_signature(data, size)) {
      const NetpbmImage netpbm = parse_netpbm(data, size);
      check_round_trip(view_of(netpbm.image), VEXA_FORMAT_CONTAINER);
      check_rewrite(netpbm);
    }
  } catch (const vexa::Error&) {
  }
  return 0;
}
