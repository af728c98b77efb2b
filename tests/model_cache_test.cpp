#include "common/model_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "common/geometric_model.h"
#include "common/probability_model.h"

using namespace vexa;

namespace {

ShapeKey key_of(int32_t value_count, int32_t accuracy, int32_t shapes, int32_t shape_index, double sigma,
                int32_t huffman = 0) {
  ShapeKey k;
  k.value_count = value_count;
  k.accuracy = accuracy;
  k.shapes = shapes;
  k.shape_index = shape_index;
  k.huffman = huffman;
  k.sigma_bits = std::bit_cast<uint64_t>(sigma);
  return k;
}

// The plain build of the key's models, without the cache.
std::vector<uint32_t> plain_build(const ShapeKey& k, int64_t* stride) {
  const bool two_sided = k.accuracy >= 0;
  const int32_t submodels = two_sided ? 1 << k.accuracy : 1;
  const int32_t symbols = two_sided ? 2 * k.value_count - 1 : k.value_count;
  *stride = 2 * static_cast<int64_t>(symbols) + 1;
  std::vector<uint32_t> storage(static_cast<size_t>(submodels * *stride));
  std::vector<double> work(static_cast<size_t>(symbols) * submodels + 1);
  fill_shape_models(storage.data(), *stride, symbols, work.data(), submodels, k.shapes,
                    two_sided ? k.value_count - 1 : 0, k.shape_index, std::bit_cast<double>(k.sigma_bits));
  return storage;
}

const ShapeKey kKeys[] = {
    key_of(256, 3, 16, 0, 0.15),  key_of(256, 3, 16, 15, 30.89), key_of(256, -1, 1, -1, 0.85),
    key_of(2, 0, 4, 2, 3.22),     key_of(101, 6, 8, 5, 1.65),     key_of(256, -1, 16, 7, 44.05, 1),
    key_of(17, 2, 1, -1, 11.8),
};

// The build that stops at the densities' underflow gives the bits of the one
// that computes every point, over the widths of both modes, every shape of a
// family, one- and two-sided models and the value counts of 1 to 12 bits.
TEST(ShapeModels, TheBuildEqualsThePlainOne) {
  struct Family {
    int32_t value_count, accuracy, shapes;
  };
  const Family families[] = {{2, 0, 16}, {17, 2, 8}, {256, 3, 16}, {256, -1, 8}, {256, 6, 4}, {4096, 3, 1}, {4096, -1, 1}};
  int64_t compared = 0;
  for (const Family& f : families)
    for (const double* widths : {kModelWidthsRange, kModelWidthsHuffman})
      for (int32_t level = 0; level < kLevelCount; ++level)
        for (int32_t shape = -1; shape < f.shapes; ++shape) {
          SCOPED_TRACE(testing::Message() << "Z " << f.value_count << " A " << f.accuracy << " shape " << shape << "/"
                                          << f.shapes << " width " << widths[level]);
          const bool two_sided = f.accuracy >= 0;
          const int32_t submodels = two_sided ? 1 << f.accuracy : 1;
          const int32_t symbols = two_sided ? 2 * f.value_count - 1 : f.value_count;
          const int64_t stride = 2 * static_cast<int64_t>(symbols) + 1;
          const int32_t centre = two_sided ? f.value_count - 1 : 0;
          std::vector<uint32_t> fast(static_cast<size_t>(submodels * stride)), plain(fast.size());
          // The builds are handed scratch that is not zero-filled: NaNs, which
          // would reach the frequencies if an entry were read before written.
          std::vector<double> work(static_cast<size_t>(symbols) * submodels + 1,
                                   std::numeric_limits<double>::quiet_NaN());
          fill_shape_models(fast.data(), stride, symbols, work.data(), submodels, f.shapes, centre, shape, widths[level]);
          std::fill(work.begin(), work.end(), std::numeric_limits<double>::quiet_NaN());
          fill_shape_models_plain(plain.data(), stride, symbols, work.data(), submodels, f.shapes, centre, shape,
                                  widths[level]);
          ASSERT_EQ(fast, plain);
          compared += static_cast<int64_t>(fast.size());
        }
  EXPECT_GT(compared, 0);
}

// The table of small frequencies' costs holds the bits of the plain
// computation, and every frequency a model can hold costs what it did.
TEST(ShapeModels, FrequencyCostsEqualThePlainOnes) {
  for (uint32_t f = 1; f < (uint32_t{1} << 21); f += f < 2 * kSmallFrequencies ? 1 : 37)
    ASSERT_EQ(std::bit_cast<uint32_t>(frequency_bits(f)), std::bit_cast<uint32_t>(frequency_bits_plain(f))) << f;
}

// What the cache hands out holds the very bits of a plain build, and the
// search tables say what a search over the cumulative counts says.
TEST(ModelCache, SharedModelsEqualAPlainBuild) {
  for (const ShapeKey& k : kKeys) {
    SCOPED_TRACE(testing::Message() << "Z " << k.value_count << " A " << k.accuracy << " shape " << k.shape_index);
    int64_t stride = 0;
    const std::vector<uint32_t> plain = plain_build(k, &stride);
    const std::shared_ptr<const ShapeModels> m = shape_models(k);
    ASSERT_EQ(m->stride, stride);
    ASSERT_EQ(m->freq_storage.size, static_cast<int64_t>(plain.size()));
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(m->freq_storage[static_cast<int64_t>(i)], plain[i]) << i;

    prepare_shape_search(*m);
    for (int32_t i = 0; i < m->submodels; ++i) {
      const uint32_t* cum = m->cum_freqs(i);
      const uint16_t* lookup = m->lookup.data() + i * m->lookup_stride;
      const uint32_t total = cum[m->symbol_count];
      ASSERT_LT(total, uint32_t{1} << 21);
      ASSERT_LE((total - 1) >> kLookupShift, m->lookup_stride - 1);
      for (uint32_t u = 0; u < total; u += 97) {
        int32_t s = lookup[u >> kLookupShift];
        ASSERT_LE(cum[s], u);
        while (cum[s + 1] <= u) ++s;
        int32_t brute = 0;
        while (cum[brute + 1] <= u) ++brute;
        ASSERT_EQ(s, brute) << u;
      }
      int32_t best = -1;
      uint32_t best_sum = 0;
      for (int32_t a = 0; a + 3 <= m->symbol_count; ++a)
        if (cum[a + 3] - cum[a] > best_sum) best_sum = cum[a + 3] - cum[a], best = a;
      EXPECT_EQ(m->likely_run[i], 2 * uint64_t{best_sum} >= total ? best : -1);
    }

    const float* costs = shape_costs(*m);
    const VlcTable& vlc = shape_vlc(*m);
    for (int32_t s = 0; s < m->symbol_count; ++s) {
      const float expected = k.huffman ? static_cast<float>(vlc.lengths[s])
                                       : static_cast<float>(-(std::log(double(m->freqs(0)[s])) / std::log(2.0)));
      ASSERT_EQ(costs[s], expected) << s;
    }
    // Every window's cost is the log2 of its total, bit for bit, in every sub-model.
    if (!k.huffman) {
      for (int32_t i = 0; i < m->submodels; ++i) {
        const float* window_bits = costs + i * (m->symbol_count + m->windows) + m->symbol_count;
        const uint32_t* cum = m->cum_freqs(i);
        for (int32_t w = 0; w < m->windows; ++w) {
          const uint32_t total = cum[w + k.value_count] - cum[w];
          const float expected = static_cast<float>(std::log(double(total)) * (1.0 / std::log(2.0)));
          ASSERT_EQ(std::bit_cast<uint32_t>(window_bits[w]), std::bit_cast<uint32_t>(expected))
              << "sub-model " << i << " window " << w;
        }
      }
    }
  }
}

// A model's total stays within 2^20 + symbol_count / 2 + 1, and so within the
// decoder's search table, at the extremes of the value count (1 to 16 bits),
// of the width (both modes' narrowest and widest) and of the shape (the
// flattest and the steepest of a family, the Gaussian), for every kind of
// model; the last bucket of the table is reached by the largest totals.
TEST(ModelCache, TotalsStayWithinTheSearchTable) {
  const int32_t value_counts[] = {1, 2, 3, 256, 4096, 65536};
  const double widths[] = {kModelWidthsRange[0], kModelWidthsRange[15], kModelWidthsHuffman[0], kModelWidthsHuffman[15]};
  struct Shape {
    int32_t shapes, index;
  };
  const Shape shapes[] = {{16, 0}, {16, 15}, {0, -1}};
  uint32_t largest = 0;
  for (int32_t z : value_counts)
    for (int32_t accuracy : {-1, 0, 2})
      for (double w : widths)
        for (const Shape& sh : shapes) {
          if (z == 65536 && (accuracy > 0 || w != widths[1])) continue;  // one sweep of the deepest count
          const ShapeKey k = key_of(z, accuracy, sh.shapes, sh.index, w);
          int64_t stride = 0;
          const std::vector<uint32_t> storage = plain_build(k, &stride);
          const int32_t symbols = accuracy >= 0 ? 2 * z - 1 : z;
          for (int32_t i = 0; i < (accuracy >= 0 ? 1 << accuracy : 1); ++i) {
            const uint32_t total = storage[static_cast<size_t>(i * stride + 2 * symbols)];
            ASSERT_LE(uint64_t{total}, (uint64_t{1} << 20) + symbols / 2 + 1)
                << "Z " << z << " A " << accuracy << " width " << w << " shape " << sh.index;
            ASSERT_LT(uint64_t{total}, uint64_t{1} << 21);  // every bucket index a search table can need
            largest = std::max(largest, total);
          }
        }
  EXPECT_GT(largest, uint32_t{1} << 20);
}

// One key, one entry; a different width, shape count or cost kind is another.
TEST(ModelCache, KeysAreExact) {
  const ShapeKey base = key_of(256, 3, 16, 4, 2.31);
  EXPECT_EQ(shape_models(base).get(), shape_models(base).get());
  ShapeKey next_width = base;
  next_width.sigma_bits += 1;  // the next double after 2.31
  ShapeKey other_family = base;
  other_family.shapes = 8;
  ShapeKey huffman = base;
  huffman.huffman = 1;
  for (const ShapeKey& k : {next_width, other_family, huffman}) EXPECT_NE(shape_models(k).get(), shape_models(base).get());
}

// Threads that ask for the same models at once all get one entry, with its
// tables built once and complete.
TEST(ModelCache, ThreadsShareOneEntry) {
  const ShapeKey k = key_of(193, 4, 12, 9, 6.19);
  std::vector<const ShapeModels*> got(8);
  std::vector<int32_t> runs(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      const std::shared_ptr<const ShapeModels> m = shape_models(k);
      prepare_shape_search(*m);
      runs[t] = m->likely_run[static_cast<int64_t>(t) % m->submodels];
      got[t] = m.get();
    });
  for (std::thread& t : threads) t.join();
  const std::shared_ptr<const ShapeModels> m = shape_models(k);
  for (size_t t = 0; t < got.size(); ++t) {
    EXPECT_EQ(got[t], m.get());
    EXPECT_EQ(runs[t], m->likely_run[static_cast<int64_t>(t) % m->submodels]);
  }
}

// Many parameter sets keep the cache within its bound; models still in use
// outlive their entry and a set made again equals the first.
TEST(ModelCache, StaysWithinItsBound) {
  ModelSet first;
  create_model_set(&first, kLevelCount, 16, 3, nullptr, kModelWidthsRange, 256);
  std::vector<uint32_t> kept(first.entry(9, 3)[5].cum_freqs, first.entry(9, 3)[5].cum_freqs + 512);
  for (int32_t value_count = 200; value_count < 256; value_count += 2) {
    ModelSet set;
    create_model_set(&set, kLevelCount, 16, 3, nullptr, kModelWidthsRange, value_count);
    for (int64_t r = 0; r < set.records.size; ++r) attach_costs(&set, &set.records[r]);
    for (int32_t l = 0; l < kLevelCount; ++l) prepare_shape_search(set.shape(l, l));
    ASSERT_LE(model_cache_bytes(), kModelCacheBytes);
  }
  EXPECT_EQ(std::vector<uint32_t>(first.entry(9, 3)[5].cum_freqs, first.entry(9, 3)[5].cum_freqs + 512), kept);
  ModelSet again;
  create_model_set(&again, kLevelCount, 16, 3, nullptr, kModelWidthsRange, 256);
  EXPECT_EQ(std::vector<uint32_t>(again.entry(9, 3)[5].cum_freqs, again.entry(9, 3)[5].cum_freqs + 512), kept);
}

// A set of costs alone (the encoder's search of a large image) prices every
// record as a full set does, bit for bit, holds no frequencies, and gives a
// record the frequencies of the full set once they are attached.
TEST(ModelCache, CostsAloneEqualTheFullSet) {
  struct Case {
    int32_t value_count, accuracy, shapes;
  };
  for (const Case& c : {Case{256, 3, 16}, Case{256, 2, 4}, Case{2, 0, 8}, Case{101, 6, 1}}) {
    SCOPED_TRACE(testing::Message() << "Z " << c.value_count << " A " << c.accuracy << " V " << c.shapes);
    ModelSet full, alone;
    create_model_set(&full, kLevelCount, c.shapes, c.accuracy, nullptr, kModelWidthsRange, c.value_count);
    create_model_set(&alone, kLevelCount, c.shapes, c.accuracy, nullptr, kModelWidthsRange, c.value_count, false, true);
    ASSERT_EQ(alone.records.size, full.records.size);
    for (int64_t r = 0; r < full.records.size; ++r) {
      attach_costs(&full, &full.records[r]);
      attach_costs(&alone, &alone.records[r]);
    }
    const int32_t windows = c.value_count;
    for (int64_t r = 0; r < full.records.size; ++r) {
      const ProbModel& f = full.records[r];
      const ProbModel& a = alone.records[r];
      ASSERT_EQ(a.freqs, nullptr);
      for (int32_t k = 0; k < f.symbol_count; ++k) ASSERT_EQ(std::bit_cast<uint32_t>(a.bit_cost[k]), std::bit_cast<uint32_t>(f.bit_cost[k])) << r;
      for (int32_t w = 0; w < windows; ++w)
        ASSERT_EQ(std::bit_cast<uint32_t>(a.window_bits[w]), std::bit_cast<uint32_t>(f.window_bits[w])) << r;
    }
    for (int32_t l = 0; l < kLevelCount; ++l) EXPECT_EQ(alone.shape(l, 0).freq_storage.size, 0);
    // Level l codes with column l % V; the other columns keep none.
    for (int32_t l = 0; l < kLevelCount; ++l) attach_frequencies(&alone, l, l % c.shapes);
    attach_frequencies(&alone, 3, 3 % c.shapes);  // a second call changes nothing
    EXPECT_EQ(alone.coded.size(), static_cast<size_t>(kLevelCount));
    for (int32_t l = 0; l < kLevelCount; ++l)
      for (int32_t column = 0; column < c.shapes; ++column)
        for (int32_t i = 0; i < full.submodels; ++i) {
          const ProbModel& f = full.entry(l, column)[i];
          const ProbModel& a = alone.entry(l, column)[i];
          if (column != l % c.shapes) {
            ASSERT_EQ(a.freqs, nullptr);
            continue;
          }
          ASSERT_NE(a.freqs, nullptr);
          ASSERT_TRUE(std::equal(f.freqs, f.freqs + f.symbol_count, a.freqs));
          ASSERT_TRUE(std::equal(f.cum_freqs, f.cum_freqs + f.symbol_count + 1, a.cum_freqs));
        }
  }
}

}  // namespace

// The geometric models of the side sections are filled once and copied:
// every (j, n) the sections use equals the plain computation, from threads
// at once too.
TEST(GeometricModels, CopiesEqualThePlainComputation) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int32_t n : {129, 514})
        for (int32_t j = 0; j < 16; ++j) {
          GeometricModel plain, copy;
          fill_geometric_model(&plain, j, n);
          build_geometric_model(&copy, j, n);
          if (copy.symbol_count != n || !std::equal(plain.freqs, plain.freqs + n, copy.freqs) ||
              !std::equal(plain.cum_freqs, plain.cum_freqs + n + 1, copy.cum_freqs))
            ++mismatches[t];
        }
    });
  for (std::thread& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}
