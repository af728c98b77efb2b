#include "format/class_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/huffman.h"
#include "common/range_coder.h"

namespace vexa {

namespace {

constexpr int32_t kMaxClasses = 63;
constexpr int32_t kSplitContexts = 16;

// Split probabilities a context can be given, and the integer models coding
// them: flag 0 has rint(1024 (1 - p)), flag 1 the rest of 1024.
constexpr int32_t kSplitChoices = 7;
constexpr double kSplitProbabilities[kSplitChoices] = {0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 0.95};
constexpr uint32_t kSplitTotal = 1024;
constexpr uint32_t kNotSplitFreqs[kSplitChoices] = {973, 819, 666, 512, 358, 205, 51};

// A length code f stands for a rank probability of 2^-((f + 0.5) / 2); the
// rank model's frequency is max(1, rint(1024 * that)).
constexpr int32_t kLengthCodes = 32;
constexpr uint32_t kLengthCodeFreqs[kLengthCodes] = {861, 609, 431, 304, 215, 152, 108, 76, 54, 38, 27,
                                                     19,  13,  10,  7,   5,   3,   2,   2,  1,  1,  1,
                                                     1,   1,   1,   1,   1,   1,   1,   1,  1,  1};
// The length-code model stops adapting once its total has reached this.
constexpr uint32_t kLengthModelLimit = 1u << 20;

// Huffman mode: rank code lengths 1..16, sent minus 1 in 4 bits.
constexpr int32_t kMaxRankCodeLength = 16;
constexpr int kRankLengthBits = 4;

// The writer follows the header's block structure only from the second stage
// on; the first stage always works on fixed 8 x 8 blocks.
bool writer_uses_quadtree(const EncoderState* s) { return s->stage >= 2 && s->split_depth > 0; }

void reset_ranks(int32_t* order, int32_t classes) {
  for (int32_t m = 0; m < classes; ++m) order[m] = m;
}

// Traversal of the blocks in coding order, shared by writer and reader. The
// visitor's split(context, cell) returns the block's split flag (the writer
// reads it from the cell, the reader decodes it and sets the cell);
// leaf(y, x, size, limit) handles a block that is not split.
template <typename Visitor>
struct BlockWalk {
  int32_t height;
  int32_t width;
  Array2D<uint8_t>* maps;  // [depth - 1], depths 1..4
  Visitor* visitor;

  void visit(int32_t y, int32_t x, int32_t size, int32_t limit, int32_t depth) {
    if (y >= height || x >= width) return;
    if (depth >= 1) {
      Array2D<uint8_t>& map = maps[depth - 1];
      const int32_t row = y >> (depth + 1);
      const int32_t col = x >> (depth + 1);
      // Neighbours already coded at this depth: above, above right (only
      // inside the parent's limit, beyond it the block comes later) and left.
      int32_t n = 0;
      if (row > 0) {
        n += map[row - 1][col] != 0;
        if (x + size < limit) n += map[row - 1][col + 1] != 0;
      }
      if (col > 0) n += map[row][col - 1] != 0;
      if (visitor->split(4 * (depth - 1) + n, &map[row][col])) {
        const int32_t h = size / 2;
        visit(y, x, h, limit, depth - 1);
        visit(y, x + h, h, limit, depth - 1);
        visit(y + h, x, h, limit, depth - 1);
        visit(y + h, x + h, h, std::min(width, x + size), depth - 1);
        return;
      }
    }
    visitor->leaf(y, x, size, limit);
  }
};

template <typename Visitor>
void walk_blocks(int32_t height, int32_t width, bool quadtree, Array2D<uint8_t>* maps, Visitor* visitor) {
  BlockWalk<Visitor> walk{height, width, maps, visitor};
  const int32_t size = quadtree ? 32 : 8;
  const int32_t depth = quadtree ? 4 : 0;
  for (int32_t y = 0; y < height; y += size)
    for (int32_t x = 0; x < width; x += size) walk.visit(y, x, size, width, depth);
}

// The writer's symbol of a leaf: its class's rank after the neighbours have
// been moved to the front.
int32_t block_rank(EncoderState* s, int32_t y, int32_t x, int32_t size, int32_t limit) {
  update_block_ranks(s->pixel_class, y, x, size, limit, s->class_order.data(), s->class_count);
  return s->class_order[s->pixel_class[y][x]];
}

// The reader's leaf: reorders the ranks like the writer, then gives the class
// of the decoded rank to the visible part of the block.
void assign_block_class(DecoderState* s, int32_t y, int32_t x, int32_t size, int32_t limit, int32_t rank) {
  const int32_t classes = s->class_count;
  int32_t* order = s->class_order.data();
  update_block_ranks(s->pixel_class, y, x, size, limit, order, classes);
  int32_t cls = 0;
  while (order[cls] != rank) ++cls;  // order is a permutation and rank < M
  const int32_t y_end = std::min(s->height, y + size);
  const int32_t x_end = std::min(s->width, x + size);
  for (int32_t yy = y; yy < y_end; ++yy)
    for (int32_t xx = x; xx < x_end; ++xx) s->pixel_class[yy][xx] = static_cast<int8_t>(cls);
}

// Statistics of one traversal of the encoder's maps.
struct SymbolCounter {
  EncoderState* s;
  int64_t rank_counts[kMaxClasses] = {};
  int64_t flags = 0;

  bool split(int32_t context, uint8_t* cell) {
    const int b = *cell != 0;
    ++s->split_counts[context][b];
    ++flags;
    return b;
  }
  void leaf(int32_t y, int32_t x, int32_t size, int32_t limit) { ++rank_counts[block_rank(s, y, x, size, limit)]; }
};

// Adaptive model of the rank length codes: after each code v the symbols
// below v lose half their weight and the others double, until the total
// reaches kLengthModelLimit.
struct LengthCodeModel {
  uint32_t freqs[kLengthCodes];
  uint32_t cum[kLengthCodes + 1];
};

void rebuild_cumulative(const uint32_t* freqs, int32_t n, uint32_t* cum) {
  cum[0] = 0;
  for (int32_t i = 0; i < n; ++i) cum[i + 1] = cum[i] + freqs[i];
}

void init_length_code_model(LengthCodeModel* m) {
  for (uint32_t& f : m->freqs) f = 1;
  rebuild_cumulative(m->freqs, kLengthCodes, m->cum);
}

void adapt_length_code_model(LengthCodeModel* m, int32_t v) {
  if (m->cum[kLengthCodes] >= kLengthModelLimit) return;
  for (int32_t i = 0; i < v; ++i) m->freqs[i] = std::max(1u, m->freqs[i] / 2);
  for (int32_t i = v; i < kLengthCodes; ++i) m->freqs[i] *= 2;
  rebuild_cumulative(m->freqs, kLengthCodes, m->cum);
}

// The rank model: M symbols with the frequencies of their length codes.
struct RankModel {
  uint32_t freqs[kMaxClasses];
  uint32_t cum[kMaxClasses + 1];
};

void build_rank_model(const int32_t* length_codes, int32_t classes, RankModel* m) {
  for (int32_t r = 0; r < classes; ++r) m->freqs[r] = kLengthCodeFreqs[length_codes[r]];
  rebuild_cumulative(m->freqs, classes, m->cum);
}

struct RangeEmitter {
  EncoderState* s;
  OutStream* out;
  const int32_t* split_choice;  // per context, index into kSplitProbabilities
  const RankModel* ranks;

  bool split(int32_t context, uint8_t* cell) {
    const int b = *cell != 0;
    const uint32_t f0 = kNotSplitFreqs[split_choice[context]];
    if (b) {
      range_encode(&s->coder, out, f0, kSplitTotal - f0, kSplitTotal);
    } else {
      range_encode(&s->coder, out, 0, f0, kSplitTotal);
    }
    return b;
  }
  void leaf(int32_t y, int32_t x, int32_t size, int32_t limit) {
    const int32_t r = block_rank(s, y, x, size, limit);
    range_encode(&s->coder, out, ranks->cum[r], ranks->freqs[r], ranks->cum[s->class_count]);
  }
};

struct RangeReader {
  DecoderState* s;
  InStream* in;
  const int32_t* split_choice;
  const RankModel* ranks;

  bool split(int32_t context, uint8_t* cell) {
    const uint32_t f0 = kNotSplitFreqs[split_choice[context]];
    const uint32_t q = range_decode_target(&s->coder, kSplitTotal);
    const bool b = q >= f0;
    if (b) {
      range_decode_advance(&s->coder, in, f0, kSplitTotal - f0);
      *cell = 1;
    } else {
      range_decode_advance(&s->coder, in, 0, f0);
    }
    return b;
  }
  void leaf(int32_t y, int32_t x, int32_t size, int32_t limit) {
    const int32_t r = range_decode_symbol(&s->coder, in, ranks->cum, s->class_count);
    assign_block_class(s, y, x, size, limit, r);
  }
};

struct HuffmanEmitter {
  EncoderState* s;
  OutStream* out;
  const VlcTable* table;

  bool split(int32_t, uint8_t* cell) {
    const int b = *cell != 0;
    write_bits(out, static_cast<uint32_t>(b), 1);
    return b;
  }
  void leaf(int32_t y, int32_t x, int32_t size, int32_t limit) {
    write_vlc_symbol(out, table, block_rank(s, y, x, size, limit));
  }
};

struct HuffmanReader {
  DecoderState* s;
  InStream* in;
  const VlcTable* table;

  bool split(int32_t, uint8_t* cell) {
    const bool b = read_bits(in, 1) != 0;
    if (b) *cell = 1;
    return b;
  }
  void leaf(int32_t y, int32_t x, int32_t size, int32_t limit) {
    assign_block_class(s, y, x, size, limit, read_vlc_symbol(in, table));
  }
};

int32_t put_class_map_range(OutStream* out, EncoderState* s, const SymbolCounter& counts, bool quadtree) {
  const int32_t classes = s->class_count;
  double bits = 0.0;
  int32_t split_choice[kSplitContexts] = {};
  if (quadtree) {
    for (int32_t c = 0; c < kSplitContexts; ++c) {
      const double n0 = static_cast<double>(s->split_counts[c][0]);
      const double n1 = static_cast<double>(s->split_counts[c][1]);
      // Strictly smaller wins: ties, and contexts without flags, keep the lower index.
      double best = 2147483647.0;
      for (int32_t j = 0; j < kSplitChoices; ++j) {
        const double p = kSplitProbabilities[j];
        const double cost = -n1 * std::log(p) - n0 * std::log(1.0 - p);
        if (cost < best) {
          best = cost;
          split_choice[c] = j;
        }
      }
      const double p = kSplitProbabilities[split_choice[c]];
      s->split_bits[c][0] = -std::log2(1.0 - p);
      s->split_bits[c][1] = -std::log2(p);
      bits += n0 * s->split_bits[c][0] + n1 * s->split_bits[c][1];
    }
  }

  int64_t leaves = 0;
  for (int32_t r = 0; r < classes; ++r) leaves += counts.rank_counts[r];
  int32_t length_codes[kMaxClasses];
  for (int32_t r = 0; r < classes; ++r) {
    int32_t f = kLengthCodes - 1;
    if (counts.rank_counts[r] > 0) {
      const double p = static_cast<double>(counts.rank_counts[r]) / static_cast<double>(leaves);
      f = static_cast<int32_t>(std::min<long>(std::lrint(-2.0 * std::log2(p)), kLengthCodes - 1));
    }
    length_codes[r] = f;
    s->rank_bits[r] = (f + 0.5) / 2.0;
    bits += static_cast<double>(counts.rank_counts[r]) * s->rank_bits[r];
  }
  // The estimate leaves out the models' own description.
  if (out == nullptr) return static_cast<int32_t>(std::lrint(bits));

  if (quadtree)
    for (int32_t c = 0; c < kSplitContexts; ++c)
      range_encode(&s->coder, out, static_cast<uint32_t>(split_choice[c]), 1, kSplitChoices);
  LengthCodeModel lengths;
  init_length_code_model(&lengths);
  for (int32_t r = 0; r < classes; ++r) {
    const int32_t f = length_codes[r];
    range_encode(&s->coder, out, lengths.cum[f], lengths.freqs[f], lengths.cum[kLengthCodes]);
    adapt_length_code_model(&lengths, f);
  }
  RankModel ranks;
  build_rank_model(length_codes, classes, &ranks);

  reset_ranks(s->class_order.data(), classes);
  RangeEmitter emitter{s, out, split_choice, &ranks};
  walk_blocks(s->height, s->width, quadtree, s->split_maps, &emitter);
  return static_cast<int32_t>(take_section_bits(&s->coder));
}

int32_t put_class_map_huffman(OutStream* out, EncoderState* s, const SymbolCounter& counts, bool quadtree) {
  const int32_t classes = s->class_count;
  VlcTable table;
  create_vlc_table(&table, classes, kMaxRankCodeLength);
  uint32_t freqs[kMaxClasses];
  // Counts above 2^32 cannot occur: a 65535 x 65535 image has fewer than 2^30 leaves.
  for (int32_t r = 0; r < classes; ++r) freqs[r] = static_cast<uint32_t>(counts.rank_counts[r]);
  huffman_code_lengths(freqs, classes, kMaxRankCodeLength, table.lengths.data());
  assign_canonical_codes(&table);

  int64_t bits = counts.flags;
  for (int32_t r = 0; r < classes; ++r) bits += counts.rank_counts[r] * table.lengths[r];
  if (out == nullptr) {
    for (int32_t r = 0; r < classes; ++r) s->rank_bits[r] = table.lengths[r];
    return static_cast<int32_t>(bits);
  }

  // A single class has the code length 0, which the field cannot hold: it is
  // sent as one field 0 and its blocks carry no bits.
  for (int32_t r = 0; r < classes; ++r)
    write_bits(out, static_cast<uint32_t>(std::max(table.lengths[r] - 1, 0)), kRankLengthBits);
  reset_ranks(s->class_order.data(), classes);
  HuffmanEmitter emitter{s, out, &table};
  walk_blocks(s->height, s->width, quadtree, s->split_maps, &emitter);
  return static_cast<int32_t>(kRankLengthBits * classes + bits);
}

}  // namespace

int32_t put_class_map(OutStream* out, EncoderState* s) {
  const bool quadtree = writer_uses_quadtree(s);
  std::memset(s->split_counts, 0, sizeof s->split_counts);
  reset_ranks(s->class_order.data(), s->class_count);
  SymbolCounter counter{s};
  walk_blocks(s->height, s->width, quadtree, s->split_maps, &counter);
  return s->huffman_mode ? put_class_map_huffman(out, s, counter, quadtree)
                         : put_class_map_range(out, s, counter, quadtree);
}

void get_class_map(InStream* in, DecoderState* s) {
  const bool quadtree = s->split_depth > 0;
  const int32_t classes = s->class_count;
  reset_ranks(s->class_order.data(), classes);

  if (s->huffman_mode) {
    VlcTable table;
    create_vlc_table(&table, classes, kMaxRankCodeLength);
    for (int32_t r = 0; r < classes; ++r)
      table.lengths[r] = static_cast<int32_t>(read_bits(in, kRankLengthBits)) + 1;
    // A single class: the field is ignored and a one-symbol table reads no bits.
    if (classes == 1) table.lengths[0] = 0;
    assign_canonical_codes(&table);
    HuffmanReader reader{s, in, &table};
    walk_blocks(s->height, s->width, quadtree, s->split_maps, &reader);
    return;
  }

  int32_t split_choice[kSplitContexts] = {};
  if (quadtree)
    for (int32_t c = 0; c < kSplitContexts; ++c)
      split_choice[c] = static_cast<int32_t>(range_decode_uniform(&s->coder, in, kSplitChoices));
  LengthCodeModel lengths;
  init_length_code_model(&lengths);
  int32_t length_codes[kMaxClasses];
  for (int32_t r = 0; r < classes; ++r) {
    length_codes[r] = range_decode_symbol(&s->coder, in, lengths.cum, kLengthCodes);
    adapt_length_code_model(&lengths, length_codes[r]);
  }
  RankModel ranks;
  build_rank_model(length_codes, classes, &ranks);
  RangeReader reader{s, in, split_choice, &ranks};
  walk_blocks(s->height, s->width, quadtree, s->split_maps, &reader);
}

}  // namespace vexa
