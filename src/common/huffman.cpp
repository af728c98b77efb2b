#include "common/huffman.h"

#include <algorithm>
#include <new>
#include <numeric>

#include "common/failure.h"

#include "common/probability_model.h"

namespace vexa {

void huffman_code_lengths(uint32_t* freqs, int32_t n, int32_t max_length, int32_t* lengths) {
  if (n <= 0) return;
  Buffer<int32_t> next_storage, order_storage, sorted_storage;
  allocate_buffer(&next_storage, n);
  allocate_buffer(&order_storage, n);
  allocate_buffer(&sorted_storage, n);
  int32_t* next = next_storage.data();  // leaf lists: next member of the same tree, -1 at the end
  int32_t* order = order_storage.data();
  std::fill(next, next + n, -1);
  std::fill(lengths, lengths + n, 0);
  std::iota(order, order + n, 0);
  // Decreasing frequency; equal frequencies keep increasing symbol order, so
  // the lower index counts as the more frequent symbol.
  std::stable_sort(order, order + n, [freqs](int32_t x, int32_t y) { return freqs[x] > freqs[y]; });
  int32_t* sorted = sorted_storage.data();
  std::copy(order, order + n, sorted);

  for (int32_t e = n - 1; e >= 1; --e) {
    int32_t a = order[e - 1];
    int32_t b = order[e];
    freqs[a] += freqs[b];
    // Every leaf of both trees moves one level deeper; a's list absorbs b's.
    int32_t s = a;
    for (;;) {
      ++lengths[s];
      if (next[s] < 0) break;
      s = next[s];
    }
    next[s] = b;
    for (s = b; s >= 0; s = next[s]) ++lengths[s];
    // order[0..e-2] is non-increasing. The merged tree goes behind every entry
    // of greater or equal frequency: among equal weights a merged tree comes
    // last, so it is merged before an unmerged entry of the same weight.
    uint32_t w = freqs[a];
    int32_t* pos = std::upper_bound(order, order + (e - 1), w, [freqs](uint32_t v, int32_t x) { return v > freqs[x]; });
    std::move_backward(pos, order + (e - 1), order + e);
    *pos = a;
  }

  // count[L]: symbols of tree depth L; a tree of n leaves is at most n - 1 deep.
  Buffer<int32_t> count_storage;
  allocate_buffer(&count_storage, n);
  int32_t* count = count_storage.data();
  for (int32_t s = 0; s < n; ++s) ++count[lengths[s]];

  // Length limit: take two leaves from the deepest level, hang one of them in
  // place of their parent (one level up) and turn the nearest shallower leaf
  // into a node carrying it and the other one. The Kraft sum stays exactly 1.
  // A leaf at j <= L - 2 always exists while n <= 2^max_length, which holds
  // for every table of this codec.
  if (n - 1 > max_length) {
    for (int32_t depth = n - 1; depth > max_length; --depth) {
      while (count[depth] > 0) {
        int32_t j = depth - 2;
        while (count[j] == 0) --j;
        count[depth] -= 2;
        count[depth - 1] += 1;
        count[j + 1] += 2;
        count[j] -= 1;
      }
    }
  }

  // The shortest lengths go to the most frequent symbols.
  int32_t p = 0;
  for (int32_t len = 0; len < n; ++len) {
    for (int32_t i = 0; i < count[len]; ++i) lengths[sorted[p++]] = len;
  }
}

void create_vlc_table(VlcTable* table, int32_t n, int32_t max_length) {
  table->symbol_count = n;
  table->max_length = max_length;
  allocate_buffer(&table->lengths, n);
  allocate_buffer(&table->by_length, n);
  allocate_buffer(&table->last_index_of_length, max_length);
  allocate_buffer(&table->codes, n);
}

void assign_canonical_codes(VlcTable* table) {
  const int32_t n = table->symbol_count;
  const int32_t* lengths = table->lengths.data();
  int32_t* by_length = table->by_length.data();
  int32_t* last_index = table->last_index_of_length.data();

  // Stable counting sort by length (lengths are 0..max_length).
  int32_t start[kMaxVlcLength + 2] = {};
  for (int32_t s = 0; s < n; ++s) ++start[lengths[s] + 1];
  for (int32_t len = 0; len <= table->max_length; ++len) start[len + 1] += start[len];
  for (int32_t s = 0; s < n; ++s) by_length[start[lengths[s]]++] = s;

  std::fill(last_index, last_index + table->max_length, -1);
  if (n == 0) return;
  uint32_t c = 0;
  int32_t prev = lengths[by_length[0]];
  for (int32_t i = 0; i < n; ++i) {
    int32_t s = by_length[i];
    int32_t len = lengths[s];
    if (len > prev) {
      c <<= (len - prev);
      prev = len;
    }
    table->codes[s] = c;
    ++c;
    if (len > 0) last_index[len - 1] = i;  // a lone symbol of length 0 has no entry
  }
}

void write_vlc_symbol(OutStream* out, const VlcTable* table, int32_t s) {
  write_bits(out, table->codes[s], table->lengths[s]);
}

int32_t read_vlc_symbol(InStream* in, const VlcTable* table) {
  if (table->symbol_count == 1) return table->by_length[0];
  int32_t length;
  return read_canonical_code(table, [in] { return read_bits(in, 1); }, &length);
}

}  // namespace vexa
