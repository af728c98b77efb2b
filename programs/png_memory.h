// libpng's callbacks for reading a PNG held in memory, shared by the gray
// and the colour readers. libpng reports errors by longjmp: the message is
// kept in a PngMessage that outlives the setjmp of its caller.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace png_memory {

struct PngMessage {
  char text[200] = "";
};

inline void on_error(png_structp png, png_const_charp message) {
  PngMessage* m = static_cast<PngMessage*>(png_get_error_ptr(png));
  std::snprintf(m->text, sizeof m->text, "%s", message);
  png_longjmp(png, 1);
}

inline void on_warning(png_structp, png_const_charp) {}

struct MemoryReader {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

inline void read_bytes(png_structp png, png_bytep out, size_t count) {
  MemoryReader* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (r->size - r->pos < count) png_error(png, "the file is truncated");
  std::memcpy(out, r->data + r->pos, count);
  r->pos += count;
}

}  // namespace png_memory
