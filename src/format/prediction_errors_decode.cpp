#include "format/prediction_errors.h"

#include <algorithm>

#include "common/bits.h"
#include "common/exact_division.h"
#include "common/failure.h"
#include "common/neighbourhood.h"
#include "common/prediction.h"
#include "common/pixel_range_decoder.h"
#include "common/plane_context.h"
#include "common/range_coder.h"
#include "common/row_kernels.h"
#include "format/class_map.h"
#include "format/full_predictors.h"

namespace vexa {

namespace {

enum class ErrorCoding {
  kWindow,   // range coder, A >= 0: the pixel value inside the prediction's window
  kFolded,   // range coder, A < 0: the range-limited folded error
  kHuffman,  // Huffman codes of the range-limited folded error
};

// The bit reader of bit_io.cpp for the pixel loop: the next bits left-aligned
// in a 64-bit buffer, refilled a byte at a time. Reading past the data is
// refused as there; bytes read ahead are given back at the end.
struct PixelBitReader {
  uint64_t buffer;  // the next `count` bits, most significant first, zeros after
  int32_t count;
  const uint8_t* data;
  int64_t pos;
  int64_t size;

  void refill() {
    while (count <= 56 && pos < size) {
      buffer |= static_cast<uint64_t>(data[pos++]) << (56 - count);
      count += 8;
    }
  }
  // The next 32 bits (zeros past the data), without consuming them.
  uint32_t peek32() {
    if (count < 32) refill();
    return static_cast<uint32_t>(buffer >> 32);
  }
  void consume(int32_t n) {
    if (n > count) fail_corrupted();
    buffer <<= n;
    count -= n;
  }
};

PixelBitReader bit_reader_of(const InStream* in) {
  PixelBitReader r{0, in->bits_left, in->data, in->pos, in->size};
  if (in->bits_left > 0) r.buffer = static_cast<uint64_t>(in->pending_bits) << (64 - in->bits_left);
  return r;
}

void store_bit_reader(const PixelBitReader& r, InStream* in) {
  // Whole bytes not consumed go back; the bits of a partly read byte stay pending.
  in->pos = r.pos - r.count / 8;
  in->bits_left = r.count % 8;
  in->pending_bits = in->bits_left > 0 ? static_cast<uint32_t>(r.buffer >> (64 - in->bits_left)) : 0;
}

// read_vlc_symbol over the next 32 bits of the reader.
int32_t read_long_vlc_symbol(PixelBitReader* r, const VlcTable* table) {
  const uint32_t bits = r->peek32();
  int32_t taken = 0, length;
  const int32_t symbol = read_canonical_code(table, [&] { return (bits >> (31 - taken++)) & 1; }, &length);
  r->consume(length);
  return symbol;
}

// The code of a level's table: the first kPeekBits bits through its lookup
// table (see model_cache.h), longer codes as read_vlc_symbol reads them.
VEXA_ALWAYS_INLINE int32_t read_pixel_vlc_symbol(PixelBitReader* r, const VlcTable* table,
                                                                   const uint16_t* lookup) {
  if (table->symbol_count == 1) return table->by_length[0];
  const uint32_t entry = lookup[r->peek32() >> (32 - kPeekBits)];
  if (entry == 0) return read_long_vlc_symbol(r, table);
  r->consume(static_cast<int32_t>(entry & 31));
  return static_cast<int32_t>(entry >> 5);
}

// The decoder's last rows of pixels (or error symbols), 16-bit and padded
// (see row_kernels.h), kept twice over: row y in slots y % R and R + y % R.
// From the row being decoded, in its upper slot, row y - j (j < R) then lies
// j slots up, so every neighbour is at a fixed offset; before the first row
// is done, the slots of the rows above it hold copies of it.
struct RowWindow {
  Buffer<int16_t> storage;
  int32_t rows = 0;
  int64_t stride = 0;
  int32_t width = 0;

  int16_t* slot(int32_t k) { return storage.data() + k * stride + kRowPad; }
  int16_t* current(int32_t y) { return slot(rows + y % rows); }

  // Pads row y and copies it to its lower slot (for the first row, to every
  // lower slot).
  void keep(int32_t y) {
    int16_t* row = current(y);
    std::fill(row - kRowPad, row, row[0]);
    std::fill(row + width, row + width + kRowPad, row[width - 1]);
    for (int32_t k = y % rows; k < (y == 0 ? rows : y % rows + 1); ++k)
      std::copy(row - kRowPad, row + width + kRowPad, slot(k) - kRowPad);
  }
};

void allocate_window(RowWindow* w, int32_t rows, int32_t width) {
  w->rows = rows;
  w->width = width;
  w->stride = width + 2 * kRowPad;
  allocate_buffer(&w->storage, 2 * rows * w->stride);
}

// The context neighbour of the pixel's own row at dx = -d.
constexpr int own_row_context_neighbour(int32_t d) {
  for (int k = 0; k < kContextNeighbours; ++k)
    if (kNeighbourOffsets[k].dy == 0 && kNeighbourOffsets[k].dx == -d) return k;
  return -1;
}
constexpr int32_t kMaxOwnRow = 8;          // neighbours dx = -1..-8 of a predictor's own row
// Rows above a pixel that its predictor may read.
constexpr int32_t prediction_reach_up() {
  int32_t up = 0;
  for (const NeighbourOffset& o : kNeighbourOffsets) up = -o.dy > up ? -o.dy : up;
  return up;
}
constexpr int32_t kPredictionReachUp = prediction_reach_up();

constexpr int kLeft1 = own_row_context_neighbour(1), kLeft2 = own_row_context_neighbour(2),
              kLeft3 = own_row_context_neighbour(3);
static_assert(kLeft1 >= 0 && kLeft2 >= 0 && kLeft3 >= 0 && kContextReachLeft == 3);

// The folded mode's one window per level, the whole model: its total and the
// total's reciprocal, made with the tables.
struct WholeModel {
  uint64_t reciprocal;
  uint32_t total;
};

// Everything the pixel loop reads besides the rows.
struct PixelTables {
  int32_t width = 0, maxval = 0, coef_frac_bits = 0, accuracy = 0, prediction_limit = 0, submodels = 1;
  const uint8_t* levels = nullptr;  // M x 513
  const int32_t* weights = nullptr;
  // Per level, from the shared models (model_cache.h), sub-model 0's
  // cumulative counts; sub-model i's lie i * cum_stride on (the folded mode
  // has one sub-model a level).
  const uint32_t* level_cums[kLevelCount] = {};
  int64_t cum_stride = 0;
  // Per model level * S + sub-model: its symbol lookup, and the first of its
  // three likeliest consecutive symbols (or -1), which decode_in_window tries first.
  Buffer<const uint16_t*> lookup;
  Buffer<int32_t> likely_run;
  // The folded mode: per level, its model's total (the only window).
  WholeModel whole[kLevelCount] = {};
  // Per level, Huffman mode: its code and the code's lookup table.
  const VlcTable* vlc[kLevelCount] = {};
  const uint16_t* vlc_lookup[kLevelCount] = {};
  // Per class, the taps of the rows above in the pixel window, and the
  // coefficients of its own row's neighbours dx = -1, -2, ... (0 past the order).
  std::vector<Taps> upper_taps;
  std::vector<int32_t> tap_storage;
  Buffer<int32_t> own_row;          // per class, kMaxOwnRow
  // Per class, the coefficients of dx = -2..-9 as own_row_sum's 16-bit
  // weights (0 past the order; coefficients stay in -128..128).
  Buffer<int16_t> own_row_farther;
  TapList context_taps;             // the context neighbours above, in the error window
  // The first row reads every neighbour d = 1..8 columns to the left
  // (dx >= 0 counting as d = 1), clamped to the first column: per class the
  // coefficients summed by d, and the context weights likewise (d = 1..3).
  Buffer<int32_t> first_row;        // per class, kMaxOwnRow
  int32_t first_row_context[kContextReachLeft] = {};
  // The taps on earlier planes, when the plane has them, and those planes.
  ReferenceTaps reference;
  const uint16_t* reference_planes[kMaxReferencePlanes] = {};
  int32_t height = 0;
  // The plane before, when the context sees its errors (plane_context.h).
  const uint16_t* context_plane = nullptr;
};

// The distance to the left at which the first row reads neighbour (dy, dx).
inline int32_t first_row_distance(int32_t dx) { return dx >= 0 ? 1 : -dx; }

// What the pixel loop reads per pixel besides the rows, in one trivially
// copyable record: the loop keeps its own copy, so that the constants can
// stay in registers (its byte stores into the image could alias the tables'
// fields for all the compiler knows).
struct PixelConstants {
  int32_t maxval, half_shift, prediction_limit;
  // Window of a prediction p: q = (window_round - p) >> window_shift, base
  // q >> accuracy, sub-model q & submodel_mask.
  int32_t window_round, window_shift, accuracy, submodel_mask;
  const uint32_t* const* level_cums;
  int64_t cum_stride;
  const uint16_t* const* lookup;
  const int32_t* likely_run;
  const WholeModel* whole;
  const uint8_t* levels;
  const int32_t* own_row;
  const int16_t* own_row_farther;
  const VlcTable* const* vlc;
  const uint16_t* const* vlc_lookup;
};

PixelConstants constants_of(const PixelTables& t) {
  PixelConstants k = {};
  k.maxval = t.maxval;
  k.half_shift = t.coef_frac_bits - 1;
  k.prediction_limit = t.prediction_limit;
  if (t.accuracy >= 0) {
    k.window_shift = t.coef_frac_bits - t.accuracy;
    k.window_round = t.prediction_limit + ((1 << k.window_shift) >> 1);
    k.accuracy = t.accuracy;
    k.submodel_mask = (1 << t.accuracy) - 1;
  }
  k.level_cums = t.level_cums;
  k.cum_stride = t.cum_stride;
  k.lookup = t.lookup.data();
  k.likely_run = t.likely_run.data();
  k.whole = t.whole;
  k.levels = t.levels;
  k.own_row = t.own_row.data();
  k.own_row_farther = t.own_row_farther.data();
  k.vlc = t.vlc;
  k.vlc_lookup = t.vlc_lookup;
  return k;
}

// Decodes the symbol of window [first, first + count) of a model's
// cumulative counts, of total cum[first + count] - cum[first]: the one whose
// scaled interval, r (cum[s] - cum[first]) up to r (cum[s + 1] - cum[first]),
// holds the coder's offset. That is the symbol of the scaled position
// q = offset / r, so where the model's likely run of three symbols lies in
// the window and holds the offset, it is found without that division.
//
// The range is divided by the window's total as it is met: a table of the
// totals' reciprocals, one per window of every model, held half a megabyte
// for 8-bit samples, a page fault for every 256 windows met, and a load as
// slow as the division from a table that size. The folded mode's single
// window per model divides by its reciprocal (`whole`).
VEXA_ALWAYS_INLINE int32_t decode_in_window(const PixelConstants& k, PixelRangeDecoder* dec,
                                                              int32_t model, const uint32_t* cum, int32_t first,
                                                              int32_t count, const WholeModel* whole) {
  uint32_t base, total;
  const uint64_t range = dec->range;
  if (whole != nullptr) {
    base = 0;
    total = whole->total;
    dec->range = divide_exactly(dec->range, whole->reciprocal, total);
  } else {
    base = cum[first];
    total = cum[first + count] - base;
    dec->range /= total;
  }
  const uint64_t r = dec->range;
  const uint64_t offset = dec->code - dec->low;
  // The scaled position's estimate, whose division does not wait for r's
  // (see exact_division.h); only the fallback below needs it.
  const uint64_t estimate = scaled_quotient(offset, total, range);
  int32_t s;
  const int32_t a = k.likely_run[model];
  if (a >= first && a + 3 <= first + count && offset >= r * (cum[a] - base) && offset < r * (cum[a + 3] - base)) {
    s = a + (offset >= r * (cum[a + 1] - base)) + (offset >= r * (cum[a + 2] - base));
  } else {
    // estimate < total keeps r (estimate + 1) <= r total <= range.
    if (estimate >= total) fail_corrupted();
    const uint64_t q = estimate + (offset >= r * (estimate + 1));  // offset / r
    if (q >= total) fail_corrupted();
    const uint32_t u = static_cast<uint32_t>(q) + base;
    s = k.lookup[model][u >> kLookupShift];
    while (cum[s + 1] <= u) ++s;
  }
  dec->advance_wide(cum[s] - base, cum[s + 1] - cum[s]);
  return s;
}

// Decodes one value under context level g and prediction p (clamped), and
// returns it with its error symbol.
template <ErrorCoding kMode>
VEXA_ALWAYS_INLINE int32_t decode_value(const PixelConstants& k, PixelRangeDecoder* dec,
                                                          PixelBitReader* bits, int32_t g, int32_t p, int32_t* symbol) {
  const int32_t p2 = p >> k.half_shift;
  if constexpr (kMode == ErrorCoding::kWindow) {
    const int32_t q = (k.window_round - p) >> k.window_shift;
    const int32_t base = q >> k.accuracy;
    const int32_t sub = q & k.submodel_mask;
    const int32_t model = (g << k.accuracy) + sub;
    const uint32_t* cum = k.level_cums[g] + sub * k.cum_stride;
    const int32_t value = decode_in_window(k, dec, model, cum, base, k.maxval + 1, nullptr) - base;
    *symbol = folded_error(value, p2);
    return value;
  } else {
    int32_t s;
    if constexpr (kMode == ErrorCoding::kFolded) {
      s = decode_in_window(k, dec, g, k.level_cums[g], 0, k.maxval + 1, k.whole + g);
    } else {
      s = read_pixel_vlc_symbol(bits, k.vlc[g], k.vlc_lookup[g]);
    }
    *symbol = s;
    return inverse_range_limited_error(s, p2, k.maxval);
  }
}

// The first row, through the border rule: every neighbour lies in it, left
// of the pixel (see first_row_distance), and the first pixel reads the
// border constants.
template <ErrorCoding kMode>
void decode_first_row(const DecoderState* s, const PixelTables& t, const PixelConstants& k, const int8_t* classes,
                      PixelRangeDecoder* dec, PixelBitReader* bits, int16_t* pixels, int16_t* errors,
                      const int32_t* reference, const int32_t* plane_terms) {
  const int32_t pixel_border = (s->params.maxval + 1) >> 1, error_border = (s->params.maxval + 1) >> 2;
  for (int32_t x = 0; x < t.width; ++x) {
    const int32_t c = classes[x >> 1];
    const int32_t* coefs = t.first_row.data() + c * kMaxOwnRow;
    int32_t context = 0, sum = 0;
    for (int32_t d = 1; d <= kContextReachLeft; ++d)
      context += t.first_row_context[d - 1] * (x == 0 ? error_border : errors[std::max(x - d, 0)]);
    for (int32_t d = 1; d <= kMaxOwnRow; ++d) sum += coefs[d - 1] * (x == 0 ? pixel_border : pixels[std::max(x - d, 0)]);
    if (reference != nullptr) sum += reference[x];
    if (plane_terms != nullptr) context += plane_terms[x];
    const int32_t g = t.levels[c * (kContextLimit + 1) + context_from_sum(context)];
    int32_t symbol;
    const int32_t value = decode_value<kMode>(k, dec, bits, g, clamp_prediction(sum, k.prediction_limit), &symbol);
    pixels[x] = static_cast<int16_t>(value);
    errors[x] = static_cast<int16_t>(symbol);
  }
}

// The pixel loop in raster order. From the second row on, the parts of the
// context and of the prediction that read the rows above are summed for the
// whole row first, for each run of pixels of one class; the pixel adds its
// own row's neighbours, decoded just before it. The last few rows are all the
// decoder keeps.
template <ErrorCoding kMode>
void decode_pixels(InStream* in, const DecoderState* s, const PixelTables& t, const ImageBuffer& image) {
  const int32_t width = t.width;
  const PixelConstants k = constants_of(t);
  const TapKernel sum_taps = best_tap_kernel();
  RowWindow pixel_rows, error_rows;
  allocate_window(&pixel_rows, kPredictionReachUp + 1, width);
  allocate_window(&error_rows, kContextReachUp + 1, width);
  Buffer<int32_t> upper_context, upper_prediction;
  allocate_buffer(&upper_context, width + kTapOverrun);
  allocate_buffer(&upper_prediction, width + kTapOverrun);
  PixelRangeDecoder dec = {};
  PixelBitReader bits = {};
  if constexpr (kMode == ErrorCoding::kHuffman)
    bits = bit_reader_of(in);
  else
    dec = pixel_decoder_of(in);

  const int32_t w1 = t.weights[kLeft1], w2 = t.weights[kLeft2], w3 = t.weights[kLeft3];
  Buffer<int8_t> row_classes;  // of the 2 x 2 cells of the row
  allocate_buffer(&row_classes, width / 2);
  const int8_t* const classes = row_classes.data();
  // With reference planes: the row's sums of their taps, by the class of each pixel.
  const bool referenced = t.reference.planes > 0;
  Buffer<int32_t> pixel_classes, reference_sums;
  if (referenced) {
    allocate_buffer(&pixel_classes, width);
    allocate_buffer(&reference_sums, width);
  }
  // With the plane before in the context: its row's terms.
  Buffer<int32_t> plane_terms;
  if (t.context_plane != nullptr) allocate_buffer(&plane_terms, width);
  for (int32_t y = 0; y < s->params.height; ++y) {
    if ((y & 1) == 0) {
      class_row(s, y, row_classes.data());
      if (referenced)
        for (int32_t x = 0; x < width; ++x) pixel_classes[x] = classes[x >> 1];
    }
    int16_t* pixels = pixel_rows.current(y);
    int16_t* errors = error_rows.current(y);
    if (referenced) {
      reference_row_sums(t.reference, t.reference_planes, width, t.height, y, pixel_classes.data(),
                         reference_sums.data());
    }
    if (t.context_plane != nullptr) {
      reference_errors_row(t.context_plane, width, y, plane_terms.data());
      for (int32_t x = 0; x < width; ++x) plane_terms[x] = plane_context_term(plane_terms[x]);
    }
    if (y == 0) {
      decode_first_row<kMode>(s, t, k, classes, &dec, &bits, pixels, errors,
                              referenced ? reference_sums.data() : nullptr, plane_terms.data());
    } else {
      sum_taps(errors, t.context_taps.view(), 0, width, upper_context.data());
      if (t.context_plane != nullptr)
        for (int32_t x = 0; x < width; ++x) upper_context[x] += plane_terms[x];
      for (int32_t x = 0; x < width;) {
        int32_t end = x + 2;
        while (end < width && classes[end >> 1] == classes[x >> 1]) end += 2;
        sum_taps(pixels, t.upper_taps[static_cast<size_t>(classes[x >> 1])], x, end, upper_prediction.data());
        x = end;
      }
      if (referenced)
        for (int32_t x = 0; x < width; ++x) upper_prediction[x] += reference_sums[x];

      // The first pixel reads its own row's neighbours from the row above
      // (border rule of the first column); the others from the first pixel.
      const int16_t* above = pixels - pixel_rows.stride;
      int32_t left = above[0];
      int32_t e1 = (errors - error_rows.stride)[0];
      std::fill(pixels - kRowPad, pixels, static_cast<int16_t>(left));
      std::fill(errors - kRowPad, errors, static_cast<int16_t>(e1));
      // The pixels two and more columns to the left, in registers.
      OwnRowWindow farther = own_row_fill(static_cast<int16_t>(left));
      for (int32_t x = 0; x < width; ++x) {
        const int32_t c = classes[x >> 1];
        const int32_t ctx = context_from_sum(upper_context[x] + w1 * e1 + w2 * errors[x - 2] + w3 * errors[x - 3]);
        const int32_t g = k.levels[c * (kContextLimit + 1) + ctx];
        const int32_t sum = upper_prediction[x] + k.own_row[c * kMaxOwnRow] * left +
                            own_row_sum(farther, k.own_row_farther + c * kMaxOwnRow);
        int32_t symbol;
        const int32_t value = decode_value<kMode>(k, &dec, &bits, g, clamp_prediction(sum, k.prediction_limit), &symbol);
        pixels[x] = static_cast<int16_t>(value);
        errors[x] = static_cast<int16_t>(symbol);
        farther = own_row_push(farther, static_cast<int16_t>(left));
        left = value;
        e1 = symbol;
        if (x == 0) {
          std::fill(pixels - kRowPad, pixels, static_cast<int16_t>(value));
          std::fill(errors - kRowPad, errors, static_cast<int16_t>(symbol));
          farther = own_row_fill(static_cast<int16_t>(value));
        }
      }
    }
    // Written out once the row is done: byte stores in the loop would make
    // the compiler assume they change everything else.
    if (image.samples16 != nullptr) {
      uint16_t* out16 = image.row16(y);
      for (int32_t x = 0; x < width; ++x) out16[x] = static_cast<uint16_t>(pixels[x]);
    } else {
      uint8_t* out = image.row(y);
      for (int32_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(pixels[x]);
      if (image.row_done != nullptr) image.row_done(image.row_user, y, out);
    }
    pixel_rows.keep(y);
    error_rows.keep(y);
  }
  if constexpr (kMode == ErrorCoding::kHuffman)
    store_bit_reader(bits, in);
  else
    store_pixel_decoder(dec, in);
}

void make_pixel_tables(DecoderState* s, PixelTables* t, const ReferencePlanes* references) {
  t->width = s->params.width;
  t->maxval = s->params.maxval;
  t->coef_frac_bits = s->params.coef_frac_bits;
  t->accuracy = s->params.model_accuracy;
  t->prediction_limit = s->prediction_limit;
  t->levels = s->level_of_context.cells();
  t->weights = s->context_weights;
  // Neighbour offsets in the two windows (see RowWindow).
  const int64_t pixel_stride = s->params.width + 2 * kRowPad, error_stride = pixel_stride;
  // The plane's own taps; those on other planes follow them.
  const int32_t order = s->params.prediction_order - s->params.reference_planes * kReferenceTaps;
  make_reference_taps(&t->reference, s->coefficients.rows, s->params.class_count, s->params.prediction_order,
                      s->params.reference_planes);
  t->height = s->params.height;
  for (int32_t p = 0; p < s->params.reference_planes; ++p) t->reference_planes[p] = references->samples[p];
  if (references != nullptr) t->context_plane = references->context_plane;
  allocate_buffer(&t->own_row, static_cast<int64_t>(s->params.class_count) * kMaxOwnRow);
  allocate_buffer(&t->own_row_farther, static_cast<int64_t>(s->params.class_count) * kMaxOwnRow);
  allocate_buffer(&t->first_row, static_cast<int64_t>(s->params.class_count) * kMaxOwnRow);
  std::vector<int32_t> pairs_of(static_cast<size_t>(s->params.class_count));
  for (int32_t c = 0; c < s->params.class_count; ++c) {
    TapList taps;
    for (int32_t k = 0; k < order; ++k) {
      const int32_t v = s->coefficients[c][k];
      const int32_t dy = kNeighbourOffsets[k].dy, dx = kNeighbourOffsets[k].dx;
      if (v == 0) continue;
      t->first_row[c * kMaxOwnRow + first_row_distance(dx) - 1] += v;
      if (dy == 0) {
        t->own_row[c * kMaxOwnRow - dx - 1] = v;
        if (dx < -1) t->own_row_farther[c * kMaxOwnRow - dx - 2] = static_cast<int16_t>(v);
      }
      else
        add_tap(&taps, static_cast<int32_t>(dy * pixel_stride + dx), v);
    }
    // Each class's offsets, then its weights.
    pairs_of[static_cast<size_t>(c)] = taps.pairs;
    t->tap_storage.insert(t->tap_storage.end(), taps.offset, taps.offset + 2 * taps.pairs);
    t->tap_storage.insert(t->tap_storage.end(), taps.weight, taps.weight + taps.pairs);
  }
  const int32_t* next = t->tap_storage.data();
  for (int32_t pairs : pairs_of) {
    t->upper_taps.push_back(Taps{pairs, next, next + 2 * pairs});
    next += 3 * pairs;
  }
  for (int k = 0; k < kContextNeighbours; ++k) {
    const NeighbourOffset o = kNeighbourOffsets[k];
    t->first_row_context[first_row_distance(o.dx) - 1] += s->context_weights[k];
    if (o.dy < 0) add_tap(&t->context_taps, static_cast<int32_t>(o.dy * error_stride + o.dx), s->context_weights[k]);
  }
  // The decoder's model set has one column: record level * S + sub-model.
  // A level no context reaches has no models (see decode.cpp).
  const ModelSet& set = s->model_set;
  const auto used = [&](int32_t g) { return set.shapes[static_cast<size_t>(g)] != nullptr; };
  if (s->params.huffman_mode) {
    for (int32_t g = 0; g < kLevelCount; ++g) {
      if (!used(g)) continue;
      const ShapeModels& m = set.shape(g, 0);
      t->vlc[g] = &shape_vlc(m);
      t->vlc_lookup[g] = m.vlc_lookup.data();
    }
    return;
  }
  const int64_t models = set.records.size;
  allocate_buffer(&t->lookup, models);
  allocate_buffer(&t->likely_run, models);
  for (int32_t g = 0; g < kLevelCount; ++g) {
    if (!used(g)) continue;
    const ShapeModels& m = set.shape(g, 0);
    prepare_shape_search(m);
    t->level_cums[g] = m.cum_freqs(0);
    t->cum_stride = m.stride;
    for (int32_t i = 0; i < set.submodels; ++i) {
      const int64_t model = static_cast<int64_t>(g) * set.submodels + i;
      t->lookup[model] = m.lookup.data() + i * m.lookup_stride;
      t->likely_run[model] = m.likely_run[i];
    }
  }
  if (t->accuracy < 0) {
    for (int32_t g = 0; g < kLevelCount; ++g) {
      if (!used(g)) continue;
      t->whole[g].total = t->level_cums[g][s->params.maxval + 1];
      t->whole[g].reciprocal = reciprocal_of(t->whole[g].total);
    }
  }
}

}  // namespace

void decode_errors(InStream* in, DecoderState* s, const ImageBuffer& image, const ReferencePlanes* references) {
  PixelTables tables;
  make_pixel_tables(s, &tables, references);
  if (s->params.huffman_mode) {
    decode_pixels<ErrorCoding::kHuffman>(in, s, tables, image);
  } else if (s->params.model_accuracy >= 0) {
    decode_pixels<ErrorCoding::kWindow>(in, s, tables, image);
  } else {
    decode_pixels<ErrorCoding::kFolded>(in, s, tables, image);
  }
}

}  // namespace vexa
