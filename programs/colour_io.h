// The archive tool's images of several channels: colour and alpha PNGs
// (truecolour, palette, gray + alpha, RGBA, tRNS) and Netpbm's PPM (P6, P3)
// and PAM (P7), read into interleaved samples and written back in the form
// they came in, with a PNG's ancillary chunks.
//
// read_colour_png: a PNG with colour or alpha. A palette image comes out as
// RGB, or RGBA when it has a tRNS, flagged VEXA_SOURCE_PALETTE, with its
// palette (depth and entries in their order) and its tRNS, bKGD and hIST as
// chunks, and its indices; it is written back as the same palette PNG, with
// the indices when they are known, else each pixel the first entry of its
// colour (the same index unless the palette repeats a colour, which
// `repeated_entries` says). A truecolour image's tRNS colour stays its
// chunk, and the image RGB. Sixteen-bit samples stay 16-bit (maxval 65535);
// fewer bits than 8 of gray + alpha do not exist in PNG. Samples are 16-bit
// in memory whatever their depth. A gray image with a tRNS and no alpha is
// read_png's.
//
// write_colour_png writes a palette image with its own palette when it has
// one (from 1, 3 or 4 channels: gray, RGB, RGBA samples), else one of the
// colours it uses in the order of their first pixel (an archive of a library
// that kept no palette).
//
// parse_colour_netpbm: P6 and P3 (three channels, maxval 1..65535, the
// plain form's numbers separated by any white space and comments) and P7
// (PAM: WIDTH, HEIGHT, DEPTH 1..4, MAXVAL, any TUPLTYPE, ENDHDR), flagged
// VEXA_SOURCE_PAM. write_colour_netpbm writes P6/P3 or P7 as the source type
// says; a PAM's tuple type comes from its depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "png_io.h"

struct ColourImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  int32_t maxval = 0;
  std::vector<uint16_t> samples;  // interleaved, rows top to bottom
  // In place of samples, the 8-bit samples of a decoded image that is
  // written as a PPM or PAM (write_colour_netpbm reads either), or of an
  // 8-bit image once it is given to the encoder.
  std::vector<uint8_t> samples8;
  int32_t source_type = 0;        // VEXA_SOURCE_* with _PLAIN, _PAM or _PALETTE
  int32_t bit_depth = 8;          // of a PNG's samples: 8 or 16
  bool interlaced = false;        // a PNG's, Adam7: written back so
  // A PNG's ancillary chunks (and a truecolour one's suggested palette) in
  // their order, which write_colour_png writes.
  std::vector<PngChunk> chunks;
  std::vector<std::string> damaged;  // the types of those left out, their CRC wrong
  // A PPM's or PAM's header held comments, which the archive does not keep.
  bool header_comments = false;
  size_t bytes_after_end = 0;    // of a PNG file, after its IEND: not kept
  PngPalette palette;            // of a palette PNG
  bool repeated_entries = false; // a pixel is of a later entry of a colour the palette repeats
  // A palette PNG's own indices, one a pixel, when they are known (read from
  // the file, or decoded from an archive that coded them); the PNG written
  // back then has them instead of each colour's first entry.
  std::vector<uint8_t> indices;
};

// A palette PNG's entries as samples of its channels (RGB, or RGBA with the
// alphas of its tRNS, 255 past its end), entry after entry: the palette an
// archive codes its indices into.
std::vector<uint16_t> palette_samples(const ColourImage& image);

// Whether the PNG holds colour or transparency (else it is a gray image for
// read_png). Refused like read_png: a damaged file.
bool png_needs_channels(const uint8_t* data, size_t size);
ColourImage read_colour_png(const uint8_t* data, size_t size);
void write_colour_png(FILE* file, const char* name, const ColourImage& image);

// P3, P6 or P7.
bool has_colour_netpbm_signature(const uint8_t* data, size_t size);
ColourImage parse_colour_netpbm(const uint8_t* data, size_t size);
void write_colour_netpbm(FILE* file, const char* name, const ColourImage& image);
