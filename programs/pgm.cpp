#include "pgm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/failure.h"

using vexa::fail;

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Reads one header line into a 256-byte buffer. A line longer than 255
// characters has its tail read away, so the tail of a long comment is never
// taken for the next header line. Returns false at end of file.
bool read_header_line(FILE* f, char line[256]) {
  if (std::fgets(line, 256, f) == nullptr) return false;
  size_t n = std::strlen(line);
  if (n == 255 && line[254] != '\n') {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

// Next line that does not start with '#'.
bool read_non_comment_line(FILE* f, char line[256]) {
  do {
    if (!read_header_line(f, line)) return false;
  } while (line[0] == '#');
  return true;
}

[[noreturn]] void fail_not_pgm() { fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a PGM file!"); }

// A decimal integer the way "%d" reads one (leading white space, a sign,
// digits), but without wrapping: a value beyond the int range reads as
// kTooLarge, with its sign. Returns false when there are no digits.
constexpr long long kTooLarge = 1LL << 40;

bool read_number(const char** text, long long* value) {
  const char* p = *text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v < kTooLarge ? v * 10 + (*p - '0') : kTooLarge;
  if (v > kTooLarge) v = kTooLarge;
  *value = negative ? -v : v;
  *text = p;
  return true;
}

bool fits_int(long long v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

GrayImage create_image(int32_t width, int32_t height, int32_t maxval) {
  GrayImage image;
  image.height = height;
  image.width = width;
  image.maxval = maxval;
  vexa::allocate_array2d(&image.rows, height, width);
  return image;
}

vexa::ImageView view_of(const GrayImage& image) {
  vexa::ImageView v;
  v.pixels = image.rows.cells();
  v.stride = image.width;
  v.width = image.width;
  v.height = image.height;
  v.maxval = image.maxval;
  return v;
}

vexa::ImageBuffer buffer_of(GrayImage* image) {
  vexa::ImageBuffer b;
  b.pixels = image->rows.cells();
  b.stride = image->width;
  b.width = image->width;
  b.height = image->height;
  b.maxval = image->maxval;
  return b;
}

GrayImage load_pgm(const char* file_name) {
  FilePtr f(std::fopen(file_name, "rb"));
  if (!f) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't open %s!", file_name);
  return read_pgm(f.get());
}

GrayImage read_pgm(FILE* file) {
  char line[256];
  if (!read_header_line(file, line) || line[0] != 'P' || line[1] != '5') fail_not_pgm();

  long long width = 0, height = 0, maxval = 0;
  const char* text = line;
  if (!read_non_comment_line(file, line) || !read_number(&text, &width) || !read_number(&text, &height))
    fail_not_pgm();
  text = line;
  if (!read_non_comment_line(file, line) || !read_number(&text, &maxval)) fail_not_pgm();

  // A size that does not even fit an int is too large, whatever else it is.
  if (!fits_int(width) || !fits_int(height))
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must not exceed %d!", vexa::kMaxImageSide);
  if (width % 8 != 0 || height % 8 != 0)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be multiples of %d!", 8);
  if (width <= 0 || height <= 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be positive!");
  if (width > vexa::kMaxImageSide || height > vexa::kMaxImageSide)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must not exceed %d!", vexa::kMaxImageSide);
  if (maxval > 255) fail(VEXA_ERROR_INVALID_ARGUMENT, "Sorry, this version only supports 8bpp images!");
  if (maxval < 1) fail(VEXA_ERROR_INVALID_ARGUMENT, "Maximum sample value must be at least 1!");

  GrayImage image = create_image(static_cast<int32_t>(width), static_cast<int32_t>(height),
                                 static_cast<int32_t>(maxval));
  uint8_t* cells = image.rows.cells();
  size_t count = static_cast<size_t>(image.rows.cell_count());
  if (std::fread(cells, 1, count, file) != count) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image data is truncated!");
  for (size_t i = 0; i < count; ++i)
    if (cells[i] > maxval) fail(VEXA_ERROR_INVALID_ARGUMENT, "Sample value exceeds maxval!");
  return image;
}

void write_pgm(FILE* file, const char* name, const GrayImage& image) {
  // Header and samples straight from the image: no second copy of it.
  bool ok = std::fprintf(file, "P5\n%d %d\n%d\n", image.width, image.height, image.maxval) > 0;
  const size_t cells = static_cast<size_t>(image.rows.cell_count());
  ok = ok && (cells == 0 || std::fwrite(image.rows.cells(), 1, cells, file) == cells);
  if (!ok || std::ferror(file)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't write %s!", name);
}

void save_pgm(const char* file_name, const GrayImage& image) {
  FilePtr f(std::fopen(file_name, "wb"));
  if (!f) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't open %s!", file_name);
  write_pgm(f.get(), file_name, image);
  if (std::fclose(f.release()) != 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't write %s!", file_name);
}
