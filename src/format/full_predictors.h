// The class predictors of a deep image applied to its full-precision
// samples: per class its nonzero coefficients (within -128..128, so a sum of
// 72 products of 16-bit samples fits 32 bits) with their neighbour offsets,
// applied at a fixed offset in the interior and through the border rule near
// the edges. The fine bits (version 6) and the full-precision pixels
// (version 7) predict with them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/coder_state.h"
#include "common/image.h"
#include "common/neighbourhood.h"
#include "format/class_map.h"

namespace vexa {

// The taps of the classes on earlier planes (kReferenceOffsets), and their
// sums for a row: every tap reads its plane at (y + dy, x + dx) clamped into
// the plane, and so does every pixel, the first ones too.
struct ReferenceTaps {
  int32_t planes = 0;  // 0: none
  std::vector<int32_t> first;  // per class, its first entry (classes + 1)
  std::vector<int32_t> plane, dy, dx, coefficient;
};

template <typename Coefficient>
void make_reference_taps(ReferenceTaps* r, const Coefficient* const* rows, int32_t classes, int32_t order,
                         int32_t reference_planes) {
  r->planes = reference_planes;
  const int32_t own = order - reference_planes * kReferenceTaps;
  for (int32_t c = 0; c < classes; ++c) {
    r->first.push_back(static_cast<int32_t>(r->coefficient.size()));
    for (int32_t k = own; k < order; ++k) {
      if (rows[c][k] == 0) continue;
      const int32_t t = k - own;
      r->plane.push_back(t / kReferenceTaps);
      r->dy.push_back(kReferenceOffsets[t % kReferenceTaps].dy);
      r->dx.push_back(kReferenceOffsets[t % kReferenceTaps].dx);
      r->coefficient.push_back(rows[c][k]);
    }
  }
  r->first.push_back(static_cast<int32_t>(r->coefficient.size()));
}

// out[x] = the sum of the reference taps of pixel (y, x) of class classes[x],
// for every x of the row; planes[p] is reference plane p, width x height at
// a row stride of width.
inline void reference_row_sums(const ReferenceTaps& r, const uint16_t* const* planes, int32_t width, int32_t height,
                               int32_t y, const int32_t* classes, int32_t* out) {
  for (int32_t x = 0; x < width; ++x) out[x] = 0;
  for (int32_t x = 0; x < width;) {
    const int32_t c = classes[x];
    int32_t end = x + 1;
    while (end < width && classes[end] == c) ++end;
    for (int32_t i = r.first[c]; i < r.first[c + 1]; ++i) {
      const int32_t w = r.coefficient[i], dx = r.dx[i];
      const int32_t ry = std::clamp(y + r.dy[i], 0, height - 1);
      const uint16_t* src = planes[r.plane[i]] + static_cast<int64_t>(ry) * width;
      // The columns that need no clamping, then those that do.
      const int32_t lo = std::max(x, -dx), hi = std::min(end, width - std::max(dx, 0));
      for (int32_t k = lo; k < hi; ++k) out[k] += w * static_cast<int32_t>(src[k + dx]);
      for (int32_t k = x; k < std::min(lo, end); ++k) out[k] += w * static_cast<int32_t>(src[std::clamp(k + dx, 0, width - 1)]);
      for (int32_t k = std::max(hi, x); k < end; ++k) out[k] += w * static_cast<int32_t>(src[std::clamp(k + dx, 0, width - 1)]);
    }
    x = end;
  }
}

struct FullPredictors {
  int32_t frac_bits = 0;
  int32_t width = 0;
  int64_t stride = 0;
  int32_t border = 0;   // the value read by every neighbour of pixel (0, 0)
  int32_t reach_up = 0, reach_left = 0, reach_right = 0;
  std::vector<int32_t> first;       // per class, its first entry (classes + 1)
  std::vector<int32_t> coefficient;
  std::vector<NeighbourOffset> offset;
  std::vector<int64_t> linear;      // dy * stride + dx
  // The same split for interior pixels: the taps of the rows above, summed
  // for a run of pixels before the row is coded, and those of the pixel's
  // own row (dx < 0), added pixel by pixel: per class kMaxOwnTaps
  // coefficients, of dx = -1, -2, ..., 0 where the class has no such tap,
  // own_reach of them used.
  static constexpr int32_t kMaxOwnTaps = 8;
  std::vector<int32_t> upper_first, upper_coefficient, own_taps;
  std::vector<int64_t> upper_linear;
  int32_t own_reach = 0;
  // The taps on earlier planes, when the plane has them, and those planes.
  ReferenceTaps reference;
  const uint16_t* reference_planes[kMaxReferencePlanes] = {};
  int32_t height = 0;
};

template <typename Coefficient>
void make_full_predictors(FullPredictors* f, const Coefficient* const* rows, int32_t classes, int32_t order,
                          int32_t frac_bits, int32_t width, int64_t stride, int32_t maxval,
                          int32_t reference_planes = 0) {
  make_reference_taps(&f->reference, rows, classes, order, reference_planes);
  order -= reference_planes * kReferenceTaps;
  f->frac_bits = frac_bits;
  f->width = width;
  f->stride = stride;
  f->border = (maxval + 1) >> 1;
  for (int32_t c = 0; c < classes; ++c) {
    f->first.push_back(static_cast<int32_t>(f->coefficient.size()));
    for (int32_t k = 0; k < order; ++k) {
      if (rows[c][k] == 0) continue;
      const NeighbourOffset o = kNeighbourOffsets[k];
      f->coefficient.push_back(rows[c][k]);
      f->offset.push_back(o);
      f->linear.push_back(o.dy * stride + o.dx);
      f->reach_up = std::max(f->reach_up, -o.dy);
      f->reach_left = std::max(f->reach_left, -o.dx);
      f->reach_right = std::max(f->reach_right, o.dx);
    }
  }
  f->first.push_back(static_cast<int32_t>(f->coefficient.size()));
  for (int32_t c = 0; c < classes; ++c) {
    f->upper_first.push_back(static_cast<int32_t>(f->upper_coefficient.size()));
    f->own_taps.resize(f->own_taps.size() + FullPredictors::kMaxOwnTaps, 0);
    for (int32_t i = f->first[c]; i < f->first[c + 1]; ++i) {
      if (f->offset[i].dy < 0) {
        f->upper_coefficient.push_back(f->coefficient[i]);
        f->upper_linear.push_back(f->linear[i]);
      } else {
        const int32_t d = -f->offset[i].dx;
        f->own_taps[static_cast<size_t>(c) * FullPredictors::kMaxOwnTaps + static_cast<size_t>(d - 1)] =
            f->coefficient[i];
        f->own_reach = std::max(f->own_reach, d);
      }
    }
  }
  f->upper_first.push_back(static_cast<int32_t>(f->upper_coefficient.size()));
}

// Whether pixel (y, x) reads every neighbour at its plain offset.
inline bool full_interior(const FullPredictors& f, int32_t y, int32_t x) {
  return y >= f.reach_up && x >= f.reach_left && x + f.reach_right < f.width;
}

inline int32_t round_prediction(const FullPredictors& f, int64_t sum) {
  return static_cast<int32_t>((sum + ((int64_t{1} << f.frac_bits) >> 1)) >> f.frac_bits);
}

// The sums of the rows above for the interior pixels of row y, by runs of
// one class: upper[x] for reach_left <= x < width - reach_right.
template <typename Sample>
void sum_upper_rows(const FullPredictors& f, const int32_t* classes, const Sample* row, int32_t* upper) {
  const int32_t x0 = f.reach_left, x1 = f.width - f.reach_right;
  for (int32_t x = x0; x < x1; ++x) upper[x] = 0;
  for (int32_t x = x0; x < x1;) {
    const int32_t c = classes[x];
    int32_t end = x + 1;
    while (end < x1 && classes[end] == c) ++end;
    for (int32_t i = f.upper_first[c]; i < f.upper_first[c + 1]; ++i) {
      const int32_t w = f.upper_coefficient[i];
      const Sample* src = row + f.upper_linear[i];
      int32_t k = x;
      // Eight at a time: a fixed-size loop that vectorises.
      for (; k + 8 <= end; k += 8)
        for (int32_t e = 0; e < 8; ++e) upper[k + e] += w * static_cast<int32_t>(src[k + e]);
      for (; k < end; ++k) upper[k] += w * static_cast<int32_t>(src[k]);
    }
    x = end;
  }
}

// The prediction of pixel (y, x) of class c with the coefficients' fractional
// bits, not clamped; row points at row y of the samples.
template <typename Sample>
int64_t full_prediction_sum(const FullPredictors& f, int32_t c, const Sample* row, int32_t y, int32_t x) {
  int64_t sum = 0;
  const int32_t begin = f.first[c], end = f.first[c + 1];
  if (full_interior(f, y, x)) {
    for (int32_t i = begin; i < end; ++i) sum += f.coefficient[i] * static_cast<int32_t>(row[x + f.linear[i]]);
  } else if (y >= 1 && x >= 1) {
    // The border rule away from the first row and column: clamped into the image.
    for (int32_t i = begin; i < end; ++i) {
      const int32_t ry = std::max(y + f.offset[i].dy, 0), rx = std::clamp(x + f.offset[i].dx, 0, f.width - 1);
      sum += f.coefficient[i] * static_cast<int32_t>(row[(ry - y) * f.stride + rx]);
    }
  } else {
    for (int32_t i = begin; i < end; ++i) {
      int32_t ry, rx;
      const int32_t v = reference_position(y, x, f.offset[i].dy, f.offset[i].dx, f.width, &ry, &rx)
                            ? row[(ry - y) * f.stride + rx]
                            : f.border;
      sum += f.coefficient[i] * v;
    }
  }
  return sum;
}

// The prediction sums of a walk in raster order, a row at a time: begin_row
// sums the taps of the rows above for the row's interior pixels, sum(x)
// adds the taps of the row itself, or takes the border rule.
template <typename Sample>
struct RowPredictions {
  const FullPredictors* f = nullptr;
  std::vector<int32_t> upper;
  std::vector<int32_t> reference;  // the row's sums of the taps on other planes
  const int32_t* classes = nullptr;
  Sample* row = nullptr;
  int32_t y = 0;
  bool interior_row = false;

  explicit RowPredictions(const FullPredictors& predictors)
      : f(&predictors),
        upper(static_cast<size_t>(predictors.width)),
        reference(predictors.reference.planes > 0 ? static_cast<size_t>(predictors.width) : 0) {}

  void begin_row(int32_t row_y, Sample* row_samples, const int32_t* row_classes) {
    y = row_y;
    row = row_samples;
    classes = row_classes;
    interior_row = y >= f->reach_up;
    if (interior_row) sum_upper_rows(*f, classes, row, upper.data());
    if (!reference.empty())
      reference_row_sums(f->reference, f->reference_planes, f->width, f->height, y, classes, reference.data());
  }

  // The sums of up to 90 products of 16-bit samples by coefficients of
  // -128..128 fit 32 bits.
  int64_t sum(int32_t x) const {
    const int32_t other = reference.empty() ? 0 : reference[static_cast<size_t>(x)];
    if (interior_row && full_interior(*f, y, x)) {
      const int32_t* taps = f->own_taps.data() + static_cast<size_t>(classes[x]) * FullPredictors::kMaxOwnTaps;
      int32_t acc = upper[static_cast<size_t>(x)] + other;
      for (int32_t d = 0; d < f->own_reach; ++d) acc += taps[d] * static_cast<int32_t>(row[x - 1 - d]);
      return acc;
    }
    return full_prediction_sum(*f, classes[x], row, y, x) + other;
  }
};

// The predictors of a state (the encoder's or the decoder's) over samples of
// the given row stride.
// With reference planes (as many as the state's parameters say; width x
// height each at a row stride of width), their taps too.
template <typename State>
FullPredictors full_predictors_of(const State* s, int32_t width, int64_t stride, int32_t maxval,
                                  const ReferencePlanes* references = nullptr) {
  FullPredictors f;
  make_full_predictors(&f, s->coefficients.rows, s->params.class_count, s->params.prediction_order, s->params.coef_frac_bits, width,
                       stride, maxval, s->params.reference_planes);
  f.height = s->params.height;
  for (int32_t p = 0; p < s->params.reference_planes; ++p) f.reference_planes[p] = references->samples[p];
  return f;
}

// The class of every pixel of row y, for a walk in raster order: the
// encoder's class map, or the decoder's, which comes by 2 x 2 cells.
struct EncoderClassRows {
  const EncoderState* s;
  void operator()(int32_t y, int32_t* row) const { std::copy(s->pixel_class[y], s->pixel_class[y] + s->params.width, row); }
};

struct DecoderClassRows {
  const DecoderState* s;
  std::vector<int8_t> cells;

  explicit DecoderClassRows(const DecoderState* state) : s(state), cells(static_cast<size_t>(state->params.width) / 2) {}
  void operator()(int32_t y, int32_t* row) {
    if ((y & 1) == 0) class_row(s, y, cells.data());
    for (int32_t x = 0; x < s->params.width; ++x) row[x] = cells[static_cast<size_t>(x >> 1)];
  }
};

}  // namespace vexa
