// The vector kernels against the plain ones and a direct sum: the same
// integers for every length, class count and the extreme products.
#include "encoder/dot_products.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace vexa;

namespace {

TEST(DotProducts, PredictPixelMatchesTheDirectSum) {
  std::mt19937 rng(7);
  for (int32_t kp = 8; kp <= 72; kp += 8)
    for (int32_t classes : {1, 3, 4, 5, 41, 63}) {
      std::vector<int16_t> nb(kp), coefs(static_cast<size_t>(kp) * classes);
      for (int round = 0; round < 3; ++round) {
        // Round 0: the largest products, 255 x +-128.
        for (auto& v : nb) v = static_cast<int16_t>(round == 0 ? 255 : rng() % 256);
        // The remainder runs from 0 to 256, so the coefficients cover -128 to 128 with both ends
        // included. The cast to int comes before the subtraction because rng() is unsigned and a
        // small remainder would wrap instead of going negative.
        for (size_t i = 0; i < coefs.size(); ++i)
          coefs[i] = static_cast<int16_t>(round == 0 ? (i % 2 ? 128 : -128) : static_cast<int>(rng() % 257) - 128);
        const int64_t stride = 3;
        // Class m lands at m * 3, so 4 classes write entries 0, 3, 6 and 9 of 12; the -1 in
        // between exposes a stray write.
        std::vector<int32_t> plain(classes * stride, -1), fast(classes * stride, -1);
        plain_dot_kernels().predict_pixel(nb.data(), coefs.data(), kp, classes, plain.data(), stride);
        dot_kernels().predict_pixel(nb.data(), coefs.data(), kp, classes, fast.data(), stride);
        for (int32_t m = 0; m < classes; ++m) {
          int32_t direct = 0;
          for (int32_t k = 0; k < kp; ++k) direct += nb[k] * coefs[m * kp + k];
          ASSERT_EQ(plain[m * stride], direct) << kp << " " << classes << " " << m;
          ASSERT_EQ(fast[m * stride], direct) << kp << " " << classes << " " << m;
        }
        EXPECT_EQ(fast, plain);  // nothing written between the strided outputs
      }
    }
}

TEST(DotProducts, BucketProductsMatchTheDirectSum) {
  std::mt19937 rng(9);
  const int32_t stride = 136;
  for (int32_t order : {1, 2, 7, 12, 56, 72})
    for (int32_t length : {32, 64, 96, 128}) {
      // One row more than the order, rounded up to a multiple of 4: order 7 gives 8 rows, order 12
      // gives 13 padded to 16. Padding rows stay zero.
      const int32_t rows = order + 1, padded = (rows + 3) / 4 * 4;
      std::vector<int16_t> samples(static_cast<size_t>(padded) * stride, 0);
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t n = 0; n < stride; ++n) samples[r * stride + n] = static_cast<int16_t>(rng() % 256);
      // Starting from 5 shows that the kernels add to what the output holds; the direct sum below
      // starts from 5 too.
      std::vector<int64_t> plain(static_cast<size_t>(padded) * padded, 5), fast = plain;
      plain_dot_kernels().bucket_products(samples.data(), stride, order, padded, length, plain.data());
      dot_kernels().bucket_products(samples.data(), stride, order, padded, length, fast.data());
      EXPECT_EQ(fast, plain) << order << " " << length;
      // Entries left of the diagonal and rows from `order` on are compared between the two kernels
      // only, by the check above.
      for (int32_t i = 0; i < order; ++i)
        for (int32_t j = i; j < padded; ++j) {
          int64_t direct = 5;
          for (int32_t n = 0; n < length; ++n) direct += samples[i * stride + n] * samples[j * stride + n];
          ASSERT_EQ(plain[i * padded + j], direct) << order << " " << length << " " << i << "," << j;
        }
    }
}

}  // namespace
