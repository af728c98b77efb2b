// The adaptive models of the deep sections and the section coder, each
// against a plain reference written from what the model promises: the bit
// helpers against plain arithmetic, the models' adaptation against a
// step-by-step account of it, and the decoder's fast paths (the shifted bit
// decision, the power-of-two uniform value, the symbol by products) against
// the general range decoder's divisions. The deep encoder and decoder share
// one walk, so a fault here would still round-trip.
#include "format/adaptive_coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/bits.h"
#include "common/range_coder.h"
#include "format/deep_symbols.h"
#include "test_util.h"

using namespace vexa;

namespace {

TEST(BitHelpers, AgreeWithPlainArithmetic) {
  struct Case {
    uint32_t v;
    int32_t length, zeros;
  };
  const Case cases[] = {{0, 0, 32},           {1, 1, 0},           {2, 2, 1},          {3, 2, 0},
                        {4, 3, 2},            {255, 8, 0},         {256, 9, 8},        {0x80000000u, 32, 31},
                        {0xFFFFFFFFu, 32, 0}, {0x00010000u, 17, 16}, {0x00FF0000u, 24, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(bit_length(c.v), c.length);
    EXPECT_EQ(trailing_zeros(c.v), c.zeros);
  }
  // bit_length is the count of halvings to reach 0.
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    const uint32_t v = rng() >> (rng() % 32);
    int32_t halvings = 0;
    for (uint32_t t = v; t != 0; t >>= 1) ++halvings;
    EXPECT_EQ(bit_length(v), halvings) << v;
  }
}

TEST(BitHelpers, HighProductsMatchTheirPlainVersions) {
  const uint64_t edges[] = {0, 1, 2, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ABCDEFull, ~uint64_t{0},
                            ~uint64_t{0} - 1, uint64_t{1} << 63};
  std::vector<uint64_t> values(std::begin(edges), std::end(edges));
  std::mt19937_64 rng(5);
  for (int i = 0; i < 500; ++i) values.push_back(rng() >> (rng() % 64));
  for (uint64_t a : values)
    for (uint64_t b : {values[static_cast<size_t>(a % values.size())], ~uint64_t{0}, uint64_t{3}, a}) {
      EXPECT_EQ(multiply_high(a, b), multiply_high_plain(a, b)) << a << " * " << b;
      const uint32_t b32 = static_cast<uint32_t>(b);
      EXPECT_EQ(multiply_shift32(a, b32), multiply_shift32_plain(a, b32)) << a << " * " << b32;
    }
  // Worked values: (2^64 - 1)^2 / 2^64 = 2^64 - 2; (2^64 - 1) (2^32 - 1) / 2^32.
  EXPECT_EQ(multiply_high_plain(~uint64_t{0}, ~uint64_t{0}), ~uint64_t{0} - 1);
  EXPECT_EQ(multiply_shift32_plain(~uint64_t{0}, 0xFFFFFFFFu), 0xFFFFFFFEFFFFFFFFull);
  EXPECT_EQ(multiply_high_plain(uint64_t{1} << 32, uint64_t{1} << 32), 1u);
}

// The binary model as its description reads: the k-th update (from 0) moves
// the probability by 1 / 2^j of the way, j the number of bits of k + 1 and at
// most 8, then keeps it in 32..65504.
struct PlainBitModel {
  double zero = 32768;
  int32_t updates = 0;
  void update(int bit) {
    int32_t j = 0;
    for (int32_t t = updates + 1; t > 0; t /= 2) ++j;
    j = std::min(j, 8);
    const double step = std::floor((bit ? zero : 65536 - zero) / (1 << j));
    zero = bit ? zero - step : zero + step;
    zero = std::min(std::max(zero, 32.0), 65504.0);
    ++updates;
  }
};

TEST(BitModel, AdaptsAsDescribed) {
  struct Case {
    const char* name;
    int (*bit)(std::mt19937*, int32_t);
  };
  const Case cases[] = {
      {"zeros", [](std::mt19937*, int32_t) { return 0; }},
      {"ones", [](std::mt19937*, int32_t) { return 1; }},
      {"alternating", [](std::mt19937*, int32_t i) { return i & 1; }},
      {"mostly ones", [](std::mt19937* r, int32_t) { return static_cast<int>((*r)() % 10 != 0); }},
      {"even", [](std::mt19937* r, int32_t) { return static_cast<int>((*r)() & 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    BitModel m;
    PlainBitModel plain;
    for (int32_t i = 0; i < 3000; ++i) {
      const int bit = c.bit(&rng, i);
      update_bit_model(&m, bit);
      plain.update(bit);
      ASSERT_EQ(m.zero, static_cast<uint32_t>(plain.zero)) << "update " << i;
    }
  }
  // The first steps: 1/2, then 1/4 twice, then 1/8 four times.
  BitModel m;
  const uint32_t expected[] = {49152, 53248, 56320, 57472, 58480, 59362, 60133};
  for (uint32_t e : expected) {
    update_bit_model(&m, 0);
    EXPECT_EQ(m.zero, e);
  }
}

// The symbol model as described: counts grow by 32 per coded symbol; when the
// total passes 65536 every count is halved, rounded up; the reciprocal is
// floor((2^32 - 1) / total).
TEST(SymbolModel, CountsHalveAndTheReciprocalFollows) {
  for (int32_t size : {1, 2, 5, kMaxSymbols}) {
    SCOPED_TRACE(size);
    SymbolModel m;
    init_symbol_model(&m, size);
    std::vector<uint64_t> counts(static_cast<size_t>(size), 1);
    std::mt19937 rng(static_cast<uint32_t>(size));
    for (int32_t i = 0; i < 20000; ++i) {
      // Skewed towards symbol 0, so that one count runs high.
      const int32_t s = rng() % 4 == 0 ? static_cast<int32_t>(rng() % size) : 0;
      update_symbol_model(&m, s);
      counts[static_cast<size_t>(s)] += 32;
      uint64_t total = 0;
      for (uint64_t c : counts) total += c;
      if (total > 65536) {
        total = 0;
        for (uint64_t& c : counts) total += c = (c + 1) / 2;
      }
      ASSERT_EQ(m.total, total) << i;
      ASSERT_LE(m.total, kSymbolTotalLimit);
      for (int32_t k = 0; k < size; ++k) ASSERT_EQ(m.count[k], counts[static_cast<size_t>(k)]) << i;
      ASSERT_EQ(m.reciprocal, 0xFFFFFFFFu / total);
    }
  }
}

// Symbols beyond what the model's reciprocal unit can promise: the unit is
// at most range / total and loses less than range / 2^32 + 1.
TEST(SymbolModel, UnitStaysInsideTheRange) {
  std::mt19937_64 rng(11);
  for (uint32_t total : {1u, 2u, 3u, 255u, 4097u, 65535u, 65536u}) {
    SymbolModel m;
    init_symbol_model(&m, 1);
    set_model_total(&m, total);
    for (int i = 0; i < 200; ++i) {
      const uint64_t range = (uint64_t{1} << 48) + (rng() >> 16) * (1 + rng() % 255);
      const uint64_t unit = model_unit(range, &m);
      EXPECT_LE(unit * total, range) << total;
      EXPECT_LE(range / total - unit, range / (uint64_t{1} << 32) + 1) << total;
    }
  }
}

// One coded value of a random section: a decision, a uniform value or a symbol.
struct Operation {
  int kind;        // 0 bit, 1 uniform, 2 symbol
  int32_t model;   // which bit or symbol model
  uint32_t n;      // uniform: the number of values
  int32_t value;
};

std::vector<Operation> random_operations(uint32_t seed, int32_t count, int32_t symbol_models) {
  std::mt19937 rng(seed);
  std::vector<Operation> ops;
  for (int32_t i = 0; i < count; ++i) {
    Operation op{static_cast<int>(rng() % 3), static_cast<int32_t>(rng() % 4), 1, 0};
    if (op.kind == 0) {
      op.value = rng() % 8 < static_cast<uint32_t>(op.model + 1) ? 1 : 0;
    } else if (op.kind == 1) {
      const uint32_t sizes[] = {1, 2, 3, 7, 8, 256, 1000, 1u << 12, 1u << 16, 65535};
      op.n = sizes[rng() % 10];
      op.value = static_cast<int32_t>(rng() % op.n);
    } else {
      op.model = static_cast<int32_t>(rng() % symbol_models);
      op.value = static_cast<int32_t>(std::min<uint32_t>(rng() % 6, rng() % kMaxSymbols));
    }
    ops.push_back(op);
  }
  return ops;
}

struct Models {
  BitModel bits[4];
  SymbolModel symbols[3];
  Models() {
    for (SymbolModel& m : symbols) init_symbol_model(&m, kMaxSymbols);
  }
};

std::vector<uint8_t> encode_operations(const std::vector<Operation>& ops) {
  OutStream out;
  out.coder = create_range_encoder();
  SectionEncoder enc{&out};
  Models m;
  for (const Operation& op : ops) {
    if (op.kind == 0) enc.bit(&m.bits[op.model], op.value);
    if (op.kind == 1) enc.uniform(op.value, op.n);
    if (op.kind == 2) enc.symbol(&m.symbols[op.model], op.value);
  }
  range_encoder_finish(&out.coder, &out);
  return out.bytes;
}

// The general decoder: every value by a division of the range, as
// range_coder.cpp decodes any model.
std::vector<int32_t> decode_plainly(const std::vector<uint8_t>& bytes, const std::vector<Operation>& ops) {
  InStream in = stream_over(bytes);
  range_decoder_start(&in.coder, &in);
  Models m;
  std::vector<int32_t> values;
  for (const Operation& op : ops) {
    if (op.kind == 0) {
      BitModel* b = &m.bits[op.model];
      const uint32_t q = range_decode_target(&in.coder, kProbabilityOne);
      const int32_t bit = q >= b->zero;
      range_decode_advance(&in.coder, &in, bit ? b->zero : 0, bit ? kProbabilityOne - b->zero : b->zero);
      update_bit_model(b, bit);
      values.push_back(bit);
    } else if (op.kind == 1) {
      values.push_back(static_cast<int32_t>(range_decode_uniform(&in.coder, &in, op.n)));
    } else {
      SymbolModel* s = &m.symbols[op.model];
      // The unit the encoder scaled by, and the symbol whose interval holds
      // the offset divided by it.
      const uint64_t unit = model_unit(in.coder.range, s);
      const uint64_t q = (in.coder.code - in.coder.low) / unit;
      uint32_t cum = 0;
      int32_t k = 0;
      while (cum + s->count[k] <= q) cum += s->count[k++];
      in.coder.range = unit;
      range_decode_advance(&in.coder, &in, cum, s->count[k]);
      update_symbol_model(s, k);
      values.push_back(k);
    }
  }
  return values;
}

std::vector<int32_t> decode_by_section_decoder(const std::vector<uint8_t>& bytes, const std::vector<Operation>& ops) {
  InStream in = stream_over(bytes);
  range_decoder_start(&in.coder, &in);
  SectionDecoder dec{pixel_decoder_of(&in)};
  Models m;
  std::vector<int32_t> values;
  for (const Operation& op : ops) {
    if (op.kind == 0) values.push_back(dec.bit(&m.bits[op.model], 0));
    if (op.kind == 1) values.push_back(dec.uniform(0, op.n));
    if (op.kind == 2) values.push_back(dec.symbol(&m.symbols[op.model], 0));
  }
  store_pixel_decoder(dec.d, &in);
  EXPECT_LE(in.pos, in.size);
  return values;
}

TEST(SectionCoder, FastPathsDecodeWhatThePlainDecoderDoes) {
  struct Case {
    const char* name;
    uint32_t seed;
    int32_t count;
    int32_t symbol_models;
  };
  const Case cases[] = {
      {"one value", 1, 1, 1},
      {"short", 2, 20, 3},
      {"long, one symbol model (its counts halve)", 3, 20000, 1},
      {"long, three symbol models", 4, 12000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Operation> ops = random_operations(c.seed, c.count, c.symbol_models);
    std::vector<int32_t> expected;
    for (const Operation& op : ops) expected.push_back(op.value);
    const std::vector<uint8_t> bytes = encode_operations(ops);
    EXPECT_EQ(decode_plainly(bytes, ops), expected);
    EXPECT_EQ(decode_by_section_decoder(bytes, ops), expected);
  }
}

TEST(SectionCoder, TruncatedSectionsAreRefused) {
  const std::vector<Operation> ops = random_operations(9, 3000, 3);
  std::vector<uint8_t> bytes = encode_operations(ops);
  for (size_t keep : {size_t{0}, size_t{4}, bytes.size() / 2, bytes.size() - 9}) {
    SCOPED_TRACE(keep);
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_NE(failure_message([&] { decode_by_section_decoder(cut, ops); }), "");
  }
}

// The activity levels: 0..3 alone, then two per octave, the first from each
// power of two, the second from 1.5 times it; level_floor is each level's
// least activity.
TEST(DeepSymbols, ActivityLevelsSplitEachOctaveInTwo) {
  struct Case {
    uint32_t activity;
    int32_t level;
  };
  const Case cases[] = {{0, 0},   {1, 1},   {2, 2},   {3, 3},   {4, 4},   {5, 4},          {6, 5},
                        {7, 5},   {8, 6},   {11, 6},  {12, 7},  {15, 7},  {16, 8},         {24, 9},
                        {1u << 19, 38}, {(1u << 19) + (1u << 18), 39}, {1u << 20, 39}, {0xFFFFFFFFu, 39}};
  for (const Case& c : cases) EXPECT_EQ(activity_level(c.activity), c.level) << c.activity;
  for (int32_t level = 0; level < kActivityLevels; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(activity_level(level_floor(level)), level);
    if (level > 0) {
      EXPECT_EQ(activity_level(level_floor(level) - 1), level - 1);
    }
  }
  // Levels never fall as the activity grows.
  int32_t last = 0;
  for (uint32_t a = 0; a < (1u << 21); a += 1 + a / 64) {
    ASSERT_GE(activity_level(a), last) << a;
    last = activity_level(a);
  }
}

// Ranks of an octave model centred at c: c, c + 1, c - 1, c + 2, c - 2, ...
// and rank_octave undoes octave_rank.
TEST(DeepSymbols, OctaveRanksRunOutwardsFromTheCentre) {
  EXPECT_EQ(octave_rank(3, 3), 0);
  EXPECT_EQ(octave_rank(4, 3), 1);
  EXPECT_EQ(octave_rank(2, 3), 2);
  EXPECT_EQ(octave_rank(5, 3), 3);
  EXPECT_EQ(octave_rank(0, 3), 6);
  EXPECT_EQ(octave_rank(7, 3), 7);
  EXPECT_EQ(octave_rank(8, 3), 9);
  for (int32_t c = 0; c <= 8; ++c) {
    std::vector<bool> taken(64, false);
    for (int32_t n = 0; n <= 16; ++n) {
      const int32_t r = octave_rank(n, c);
      ASSERT_GE(r, 0);
      ASSERT_LT(r, 64);
      EXPECT_FALSE(taken[static_cast<size_t>(r)]) << "c " << c << " n " << n;
      taken[static_cast<size_t>(r)] = true;
      EXPECT_EQ(rank_octave(r, c), n) << "c " << c;
      // Nearer octaves rank first.
      if (n > 0 && n - 1 >= c) {
        EXPECT_LT(octave_rank(n - 1, c), r);
      }
      if (n < c) {
        EXPECT_GT(r, octave_rank(n + 1, c));
      }
    }
  }
}

}  // namespace
