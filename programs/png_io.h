// PNG input and output of gray images, through libpng.
//
// read_png takes a whole file in memory and gives the gray samples with the
// bit depth they had: gray images of 1, 2, 4 or 8 bits keep their sample
// values (maxval 2^depth - 1); palette and RGB images whose pixels are all
// gray become 8-bit gray (maxval 255). Refused, each with its own message:
// colour pixels, transparency that some pixel uses (an alpha below the
// maximum, or a tRNS colour or palette entry a pixel has), 16-bit samples, a
// damaged or truncated file, and sizes beyond the container's limits (before
// the image is allocated). Ancillary chunks (text, gamma, time) are not kept.
//
// write_png writes a gray PNG of the given bit depth (1, 2, 4 or 8), whose
// 2^depth - 1 must be at least the image's maxval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pgm.h"

struct PngImage {
  FlatImage image;
  int32_t bit_depth = 8;  // of the gray samples: 1, 2, 4 or 8
};

bool has_png_signature(const uint8_t* data, size_t size);

PngImage read_png(const uint8_t* data, size_t size);

// Fails with "Can't write <name>!" when the stream reports an error.
// The rows are written one at a time, straight from the image.
void write_png(FILE* file, const char* name, const vexa::ImageView& image, int32_t bit_depth);

// The smallest PNG gray depth whose samples reach maxval.
int32_t png_depth_for(int32_t maxval);
