/*
 * Checks Huffman code building and bit-level coding, from symbol frequencies to code lengths,
 * canonical codes, and symbols written to and read back from a stream. The helpers mirror those
 * stages: one yields lengths from frequencies, one turns given lengths into a usable table, and
 * one chains the two. Tests can therefore feed in hand-picked lengths, even incomplete codes that
 * no frequency set would produce. The last test covers the tables derived from a whole model set,
 * comparing them with lengths computed directly from the same frequencies.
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

// Takes the frequencies by value, so the caller's vector stays as it was whatever the call does
// with its buffer. Lengths start at -1, which is no valid length, so an entry left unwritten shows
// up in the comparisons.
std::vector<int32_t> code_lengths(std::vector<uint32_t> freqs, int32_t max_length) {
  std::vector<int32_t> lengths(freqs.size(), -1);
  huffman_code_lengths(freqs.data(), static_cast<int32_t>(freqs.size()), max_length, lengths.data());
  return lengths;
}

// Bypasses the length computation, so any lengths can be tried. The order matters: creation sets
// up the storage that the unchecked copy writes into, and code assignment reads the copied
// lengths.
VlcTable table_with_lengths(const std::vector<int32_t>& lengths, int32_t max_length) {
  VlcTable t;
  create_vlc_table(&t, static_cast<int32_t>(lengths.size()), max_length);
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
  unsigned __int128 sum = 0;
  for (int32_t len : lengths) sum += static_cast<unsigned __int128>(1) << (64 - len);
  return sum == static_cast<unsigned __int128>(1) << 64;
}

// Spells a code from its highest used bit down, keeping leading zeros: code 6 with length 3 gives
// "110". A length of 0 gives an empty string.
std::string code_string(const VlcTable& t, int32_t s) {
  std::string bits;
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
  // Every expected row is a complete code. With the limit of 3, for instance, 3, 3, 3, 3, 2, 2
  // adds up to 4/8 + 2/4 = 1.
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
  // Unlimited, both sequences give a chain of depth n - 1: 29, 44 and 16 here, against limits of
  // 16, 32 and 16. With 45 Fibonacci terms the total is 2971215072, which still fits in 32
  // unsigned bits; a few more terms would overflow.
  const Case cases[] = {
      {"geometric, class-rank limit", 30, 16, false},
      {"fibonacci, error-model limit", 45, 32, true},
      {"geometric, limit equal to depth", 17, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> freqs = {1, 1};
    while (static_cast<int32_t>(freqs.size()) < c.n)
      freqs.push_back(c.fibonacci ? freqs.back() + freqs[freqs.size() - 2] : 2 * freqs.back());
    std::vector<int32_t> lengths = code_lengths(freqs, c.max_length);
    EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), std::min(c.max_length, c.n - 1));
    // Also catches an entry still at its initial -1.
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
  // In the second row symbol 3 has the shortest code and gets 0, symbol 1 gets 10, and symbols 0
  // and 2 share length 3, so the lower index takes 110 and the other 111.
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
  // Symbols sorted by length, ties by index. Entry i of the second array belongs to length i + 1
  // and holds the last position in this order with that length: length 3 ends at position 3, and
  // the unused length 4 has -1.
  EXPECT_EQ(std::vector<int32_t>(t.by_length.data(), t.by_length.data() + 4), (std::vector<int32_t>{3, 1, 0, 2}));
  EXPECT_EQ(std::vector<int32_t>(t.last_index_of_length.data(), t.last_index_of_length.data() + 4),
            (std::vector<int32_t>{0, 1, 3, -1}));
}

TEST(VlcSymbols, RandomSymbolsRoundTripThroughOneBitStream) {
  std::mt19937 rng(5);
  std::vector<uint32_t> model(256);
  // Adding 1 keeps every frequency above zero. The fixed seed makes each run use the same data.
  for (uint32_t& f : model) f = 1 + rng() % 5000;
  std::vector<uint32_t> geometric = {1, 1};
  while (geometric.size() < 30) geometric.push_back(2 * geometric.back());
  std::vector<VlcTable> tables;
  tables.push_back(table_from_freqs(model, 32));
  tables.push_back(table_from_freqs(geometric, 16));  // codes of up to 16 bits
  tables.push_back(table_from_freqs({3, 1}, 32));

  // Tables are mixed at random within one stream, so codes of very different lengths meet at
  // varying bit offsets.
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
  // The last partial byte is padded to a whole one: 17 bits would take 3 bytes.
  EXPECT_EQ(static_cast<int64_t>(out.bytes.size()), (bits + 7) / 8);

  InStream in = stream_over(out.bytes);
  EXPECT_EQ(read_bits(&in, 3), 0x5u);
  // Stops at the first mismatch, because after a wrong length every later read would be out of
  // step.
  for (auto [k, s] : symbols) ASSERT_EQ(read_vlc_symbol(&in, &tables[k]), s);
  EXPECT_EQ(in.pos, in.size);
}

// A lone symbol has a code of length 0, so it must decode even from a stream without data and
// leave the position alone.
TEST(VlcSymbols, SingleSymbolTableReadsNothing) {
  VlcTable t = table_from_freqs({42}, 16);
  EXPECT_EQ(t.lengths[0], 0);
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
  // Lengths 1 and 2 give codes 0 and 10, leaving 11 unused, which is how 0xC0 begins. Lengths 1
  // and 3 give 0 and 100, so the leading 111 of 0xE0 matches nothing. Running out of data must
  // give the same message as an unmatched code.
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

// The shared codes of a set follow its records: one per (level, column),
// from that run's sub-model 0 (sub-model 1 of A = 1 is shifted by half a
// pixel, so taking the wrong record changes the lengths), left unchanged by
// being built.
TEST(SharedVlcTables, SubModelZeroOfEachLevelAndColumn) {
  for (int32_t accuracy : {-1, 1}) {
    SCOPED_TRACE(accuracy);
    ModelSet set;
    create_model_set(&set, kLevelCount, 3, accuracy, nullptr, kModelWidthsHuffman, 12);
    // Frequencies are copied before the tables are built, so the final check can tell whether
    // building changed the models.
    std::vector<std::vector<uint32_t>> inputs;
    for (int32_t l = 0; l < kLevelCount; ++l)
      for (int32_t j = 0; j < 3; ++j) {
        const ProbModel& m = set.entry(l, j)[0];
        inputs.emplace_back(m.freqs, m.freqs + m.symbol_count);
      }
    std::vector<const VlcTable*> tables;
    shared_vlc_tables(set, &tables);
    // Must stop the test on failure, since the loop indexes both vectors with the same i.
    ASSERT_EQ(tables.size(), inputs.size());
    for (size_t i = 0; i < tables.size(); ++i) {
      SCOPED_TRACE(i);
      const int32_t n = static_cast<int32_t>(inputs[i].size());
      EXPECT_EQ(tables[i]->symbol_count, n);
      EXPECT_EQ(tables[i]->max_length, 32);
      EXPECT_EQ(std::vector<int32_t>(tables[i]->lengths.data(), tables[i]->lengths.data() + n),
                code_lengths(inputs[i], 32));
      // The first symbol in length order has the all-zero code, which shows that codes were
      // assigned and not just lengths.
      EXPECT_EQ(tables[i]->codes[tables[i]->by_length[0]], 0u);
      // Tables run level by level with three columns each, so index 4 is level 1, column 1.
      const ProbModel& m = set.entry(static_cast<int32_t>(i / 3), static_cast<int32_t>(i % 3))[0];
      EXPECT_EQ(std::vector<uint32_t>(m.freqs, m.freqs + n), inputs[i]);
    }
  }
}

}  // namespace
