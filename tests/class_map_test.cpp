#include "format/class_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/failure.h"
#include "format/file_header.h"
#include "test_util.h"

using namespace vexa;

namespace {

struct MapCase {
  int32_t width;
  int32_t height;
  int32_t classes;
  bool huffman;
  bool quadtree;
  double split_probability;  // chance that a block of depth >= 1 is split
  uint32_t seed;
};

void PrintTo(const MapCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " M=" << c.classes << (c.huffman ? " Huffman" : " range")
      << (c.quadtree ? " quadtree" : " 8x8") << " p=" << c.split_probability << " seed " << c.seed;
}

void make_state(EncoderState* s, const MapCase& c) {
  GrayImage img = make_test_image(c.width, c.height, 255, c.seed);
  create_encoder_state(s, view_of(img), c.classes, 2, 6, c.huffman ? 1 : 0, c.quadtree ? 4 : -1, 4,
                       c.huffman ? -1 : 3);
  s->stage = c.quadtree ? 2 : 1;
}

// A class for a new block: often a neighbour's, so ranks near 0 dominate as
// they do in real maps, sometimes any class.
int8_t pick_class(const EncoderState* s, std::mt19937* rng, int32_t y, int32_t x) {
  uint32_t u = (*rng)() % 8;
  if (u < 3 && y > 0) return s->pixel_class[y - 1][x];
  if (u < 6 && x > 0) return s->pixel_class[y][x - 1];
  return static_cast<int8_t>((*rng)() % static_cast<uint32_t>(s->params.class_count));
}

void fill_block(EncoderState* s, int32_t y, int32_t x, int32_t size, int8_t cls) {
  for (int32_t yy = y; yy < std::min(s->params.height, y + size); ++yy)
    for (int32_t xx = x; xx < std::min(s->params.width, x + size); ++xx) s->pixel_class[yy][xx] = cls;
}

// Random quadtree: each block inside the image is split with the given
// probability; cells of blocks never reached stay 0, as class assignment
// leaves them.
void random_quadtree(EncoderState* s, std::mt19937* rng, double p, int32_t y, int32_t x, int32_t size,
                     int32_t depth) {
  if (y >= s->params.height || x >= s->params.width) return;
  if (depth >= 1 && std::uniform_real_distribution<double>(0, 1)(*rng) < p) {
    s->split_maps[depth - 1][y >> (depth + 1)][x >> (depth + 1)] = 1;
    int32_t h = size / 2;
    random_quadtree(s, rng, p, y, x, h, depth - 1);
    random_quadtree(s, rng, p, y, x + h, h, depth - 1);
    random_quadtree(s, rng, p, y + h, x, h, depth - 1);
    random_quadtree(s, rng, p, y + h, x + h, h, depth - 1);
    return;
  }
  fill_block(s, y, x, size, pick_class(s, rng, y, x));
}

void random_class_map(EncoderState* s, const MapCase& c) {
  std::mt19937 rng(c.seed);
  const int32_t size = c.quadtree ? 32 : 8;
  for (int32_t y = 0; y < s->params.height; y += size)
    for (int32_t x = 0; x < s->params.width; x += size) {
      if (c.quadtree) {
        random_quadtree(s, &rng, c.split_probability, y, x, 32, 4);
      } else {
        fill_block(s, y, x, 8, pick_class(s, &rng, y, x));
      }
    }
}

void make_random_state(EncoderState* s, const MapCase& c) {
  make_state(s, c);
  random_class_map(s, c);
}

// The writer counting only, with the prices its choice gives.
struct MapCount {
  int64_t bits = 0;
  ClassMapChoice choice;
  double split_bits[kSplitContexts][2] = {};
  double rank_bits[kMaxClasses] = {};
};

MapCount count_map(const EncoderState* s) {
  MapCount m;
  m.bits = put_class_map(nullptr, s, uses_quadtree(s), &m.choice);
  class_map_symbol_costs(m.choice, s->params.class_count, s->params.huffman_mode != 0, m.split_bits, m.rank_bits);
  return m;
}

int64_t write_map(OutStream* out, const EncoderState* s) {
  ClassMapChoice choice;
  return put_class_map(out, s, uses_quadtree(s), &choice);
}

struct Written {
  std::vector<uint8_t> bytes;
  int64_t section_bits = 0;
};

// Header, class map and the end of the stream, as the encoder writes them.
Written write_file(EncoderState* s) {
  Written w;
  OutStream out;
  put_file_header(s, &out);
  if (!s->params.huffman_mode) {
    out.coder = create_range_encoder();
    finish_bits(&out);
  }
  w.section_bits = write_map(&out, s);
  if (s->params.huffman_mode) {
    finish_bits(&out);
  } else {
    range_encoder_finish(&out.coder, &out);
  }
  w.bytes = std::move(out.bytes);
  return w;
}

void read_file(InStream* in, DecoderState* d) {
  get_file_header(in, d);
  if (!d->params.huffman_mode) {
    in->coder = create_range_decoder();
    range_decoder_start(&in->coder, in);
  }
  get_class_map(in, d);
}

std::string read_error(const std::vector<uint8_t>& bytes) {
  InStream in = stream_over(bytes);
  DecoderState d;
  try {
    read_file(&in, &d);
  } catch (const Error& e) {
    return e.detail;
  }
  // Whatever was read, every class is a valid one.
  for (int32_t y = 0; y < d.params.height; ++y)
    for (int32_t x = 0; x < d.params.width; ++x)
      if (d.class_at(y, x) < 0 || d.class_at(y, x) >= d.params.class_count) return "bad class";
  return "";
}

class ClassMapRoundTrip : public ::testing::TestWithParam<MapCase> {};

TEST_P(ClassMapRoundTrip, ReaderRebuildsMapsAndEndsWhereTheWriterDid) {
  const MapCase c = GetParam();
  EncoderState s;
  make_random_state(&s, c);
  const int64_t counted = count_map(&s).bits;
  Written w = write_file(&s);

  InStream in = stream_over(w.bytes);
  DecoderState d;
  read_file(&in, &d);
  std::vector<int8_t> row(static_cast<size_t>(c.width / 2));
  for (int32_t y = 0; y < c.height; ++y) {
    class_row(&d, y, row.data());
    for (int32_t x = 0; x < c.width; ++x) {
      ASSERT_EQ(d.class_at(y, x), s.pixel_class[y][x]) << "pixel " << y << "," << x;
      ASSERT_EQ(row[static_cast<size_t>(x / 2)], s.pixel_class[y][x]) << "row of pixel " << y << "," << x;
    }
  }
  if (c.quadtree) {
    for (int l = 0; l < 4; ++l)
      for (int32_t r = 0; r < s.split_maps[l].height; ++r)
        for (int32_t q = 0; q < s.split_maps[l].width; ++q)
          ASSERT_EQ(d.split_maps[l][r][q], s.split_maps[l][r][q]) << "level " << l << " cell " << r << "," << q;
  }

  if (c.huffman) {
    // The bit reader stops exactly after the section, and the written size is
    // the counted one plus the M code-length fields.
    EXPECT_EQ(in.pos * 8 - in.bits_left, kHeaderBits + w.section_bits);
    EXPECT_EQ(w.section_bits, counted + 4 * c.classes);
  } else {
    // The range decoder has read every byte: one per byte the encoder
    // emitted, plus the 8 of the flush.
    EXPECT_EQ(in.pos, in.size);
    EXPECT_EQ(w.section_bits % 8, 0);
    // Emitted bytes lag the coded information by less than the 8-byte flush;
    // the estimate leaves out the 16 split choices and the M length codes.
    const int64_t coded = static_cast<int64_t>(w.bytes.size() - 14) * 8 - 64;
    EXPECT_EQ(coded, w.section_bits);
    const double models = (c.quadtree ? 16 * std::log2(7.0) : 0) + 12.0 * c.classes;
    EXPECT_GE(w.section_bits + 64, counted) << "estimate " << counted;
    EXPECT_LE(w.section_bits, counted + models + 16) << "estimate " << counted;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Maps, ClassMapRoundTrip,
    ::testing::Values(
        // Fixed 8 x 8 blocks.
        MapCase{40, 24, 5, false, false, 0, 1}, MapCase{40, 24, 5, true, false, 0, 2},
        MapCase{8, 8, 1, false, false, 0, 3}, MapCase{8, 8, 1, true, false, 0, 4},
        MapCase{96, 64, 63, false, false, 0, 5}, MapCase{96, 64, 63, true, false, 0, 6},
        // Quadtree; sides not multiples of 32 leave top blocks past the edge.
        MapCase{72, 40, 4, false, true, 0.5, 7}, MapCase{72, 40, 4, true, true, 0.5, 8},
        MapCase{56, 104, 17, false, true, 0.7, 9}, MapCase{56, 104, 17, true, true, 0.7, 10},
        MapCase{64, 64, 2, false, true, 0.0, 11}, MapCase{64, 64, 2, true, true, 0.0, 12},
        MapCase{48, 48, 63, false, true, 0.95, 13}, MapCase{48, 48, 63, true, true, 0.95, 14},
        MapCase{40, 8, 1, false, true, 0.6, 15}, MapCase{40, 8, 1, true, true, 0.6, 16},
        MapCase{24, 16, 3, false, true, 1.0, 17}, MapCase{24, 16, 3, true, true, 1.0, 18}));

TEST(ClassMap, HuffmanBitsOfTwoBlocks) {
  // Two 8 x 8 blocks of classes 0 and 1: ranks 0 and 1, both codes 1 bit
  // long, so the section is two 4-bit fields 0, then bits 0 and 1.
  EncoderState s;
  make_state(&s, MapCase{16, 8, 2, true, false, 0, 1});
  fill_block(&s, 0, 0, 8, 0);
  fill_block(&s, 0, 8, 8, 1);
  MapCount m = count_map(&s);
  EXPECT_EQ(m.bits, 2);
  EXPECT_EQ(m.rank_bits[0], 1.0);
  EXPECT_EQ(m.rank_bits[1], 1.0);
  OutStream out;
  EXPECT_EQ(write_map(&out, &s), 10);
  finish_bits(&out);
  EXPECT_EQ(out.bytes, (std::vector<uint8_t>{0x00, 0x40}));
}

TEST(ClassMap, HuffmanSingleClassSendsOneEmptyField) {
  EncoderState s;
  make_random_state(&s, MapCase{72, 40, 1, true, true, 0.5, 3});
  int flags = 0;
  for (int l = 0; l < 4; ++l)
    for (int32_t i = 0; i < s.split_maps[l].cell_count(); ++i) flags += s.split_maps[l].cells()[i];
  ASSERT_GT(flags, 0);
  // Count only: the split flags. Written: the one 4-bit field as well, and no
  // bit for any block.
  MapCount m = count_map(&s);
  const int64_t counted = m.bits;
  EXPECT_EQ(m.rank_bits[0], 0.0);
  OutStream out;
  EXPECT_EQ(write_map(&out, &s), counted + 4);
  EXPECT_EQ(out.bytes.size() * 8 + (8 - out.bits_free), static_cast<size_t>(counted + 4));
  EXPECT_EQ(out.bytes.empty() ? out.pending_byte >> 4 : out.bytes[0] >> 4, 0u);
}

TEST(ClassMap, RangeCountRefreshesCosts) {
  // One class everywhere: every rank is 0, so rank 0 gets length code 0 and
  // the others 31. No block is split: the four 32-pixel blocks all have
  // context 12 (no split neighbour) and flag 0; no other context occurs.
  EncoderState s;
  make_state(&s, MapCase{64, 64, 3, false, true, 0, 1});
  MapCount m = count_map(&s);
  EXPECT_EQ(m.rank_bits[0], 0.25);
  EXPECT_EQ(m.rank_bits[1], 15.75);
  EXPECT_EQ(m.rank_bits[2], 15.75);
  EXPECT_EQ(m.choice.split_counts[12][0], 4);
  EXPECT_EQ(m.choice.split_counts[13][0], 0);  // no neighbour is split, so n stays 0
  EXPECT_EQ(m.choice.split_counts[12][1], 0);
  // Four flags 0 in context 12: p = 0.05 is the best choice.
  EXPECT_DOUBLE_EQ(m.split_bits[12][0], -std::log2(0.95));
  EXPECT_DOUBLE_EQ(m.split_bits[12][1], -std::log2(0.05));
  // A context without flags gets index 0 too.
  EXPECT_DOUBLE_EQ(m.split_bits[0][1], -std::log2(0.05));
  EXPECT_EQ(m.bits, std::lrint(4 * -std::log2(0.95) + 4 * 0.25));
}

TEST(ClassMap, RangeSplitChoiceFollowsTheCounts) {
  // Every block split down to 2 x 2: contexts of depths 1..4 see only flags 1
  // and pick p = 0.95.
  EncoderState s;
  make_random_state(&s, MapCase{64, 64, 2, false, true, 1.0, 1});
  MapCount m = count_map(&s);
  for (int c = 0; c < 16; ++c) {
    EXPECT_EQ(m.choice.split_counts[c][0], 0) << c;
    if (m.choice.split_counts[c][1] > 0) {
      EXPECT_DOUBLE_EQ(m.split_bits[c][1], -std::log2(0.95)) << c;
    }
  }
  EXPECT_GT(m.choice.split_counts[3][1], 0);  // 4-pixel blocks with all three neighbours split
}

TEST(ClassMap, SplitContextsCountOnlyNeighboursAlreadyCoded) {
  // Two 32-pixel blocks side by side, both split once into 16-pixel blocks
  // that are not split further. The second quadrant row of the left block
  // sees its above-right neighbour (still inside the left block) but the
  // bottom-right quadrant must not look into the right block, which comes
  // later although its cell is already 1 in the encoder's map.
  EncoderState s;
  make_state(&s, MapCase{64, 32, 2, false, true, 0, 1});
  s.split_maps[3][0][0] = s.split_maps[3][0][1] = 1;
  for (int32_t r = 0; r < 2; ++r)
    for (int32_t q = 0; q < 4; ++q) s.split_maps[2][r][q] = 1;
  MapCount m = count_map(&s);
  // 32-pixel blocks: none and one (left) split neighbour.
  EXPECT_EQ(m.choice.split_counts[12][1], 1);
  EXPECT_EQ(m.choice.split_counts[13][1], 1);
  // 16-pixel blocks, n = 0, 1, 2, 2 in the left block and 1, 1, 3, 2 in the right.
  EXPECT_EQ(m.choice.split_counts[8][1], 1);
  EXPECT_EQ(m.choice.split_counts[9][1], 3);
  EXPECT_EQ(m.choice.split_counts[10][1], 3);
  EXPECT_EQ(m.choice.split_counts[11][1], 1);
  // The 8-pixel blocks are not split and have no split neighbours.
  EXPECT_EQ(m.choice.split_counts[4][0], 32);
  int64_t total = 0;
  for (auto& counts : m.choice.split_counts) total += counts[0] + counts[1];
  EXPECT_EQ(total, 2 + 8 + 32);
}

TEST(ClassMap, HuffmanPricesAreCodeLengthsAndOneBitFlags) {
  EncoderState s;
  make_random_state(&s, MapCase{72, 40, 6, true, true, 0.5, 1});
  MapCount m = count_map(&s);
  for (int32_t r = 0; r < 6; ++r) {
    EXPECT_EQ(m.rank_bits[r], m.choice.rank_codes[r]);
    EXPECT_GE(m.rank_bits[r], 1.0);
    EXPECT_LE(m.rank_bits[r], 16.0);
  }
  for (int c = 0; c < 16; ++c) EXPECT_EQ(m.split_bits[c][1], 1.0);
}

TEST(ClassMap, FirstStageUsesFixedBlocks) {
  // With the quadtree chosen but still in stage 1, the writer codes 8 x 8
  // blocks and ignores the split maps.
  const MapCase fixed{40, 56, 7, false, false, 0, 5};
  EncoderState a, b;
  make_random_state(&a, fixed);
  make_state(&b, MapCase{40, 56, 7, false, true, 0, 5});
  b.stage = 1;
  copy_array2d(&b.pixel_class, a.pixel_class);
  b.split_maps[3][0][0] = 1;
  MapCount mb = count_map(&b), ma = count_map(&a);
  EXPECT_EQ(mb.bits, ma.bits);
  for (int32_t r = 0; r < 7; ++r) EXPECT_EQ(mb.rank_bits[r], ma.rank_bits[r]);
}

TEST(ClassMap, TruncatedSectionIsRefused) {
  for (bool huffman : {false, true}) {
    const MapCase c{72, 40, 9, huffman, true, 0.6, 21};
    EncoderState s;
    make_random_state(&s, c);
    Written w = write_file(&s);
    ASSERT_EQ(read_error(w.bytes), "");
    for (size_t n = 14; n < w.bytes.size(); ++n) {
      std::vector<uint8_t> cut(w.bytes.begin(), w.bytes.begin() + n);
      EXPECT_EQ(read_error(cut), "Data is corrupted!") << (huffman ? "Huffman " : "range ") << n;
    }
  }
}

TEST(ClassMap, HuffmanRankCodeMatchingNothingIsRefused) {
  // Three ranks, each given 16 bits: codes 0, 1 and 2 of 16 bits, so a run of
  // 1 bits matches none of them.
  EncoderState s;
  make_state(&s, MapCase{16, 8, 3, true, false, 0, 1});
  OutStream out;
  put_file_header(&s, &out);
  for (int r = 0; r < 3; ++r) write_bits(&out, 15, 4);
  write_bits(&out, 0xFFFFFFFFu, 32);
  finish_bits(&out);
  EXPECT_EQ(read_error(out.bytes), "Data is corrupted!");
}

TEST(ClassMap, DamagedSectionNeverBreaksTheReader) {
  // Random bytes after a valid header, and single damaged bytes in a valid
  // section: each is refused or read into valid classes, never out of bounds.
  std::mt19937 rng(99);
  int refused = 0;
  int runs = 0;
  for (bool huffman : {false, true}) {
    for (bool quadtree : {false, true}) {
      const MapCase c{56, 40, 12, huffman, quadtree, 0.6, 31};
      EncoderState s;
      make_random_state(&s, c);
      Written w = write_file(&s);
      for (int trial = 0; trial < 40; ++trial) {
        std::vector<uint8_t> bytes = w.bytes;
        if (trial % 2 == 0) {
          for (size_t i = 14; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(rng());
        } else {
          size_t i = 13 + rng() % (bytes.size() - 13);
          bytes[i] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        std::string e = read_error(bytes);
        EXPECT_TRUE(e.empty() || e == "Data is corrupted!") << e;
        refused += !e.empty();
        ++runs;
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, runs);
}

}  // namespace
