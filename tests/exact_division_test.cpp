#include "common/exact_division.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "common/range_coder.h"

using namespace vexa;

namespace {

// Every divisor the range coder can meet (totals below 2^21), each against
// the dividends where a reciprocal goes wrong first: around the multiples of
// the divisor at both ends of the 64-bit range and around the coder's
// smallest range, and a few at random.
TEST(ExactDivision, EqualsDivisionForEveryTotalOfTheCoder) {
  std::mt19937_64 random(7);
  const uint64_t kMax = ~uint64_t{0};
  int64_t wrong = 0;
  for (uint64_t d = 1; d < (uint64_t{1} << 21); ++d) {
    const uint64_t m = reciprocal_of(static_cast<uint32_t>(d));
    const uint64_t top = kMax / d * d;  // the largest multiple of d
    const uint64_t low_range = kMinRange / d * d;
    const uint64_t cases[] = {0,           1,         d - 1,         d,          d + 1,       2 * d - 1,
                              top - 1,     top,       kMax,          kMax - d,   low_range,   low_range - 1,
                              kMinRange,   kMinRange - 1, random(),  random() >> (d % 64)};
    for (uint64_t n : cases) wrong += divide_exactly(n, m, static_cast<uint32_t>(d)) != n / d;
  }
  EXPECT_EQ(wrong, 0);
}

// Divisors up to 2^32 - 1 (the type's whole range), sampled, with the same
// dividends.
TEST(ExactDivision, EqualsDivisionForLargeDivisors) {
  std::mt19937_64 random(11);
  const uint64_t kMax = ~uint64_t{0};
  const uint64_t divisors[] = {(uint64_t{1} << 21), (uint64_t{1} << 31) - 1, uint64_t{1} << 31, 0xFFFFFFFFu,
                               0xFFFFFFFEu, 0x80000001u, 3221225473u};
  for (int i = 0; i < 2000; ++i) {
    const uint64_t d = i < 7 ? divisors[i] : 1 + (random() & 0xFFFFFFFFu) % 0xFFFFFFFFu;
    const uint64_t m = reciprocal_of(static_cast<uint32_t>(d));
    const uint64_t top = kMax / d * d;
    for (uint64_t n : {uint64_t{0}, d - 1, d, top - 1, top, kMax, random(), random() % (d * 3)})
      ASSERT_EQ(divide_exactly(n, m, static_cast<uint32_t>(d)), n / d) << n << " / " << d;
  }
}

// The scaled quotient against 128-bit division, and the decoder's use of it:
// with r = floor(d / b), the offset's position floor(a / r) is the estimate
// or one more, and a hostile offset (a >= r b) leaves an estimate >= b or a
// position >= b. Ranges at both ends of the coder's (2^48 and 2^64 - 1),
// every offset class near the window's edges.
TEST(ExactDivision, ScaledQuotientFindsThePositionWithinOne) {
  std::mt19937_64 random(13);
  const uint64_t kMax = ~uint64_t{0};
  const uint64_t ranges[] = {kMinRange, kMinRange + 1, kMinRange * 3 - 7, uint64_t{1} << 63, kMax - 1, kMax};
  int64_t wrong = 0;
  for (int i = 0; i < 200000; ++i) {
    const uint64_t d = i < 6 ? ranges[i] : kMinRange + random() % (kMax - kMinRange);
    const uint32_t b = 1 + static_cast<uint32_t>(i < 6 ? (uint64_t{1} << 21) - 2 : random() % ((uint64_t{1} << 21) - 1));
    const uint64_t r = d / b;
    const uint64_t top = r * b;  // every valid offset lies below
    const uint64_t offsets[] = {0,       1,       r - 1,   r,       r + 1,        top - r - 1, top - r,
                                top - 1, top,     top + 1, d - 1,   random() % top, kMax, random()};
    for (uint64_t a : offsets) {
      const uint64_t e = scaled_quotient(a, b, d);
      wrong += e != scaled_quotient_plain(a, b, d);
      if (a < top) {
        const uint64_t q = a / r;
        wrong += !(e == q || e + 1 == q);
      } else {
        wrong += !(e >= b || e + (a >= r * (e + 1)) >= b);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
