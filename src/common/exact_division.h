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

}  // namespace vexa
