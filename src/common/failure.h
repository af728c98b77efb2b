// One way to fail. Every error of the library goes through `fail`, which
// throws an Error holding a status and a detail text; the C interface turns
// it into its status, and the programs print the detail. Unit tests catch it,
// so error paths are testable without death tests.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "vexa.h"

namespace vexa {

struct Error {
  vexa_status status = VEXA_OK;
  std::string detail;  // the message, without a line end ("Data is corrupted!")
};

// Formats the detail printf-style and throws it as an Error.
[[noreturn]] void fail(vexa_status status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The refusal of a damaged or truncated file.
[[noreturn]] void fail_corrupted();

// Checked allocation: bytes is computed by the caller in 64 bits with
// checked_size; a size that overflowed arrives as INT64_MAX and fails too.
// Returns zero-filled storage to be released with std::free.
void* checked_alloc(int64_t bytes);

// Byte count of n elements of elem_size bytes, or INT64_MAX when it overflows
// (or either is negative).
int64_t checked_size(int64_t n, int64_t elem_size);

// Sum of two byte counts from checked_size, INT64_MAX when it overflows.
int64_t checked_sum(int64_t a, int64_t b);

// Runs f and turns what it throws into a status: the edge of the C interface.
template <typename F>
vexa_status status_of(F&& f) noexcept {
  try {
    f();
    return VEXA_OK;
  } catch (const Error& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    return VEXA_ERROR_OUT_OF_MEMORY;
  } catch (...) {
    // Nothing else is thrown on purpose; what the standard library may throw
    // (a thread it cannot start, a length it cannot hold) is a lack of resources.
    return VEXA_ERROR_OUT_OF_MEMORY;
  }
}

}  // namespace vexa
