#include "common/model_cache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/failure.h"
#include "common/probability_model.h"

namespace vexa {

namespace {

struct CacheEntry {
  std::shared_ptr<const ShapeModels> models;
  int64_t bytes = 0;
  uint64_t last_use = 0;
};

struct ModelCache {
  std::mutex mutex;
  std::map<ShapeKey, CacheEntry> entries;
  int64_t bytes = 0;
  uint64_t clock = 0;
};

ModelCache& cache() {
  static ModelCache* instance = new ModelCache;  // never destroyed: coders may run during exit
  return *instance;
}

// Drops the least recently used entries while the cache holds too much
// (never the one used last). The caller holds the lock.
void evict(ModelCache& c) {
  while (c.bytes > kModelCacheBytes && c.entries.size() > 1) {
    auto oldest = c.entries.begin();
    for (auto e = c.entries.begin(); e != c.entries.end(); ++e)
      if (e->second.last_use < oldest->second.last_use) oldest = e;
    c.bytes -= oldest->second.bytes;
    c.entries.erase(oldest);
  }
}

// Counts a part just built into the entry of its models, if they still have one.
void account(const ShapeModels& m, int64_t bytes) {
  ModelCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.entries.find(m.key);
  if (it == c.entries.end() || it->second.models.get() != &m) return;
  it->second.bytes += bytes;
  c.bytes += bytes;
  evict(c);
}

void build_costs(const ShapeModels& m, const uint32_t* storage);

std::shared_ptr<ShapeModels> build_shape_models(const ShapeKey& key) {
  auto m = std::make_shared<ShapeModels>();
  m->key = key;
  const bool two_sided = key.accuracy >= 0;
  m->submodels = two_sided ? 1 << key.accuracy : 1;
  m->symbol_count = two_sided ? 2 * key.value_count - 1 : key.value_count;
  m->windows = two_sided ? key.value_count : 1;
  m->stride = 2 * static_cast<int64_t>(m->symbol_count) + 1;
  Buffer<uint32_t> dropped;
  Buffer<uint32_t>* freqs = key.costs_only ? &dropped : &m->freq_storage;
  allocate_buffer(freqs, m->submodels * m->stride);
  // The densities' scratch, not zero-filled: the build writes every entry
  // before it reads it.
  const int64_t bytes = checked_size(static_cast<int64_t>(m->symbol_count) * m->submodels + 1, sizeof(double));
  std::unique_ptr<double, FreeDeleter> work(static_cast<double*>(std::malloc(static_cast<size_t>(bytes))));
  if (work == nullptr) fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory (size = %lld)!", static_cast<long long>(bytes));
  fill_shape_models(freqs->data(), m->stride, m->symbol_count, work.get(), m->submodels, key.shapes,
                    two_sided ? key.value_count - 1 : 0, key.shape_index, std::bit_cast<double>(key.sigma_bits));
  if (key.costs_only) std::call_once(m->costs_once, [&] { build_costs(*m, dropped.data()); });
  return m;
}

}  // namespace

float frequency_bits_plain(uint32_t f) {
  const double inv_ln2 = 1.0 / std::log(2.0);
  return static_cast<float>(-(std::log(static_cast<double>(f)) * inv_ln2));
}

namespace {

// The costs of the frequencies below kSmallFrequencies, made once.
const float* small_frequency_bits() {
  // Most frequencies of the narrow models and of the tails are small.
  static const std::array<float, kSmallFrequencies> small = [] {
    std::array<float, kSmallFrequencies> t{};
    for (uint32_t v = 1; v < kSmallFrequencies; ++v) t[v] = frequency_bits_plain(v);
    return t;
  }();
  return small.data();
}

// log2 of a window's total, the cost every symbol of the window adds.
float window_total_bits_plain(uint32_t total) {
  const double inv_ln2 = 1.0 / std::log(2.0);
  return static_cast<float>(std::log(static_cast<double>(total)) * inv_ln2);
}

}  // namespace

float frequency_bits(uint32_t f) {
  return f < kSmallFrequencies && f > 0 ? small_frequency_bits()[f] : frequency_bits_plain(f);
}

namespace {

// From the frequencies at `storage` (laid out as freq_storage).
void build_costs(const ShapeModels& m, const uint32_t* storage) {
  const int64_t per = m.symbol_count + m.windows;
  allocate_buffer(&m.costs, m.submodels * per);
  if (m.key.huffman) {
    const VlcTable& t = shape_vlc(m);
    for (int32_t k = 0; k < m.symbol_count; ++k) m.costs[k] = static_cast<float>(t.lengths[k]);
    return;  // one sub-model; its window costs nothing
  }
  const float* small = small_frequency_bits();
  for (int32_t i = 0; i < m.submodels; ++i) {
    const uint32_t* freqs = storage + i * m.stride;
    const uint32_t* cum = freqs + m.symbol_count;
    float* bit_cost = m.costs.data() + i * per;
    float* window_bits = bit_cost + m.symbol_count;
    for (int32_t k = 0; k < m.symbol_count; ++k) {
      const uint32_t f = freqs[k];  // at least 1
      bit_cost[k] = f < kSmallFrequencies ? small[f] : frequency_bits_plain(f);
    }
    // Neighbouring windows whose ends both hold frequency 1 (the tails of
    // all but the widest models) have the same total: its cost is taken again.
    uint32_t last_total = 0;
    float last_bits = 0.0f;
    for (int32_t w = 0; w < m.windows; ++w) {
      const uint32_t total = cum[w + m.key.value_count] - cum[w];
      if (total != last_total) {
        last_total = total;
        last_bits = window_total_bits_plain(total);
      }
      window_bits[w] = last_bits;
    }
  }
}

void build_search(const ShapeModels& m) {
  const int32_t symbols = m.symbol_count;
  allocate_buffer(&m.likely_run, m.submodels);
  m.lookup_stride = 1;
  for (int32_t i = 0; i < m.submodels; ++i)
    m.lookup_stride = std::max<int64_t>(m.lookup_stride, ((m.cum_freqs(i)[symbols] - 1) >> kLookupShift) + 1);
  allocate_buffer(&m.lookup, m.submodels * m.lookup_stride);
  for (int32_t i = 0; i < m.submodels; ++i) {
    const uint32_t* cum = m.cum_freqs(i);
    int32_t best = -1;
    uint32_t best_sum = 0;
    for (int32_t a = 0; a + 3 <= symbols; ++a) {
      if (cum[a + 3] - cum[a] > best_sum) {
        best_sum = cum[a + 3] - cum[a];
        best = a;
      }
    }
    m.likely_run[i] = 2 * static_cast<uint64_t>(best_sum) >= cum[symbols] ? best : -1;
    uint16_t* row = m.lookup.data() + i * m.lookup_stride;
    int32_t t = 0;
    for (int64_t b = 0; b < m.lookup_stride; ++b) {
      const uint64_t start = static_cast<uint64_t>(b) << kLookupShift;
      while (t < symbols - 1 && cum[t + 1] <= start) ++t;
      row[b] = static_cast<uint16_t>(t);
    }
  }
}

void build_vlc(const ShapeModels& m) {
  // The code's construction works on a copy of the frequencies.
  Buffer<uint32_t> freqs;
  allocate_buffer(&freqs, m.symbol_count);
  std::copy(m.freqs(0), m.freqs(0) + m.symbol_count, freqs.data());
  create_vlc_table(&m.vlc, m.symbol_count, kMaxVlcLength);
  huffman_code_lengths(freqs.data(), m.symbol_count, kMaxVlcLength, m.vlc.lengths.data());
  assign_canonical_codes(&m.vlc);
  allocate_buffer(&m.vlc_lookup, int64_t{1} << kPeekBits);
  for (int32_t s = 0; s < m.symbol_count; ++s) {
    const int32_t length = m.vlc.lengths[s];
    if (length < 1 || length > kPeekBits) continue;
    const uint32_t first = m.vlc.codes[s] << (kPeekBits - length);
    for (uint32_t e = 0; e < (1u << (kPeekBits - length)); ++e)
      m.vlc_lookup[first + e] = static_cast<uint16_t>((s << 5) | length);
  }
}

}  // namespace

std::shared_ptr<const ShapeModels> shape_models(const ShapeKey& key) {
  ModelCache& c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.entries.find(key);
    if (it != c.entries.end()) {
      it->second.last_use = ++c.clock;
      return it->second.models;
    }
  }
  // Built outside the lock; a thread that lost the race to insert takes the
  // winner's entry, which holds the same bits.
  std::shared_ptr<const ShapeModels> built = build_shape_models(key);
  const int64_t bytes = static_cast<int64_t>(sizeof(ShapeModels)) + built->freq_storage.size * 4 + built->costs.size * 4;
  std::lock_guard<std::mutex> lock(c.mutex);
  auto [it, inserted] = c.entries.try_emplace(key);
  if (!inserted) {
    it->second.last_use = ++c.clock;
    return it->second.models;
  }
  if (bytes > kModelCacheBytes / 4) {  // too large to keep: used by this caller alone
    c.entries.erase(it);
    return built;
  }
  it->second = CacheEntry{built, bytes, ++c.clock};
  c.bytes += bytes;
  evict(c);
  return built;
}

const float* shape_costs(const ShapeModels& m) {
  std::call_once(m.costs_once, [&] {
    build_costs(m, m.freq_storage.data());
    account(m, m.costs.size * 4);
  });
  return m.costs.data();
}

void prepare_shape_search(const ShapeModels& m) {
  std::call_once(m.search_once, [&] {
    build_search(m);
    account(m, m.likely_run.size * 4 + m.lookup.size * 2);
  });
}

const VlcTable& shape_vlc(const ShapeModels& m) {
  std::call_once(m.vlc_once, [&] {
    build_vlc(m);
    account(m, int64_t{m.symbol_count} * 16 + m.vlc_lookup.size * 2);
  });
  return m.vlc;
}

int64_t model_cache_bytes() {
  ModelCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.bytes;
}

}  // namespace vexa
