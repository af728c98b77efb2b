// The programs' images as the library's own code reads and writes them, for
// the tests, fuzz targets and benchmarks that reach inside the library.
#pragma once

#include "common/image.h"
#include "pgm.h"

inline vexa::ImageBuffer buffer_over(uint8_t* pixels, int32_t width, int32_t height, int32_t maxval) {
  vexa::ImageBuffer b;
  b.pixels = pixels;
  b.stride = width;
  b.width = width;
  b.height = height;
  b.maxval = maxval;
  return b;
}

inline vexa::ImageView view_over(const uint8_t* pixels, int32_t width, int32_t height, int32_t maxval) {
  vexa::ImageView v;
  v.pixels = pixels;
  v.stride = width;
  v.width = width;
  v.height = height;
  v.maxval = maxval;
  return v;
}

inline vexa::ImageView view_of(const GrayImage& image) {
  return view_over(image.rows.cells(), image.width, image.height, image.maxval);
}

inline vexa::ImageView view_of(const FlatImage& image) {
  return view_over(image.pixels.data(), image.width, image.height, image.maxval);
}

inline vexa::ImageView16 view16_of(const FlatImage& image) {
  vexa::ImageView16 v;
  v.pixels = image.samples16.data();
  v.stride = image.width;
  v.width = image.width;
  v.height = image.height;
  v.maxval = image.maxval;
  return v;
}

inline vexa::ImageBuffer buffer_of(GrayImage* image) {
  return buffer_over(image->rows.cells(), image->width, image->height, image->maxval);
}

// 8-bit samples into `pixels`, deep ones into `samples16`.
inline vexa::ImageBuffer buffer_of(FlatImage* image) {
  vexa::ImageBuffer b = buffer_over(image->pixels.data(), image->width, image->height, image->maxval);
  b.samples16 = image->samples16.data();
  return b;
}
