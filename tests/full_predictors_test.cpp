// The full-precision predictors of deep images: RowPredictions (the row's
// upper taps summed ahead, the own row's added per pixel) and
// full_prediction_sum (interior offsets, clamping, the border rule) against a
// plain sum that reads every neighbour through the border rule, over random
// classes and coefficients, at every edge of images down to one pixel wide.
// The deep encoder and decoder share these, so a fault would still round-trip.
#include "format/full_predictors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/neighbourhood.h"

using namespace vexa;

namespace {

struct Case {
  const char* name;
  int32_t width, height, classes, order;
  int32_t maxval;
  int zero_percent;  // coefficients that are 0
};

// The prediction of pixel (y, x) read neighbour by neighbour through the
// border rule, as the format defines it.
int64_t plain_sum(const std::vector<uint16_t>& samples, int64_t stride, int32_t width, int32_t border,
                  const std::vector<int32_t>& coefs, int32_t order, int32_t y, int32_t x) {
  int64_t sum = 0;
  for (int32_t k = 0; k < order; ++k) {
    int32_t ry, rx;
    const int32_t v = reference_position(y, x, kNeighbourOffsets[k].dy, kNeighbourOffsets[k].dx, width, &ry, &rx)
                          ? samples[static_cast<size_t>(ry * stride + rx)]
                          : border;
    sum += int64_t{coefs[static_cast<size_t>(k)]} * v;
  }
  return sum;
}

TEST(FullPredictors, RowPredictionsMatchThePlainSumEverywhere) {
  const Case cases[] = {
      {"one pixel", 1, 1, 1, 72, 65535, 0},
      {"one column", 1, 23, 2, 40, 4095, 10},
      {"two columns", 2, 9, 3, 72, 65535, 0},
      {"one row", 37, 1, 4, 72, 1023, 20},
      {"narrower than the reach", 7, 12, 5, 72, 65535, 30},
      {"small", 16, 16, 6, 24, 4095, 0},
      {"wide, many classes", 61, 14, 63, 72, 65535, 40},
      {"order 1", 20, 6, 3, 1, 65535, 0},
      {"sparse taps", 33, 11, 8, 72, 65535, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(static_cast<uint32_t>(c.width * 131 + c.height));
    const int64_t stride = c.width + 3;  // rows not contiguous
    std::vector<uint16_t> samples(static_cast<size_t>(stride * c.height));
    for (uint16_t& v : samples) v = static_cast<uint16_t>(rng() % (c.maxval + 1));
    // Extremes in a corner, so that the largest sums are reached.
    samples[0] = static_cast<uint16_t>(c.maxval);
    std::vector<std::vector<int32_t>> coefs(static_cast<size_t>(c.classes), std::vector<int32_t>(c.order));
    for (auto& row : coefs)
      for (int32_t& v : row)
        v = static_cast<int>(rng() % 100) < c.zero_percent ? 0 : static_cast<int32_t>(rng() % 257) - 128;
    coefs[0].assign(static_cast<size_t>(c.order), 128);  // the largest positive sums
    std::vector<const int32_t*> rows;
    for (const auto& row : coefs) rows.push_back(row.data());
    FullPredictors f;
    make_full_predictors(&f, rows.data(), c.classes, c.order, 6, c.width, stride, c.maxval);

    std::vector<int32_t> classes(static_cast<size_t>(c.width));
    RowPredictions<uint16_t> predictions(f);
    for (int32_t y = 0; y < c.height; ++y) {
      // Runs of one class and single pixels alike.
      for (int32_t x = 0; x < c.width; ++x)
        classes[static_cast<size_t>(x)] =
            x > 0 && rng() % 3 != 0 ? classes[static_cast<size_t>(x - 1)] : static_cast<int32_t>(rng() % c.classes);
      uint16_t* row = samples.data() + y * stride;
      predictions.begin_row(y, row, classes.data());
      for (int32_t x = 0; x < c.width; ++x) {
        const int32_t m = classes[static_cast<size_t>(x)];
        const int64_t expected = plain_sum(samples, stride, c.width, f.border, coefs[static_cast<size_t>(m)], c.order, y, x);
        ASSERT_EQ(full_prediction_sum(f, m, row, y, x), expected) << "y " << y << " x " << x;
        ASSERT_EQ(predictions.sum(x), expected) << "y " << y << " x " << x;
      }
    }
  }
}

}  // namespace
