#include "common/failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fail(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw CodecError{text};
}

void fail_corrupted() { fail("Data is corrupted!\n"); }

int64_t checked_size(int64_t n, int64_t elem_size) {
  if (n < 0 || elem_size < 0) return -1;
  if (elem_size != 0 && n > INT64_MAX / elem_size) return -1;
  return n * elem_size;
}

void* checked_alloc(int64_t bytes) {
  if (bytes < 0) fail("Can't allocate memory (size = %s)!\n", "overflow");
  // calloc(0) may return null legitimately; always ask for at least one byte.
  void* p = std::calloc(static_cast<size_t>(bytes > 0 ? bytes : 1), 1);
  if (p == nullptr) fail("Can't allocate memory (size = %lld)!\n", static_cast<long long>(bytes));
  return p;
}
