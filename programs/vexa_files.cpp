#include "vexa_files.h"

#include <cerrno>
#include <cstring>

#include "common/failure.h"
#include "format/container.h"

using vexa::fail;

namespace {

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// White space and comments ("#" to the end of the line) of a PGM header.
void skip_space(const uint8_t* data, size_t size, size_t* pos) {
  while (*pos < size) {
    if (data[*pos] == '#') {
      while (*pos < size && data[*pos] != '\n' && data[*pos] != '\r') ++*pos;
    } else if (is_space(data[*pos])) {
      ++*pos;
    } else {
      return;
    }
  }
}

// A decimal number of the header; values beyond 2^40 read as 2^40 + 1.
bool read_number(const uint8_t* data, size_t size, size_t* pos, int64_t* value) {
  skip_space(data, size, pos);
  if (*pos >= size || data[*pos] < '0' || data[*pos] > '9') return false;
  int64_t v = 0;
  for (; *pos < size && data[*pos] >= '0' && data[*pos] <= '9'; ++*pos)
    v = v > (int64_t{1} << 40) ? v : v * 10 + (data[*pos] - '0');
  *value = v > (int64_t{1} << 40) ? (int64_t{1} << 40) + 1 : v;
  return true;
}

}  // namespace

InputData read_input(const std::string& name) {
  InputData input;
  FILE* f = stdin;
  if (name != "-") {
    f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) fail_with_errno();
  }
  if (::fstat(::fileno(f), &input.status) == 0) {
    if (S_ISDIR(input.status.st_mode)) {
      if (f != stdin) std::fclose(f);
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Is a directory!");
    }
    input.is_file = name != "-" && S_ISREG(input.status.st_mode);
  }
  bool ok;
  try {
    ok = read_stream(f, &input.bytes);
  } catch (...) {
    if (f != stdin) std::fclose(f);
    throw;
  }
  const int error = errno;
  if (f != stdin) std::fclose(f);
  if (!ok) {
    errno = error;
    fail_with_errno();
  }
  return input;
}

bool has_pgm_signature(const uint8_t* data, size_t size) {
  return size >= 3 && data[0] == 'P' && data[1] == '5' && is_space(data[2]);
}

GrayImage parse_pgm(const uint8_t* data, size_t size) {
  if (!has_pgm_signature(data, size)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a binary PGM file!");
  size_t pos = 2;
  int64_t width = 0, height = 0, maxval = 0;
  if (!read_number(data, size, &pos, &width) || !read_number(data, size, &pos, &height) ||
      !read_number(data, size, &pos, &maxval) || pos >= size || !is_space(data[pos]))
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PGM file (its header does not parse)!");
  ++pos;  // the single white-space character before the samples
  vexa::check_container_geometry(width, height, 8);
  if (maxval > 255) fail(VEXA_ERROR_INVALID_ARGUMENT, "16-bit images are not supported!");
  if (maxval < 1) fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PGM file (maxval 0)!");
  const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (size - pos < count) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image data is truncated!");
  GrayImage image = create_image(static_cast<int32_t>(width), static_cast<int32_t>(height), static_cast<int32_t>(maxval));
  std::memcpy(image.rows.cells(), data + pos, count);
  const uint8_t* cells = image.rows.cells();
  for (uint64_t i = 0; i < count; ++i)
    if (cells[i] > maxval) fail(VEXA_ERROR_INVALID_ARGUMENT, "Sample value exceeds maxval!");
  return image;
}
