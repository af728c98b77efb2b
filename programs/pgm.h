// The programs' image record and binary PGM ("P5") input/output.
//
// GrayImage keeps height, width and maxval and the samples as rows[y][x],
// y from the top and x from the left, all rows in one allocation.
// load_pgm refuses anything the coder cannot represent exactly (see its
// comment); save_pgm checks every write. Both fail with vexa::Error, whose
// detail is the message the programs print.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/buffer.h"
#include "common/image.h"

struct GrayImage {
  int32_t height = 0;
  int32_t width = 0;
  int32_t maxval = 0;             // 1..255
  vexa::Array2D<uint8_t> rows;    // height rows of width samples, 0..maxval
};

GrayImage create_image(int32_t width, int32_t height, int32_t maxval);

// The image as the library reads it, and as the decoder writes it.
vexa::ImageView view_of(const GrayImage& image);
vexa::ImageBuffer buffer_of(GrayImage* image);

// Reads a binary PGM. Refused, each with its message and before any output
// file is touched: unreadable file, no "P5" magic, a header that ends or does
// not parse, width or height not positive multiples of 8 or above 65535 (a
// number too large for an int included), maxval outside 1..255, missing
// samples, or a sample above maxval.
GrayImage load_pgm(const char* file_name);

// load_pgm of an open stream (the messages name no file).
GrayImage read_pgm(FILE* f);

// Writes "P5\n<width> <height>\n<maxval>\n" and the samples to a stream;
// fails with "Can't write <name>!".
void write_pgm(FILE* file, const char* name, const GrayImage& image);

// write_pgm to a new file of that name; fails with "Can't open <name>!" when
// it cannot be created.
void save_pgm(const char* file_name, const GrayImage& image);
