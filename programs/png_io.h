// PNG input and output of gray images, through libpng.
//
// read_png takes a whole file in memory and gives the gray samples with the
// bit depth they had: gray images of 1, 2, 4 or 8 bits keep their sample
// values (maxval 2^depth - 1); palette and RGB images whose pixels are all
// gray become 8-bit gray (maxval 255). A 16-bit image (gray, or RGB whose
// pixels are all gray) gives deep samples, with the bit depth 16:
// - when every sample is an exact image of s < 16 bits, shifted up with
//   zeros below or with its top bits repeated below, or scaled with
//   rounding (as tools write samples of fewer bits, with or without sBIT),
//   the samples are the s bits at the least such s, maxval 2^s - 1 (8-bit
//   samples for s <= 8), and `shifted` says which way (true_depth):
//   write_png16 maps them back the same way, so the samples come back exactly;
// - otherwise the samples are kept as they are, with maxval the least
//   2^k - 1 (k = 9..16) that holds them all (the file's depth, 16, is what
//   it is written back with).
// Refused, each with its own message: colour pixels, transparency that some
// pixel uses (an alpha below the maximum, or of an RGB or palette image a
// tRNS colour or entry a pixel has; a gray image's tRNS stays its chunk, in
// `chunks`), a damaged or truncated file, and sizes beyond the container's
// limits (before the image is allocated). The ancillary chunks (text, gamma,
// time, ...) come in `chunks`, for the writers to put back.
//
// write_png writes a gray PNG of the given bit depth (1, 2, 4 or 8), whose
// 2^depth - 1 must be at least the image's maxval; a deep image at 16 bits,
// its samples shifted up as `shifted` says. Either interlaced (Adam7) when
// asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pgm.h"

#include <memory>
#include <string>
#include <vector>

// An ancillary chunk of a PNG file: where it stood, its type and its data.
struct PngChunk {
  bool after_image = false;  // after the image data (IDAT), else before it
  std::string type;          // four letters
  std::string data;
  bool after_palette = false;  // before the image data, after the palette (PLTE)
  // Written only in the file's own colour type (a reader that does not know
  // the file's form leaves it out): a truecolour file's suggested palette
  // (PLTE, written as the palette) and its hIST, and a truecolour file's
  // chunks of colour when its image is coded as gray.
  bool of_form = false;
};

struct PngImage {
  FlatImage image;
  int32_t bit_depth = 8;  // of the file's samples: 1, 2, 4, 8 or 16
  // 16 bits: 0, or how the samples of `significant` bits were mapped to 16:
  // VEXA_SOURCE_SHIFTED_ZEROS, _REPLICATED or VEXA_SOURCE_SCALED.
  int32_t shifted = 0;
  int32_t significant = 16;
  bool gray = true;  // a gray file (not palette or RGB)
  int32_t color_type = 0;    // the file's (PNG_COLOR_TYPE_*)
  bool interlaced = false;   // Adam7
  // The file's ancillary chunks in their order (of a truecolour file its
  // suggested palette too): it is written back in its own colour type.
  std::vector<PngChunk> chunks;
  std::vector<std::string> damaged;  // the types of those left out, their CRC wrong
};

// A palette PNG's palette as the archive keeps it (its pixels are coded as
// their colours, or as gray when all are gray and opaque): the file's bit
// depth and its PLTE entries in their order, three bytes each.
struct PngPalette {
  int32_t bit_depth = 8;  // 1, 2, 4 or 8
  std::string entries;    // the PLTE chunk's data
  // The archive's tiles code the pixels as indices into this very palette,
  // which it keeps there only (the PLTE's colours are the tiles' entries).
  bool in_tiles = false;
  bool empty() const { return entries.empty() && !in_tiles; }
};

// The form of a PNG file that its pixels do not show: its colour type
// (0 gray, 2 RGB, 3 palette, 4 gray + alpha, 6 RGBA), bit depth and
// interlace method (0 none, 1 Adam7), as the archive records it for an
// image coded as gray whose file was RGB, RGBA or gray + alpha (the gray
// restored as R = G = B, the alpha at the depth's maximum), or interlaced.
// color_type -1: none recorded.
struct PngForm {
  int32_t color_type = -1;
  int32_t bit_depth = 8;
  int32_t interlace = 0;
  bool empty() const { return color_type < 0; }
};

// Whether PNG allows the colour type at the depth, and the interlace method.
bool png_form_valid(const PngForm& form);

// How a 16-bit PNG is written: the samples of `bits` bits mapped to 16 as
// `form` says (0: as they are), with an sBIT chunk of `bits` when asked.
struct Png16Form {
  int32_t form = 0;
  int32_t bits = 16;
  bool write_sbit = false;
};

// A v of s bits (1..15) mapped to 16 bits the way `form` says: shifted up
// with zeros below (VEXA_SOURCE_SHIFTED_ZEROS) or with its top bits
// repeated below (_REPLICATED), or scaled with rounding, v * 65535 / (2^s - 1)
// (VEXA_SOURCE_SCALED); from_16_bits is the way back.
uint16_t to_16_bits(uint32_t v, int32_t s, int32_t form);
uint32_t from_16_bits(uint16_t v16, int32_t s, int32_t form);

// The least depth (1..15) of which 16-bit samples are an exact image by one
// of the three forms, the forms in the order above at the same depth; bits
// 16 and form 0 when none holds.
struct TrueDepth {
  int32_t bits = 16;
  int32_t form = 0;
};
TrueDepth true_depth(const uint16_t* samples, int64_t count);

// The ancillary chunks of a PNG file in their order, and a truecolour
// file's suggested palette (its PLTE) with them, that and its hIST of_form;
// with `colour_of_form`, the chunks of colour (tRNS, bKGD, sBIT, hIST) of_form
// as well (a truecolour file whose image is coded as gray). A palette
// file's PLTE is not among them (the palette is its own record).
// A chunk whose CRC does not match its type and data is left out, its type
// in *damaged (as libpng leaves out such a chunk it knows).
std::vector<PngChunk> png_ancillary_chunks(const uint8_t* data, size_t size, bool colour_of_form,
                                           std::vector<std::string>* damaged = nullptr);

// The chunks but those of_form (for a file written in another form than its own).
std::vector<PngChunk> chunks_without_form(const std::vector<PngChunk>& chunks);

// Has libpng write the chunks where they stood (before the image data, or
// after it when png_write_end is given the info), as they are; a PLTE among
// them (a suggested palette) is the caller's, for png_set_PLTE.
struct png_struct_def;
struct png_info_def;
void set_source_chunks(png_struct_def* png, png_info_def* info, const std::vector<PngChunk>& chunks);

bool has_png_signature(const uint8_t* data, size_t size);

// The bytes that follow a PNG file's IEND chunk (no part of the PNG; 0 when
// the file ends there or has no IEND).
size_t png_bytes_after_end(const uint8_t* data, size_t size);

// max_pixels > 0: see check_input_size (pgm.h), applied before the image is allocated.
PngImage read_png(const uint8_t* data, size_t size, uint64_t max_pixels = 0);

// Fails with "Can't write <name>!" when the stream reports an error.
// The rows are written one at a time, straight from the image.
// The chunks are written where they stood, as they are.
void write_png(FILE* file, const char* name, const GrayView& image, int32_t bit_depth,
               const std::vector<PngChunk>& chunks = {}, bool interlaced = false);
void write_png16(FILE* file, const char* name, const FlatImage& image, const Png16Form& form,
                 const std::vector<PngChunk>& chunks = {}, bool interlaced = false);

// A gray PNG written a band of rows at a time, top to bottom, as write_png
// (depth 1, 2, 4 or 8) and write_png16 (depth 16, `form` as there) write
// it: begin_png_rows writes what comes before the rows, put_png_rows the next
// `count` rows, `stride` samples apart (8-bit rows8, or at depth 16 either),
// finish_png_rows the rest. Each fails as write_png does. Interlaced, the
// rows are held and written by finish_png_rows (Adam7 passes need them all).
struct PngWriteState;
struct PngRows {
  struct Free {
    void operator()(PngWriteState* s) const;
  };
  std::unique_ptr<PngWriteState, Free> state;
  FILE* file = nullptr;
  const char* name = "";
  int32_t width = 0;
  int32_t depth = 8;
  Png16Form form;
  bool interlaced = false;  // the rows held until the last, for the passes
};
PngRows begin_png_rows(FILE* file, const char* name, int32_t width, int32_t height, int32_t depth,
                       const Png16Form& form, const std::vector<PngChunk>& chunks, bool interlaced = false);
void put_png_rows(PngRows* out, const uint8_t* rows8, const uint16_t* rows16, int64_t stride, int32_t count);
void finish_png_rows(PngRows* out);

// The smallest PNG gray depth whose samples reach maxval.
int32_t png_depth_for(int32_t maxval);
