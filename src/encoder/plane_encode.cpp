#include "encoder/plane_encode.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/buffer.h"
#include "common/failure.h"
#include "encoder/container_encode.h"
#include "encoder/effort_levels.h"
#include "encoder/encode.h"
#include "encoder/graphics_encode.h"

namespace vexa {

namespace {

constexpr int32_t kEstimateContexts = 12;
constexpr int32_t kEstimateSpan = 1024;  // errors beyond it are counted at their full width

int32_t bit_count(int32_t v) {
  int32_t n = 0;
  while (v > 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

// The errors of a plane's samples from a median predictor, and each one's
// context of local activity (0..kEstimateContexts - 1): of every row, or of
// one row in `step` (the last of each `step`, its neighbours as they are).
// The errors are kept in 16 bits where the plane's values span at most
// 32767 (every plane of an image of 15 bits or less), else in 32.
struct PlaneErrors {
  std::vector<int16_t> narrow;
  std::vector<int32_t> wide;
  std::vector<uint8_t> context;
  size_t size() const { return context.size(); }
  int32_t operator[](size_t i) const { return wide.empty() ? narrow[i] : wide[i]; }
};

template <typename Sample>
void median_errors(const Sample* v, int32_t w, int32_t h, PlaneErrors* out, int32_t step = 1) {
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h / step);
  const auto [lo_value, hi_value] = std::minmax_element(v, v + static_cast<int64_t>(w) * h);
  const bool narrow = static_cast<int64_t>(*hi_value) - *lo_value <= INT16_MAX;
  out->narrow.clear();
  out->wide.clear();
  if (narrow) out->narrow.resize(n);
  else out->wide.resize(n);
  out->context.resize(n);
  size_t i = 0;
  for (int32_t y = step - 1; y < h; y += step) {
    const Sample* row = v + static_cast<int64_t>(y) * w;
    const Sample* up = y > 0 ? row - w : nullptr;
    for (int32_t x = 0; x < w; ++x, ++i) {
      const int32_t west = x > 0 ? row[x - 1] : (up != nullptr ? up[x] : 0);
      const int32_t north = up != nullptr ? up[x] : west;
      const int32_t nw = up != nullptr && x > 0 ? up[x - 1] : north;
      const int32_t ne = up != nullptr && x + 1 < w ? up[x + 1] : north;
      const int32_t lo = std::min(west, north), hi = std::max(west, north);
      const int32_t pred = nw >= hi ? lo : nw <= lo ? hi : west + north - nw;
      const int32_t activity = std::abs(west - nw) + std::abs(north - nw) + std::abs(north - ne);
      if (narrow) out->narrow[i] = static_cast<int16_t>(row[x] - pred);
      else out->wide[i] = row[x] - pred;
      out->context[i] = static_cast<uint8_t>(std::min(bit_count(activity), kEstimateContexts - 1));
    }
  }
}

// The conditional entropy of the errors in their contexts, in bits.
template <typename ErrorAt>
double error_entropy(const ErrorAt& error, const uint8_t* context, size_t n, int32_t maxval) {
  constexpr int32_t bins = 2 * kEstimateSpan + 1;
  std::vector<uint32_t> hist(static_cast<size_t>(kEstimateContexts) * bins, 0);
  std::vector<uint64_t> escapes(kEstimateContexts, 0), totals(kEstimateContexts, 0);
  for (size_t i = 0; i < n; ++i) {
    const int32_t ctx = context[i], err = error(i);
    ++totals[ctx];
    if (err >= -kEstimateSpan && err <= kEstimateSpan)
      ++hist[static_cast<size_t>(ctx) * bins + (err + kEstimateSpan)];
    else
      ++escapes[ctx];
  }
  double bits = 0;
  const double escape_bits = std::log2(2.0 * maxval + 1.0);
  for (int32_t c = 0; c < kEstimateContexts; ++c) {
    if (totals[c] == 0) continue;
    const double total = static_cast<double>(totals[c]);
    const uint32_t* hc = hist.data() + static_cast<size_t>(c) * bins;
    for (int32_t b = 0; b < bins; ++b)
      if (hc[b] != 0) bits -= hc[b] * std::log2(hc[b] / total);
    if (escapes[c] != 0)
      bits += static_cast<double>(escapes[c]) * (escape_bits - std::log2(static_cast<double>(escapes[c]) / total));
  }
  return bits;
}

// The estimate of a plane whose predictor also reads earlier planes: what
// is left of its median errors once, in each context, the least-squares
// multiples of the earlier planes' median errors at the same pixel are
// taken off (the part of its texture they share).
double cross_error_entropy(const PlaneErrors& own, const PlaneErrors* const* refs, int32_t count, int32_t maxval) {
  const size_t n = own.size();
  double a[kEstimateContexts][2] = {};
  // The sums of each context in one pass, each in the order of its pixels.
  double sums[kEstimateContexts][5] = {};
  for (size_t i = 0; i < n; ++i) {
    double* m = sums[own.context[i]];
    const double r0 = (*refs[0])[i], r1 = count > 1 ? (*refs[1])[i] : 0.0, e = own[i];
    m[0] += r0 * r0;
    m[1] += r0 * r1;
    m[2] += r1 * r1;
    m[3] += r0 * e;
    m[4] += r1 * e;
  }
  for (int32_t c = 0; c < kEstimateContexts; ++c) {
    const double m00 = sums[c][0], m01 = sums[c][1], m11 = sums[c][2], b0 = sums[c][3], b1 = sums[c][4];
    const double det = m00 * m11 - m01 * m01;
    if (count > 1 && det > 1e-9 * (m00 * m11 + 1)) {
      a[c][0] = (b0 * m11 - b1 * m01) / det;
      a[c][1] = (b1 * m00 - b0 * m01) / det;
    } else if (m00 > 0) {
      a[c][0] = b0 / m00;
    }
  }
  // What is left of each error, taken as the entropy reads it.
  const auto left = [&](size_t i) {
    const double* k = a[own.context[i]];
    const double fit = k[0] * (*refs[0])[i] + (count > 1 ? k[1] * (*refs[1])[i] : 0.0);
    return own[i] - static_cast<int32_t>(std::lrint(fit));
  };
  return error_entropy(left, own.context.data(), n, maxval);
}

// A plane's values, 0..65535 (a transform's and a difference's planes hold
// at most 2 M, which they need to fit 16 bits).
using PlaneValues = std::vector<uint16_t>;

// One candidate plane: its values and what the table records for it.
struct Candidate {
  PlaneValues values;
  PlaneErrors errors;  // of the values, for the estimates of later planes
  PlaneEntry entry;
  double bits = 0;
};

// Frees the median errors of the plane two before the last of `planes`
// (in coding order): a plane's estimate reads those of the two planes
// before it at most (cross_of), so no later one reads them.
void release_unread_errors(std::vector<Candidate>* planes) {
  if (planes->size() >= 3) (*planes)[planes->size() - 3].errors = PlaneErrors{};
}

bool is_constant(const PlaneValues& v) {
  return std::all_of(v.begin(), v.end(), [&](int32_t s) { return s == v[0]; });
}

PlaneValues plane_values(const PlanesView& image, int64_t p) {
  PlaneValues v(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  size_t i = 0;
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x) v[i++] = static_cast<uint16_t>(image.at(x, y, p));
  return v;
}

// The image's three transformed planes.
void transformed_planes(const PlanesView& image, int32_t transform, PlaneValues out[3]) {
  const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  for (int k = 0; k < 3; ++k) out[k].resize(n);
  size_t i = 0;
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x, ++i) {
      const int32_t rgb[3] = {image.at(x, y, 0), image.at(x, y, 1), image.at(x, y, 2)};
      int32_t c[3];
      forward_transform(transform, image.maxval, rgb, c);
      for (int k = 0; k < 3; ++k) out[k][i] = static_cast<uint16_t>(c[k]);
    }
}

// The pairs (R - G, B - G) that the fixed-point YCbCr conversion gives
// unclamped, each with its Cb << 8 | Cr (chroma_of gives -1 for a pair it
// never gives), and the offsets of R, G and B from Y of each Cb, Cr. The
// pairs are kept in 16 bits over the box they span (about 630 x 730), 0.9
// MB in place of the 4 MB of 32-bit entries over -512..511 each way: the
// one entry that holds the last chroma, 0xFFFF, is told from an empty one
// by its position.
struct FixedYCbCrTables {
  static constexpr uint16_t kNoChroma = 0xFFFF;
  int32_t low_u = 0, low_v = 0, span_u = 0, span_v = 0;
  size_t last_pair = 0;  // where the chroma 0xFFFF lies
  std::vector<uint16_t> chroma_of_pair;
  std::vector<int16_t> offsets;  // 3 per Cb << 8 | Cr

  int32_t chroma_of(int32_t u, int32_t v) const {
    const int32_t a = u - low_u, b = v - low_v;
    if (a < 0 || a >= span_u || b < 0 || b >= span_v) return -1;
    const size_t at = static_cast<size_t>(a) * static_cast<size_t>(span_v) + static_cast<size_t>(b);
    const uint16_t k = chroma_of_pair[at];
    return k != kNoChroma || at == last_pair ? k : -1;
  }
};

// Built for each image that tries the transform (about a millisecond) and
// freed with its planes, not kept by the process for its encodes to come.
FixedYCbCrTables fixed_ycbcr_tables() {
  FixedYCbCrTables t;
  t.offsets.resize(3 * 65536);
  int32_t high_u = INT32_MIN, high_v = INT32_MIN;
  t.low_u = t.low_v = INT32_MAX;
  for (int32_t k = 0; k < 65536; ++k) {
    int32_t o[3];
    fixed_ycbcr_offsets(k >> 8, k & 255, o);
    for (int j = 0; j < 3; ++j) t.offsets[static_cast<size_t>(3 * k + j)] = static_cast<int16_t>(o[j]);
    t.low_u = std::min(t.low_u, o[0] - o[1]);
    high_u = std::max(high_u, o[0] - o[1]);
    t.low_v = std::min(t.low_v, o[2] - o[1]);
    high_v = std::max(high_v, o[2] - o[1]);
  }
  t.span_u = high_u - t.low_u + 1;
  t.span_v = high_v - t.low_v + 1;
  t.chroma_of_pair.assign(static_cast<size_t>(t.span_u) * static_cast<size_t>(t.span_v), FixedYCbCrTables::kNoChroma);
  for (int32_t k = 0; k < 65536; ++k) {
    const int16_t* o = t.offsets.data() + 3 * k;
    const size_t at = static_cast<size_t>(o[0] - o[1] - t.low_u) * static_cast<size_t>(t.span_v) +
                      static_cast<size_t>(o[2] - o[1] - t.low_v);
    t.chroma_of_pair[at] = static_cast<uint16_t>(k);
    t.last_pair = at;
  }
  return t;
}

// A Y in 0..255 that gives the pixel with chroma k (Cb << 8 | Cr) through
// the clamped conversion, the one nearest `near` where several do; -1 where
// none does.
int32_t fixed_ycbcr_luma(const FixedYCbCrTables& t, int32_t k, const int32_t rgb[3], int32_t near) {
  int32_t lo = 0, hi = 255;
  for (int j = 0; j < 3; ++j) {
    const int32_t o = t.offsets[static_cast<size_t>(3 * k + j)], v = rgb[j];
    if (v > 0 && v < 255) lo = std::max(lo, v - o), hi = std::min(hi, v - o);
    else if (v == 0) hi = std::min(hi, -o);
    else lo = std::max(lo, 255 - o);
  }
  return lo > hi ? -1 : std::clamp(near, lo, hi);
}

// The chroma nearest (cb0, cr0), in rings out to `radius`, for which a Y
// gives the pixel (-1 where none does, or where the budget of candidates
// runs out); *luma receives that Y.
int32_t fixed_ycbcr_search(const FixedYCbCrTables& t, const int32_t rgb[3], int32_t cb0, int32_t cr0, int32_t radius,
                           int32_t near_y, int64_t* budget, int32_t* luma) {
  for (int32_t d = 0; d <= radius && *budget > 0; ++d)
    for (int32_t cb = std::max(cb0 - d, 0); cb <= std::min(cb0 + d, 255); ++cb) {
      // The ring at distance d: all of its first and last rows, the ends of the others.
      const bool edge = std::abs(cb - cb0) == d;
      const int32_t step = edge ? 1 : 2 * d;
      for (int32_t cr = cr0 - d; cr <= cr0 + d; cr += std::max(step, 1)) {
        if (cr < 0 || cr > 255) continue;
        --*budget;
        const int32_t k = cb << 8 | cr;
        *luma = fixed_ycbcr_luma(t, k, rgb, near_y);
        if (*luma >= 0) return k;
      }
    }
  return -1;
}

// For a pixel the conversion does not give, a chroma (Cb << 8 | Cr) and Y
// that give it within kExceptionAddRange in each sample, the pair R - G,
// B - G nearest first; *luma and the differences left, add[3], with it.
// -1 where none is that near.
int32_t fixed_ycbcr_nearest(const FixedYCbCrTables& t, const int32_t rgb[3], int32_t* luma, int32_t add[3]) {
  constexpr int32_t r = kExceptionAddRange;
  for (int32_t d = 1; d <= 2 * r; ++d)
    for (int32_t du = -d; du <= d; ++du)
      for (const int32_t dv : {d - std::abs(du), std::abs(du) - d}) {
        const int32_t u = rgb[0] - rgb[1] + du, v = rgb[2] - rgb[1] + dv;
        const int32_t k = t.chroma_of(u, v);
        if (k < 0) continue;
        const int32_t y = std::clamp(rgb[1] - t.offsets[static_cast<size_t>(3 * k + 1)], 0, 255);
        int32_t given[3];
        fixed_ycbcr_to_rgb(y, k >> 8, k & 255, given);
        bool near = true;
        for (int j = 0; j < 3; ++j) near = near && std::abs(rgb[j] - given[j]) <= r;
        if (!near) continue;
        for (int j = 0; j < 3; ++j) add[j] = rgb[j] - given[j];
        *luma = y;
        return k;
      }
  return -1;
}

// The planes Y, Cb, Cr of kTransformFixedYCbCr of an 8-bit image and the
// pixels they cannot give, at most max_exceptions of them (false beyond).
// A pixel none of whose samples is clamped has at most one chroma (the
// pair R - G, B - G names it); one with a clamped sample is searched for
// near the chroma of the pixels left of and above it, and farther within a
// budget of candidates per image. An exception takes the chroma of the
// nearest pair that gives it within a few values, else of the pixel to
// its left, so that the planes stay smooth.
bool fixed_ycbcr_planes(const PlanesView& image, PlaneValues out[3], std::vector<PlaneException>* exceptions,
                        int64_t max_exceptions) {
  const FixedYCbCrTables t = fixed_ycbcr_tables();
  const int32_t w = image.width, h = image.height;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  for (int k = 0; k < 3; ++k) out[k].assign(n, 0);
  exceptions->clear();
  constexpr int32_t kNearRadius = 3;
  int64_t far_budget = int64_t{1} << 22;
  size_t i = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x, ++i) {
      const int32_t rgb[3] = {image.at(x, y, 0), image.at(x, y, 1), image.at(x, y, 2)};
      const size_t left = x > 0 ? i - 1 : y > 0 ? i - static_cast<size_t>(w) : i;
      const size_t up = y > 0 ? i - static_cast<size_t>(w) : left;
      const int32_t near_y = i > 0 ? out[0][left] : 128;
      const int32_t left_chroma = i > 0 ? out[1][left] << 8 | out[2][left] : 128 << 8 | 128;
      int32_t chroma = -1, luma = -1;
      if (rgb[0] > 0 && rgb[0] < 255 && rgb[1] > 0 && rgb[1] < 255 && rgb[2] > 0 && rgb[2] < 255) {
        chroma = t.chroma_of(rgb[0] - rgb[1], rgb[2] - rgb[1]);
        if (chroma >= 0) luma = fixed_ycbcr_luma(t, chroma, rgb, near_y);
      } else {
        int64_t near_budget = INT64_MAX;
        const int32_t up_chroma = i > 0 ? out[1][up] << 8 | out[2][up] : left_chroma;
        chroma = fixed_ycbcr_search(t, rgb, left_chroma >> 8, left_chroma & 255, kNearRadius, near_y, &near_budget, &luma);
        if (chroma < 0 && up_chroma != left_chroma)
          chroma = fixed_ycbcr_search(t, rgb, up_chroma >> 8, up_chroma & 255, kNearRadius, near_y, &near_budget, &luma);
        if (chroma < 0)
          chroma = fixed_ycbcr_search(t, rgb, left_chroma >> 8, left_chroma & 255, 255, near_y, &far_budget, &luma);
      }
      if (chroma < 0 || luma < 0) {
        if (static_cast<int64_t>(exceptions->size()) >= max_exceptions) return false;
        PlaneException e;
        e.index = static_cast<int64_t>(i);
        chroma = fixed_ycbcr_nearest(t, rgb, &luma, e.rgb);
        e.added = chroma >= 0;
        if (!e.added) {
          for (int j = 0; j < 3; ++j) e.rgb[j] = rgb[j];
          chroma = left_chroma;
          luma = std::clamp(rgb[1] - t.offsets[static_cast<size_t>(3 * chroma + 1)], 0, 255);
        }
        exceptions->push_back(e);
      }
      out[0][i] = static_cast<uint16_t>(luma);
      out[1][i] = static_cast<uint16_t>(chroma >> 8);
      out[2][i] = static_cast<uint16_t>(chroma & 255);
    }
  return true;
}

// What an exception costs: its gap and what it adds, about 3 bytes.
constexpr double kExceptionBits = 24;

// The share of a photograph's pixels that may be exceptions for the
// encoder to consider kTransformFixedYCbCr (1 in kExceptionShare; the
// estimate, which counts them, decides below it): a photograph that a JPEG
// decoder wrote has none but where edits or other decoders touched it
// (0.4 % of ihc; a JPEG-decoded motorcycle_right with 3 and 6 % of its
// pixels then moved by one in some samples codes 20 and 16 % smaller with
// it, and at 10 % the estimate leaves it); any other has most of its pixels
// off the conversion's lattice (it gives a quarter of the pairs), and
// stops being tried at the limit.
constexpr int64_t kExceptionShare = 8;

// A plane of an image of at most 8 bits whose range spans more than 255
// takes the deep coder, which codes the same errors about 5 % larger (a
// photograph's R - G: 138,838 bytes against 131,574 in the 8-bit coder) and
// decodes half as fast again: its estimate carries that.
constexpr double kDeepPlaneCost = 1.055;

// The side cost of the taps on earlier planes, per plane read: a few bits
// for each of their coefficients in each class.
constexpr double kCrossTapBits = 16 * kReferenceTaps * 2.0;

// The planes a candidate's predictor could read: the median errors of the
// (at most two) planes coded just before it, nearest first.
struct CrossReferences {
  int32_t count = 0;
  bool forced = false;  // read them whatever the estimate
  const PlaneErrors* errors[kMaxReferencePlanes] = {};
};

// The estimate of a candidate's values, and whether its predictor should
// read the earlier planes (c->entry.cross).
void estimate_candidate(Candidate* c, const PlaneValues& values, const PlanesView& image, const CrossReferences& cross,
                        int32_t step) {
  const bool forced = cross.forced;
  median_errors(values.data(), image.width, image.height, &c->errors, step);
  const PlaneErrors& errors = c->errors;
  double bits = error_entropy([&](size_t i) { return errors[i]; }, errors.context.data(), errors.size(), image.maxval);
  c->entry.cross = 0;
  if (cross.count > 0) {
    const double crossed =
        cross_error_entropy(c->errors, cross.errors, cross.count, image.maxval) + kCrossTapBits * cross.count;
    if (crossed < bits || forced) {
      bits = crossed;
      c->entry.cross = cross.count;
    }
  }
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  bits *= step;  // the estimate of the whole plane
  c->bits = image.maxval <= 255 && *hi - *lo > 255 ? bits * kDeepPlaneCost : bits;
}

// The cheapest way to code plane `values` (coded index i): constant, coded,
// or a difference from one of the references (coded indices whose final
// samples are ref_values).
// A reference of a difference: its coded index and final samples (for a
// mean, the mean of its plane's and the plane's before it).
struct Reference {
  int64_t index = 0;
  const PlaneValues* values = nullptr;
  bool mean = false;
};

Candidate best_plane_coding(const PlaneValues& values, const PlanesView& image,
                            const std::vector<Reference>& refs, const CrossReferences& cross, int32_t step) {
  Candidate best;
  if (is_constant(values)) {
    best.entry.mode = kPlaneConstant;
    best.entry.low = static_cast<uint32_t>(values[0]);
    best.bits = 0;
    return best;
  }
  // Coded as it is, the plane's values are the caller's (which gives them
  // to the candidate once no other plane reads them): no copy meanwhile.
  best.entry.mode = kPlaneCoded;
  estimate_candidate(&best, values, image, cross, step);
  const bool offset_fits = 2 * static_cast<int64_t>(image.maxval) <= 65535;
  for (const Reference& reference : refs) {
    const int64_t ref = reference.index;
    const PlaneValues* ref_values = reference.values;
    for (int32_t mode : {kPlaneWrappedDiff, kPlaneOffsetDiff, kPlaneMeanDiff}) {
      if (mode != kPlaneWrappedDiff && !offset_fits) continue;
      if ((mode == kPlaneMeanDiff) != reference.mean) continue;
      Candidate c;
      c.values.resize(values.size());
      for (size_t k = 0; k < values.size(); ++k)
        c.values[k] = static_cast<uint16_t>(difference_of(mode, image.maxval, values[k], (*ref_values)[k]));
      c.entry.mode = mode;
      c.entry.reference = static_cast<uint32_t>(ref);
      estimate_candidate(&c, c.values, image, cross, step);
      if (c.bits < best.bits) best = std::move(c);
    }
  }
  return best;
}

// The earlier planes that coded plane i could read among those chosen so
// far (planes, in coding order): none when the predictors cannot take them.
CrossReferences cross_of(const std::vector<Candidate>& planes, int32_t allowed) {
  CrossReferences r;
  if (allowed == 0) return r;
  r.forced = allowed > 1;
  const size_t i = planes.size();
  r.count = static_cast<int32_t>(std::min<size_t>(i, kMaxReferencePlanes));
  for (int32_t p = 0; p < r.count; ++p) {
    const Candidate& c = planes[i - 1 - static_cast<size_t>(p)];
    // A plane without a codestream has nothing for a later one to read.
    if (c.entry.mode == kPlaneConstant) {
      r.count = p;
      break;
    }
    r.errors[p] = &c.errors;
  }
  return r;
}

// The chosen coding: header entries and each coded plane's values.
struct PlaneChoice {
  PlanesHeader header;
  std::vector<Candidate> planes;  // in coding order
};

// cross: 0 no plane reads earlier ones, 1 where the estimate says so, 2 wherever it can.
// differences: whether the first three planes may be differences of one another.
// ycbcr: whether the fixed-point YCbCr is tried unforced (at every level:
// at level 1 it takes about 1 % of the time, and the raccoon, face, from
// 639,370 to 485,702 bytes, ihc from 268,751 to 197,935).
// Level 1 estimates its planes on one row in four: it chose as on every
// row on the colour corpus and on twenty other colour images (photographs,
// graphics, few colours, 16-bit), for about half the time of the estimate,
// which was a fifth to a quarter of level 1's.
constexpr int32_t kLightEstimateStep = 4;

// step: the estimate's rows, one in `step` (median_errors).
PlaneChoice choose(const PlanesView& image, int32_t forced_transform, int32_t cross, bool differences = true,
                   bool try_ycbcr = true, int32_t step = 1) {
  PlaneChoice best;
  double best_bits = INFINITY;
  const int64_t first_group = image.planes >= 3 ? 3 : 0;
  // The planes of the fixed-point YCbCr, where the image fits it: forced,
  // whatever its exceptions; else with few enough of them. They are made
  // in their turn, not beside the other transforms' planes.
  PlaneValues ycbcr[3];
  std::vector<PlaneException> exceptions;
  // The first three planes under each transform that fits.
  for (int32_t t = kTransformNone; t < kTransformCount; ++t) {
    if (first_group == 0 && t != kTransformNone) break;
    if (!transform_fits(t, image.planes, image.maxval)) continue;
    if (t == kTransformFixedYCbCr) {
      if (!((forced_transform < 0 && try_ycbcr) || forced_transform == kTransformFixedYCbCr)) continue;
      const int64_t n = static_cast<int64_t>(image.width) * image.height;
      if (!fixed_ycbcr_planes(image, ycbcr, &exceptions,
                              forced_transform == kTransformFixedYCbCr ? n : n / kExceptionShare))
        continue;
    }
    if (forced_transform >= 0 && transform_fits(forced_transform, image.planes, image.maxval) && t != forced_transform)
      continue;
    PlaneChoice c;
    c.header.transform = first_group == 0 ? kTransformNone : t;
    double bits = 0;
    if (first_group > 0) {
      PlaneValues coded[3];
      if (t == kTransformFixedYCbCr) {
        for (int k = 0; k < 3; ++k) coded[k] = std::move(ycbcr[k]);
        c.header.exceptions = std::move(exceptions);
        bits += kExceptionBits * static_cast<double>(c.header.exceptions.size());
      } else {
        transformed_planes(image, t, coded);
      }
      for (int64_t i = 0; i < 3; ++i) {
        std::vector<Reference> refs;
        PlaneValues mean;
        if (!in_transform(t, i) && differences) {
          // Differences from the final samples of earlier planes, and the third
          // against the mean of the first two.
          if (i >= 1) refs.push_back({i - 1, &coded[i - 1]});
          if (i == 2) {
            refs.push_back({0, &coded[0]});
            mean.resize(coded[0].size());
            for (size_t k = 0; k < mean.size(); ++k) mean[k] = static_cast<uint16_t>((coded[1][k] + coded[0][k]) >> 1);
            refs.push_back({1, &mean, true});
          }
        }
        Candidate p = best_plane_coding(coded[i], image, refs, cross_of(c.planes, cross), step);
        bits += p.bits;
        c.planes.push_back(std::move(p));
        release_unread_errors(&c.planes);
      }
      for (int64_t i = 0; i < 3; ++i)
        if (c.planes[static_cast<size_t>(i)].entry.mode == kPlaneCoded)
          c.planes[static_cast<size_t>(i)].values = std::move(coded[i]);
      // Without later planes no estimate reads these planes' errors.
      if (image.planes == first_group)
        for (Candidate& p : c.planes) p.errors = PlaneErrors{};
    }
    if (bits < best_bits) {
      best_bits = bits;
      best = std::move(c);
    }
  }
  // The other planes, each against the one before it.
  PlaneValues previous;
  for (int64_t p = first_group; p < image.planes; ++p) {
    PlaneValues values = plane_values(image, p);
    std::vector<Reference> refs;
    if (p >= 1) {
      if (previous.empty()) previous = plane_values(image, p - 1);
      refs.push_back({p - 1, &previous});
    }
    best.planes.push_back(best_plane_coding(values, image, refs, cross_of(best.planes, cross), step));
    if (best.planes.back().entry.mode == kPlaneCoded) best.planes.back().values = values;
    release_unread_errors(&best.planes);
    previous = std::move(values);
  }
  for (Candidate& c : best.planes) c.errors = PlaneErrors{};
  best.header.width = image.width;
  best.header.height = image.height;
  best.header.maxval = image.maxval;
  best.header.planes = image.planes;
  for (const Candidate& c : best.planes) best.header.entries.push_back(c.entry);
  return best;
}

void add_plane_report(vexa_report* sum, const vexa_report& r, bool first) {
  if (first) *sum = r;
  else {
    sum->header_bits += r.header_bits;
    sum->class_map_bits += r.class_map_bits;
    sum->predictor_bits += r.predictor_bits;
    sum->threshold_bits += r.threshold_bits;
    sum->error_bits += r.error_bits;
    sum->total_bits += r.total_bits;
    sum->first_stage_cost += r.first_stage_cost;
  }
}

// Whether the planes' predictors can read earlier planes: an order of at
// least the context's 12 neighbours, planes small enough for the encoder's
// offsets, and a level above 1.
// (light: level 1 too, whose graphics are offered it on one plane).
bool cross_allowed(const PlanesView& image, const vexa_encode_options& o, bool light = false) {
  const int64_t cells = static_cast<int64_t>(image.width) * image.height * (1 + kMaxReferencePlanes);
  // Level 1 keeps its own 12 taps: 18 more took it from 0.6 to 1.4 to 1.8
  // times its time on the colour corpus, for at most 1 % (13 % on the logo).
  return (o.order == 0 || o.order >= kContextNeighbours) && cells < (int64_t{1} << 31) && (o.effort != 1 || light);
}

// The `count` planes before coded plane i, as their codestreams hold them,
// for its predictor. The search sums their products as 16-bit samples, at
// most kMaxSearchedReference: a deep plane's search takes them shifted as
// far as that needs (its predictors are fitted again to the full values of
// both), an 8-bit plane's as they are, or not at all where they exceed it.
ReferencePlanes cross_references(int64_t i, int32_t count, int32_t plane_maxval, const Buffer<uint16_t> kept[3],
                                 const int32_t kept_top[3]) {
  ReferencePlanes refs;
  int32_t shift = 0;
  while ((plane_maxval >> shift) > 255) ++shift;
  for (int32_t p = 0; p < count; ++p)
    while ((kept_top[(i - 1 - p) % 3] >> shift) > kMaxSearchedReference) {
      if (plane_maxval <= 255) return refs;
      ++shift;
    }
  refs.count = count;
  refs.search_shift = shift;
  for (int32_t p = 0; p < count; ++p) refs.samples[p] = kept[(i - 1 - p) % 3].data();
  return refs;
}

}  // namespace

double estimate_plane_bits(const int32_t* v, int32_t w, int32_t h, int32_t maxval) {
  PlaneErrors e;
  median_errors(v, w, h, &e);
  return error_entropy([&](size_t i) { return e[i]; }, e.context.data(), e.size(), maxval);
}

PlanesHeader choose_plane_coding(const PlanesView& image, int32_t forced_transform, bool cross) {
  return choose(image, forced_transform, cross ? 1 : 0).header;
}

void check_planes_image(const PlanesView& image) {
  if (image.pixels8 == nullptr && image.pixels16 == nullptr) fail(VEXA_ERROR_INVALID_ARGUMENT, "No pixels!");
  if (image.width <= 0 || image.height <= 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be positive!");
  if (image.planes < 1 || image.planes > kMaxPlanes)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Plane count must be 1..%lld!", static_cast<long long>(kMaxPlanes));
  const int32_t top = image.pixels8 != nullptr ? 255 : 65535;
  if (image.maxval < 1 || image.maxval > top)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Maximum sample value must be 1..%d!", top);
  for (int64_t p = 0; p < image.planes; ++p)
    for (int32_t y = 0; y < image.height; ++y)
      for (int32_t x = 0; x < image.width; ++x)
        if (image.at(x, y, p) > image.maxval) fail(VEXA_ERROR_INVALID_ARGUMENT, "Sample value exceeds maxval!");
}

namespace {

// The colour planes after the first that a photograph's levels from
// kLevelsTrialEffort on also try in the codestream of version 8: those the
// estimate puts below kLevelsTrialBits bits a pixel. The chroma of a
// photograph that went through subsampled chroma is smooth in 2 x 2 cells
// and low in entropy, and the adaptive levels coder takes it smaller than
// the predictive one: the raccoon's (face) two later planes, 129,288 and
// 145,087 bytes, go to 114,834 and 137,770 (3.5 % of the image). The other
// photographs' later planes (2.1 to 3.5 bits a pixel by the estimate) stay
// predictive, and so does every plane of a graphic. Below that effort the
// planes stay predictive: the levels coder decodes such planes about five
// times slower, which took the raccoon's decoding from 0.12 s to 0.53 s, past
// the 0.30 s of the peers' slowest setting.
constexpr int kLevelsTrialEffort = 6;
constexpr double kLevelsTrialBits = 1.75;

// Whether a deep plane's values recur, as the tile coder's choice reads it
// (32 pixels a value or more, with values of its span unused): such a plane,
// made from 8-bit samples as x * 257 or shifted up, codes smaller as the
// indices of its values than as samples. An 8-bit astronaut crop as x * 257
// in 16-bit RGB took 282,289 bytes planes coded plain, three times its own.
bool deep_values_recur(const uint16_t* samples, int64_t n, int32_t maxval) {
  if (maxval <= 255) return false;
  std::vector<uint8_t> seen(static_cast<size_t>(maxval) + 1, 0);
  int64_t distinct = 0;
  for (int64_t i = 0; i < n; ++i) {
    distinct += seen[samples[i]] == 0;
    seen[samples[i]] = 1;
  }
  return distinct <= maxval && distinct * 32 <= n;
}

// Whether a graphic's colour plane is flat: seven in eight of its samples
// or more equal to their left neighbour, or thirteen in sixteen with an
// estimate below 0.8 bits a pixel. Such are the colour planes of a page, a
// chart or a screenshot, text and rules on flat ground, and of drawings
// filled with gradients, which the coders of a graphic (the levels coder, as
// a gray tile of the plane chooses) take two to seven times smaller than the
// predictive one, and in a fraction of its time. On eight screenshots and
// charts and four such drawings every plane was so (219/256 equal and more,
// 0.02 to 0.69 bits a pixel); the planes of drawings with soft edges and
// shading (the logo: 166 to 207, at 0.89 to 1.77 bits a pixel) are not, and
// the predictive coder codes them 4 to 20 % smaller.
bool flat_plane(const uint16_t* v, int32_t w, int32_t h, double estimate_bits) {
  if (w < 2) return false;
  int64_t equal = 0;
  for (int32_t y = 0; y < h; ++y) {
    const uint16_t* row = v + static_cast<int64_t>(y) * w;
    for (int32_t x = 1; x < w; ++x) equal += row[x] == row[x - 1];
  }
  const int64_t pairs = static_cast<int64_t>(w - 1) * h;
  return equal * 8 >= pairs * 7 ||
         (equal * 16 >= pairs * 13 && estimate_bits < 0.8 * static_cast<double>(w) * static_cast<double>(h));
}

// Whether the encoder lets the contexts see the plane before where they can
// (on the planes of the 8-bit coder: on 12-bit colour made from astronaut,
// the deep coder's planes took it to 0.2 % smaller with noise in the low
// bits, but 0.5 % larger where they were smooth, 2 x enlarged).
bool plane_context_pays(const vexa_encode_options& o) {
  const int level = o.effort >= 1 && o.effort <= 9 ? o.effort : kDefaultEffort;
  return level >= 2 && o.effort != VEXA_EFFORT_NONE;
}

// The side of the middle square on which level 1 tries whether a graphic's
// third plane reads the two before it.
constexpr int32_t kCrossTrialSide = 128;

// Whether plane `v` (w x h, as its codestream holds it, of maxval `top`)
// codes its middle smaller at level 1 reading the planes of `references`
// than alone: a graphic's blue coded as it is (the logo's) reads red and
// green nearly as a function of them, edge by edge, which the estimate of
// the shared texture does not see (the logo's blue from 46,506 to 25,608
// bytes); elsewhere the taps cost more than they take (a logo in
// luma and chroma: 8,245 to 13,122).
bool cross_pays_on_middle(const uint16_t* v, int32_t w, int32_t h, int32_t top, const ReferencePlanes& references,
                          const vexa_encode_options& o) {
  const int32_t cw = std::min(w, kCrossTrialSide), ch = std::min(h, kCrossTrialSide);
  const int64_t x0 = (w - cw) / 2 / 8 * 8, y0 = (h - ch) / 2 / 8 * 8;
  auto crop = [&](const uint16_t* plane) {
    std::vector<uint16_t> c(static_cast<size_t>(cw) * ch);
    for (int32_t y = 0; y < ch; ++y)
      std::copy_n(plane + (y0 + y) * w + x0, cw, c.begin() + static_cast<int64_t>(y) * cw);
    return c;
  };
  const std::vector<uint16_t> own = crop(v);
  std::vector<uint16_t> read[kMaxReferencePlanes];
  ReferencePlanes crossed = references;
  crossed.context_plane = nullptr;
  for (int32_t p = 0; p < references.count; ++p) {
    read[p] = crop(references.samples[p]);
    crossed.samples[p] = read[p].data();
  }
  ImageView16 view;
  view.pixels = own.data();
  view.stride = cw;
  view.width = cw;
  view.height = ch;
  view.maxval = top;
  vexa_encode_options light = o;
  light.max_iterations = 1;
  light.progress = nullptr;
  const ReferencePlanes alone;
  auto size_of = [&](const ReferencePlanes* r) {
    OutStream stream;
    vexa_report report = {};
    encode_gray_codestream(view, light, ProgressSink{}, &stream, &report, kDeepVersion, r);
    return stream.bytes.size();
  };
  return size_of(&crossed) < size_of(&alone);
}

// Writes the planes of the choice as a codestream of version 9. `graphic`:
// the image is a graphic (mostly_flat), whose colour planes stay predictive
// but for the flat ones (flat_plane).
// context: whether a plane's context sees the errors of the plane before
// it, as encode_planes_codestream's forced_context (-1 where it pays).
void write_chosen_planes(const PlanesView& image, PlaneChoice& choice, const vexa_encode_options& o,
                         const ProgressSink& sink, OutStream* out, vexa_report* report, bool graphic = false,
                         int32_t context = -1) {
  PlanesHeader& header = choice.header;
  std::vector<std::vector<uint8_t>> streams(choice.planes.size());
  vexa_report sum = {};
  bool first = true;
  // The values of the last three planes as their codestreams hold them
  // (v - L; 0 throughout for a plane without a codestream), plane i in
  // kept[i % 3]: what a later plane's predictor may read.
  const int64_t n = static_cast<int64_t>(image.width) * image.height;
  Buffer<uint16_t> kept[3];
  int32_t kept_top[3] = {};  // the largest of each
  for (size_t i = 0; i < choice.planes.size(); ++i) {
    Candidate& c = choice.planes[i];
    Buffer<uint16_t>& samples = kept[i % 3];
    if (samples.data() == nullptr) allocate_buffer(&samples, n);
    kept_top[i % 3] = 0;
    if (c.entry.mode == kPlaneConstant) {
      std::fill(samples.data(), samples.data() + n, static_cast<uint16_t>(0));
      continue;
    }
    // The plane's range: its lowest value taken off every sample.
    const auto [lo, hi] = std::minmax_element(c.values.begin(), c.values.end());
    header.entries[i].low = static_cast<uint32_t>(*lo);
    if (*hi == *lo) {
      std::fill(samples.data(), samples.data() + n, static_cast<uint16_t>(0));
      continue;
    }
    for (size_t k = 0; k < c.values.size(); ++k)
      samples[static_cast<int64_t>(k)] = static_cast<uint16_t>(c.values[k] - *lo);
    kept_top[i % 3] = *hi - *lo;
    ImageView16 view;
    view.pixels = samples.data();
    view.stride = image.width;
    view.width = image.width;
    view.height = image.height;
    view.maxval = *hi - *lo;
    PlaneValues().swap(c.values);
    // A coded plane's predictor reads the one or two planes before it too.
    ReferencePlanes references =
        cross_references(static_cast<int64_t>(i), header.entries[i].cross, view.maxval, kept, kept_top);
    header.entries[i].cross = 0;
    // Its context sees the errors of the plane before it, if that has a
    // codestream; the encoder's choice takes it for the 8-bit coder's planes.
    const bool context_fits = i >= 1 && kept_top[(i - 1) % 3] > 0;
    if (context_fits && (context == 1 || (context < 0 && view.maxval <= 255 && plane_context_pays(o))))
      references.context_plane = kept[(i - 1) % 3].data();
    // An alpha (the second of two planes, the fourth or later of more) may
    // take the codestream of version 8 instead, as the effort chooses. The
    // colours stay with the predictive coder: on the corpus the choice took
    // version 8 for a few of them, up to 17 % larger at level 1 (the logo)
    // and decoding up to four times slower.
    const bool alpha = (header.planes == 2 && i == 1) || i >= 3;
    const int level = o.effort >= 1 && o.effort <= 9 ? o.effort : kDefaultEffort;
    const bool flat = graphic && !alpha && flat_plane(samples.data(), image.width, image.height, c.bits);
    // At level 1 a graphic's third plane reads the two before it where that
    // pays on its middle (the encoder offers it nowhere else at level 1).
    if (level == 1 && references.count > 0 &&
        (flat || !cross_pays_on_middle(samples.data(), image.width, image.height, view.maxval, references, o)))
      references = ReferencePlanes{};
    const bool smooth_colour = !alpha && !graphic && i >= 1 && level >= kLevelsTrialEffort &&
                               o.effort != VEXA_EFFORT_NONE && c.bits < kLevelsTrialBits * static_cast<double>(n);
    GraphicsSource source;
    source.pixels16 = samples.data();
    source.stride = image.width;
    source.width = image.width;
    source.height = image.height;
    source.maxval = view.maxval;
    source.sample_depth = bit_count(view.maxval);
    vexa_report r = {};
    auto plain = [&] {
      OutStream stream;
      encode_gray_codestream(view, o, sink, &stream, &r, kDeepVersion, &references);
      return std::move(stream.bytes);
    };
    TileChoice choice;
    // A graphic's flat plane takes the coders of a graphic too. Deep samples
    // only: the difference planes of 8-bit colour are wider than 8 bits but
    // stay with the predictive coder and its earlier planes.
    if (alpha || smooth_colour || flat ||
        (o.effort != VEXA_EFFORT_NONE && image.maxval > 255 && deep_values_recur(samples.data(), n, view.maxval)))
      choice = choose_tile_codestream(source, o, sink, plain);
    else
      choice.bytes = plain();
    if (choice.coder >= 0) r = choice.report;
    if (choice.coder < 0) {
      header.entries[i].cross = references.count;
      header.entries[i].context = references.context_plane != nullptr;
    }
    add_plane_report(&sum, r, first);
    first = false;
    if (choice.bytes.size() > UINT32_MAX)
      fail(VEXA_ERROR_UNSUPPORTED, "A plane's codestream exceeds 4 GiB; choose a smaller tile size!");
    header.entries[i].bytes = static_cast<uint32_t>(choice.bytes.size());
    streams[i] = std::move(choice.bytes);
  }
  std::vector<uint8_t>& bytes = out->bytes;
  bytes = write_planes_prefix(header);
  sum.header_bits += 8 * static_cast<uint64_t>(bytes.size());
  sum.total_bits += 8 * static_cast<uint64_t>(bytes.size());
  for (std::vector<uint8_t>& s : streams) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    std::vector<uint8_t>().swap(s);
  }
  if (report != nullptr) *report = sum;
}

// Whether at least half of the first plane's samples equal their left
// neighbour: a graphic's flat areas.
bool mostly_flat(const PlanesView& image) {
  int64_t equal = 0;
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 1; x < image.width; ++x) equal += image.at(x, y, 0) == image.at(x - 1, y, 0) ? 1 : 0;
  return 2 * equal >= static_cast<int64_t>(image.width - 1) * image.height;
}

// The settings of a trial: a transform, how the planes read earlier ones
// (as choose's cross) and whether the first three may be differences.
struct Trial {
  int32_t transform, cross;
  bool differences;
};

// The side of the square from the middle of the image on which the
// settings are tried, and the least side of an image that has the trials.
constexpr int32_t kTrialSide = 256;

// The settings that code the middle of the image smallest at a light
// search: what the estimate chooses, and the transforms with every plane
// reading the ones before it (no differences for the reordering). The
// estimate of the taps on earlier planes ranks these poorly: on the colour
// corpus the trials take from 0.3 % to 2 % off.
Trial best_trial(const PlanesView& image, const vexa_encode_options& o, int32_t cross, int32_t context) {
  const Trial trials[] = {
      {-1, cross, true},
      {kTransformGreenDiff, 2, true},
      {kTransformGreenFirst, 2, false},
  };
  PlanesView crop = image;
  const int64_t x0 = (image.width - kTrialSide) / 2 / 8 * 8, y0 = (image.height - kTrialSide) / 2 / 8 * 8;
  crop.width = kTrialSide;
  crop.height = kTrialSide;
  const int64_t start = y0 * image.row_stride + x0 * image.pixel_step;
  if (image.pixels8 != nullptr) crop.pixels8 = image.pixels8 + start;
  else crop.pixels16 = image.pixels16 + start;
  vexa_encode_options light = o;
  light.effort = 1;
  light.max_iterations = 1;
  light.progress = nullptr;
  Trial best = trials[0];
  // Where the estimate takes the fixed-point YCbCr on the middle, nothing
  // else comes near (on the corpus the other trials coded it 20 to 30 %
  // larger), and its choice is kept untried.
  if (choose(crop, best.transform, best.cross, best.differences).header.transform == kTransformFixedYCbCr) return best;
  size_t best_size = SIZE_MAX;
  for (const Trial& t : trials) {
    if (t.transform >= 0 && !transform_fits(t.transform, image.planes, image.maxval)) continue;
    PlaneChoice choice = choose(crop, t.transform, t.cross, t.differences);
    OutStream out;
    write_chosen_planes(crop, choice, light, ProgressSink{}, &out, nullptr, false, context);
    if (out.bytes.size() < best_size) {
      best_size = out.bytes.size();
      best = t;
    }
  }
  return best;
}

}  // namespace

void encode_planes_codestream(const PlanesView& image, const vexa_encode_options& o, const ProgressSink& sink,
                              OutStream* out, vexa_report* report, int32_t forced_transform, int32_t forced_cross,
                              int32_t forced_context) {
  if (image.width % 8 != 0 || image.height % 8 != 0)
    fail(VEXA_ERROR_UNSUPPORTED, "Image width and height must be multiples of 8!");
  if (image.width > kMaxPlanesSide || image.height > kMaxPlanesSide)
    fail(VEXA_ERROR_UNSUPPORTED, "Image width and height must not exceed %d!", kMaxPlanesSide);
  const int32_t cross = !cross_allowed(image, o) || forced_cross == 0 ? 0 : forced_cross == 1 ? 2 : 1;
  Trial settings{forced_transform, cross, true};
  // Above level 1 the settings are tried on the middle of a colour
  // photograph. A graphic (half of its first plane's samples or more equal
  // to their left neighbour) keeps the estimate's, which won its trials on
  // the logo too, in a sixth less time.
  const int level = o.effort >= 1 && o.effort <= 9 ? o.effort : kDefaultEffort;
  const bool graphic = image.planes >= 3 && mostly_flat(image);
  if (cross > 0 && forced_transform < 0 && forced_cross < 0 && image.planes >= 3 && level >= 2 &&
      o.effort != VEXA_EFFORT_NONE && image.width >= kTrialSide && image.height >= kTrialSide && !graphic)
    settings = best_trial(image, o, cross, forced_context < 0 && plane_context_pays(o) ? 1 : forced_context);
  const int32_t step = level == 1 && image.height >= 8 * kLightEstimateStep ? kLightEstimateStep : 1;
  PlaneChoice choice = choose(image, settings.transform, settings.cross, settings.differences, true, step);
  // Level 1 offers a graphic's third plane the two before it where it is
  // coded as it is, its colour neither transformed nor a difference (the
  // estimate found no difference that pays: its edges are the earlier
  // planes', at amplitudes of their own, which the taps of each class
  // take), and it reads them where that pays on its middle
  // (write_chosen_planes). The chroma of a transform is taken apart from
  // the luma already, and the taps rarely pay on it.
  const int32_t t = choice.header.transform;
  if (level == 1 && graphic && cross_allowed(image, o, true) && forced_cross != 0 &&
      (t == kTransformNone || t == kTransformGreenFirst) && choice.header.entries[2].mode == kPlaneCoded &&
      std::all_of(choice.planes.begin(), choice.planes.begin() + 3,
                  [](const Candidate& c) { return c.entry.mode != kPlaneConstant; }))
    choice.header.entries[2].cross = 2;
  write_chosen_planes(image, choice, o, sink, out, report, graphic, forced_context);
}

void encode_planes_image(const PlanesView& image, const vexa_encode_options* opts, OutStream* out,
                         vexa_report* report) {
  if (image.pixels8 == nullptr && image.pixels16 == nullptr) fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
  if (image.width <= 0 || image.height <= 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be positive!");
  if (image.planes < 1 || image.planes > kMaxPlanes)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Plane count must be 1..%lld!", static_cast<long long>(kMaxPlanes));
  if (image.pixel_step < 1 || image.row_stride < 0 || image.plane_step < 0)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Sample steps out of range!");
  if (image.planes == 1) {
    const bool contiguous = image.pixel_step == 1 && image.row_stride >= image.width;
    const int64_t n = static_cast<int64_t>(image.width) * image.height;
    const uint32_t w = static_cast<uint32_t>(image.width), h = static_cast<uint32_t>(image.height);
    const uint32_t m = static_cast<uint32_t>(image.maxval < 0 ? 0 : image.maxval);
    if (image.pixels8 != nullptr) {
      if (contiguous) return encode_8bit(image.pixels8, static_cast<size_t>(image.row_stride), w, h, m, opts, out, report);
      Buffer<uint8_t> copy;
      allocate_buffer(&copy, n);
      for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x)
          copy[static_cast<int64_t>(y) * image.width + x] = static_cast<uint8_t>(image.at(x, y, 0));
      return encode_8bit(copy.data(), w, w, h, m, opts, out, report);
    }
    if (contiguous)
      return encode_16bit(image.pixels16, static_cast<size_t>(image.row_stride), w, h, m, opts, out, report,
                          kDeepVersion);
    Buffer<uint16_t> copy;
    allocate_buffer(&copy, n);
    for (int32_t y = 0; y < image.height; ++y)
      for (int32_t x = 0; x < image.width; ++x)
        copy[static_cast<int64_t>(y) * image.width + x] = static_cast<uint16_t>(image.at(x, y, 0));
    return encode_16bit(copy.data(), w, w, h, m, opts, out, report, kDeepVersion);
  }
  vexa_encode_options defaults;
  init_encode_options(&defaults);
  const vexa_encode_options& o = opts != nullptr ? *opts : defaults;
  resolve_encode_options(o, static_cast<int64_t>(image.width) * image.height);
  if (o.format == VEXA_FORMAT_CONTAINER) check_container_image_size(image.width, image.height);
  check_planes_image(image);
  const ProgressSink sink = progress_sink_of(o);
  if (o.format == VEXA_FORMAT_CONTAINER) {
    encode_planes_container(image, o, sink, out, report);
    return;
  }
  encode_planes_codestream(image, o, sink, out, report);
}

}  // namespace vexa
