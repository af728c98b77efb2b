// Codestream version 8: images that are not photographs (bilevel scans,
// charts, few levels, sparse histograms, flat areas, pixels repeated in
// blocks), of 1 to 16 bits, coded one of three ways.
//
//   byte  field
//   0-1   magic "VX"
//   2     version 8
//   3-4   width, 1..65535 (any width: nothing is padded)
//   5-6   height, 1..65535
//   7-8   maxval, 1..65535, below 2^depth
//   9     bits 4-7 the sample depth - 1, bits 0-3 the coder: 0 raw, 1
//         predictive, 2 levels
//   10    bit 4: a used-values set follows; bits 2-3 step_y - 1, bits 0-1
//         step_x - 1, with step_x * step_y <= 4; bits 5-7 zero
//   11    the sections
//
// The plane: the samples at the columns x % step_x == 0 and the rows
// y % step_y == 0 (every sample equals the one its block starts with), as
// indices into the used values when the set is present (the values in
// increasing order), else the samples themselves; L is the set's size, or
// maxval + 1.
//
// raw         the set (a range-coded section, when present), then the plane's
//             indices in bit_length(L - 1) bits each, most significant first,
//             rows not padded, the last byte filled with zeros; L >= 2.
// levels      one range-coded section: the set, then the plane's pixels (see
//             code_levels).
// predictive  the set (a section of its own, when present), then a
//             codestream of version 5 of the plane, its sides padded to
//             multiples of 8 by repeating the last column and row, its
//             maxval L - 1 (1..255).
//
// The least cost: every pixel of the plane of the levels coder takes at
// least one adaptive binary decision, whose probability is at most
// 1 - 64/65536, so at least log2(65536 / 65472) > 1 / 710 bits; a plane
// pixel stands for at most 4 samples, so a sample costs at least 1 / 2840
// bits, and the range coder emits at least (I - 16) / 8 bytes of I bits
// after its 8 starting bytes. The other coders cost more per sample (raw at
// least one bit each); the encoder never writes a predictive stream below the
// same figure. So every codestream of version 8 holds at least
// 11 + ceil(width x height / kGraphicsPixelsPerByte) bytes, and the decoder
// refuses a shorter one before anything is allocated: 2 KB stand for at
// most 46 million samples.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <vector>

#include "common/bit_io.h"
#include "common/failure.h"
#include "common/pixel_range_decoder.h"
#include "common/range_coder.h"

namespace vexa {

constexpr int32_t kGraphicsVersion = 8;
constexpr int64_t kGraphicsHeaderBytes = 11;
constexpr int64_t kGraphicsPixelsPerByte = 22704;  // 8 x 2838 samples per byte at the least

// Levels with buckets (3) is the levels coder whose far table the encoder
// sizes (within kFarBytesPerPixel) and states in the byte after the header;
// levels (2), the first form, sized its table by the plane alone.
enum GraphicsCoder : int32_t { kGraphicsRaw = 0, kGraphicsPredictive = 1, kGraphicsLevels = 2, kGraphicsLevelBuckets = 3 };
inline bool is_levels_coder(int32_t coder) { return coder == kGraphicsLevels || coder == kGraphicsLevelBuckets; }

// The predictive coder's plane of indices is a codestream of version 5 for
// at most 256 levels, above that (0.12 and later) one of version 7 of
// maxval levels - 1.
constexpr int32_t kMaxPredictiveLevels = 65536;

struct GraphicsHeader {
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxval = 0;
  int32_t sample_depth = 0;  // 1..16
  int32_t coder = kGraphicsLevels;
  int32_t has_values = 0;    // a used-values set follows
  int32_t step_x = 1;
  int32_t step_y = 1;
  int32_t plane_width() const { return (width + step_x - 1) / step_x; }
  int32_t plane_height() const { return (height + step_y - 1) / step_y; }
};

// The coder's name as `vexa -l` shows it.
const char* graphics_coder_name(int32_t coder);

// The 11 header bytes.
void put_graphics_header(const GraphicsHeader& h, std::vector<uint8_t>* bytes);

// Whether the data is a codestream of version 8 (magic and version byte).
bool is_graphics_codestream(const uint8_t* data, int64_t size);

// Reads and checks the header, and that the data is long enough for the
// samples it declares (see the least cost above); allocates nothing.
GraphicsHeader read_graphics_header(const uint8_t* data, int64_t size);

// The fewest bytes a codestream of version 8 of width x height samples holds.
int64_t minimum_graphics_size(int64_t width, int64_t height);

// ---------------------------------------------------------------------------
// The adaptive binary decision of this version: the probability of a 0 in
// 1/65536, moved towards each coded bit by 1/2, then 1/3, 1/4 ... of the way
// while the model is young (a count of what it saw), at last by 1/kGraphicsRate.
// It stays within 64..65472.
constexpr uint32_t kGraphicsOne = 1u << 16;
constexpr uint32_t kGraphicsFloor = 64;
constexpr uint32_t kGraphicsRate = 30;

struct GraphicsBit {
  uint16_t zero = kGraphicsOne / 2;
  uint16_t seen = 0;
};

// 65536 / (n + 2) for the counts, the divisions done once.
struct GraphicsRates {
  uint32_t step[kGraphicsRate + 1];
};
const GraphicsRates& graphics_rates();

// A far model of the levels coder: the same decision, with the bits of its
// context's hash that tell it from others in its bucket (see far_slot).
struct FarSlot {
  uint16_t zero = kGraphicsOne / 2;
  uint8_t seen = 0;
  uint8_t check = 0;
};

template <typename Model>
__attribute__((always_inline)) inline void update_graphics_bit(Model* m, int32_t bit, const GraphicsRates& r) {
  const int32_t z = m->zero;
  const int32_t target = bit ? 0 : static_cast<int32_t>(kGraphicsOne);
  int32_t next = z + static_cast<int32_t>((static_cast<int64_t>(target - z) * r.step[m->seen]) >> 16);
  next = std::clamp(next, static_cast<int32_t>(kGraphicsFloor), static_cast<int32_t>(kGraphicsOne - kGraphicsFloor));
  m->zero = static_cast<uint16_t>(next);
  m->seen = static_cast<decltype(m->seen)>(m->seen + (m->seen < kGraphicsRate - 2));
}

// The two sides behind one interface: bit() encodes b, or decodes and returns it.
struct GraphicsEncoder {
  OutStream* out;
  const GraphicsRates& rates = graphics_rates();
  static constexpr bool kDecodes = false;
  // b with the probability zero / 65536 of a 0 (kGraphicsFloor..65536 - kGraphicsFloor).
  int32_t code(uint32_t zero, int32_t b) {
    const uint64_t r = out->coder.range >> 16;
    range_encode_scaled(&out->coder, out, r, b ? zero : 0, b ? kGraphicsOne - zero : zero);
    return b;
  }
  int32_t bit(GraphicsBit* m, int32_t b) {
    code(m->zero, b);
    update_graphics_bit(m, b, rates);
    return b;
  }
};

struct GraphicsDecoder {
  PixelRangeDecoder d;
  const GraphicsRates& rates = graphics_rates();
  static constexpr bool kDecodes = true;
  __attribute__((always_inline)) int32_t code(uint32_t zero, int32_t) {
    d.range >>= 16;
    const int32_t b = d.code - d.low >= d.range * zero;
    d.advance(b ? zero : 0, b ? kGraphicsOne - zero : zero);
    return b;
  }
  __attribute__((always_inline)) int32_t bit(GraphicsBit* m, int32_t) {
    const int32_t b = code(m->zero, 0);
    update_graphics_bit(m, b, rates);
    return b;
  }
};

// A number 0..2^16 as the bit length of n + 1 in unary, then the bits
// below its leading one, each decision with a model of its own.
struct NumberModels {
  GraphicsBit length[18];
  GraphicsBit mantissa[18][17];
};

template <typename Coder>
uint32_t code_number(Coder& c, NumberModels* m, uint32_t value) {
  const uint32_t n = value + 1;
  const int32_t bits = Coder::kDecodes ? 0 : 31 - __builtin_clz(n);
  int32_t k = 0;
  for (;; ++k) {
    if (k == 17) fail_corrupted();
    if (c.bit(&m->length[k], k == bits)) break;
  }
  uint32_t v = 1;
  for (int32_t i = k - 1; i >= 0; --i) v = (v << 1) | static_cast<uint32_t>(c.bit(&m->mantissa[k][i], (n >> i) & 1));
  return v - 1;
}

// The used values, increasing, all at most maxval: their count - 1, the
// first, then each gap - 1. The decoder refuses a value above maxval.
template <typename Coder>
void code_used_values(Coder& c, int32_t maxval, std::vector<uint16_t>* values) {
  NumberModels count_models{}, first_models{};
  std::vector<NumberModels> gap_models(3);
  const uint32_t count = code_number(c, &count_models, Coder::kDecodes ? 0 : static_cast<uint32_t>(values->size() - 1)) + 1;
  if (count > static_cast<uint32_t>(maxval) + 1) fail_corrupted();
  if (Coder::kDecodes) values->assign(count, 0);
  uint32_t v = code_number(c, &first_models, (*values)[0]);
  if (v > static_cast<uint32_t>(maxval)) fail_corrupted();
  (*values)[0] = static_cast<uint16_t>(v);
  uint32_t last_gap = 1;
  for (uint32_t i = 1; i < count; ++i) {
    const int32_t ctx = last_gap == 1 ? 0 : last_gap == 2 ? 1 : 2;
    const uint32_t gap = code_number(c, &gap_models[ctx], Coder::kDecodes ? 0 : (*values)[i] - (*values)[i - 1] - 1u) + 1;
    v += gap;
    if (v > static_cast<uint32_t>(maxval)) fail_corrupted();
    (*values)[i] = static_cast<uint16_t>(v);
    last_gap = gap;
  }
}

// ---------------------------------------------------------------------------
// The levels coder. The plane is walked row by row; each pixel sees the
// template of 16 causal neighbours below (index values; outside the plane
// they are 0). Its first candidates are the distinct values among W, N, NW,
// NE, WW and NN in that order, at most kLevelCandidates of them; for each in
// turn a decision says whether the pixel has that value. The first decision
// is always coded; a later one is left out where the candidates tried are
// all the values there are. A pixel none of them matches is a literal: its
// index in bit_length(L - 1) bits, most significant first.
//
// Each decision mixes two adaptive models. The near model's context says
// which template neighbours equal the candidate (all 15 besides W for the
// first candidate, with W's value when L = 2; the first ten and the
// candidate's rank for the others; for a literal bit the bits before it).
// The far model sits in a hashed table: its context is the decision and the
// values of kFarSize causal neighbours up to three rows above, so a shape seen
// before (a glyph, a stroke) is recognised where it repeats. Their
// probabilities are mixed in the logistic domain with weights that learn,
// one set per kind of decision and the far model's age (see mix_bits).
constexpr int32_t kTemplateSize = 16;
constexpr int32_t kLevelCandidates = 4;
constexpr int32_t kRowMargin = 8;  // columns left and right of each row
constexpr int32_t kRingRows = 14;   // the row coded and 13 above it

struct TemplateOffset {
  int32_t dx, dy;
};
constexpr TemplateOffset kTemplate[kTemplateSize] = {
    {-1, 0}, {0, -1}, {-1, -1}, {1, -1}, {-2, 0}, {0, -2}, {-2, -1}, {2, -1},
    {-1, -2}, {1, -2}, {-3, 0}, {-4, 0}, {-3, -1}, {3, -1}, {-2, -2}, {2, -2}};

// Which of the 16 template values equal c: bit i for t[i]. The plain loop
// (the oracle of the test) and, with GCC, the same on vectors of 16 lanes.
inline uint32_t plain_equal_mask(const uint16_t t[kTemplateSize], uint16_t c) {
  uint32_t mask = 0;
  for (int32_t i = 0; i < kTemplateSize; ++i) mask |= static_cast<uint32_t>(t[i] == c) << i;
  return mask;
}
#if defined(__GNUC__) && !defined(__clang__)
typedef uint16_t TemplateLanes __attribute__((vector_size(2 * kTemplateSize)));
inline uint32_t equal_mask(const uint16_t t[kTemplateSize], uint16_t c) {
  TemplateLanes v;
  std::memcpy(&v, t, sizeof v);
  const TemplateLanes bits = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768};
  const TemplateLanes cs = {c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c};
  TemplateLanes e = reinterpret_cast<TemplateLanes>(v == cs) & bits;
  // The lanes' bits are apart: their OR, in halves, is the mask.
  e |= __builtin_shuffle(e, TemplateLanes{8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7});
  e |= __builtin_shuffle(e, TemplateLanes{4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3});
  e |= __builtin_shuffle(e, TemplateLanes{2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1});
  e |= __builtin_shuffle(e, TemplateLanes{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0});
  return e[0];
}
// The same mask of pixel x from the rows themselves: rows y - 1 and y - 2
// as lanes read straight from them (an 8-lane load each), the row coded as
// the four pixels before x, which the caller holds (w[0] = W .. w[3] at
// x - 4): no template copied into a vector first, whose narrow stores a
// wide load cannot take over.
typedef uint16_t RowLanes __attribute__((vector_size(16)));
inline uint32_t row_equal_mask(const uint16_t* above1, const uint16_t* above2, const uint16_t w[4], int32_t x,
                               uint16_t c) {
  RowLanes v1, v2;
  std::memcpy(&v1, above1 + x - 3, sizeof v1);  // x - 3 .. x + 4
  std::memcpy(&v2, above2 + x - 2, sizeof v2);  // x - 2 .. x + 5
  const RowLanes cs = {c, c, c, c, c, c, c, c};
  // Each lane's bit in the template's order (kTemplate), 0 for a lane not in it.
  const RowLanes bits1 = {1 << 12, 1 << 6, 1 << 2, 1 << 1, 1 << 3, 1 << 7, 1 << 13, 0};
  const RowLanes bits2 = {1 << 14, 1 << 8, 1 << 5, 1 << 9, static_cast<uint16_t>(1u << 15), 0, 0, 0};
  RowLanes e = (reinterpret_cast<RowLanes>(v1 == cs) & bits1) | (reinterpret_cast<RowLanes>(v2 == cs) & bits2);
  e |= __builtin_shuffle(e, RowLanes{4, 5, 6, 7, 0, 1, 2, 3});
  e |= __builtin_shuffle(e, RowLanes{2, 3, 0, 1, 2, 3, 0, 1});
  e |= __builtin_shuffle(e, RowLanes{1, 0, 1, 0, 1, 0, 1, 0});
  return e[0] | static_cast<uint32_t>(w[0] == c) | static_cast<uint32_t>(w[1] == c) << 4 |
         static_cast<uint32_t>(w[2] == c) << 10 | static_cast<uint32_t>(w[3] == c) << 11;
}
#define VEXA_ROW_EQUAL_MASK 1
#else
inline uint32_t equal_mask(const uint16_t t[kTemplateSize], uint16_t c) { return plain_equal_mask(t, c); }
#endif

// The far neighbourhoods: for the row coded (0) and the three above it, the
// columns lo..hi around x; their samples, row by row and left to right, are
// hashed as h = (h + sample + 1) * kHashPrime from the starting value. The
// wide one has 45 samples (8 to the left, 15, 13 and 9 above), the small one
// 16, the middle one 31.
struct FarShape {
  uint64_t init;
  int32_t lo[kRingRows], hi[kRingRows];
};
constexpr int32_t kFarShapes = 4;
constexpr FarShape kFarShape[kFarShapes] = {
    {0, {-8, -7, -6, -4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {-1, 7, 6, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
    {0x1234567, {-3, -2, -2, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {-1, 2, 2, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
    {0x9876543, {-6, -5, -4, -2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {-1, 5, 4, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
    {0x5555555, {-2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2}, {-1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
};
constexpr uint64_t kHashPrime = 0x100000001B3ull;
// The tall shape: the same window on every row above, which its sums use.
constexpr int32_t kTallShape = 3;

// The hash of a far neighbourhood sample by sample, as its definition says:
// the plain version of the rolling hashes below (the test's oracle).
inline uint64_t plain_far_hash(const FarShape& s, const uint16_t* const rows[kRingRows], int32_t x) {
  uint64_t h = s.init;
  for (int32_t r = 0; r < kRingRows; ++r)
    for (int32_t dx = s.lo[r]; dx <= s.hi[r]; ++dx) h = (h + rows[r][x + dx] + 1) * kHashPrime;
  return h;
}

// The same hash, linear in the samples (mod 2^64), as sums over each row's
// window: h = init P^n + sum_r P^e_r W_r(x), W_r(x) = sum_i (row_r[x + i] + 1)
// P^(hi_r - i), e_r one more than the samples after row r's. The row coded
// slides its window along by W(x + 1) = P (W(x) - (row[x + lo] + 1)
// P^(hi - lo)) + row[x + 1 + hi] + 1; a row above gives every window at once
// through its prefix sums Q(i) = sum_(j < i) (row[j] + 1) P^-j (P is odd, so
// it has an inverse mod 2^64): W(x) = P^(x + hi) (Q(x + hi + 1) - Q(x + lo)).
// So a pixel costs a few independent multiplications instead of a chain of
// 92.
constexpr uint64_t hash_power(int32_t k) {
  uint64_t p = 1;
  for (int32_t i = 0; i < k; ++i) p *= kHashPrime;
  return p;
}
constexpr uint64_t inverse_of(uint64_t odd) {
  uint64_t inv = odd;  // right in its low 3 bits; each step doubles them
  for (int32_t i = 0; i < 5; ++i) inv *= 2 - odd * inv;
  return inv;
}
constexpr uint64_t kHashInverse = inverse_of(kHashPrime);
static_assert(kHashPrime * kHashInverse == 1);
constexpr uint64_t inverse_power(int32_t k) {
  uint64_t p = 1;
  for (int32_t i = 0; i < k; ++i) p *= kHashInverse;
  return p;
}
constexpr int32_t far_window(const FarShape& s, int32_t r) { return s.hi[r] - s.lo[r] + 1; }
constexpr int32_t far_exponent(const FarShape& s, int32_t r) {
  int32_t e = 1;
  for (int32_t t = r + 1; t < kRingRows; ++t) e += far_window(s, t);
  return e;
}
constexpr int32_t far_samples(const FarShape& s) { return far_exponent(s, -1) - 1; }
constexpr bool rows_alike(const FarShape& s) {
  for (int32_t r = 2; r < kRingRows; ++r)
    if (s.lo[r] != s.lo[1] || s.hi[r] != s.hi[1]) return false;
  return true;
}
static_assert(rows_alike(kFarShape[kTallShape]));

// A window's sum W_r(x) taken directly.
inline uint64_t far_window_sum(const FarShape& s, int32_t r, const uint16_t* row, int32_t x) {
  uint64_t w = 0;
  for (int32_t i = s.lo[r]; i <= s.hi[r]; ++i) w = w * kHashPrime + row[x + i] + 1;
  return w;
}

// The logistic functions in integers: squash(x) = 4096 / (1 + e^-x/256),
// x in -2047..2047, by interpolation in a table of 33 points, and stretch,
// its inverse, by table.
inline int32_t squash(int32_t x) {
  static constexpr int32_t kPoints[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                          310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                          3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};
  if (x > 2047) return 4095;
  if (x < -2047) return 1;
  const int32_t w = x & 127, i = (x >> 7) + 16;
  return (kPoints[i] * (128 - w) + kPoints[i + 1] * w + 64) >> 7;
}
struct StretchTable {
  int16_t value[4096];
};
const StretchTable& stretch_table();

constexpr int32_t kMixRate = 2;

// The inputs: the near model, the three far models, a constant, the match model.
constexpr int32_t kMixInputs = 8;
struct Mixer {
  int32_t weight[kMixInputs];
};

constexpr int32_t kRefineRate = 6;
struct RefineMap {
  uint16_t point[33];  // the probability of a 0 at stretch (i - 16) 128, in 1/65536
};

// Memory for the far table: of 2 MB or more, aligned to 2 MB and (on Linux)
// asked to be backed by large pages, so that lookups all over a table of
// several MB miss the address translation's caches less; smaller, as new.
void* allocate_far_table(size_t bytes);
void free_far_table(void* p, size_t bytes);
template <typename T>
struct FarTableAllocator {
  using value_type = T;
  FarTableAllocator() = default;
  template <typename U>
  FarTableAllocator(const FarTableAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_far_table(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { free_far_table(p, n * sizeof(T)); }
  bool operator==(const FarTableAllocator&) const { return true; }
};

struct LevelModels {
  std::vector<GraphicsBit> first;    // 2^16
  std::vector<GraphicsBit> later;    // (kLevelCandidates - 1) x 2^10
  std::vector<GraphicsBit> literal;  // 2^bits
  std::vector<FarSlot, FarTableAllocator<FarSlot>> far;  // 2^far_bits, hashed
  std::vector<Mixer> mixers;         // kind x far age
  std::vector<RefineMap> refine;     // kind x far age x W = N
  uint32_t far_mask = 0;
  int32_t levels = 0;
  int32_t literal_bits = 0;
  const StretchTable* stretch = nullptr;
  // The second set of models (kLevelSecondSet). The match model: the plane
  // so far, the latest position of each wide neighbourhood, the position
  // followed and for how long it has been right.
  bool second = false;
  std::vector<uint8_t> plane;            // the plane's pixels so far (levels <= 256)
  std::vector<uint32_t> last;            // 2^match_bits: 1 + the position, 0 none
  std::vector<GraphicsBit> match_models;  // kind x length class x what the match says
  std::vector<GraphicsBit> row_models;    // kind x flat x changes so far x distance x candidate = N
  uint32_t match_mask = 0;
  int64_t match_at = -1;                 // the earlier pixel that predicts this one, -1 none
  int32_t match_left = 0;                // the pixels left in its row after it
  int32_t match_length = 0;
  // Runs (kLevelRuns): a decision per stretch, the length's bits where it breaks.
  int32_t least_run = 0;                       // 0: no runs
  bool vertical_runs = false;                  // vertical stretches too
  std::vector<GraphicsBit> run_models;         // stretch class x changes class
  std::vector<GraphicsBit> run_length_models;  // stretch class x bit
};

// The match model's classes of its length: 0..7, then 8-15, 16-31, ... 512 and more.
inline int32_t match_class(int32_t length) {
  if (length < 8) return length;
  const int32_t c = 8 + (28 - __builtin_clz(static_cast<uint32_t>(length)));
  return std::min(c, 15);
}
constexpr int32_t kMatchClasses = 16;
constexpr int32_t kRowClasses = 2 * 7 * 6;  // flat x changes x distance

inline int32_t index_bits(uint32_t levels) { return levels <= 1 ? 0 : 32 - __builtin_clz(levels - 1); }

// The models of a plane of `pixels` pixels for the first form (its far
// table grows with it, from 2^12 to 2^22 entries).
LevelModels create_level_models(int32_t levels, int64_t pixels);

// The byte after the header of levels with buckets: bits 0-4 the far
// table's size, 2^far_bits slots of 4 bytes in buckets of kFarWays, from
// 2^kLeastFarBits to largest_far_bits(plane pixels); bits 5-7 zero.
constexpr int32_t kFarWays = 2;
constexpr int32_t kLeastFarBits = 10;
// Bit 5 of the byte: the second set of models is mixed in (levels <= 256
// only): the tall far model, the match model and the row model, and mixers
// chosen by the candidate's neighbours as well. The match model keeps the
// plane (a byte per pixel) and a table of positions of at most half a byte
// per plane pixel.
constexpr int32_t kLevelSecondSet = 1 << 5;
// Bit 6: runs over flat stretches (see code_run); the next byte is then the
// least stretch coded as a run, 1..255. Bit 7 (with bit 6 only): runs over
// vertical stretches too.
constexpr int32_t kLevelRuns = 1 << 6;
constexpr int32_t kLevelVerticalRuns = 1 << 7;
int32_t match_bits_of(int64_t pixels);
constexpr int64_t kFarBytesPerPixel = 2;
// The largest table of a plane: at most kFarBytesPerPixel bytes per plane
// pixel, 2^12 slots (16 KB) whatever the plane.
int32_t largest_far_bits(int64_t pixels);
// The models of levels with buckets.
// least_run: the least stretch of a run (with kLevelRuns), else 0.
LevelModels create_bucket_models(int32_t levels, int32_t far_bits, int32_t options, int64_t pixels,
                                 int32_t least_run = 0);

// Three rows of the plane and a row of zeros, each with kRowMargin columns
// of 0 on either side: the row being coded and the three above it (rows above
// the plane are the zeros); each with its prefix sums for the far hashes.
struct LevelRows {
  std::vector<uint16_t> storage;
  std::vector<uint64_t> sums;          // per row, Q(i) for i = -kRowMargin .. width + kRowMargin
  std::vector<uint64_t> power;         // P^x, x = 0 .. width - 1
  std::vector<uint64_t> inverse;       // P^-j, j = -kRowMargin .. width + kRowMargin - 1
  std::vector<uint64_t> above_hash;    // kFarShapes x width: the far hashes' part from the rows above
  std::vector<uint64_t> tall_sum;      // width: the tall shape's sum over the rows above, before P^x
  int32_t width = 0;
  int32_t stride = 0;
  static int32_t slot(int32_t y) { return y < 0 ? kRingRows : y % kRingRows; }
  uint16_t* row(int32_t y) { return storage.data() + static_cast<int64_t>(slot(y)) * stride + kRowMargin; }
  // Q(i) at [i]: i = -kRowMargin .. width + kRowMargin.
  const uint64_t* sums_of(int32_t y) const {
    return sums.data() + static_cast<int64_t>(slot(y)) * (stride + 1) + kRowMargin;
  }
};
LevelRows create_level_rows(int32_t width);

// Row y's prefix sums, once it is coded.
inline void far_row_sums(LevelRows* rows, int32_t y) {
  const uint16_t* r = rows->row(y) - kRowMargin;
  uint64_t* q = rows->sums.data() + static_cast<int64_t>(LevelRows::slot(y)) * (rows->stride + 1);
  const uint64_t* inv = rows->inverse.data();
  uint64_t sum = 0;
  q[0] = 0;
  for (int32_t i = 0; i < rows->stride; ++i) {
    sum += (r[i] + 1u) * inv[i];
    q[i + 1] = sum;
  }
}

// W(x + 1) from W(x): the sample leaving the window, the one entering it and
// P^(window - 1).
inline uint64_t slide_window(uint64_t w, uint32_t leaving, uint32_t entering, uint64_t drop) {
  return kHashPrime * (w - (leaving + 1u) * drop) + entering + 1u;
}

// The part that the rows above row y give to the far hash of a shape that
// reaches three rows up (not the tall one), at x.
struct AboveThreeRows {
  const uint64_t *q1h, *q1l, *q2h, *q2l, *q3h, *q3l, *power;
  uint64_t c1, c2, c3, base;
  uint64_t at(int32_t x) const {
    return power[x] * (c1 * (q1h[x] - q1l[x]) + c2 * (q2h[x] - q2l[x]) + c3 * (q3h[x] - q3l[x])) + base;
  }
};
inline AboveThreeRows above_three_rows(const LevelRows* rows, int32_t k, int32_t y) {
  const FarShape& s = kFarShape[k];
  const uint64_t *q1 = rows->sums_of(y - 1), *q2 = rows->sums_of(y - 2), *q3 = rows->sums_of(y - 3);
  return AboveThreeRows{q1 + s.hi[1] + 1,
                        q1 + s.lo[1],
                        q2 + s.hi[2] + 1,
                        q2 + s.lo[2],
                        q3 + s.hi[3] + 1,
                        q3 + s.lo[3],
                        rows->power.data(),
                        hash_power(far_exponent(s, 1) + s.hi[1]),
                        hash_power(far_exponent(s, 2) + s.hi[2]),
                        hash_power(far_exponent(s, 3) + s.hi[3]),
                        s.init * hash_power(far_samples(s))};
}

// The part of each far hash that the rows above row y give, for every x of
// the row, into rows->above_hash[k * width + x]; with three_rows false the
// tall shape's alone (the others then come from above_three_rows, pixel by
// pixel, where a run leaves most pixels without a hash).
inline void far_hashes_above(LevelRows* rows, int32_t y, bool three_rows = true) {
  const int32_t width = rows->width;
  const uint64_t* power = rows->power.data();
  for (int32_t k = 0; k < kFarShapes; ++k) {
    const FarShape& s = kFarShape[k];
    const uint64_t base = s.init * hash_power(far_samples(s));
    uint64_t* o = rows->above_hash.data() + static_cast<size_t>(k) * width;
    if (k == kTallShape && y > 0) {
      // Its rows' windows are alike, so the sum of the rows above row y is
      // that of row y - 1's less its top row, moved down a row, and the new
      // row: V_y = P^-w (V_(y-1) - c_R dQ_(y-1-R)) + c_1 dQ_(y-1).
      uint64_t* v = rows->tall_sum.data();
      const uint64_t c1 = hash_power(far_exponent(s, 1) + s.hi[1]);
      const uint64_t cr = hash_power(far_exponent(s, kRingRows - 1) + s.hi[kRingRows - 1]);
      const uint64_t down = inverse_power(far_window(s, 1));
      const uint64_t* qn = rows->sums_of(y - 1);
      const uint64_t* qo = rows->sums_of(y - kRingRows);
      const int32_t lo = s.lo[1], hi = s.hi[1] + 1;
      for (int32_t x = 0; x < width; ++x) {
        v[x] = down * (v[x] - cr * (qo[x + hi] - qo[x + lo])) + c1 * (qn[x + hi] - qn[x + lo]);
        o[x] = power[x] * v[x] + base;
      }
    } else if (k == kTallShape) {
      // The first row: every row above it the row of zeros.
      uint64_t* v = rows->tall_sum.data();
      for (int32_t x = 0; x < width; ++x) v[x] = 0;
      for (int32_t r = 1; r < kRingRows; ++r) {
        const uint64_t c = hash_power(far_exponent(s, r) + s.hi[r]);
        const uint64_t* q = rows->sums_of(y - r);
        for (int32_t x = 0; x < width; ++x) v[x] += c * (q[x + s.hi[r] + 1] - q[x + s.lo[r]]);
      }
      for (int32_t x = 0; x < width; ++x) o[x] = power[x] * v[x] + base;
    } else if (three_rows) {
      // The other shapes reach three rows up.
      const AboveThreeRows a = above_three_rows(rows, k, y);
      for (int32_t x = 0; x < width; ++x) o[x] = a.at(x);
    }
  }
}
constexpr bool reaches_three_rows(const FarShape& s) {
  for (int32_t r = 4; r < kRingRows; ++r)
    if (far_window(s, r) != 0) return false;
  return true;
}
static_assert(reaches_three_rows(kFarShape[0]) && reaches_three_rows(kFarShape[1]) && reaches_three_rows(kFarShape[2]));

// The far model of hash h. With one way (the table's first form) the slot
// at h's low bits, whatever context was there before; with buckets of kWays
// slots, the one whose check (h's top byte) is h's, else the least seen of
// the bucket, started afresh for h.
template <int32_t kWays>
__attribute__((always_inline)) inline FarSlot* far_slot(LevelModels* m, uint32_t h) {
  if constexpr (kWays == 1) {
    return &m->far[h & m->far_mask];
  } else {
    FarSlot* b = &m->far[h & m->far_mask & ~static_cast<uint32_t>(kWays - 1)];
    const uint8_t check = static_cast<uint8_t>(h >> 24);
    int32_t least = 0;
    for (int32_t i = 0; i < kWays; ++i) {
      if (b[i].check == check) return b + i;
      if (b[i].seen < b[least].seen) least = i;
    }
    b[least] = FarSlot{kGraphicsOne / 2, 0, check};
    return b + least;
  }
}

// What the second set of models adds to a decision (all absent without it).
struct SecondInputs {
  GraphicsBit* matched = nullptr;  // the match model, where the match speaks
  GraphicsBit* row = nullptr;      // the row model
  uint32_t tall = 0;               // the tall far model's hash
  int32_t shape = 0;               // the mixers' choice by the candidate's neighbours, 0..7
};

// One decision: the near model, the far models at hashes h, h2, h3 (and the
// second set's), the mixer of its kind; codes (or decodes) b and teaches
// them all.
template <typename Coder, int32_t kWays>
__attribute__((always_inline)) inline int32_t mix_bits(Coder& c, LevelModels* m, GraphicsBit* near, uint32_t h,
                                                       uint32_t h2, uint32_t h3, int32_t kind, int32_t sel,
                                                       const SecondInputs& e, int32_t b) {
  FarSlot* far4 = m->second && kind != 2 ? far_slot<kWays>(m, e.tall) : nullptr;
  GraphicsBit* matched = e.matched;
  GraphicsBit* row = e.row;
  FarSlot* far = far_slot<kWays>(m, h);
  FarSlot* far2 = far_slot<kWays>(m, h2);
  FarSlot* far3 = far_slot<kWays>(m, h3);
  const int16_t* st = m->stretch->value;
  const int32_t s[kMixInputs] = {st[near->zero >> 4], st[far->zero >> 4],  st[far2->zero >> 4],
                                 st[far3->zero >> 4], 256, matched != nullptr ? st[matched->zero >> 4] : 0,
                                 row != nullptr ? st[row->zero >> 4] : 0, far4 != nullptr ? st[far4->zero >> 4] : 0};
  const int32_t age = far->seen == 0 ? 0 : far->seen < 3 ? 1 : far->seen < 12 ? 2 : 3;
  const int32_t age2 = far2->seen == 0 ? 0 : far2->seen < 3 ? 1 : 2;
  Mixer* mx = &m->mixers[((static_cast<size_t>(e.shape) * 3 + kind) * 4 + age) * 3 + age2];
  int64_t dot = 0;
  for (int32_t i = 0; i < kMixInputs; ++i) dot += static_cast<int64_t>(mx->weight[i]) * s[i];
  const int32_t mixed = static_cast<int32_t>(std::clamp<int64_t>(dot >> 16, -2047, 2047));
  const int32_t p = squash(mixed);  // of a 0, in 1/4096
  // The refinement: an adaptive map of the mixed stretch, by interpolation
  // between its two nearest points.
  uint16_t* map = m->refine[static_cast<size_t>(kind * 4 + age) * 2 + sel].point;
  const int32_t lo = (mixed + 2048) >> 7, w = (mixed + 2048) & 127;
  const int32_t refined = (map[lo] * (128 - w) + map[lo + 1] * w) >> 7;
  const uint32_t zero = std::clamp<uint32_t>(static_cast<uint32_t>((p * 16 + 3 * refined) >> 2), kGraphicsFloor,
                                             kGraphicsOne - kGraphicsFloor);
  b = c.code(zero, b);
  const int32_t target = b ? 0 : 65535;
  const int32_t near_point = lo + (w >> 6);
  map[near_point] = static_cast<uint16_t>(map[near_point] + ((target - map[near_point]) >> kRefineRate));
  const int32_t err = ((b ? 0 : 4096) - p) * kMixRate;
  for (int32_t i = 0; i < kMixInputs; ++i) mx->weight[i] += (s[i] * err) >> 10;
  update_graphics_bit(near, b, c.rates);
  update_graphics_bit(far, b, c.rates);
  update_graphics_bit(far2, b, c.rates);
  update_graphics_bit(far3, b, c.rates);
  if (matched != nullptr) update_graphics_bit(matched, b, c.rates);
  if (row != nullptr) update_graphics_bit(row, b, c.rates);
  if (far4 != nullptr) update_graphics_bit(far4, b, c.rates);
  return b;
}

inline uint32_t far_hash(uint64_t h, uint32_t decision) {
  h ^= decision * 0x9E3779B97F4A7C15ull;
  h *= 0xD6E8FEB86659FD93ull;
  return static_cast<uint32_t>(h >> 32);
}

// The three far models' entries of a first decision, for prefetching.
inline void prefetch_first(const LevelModels* m, const uint64_t h[kFarShapes], uint32_t cand) {
  const int32_t shapes = m->second ? kFarShapes : 3;
  for (int32_t k = 0; k < shapes; ++k) __builtin_prefetch(&m->far[far_hash(h[k], cand) & m->far_mask]);
}

// A run. At a pixel x whose template is flat (all its 16 neighbours W's
// value w), the stretch is x and the pixels after it whose templates the rows
// above leave flat too: S pixels, up to where row y - 1 at x + 3 or row y - 2
// at x + 2 is not w, or the row's end. A stretch of at least the least
// stretch the stream states is coded as a whole: one decision says whether
// all S pixels are w (its context the class of S and of the row's changes so
// far); if not, the number r < S of w before the first that is not, in
// bit_length(S - 1) bits, most significant first (models by the class of S
// and the bit). The decoder refuses r >= S. A shorter stretch, and the pixel
// that breaks a run, are coded pixel by pixel.
constexpr int32_t kRunClasses = 12;
inline int32_t run_class(int32_t stretch) {
  return std::min(32 - __builtin_clz(static_cast<uint32_t>(stretch)), kRunClasses) - 1;
}
inline int32_t changes_class(int32_t changes) {
  return changes <= 2 ? changes : changes <= 4 ? 3 : changes <= 8 ? 4 : changes <= 16 ? 5 : 6;
}

// S at a flat pixel x of value w.
inline int32_t flat_stretch(const uint16_t* const above[kRingRows], uint16_t w, int32_t x, int32_t width) {
  const uint16_t *a1 = above[1] + 3, *a2 = above[2] + 2;
  int32_t stretch = 1;
  while (x + stretch < width && a1[x + stretch] == w && a2[x + stretch] == w) ++stretch;
  return stretch;
}

// A vertical stretch (kLevelVerticalRuns): at a pixel x whose template is
// not flat but whose rows above repeat, row y - 1 equal to rows y - 2 and
// y - 8 from x - 3 to x + 3 and the row coded equal to row y - 1 from x - 4
// to x - 1, the pixels from x on up to where row y - 1 at x + 3 differs
// from row y - 2 or row y - 8 there, or the row's end: straight vertical
// lines and edges (a curved edge, which moves within 8 rows, ends it); 0
// where x does not start one.
constexpr int32_t kVerticalRows = 8;
inline int32_t vertical_stretch(const uint16_t* const above[kRingRows], int32_t x, int32_t width) {
  const uint16_t *r0 = above[0], *a1 = above[1], *a2 = above[2];
  for (int32_t d = 1; d <= 4; ++d)
    if (r0[x - d] != a1[x - d]) return 0;
  const uint16_t* a8 = above[kVerticalRows];
  for (int32_t d = -3; d <= 3; ++d)
    if (a1[x + d] != a2[x + d] || a1[x + d] != a8[x + d]) return 0;
  int32_t stretch = 1;
  while (x + stretch < width && a1[x + stretch + 3] == a2[x + stretch + 3] && a1[x + stretch + 3] == a8[x + stretch + 3])
    ++stretch;
  return stretch;
}

// Codes the run of a stretch of S pixels at x, of kind 0 (flat) or 1
// (vertical), each pixel said to be the one above it (in a flat stretch,
// w); returns how many are: S, or r with *broke.
template <typename Coder>
inline int32_t code_run(Coder& c, LevelModels* m, const uint16_t* cur, const uint16_t* up, int32_t x,
                        int32_t stretch, int32_t kind, int32_t changes, bool* broke) {
  int32_t r = stretch;
  if (!Coder::kDecodes)
    for (int32_t i = 0; i < stretch; ++i)
      if (cur[x + i] != up[x + i]) {
        r = i;
        break;
      }
  const int32_t sc = run_class(stretch) + kind * kRunClasses;
  const int32_t whole = c.bit(&m->run_models[static_cast<size_t>(sc) * 7 + changes_class(changes)], r == stretch);
  *broke = !whole;
  if (whole) return stretch;
  const int32_t bits = stretch <= 1 ? 0 : 32 - __builtin_clz(static_cast<uint32_t>(stretch - 1));
  GraphicsBit* lm = &m->run_length_models[static_cast<size_t>(sc) * 16];
  int32_t got = 0;
  for (int32_t i = bits - 1; i >= 0; --i) got = got << 1 | c.bit(&lm[i], (r >> i) & 1);
  if (got >= stretch) fail_corrupted();
  return got;
}

// Codes row y of the plane, which the caller has put into rows->row(y) for
// the encoder, or which the decoder writes there.
template <typename Coder, int32_t kWays = 1>
void code_level_row(Coder& c, LevelModels* m, LevelRows* rows, int32_t y) {
  uint16_t* cur = rows->row(y);
  const uint16_t* above[kRingRows];
  for (int32_t r = 0; r < kRingRows; ++r) above[r] = rows->row(y - r);
  const int32_t width = rows->width;
  const int32_t levels = m->levels;
  const uint64_t* above_hash = rows->above_hash.data();
  // With runs the three shapes' parts are taken where a pixel needs them,
  // each once (the next pixel's, for its prefetch, kept for it).
  const bool lazy = m->least_run > 0;
  far_hashes_above(rows, y, !lazy);
  AboveThreeRows three[3];
  if (lazy)
    for (int32_t k = 0; k < 3; ++k) three[k] = above_three_rows(rows, k, y);
  static_assert(kTallShape == 3);
  uint64_t kept[3] = {0, 0, 0};
  int32_t kept_x = -1;
  auto above_of = [&](int32_t k, int32_t x) {
    if (k == kTallShape || !lazy) return above_hash[static_cast<size_t>(k) * width + x];
    return x == kept_x ? kept[k] : three[k].at(x);
  };
  // The windows of the row coded, sliding with x, and their constants.
  uint64_t wc[kFarShapes], scale[kFarShapes], drop[kFarShapes];
  for (int32_t k = 0; k < kFarShapes; ++k) {
    wc[k] = far_window_sum(kFarShape[k], 0, cur, 0);
    scale[k] = hash_power(far_exponent(kFarShape[k], 0));
    drop[k] = hash_power(far_window(kFarShape[k], 0) - 1);
  }
  int32_t changes = 0, since = 1 << 20;  // of this row: pixels unlike the one above, and how far back the last
  uint16_t west = 0;  // the pixel just coded (the margin's 0 at first), not read back from the row
  static_assert(kTemplate[0].dx == -1 && kTemplate[0].dy == 0);
  // The template of pixel x into t (with the mask from the rows, only the
  // first six, which the candidates read), and which of its values equal c.
  uint16_t t[kTemplateSize];
  auto gather = [&](int32_t x) {
    t[0] = west;
#ifdef VEXA_ROW_EQUAL_MASK
    for (int32_t i = 1; i < 6; ++i) t[i] = above[-kTemplate[i].dy][x + kTemplate[i].dx];
#else
    for (int32_t i = 1; i < kTemplateSize; ++i) t[i] = above[-kTemplate[i].dy][x + kTemplate[i].dx];
#endif
  };
  auto mask_of = [&](int32_t x, uint16_t c) {
#ifdef VEXA_ROW_EQUAL_MASK
    const uint16_t w[4] = {west, cur[x - 2], cur[x - 3], cur[x - 4]};
    return row_equal_mask(above[1], above[2], w, x, c);
#else
    return equal_mask(t, c);
#endif
  };
  for (int32_t x = 0; x < width; ++x) {
    gather(x);
    // Which neighbours equal W: the first decision's context, and whether
    // the template is flat.
    uint32_t equal_w = mask_of(x, t[0]);
    bool flat = equal_w == 0xFFFF;
    // A run: from a pixel whose template is flat, the stretch of pixels whose
    // templates the rows above leave flat, coded as a whole (see code_run).
    bool after_run = false;
    int32_t stretch = 0, kind = 0;
    if (m->least_run > 0) {
      if (flat)
        stretch = flat_stretch(above, t[0], x, width);
      else if (m->vertical_runs && (stretch = vertical_stretch(above, x, width)) > 0)
        kind = 1;
    }
    if (stretch > 0 && stretch >= m->least_run) {
      bool broke = false;
      const int32_t r = code_run(c, m, cur, above[1], x, stretch, kind, changes, &broke);
      std::copy(above[1] + x, above[1] + x + r, cur + x);
      if (m->second) {
        std::copy(above[1] + x, above[1] + x + r, m->plane.data() + static_cast<int64_t>(y) * width + x);
        if (kind == 0) {
          m->match_at = -1;
        } else {
          // A match followed goes on over a vertical run as over its pixels one by one.
          for (int32_t i = 0; i < r && m->match_at >= 0; ++i) {
            const int32_t predicted = m->plane[m->match_at];
            ++m->match_at;
            m->match_length += m->match_length < 65535;
            if (predicted != cur[x + i] || x + i + 1 == width || m->match_left-- == 0) m->match_at = -1;
          }
        }
      }
      since += r;
      x += r;
      for (int32_t k = 0; k < kFarShapes; ++k) wc[k] = far_window_sum(kFarShape[k], 0, cur, x);
      west = cur[x - 1];
      if (!broke) {
        --x;
        continue;
      }
      // Pixel x ends the run and is not the one above it. After a flat
      // stretch its template is all w: W is known to be wrong. After a
      // vertical one it is coded as any other.
      if (kind == 0) {
        after_run = true;
      } else {
        gather(x);
        equal_w = mask_of(x, t[0]);
        flat = equal_w == 0xFFFF;
      }
    }
    uint64_t fh[kFarShapes];
    for (int32_t k = 0; k < kFarShapes; ++k) fh[k] = scale[k] * wc[k] + above_of(k, x);
    // The next pixel's window before this pixel's value is known: linear in
    // that value, so the far models of its first decision are fetched for
    // the likeliest values (W, and N or the other of two levels) while this
    // pixel is coded.
    uint64_t next[kFarShapes];
    if (x + 1 < width) {
      uint64_t ahead[kFarShapes];
      for (int32_t k = 0; k < kFarShapes; ++k) ahead[k] = above_of(k, x + 1);
      for (int32_t k = 0; k < 3; ++k) kept[k] = ahead[k];
      kept_x = x + 1;
      for (int32_t k = 0; k < kFarShapes; ++k)
        next[k] = scale[k] * slide_window(wc[k], cur[x + kFarShape[k].lo[0]], 0, drop[k]) + ahead[k];
      const uint32_t guess = t[0], other = levels == 2 ? 1u - t[0] : t[1];
      uint64_t g[kFarShapes];
      for (int32_t k = 0; k < kFarShapes; ++k) g[k] = next[k] + scale[k] * guess;
      prefetch_first(m, g, guess);
      if (other != guess) {
        for (int32_t k = 0; k < kFarShapes; ++k) g[k] = next[k] + scale[k] * other;
        prefetch_first(m, g, other);
      }
    }
    const int32_t v = Coder::kDecodes ? -1 : cur[x];
    // The match: an earlier pixel whose wide neighbourhood was this one's,
    // followed to the right while it predicts right.
    int32_t predicted = -1;
    GraphicsBit* match_row = nullptr;
    uint32_t match_slot = 0;
    if (m->second) {
      match_slot = far_hash(fh[0], 0x40000000u) & m->match_mask;
      if (m->match_at < 0 && m->last[match_slot] != 0 && !flat) {
        m->match_at = m->last[match_slot] - 1;
        m->match_left = width - 1 - static_cast<int32_t>(m->match_at % width);
        m->match_length = 0;
      }
      if (m->match_at >= 0) {
        predicted = m->plane[m->match_at];
        const int32_t mc = match_class(m->match_length);
        match_row = &m->match_models[static_cast<size_t>(mc) * 2];
      }
    }
    // The row model's context: whether the template is flat, how many
    // pixels of the row so far differ from the one above, how far back the
    // last did.
    GraphicsBit* row_base = nullptr;
    if (m->second) {
      const int32_t cc = changes_class(changes);
      const int32_t dc = since <= 1 ? 0 : since <= 3 ? 1 : since <= 7 ? 2 : since <= 15 ? 3 : since <= 31 ? 4 : 5;
      row_base = &m->row_models[static_cast<size_t>(((flat ? 1 : 0) * 7 + cc) * 6 + dc) * 2];
    }
    const uint64_t lh = ((static_cast<uint64_t>(t[0]) * 65536 + t[1]) * 65536 + t[2]) * 65536 + t[3];
    // The candidates: W, N, NW, NE, WW, NN (the first six of the template),
    // each value once, at most kLevelCandidates.
    uint16_t cands[kLevelCandidates];
    int32_t ncands = 0;
    for (int32_t k = 0; k < 6 && ncands < kLevelCandidates; ++k) {
      bool seen = false;
      for (int32_t j = 0; j < ncands; ++j) seen |= cands[j] == t[k];
      if (!seen) cands[ncands++] = t[k];
    }
    int32_t decided = -1;
    int32_t ntried = after_run ? 1 : 0;  // after a run, W is known to be wrong
    if (after_run && levels == 2) decided = 1 - cands[0];
    for (; decided < 0 && ntried < ncands; ++ntried) {
      const uint16_t cand = cands[ntried];
      if (ntried > 0 && ntried == levels - 1) {
        // The candidate is the only value left: nothing to decide.
        decided = cand;
        break;
      }
      // What the next decision reads, fetched while this one is coded.
      if (ntried + 1 < ncands && ntried + 1 != levels - 1) {
        const uint32_t d = static_cast<uint32_t>(ntried + 1) << 16 | cands[ntried + 1];
        for (int32_t k = 0; k < (m->second ? kFarShapes : 3); ++k)
          __builtin_prefetch(&m->far[far_hash(fh[k], d) & m->far_mask]);
      } else if (ntried + 1 == ncands && levels > 2) {
        __builtin_prefetch(&m->far[far_hash(fh[0], 0x80000001u) & m->far_mask]);
        __builtin_prefetch(&m->far[far_hash(lh, 0x80000001u) & m->far_mask]);
        __builtin_prefetch(&m->far[far_hash(fh[2], 0x80000001u) & m->far_mask]);
      }
      GraphicsBit* model;
      if (ntried == 0) {
        // The first candidate is W.
        uint32_t ctx = equal_w >> 1;
        if (levels == 2) ctx |= static_cast<uint32_t>(cand) << 15;
        model = &m->first[ctx];
      } else {
        const uint32_t ctx = mask_of(x, cand) & 1023;
        model = &m->later[static_cast<size_t>(ntried - 1) * 1024 + ctx];
      }
      const uint32_t decision = static_cast<uint32_t>(ntried) << 16 | cand;
      const int32_t kind = ntried == 0 ? 0 : 1;
      SecondInputs second;
      if (m->second) {
        if (predicted >= 0) second.matched = match_row + kind * kMatchClasses * 2 + (predicted == cand);
        second.row = row_base + kind * kRowClasses * 2 + (cand == t[1]);
        second.tall = far_hash(fh[3], decision);
        second.shape = (t[1] == cand) + 2 * (t[3] == cand) + 4 * (t[5] == cand);
      }
      if (mix_bits<Coder, kWays>(c, m, model, far_hash(fh[0], decision), far_hash(fh[1], decision),
                                 far_hash(fh[2], decision), kind, t[0] == t[1], second, v == cand)) {
        decided = cand;
        break;
      }
    }
    if (decided < 0) {
      if (ntried == levels) fail_corrupted();
      uint32_t node = 1;
      // The near context of a literal bit: the bits before it and the top
      // four bits of W and N.
      const int32_t top = m->literal_bits > 4 ? m->literal_bits - 4 : 0;
      GraphicsBit* lit = &m->literal[static_cast<size_t>((t[0] >> top) << 4 | (t[1] >> top)) << m->literal_bits];
      for (int32_t i = m->literal_bits - 1; i >= 0; --i) {
        if (i > 0)
          for (uint32_t child = node * 2; child <= node * 2 + 1; ++child) {
            __builtin_prefetch(&m->far[far_hash(fh[0], 0x80000000u | child) & m->far_mask]);
            __builtin_prefetch(&m->far[far_hash(lh, 0x80000000u | child) & m->far_mask]);
            __builtin_prefetch(&m->far[far_hash(fh[2], 0x80000000u | child) & m->far_mask]);
          }
        SecondInputs second;
        if (m->second) {
          // The match speaks while its value's higher bits are those coded.
          if (predicted >= 0 &&
              static_cast<uint32_t>(predicted >> (i + 1)) == node - (1u << (m->literal_bits - 1 - i)))
            second.matched = match_row + 2 * kMatchClasses * 2 + ((predicted >> i) & 1);
        }
        node = (node << 1) | static_cast<uint32_t>(mix_bits<Coder, kWays>(
                                 c, m, &lit[node], far_hash(fh[0], 0x80000000u | node), far_hash(lh, 0x80000000u | node),
                                 far_hash(fh[2], 0x80000000u | node), 2, t[0] == t[1], second, (v >> i) & 1));
      }
      decided = static_cast<int32_t>(node - (1u << m->literal_bits));
      if (Coder::kDecodes) {
        if (decided >= levels) fail_corrupted();
        for (int32_t j = 0; j < ntried; ++j)
          if (cands[j] == decided) fail_corrupted();
      }
    }
    cur[x] = static_cast<uint16_t>(decided);
    west = static_cast<uint16_t>(decided);
    if (decided != t[1]) {
      ++changes;
      since = 0;
    } else {
      ++since;
    }
    if (m->second) {
      const int64_t at = static_cast<int64_t>(y) * width + x;
      m->plane[at] = static_cast<uint8_t>(decided);
      if (!flat) m->last[match_slot] = static_cast<uint32_t>(at + 1);
      if (m->match_at >= 0) {
        ++m->match_at;
        m->match_length += m->match_length < 65535;
        // A wrong prediction, or either row at its end, ends the match.
        if (predicted != decided || x + 1 == width || m->match_left-- == 0) m->match_at = -1;
      }
    }
    for (int32_t k = 0; k < kFarShapes; ++k) wc[k] = slide_window(wc[k], cur[x + kFarShape[k].lo[0]], cur[x], drop[k]);
  }
  far_row_sums(rows, y);
}

}  // namespace vexa
