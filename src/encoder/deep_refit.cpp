/*
 * Refits the per-class linear predictors of a 16-bit image by weighted least squares, on the pixel
 * classes already assigned. A round first walks the image serially with the current coefficients,
 * storing a weight per pixel and summing the weighted error of each class. The classes then run in
 * parallel: each gathers its normal equations from the stored weights, solves them, and replaces
 * its coefficients only if the same weighted sum falls. The weights stay frozen until the next
 * round's walk, so both sums of a class are comparable and the threads share only data they read.
 */
#include "encoder/predictor_design.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/buffer.h"
#include "common/neighbourhood.h"
#include "common/thread_pool.h"
#include "common/prediction.h"
#include "encoder/cost_model.h"
#include "encoder/dot_products.h"

namespace vexa {

namespace {

// The neighbours of pixel (y, x) of a deep image, through the border rule.
// With reference planes, their taps follow (kReferenceOffsets, clamped).
struct DeepNeighbours {
  // Borrowed, like references: the image and the planes must outlive this object.
  const ImageView16* image;
  const ReferencePlanes* references = nullptr;
  int32_t order = 0;  // the image's own
  int32_t reference_planes = 0;
  int32_t border = 0;
  int32_t reach_up = 0, reach_left = 0, reach_right = 0;
  // Offset of each tap in samples from the current pixel, valid only for this image's stride: dy =
  // -1, dx = 1 at stride 100 gives -99.
  int64_t linear[kMaxTaps];

  // Fills a with the image's own taps first, then kReferenceTaps values per reference plane, the
  // order the coefficients follow. Reference rows are packed at the image width, without its
  // stride.
  void fetch(int32_t y, int32_t x, int32_t* a) const {
    for (int32_t p = 0; p < reference_planes; ++p)
      for (int32_t k = 0; k < kReferenceTaps; ++k) {
        const int32_t ry = std::clamp(y + kReferenceOffsets[k].dy, 0, image->height - 1);
        const int32_t rx = std::clamp(x + kReferenceOffsets[k].dx, 0, image->width - 1);
        a[order + p * kReferenceTaps + k] = references->samples[p][static_cast<int64_t>(ry) * image->width + rx];
      }
    const uint16_t* here = image->pixels + y * image->stride + x;
    // Here every tap lies inside the image, so the plain offsets serve. Only up, left and right
    // are tested, which relies on no offset pointing to a row below.
    if (y >= reach_up && x >= reach_left && x + reach_right < image->width) {
      for (int32_t k = 0; k < order; ++k) a[k] = here[linear[k]];
      return;
    }
    for (int32_t k = 0; k < order; ++k) {
      int32_t ry, rx;
      a[k] = reference_position(y, x, kNeighbourOffsets[k].dy, kNeighbourOffsets[k].dx, image->width, &ry, &rx)
                 ? image->pixels[ry * image->stride + rx]
                 : border;
    }
  }
};

// Takes the total order, reference taps included, and subtracts them to get the image's own.
DeepNeighbours deep_neighbours(const ImageView16& image, int32_t order, int32_t reference_planes,
                               const ReferencePlanes* references) {
  DeepNeighbours n;
  n.image = &image;
  n.references = references;
  n.reference_planes = reference_planes;
  order -= reference_planes * kReferenceTaps;
  n.order = order;
  // Mid-range value for taps that have no position to read: 512 for maxval 1023.
  n.border = (image.maxval + 1) >> 1;
  for (int32_t k = 0; k < order; ++k) {
    const NeighbourOffset o = kNeighbourOffsets[k];
    n.reach_up = std::max(n.reach_up, -o.dy);
    n.reach_left = std::max(n.reach_left, -o.dx);
    n.reach_right = std::max(n.reach_right, o.dx);
    n.linear[k] = o.dy * image.stride + o.dx;
  }
  return n;
}

// The error of a predictor at a pixel, in whole units after rounding and
// limiting as the pixel coder does.
inline int32_t deep_error(const int32_t* a, const int32_t* coef, int32_t order, int32_t frac_bits, int32_t maxval,
                          int32_t sample) {
  // 64 bits, since one product can already pass 32: 40000 * 60000 is 2.4e9.
  int64_t sum = 0;
  for (int32_t k = 0; k < order; ++k) sum += int64_t{coef[k]} * a[k];
  // Adding half a unit before the shift rounds to nearest: with 6 fractional bits a sum of 1000
  // gives 1032 >> 6 = 16. With 0 bits the added half is 0.
  const int64_t p = std::clamp<int64_t>((sum + ((int64_t{1} << frac_bits) >> 1)) >> frac_bits, 0, maxval);
  return std::abs(sample - static_cast<int32_t>(p));
}

}  // namespace

void refit_deep_predictors(EncoderState* s, const ImageView16& image, int32_t rounds) {
  const int32_t order = s->params.prediction_order;
  const int32_t stride = order + 1;
  const int32_t width = image.width, height = image.height;
  const DeepNeighbours neighbours = deep_neighbours(image, order, s->params.reference_planes, &s->references);
  // Per pixel 1 / sigma, sigma = 1 + a / 8 for the activity a of its
  // neighbours' errors, as the pixel coder weighs them.
  Buffer<float> inverse_sigma;
  allocate_buffer(&inverse_sigma, static_cast<int64_t>(width) * height);
  // Three rows of errors, each with two spare entries on the left and one on the right. These are
  // never written and stay 0, so the activity can read x - 2 and x + 1 at the row ends without a
  // test.
  std::vector<int32_t> ring(3 * (static_cast<size_t>(width) + 3), 0);
  std::vector<double> current_cost(static_cast<size_t>(s->params.class_count));
  for (int32_t round = 0; round < rounds; ++round) {
    std::fill(ring.begin(), ring.end(), 0);
    // Each class's sum of |e| / sigma under its current predictor, in raster
    // order, beside the weights.
    std::fill(current_cost.begin(), current_cost.end(), 0.0);
    int32_t a[kMaxTaps];
    for (int32_t y = 0; y < height; ++y) {
      int32_t* error = ring.data() + (y % 3) * (width + 3) + 2;
      // Rows y - 1 and y - 2 modulo 3: for y = 4 the current row is slot 1, the one above slot 0,
      // the one before that slot 2.
      const int32_t* above = y >= 1 ? ring.data() + ((y + 2) % 3) * (width + 3) + 2 : nullptr;
      const int32_t* above2 = y >= 2 ? ring.data() + ((y + 1) % 3) * (width + 3) + 2 : nullptr;
      for (int32_t x = 0; x < width; ++x) {
        // The factors add up to 8, so activity / 8 is a weighted mean of the errors around the
        // pixel. An activity of 8 gives sigma 2 and weight 0.5. It needs errors already computed
        // in this walk, hence the serial raster order.
        const int32_t activity = 2 * error[x - 1] + error[x - 2] +
                                 (above ? 2 * above[x] + above[x - 1] + above[x + 1] : 0) + (above2 ? above2[x] : 0);
        const float w = static_cast<float>(1.0 / (1.0 + activity / 8.0));
        inverse_sigma[static_cast<int64_t>(y) * width + x] = w;
        neighbours.fetch(y, x, a);
        const int32_t m = s->pixel_class[y][x];
        error[x] = deep_error(a, s->coefficients[m], order, s->params.coef_frac_bits, image.maxval,
                              image.pixels[y * image.stride + x]);
        current_cost[static_cast<size_t>(m)] += static_cast<double>(w) * error[x];
      }
    }
    // Each class on its own, its pixels in raster order.
    parallel_for(s->pool, s->params.class_count, [&](int64_t piece) {
      const int32_t m = static_cast<int32_t>(piece);
      // Row i holds the weighted products of tap i with every tap, then with the sample itself in
      // column order, the right-hand side.
      std::vector<double> R(static_cast<size_t>(order) * stride, 0.0);
      int32_t v[kMaxTaps + 1];
      for (int32_t y = 0; y < height; ++y) {
        const int8_t* classes = s->pixel_class[y];
        for (int32_t x = 0; x < width; ++x) {
          if (classes[x] != m) continue;
          neighbours.fetch(y, x, v);
          v[order] = image.pixels[y * image.stride + x];
          const double w = static_cast<double>(inverse_sigma[static_cast<int64_t>(y) * width + x]);
          // Squared because the fit minimises the sum of (e / sigma)^2: a weight of 0.5 counts a
          // pixel's products at 0.25.
          const double w2 = w * w;
          for (int32_t i = 0; i < order; ++i) {
            const double wa = w2 * v[i];
            double* row = R.data() + static_cast<size_t>(i) * stride;
            for (int32_t j = i; j <= order; ++j) row[j] += wa * v[j];
          }
        }
      }
      // Only the upper triangle was summed; the matrix is symmetric, so the lower one is copied
      // from it.
      for (int32_t i = 1; i < order; ++i)
        for (int32_t j = 0; j < i; ++j) R[i * stride + j] = R[j * stride + i];
      int32_t fitted[kMaxTaps];
      solve_and_quantise(R.data(), order, s->params.coef_frac_bits, fitted);
      // The fit minimises squared errors, the coder's cost grows more like
      // their size: kept only where it lowers the sum of |e| / sigma.
      double cost_fitted = 0.0;
      for (int32_t y = 0; y < height; ++y) {
        const int8_t* classes = s->pixel_class[y];
        for (int32_t x = 0; x < width; ++x) {
          if (classes[x] != m) continue;
          neighbours.fetch(y, x, v);
          const double w = static_cast<double>(inverse_sigma[static_cast<int64_t>(y) * width + x]);
          cost_fitted += w * deep_error(v, fitted, order, s->params.coef_frac_bits, image.maxval, image.pixels[y * image.stride + x]);
        }
      }
      // Strict, so a tie keeps the old predictor, as does a class without pixels, where both sums
      // are 0. Each piece writes only its own class's row.
      if (cost_fitted < current_cost[static_cast<size_t>(m)]) std::copy(fitted, fitted + order, s->coefficients[m]);
    });
  }
}

}  // namespace vexa
