#include "format/prediction_errors.h"

#include <algorithm>

#include "common/failure.h"
#include "common/neighbourhood.h"
#include "common/prediction.h"
#include "common/pixel_range_decoder.h"
#include "common/range_coder.h"
#include "common/row_kernels.h"
#include "format/class_map.h"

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

// Huffman decoding by table: the first kPeekBits bits of a code of at most
// that length give its symbol and length; longer codes are decoded as
// read_vlc_symbol does, from the next 32 bits.
constexpr int32_t kPeekBits = 10;

struct VlcLookup {
  Buffer<uint16_t> entries;  // per table 2^kPeekBits entries: symbol << 5 | length, 0 for a longer code
};

void build_vlc_lookup(const std::vector<VlcTable>& tables, VlcLookup* lookup) {
  allocate_buffer(&lookup->entries, static_cast<int64_t>(tables.size()) << kPeekBits);
  for (size_t i = 0; i < tables.size(); ++i) {
    const VlcTable& table = tables[i];
    uint16_t* entries = lookup->entries.data() + (i << kPeekBits);
    for (int32_t s = 0; s < table.symbol_count; ++s) {
      const int32_t length = table.lengths[s];
      if (length < 1 || length > kPeekBits) continue;
      const uint32_t first = table.codes[s] << (kPeekBits - length);
      for (uint32_t e = 0; e < (1u << (kPeekBits - length)); ++e)
        entries[first + e] = static_cast<uint16_t>((s << 5) | length);
    }
  }
}

// read_vlc_symbol over the next 32 bits of the reader.
int32_t read_long_vlc_symbol(PixelBitReader* r, const VlcTable* table) {
  const uint32_t bits = r->peek32();
  int32_t taken = 0, length;
  const int32_t symbol = read_canonical_code(table, [&] { return (bits >> (31 - taken++)) & 1; }, &length);
  r->consume(length);
  return symbol;
}

__attribute__((always_inline)) inline int32_t read_pixel_vlc_symbol(PixelBitReader* r, const VlcLookup& lookup,
                                                                   const std::vector<VlcTable>& tables, int32_t g) {
  const VlcTable* table = &tables[static_cast<size_t>(g)];
  if (table->symbol_count == 1) return table->by_length[0];
  const uint32_t entry = lookup.entries[(static_cast<int64_t>(g) << kPeekBits) + (r->peek32() >> (32 - kPeekBits))];
  if (entry == 0) return read_long_vlc_symbol(r, table);
  r->consume(static_cast<int32_t>(entry & 31));
  return static_cast<int32_t>(entry >> 5);
}

// Symbol search by table: for each model, bucket b holds the symbol whose
// cumulative interval contains b << shift, so the symbol of a position u is
// that of its bucket or one of the few after it. Frequencies are at least 1,
// so the symbol is the same one a search over the cumulative counts finds.
constexpr int32_t kLookupBits = 10;

struct SymbolLookup {
  int32_t shift = 0;
  int64_t stride = 0;
  Buffer<uint16_t> table;  // per model, stride entries
};

void build_symbol_lookup(const uint32_t* const* cums, int32_t models, int32_t symbols, SymbolLookup* lookup) {
  uint32_t largest = 1;
  for (int32_t m = 0; m < models; ++m) largest = std::max(largest, cums[m][symbols]);
  int32_t bits = 0;
  while ((static_cast<uint64_t>(largest - 1) >> bits) != 0) ++bits;
  lookup->shift = std::max(0, bits - kLookupBits);
  lookup->stride = ((largest - 1) >> lookup->shift) + 1;
  allocate_buffer(&lookup->table, models * lookup->stride);
  for (int32_t m = 0; m < models; ++m) {
    const uint32_t* cum = cums[m];
    uint16_t* row = lookup->table.data() + m * lookup->stride;
    int32_t t = 0;
    for (int64_t b = 0; b < lookup->stride; ++b) {
      const uint64_t start = static_cast<uint64_t>(b) << lookup->shift;
      while (t < symbols - 1 && cum[t + 1] <= start) ++t;
      row[b] = static_cast<uint16_t>(t);
    }
  }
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

// Everything the pixel loop reads besides the rows.
struct PixelTables {
  int32_t width = 0, maxval = 0, coef_frac_bits = 0, accuracy = 0, prediction_limit = 0, submodels = 1;
  const uint8_t* levels = nullptr;  // M x 513
  const int32_t* weights = nullptr;
  // Cumulative counts of model level * S + sub-model at cums + model *
  // cum_stride (create_model_set lays the records out at one stride).
  const uint32_t* cums = nullptr;
  int64_t cum_stride = 0;
  SymbolLookup lookup;
  // Per model, the first of the three consecutive symbols of highest
  // frequency, or -1 where those hold less than half the total: decode_in_window
  // tries them first.
  Buffer<int32_t> likely_run;
  const std::vector<VlcTable>* vlc = nullptr;
  VlcLookup vlc_lookup;
  // Per class, the taps of the rows above in the pixel window, and the
  // coefficients of its own row's neighbours dx = -1, -2, ... (0 past the order).
  std::vector<Taps> upper_taps;
  std::vector<int32_t> tap_storage;
  Buffer<int32_t> own_row;          // per class, kMaxOwnRow
  TapList context_taps;             // the context neighbours above, in the error window
  // The first row reads every neighbour d = 1..8 columns to the left
  // (dx >= 0 counting as d = 1), clamped to the first column: per class the
  // coefficients summed by d, and the context weights likewise (d = 1..3).
  Buffer<int32_t> first_row;        // per class, kMaxOwnRow
  int32_t first_row_context[kContextReachLeft] = {};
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
  const uint32_t* cums;
  int64_t cum_stride;
  const int32_t* likely_run;
  const uint16_t* lookup;
  int32_t lookup_shift;
  int64_t lookup_stride;
  const uint8_t* levels;
  const int32_t* own_row;
  const VlcLookup* vlc_lookup;
  const std::vector<VlcTable>* vlc;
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
  k.cums = t.cums;
  k.cum_stride = t.cum_stride;
  k.likely_run = t.likely_run.data();
  k.lookup = t.lookup.table.data();
  k.lookup_shift = t.lookup.shift;
  k.lookup_stride = t.lookup.stride;
  k.levels = t.levels;
  k.own_row = t.own_row.data();
  k.vlc_lookup = &t.vlc_lookup;
  k.vlc = t.vlc;
  return k;
}

// Decodes the symbol of window [first, first + count) of a model's
// cumulative counts: the one whose scaled interval, r (cum[s] - cum[first])
// up to r (cum[s + 1] - cum[first]), holds the coder's offset. That is the
// symbol of the scaled position q = offset / r, so where the model's likely
// run of three symbols lies in the window and holds the offset, it is found
// without that division.
__attribute__((always_inline)) inline int32_t decode_in_window(const PixelConstants& k, PixelRangeDecoder* dec,
                                                              int32_t model, const uint32_t* cum, int32_t first,
                                                              int32_t count) {
  const uint32_t base = cum[first];
  const uint32_t total = cum[first + count] - base;
  dec->range /= total;
  const uint64_t r = dec->range;
  const uint64_t offset = dec->code - dec->low;
  int32_t s;
  const int32_t a = k.likely_run[model];
  if (a >= first && a + 3 <= first + count && offset >= r * (cum[a] - base) && offset < r * (cum[a + 3] - base)) {
    s = a + (offset >= r * (cum[a + 1] - base)) + (offset >= r * (cum[a + 2] - base));
  } else {
    const uint64_t q = offset / r;
    if (q >= total) fail_corrupted();
    const uint32_t u = static_cast<uint32_t>(q) + base;
    s = k.lookup[model * k.lookup_stride + (u >> k.lookup_shift)];
    while (cum[s + 1] <= u) ++s;
  }
  dec->advance(cum[s] - base, cum[s + 1] - cum[s]);
  return s;
}

// Decodes one value under context level g and prediction p (clamped), and
// returns it with its error symbol.
template <ErrorCoding kMode>
__attribute__((always_inline)) inline int32_t decode_value(const PixelConstants& k, PixelRangeDecoder* dec,
                                                          PixelBitReader* bits, int32_t g, int32_t p, int32_t* symbol) {
  const int32_t p2 = p >> k.half_shift;
  if constexpr (kMode == ErrorCoding::kWindow) {
    const int32_t q = (k.window_round - p) >> k.window_shift;
    const int32_t base = q >> k.accuracy;
    const int32_t model = (g << k.accuracy) + (q & k.submodel_mask);
    const int32_t value = decode_in_window(k, dec, model, k.cums + model * k.cum_stride, base, k.maxval + 1) - base;
    *symbol = folded_error(value, p2);
    return value;
  } else {
    int32_t s;
    if constexpr (kMode == ErrorCoding::kFolded) {
      s = decode_in_window(k, dec, g, k.cums + g * k.cum_stride, 0, k.maxval + 1);
    } else {
      s = read_pixel_vlc_symbol(bits, *k.vlc_lookup, *k.vlc, g);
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
                      PixelRangeDecoder* dec, PixelBitReader* bits, int16_t* pixels, int16_t* errors) {
  const int32_t pixel_border = (s->params.maxval + 1) >> 1, error_border = (s->params.maxval + 1) >> 2;
  for (int32_t x = 0; x < t.width; ++x) {
    const int32_t c = classes[x >> 1];
    const int32_t* coefs = t.first_row.data() + c * kMaxOwnRow;
    int32_t context = 0, sum = 0;
    for (int32_t d = 1; d <= kContextReachLeft; ++d)
      context += t.first_row_context[d - 1] * (x == 0 ? error_border : errors[std::max(x - d, 0)]);
    for (int32_t d = 1; d <= kMaxOwnRow; ++d) sum += coefs[d - 1] * (x == 0 ? pixel_border : pixels[std::max(x - d, 0)]);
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
  for (int32_t y = 0; y < s->params.height; ++y) {
    if ((y & 1) == 0) class_row(s, y, row_classes.data());
    int16_t* pixels = pixel_rows.current(y);
    int16_t* errors = error_rows.current(y);
    if (y == 0) {
      decode_first_row<kMode>(s, t, k, classes, &dec, &bits, pixels, errors);
    } else {
      sum_taps(errors, t.context_taps.view(), 0, width, upper_context.data());
      for (int32_t x = 0; x < width;) {
        int32_t end = x + 2;
        while (end < width && classes[end >> 1] == classes[x >> 1]) end += 2;
        sum_taps(pixels, t.upper_taps[static_cast<size_t>(classes[x >> 1])], x, end, upper_prediction.data());
        x = end;
      }

      // The first pixel reads its own row's neighbours from the row above
      // (border rule of the first column); the others from the first pixel.
      const int16_t* above = pixels - pixel_rows.stride;
      int32_t left = above[0];
      int32_t e1 = (errors - error_rows.stride)[0];
      std::fill(pixels - kRowPad, pixels, static_cast<int16_t>(left));
      std::fill(errors - kRowPad, errors, static_cast<int16_t>(e1));
      for (int32_t x = 0; x < width; ++x) {
        const int32_t c = classes[x >> 1];
        const int32_t ctx = context_from_sum(upper_context[x] + w1 * e1 + w2 * errors[x - 2] + w3 * errors[x - 3]);
        const int32_t g = k.levels[c * (kContextLimit + 1) + ctx];
        const int32_t* own = k.own_row + c * kMaxOwnRow;
        int32_t sum = upper_prediction[x] + own[0] * left;
        for (int32_t j = 1; j < kMaxOwnRow; ++j) sum += own[j] * pixels[x - 1 - j];
        int32_t symbol;
        const int32_t value = decode_value<kMode>(k, &dec, &bits, g, clamp_prediction(sum, k.prediction_limit), &symbol);
        pixels[x] = static_cast<int16_t>(value);
        errors[x] = static_cast<int16_t>(symbol);
        left = value;
        e1 = symbol;
        if (x == 0) {
          std::fill(pixels - kRowPad, pixels, static_cast<int16_t>(value));
          std::fill(errors - kRowPad, errors, static_cast<int16_t>(symbol));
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

void make_pixel_tables(DecoderState* s, PixelTables* t) {
  t->width = s->params.width;
  t->maxval = s->params.maxval;
  t->coef_frac_bits = s->params.coef_frac_bits;
  t->accuracy = s->params.model_accuracy;
  t->prediction_limit = s->prediction_limit;
  t->levels = s->level_of_context.cells();
  t->weights = s->context_weights;
  // Neighbour offsets in the two windows (see RowWindow).
  const int64_t pixel_stride = s->params.width + 2 * kRowPad, error_stride = pixel_stride;
  const int32_t order = s->params.prediction_order;
  allocate_buffer(&t->own_row, static_cast<int64_t>(s->params.class_count) * kMaxOwnRow);
  allocate_buffer(&t->first_row, static_cast<int64_t>(s->params.class_count) * kMaxOwnRow);
  std::vector<int32_t> pairs_of(static_cast<size_t>(s->params.class_count));
  for (int32_t c = 0; c < s->params.class_count; ++c) {
    TapList taps;
    for (int32_t k = 0; k < order; ++k) {
      const int32_t v = s->coefficients[c][k];
      const int32_t dy = kNeighbourOffsets[k].dy, dx = kNeighbourOffsets[k].dx;
      if (v == 0) continue;
      t->first_row[c * kMaxOwnRow + first_row_distance(dx) - 1] += v;
      if (dy == 0)
        t->own_row[c * kMaxOwnRow - dx - 1] = v;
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
  if (s->params.huffman_mode) {
    build_vlc_set(&s->model_set, kLevelCount, 1, &s->vlc_tables);
    t->vlc = &s->vlc_tables;
    build_vlc_lookup(s->vlc_tables, &t->vlc_lookup);
    return;
  }
  // The decoder's model set has one column: record level * S + sub-model.
  const ModelSet& set = s->model_set;
  const int32_t models = kLevelCount * set.submodels;
  const int32_t symbols = set.symbol_count;
  t->submodels = set.submodels;
  t->cums = set.records[0].cum_freqs;
  t->cum_stride = models > 1 ? set.records[1].cum_freqs - set.records[0].cum_freqs : 0;
  Buffer<const uint32_t*> cums;
  allocate_buffer(&cums, models);
  allocate_buffer(&t->likely_run, models);
  for (int32_t m = 0; m < models; ++m) {
    const uint32_t* cum = set.records[m].cum_freqs;
    cums[m] = cum;
    int32_t best = -1;
    uint32_t best_sum = 0;
    for (int32_t a = 0; a + 3 <= symbols; ++a) {
      if (cum[a + 3] - cum[a] > best_sum) {
        best_sum = cum[a + 3] - cum[a];
        best = a;
      }
    }
    t->likely_run[m] = 2 * static_cast<uint64_t>(best_sum) >= cum[symbols] ? best : -1;
  }
  build_symbol_lookup(cums.data(), models, symbols, &t->lookup);
}

}  // namespace

void decode_errors(InStream* in, DecoderState* s, const ImageBuffer& image) {
  PixelTables tables;
  make_pixel_tables(s, &tables);
  if (s->params.huffman_mode) {
    decode_pixels<ErrorCoding::kHuffman>(in, s, tables, image);
  } else if (s->params.model_accuracy >= 0) {
    decode_pixels<ErrorCoding::kWindow>(in, s, tables, image);
  } else {
    decode_pixels<ErrorCoding::kFolded>(in, s, tables, image);
  }
}

}  // namespace vexa
