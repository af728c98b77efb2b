// Fuzz target: arbitrary bytes as an image file, through encvexa's PGM reader
// and through the archive tool's Netpbm (P1, P2, P4, P5) and PNG readers.
// Each must refuse the bytes with its error or read an image that encodes
// and decodes back exactly (deep ones through the 16-bit calls), and a
// Netpbm image or a 16-bit PNG must read back the same once written in its
// own form (checked for small images, to keep it fast).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/failure.h"
#include "program_images.h"
#include "png_io.h"
#include "vexa.h"
#include "vexa_files.h"

namespace {

// Pixels encoded per input at most: 1024, and fewer for a short input (16
// a byte), so that a few bytes declaring a large image cost little.
int64_t largest_checked = 1024;

vexa_encode_options cheap_options(int format) {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  // The cheapest encoder: fixed blocks, one iteration, two classes of
  // order 6, one model shape, whole-pixel models. The readers are what
  // this target tests; round_trip covers the encoder's options.
  o.max_iterations = 1;
  o.fixed_blocks = 1;
  o.classes = 2;
  o.order = 6;
  o.models = 1;
  o.accuracy = 0;
  o.threads = 1;
  o.format = format;
  return o;
}

void check_round_trip(const vexa::ImageView& image, int format) {
  if (static_cast<int64_t>(image.width) * image.height > largest_checked) return;
  const vexa_encode_options o = cheap_options(format);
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

// The archive tool's images, of 8 bits or deep, through the container.
void check_round_trip(const FlatImage& image) {
  if (!image.deep()) {
    check_round_trip(view_of(image), VEXA_FORMAT_CONTAINER);
    return;
  }
  if (image.cell_count() > largest_checked) return;
  const vexa_encode_options o = cheap_options(VEXA_FORMAT_CONTAINER);
  uint8_t* bytes = nullptr;
  size_t size = 0;
  if (vexa_encode16(image.samples16.data(), static_cast<size_t>(image.width), image.width, image.height, image.maxval,
                    &o, &bytes, &size) != VEXA_OK)
    std::abort();
  FlatImage back = create_flat_image(image.width, image.height, image.maxval);
  if (vexa_decode16(bytes, size, nullptr, back.samples16.data(), static_cast<size_t>(image.width)) != VEXA_OK ||
      !same_samples(back, image))
    std::abort();
  vexa_free(bytes);
}

// A Netpbm image written back in its own form reads back the same.
void check_rewrite(const NetpbmImage& netpbm) {
  if (netpbm.image.cell_count() > largest_checked) return;
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (f == nullptr) return;
  write_netpbm(f, "memory", netpbm.image, netpbm.source_type);
  std::fclose(f);
  const NetpbmImage back = parse_netpbm(reinterpret_cast<const uint8_t*>(text), size);
  if (back.source_type != netpbm.source_type || !same_samples(back.image, netpbm.image)) std::abort();
  std::free(text);
}

// A 16-bit PNG written back reads back the same: its samples, maxval and shift.
void check_png_rewrite(const PngImage& png) {
  if ((!png.image.deep() && png.shifted == 0) || png.image.cell_count() > largest_checked) return;
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (f == nullptr) return;
  Png16Form form;
  form.form = png.shifted;
  form.bits = png.significant;
  write_png16(f, "memory", png.image, form, png.chunks);
  std::fclose(f);
  const PngImage back = read_png(reinterpret_cast<const uint8_t*>(text), size);
  if (back.shifted != png.shifted || !same_samples(back.image, png.image)) std::abort();
  std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  largest_checked = std::min<int64_t>(1024, 64 + 16 * static_cast<int64_t>(size));
  // encvexa's reader: what it accepts is a codestream's image.
  if (size > 0) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f != nullptr) {
      try {
        const GrayImage image = read_pgm(f);
        check_round_trip(view_of(image), VEXA_FORMAT_CODESTREAM);
      } catch (const ProgramError&) {
      }
      std::fclose(f);
    }
  }
  // The archive tool's readers: any size, into the container.
  try {
    if (has_png_signature(data, size)) {
      const PngImage png = read_png(data, size);
      check_round_trip(png.image);
      check_png_rewrite(png);
    } else if (has_netpbm_signature(data, size)) {
      const NetpbmImage netpbm = parse_netpbm(data, size);
      check_round_trip(netpbm.image);
      check_rewrite(netpbm);
    }
  } catch (const ProgramError&) {
  }
  return 0;
}
