#include "format/class_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/huffman.h"
#include "common/range_coder.h"

namespace vexa {

namespace {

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

// Traversal of the blocks in coding order, shared by writer and reader. The
// visitor's split(context, cell) returns the block's split flag (the writer
// reads it from the cell, the reader decodes it and sets the cell);
// leaf(y, x, size, limit) handles a block that is not split.
template <typename Visitor, typename Map>
struct BlockWalk {
  int32_t height;
  int32_t width;
  Map* maps;  // [depth - 1], depths 1..4
  Visitor* visitor;

  void visit(int32_t y, int32_t x, int32_t size, int32_t limit, int32_t depth) {
    if (y >= height || x >= width) return;
    if (depth >= 1) {
      Map& map = maps[depth - 1];
      auto* cell = &map[y >> (depth + 1)][x >> (depth + 1)];
      if (visitor->split(split_context(map, depth, y, x, size, limit), cell)) {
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

// The encoder's maps are only read; the reader's are filled as the flags are
// decoded.
template <typename Visitor, typename Map>
void walk_blocks(int32_t height, int32_t width, bool quadtree, Map* maps, Visitor* visitor) {
  BlockWalk<Visitor, Map> walk{height, width, maps, visitor};
  const int32_t size = quadtree ? 32 : 8;
  const int32_t depth = quadtree ? 4 : 0;
  for (int32_t y = 0; y < height; y += size)
    for (int32_t x = 0; x < width; x += size) walk.visit(y, x, size, width, depth);
}

// The move-to-front table of one traversal: ranks[m] is the rank of class m.
struct RankTable {
  int32_t ranks[kMaxClasses];
};

void reset_ranks(RankTable* t, int32_t classes) {
  for (int32_t m = 0; m < classes; ++m) t->ranks[m] = m;
}

// The writer's symbol of a leaf: its class's rank after the neighbours have
// been moved to the front.
int32_t block_rank(const EncoderState* s, RankTable* t, int32_t y, int32_t x, int32_t size, int32_t limit) {
  update_block_ranks(s->pixel_class, y, x, size, limit, t->ranks, s->params.class_count);
  return t->ranks[s->pixel_class[y][x]];
}

// The reader's move-to-front table, both ways: rank_of[m] is the rank of
// class m, class_of[r] the class of rank r. Moving a class to the front costs
// its rank, not M.
struct RankList {
  int8_t rank_of[kMaxClasses];
  int8_t class_of[kMaxClasses];
};

void reset_rank_list(RankList* t, int32_t classes) {
  for (int32_t m = 0; m < classes; ++m) t->rank_of[m] = t->class_of[m] = static_cast<int8_t>(m);
}

void move_to_front(RankList* t, int32_t c) {
  int32_t r = t->rank_of[c];
  for (; r > 0; --r) {
    const int8_t d = t->class_of[r - 1];
    t->class_of[r] = d;
    t->rank_of[d] = static_cast<int8_t>(r);
  }
  t->class_of[0] = static_cast<int8_t>(c);
  t->rank_of[c] = 0;
}

// The reader's leaf: the neighbours moved to the front as the writer moves
// them, then the class of the decoded rank for the visible part of the block.
void assign_block_class(DecoderState* s, RankList* t, int32_t y, int32_t x, int32_t size, int32_t limit,
                        int32_t rank) {
  int32_t list[3];
  block_rank_neighbours([s](int32_t yy, int32_t xx) { return s->class_at(yy, xx); }, y, x, size, limit, list);
  for (int e = 2; e >= 0; --e) move_to_front(t, list[e]);
  set_block_class(s, y, x, size, t->class_of[rank]);  // rank < M
}

// Statistics of one traversal of the encoder's maps.
struct SymbolCounter {
  const EncoderState* s;
  RankTable ranks;
  int64_t (*split_counts)[2];
  int64_t rank_counts[kMaxClasses] = {};
  int64_t flags = 0;

  bool split(int32_t context, const uint8_t* cell) {
    const int b = *cell != 0;
    ++split_counts[context][b];
    ++flags;
    return b;
  }
  void leaf(int32_t y, int32_t x, int32_t size, int32_t limit) {
    ++rank_counts[block_rank(s, &ranks, y, x, size, limit)];
  }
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
  const EncoderState* s;
  OutStream* out;
  RankTable ranks;
  const int32_t* split_choice;  // per context, index into kSplitProbabilities
  const RankModel* model;

  bool split(int32_t context, const uint8_t* cell) {
    const int b = *cell != 0;
    const uint32_t f0 = kNotSplitFreqs[split_choice[context]];
    if (b) {
      range_encode(&out->coder, out, f0, kSplitTotal - f0, kSplitTotal);
    } else {
      range_encode(&out->coder, out, 0, f0, kSplitTotal);
    }
    return b;
  }
  void leaf(int32_t y, int32_t x, int32_t size, int32_t limit) {
    const int32_t r = block_rank(s, &ranks, y, x, size, limit);
    range_encode(&out->coder, out, model->cum[r], model->freqs[r], model->cum[s->params.class_count]);
  }
};

struct RangeReader {
  DecoderState* s;
  InStream* in;
  RankList ranks;
  const int32_t* split_choice;
  const RankModel* model;

  bool split(int32_t context, uint8_t* cell) {
    const uint32_t f0 = kNotSplitFreqs[split_choice[context]];
    const uint32_t q = range_decode_target(&in->coder, kSplitTotal);
    const bool b = q >= f0;
    if (b) {
      range_decode_advance(&in->coder, in, f0, kSplitTotal - f0);
      *cell = 1;
    } else {
      range_decode_advance(&in->coder, in, 0, f0);
    }
    return b;
  }
  void leaf(int32_t y, int32_t x, int32_t size, int32_t limit) {
    const int32_t r = range_decode_symbol(&in->coder, in, model->cum, s->params.class_count);
    assign_block_class(s, &ranks, y, x, size, limit, r);
  }
};

struct HuffmanEmitter {
  const EncoderState* s;
  OutStream* out;
  RankTable ranks;
  const VlcTable* table;

  bool split(int32_t, const uint8_t* cell) {
    const int b = *cell != 0;
    write_bits(out, static_cast<uint32_t>(b), 1);
    return b;
  }
  void leaf(int32_t y, int32_t x, int32_t size, int32_t limit) {
    write_vlc_symbol(out, table, block_rank(s, &ranks, y, x, size, limit));
  }
};

struct HuffmanReader {
  DecoderState* s;
  InStream* in;
  RankList ranks;
  const VlcTable* table;

  bool split(int32_t, uint8_t* cell) {
    const bool b = read_bits(in, 1) != 0;
    if (b) *cell = 1;
    return b;
  }
  void leaf(int32_t y, int32_t x, int32_t size, int32_t limit) {
    assign_block_class(s, &ranks, y, x, size, limit, read_vlc_symbol(in, table));
  }
};

// The split model of each context: the table index that codes its counted
// flags in the fewest bits (strictly fewer wins, so ties and contexts without
// flags keep the lower index).
void choose_split_models(ClassMapChoice* choice) {
  for (int32_t c = 0; c < kSplitContexts; ++c) {
    const double n0 = static_cast<double>(choice->split_counts[c][0]);
    const double n1 = static_cast<double>(choice->split_counts[c][1]);
    double best = 2147483647.0;
    for (int32_t j = 0; j < kSplitChoices; ++j) {
      const double p = kSplitProbabilities[j];
      const double cost = -n1 * std::log(p) - n0 * std::log(1.0 - p);
      if (cost < best) {
        best = cost;
        choice->split_choice[c] = j;
      }
    }
  }
}

// The length code of each rank from its share of the leaves.
void choose_rank_codes(const SymbolCounter& counts, int32_t classes, ClassMapChoice* choice) {
  int64_t leaves = 0;
  for (int32_t r = 0; r < classes; ++r) leaves += counts.rank_counts[r];
  for (int32_t r = 0; r < classes; ++r) {
    int32_t f = kLengthCodes - 1;
    if (counts.rank_counts[r] > 0) {
      const double p = static_cast<double>(counts.rank_counts[r]) / static_cast<double>(leaves);
      f = static_cast<int32_t>(std::min<long>(std::lrint(-2.0 * std::log2(p)), kLengthCodes - 1));
    }
    choice->rank_codes[r] = f;
  }
}

int64_t put_class_map_range(OutStream* out, const EncoderState* s, const SymbolCounter& counts, bool quadtree,
                            ClassMapChoice* choice) {
  const int32_t classes = s->params.class_count;
  if (quadtree) choose_split_models(choice);
  choose_rank_codes(counts, classes, choice);
  if (out == nullptr) {
    // The estimate leaves out the models' own description.
    double split_bits[kSplitContexts][2];
    double rank_bits[kMaxClasses];
    class_map_symbol_costs(*choice, classes, false, split_bits, rank_bits);
    double bits = 0.0;
    if (quadtree)
      for (int32_t c = 0; c < kSplitContexts; ++c)
        bits += static_cast<double>(choice->split_counts[c][0]) * split_bits[c][0] +
                static_cast<double>(choice->split_counts[c][1]) * split_bits[c][1];
    for (int32_t r = 0; r < classes; ++r) bits += static_cast<double>(counts.rank_counts[r]) * rank_bits[r];
    return std::llrint(bits);
  }

  if (quadtree)
    for (int32_t c = 0; c < kSplitContexts; ++c)
      range_encode(&out->coder, out, static_cast<uint32_t>(choice->split_choice[c]), 1, kSplitChoices);
  LengthCodeModel lengths;
  init_length_code_model(&lengths);
  for (int32_t r = 0; r < classes; ++r) {
    const int32_t f = choice->rank_codes[r];
    range_encode(&out->coder, out, lengths.cum[f], lengths.freqs[f], lengths.cum[kLengthCodes]);
    adapt_length_code_model(&lengths, f);
  }
  RankModel model;
  build_rank_model(choice->rank_codes, classes, &model);

  RangeEmitter emitter{s, out, {}, choice->split_choice, &model};
  reset_ranks(&emitter.ranks, classes);
  walk_blocks(s->params.height, s->params.width, quadtree, s->split_maps, &emitter);
  return static_cast<int64_t>(take_section_bits(&out->coder));
}

int64_t put_class_map_huffman(OutStream* out, const EncoderState* s, const SymbolCounter& counts, bool quadtree,
                              ClassMapChoice* choice) {
  const int32_t classes = s->params.class_count;
  VlcTable table;
  create_vlc_table(&table, classes, kMaxRankCodeLength);
  uint32_t freqs[kMaxClasses];
  // Counts above 2^32 cannot occur: a 65535 x 65535 image has fewer than 2^30 leaves.
  for (int32_t r = 0; r < classes; ++r) freqs[r] = static_cast<uint32_t>(counts.rank_counts[r]);
  huffman_code_lengths(freqs, classes, kMaxRankCodeLength, table.lengths.data());
  assign_canonical_codes(&table);
  for (int32_t r = 0; r < classes; ++r) choice->rank_codes[r] = table.lengths[r];

  int64_t bits = counts.flags;
  for (int32_t r = 0; r < classes; ++r) bits += counts.rank_counts[r] * table.lengths[r];
  if (out == nullptr) return bits;

  // A single class has the code length 0, which the field cannot hold: it is
  // sent as one field 0 and its blocks carry no bits.
  for (int32_t r = 0; r < classes; ++r)
    write_bits(out, static_cast<uint32_t>(std::max(table.lengths[r] - 1, 0)), kRankLengthBits);
  HuffmanEmitter emitter{s, out, {}, &table};
  reset_ranks(&emitter.ranks, classes);
  walk_blocks(s->params.height, s->params.width, quadtree, s->split_maps, &emitter);
  return kRankLengthBits * classes + bits;
}

}  // namespace

void class_map_symbol_costs(const ClassMapChoice& choice, int32_t classes, bool huffman,
                            double split_bits[kSplitContexts][2], double* rank_bits) {
  if (huffman) {
    // Split flags are plain bits; ranks cost their code lengths.
    for (int32_t c = 0; c < kSplitContexts; ++c) split_bits[c][0] = split_bits[c][1] = 1.0;
    for (int32_t r = 0; r < classes; ++r) rank_bits[r] = choice.rank_codes[r];
    return;
  }
  for (int32_t c = 0; c < kSplitContexts; ++c) {
    const double p = kSplitProbabilities[choice.split_choice[c]];
    split_bits[c][0] = -std::log2(1.0 - p);
    split_bits[c][1] = -std::log2(p);
  }
  for (int32_t r = 0; r < classes; ++r) rank_bits[r] = (choice.rank_codes[r] + 0.5) / 2.0;
}

int64_t put_class_map(OutStream* out, const EncoderState* s, bool quadtree, ClassMapChoice* choice) {
  *choice = ClassMapChoice{};
  choice->quadtree = quadtree;
  SymbolCounter counter{s, {}, choice->split_counts};
  reset_ranks(&counter.ranks, s->params.class_count);
  walk_blocks(s->params.height, s->params.width, quadtree, s->split_maps, &counter);
  return s->params.huffman_mode ? put_class_map_huffman(out, s, counter, quadtree, choice)
                         : put_class_map_range(out, s, counter, quadtree, choice);
}

void get_class_map(InStream* in, DecoderState* s) {
  const bool quadtree = has_quadtree(s->params.split_depth);
  const int32_t classes = s->params.class_count;

  if (s->params.huffman_mode) {
    VlcTable table;
    create_vlc_table(&table, classes, kMaxRankCodeLength);
    for (int32_t r = 0; r < classes; ++r)
      table.lengths[r] = static_cast<int32_t>(read_bits(in, kRankLengthBits)) + 1;
    // A single class: the field is ignored and a one-symbol table reads no bits.
    if (classes == 1) table.lengths[0] = 0;
    assign_canonical_codes(&table);
    HuffmanReader reader{s, in, {}, &table};
    reset_rank_list(&reader.ranks, classes);
    walk_blocks(s->params.height, s->params.width, quadtree, s->split_maps, &reader);
    return;
  }

  int32_t split_choice[kSplitContexts] = {};
  if (quadtree)
    for (int32_t c = 0; c < kSplitContexts; ++c)
      split_choice[c] = static_cast<int32_t>(range_decode_uniform(&in->coder, in, kSplitChoices));
  LengthCodeModel lengths;
  init_length_code_model(&lengths);
  int32_t length_codes[kMaxClasses];
  for (int32_t r = 0; r < classes; ++r) {
    length_codes[r] = range_decode_symbol(&in->coder, in, lengths.cum, kLengthCodes);
    adapt_length_code_model(&lengths, length_codes[r]);
  }
  RankModel model;
  build_rank_model(length_codes, classes, &model);
  RangeReader reader{s, in, {}, split_choice, &model};
  reset_rank_list(&reader.ranks, classes);
  walk_blocks(s->params.height, s->params.width, quadtree, s->split_maps, &reader);
}

void set_block_class(DecoderState* s, int32_t y, int32_t x, int32_t size, int32_t cls) {
  const int32_t y_end = std::min(s->params.height, y + size), x_end = std::min(s->params.width, x + size);
  if (size >= 8) {
    // Whole cells (the image sides are multiples of 8).
    for (int32_t yy = y; yy < y_end; yy += 8)
      for (int32_t xx = x; xx < x_end; xx += 8) s->class_cells[yy >> 3][xx >> 3] = static_cast<uint32_t>(cls);
    return;
  }
  // Within one cell, which holds its 16 classes of 2 x 2 pixels from now on.
  uint32_t& cell = s->class_cells[y >> 3][x >> 3];
  if (cell < DecoderState::kMixedCell) {
    const size_t fine = s->fine_classes.size() / 16;
    s->fine_classes.resize(s->fine_classes.size() + 16, static_cast<int8_t>(cell));
    cell = DecoderState::kMixedCell + static_cast<uint32_t>(fine);
  }
  int8_t* fine = s->fine_classes.data() + 16 * static_cast<size_t>(cell - DecoderState::kMixedCell);
  for (int32_t yy = y; yy < y_end; yy += 2)
    for (int32_t xx = x; xx < x_end; xx += 2) fine[4 * ((yy >> 1) & 3) + ((xx >> 1) & 3)] = static_cast<int8_t>(cls);
}

void class_row(const DecoderState* s, int32_t y, int8_t* classes) {
  const uint32_t* cells = s->class_cells[y >> 3];
  for (int32_t c = 0; c < s->params.width / 8; ++c, classes += 4) {
    if (cells[c] < DecoderState::kMixedCell) {
      std::fill(classes, classes + 4, static_cast<int8_t>(cells[c]));
    } else {
      const int8_t* fine = s->fine_classes.data() + 16 * static_cast<size_t>(cells[c] - DecoderState::kMixedCell);
      std::copy(fine + 4 * ((y >> 1) & 3), fine + 4 * ((y >> 1) & 3) + 4, classes);
    }
  }
}

}  // namespace vexa
