/*
 * Reads gray Netpbm images into memory and writes them back. read_pgm takes a stream and accepts
 * 8-bit P5 with sides that are multiples of 8, while parse_netpbm takes a whole file in memory and
 * accepts P1, P2, P4 and P5 with maxval up to 65535. Binary PGM rows go out through a PgmRows in
 * the order begin, put, finish; plain text and packed bits go through a TextOut that must be
 * flushed. Both remember a failed write in an ok flag, which is turned into an error once at the
 * end.
 */
#include "pgm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "program_support.h"
#include "vexa.h"

namespace {

// unique_ptr does not call this for a null pointer, so a failed fopen needs no care here. The
// result of fclose is dropped, which is why save_pgm closes its file itself.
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
  // A full buffer without a newline means the line goes on. If exactly 255 characters came before
  // the newline, the loop reads away just that newline.
  if (n == 255 && line[254] != '\n') {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

// Next line that does not start with '#'.
bool read_non_comment_line(FILE* f, char line[256]) {
  // The test looks at the first character of the line, so a '#' after leading spaces or after a
  // number does not make a comment here.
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

// Both *text and *value change on success alone; a failed read leaves the caller's position where
// it was.
bool read_number(const char** text, long long* value) {
  const char* p = *text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  // The sign is consumed whichever it is, and '-' alone sets the flag.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  // v is below 2^40 before each multiplication, so v * 10 + 9 stays far inside a long long. Digits
  // past the limit are still consumed, leaving *text behind the whole number.
  for (; *p >= '0' && *p <= '9'; ++p) v = v < kTooLarge ? v * 10 + (*p - '0') : kTooLarge;
  // The last multiplication may have gone past the limit, so 9999999999999 ends as exactly
  // kTooLarge.
  if (v > kTooLarge) v = kTooLarge;
  *value = negative ? -v : v;
  *text = p;
  return true;
}

// A number that read_number cut to kTooLarge fails this test with either sign.
bool fits_int(long long v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

// allocate_rows takes the height before the width, the reverse of this function's own order.
GrayImage create_image(int32_t width, int32_t height, int32_t maxval) {
  GrayImage image;
  image.height = height;
  image.width = width;
  image.maxval = maxval;
  allocate_rows(&image.rows, height, width);
  return image;
}

// One of the two buffers is allocated, as deep() says, and the other stays empty. Code that
// touches the samples has to ask deep() first.
FlatImage create_flat_image(int32_t width, int32_t height, int32_t maxval) {
  FlatImage image;
  image.height = height;
  image.width = width;
  image.maxval = maxval;
  if (image.deep())
    allocate_samples(&image.samples16, bytes_of(width, height));
  else
    allocate_samples(&image.pixels, bytes_of(width, height));
  return image;
}

// The sides and maxval are compared before the samples, so memcmp runs over buffers of equal
// length.
bool same_samples(const FlatImage& a, const FlatImage& b) {
  if (a.width != b.width || a.height != b.height || a.maxval != b.maxval) return false;
  const size_t cells = static_cast<size_t>(a.cell_count());
  // An empty vector's data() may be null, which memcmp must not be given even for zero bytes.
  if (cells == 0) return true;
  return a.deep() ? std::memcmp(a.samples16.data(), b.samples16.data(), cells * 2) == 0
                  : std::memcmp(a.pixels.data(), b.pixels.data(), cells) == 0;
}

namespace {

// The view owns nothing and is valid as long as the samples it points to. A stride equal to the
// width says that the rows touch, which put_pgm_rows uses to write them in one call.
GrayView view_over(const uint8_t* pixels, int32_t width, int32_t height, int32_t maxval) {
  GrayView v;
  v.pixels = pixels;
  v.stride = width;
  v.width = width;
  v.height = height;
  v.maxval = maxval;
  return v;
}

}  // namespace

// Shows the 8-bit buffer, which is empty in a deep image; write_netpbm therefore tests deep()
// before coming here.
GrayView gray_view(const FlatImage& image) {
  return view_over(image.pixels.data(), image.width, image.height, image.maxval);
}

GrayView gray_view(const GrayImage& image) {
  return view_over(image.rows.cells(), image.width, image.height, image.maxval);
}

GrayImage load_pgm(const char* file_name) {
  FilePtr f(std::fopen(file_name, "rb"));
  if (!f) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't open %s!", file_name);
  return read_pgm(f.get());
}

// The header is read by lines: the magic, then a line with both sides, then a line with maxval.
// Anything after "P5" on the first line is ignored, so a header written on a single line is
// refused here, though parse_netpbm would accept it.
GrayImage read_pgm(FILE* file) {
  char line[256];
  if (!read_header_line(file, line) || line[0] != 'P' || line[1] != '5') fail_not_pgm();

  long long width = 0, height = 0, maxval = 0;
  const char* text = line;
  if (!read_non_comment_line(file, line) || !read_number(&text, &width) || !read_number(&text, &height))
    fail_not_pgm();
  // read_number has moved text into the old line, so it must go back to the start before the
  // buffer is refilled and parsed.
  text = line;
  if (!read_non_comment_line(file, line) || !read_number(&text, &maxval)) fail_not_pgm();

  // A size that does not even fit an int is too large, whatever else it is.
  if (!fits_int(width) || !fits_int(height))
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must not exceed %d!", VEXA_CODESTREAM_MAX_SIDE);
  // The order of the checks picks the message: 12 stops here, while 0 and -8 are multiples of 8
  // and go on to the next check.
  if (width % 8 != 0 || height % 8 != 0)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be multiples of %d!", 8);
  if (width <= 0 || height <= 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be positive!");
  if (width > VEXA_CODESTREAM_MAX_SIDE || height > VEXA_CODESTREAM_MAX_SIDE)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must not exceed %d!", VEXA_CODESTREAM_MAX_SIDE);
  if (maxval > 255) fail(VEXA_ERROR_INVALID_ARGUMENT, "Sorry, this version only supports 8bpp images!");
  if (maxval < 1) fail(VEXA_ERROR_INVALID_ARGUMENT, "Maximum sample value must be at least 1!");

  GrayImage image = create_image(static_cast<int32_t>(width), static_cast<int32_t>(height),
                                 static_cast<int32_t>(maxval));
  uint8_t* cells = image.rows.cells();
  size_t count = static_cast<size_t>(image.rows.cell_count());
  // The cells lie in one block, so one read fills the image. Bytes after the last sample stay
  // unread in the stream.
  if (std::fread(cells, 1, count, file) != count) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image data is truncated!");
  for (size_t i = 0; i < count; ++i)
    if (cells[i] > maxval) fail(VEXA_ERROR_INVALID_ARGUMENT, "Sample value exceeds maxval!");
  return image;
}

namespace {

// A binary PGM of 8-bit samples under the given header: the samples straight
// from the image, no second copy of it.
PgmRows begin_pgm_rows_under(FILE* file, const char* name, int32_t width, bool deep, const std::string& header) {
  PgmRows out;
  out.file = file;
  out.name = name;
  out.width = width;
  out.deep = deep;
  // The header's result starts the ok flag, so if it failed put_pgm_rows writes no rows and
  // finish_pgm_rows reports it.
  out.ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
  return out;
}

// For 8-bit views: deep is false, so the null 16-bit pointer is not used.
void write_pgm_under(FILE* file, const char* name, const GrayView& image, const std::string& header) {
  PgmRows out = begin_pgm_rows_under(file, name, image.width, false, header);
  put_pgm_rows(&out, image.pixels, nullptr, image.stride, image.height);
  finish_pgm_rows(&out);
}

// A Netpbm header: the magic, a line per comment, the sides and (maxval >= 0) maxval.
std::string netpbm_header(char magic, const std::vector<std::string>& comments, int64_t width, int64_t height,
                          int64_t maxval) {
  std::string h = std::string("P") + magic + "\n";
  // A comment must hold no line break, or its rest would be read as header. The text follows '#'
  // unchanged, so " made by hand" gives back "# made by hand".
  for (const std::string& c : comments) h += "#" + c + "\n";
  h += std::to_string(width) + " " + std::to_string(height) + "\n";
  // A PBM has no maxval line; its callers pass -1.
  if (maxval >= 0) h += std::to_string(maxval) + "\n";
  return h;
}

}  // namespace

// A maxval above 255 selects two bytes a sample, and put_pgm_rows then reads rows16, otherwise
// rows8.
PgmRows begin_pgm_rows(FILE* file, const char* name, int32_t width, int32_t height, int32_t maxval,
                       const std::vector<std::string>& comments) {
  errno = 0;  // a failure names its own reason
  return begin_pgm_rows_under(file, name, width, maxval > 255, netpbm_header('5', comments, width, height, maxval));
}

// May be called repeatedly between begin and finish, each time with the next count rows. The
// stride counts samples, not bytes, and the pointer for the other depth may be null.
void put_pgm_rows(PgmRows* out, const uint8_t* rows8, const uint16_t* rows16, int64_t stride, int32_t count) {
  const size_t width = static_cast<size_t>(out->width);
  if (!out->deep) {
    if (stride == out->width) {
      const size_t cells = width * static_cast<size_t>(count);
      // Once ok is false nothing more is written, so a later success cannot hide an earlier
      // failure.
      out->ok = out->ok && (cells == 0 || std::fwrite(rows8, 1, cells, out->file) == cells);
    } else {
      // Rows with a gap between them go out one by one, without the stride - width samples of the
      // gap.
      for (int64_t y = 0; out->ok && y < count; ++y) out->ok = std::fwrite(rows8 + y * stride, 1, width, out->file) == width;
    }
    return;
  }
  // Two bytes per sample, the most significant first.
  out->bytes.resize(2 * width);
  for (int64_t y = 0; out->ok && y < count; ++y) {
    const uint16_t* row = rows16 + y * stride;
    for (size_t x = 0; x < width; ++x) {
      // 1000 is 0x03E8 and goes out as the bytes 03 and E8.
      out->bytes[2 * x] = static_cast<char>(row[x] >> 8);
      out->bytes[2 * x + 1] = static_cast<char>(row[x] & 0xFF);
    }
    out->ok = std::fwrite(out->bytes.data(), 1, out->bytes.size(), out->file) == out->bytes.size();
  }
}

// Call it after the last row, since put_pgm_rows reports nothing itself. Data may still sit in the
// stream's buffer at this point, so whoever closes the file has to check that as well, as save_pgm
// does.
void finish_pgm_rows(PgmRows* out) {
  if (out->ok && !std::ferror(out->file)) return;
  if (out->deep) fail_write(out->name);
  fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't write %s!", out->name);
}

void write_pgm(FILE* file, const char* name, const GrayView& image) {
  write_pgm_under(file, name, image, netpbm_header('5', {}, image.width, image.height, image.maxval));
}

void write_pgm(FILE* file, const char* name, const GrayImage& image) { write_pgm(file, name, gray_view(image)); }

void save_pgm(const char* file_name, const GrayImage& image) {
  FilePtr f(std::fopen(file_name, "wb"));
  if (!f) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't open %s!", file_name);
  write_pgm(f.get(), file_name, image);
  // release() keeps FileCloser from closing the file a second time. fclose writes out what is
  // still buffered, so a full disk may show up here first.
  if (std::fclose(f.release()) != 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't write %s!", file_name);
}

// The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
bool is_netpbm_space(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// White space and comments ("#" to the end of the line).
void skip_space(const uint8_t* data, size_t size, size_t* pos) {
  while (*pos < size) {
    // The comment's line end is left in place and taken as white space in the next round; a
    // comment without one runs to the end of the data.
    if (data[*pos] == '#') {
      while (*pos < size && data[*pos] != '\n' && data[*pos] != '\r') ++*pos;
    } else if (is_netpbm_space(data[*pos])) {
      ++*pos;
    } else {
      return;
    }
  }
}

// A decimal number after white space and comments; values beyond 2^40 read
// as 2^40 + 1. Returns false when there are no digits.
bool read_decimal(const uint8_t* data, size_t size, size_t* pos, int64_t* value) {
  // The skipped space stays consumed even when no number follows. No sign is accepted, so "-5"
  // returns false, and *value is then untouched.
  skip_space(data, size, pos);
  if (*pos >= size || data[*pos] < '0' || data[*pos] > '9') return false;
  int64_t v = 0;
  // v is at most 2^40 when it is multiplied, so the product cannot overflow; a larger v is held
  // while the remaining digits are consumed.
  for (; *pos < size && data[*pos] >= '0' && data[*pos] <= '9'; ++*pos)
    v = v > (int64_t{1} << 40) ? v : v * 10 + (data[*pos] - '0');
  *value = v > (int64_t{1} << 40) ? (int64_t{1} << 40) + 1 : v;
  return true;
}

namespace {

// The plain Netpbm formats ask for lines of no more than 70 characters.
constexpr size_t kPlainLine = 70;

}  // namespace

// The white space after the digit is required, so "P5#" does not match. P3, P6 and P7 are refused
// too.
bool has_netpbm_signature(const uint8_t* data, size_t size) {
  return size >= 3 && data[0] == 'P' && (data[1] == '1' || data[1] == '2' || data[1] == '4' || data[1] == '5') &&
         is_netpbm_space(data[2]);
}

// Follows the header without checking it: two numbers for a PBM, three for a PGM. Comments behind
// the last number are not collected, and on a character that fits nothing the remaining rounds
// simply find no more.
std::vector<std::string> netpbm_comments(const uint8_t* data, size_t size) {
  std::vector<std::string> comments;
  if (!has_netpbm_signature(data, size)) return comments;
  const bool bilevel = data[1] == '1' || data[1] == '4';
  size_t pos = 2;
  for (int number = 0; number < (bilevel ? 2 : 3); ++number) {
    while (pos < size && (data[pos] == '#' || is_netpbm_space(data[pos]))) {
      if (data[pos] != '#') {
        ++pos;
        continue;
      }
      // The '#' is left out of the stored text because netpbm_header puts it back.
      const size_t start = ++pos;
      while (pos < size && data[pos] != '\n' && data[pos] != '\r') ++pos;
      comments.emplace_back(reinterpret_cast<const char*>(data + start), pos - start);
    }
    while (pos < size && data[pos] >= '0' && data[pos] <= '9') ++pos;
  }
  return comments;
}

// A max_pixels of 0 means no limit. The product of the sides is not checked for overflow, so the
// caller must have bounded them, as parse_netpbm does with vexa_check_size.
void check_input_size(int64_t width, int64_t height, int32_t bytes_per_sample, uint64_t max_pixels) {
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (max_pixels != 0 && pixels > max_pixels)
    fail(VEXA_ERROR_LIMIT, "Image of %lldx%lld has %llu pixels, more than the limit of %llu (see --max-pixels)!",
         static_cast<long long>(width), static_cast<long long>(height), static_cast<unsigned long long>(pixels),
         static_cast<unsigned long long>(max_pixels));
  // A 40000x30000 image at 2 bytes a sample needs 2400000000 bytes, shown as 2.4 GB.
  const uint64_t bytes = pixels * static_cast<uint64_t>(bytes_per_sample);
  bool address_space = false;
  const uint64_t memory = memory_for_images(&address_space);
  // A memory figure of 0 skips this check and does not refuse the image.
  if (memory == 0 || bytes <= memory) return;
  if (address_space)
    fail(VEXA_ERROR_LIMIT, "Image of %lldx%lld needs %.1f MB to compress; the address space is limited to %.1f MB!",
         static_cast<long long>(width), static_cast<long long>(height), static_cast<double>(bytes) / 1e6,
         static_cast<double>(memory) / 1e6);
  fail(VEXA_ERROR_LIMIT, "Image of %lldx%lld needs %.1f GB to compress; this machine has %.1f GB of memory!",
       static_cast<long long>(width), static_cast<long long>(height), static_cast<double>(bytes) / 1e9,
       static_cast<double>(memory) / 1e9);
}

// The checks run from cheap to costly: header, sides, maxval, length of the data, then limit and
// memory. The image is allocated after all of them, so a short file that claims huge sides is
// refused first.
NetpbmImage parse_netpbm(const uint8_t* data, size_t size, uint64_t max_pixels) {
  if (!has_netpbm_signature(data, size)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a PGM or PBM file!");
  const char kind = static_cast<char>(data[1]);
  const bool bilevel = kind == '1' || kind == '4';
  const char* type = bilevel ? "PBM" : "PGM";
  size_t pos = 2;
  int64_t width = 0, height = 0, maxval = 1;
  // For a PBM no third number is read and maxval keeps its 1. White space must follow the last
  // number.
  if (!read_decimal(data, size, &pos, &width) || !read_decimal(data, size, &pos, &height) ||
      (!bilevel && !read_decimal(data, size, &pos, &maxval)) || pos >= size || !is_netpbm_space(data[pos]))
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid %s file (its header does not parse)!", type);
  ++pos;  // the single white-space character before the samples
  check_status(vexa_check_size(width, height, VEXA_FORMAT_CONTAINER));
  if (maxval > 65535) fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PGM file (maxval above 65535)!");
  if (maxval < 1) fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PGM file (maxval 0)!");
  const bool deep = maxval > 255;

  // The fewest bytes that hold every sample: one byte each (P5), two when
  // deep; a bit each, rows whole bytes (P4); a digit each (P1, where digits
  // may touch); a digit and a separator each but the last (P2).
  const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  const uint64_t row_bytes = (static_cast<uint64_t>(width) + 7) / 8;
  // For 10x4 samples the least is 8 bytes as P4 (two a row), 40 as P1, 79 as P2, and 40 or 80 as
  // P5.
  const uint64_t least = kind == '5' ? (deep ? 2 : 1) * count : kind == '4' ? row_bytes * static_cast<uint64_t>(height)
                         : kind == '1' ? count : 2 * count - 1;
  // For P1 and P2 this is a lower bound, since extra spaces, longer numbers and comments take
  // more, so their loops test for the end again.
  if (size - pos < least) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image data is truncated!");
  check_input_size(width, height, deep ? 2 : 1, max_pixels);

  NetpbmImage result;
  // The plain formats move pos as they read; the end of a binary image is counted from here.
  const size_t samples_start = pos;
  result.source_type = (bilevel ? VEXA_SOURCE_PBM : VEXA_SOURCE_PGM) | (kind == '1' || kind == '2' ? VEXA_SOURCE_PLAIN : 0);
  result.image = create_flat_image(static_cast<int32_t>(width), static_cast<int32_t>(height), static_cast<int32_t>(maxval));
  // One of these two pointers has no samples behind it, depending on deep.
  uint8_t* out = result.image.pixels.data();
  uint16_t* out16 = result.image.samples16.data();
  switch (kind) {
    case '5':
      if (deep) {
        const uint8_t* in = data + pos;
        for (uint64_t i = 0; i < count; ++i) {
          out16[i] = static_cast<uint16_t>(in[2 * i] << 8 | in[2 * i + 1]);
          if (out16[i] > maxval) fail(VEXA_ERROR_INVALID_ARGUMENT, "Sample value exceeds maxval!");
        }
        break;
      }
      std::memcpy(out, data + pos, count);
      for (uint64_t i = 0; i < count; ++i)
        if (out[i] > maxval) fail(VEXA_ERROR_INVALID_ARGUMENT, "Sample value exceeds maxval!");
      break;
    case '4':
      for (int64_t y = 0; y < height; ++y) {
        const uint8_t* in = data + pos + static_cast<uint64_t>(y) * row_bytes;
        uint8_t* row = result.image.row(y);
        // A set bit is black in a PBM, but samples grow brighter, so 1 becomes 0. The leftmost
        // pixel is the highest bit: x = 10 reads byte 1 shifted right by 5.
        for (int64_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(1 - ((in[x >> 3] >> (7 - (x & 7))) & 1));
      }
      break;
    case '2':
      for (uint64_t i = 0; i < count; ++i) {
        int64_t v = 0;
        // read_decimal would skip the space too, but it returns false both at the end of the data
        // and at a bad character. Skipping first lets the two get their own messages.
        skip_space(data, size, &pos);
        if (pos >= size) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image data is truncated!");
        if (!read_decimal(data, size, &pos, &v))
          fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PGM file (a sample is not a number)!");
        if (v > maxval) fail(VEXA_ERROR_INVALID_ARGUMENT, "Sample value exceeds maxval!");
        if (deep)
          out16[i] = static_cast<uint16_t>(v);
        else
          out[i] = static_cast<uint8_t>(v);
      }
      break;
    default:  // '1'
      for (uint64_t i = 0; i < count; ++i) {
        skip_space(data, size, &pos);
        if (pos >= size) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image data is truncated!");
        // One character is one sample, so "0110" gives four samples without any separator.
        const uint8_t c = data[pos++];
        if (c != '0' && c != '1') fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PBM file (a sample is not 0 or 1)!");
        // Inverted like the P4 bits: '0' is white and becomes 1.
        out[i] = c == '0' ? 1 : 0;
      }
      break;
  }
  // A binary image ends after its computed length, a plain one right behind its last sample. White
  // space after that is left to next_netpbm_image.
  result.end = kind == '5' || kind == '4' ? samples_start + static_cast<size_t>(least) : pos;
  return result;
}

// Returns where the next image's magic stands, or size when something else or nothing follows. The
// digits 1 to 7 all match, so colour and PAM images are found as well. `end` must not be beyond
// size.
size_t next_netpbm_image(const uint8_t* data, size_t size, size_t end) {
  size_t at = end;
  while (at < size && is_netpbm_space(data[at])) ++at;
  if (size - at >= 3 && data[at] == 'P' && data[at + 1] >= '1' && data[at + 1] <= '7' && is_netpbm_space(data[at + 2]))
    return at;
  return size;
}

namespace {

// A plain PGM row: samples separated by spaces on lines of at most
// kPlainLine characters, the row ending its last line; or a plain PBM row,
// digits touching.
template <typename Sample>
void put_plain_row(TextOut* out, const Sample* row, int64_t width, bool bilevel) {
  // Counts the characters already on the current line, so that the limit can be tested before a
  // sample is put.
  size_t line = 0;
  for (int64_t x = 0; x < width; ++x) {
    char sample[8];
    const int len = bilevel ? std::snprintf(sample, sizeof sample, "%c", row[x] == 0 ? '1' : '0')
                            : std::snprintf(sample, sizeof sample, "%u", static_cast<unsigned>(row[x]));
    // No space goes at the start of a line or between PBM digits.
    const size_t gap = !bilevel && line > 0 ? 1 : 0;
    // With three-digit samples 17 fit, taking 3 + 16 * 4 = 67 characters; the next would need 71,
    // so it starts a new line without its space.
    if (line + gap + static_cast<size_t>(len) > kPlainLine) {
      out->put("\n", 1);
      line = 0;
    } else if (gap != 0) {
      out->put(" ", 1);
      ++line;
    }
    out->put(sample, static_cast<size_t>(len));
    line += static_cast<size_t>(len);
  }
  out->put("\n", 1);
}

}  // namespace

// The samples are laid out as one row of numbers, broken at the line limit and ended by a newline.
void put_plain_samples(TextOut* out, const uint16_t* samples, int64_t count) {
  put_plain_row(out, samples, count, false);
}

// Takes 8-bit samples. The source type chooses the form: P5 goes out as binary rows and returns
// early, the other three are built in a TextOut.
void write_netpbm(FILE* file, const char* name, const GrayView& image, int32_t source_type,
                  const std::vector<std::string>& comments) {
  errno = 0;  // a failure names its own reason
  const bool plain = (source_type & VEXA_SOURCE_PLAIN) != 0;
  const bool bilevel = (source_type & ~VEXA_SOURCE_PLAIN) == VEXA_SOURCE_PBM;
  if (!bilevel && !plain) {
    write_pgm_under(file, name, image, netpbm_header('5', comments, image.width, image.height, image.maxval));
    return;
  }
  // Tested before the header goes out, so a refused image leaves nothing in the file.
  if (bilevel && image.maxval != 1) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't write %s: a PBM holds maxval 1 only!", name);
  const std::string header = bilevel ? netpbm_header(plain ? '1' : '4', comments, image.width, image.height, -1)
                                     : netpbm_header('2', comments, image.width, image.height, image.maxval);
  TextOut out{file, true, {}};
  out.put(header.data(), header.size());
  std::string packed;
  for (int64_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.row(y);
    if (bilevel && !plain) {
      // Cleared for each row, which also leaves the unused bits of the last byte at 0. Black
      // samples then set their bits: with width 10, x = 9 sets 0x40 in byte 1.
      packed.assign((static_cast<size_t>(image.width) + 7) / 8, '\0');
      for (int64_t x = 0; x < image.width; ++x)
        if (row[x] == 0) packed[static_cast<size_t>(x >> 3)] = static_cast<char>(packed[static_cast<size_t>(x >> 3)] | (0x80 >> (x & 7)));
      out.put(packed.data(), packed.size());
      continue;
    }
    put_plain_row(&out, row, image.width, bilevel);
  }
  // The flush has to come before the test, because text still held back could fail to be written.
  out.flush();
  if (!out.ok || std::ferror(file)) fail_write(name);
}

void write_netpbm(FILE* file, const char* name, const FlatImage& image, int32_t source_type,
                  const std::vector<std::string>& comments) {
  errno = 0;  // a failure names its own reason
  // 8-bit images go to the overload above, which handles all four forms. What follows is for deep
  // images, written as P5 or P2.
  if (!image.deep()) {
    write_netpbm(file, name, gray_view(image), source_type, comments);
    return;
  }
  // Two bytes per sample, the most significant first (P5), or numbers (P2).
  const bool plain = (source_type & VEXA_SOURCE_PLAIN) != 0;
  if (!plain) {
    // The stride passed is the width, and the 8-bit pointer may be null because a maxval above 255
    // makes these rows deep.
    PgmRows out = begin_pgm_rows(file, name, image.width, image.height, image.maxval, comments);
    put_pgm_rows(&out, nullptr, image.samples16.data(), image.width, image.height);
    finish_pgm_rows(&out);
    return;
  }
  const std::string header = netpbm_header('2', comments, image.width, image.height, image.maxval);
  TextOut out{file, true, {}};
  out.put(header.data(), header.size());
  // Each row ends its own line, so a new image row does not continue the text line of the last.
  for (int64_t y = 0; y < image.height; ++y) put_plain_row(&out, image.row16(y), image.width, false);
  out.flush();
  if (!out.ok || std::ferror(file)) fail_write(name);
}
