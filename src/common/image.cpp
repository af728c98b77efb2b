/*
 * Loads binary PGM files into a GrayImage and saves them back. Loading parses the header line by
 * line, checks the dimensions and maxval before create_image allocates from them, then reads the
 * samples as one block. Saving joins header and samples in one buffer, which write_file writes
 * out.
 */
#include "common/image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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
  // 255 characters without a final newline mean fgets ran out of buffer. A line of 254 characters
  // plus its newline also fills the buffer but is complete, so nothing more may be read.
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

[[noreturn]] void fail_not_pgm() { fail("Not a PGM file!\n"); }

}  // namespace

GrayImage create_image(int32_t width, int32_t height, int32_t maxval) {
  GrayImage image;
  image.height = height;
  image.width = width;
  image.maxval = maxval;
  allocate_array2d(&image.rows, height, width);
  return image;
}

GrayImage load_pgm(const char* file_name) {
  FilePtr f(std::fopen(file_name, "rb"));
  if (!f) fail("Can't open %s!\n", file_name);

  char line[256];
  if (!read_header_line(f.get(), line) || line[0] != 'P' || line[1] != '5') fail_not_pgm();

  int width = 0, height = 0, maxval = 0;
  // Width and height must share one line, with maxval on a later one; "8" and "16" on separate
  // lines are refused.
  if (!read_non_comment_line(f.get(), line) || std::sscanf(line, "%d %d", &width, &height) != 2)
    fail_not_pgm();
  if (!read_non_comment_line(f.get(), line) || std::sscanf(line, "%d", &maxval) != 1)
    fail_not_pgm();

  // Zero and negative multiples such as -8 pass this test, so the sign check below is still
  // needed.
  if (width % 8 != 0 || height % 8 != 0) fail("Image width and height must be multiples of %d!\n", 8);
  if (width <= 0 || height <= 0) fail("Image width and height must be positive!\n");
  if (width > kMaxImageSide || height > kMaxImageSide)
    fail("Image width and height must not exceed %d!\n", kMaxImageSide);
  if (maxval > 255) fail("Sorry, this version only supports 8bpp images!\n");
  if (maxval < 1) fail("Maximum sample value must be at least 1!\n");

  GrayImage image = create_image(width, height, maxval);
  uint8_t* cells = image.rows.cells();
  size_t count = static_cast<size_t>(image.rows.cell_count());
  if (std::fread(cells, 1, count, f.get()) != count) fail("Image data is truncated!\n");
  // With maxval 100, a byte of 101 is refused, so loaded samples stay within 0..maxval.
  for (size_t i = 0; i < count; ++i)
    if (cells[i] > maxval) fail("Sample value exceeds maxval!\n");
  return image;
}

void write_file(const char* file_name, const uint8_t* bytes, int64_t count) {
  FILE* f = std::fopen(file_name, "wb");
  if (f == nullptr) fail("Can't open %s!\n", file_name);
  bool ok = count == 0 || std::fwrite(bytes, 1, static_cast<size_t>(count), f) == static_cast<size_t>(count);
  // fclose comes first so that the file is closed even after a short write; it also reports errors
  // from flushing buffered bytes.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) fail("Can't write %s!\n", file_name);
}

void save_pgm(const char* file_name, const GrayImage& image) {
  char header[64];
  // Three 32-bit numbers take at most 39 characters here, so the header is never cut and n is its
  // exact length.
  int n = std::snprintf(header, sizeof header, "P5\n%d %d\n%d\n", image.width, image.height, image.maxval);
  int64_t cells = image.rows.cell_count();
  Buffer<uint8_t> bytes;
  allocate_buffer(&bytes, n + cells);
  std::memcpy(bytes.data(), header, static_cast<size_t>(n));
  if (cells > 0) std::memcpy(bytes.data() + n, image.rows.cells(), static_cast<size_t>(cells));
  write_file(file_name, bytes.data(), n + cells);
}
