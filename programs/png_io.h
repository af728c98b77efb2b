// PNG input and output of gray images, through libpng.
//
// read_png takes a whole file in memory and gives the gray samples with the
// bit depth they had: gray images of 1, 2, 4 or 8 bits keep their sample
// values (maxval 2^depth - 1); palette and RGB images whose pixels are all
// gray become 8-bit gray (maxval 255). A 16-bit image (gray, or RGB whose
// pixels are all gray) gives deep samples, with the bit depth 16:
// - when its sBIT chunk says s = 9..15 significant bits and every sample is
//   its top s bits shifted up by 16 - s with zeros below, or with the top
//   bits repeated below (as libpng and most writers scale them), the
//   samples are the s bits, maxval 2^s - 1, and `shifted` says which
//   (VEXA_SOURCE_SHIFTED_*): write_png shifts them back the same way and
//   writes the sBIT chunk again, so the samples come back exactly;
// - otherwise the samples are kept as they are, with maxval the least
//   2^k - 1 (k = 9..16) that holds them all (the file's depth, 16, is what
//   it is written back with), and an sBIT chunk that does not describe them
//   is not kept.
// Refused, each with its own message: colour pixels, transparency that some
// pixel uses (an alpha below the maximum, or a tRNS colour or palette entry a
// pixel has), a damaged or truncated file, and sizes beyond the container's
// limits (before the image is allocated). Ancillary chunks (text, gamma,
// time) are not kept.
//
// write_png writes a gray PNG of the given bit depth (1, 2, 4 or 8), whose
// 2^depth - 1 must be at least the image's maxval; a deep image at 16 bits,
// its samples shifted up as `shifted` says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pgm.h"

struct PngImage {
  FlatImage image;
  int32_t bit_depth = 8;  // of the gray samples: 1, 2, 4, 8 or 16
  int32_t shifted = 0;    // 16 bits: 0, or VEXA_SOURCE_SHIFTED_ZEROS or _REPLICATED
};

bool has_png_signature(const uint8_t* data, size_t size);

PngImage read_png(const uint8_t* data, size_t size);

// Fails with "Can't write <name>!" when the stream reports an error.
// The rows are written one at a time, straight from the image.
void write_png(FILE* file, const char* name, const GrayView& image, int32_t bit_depth);
void write_png16(FILE* file, const char* name, const FlatImage& image, int32_t shifted);

// The smallest PNG gray depth whose samples reach maxval.
int32_t png_depth_for(int32_t maxval);
