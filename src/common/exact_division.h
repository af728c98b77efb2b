// Division of a 64-bit value by a divisor fixed in advance, through a
// precomputed reciprocal: two multiplications and a comparison instead of a
// division, and exactly the division's quotient.
//
// The reciprocal of d is m = floor((2^64 - 1) / d), so (2^64 - d) / d <= m <= 2^64 / d.
// For n < 2^64 with n = q d + rho (0 <= rho < d), the estimate
// floor(n m / 2^64) is at most n / d and above n / d - n / 2^64 > n / d - 1:
// it is q or q - 1, and n - estimate * d >= d tells which.
#pragma once

#include <cstdint>

#include "common/bits.h"

namespace vexa {

// d >= 1; the reciprocal is never 0.
inline uint64_t reciprocal_of(uint32_t d) { return ~uint64_t{0} / d; }

// floor(n / d), for m = reciprocal_of(d).
inline uint64_t divide_exactly(uint64_t n, uint64_t m, uint32_t d) {
  uint64_t q = multiply_high(n, m);
  q += n - q * d >= d;
  return q;
}

// floor(a b / d) for b < 2^21 and d >= 2^48 (the range coder's offset a,
// window total b and range d): below 2^37, so one division of the 128-bit
// product, which needs no r = floor(d / b) and so can run beside the
// division that makes r. For a < r b it is floor(a / r) or one less:
// r <= d / b gives a / r >= a b / d, and d - r b < b gives
// a / r - a b / d < (a / r) b / d < b^2 / d <= 2^-6.
inline uint64_t scaled_quotient_plain(uint64_t a, uint32_t b, uint64_t d) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) / d);
}

inline uint64_t scaled_quotient(uint64_t a, uint32_t b, uint64_t d) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // The 128-bit division by a 64-bit divisor is one instruction here, where
  // the compiler would call a library routine for any 128-bit quotient.
  uint64_t high, low, quotient, remainder;
  __asm__("mulq %3" : "=a"(low), "=d"(high) : "a"(a), "r"(static_cast<uint64_t>(b)) : "cc");
  __asm__("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(low), "d"(high), "r"(d) : "cc");
  (void)remainder;
  return quotient;
#else
  return scaled_quotient_plain(a, b, d);
#endif
}

}  // namespace vexa
