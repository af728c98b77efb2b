/*
 * Turns failures into thrown errors and guards allocation sizes against overflow. INT64_MAX is the
 * shared overflow mark: checked_size and checked_sum return it, checked_sum also carries it
 * through, and checked_alloc refuses it.
 */
#include "common/failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vexa {

void fail(vexa_status status, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Error copies text into its string, so the message outlives this stack buffer.
  throw Error{status, text};
}

void fail_corrupted() { fail(VEXA_ERROR_CORRUPT_DATA, "Data is corrupted!"); }

int64_t checked_size(int64_t n, int64_t elem_size) {
  if (n < 0 || elem_size < 0) return INT64_MAX;
  // Dividing first avoids the signed overflow that testing the product would cause.
  if (elem_size != 0 && n > INT64_MAX / elem_size) return INT64_MAX;
  return n * elem_size;
}

int64_t checked_sum(int64_t a, int64_t b) {
  if (a < 0 || b < 0 || a > INT64_MAX - b) return INT64_MAX;
  return a + b;
}

void* checked_alloc(int64_t bytes) {
  // calloc(0) may return null legitimately; always ask for at least one byte.
  void* p = bytes < INT64_MAX ? std::calloc(static_cast<size_t>(bytes > 0 ? bytes : 1), 1) : nullptr;
  if (p == nullptr) fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory (size = %lld)!", static_cast<long long>(bytes));
  return p;
}

}  // namespace vexa
