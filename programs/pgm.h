// The programs' image record and binary PGM ("P5") input/output.
//
// GrayImage keeps height, width and maxval and the samples as rows[y][x],
// y from the top and x from the left, all rows in one allocation.
// load_pgm refuses anything the coder cannot represent exactly (see its
// comment); save_pgm checks every write. Both fail with a ProgramError,
// whose detail is the message the programs print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <cstdio>

#include "program_error.h"
#include "samples.h"

struct GrayImage {
  int32_t height = 0;
  int32_t width = 0;
  int32_t maxval = 0;             // 1..255
  SampleRows<uint8_t> rows;       // height rows of width samples, 0..maxval
};

GrayImage create_image(int32_t width, int32_t height, int32_t maxval);

// The archive tool's image: the samples in one block and nothing else, row y
// at pixels + y * width, so that an image of 2^31 rows costs its samples only.
// Up to maxval 255 a byte per sample in `pixels`; above it (deep samples) two
// in `samples16`, and `pixels` is empty.
struct FlatImage {
  int32_t height = 0;
  int32_t width = 0;
  int32_t maxval = 0;
  Samples<uint8_t> pixels;     // height x width samples, 0..maxval
  Samples<uint16_t> samples16; // the same, when deep

  bool deep() const { return maxval > 255; }
  uint8_t* row(int64_t y) { return pixels.data() + y * width; }
  const uint8_t* row(int64_t y) const { return pixels.data() + y * width; }
  uint16_t* row16(int64_t y) { return samples16.data() + y * width; }
  const uint16_t* row16(int64_t y) const { return samples16.data() + y * width; }
  int64_t cell_count() const { return static_cast<int64_t>(height) * width; }
};

// Allocates `pixels` up to maxval 255, else `samples16`.
FlatImage create_flat_image(int32_t width, int32_t height, int32_t maxval);

// Whether two images have the same size, maxval and samples.
bool same_samples(const FlatImage& a, const FlatImage& b);

// 8-bit samples to write out: rows top to bottom, `stride` bytes from the
// start of one row to the next.
struct GrayView {
  const uint8_t* pixels = nullptr;
  int64_t stride = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxval = 0;  // 1..255

  const uint8_t* row(int64_t y) const { return pixels + y * stride; }
};

GrayView gray_view(const GrayImage& image);
GrayView gray_view(const FlatImage& image);  // 8-bit samples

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
void write_pgm(FILE* file, const char* name, const GrayView& image);

// A binary PGM (P5) written a band of rows at a time, top to bottom, as
// write_netpbm writes it: begin_pgm_rows writes the header (maxval above 255:
// two bytes a sample, the most significant first), put_pgm_rows the next
// `count` rows, `stride` samples apart (rows8, or rows16 when deep), and
// finish_pgm_rows fails as write_netpbm does when a write failed.
struct PgmRows {
  FILE* file = nullptr;
  const char* name = "";
  int32_t width = 0;
  bool deep = false;
  bool ok = true;
  std::string bytes;  // a deep row in the file's byte order
};
PgmRows begin_pgm_rows(FILE* file, const char* name, int32_t width, int32_t height, int32_t maxval,
                       const std::vector<std::string>& comments);
void put_pgm_rows(PgmRows* out, const uint8_t* rows8, const uint16_t* rows16, int64_t stride, int32_t count);
void finish_pgm_rows(PgmRows* out);

// write_pgm to a new file of that name; fails with "Can't open <name>!" when
// it cannot be created.
void save_pgm(const char* file_name, const GrayImage& image);

// The archive tool's Netpbm files: gray and bilevel images in any of their
// four forms, P5 (binary PGM), P2 (plain PGM), P4 (binary PBM) and P1 (plain
// PBM), of any size within the container's limits.
//
// has_netpbm_signature: the magic, then white space.
// parse_netpbm reads an image held in memory; the header may hold comments,
// the plain forms' samples may be separated by any white space and comments.
// A PBM's 1 is black: its samples come out inverted, as maxval 1 with 1 =
// white. The size is checked against the container's limits and against the
// bytes the file has before the image is allocated. A PGM of maxval 256 to
// 65535 holds two bytes per sample, the most significant first (P5), or
// numbers up to maxval (P2), and gives a deep image. Refused, each with its
// message: a header that does not parse, maxval above 65535 or 0, too few
// samples, a plain sample that is not a number (or, in a PBM, not 0 or 1),
// and a sample above maxval.
// source_type is VEXA_SOURCE_PGM or VEXA_SOURCE_PBM, with VEXA_SOURCE_PLAIN
// added for P2 and P1.
struct NetpbmImage {
  FlatImage image;
  int32_t source_type = 0;
  size_t end = 0;  // the offset just after the image's last sample
};

bool has_netpbm_signature(const uint8_t* data, size_t size);

// Where the next image of a multi-image stream starts, after the image that
// ends at `end` and the white space after it: the offset of its magic ("P"
// and a digit, then white space), or `size` when the rest is white space or
// holds no magic (the bytes after the last image are not read).
size_t next_netpbm_image(const uint8_t* data, size_t size, size_t end);
// max_pixels > 0: see check_input_size.
NetpbmImage parse_netpbm(const uint8_t* data, size_t size, uint64_t max_pixels = 0);

// An input image's size, from its header, before anything is allocated for
// it: with max_pixels > 0 more pixels are refused (VEXA_ERROR_LIMIT, "Image
// of WxH has N pixels, more than the limit of M (see --max-pixels)!"), and
// samples that would not fit in the machine's memory or the address space
// always are.
void check_input_size(int64_t width, int64_t height, int32_t bytes_per_sample, uint64_t max_pixels);

// Writes the image in the form source_type names (as parse_netpbm gives
// it); a PBM needs maxval 1. The plain forms keep lines to 70 characters.
// Fails with "Can't write <name>!". A deep image is written as a PGM, P5 or P2.
// The comments (their text after '#') go on lines of their own after the magic.
void write_netpbm(FILE* file, const char* name, const GrayView& image, int32_t source_type,
                  const std::vector<std::string>& comments = {});
void write_netpbm(FILE* file, const char* name, const FlatImage& image, int32_t source_type,
                  const std::vector<std::string>& comments = {});

// The comments of a Netpbm file's header, in their order: the text of each
// after its '#', without the line end.
std::vector<std::string> netpbm_comments(const uint8_t* data, size_t size);

// The Netpbm readers' pieces, for the colour forms too: white space; white
// space and comments ("#" to the end of the line) skipped; a decimal number
// after them (values beyond 2^40 read as 2^40 + 1; false without digits).
bool is_netpbm_space(uint8_t c);
void skip_space(const uint8_t* data, size_t size, size_t* pos);
bool read_decimal(const uint8_t* data, size_t size, size_t* pos, int64_t* value);

// Output through a buffer of a few pages, for the plain forms' text.
struct TextOut {
  FILE* file;
  bool ok = true;
  std::string text;
  void flush() {
    ok = ok && (text.empty() || std::fwrite(text.data(), 1, text.size(), file) == text.size());
    text.clear();
  }
  void put(const char* s, size_t n) {
    text.append(s, n);
    if (text.size() >= 65536) flush();
  }
};

// A plain (P2, P3) row of numbers on lines of at most 70 characters, the row
// ending its last line.
void put_plain_samples(TextOut* out, const uint16_t* samples, int64_t count);
