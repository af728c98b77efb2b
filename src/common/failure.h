// One way to fail. Every error of both programs goes through `fail`, which
// throws a CodecError carrying the system's message; only the two program
// entries catch it, print the message to standard error and exit with status 1.
// Unit tests catch it too, so error paths are testable without death tests.
#pragma once

#include <cstdint>
#include <string>

struct CodecError {
  std::string message;  // the complete text printed to standard error
};

// Formats the message printf-style and throws it as a CodecError.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The decoder's refusal of a damaged or truncated file.
[[noreturn]] void fail_corrupted();

// Checked allocation: bytes is computed by the caller in 64 bits; a negative
// value stands for a size that overflowed and is reported as a failure too.
// Returns zero-filled storage to be released with std::free.
void* checked_alloc(int64_t bytes);

// Byte count of n elements of elem_size bytes, or -1 when it overflows int64.
int64_t checked_size(int64_t n, int64_t elem_size);
