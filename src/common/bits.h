// Bit operations of the coders on C++20's <bit>, and the few things <bit>
// lacks: the high half of a 64 x 64-bit product and forced inlining, each with
// a plain fallback where the compiler has no such extension.
#pragma once

#include <bit>
#include <cstdint>

// Inlining the compiler must do, for the small functions of the pixel loops.
#if defined(__GNUC__) || defined(__clang__)
#define VEXA_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define VEXA_ALWAYS_INLINE inline
#endif

namespace vexa {

// The bits v needs: 0 for 0, else floor(log2 v) + 1.
constexpr int32_t bit_length(uint32_t v) { return static_cast<int32_t>(std::bit_width(v)); }

// The zero bits below the lowest one bit of v (32 for 0).
constexpr int32_t trailing_zeros(uint32_t v) { return std::countr_zero(v); }

// floor(a b / 2^64) in plain 64-bit arithmetic: the sum of the four 32 x
// 32-bit partial products, carried exactly. The reference of multiply_high.
constexpr uint64_t multiply_high_plain(uint64_t a, uint64_t b) {
  const uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32, b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
  const uint64_t lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo, lo_hi = a_lo * b_hi, hi_hi = a_hi * b_hi;
  const uint64_t middle = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFFu) + (lo_hi & 0xFFFFFFFFu);
  return hi_hi + (hi_lo >> 32) + (lo_hi >> 32) + (middle >> 32);
}

// floor(a b / 2^64).
constexpr uint64_t multiply_high(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
#else
  return multiply_high_plain(a, b);
#endif
}

// floor(a b / 2^32) modulo 2^64, for a 32-bit b: the product may exceed 64 bits.
constexpr uint64_t multiply_shift32(uint64_t a, uint32_t b) {
#if defined(__SIZEOF_INT128__)
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 32);
#else
  return (a >> 32) * b + (((a & 0xFFFFFFFFu) * b) >> 32);
#endif
}

// multiply_shift32 in plain 64-bit arithmetic, its reference.
constexpr uint64_t multiply_shift32_plain(uint64_t a, uint32_t b) {
  return (a >> 32) * b + (((a & 0xFFFFFFFFu) * b) >> 32);
}

// The bytes of v in reverse order.
constexpr uint64_t byte_swap64(uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_bswap64(v);
#else
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xFF);
  return r;
#endif
}

}  // namespace vexa
