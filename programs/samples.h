// The programs' sample storage: zero-filled, allocated in one block, move
// only. A size beyond memory fails with "Can't allocate memory (size = N)!"
// (N the bytes asked for), before anything is written.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "program_error.h"

struct FreeStorage {
  void operator()(void* p) const { std::free(p); }
};

// Zero-filled storage of `bytes` (INT64_MAX: a size that overflowed).
void* allocate_zeroed(int64_t bytes);

// Bytes of n items of `size` bytes, INT64_MAX when it overflows.
int64_t bytes_of(int64_t n, int64_t size);

// n samples in a row.
template <typename T>
struct Samples {
  static_assert(std::is_trivially_copyable_v<T>);
  std::unique_ptr<T, FreeStorage> storage;
  int64_t size = 0;

  T* data() { return storage.get(); }
  const T* data() const { return storage.get(); }
  T& operator[](int64_t i) { return storage.get()[i]; }
  const T& operator[](int64_t i) const { return storage.get()[i]; }
};

template <typename T>
void allocate_samples(Samples<T>* s, int64_t n) {
  s->storage.reset(static_cast<T*>(allocate_zeroed(bytes_of(n, sizeof(T)))));
  s->size = n;
}

// height rows of width samples, reached as rows[y][x]: the table of row
// pointers and the rows, in row order, in one block.
template <typename T>
struct SampleRows {
  static_assert(std::is_trivially_copyable_v<T>);
  std::unique_ptr<void, FreeStorage> storage;
  T** rows = nullptr;
  int32_t height = 0;
  int32_t width = 0;

  T* operator[](int64_t y) { return rows[y]; }
  const T* operator[](int64_t y) const { return rows[y]; }
  // The first sample of the rows, which follow each other.
  T* cells() { return height > 0 ? rows[0] : nullptr; }
  const T* cells() const { return height > 0 ? rows[0] : nullptr; }
  int64_t cell_count() const { return static_cast<int64_t>(height) * width; }
};

template <typename T>
void allocate_rows(SampleRows<T>* a, int64_t height, int64_t width) {
  const int64_t table = bytes_of(height, sizeof(T*));
  const int64_t cells = bytes_of(bytes_of(height, width), sizeof(T));
  int64_t total = table < INT64_MAX && cells < INT64_MAX - table ? table + cells : INT64_MAX;
  if (height > INT32_MAX || width > INT32_MAX) total = INT64_MAX;
  void* block = allocate_zeroed(total);
  a->storage.reset(block);
  a->rows = static_cast<T**>(block);
  T* first = reinterpret_cast<T*>(static_cast<char*>(block) + table);
  for (int64_t y = 0; y < height; ++y) a->rows[y] = first + y * width;
  a->height = static_cast<int32_t>(height);
  a->width = static_cast<int32_t>(width);
}
