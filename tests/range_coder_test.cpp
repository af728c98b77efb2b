#include "common/range_coder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/pixel_range_decoder.h"
#include "test_util.h"

using namespace vexa;

namespace {

// A frequency table and its cumulative form (cum[count] = total).
struct Table {
  std::vector<uint32_t> cum;
  int32_t count() const { return static_cast<int32_t>(cum.size()) - 1; }
};

Table table_of(const std::vector<uint32_t>& freqs) {
  Table t;
  t.cum.push_back(0);
  for (uint32_t f : freqs) t.cum.push_back(t.cum.back() + f);
  return t;
}

// One coded symbol: a table symbol (whole table or a window of it), or a
// uniform value among n.
struct Step {
  int table;      // -1: uniform
  int32_t first;  // window of the table: symbols first..last
  int32_t last;
  uint32_t value;  // symbol, or the uniform value
  uint32_t n;      // uniform count
};

struct Interval {
  uint64_t low;
  uint64_t range;
  bool operator==(const Interval&) const = default;
};

struct Coded {
  std::vector<uint8_t> bytes;
  std::vector<Interval> trace;  // encoder interval after each symbol
};

Coded encode_steps(const std::vector<Table>& tables, const std::vector<Step>& steps) {
  Coded coded;
  OutStream out;
  RangeEncoder enc = create_range_encoder();
  for (const Step& s : steps) {
    if (s.table < 0) {
      range_encode(&enc, &out, s.value, 1, s.n);
    } else {
      const std::vector<uint32_t>& cum = tables[s.table].cum;
      uint32_t base = cum[s.first];
      range_encode(&enc, &out, cum[s.value] - base, cum[s.value + 1] - cum[s.value], cum[s.last + 1] - base);
    }
    coded.trace.push_back({enc.low, enc.range});
  }
  range_encoder_finish(&enc, &out);
  EXPECT_EQ(take_section_bits(&enc), 8 * out.bytes.size());
  coded.bytes = out.bytes;
  return coded;
}

// Decodes the steps' symbols from bytes, checking every symbol and interval
// against the encoder's; returns the bytes consumed.
int64_t decode_and_compare(const std::vector<Table>& tables, const std::vector<Step>& steps,
                           const Coded& coded) {
  InStream in = stream_over(coded.bytes);
  RangeDecoder dec = create_range_decoder();
  range_decoder_start(&dec, &in);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    uint32_t got;
    if (s.table < 0) {
      got = range_decode_uniform(&dec, &in, s.n);
    } else if (s.first == 0 && s.last == tables[s.table].count() - 1) {
      got = static_cast<uint32_t>(range_decode_symbol(&dec, &in, tables[s.table].cum.data(), tables[s.table].count()));
    } else {
      const std::vector<uint32_t>& cum = tables[s.table].cum;
      uint32_t base = cum[s.first];
      uint32_t q = range_decode_target(&dec, cum[s.last + 1] - base);
      int32_t sym = find_symbol_in_window(cum.data(), s.first, s.last, base, q);
      range_decode_advance(&dec, &in, cum[sym] - base, cum[sym + 1] - cum[sym]);
      got = static_cast<uint32_t>(sym);
    }
    EXPECT_EQ(got, s.value) << "symbol " << i;
    EXPECT_EQ((Interval{dec.low, dec.range}), coded.trace[i]) << "symbol " << i;
    if (got != s.value) break;
  }
  return in.pos;
}

// After an underflow step low + range is a multiple of 2^56 (modulo 2^64).
int count_underflow_ends(const Coded& coded) {
  int n = 0;
  for (const Interval& iv : coded.trace) n += ((iv.low + iv.range) & (kSettledSpan - 1)) == 0;
  return n;
}

// Tables: 0 skewed (one symbol holds nearly all of 2^20), 1 flat over 511
// symbols, 2 random frequencies with a total of 2^21 - 1.
std::vector<Table> make_tables(std::mt19937* rng) {
  std::vector<uint32_t> skewed(64, 1);
  skewed[5] = (1u << 20) - 63;
  std::vector<uint32_t> flat(511, 2052);
  std::vector<uint32_t> random_freqs(299);
  uint32_t sum = 0;
  for (uint32_t& f : random_freqs) sum += f = 1 + (*rng)() % 6900;
  random_freqs.push_back((1u << 21) - 1 - sum);  // total 2^21 - 1, the largest allowed
  return {table_of(skewed), table_of(flat), table_of(random_freqs)};
}

enum class Mix { kSkewed, kUniform, kMixed };

std::vector<Step> make_steps(const std::vector<Table>& tables, Mix mix, int count, std::mt19937* rng) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    int kind = mix == Mix::kSkewed ? 0 : mix == Mix::kUniform ? 3 : static_cast<int>((*rng)() % 4);
    Step s{};
    if (kind == 3) {
      // Uniform choices: small counts, powers of two and counts near 2^21.
      const uint32_t counts[] = {1, 2, 7, 16, 1u << 20, (1u << 21) - 1};
      s.table = -1;
      s.n = counts[(*rng)() % 6];
      s.value = (*rng)() % s.n;
    } else if (kind == 0) {
      // Mostly the likely symbol; every rare one shrinks the range by 2^20.
      s.table = 0;
      s.first = 0;
      s.last = 63;
      s.value = (*rng)() % 8 == 0 ? (*rng)() % 64 : 5;
    } else {
      s.table = kind;
      const Table& t = tables[kind];
      s.first = 0;
      s.last = t.count() - 1;
      if ((*rng)() % 2 == 0) {
        // A window of the table, as a pixel model uses it.
        s.first = static_cast<int32_t>((*rng)() % (t.count() / 2));
        s.last = s.first + static_cast<int32_t>((*rng)() % (t.count() / 2));
      }
      s.value = s.first + (*rng)() % (s.last - s.first + 1);
    }
    steps.push_back(s);
  }
  return steps;
}

TEST(RangeCoder, RandomStreamsRoundTripWithIdenticalIntervals) {
  struct Case {
    const char* name;
    Mix mix;
    uint32_t seed;
  };
  const Case cases[] = {
      {"skewed totals", Mix::kSkewed, 1},
      {"uniform totals", Mix::kUniform, 2},
      {"mixed tables, windows and uniform values", Mix::kMixed, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.seed);
    std::vector<Table> tables = make_tables(&rng);
    std::vector<Step> steps = make_steps(tables, c.mix, 20000, &rng);
    Coded coded = encode_steps(tables, steps);
    EXPECT_GT(count_underflow_ends(coded), 0) << "the underflow path was not exercised";
    // The decoder reads exactly the bytes written, no more and no fewer.
    EXPECT_EQ(decode_and_compare(tables, steps, coded), static_cast<int64_t>(coded.bytes.size()));
  }
}

TEST(RangeCoder, CertainSymbolsEmitOnlyTheFlush) {
  // freq = total only trims the range; no top byte settles for a long while.
  std::vector<Table> tables = {table_of({1000})};
  std::vector<Step> steps(200, Step{0, 0, 0, 0, 0});
  Coded coded = encode_steps(tables, steps);
  EXPECT_EQ(coded.bytes.size(), 8u);
  EXPECT_EQ(decode_and_compare(tables, steps, coded), 8);
}

TEST(RangeCoder, UnderflowCutsTheRangeAtTheNextMultipleOf2To48) {
  // The ends straddle the boundary between top bytes 0x12 and 0x13 with a range
  // below 2^48: the top byte is emitted and the range cut to 2^48 - (low mod
  // 2^48), scaled by 256; that is still short, so a second byte follows.
  RangeEncoder enc{0x12FFFFC000000000, 0, uint64_t{1} << 47};
  OutStream out;
  range_encode(&enc, &out, 0, 1, 1);
  EXPECT_EQ(out.bytes, (std::vector<uint8_t>{0x12, 0xFF}));
  EXPECT_EQ(enc.low, 0xFFC0000000000000);
  EXPECT_EQ(enc.range, uint64_t{1} << 54);
  EXPECT_EQ(enc.bits_out, 16u);
}

TEST(RangeCoder, SectionLimitStopsTheEncoderButNotTheFlush) {
  OutStream out;
  RangeEncoder enc = create_range_encoder();
  enc.bits_out = kMaxSectionBits - 8;
  range_encode(&enc, &out, 0, 1, 256);  // settles exactly one byte
  EXPECT_EQ(enc.bits_out, kMaxSectionBits);
  EXPECT_EQ(failure_message([&] { range_encode(&enc, &out, 0, 1, 256); }), "Too large!");

  RangeEncoder flush = create_range_encoder();
  flush.bits_out = kMaxSectionBits;
  EXPECT_EQ(failure_message([&] { range_encoder_finish(&flush, &out); }), "");
  EXPECT_EQ(take_section_bits(&flush), kMaxSectionBits + 64);
  EXPECT_EQ(flush.bits_out, 0u);
}

// The pixel loops' decoder (wide: all settled bytes at once) against
// range_decode_advance (a byte at a time) on the same bytes: after every
// symbol the same state and position, and a refusal at the same symbol when
// the data runs out. Returns the symbols decoded before a refusal (all of
// them if none).
size_t compare_pixel_decoder(const std::vector<Table>& tables, const std::vector<Step>& steps,
                             const std::vector<uint8_t>& bytes, bool wide) {
  InStream in = stream_over(bytes);
  in.coder = create_range_decoder();
  range_decoder_start(&in.coder, &in);
  PixelRangeDecoder fast = pixel_decoder_of(&in);
  RangeDecoder plain = in.coder;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    uint32_t cum = s.value, freq = 1, total = s.n;
    if (s.table >= 0) {
      const std::vector<uint32_t>& c = tables[s.table].cum;
      cum = c[s.value] - c[s.first];
      freq = c[s.value + 1] - c[s.value];
      total = c[s.last + 1] - c[s.first];
    }
    // The encoder's symbols, whatever the bytes say: both scale alike.
    plain.range /= total;
    fast.range /= total;
    const bool plain_refused = failure_message([&] { range_decode_advance(&plain, &in, cum, freq); }) != "";
    const bool fast_refused =
        failure_message([&] { wide ? fast.advance_wide(cum, freq) : fast.advance(cum, freq); }) != "";
    EXPECT_EQ(plain_refused, fast_refused) << "symbol " << i;
    if (plain_refused || fast_refused) return i;
    EXPECT_EQ(fast.low, plain.low) << "symbol " << i;
    EXPECT_EQ(fast.range, plain.range) << "symbol " << i;
    EXPECT_EQ(fast.code, plain.code) << "symbol " << i;
    EXPECT_EQ(fast.next - bytes.data(), in.pos) << "symbol " << i;
    if (fast.code != plain.code || fast.low != plain.low) return i;
  }
  return steps.size();
}

TEST(PixelRangeDecoder, AdvancesAsTheByteAtATimeDecoder) {
  const Mix mixes[] = {Mix::kSkewed, Mix::kUniform, Mix::kMixed};
  for (int m = 0; m < 6; ++m) {
    const bool wide = m >= 3;
    SCOPED_TRACE(m);
    std::mt19937 rng(20 + m);
    std::vector<Table> tables = make_tables(&rng);
    std::vector<Step> steps = make_steps(tables, mixes[m % 3], 5000, &rng);
    Coded coded = encode_steps(tables, steps);
    EXPECT_EQ(compare_pixel_decoder(tables, steps, coded.bytes, wide), steps.size());
    // Cut short, at and near the last eight bytes, where it reads a byte at a time.
    const size_t size = coded.bytes.size();
    for (size_t keep : {size - 1, size - 7, size - 8, size - 9, size / 2}) {
      SCOPED_TRACE(keep);
      std::vector<uint8_t> cut(coded.bytes.begin(), coded.bytes.begin() + static_cast<int64_t>(keep));
      EXPECT_LT(compare_pixel_decoder(tables, steps, cut, wide), steps.size());
    }
  }
}

TEST(RangeDecoder, DamagedOrTruncatedStreamsAreRefused) {
  std::mt19937 rng(9);
  std::vector<Table> tables = make_tables(&rng);
  std::vector<Step> steps = make_steps(tables, Mix::kMixed, 3000, &rng);
  Coded coded = encode_steps(tables, steps);
  const size_t size = coded.bytes.size();
  for (size_t keep : {size_t{0}, size_t{7}, size / 2, size - 8, size - 1}) {
    SCOPED_TRACE(keep);
    Coded truncated = coded;
    truncated.bytes.resize(keep);
    EXPECT_EQ(failure_message([&] { decode_and_compare(tables, steps, truncated); }), "Data is corrupted!");
  }

  // All ones: the first target of a total of 3 lands at 3, outside [0, 3).
  std::vector<uint8_t> ones(8, 0xFF);
  InStream in = stream_over(ones);
  RangeDecoder dec = create_range_decoder();
  range_decoder_start(&dec, &in);
  EXPECT_EQ(failure_message([&] { range_decode_target(&dec, 3); }), "Data is corrupted!");
}

}  // namespace
