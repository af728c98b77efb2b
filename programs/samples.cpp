#include "samples.h"

int64_t bytes_of(int64_t n, int64_t size) {
  if (n < 0 || size < 0) return INT64_MAX;
  if (size != 0 && n > INT64_MAX / size) return INT64_MAX;
  return n * size;
}

void* allocate_zeroed(int64_t bytes) {
  // calloc(0) may return null legitimately; always ask for at least one byte.
  void* p = bytes < INT64_MAX ? std::calloc(static_cast<size_t>(bytes > 0 ? bytes : 1), 1) : nullptr;
  if (p == nullptr) fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory (size = %lld)!", static_cast<long long>(bytes));
  return p;
}
