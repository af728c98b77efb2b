// Owning, checked storage for the per-image tables.
//
// Buffer<T> is a zero-filled 1-D array; Array2D<T> is the two-dimensional form
// the whole system uses: one allocation holding the table of row pointers
// followed by the rows, stored contiguously in row order, so a cell can be
// reached from another by a linear offset (the encoder's neighbour lists rely
// on it). Both are move-only and free their storage on destruction. T must be
// trivially copyable; sizes are computed in 64 bits and an overflowing size is
// an allocation failure.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "common/failure.h"

namespace vexa {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <typename T>
struct Buffer {
  static_assert(std::is_trivially_copyable_v<T>);
  std::unique_ptr<T, FreeDeleter> storage;
  int64_t size = 0;

  T* data() { return storage.get(); }
  const T* data() const { return storage.get(); }
  T& operator[](int64_t i) { return storage.get()[i]; }
  const T& operator[](int64_t i) const { return storage.get()[i]; }
};

template <typename T>
void allocate_buffer(Buffer<T>* buf, int64_t n) {
  buf->storage.reset(static_cast<T*>(checked_alloc(checked_size(n, sizeof(T)))));
  buf->size = n;
}

template <typename T>
struct Array2D {
  static_assert(std::is_trivially_copyable_v<T>);
  std::unique_ptr<void, FreeDeleter> storage;
  T** rows = nullptr;
  int32_t height = 0;
  int32_t width = 0;

  T* operator[](int64_t y) { return rows[y]; }
  const T* operator[](int64_t y) const { return rows[y]; }
  // First cell of the contiguous block of rows.
  T* cells() { return height > 0 ? rows[0] : nullptr; }
  const T* cells() const { return height > 0 ? rows[0] : nullptr; }
  int64_t cell_count() const { return static_cast<int64_t>(height) * width; }
};

// Allocates a zero-filled height x width array in one block.
template <typename T>
void allocate_array2d(Array2D<T>* a, int64_t height, int64_t width) {
  const int64_t table = checked_size(height, sizeof(T*));
  int64_t total = checked_sum(table, checked_size(checked_size(height, width), sizeof(T)));
  if (height > INT32_MAX || width > INT32_MAX) total = INT64_MAX;
  void* block = checked_alloc(total);
  a->storage.reset(block);
  a->rows = static_cast<T**>(block);
  T* first = reinterpret_cast<T*>(static_cast<char*>(block) + table);
  for (int64_t y = 0; y < height; ++y) a->rows[y] = first + y * width;
  a->height = static_cast<int32_t>(height);
  a->width = static_cast<int32_t>(width);
}

// allocate_array2d with one more row in front of row 0, reached as row -1:
// the border row of the encoder's samples and error symbols. It lies right
// before row 0 in the same block, so it is reached from any cell by a linear
// offset, and from the first rows, the only ones that read it, by a small one.
template <typename T>
void allocate_array2d_with_border_row(Array2D<T>* a, int64_t height, int64_t width) {
  allocate_array2d(a, height + 1, width);
  a->rows += 1;
  a->height = static_cast<int32_t>(height);
}

// Copies the cells of src into dst; both must have the same shape.
template <typename T>
void copy_array2d(Array2D<T>* dst, const Array2D<T>& src) {
  if (src.cell_count() > 0)
    std::memcpy(dst->cells(), src.cells(), static_cast<size_t>(src.cell_count()) * sizeof(T));
}

}  // namespace vexa
