/*
 * Checks Huffman coding from symbol frequencies to bits in a stream and back. Frequencies become
 * length-limited code lengths, the lengths alone fix the canonical codes, and the resulting table
 * drives both writing and reading. The helpers split at the lengths, so a test can start from
 * frequencies or hand in lengths of its own, even ones that form an incomplete code. The last test
 * checks which frequency records of a model set its tables are built from.
 */
#include "common/huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "common/probability_model.h"

using namespace vexa;

namespace {

std::vector<int32_t> code_lengths(std::vector<uint32_t> freqs, int32_t max_length) {
  // Filled with -1, which is no valid length, so an entry left unset shows up in the comparison.
  std::vector<int32_t> lengths(freqs.size(), -1);
  huffman_code_lengths(freqs.data(), static_cast<int32_t>(freqs.size()), max_length, lengths.data());
  return lengths;
}

VlcTable table_with_lengths(const std::vector<int32_t>& lengths, int32_t max_length) {
  VlcTable t;
  create_vlc_table(&t, static_cast<int32_t>(lengths.size()), max_length);
  // The lengths have to be in place before the codes are assigned, since the codes are derived
  // from them.
  std::copy(lengths.begin(), lengths.end(), t.lengths.data());
  assign_canonical_codes(&t);
  return t;
}

VlcTable table_from_freqs(const std::vector<uint32_t>& freqs, int32_t max_length) {
  return table_with_lengths(code_lengths(freqs, max_length), max_length);
}

// Kraft sum scaled by 2^64: exactly 2^64 (0 after wrapping, with no length
// beyond 63) for a complete code.
bool kraft_sum_is_one(const std::vector<int32_t>& lengths) {
  // 128 bits hold 2^64 exactly, so no rounding or wrapping hides a wrong sum. Lengths 1, 2, 2 give
  // 2^63 + 2^62 + 2^62 = 2^64. A length above 64 would make the shift count negative.
  unsigned __int128 sum = 0;
  for (int32_t len : lengths) sum += static_cast<unsigned __int128>(1) << (64 - len);
  return sum == static_cast<unsigned __int128>(1) << 64;
}

std::string code_string(const VlcTable& t, int32_t s) {
  std::string bits;
  // The code sits in the low bits of its word, and its first bit in the stream is the highest of
  // them. A code of length 0 gives an empty string.
  for (int32_t i = t.lengths[s] - 1; i >= 0; --i) bits += ((t.codes[s] >> i) & 1) ? '1' : '0';
  return bits;
}

TEST(HuffmanCodeLengths, TreeShapesAndTieRules) {
  struct Case {
    const char* name;
    std::vector<uint32_t> freqs;
    int32_t max_length;
    std::vector<int32_t> lengths;
  };
  // A lone symbol needs no bits, hence length 0. The limited case is still a complete code: four
  // codes of 3 bits and two of 2 bits make 4/8 + 2/4 = 1.
  const Case cases[] = {
      {"one symbol", {9}, 32, {0}},
      {"two equal symbols", {1, 1}, 32, {1, 1}},
      {"two symbols, first likelier", {1000, 1}, 32, {1, 1}},
      {"two symbols, second likelier", {1, 1000}, 32, {1, 1}},
      // Equal frequencies: the lower index counts as the more frequent.
      {"five equal symbols", {1, 1, 1, 1, 1}, 32, {2, 2, 2, 3, 3}},
      {"likely symbol in the middle", {1, 3, 1}, 32, {2, 1, 2}},
      // The merged pair (1 + 1) sorts behind the unmerged 2s, so it is merged
      // with symbol 1 next; placed before them it would give 2, 2, 2, 2.
      {"merged tree behind an equal weight", {2, 2, 1, 1}, 32, {1, 2, 3, 3}},
      // Unlimited depths 5, 5, 4, 3, 2, 1, adjusted down to at most 3 bits.
      {"geometric beyond the limit", {1, 1, 2, 4, 8, 16}, 3, {3, 3, 3, 3, 2, 2}},
      {"geometric within the limit", {1, 1, 2, 4, 8, 16}, 5, {5, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_lengths(c.freqs, c.max_length), c.lengths);
  }
}

TEST(HuffmanCodeLengths, DeepTreesAreLimitedToCompleteCodes) {
  struct Case {
    const char* name;
    int32_t n;
    int32_t max_length;
    bool fibonacci;  // else 1, 1, 2, 4, 8, ...
  };
  const Case cases[] = {
      {"geometric, class-rank limit", 30, 16, false},
      {"fibonacci, error-model limit", 45, 32, true},
      {"geometric, limit equal to depth", 17, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each frequency is at least the one before it, and the growth makes the unlimited tree a
    // chain of depth n - 1. The 45 Fibonacci numbers add up to 2971215072, which still fits in 32
    // bits; with a 46th the total would not.
    std::vector<uint32_t> freqs = {1, 1};
    while (static_cast<int32_t>(freqs.size()) < c.n)
      freqs.push_back(c.fibonacci ? freqs.back() + freqs[freqs.size() - 2] : 2 * freqs.back());
    std::vector<int32_t> lengths = code_lengths(freqs, c.max_length);
    // The depth without a limit is n - 1, so 30 symbols are cut from 29 to 16 bits, 45 from 44 to
    // 32, and 17 just reach 16.
    EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), std::min(c.max_length, c.n - 1));
    EXPECT_GE(*std::min_element(lengths.begin(), lengths.end()), 1);
    EXPECT_TRUE(kraft_sum_is_one(lengths));
    // A likelier symbol never gets a longer code.
    for (int32_t s = 1; s < c.n; ++s) EXPECT_LE(lengths[s], lengths[s - 1]) << s;
  }
}

TEST(CanonicalCodes, CodesFollowLengthThenSymbolOrder) {
  struct Case {
    std::vector<int32_t> lengths;
    std::vector<std::string> codes;
  };
  // Each code is the previous one plus 1, shifted left by the growth in length. For lengths 3, 2,
  // 3, 1, symbol 3 gets 0, symbol 1 gets (0 + 1) << 1 = 10, then symbols 0 and 2 get 110 and 111.
  const Case cases[] = {
      {{1, 2, 3, 3}, {"0", "10", "110", "111"}},
      {{3, 2, 3, 1}, {"110", "10", "111", "0"}},
      {{2, 2, 2, 2}, {"00", "01", "10", "11"}},
      {{1, 3, 3, 3, 3}, {"0", "100", "101", "110", "111"}},
  };
  for (const Case& c : cases) {
    VlcTable t = table_with_lengths(c.lengths, 16);
    std::vector<std::string> codes;
    for (int32_t s = 0; s < t.symbol_count; ++s) codes.push_back(code_string(t, s));
    EXPECT_EQ(codes, c.codes);
  }

  VlcTable t = table_with_lengths({3, 2, 3, 1}, 4);
  // by_length lists the symbols in code order: by length, then by index.
  EXPECT_EQ(std::vector<int32_t>(t.by_length.data(), t.by_length.data() + 4), (std::vector<int32_t>{3, 1, 0, 2}));
  // Entry i belongs to length i + 1 and holds the position in by_length of the last code of that
  // length, or -1 if there is none, as for 4 bits here.
  EXPECT_EQ(std::vector<int32_t>(t.last_index_of_length.data(), t.last_index_of_length.data() + 4),
            (std::vector<int32_t>{0, 1, 3, -1}));
}

TEST(VlcSymbols, RandomSymbolsRoundTripThroughOneBitStream) {
  // The fixed seed makes each run use the same frequencies and symbols.
  std::mt19937 rng(5);
  std::vector<uint32_t> model(256);
  // Adding 1 keeps each frequency above zero.
  for (uint32_t& f : model) f = 1 + rng() % 5000;
  std::vector<uint32_t> geometric = {1, 1};
  while (geometric.size() < 30) geometric.push_back(2 * geometric.back());
  std::vector<VlcTable> tables;
  tables.push_back(table_from_freqs(model, 32));
  tables.push_back(table_from_freqs(geometric, 16));  // codes of up to 16 bits
  tables.push_back(table_from_freqs({3, 1}, 32));

  std::vector<std::pair<int32_t, int32_t>> symbols;  // (table, symbol)
  for (int i = 0; i < 5000; ++i) {
    int32_t k = static_cast<int32_t>(rng() % tables.size());
    symbols.push_back({k, static_cast<int32_t>(rng() % tables[k].symbol_count)});
  }
  OutStream out;
  write_bits(&out, 0x5, 3);  // start off a byte boundary
  int64_t bits = 3;
  for (auto [k, s] : symbols) {
    write_vlc_symbol(&out, &tables[k], s);
    bits += tables[k].lengths[s];
  }
  finish_bits(&out);
  EXPECT_EQ(static_cast<int64_t>(out.bytes.size()), (bits + 7) / 8);

  InStream in = stream_over(out.bytes);
  EXPECT_EQ(read_bits(&in, 3), 0x5u);
  // The stream carries no marks between symbols, so the tables must be used in the order of
  // writing. After a first mismatch the position could be off, so the loop stops there.
  for (auto [k, s] : symbols) ASSERT_EQ(read_vlc_symbol(&in, &tables[k]), s);
  EXPECT_EQ(in.pos, in.size);
}

TEST(VlcSymbols, SingleSymbolTableReadsNothing) {
  VlcTable t = table_from_freqs({42}, 16);
  EXPECT_EQ(t.lengths[0], 0);
  // The stream holds no data: the symbol has to come from the table alone.
  InStream empty;
  EXPECT_EQ(read_vlc_symbol(&empty, &t), 0);
  EXPECT_EQ(empty.pos, 0);
}

TEST(VlcSymbols, BitsMatchingNoCodeAreRefused) {
  struct Case {
    const char* name;
    std::vector<int32_t> lengths;  // an incomplete code
    int32_t max_length;
    std::vector<uint8_t> bytes;
  };
  // Lengths 1 and 2 give the codes 0 and 10 and leave 11 unused, which is how 0xC0 begins. Lengths
  // 1 and 3 give 0 and 100, so the 111 at the start of 0xE0 matches neither. With a limit of 16,
  // one byte of ones runs out after 8 bits.
  const Case cases[] = {
      {"no code of the longest length matches", {1, 2}, 2, {0xC0}},
      {"all ones up to the limit", {1, 2}, 16, {0xFF, 0xFF}},
      {"data ends before the limit", {1, 2}, 16, {0xFF}},
      {"gap between code lengths", {1, 3}, 3, {0xE0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VlcTable t = table_with_lengths(c.lengths, c.max_length);
    InStream in = stream_over(c.bytes);
    EXPECT_EQ(failure_message([&] { read_vlc_symbol(&in, &t); }), "Data is corrupted!");
  }
}

TEST(BuildVlcSet, UsesSubModelZeroOfEachLevelAndColumn) {
  // Two levels, two columns, two sub-models of 6 symbols; sub-model 1 holds
  // reversed frequencies so taking the wrong record changes the lengths.
  const int32_t levels = 2, columns = 2, submodels = 2, n = 6;
  ModelSet set;
  set.levels = levels;
  set.columns = columns;
  set.submodels = submodels;
  set.symbol_count = n;
  allocate_buffer(&set.records, levels * columns * submodels);
  allocate_buffer(&set.freq_storage, levels * columns * submodels * n);
  std::vector<std::vector<uint32_t>> expected_input;
  for (int32_t r = 0; r < set.records.size; ++r) {
    ProbModel* m = &set.records[r];
    m->symbol_count = n;
    m->freqs = set.freq_storage.data() + r * n;
    // The sub-models of one level and column are neighbours: records 0 and 1 belong to model 0,
    // records 2 and 3 to model 1.
    int32_t model = r / submodels;
    for (int32_t s = 0; s < n; ++s) {
      uint32_t f = (model + 1) * (s + 1) * (s + 1);  // increasing with s
      // Scaling by model + 1 alone would keep the ratios and so the same tree. The extra 1000 *
      // model sets model 0 apart: it has 1, 4, 9, 16, 25, 36, while model 1 has 2, 8, 1018, 32,
      // 50, 72, where symbol 2 dominates.
      m->freqs[r % submodels == 0 ? s : n - 1 - s] = f + (s == 2 ? 1000 * model : 0);
    }
    // Copied only after the record is filled, and only for sub-model 0, so entry i is what table i
    // must be built from.
    if (r % submodels == 0) expected_input.emplace_back(m->freqs, m->freqs + n);
  }

  std::vector<VlcTable> tables;
  build_vlc_set(&set, levels, columns, &tables);
  ASSERT_EQ(tables.size(), 4u);
  for (int32_t i = 0; i < levels * columns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tables[i].symbol_count, n);
    EXPECT_EQ(tables[i].max_length, 32);
    EXPECT_EQ(std::vector<int32_t>(tables[i].lengths.data(), tables[i].lengths.data() + n),
              code_lengths(expected_input[i], 32));
    // The first symbol in code order has the code 0.
    EXPECT_EQ(tables[i].codes[tables[i].by_length[0]], 0u);
  }
}

}  // namespace
