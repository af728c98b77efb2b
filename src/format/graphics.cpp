/*
 * Packs and parses the fixed header, and builds the starting state that code_level_row works on.
 * The reader checks every field and the least size before it returns, so later code can size
 * buffers from the header. Two lookup tables are built on first use and then shared read-only,
 * while models and row buffers are made anew for each caller. The table sizes computed here fix
 * the hash masks, so encoder and decoder must arrive at the same ones.
 */
#include "format/graphics.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/failure.h"

namespace vexa {

namespace {

constexpr uint8_t kMagic0 = 'V', kMagic1 = 'X';

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// A count of 0 gives 32768, half the way; update_graphics_bit stops counting at 28, whose step is
// 65536 / 30 = 2184.
GraphicsRates make_rates() {
  GraphicsRates r;
  for (uint32_t n = 0; n <= kGraphicsRate; ++n) r.step[n] = kGraphicsOne / (n + 2);
  return r;
}

}  // namespace

const char* graphics_coder_name(int32_t coder) {
  switch (coder) {
    case kGraphicsRaw: return "raw";
    case kGraphicsPredictive: return "predictive";
    case kGraphicsLevels: return "levels";
    case kGraphicsLevelBuckets: return "levels with buckets";
  }
  return "?";
}

namespace {
constexpr size_t kLargePage = size_t{2} << 20;
}  // namespace

// std::aligned_alloc wants a size that is a multiple of the alignment, so 3 MB is rounded up to 4
// MB.
void* allocate_far_table(size_t bytes) {
  if (bytes < kLargePage) return ::operator new(bytes);
  const size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
  void* p = std::aligned_alloc(kLargePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without large pages the table works the same
#endif
  return p;
}

// The size alone tells which allocator p came from, so bytes must be the figure given to
// allocate_far_table, before rounding.
void free_far_table(void* p, size_t bytes) {
  if (bytes < kLargePage)
    ::operator delete(p);
  else
    std::free(p);
}

const GraphicsRates& graphics_rates() {
  static const GraphicsRates rates = make_rates();
  return rates;
}

void put_graphics_header(const GraphicsHeader& h, std::vector<uint8_t>* bytes) {
  // Depth and steps are stored less one to fit their bit fields: depth 8 with coder 3 gives 0x73.
  // Nothing is checked here, and a width above 65535 would lose its upper bits.
  const uint8_t b[kGraphicsHeaderBytes] = {
      kMagic0,
      kMagic1,
      static_cast<uint8_t>(kGraphicsVersion),
      static_cast<uint8_t>(h.width >> 8),
      static_cast<uint8_t>(h.width),
      static_cast<uint8_t>(h.height >> 8),
      static_cast<uint8_t>(h.height),
      static_cast<uint8_t>(h.maxval >> 8),
      static_cast<uint8_t>(h.maxval),
      static_cast<uint8_t>((h.sample_depth - 1) << 4 | h.coder),
      static_cast<uint8_t>(h.has_values << 4 | (h.step_y - 1) << 2 | (h.step_x - 1))};
  bytes->insert(bytes->end(), b, b + kGraphicsHeaderBytes);
}

bool is_graphics_codestream(const uint8_t* data, int64_t size) {
  return size >= 3 && data[0] == kMagic0 && data[1] == kMagic1 && data[2] == kGraphicsVersion;
}

// Rounds up in 64 bits, since 65535 x 65535 overflows int32_t: 1000 x 1000 samples need 11 + 45 =
// 56 bytes.
int64_t minimum_graphics_size(int64_t width, int64_t height) {
  return kGraphicsHeaderBytes + (width * height + kGraphicsPixelsPerByte - 1) / kGraphicsPixelsPerByte;
}

GraphicsHeader read_graphics_header(const uint8_t* data, int64_t size) {
  if (size < 2 || data[0] != kMagic0 || data[1] != kMagic1) fail(VEXA_ERROR_NOT_VEXA, "Not a compressed file!");
  // The length is tested first, so that bytes 2 to 10 can be read below.
  if (size < kGraphicsHeaderBytes || data[2] != kGraphicsVersion) fail_corrupted();
  GraphicsHeader h;
  h.width = static_cast<int32_t>(be16(data + 3));
  h.height = static_cast<int32_t>(be16(data + 5));
  h.maxval = static_cast<int32_t>(be16(data + 7));
  h.sample_depth = (data[9] >> 4) + 1;
  h.coder = data[9] & 15;
  h.has_values = (data[10] >> 4) & 1;
  h.step_y = ((data[10] >> 2) & 3) + 1;
  h.step_x = (data[10] & 3) + 1;
  // The masks above drop bits 5-7 of byte 10, so they are tested on the raw byte. Steps of 2 x 2
  // or 4 x 1 pass, 3 x 2 does not.
  if (h.width < 1 || h.height < 1 || h.maxval < 1 || h.maxval >= (1 << h.sample_depth) || h.coder > kGraphicsLevelBuckets ||
      (data[10] & 0xE0) != 0 || h.step_x * h.step_y > 4)
    fail_corrupted();
  if (size < minimum_graphics_size(h.width, h.height)) fail_corrupted();
  return h;
}

namespace {

// Entry i gets the smallest x with squash(x) >= i, which relies on squash never decreasing. As
// squash(-1) is 2043 and squash(0) is 2047, entries 2044 to 2047 all become 0.
StretchTable make_stretch() {
  StretchTable t;
  int32_t next = 0;
  for (int32_t x = -2047; x <= 2047; ++x) {
    const int32_t v = squash(x);
    for (int32_t i = next; i <= v; ++i) t.value[i] = static_cast<int16_t>(x);
    next = std::max(next, v + 1);
  }
  // squash(2047) is 4094, so entry 4095 is still open here.
  for (int32_t i = next; i < 4096; ++i) t.value[i] = 2047;
  return t;
}

}  // namespace

const StretchTable& stretch_table() {
  static const StretchTable table = make_stretch();
  return table;
}

namespace {

LevelModels level_models(int32_t levels, int32_t far_bits) {
  LevelModels m;
  m.far.assign(size_t{1} << far_bits, FarSlot{});
  m.far_mask = (1u << far_bits) - 1;
  // Indexed by shape, kind and the ages of two far models, as in mix_bits. The weights are in
  // 1/65536, and the constant input starts at 0 so that it adds no bias.
  m.mixers.assign(8 * 3 * 4 * 3, Mixer{{14000, 14000, 14000, 14000, 0, 14000, 14000, 14000}});
  m.stretch = &stretch_table();
  RefineMap identity;
  // Starts as the plain squash curve: point 16 is 2047 * 16 = 32752. The mixed value stays within
  // -2047..2047, so interpolation reads at most point 32.
  for (int32_t i = 0; i < 33; ++i) identity.point[i] = static_cast<uint16_t>(std::min(65535, squash((i - 16) * 128) * 16));
  m.refine.assign(3 * 4 * 2, identity);
  m.levels = levels;
  m.literal_bits = index_bits(static_cast<uint32_t>(levels));
  m.first.assign(size_t{1} << 16, GraphicsBit{});
  m.later.assign(static_cast<size_t>(kLevelCandidates - 1) * 1024, GraphicsBit{});
  // One tree of 2^literal_bits nodes for each of 256 contexts, the top four bits of W and N; the
  // root is node 1.
  m.literal.assign(size_t{256} << m.literal_bits, GraphicsBit{});
  return m;
}

}  // namespace

// Aims at eight slots per pixel: 10000 pixels give 2^17.
LevelModels create_level_models(int32_t levels, int64_t pixels) {
  int32_t far_bits = 12;
  while (far_bits < 22 && (int64_t{1} << far_bits) < 8 * pixels) ++far_bits;
  return level_models(levels, far_bits);
}

// 8 << far_bits is the byte size of the next larger table, so growth stops before the limit is
// passed: 100000 pixels allow 200000 bytes and give 2^15 slots, 131072 bytes.
int32_t largest_far_bits(int64_t pixels) {
  int32_t far_bits = 12;
  while (far_bits < 24 && (int64_t{8} << far_bits) <= kFarBytesPerPixel * pixels) ++far_bits;
  return far_bits;
}

// The same stepping for 4-byte positions, with at least 1024 entries: a million pixels give 2^16.
int32_t match_bits_of(int64_t pixels) {
  int32_t bits = 10;
  while (bits < 24 && (int64_t{8} << bits) <= pixels / 2) ++bits;
  return bits;
}

LevelModels create_bucket_models(int32_t levels, int32_t far_bits, int32_t options, int64_t pixels,
                                 int32_t least_run) {
  LevelModels m = level_models(levels, far_bits);
  // The plane holds one byte per pixel, so this set needs indices below 256. Zeros in the position
  // table mean no earlier match.
  if (options & kLevelSecondSet) {
    m.second = true;
    m.plane.assign(static_cast<size_t>(pixels), 0);
    const int32_t bits = match_bits_of(pixels);
    m.last.assign(size_t{1} << bits, 0);
    m.match_mask = (1u << bits) - 1;
    m.match_models.assign(3 * kMatchClasses * 2, GraphicsBit{});
    m.row_models.assign(3 * kRowClasses * 2, GraphicsBit{});
  }
  // Without this option least_run stays 0 whatever was passed, and code_level_row then looks for
  // no runs, vertical ones included.
  if (options & kLevelRuns) {
    m.least_run = least_run;
    m.vertical_runs = (options & kLevelVerticalRuns) != 0;
    m.run_models.assign(2 * kRunClasses * 7, GraphicsBit{});
    m.run_length_models.assign(2 * kRunClasses * 16, GraphicsBit{});
  }
  return m;
}

LevelRows create_level_rows(int32_t width) {
  LevelRows rows;
  rows.width = width;
  rows.stride = width + 2 * kRowMargin;
  // The extra row past the ring stands for all rows above the plane and must stay zero.
  rows.storage.assign(static_cast<size_t>(rows.stride) * (kRingRows + 1), 0);
  rows.sums.assign(static_cast<size_t>(rows.stride + 1) * (kRingRows + 1), 0);
  rows.power.resize(static_cast<size_t>(width));
  uint64_t p = 1;
  for (int32_t x = 0; x < width; ++x, p *= kHashPrime) rows.power[x] = p;
  rows.inverse.resize(static_cast<size_t>(rows.stride));
  uint64_t inv = 1;
  for (int32_t i = 0; i < kRowMargin; ++i) inv *= kHashPrime;  // P^kRowMargin = P^-j at j = -kRowMargin
  for (int32_t i = 0; i < rows.stride; ++i, inv *= kHashInverse) rows.inverse[i] = inv;
  rows.above_hash.assign(static_cast<size_t>(kFarShapes) * width, 0);
  rows.tall_sum.assign(static_cast<size_t>(width), 0);
  // These sums are not zero, because the hash adds 1 to each sample; they need the inverse powers
  // filled in above.
  far_row_sums(&rows, -1);  // the row of zeros above the plane
  return rows;
}

}  // namespace vexa
