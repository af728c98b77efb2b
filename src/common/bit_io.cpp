#include "common/bit_io.h"

#include <new>

#include "common/failure.h"

namespace vexa {

namespace {

// The n low bits set, for n = 0..32 (a 32-bit shift by 32 is undefined).
inline uint32_t low_mask(int n) { return static_cast<uint32_t>((uint64_t{1} << n) - 1); }

}  // namespace

void put_byte(OutStream* out, uint8_t byte) {
  std::vector<uint8_t>& bytes = out->bytes;
  if (bytes.size() == bytes.capacity()) {
    // Grown by hand so that a failure reports the size it asked for.
    const size_t wanted = bytes.capacity() < 4096 ? 4096 : bytes.capacity() * 2;
    try {
      bytes.reserve(wanted);
    } catch (const std::bad_alloc&) {
      fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory (size = %llu)!", static_cast<unsigned long long>(wanted));
    }
  }
  bytes.push_back(byte);
}

void write_bits(OutStream* out, uint32_t value, int n) {
  if (n < out->bits_free) {
    out->bits_free -= n;
    out->pending_byte |= (value & low_mask(n)) << out->bits_free;
    return;
  }
  for (;;) {
    // r: the bits of the field that do not fit into the pending byte.
    int r = n - out->bits_free;
    out->pending_byte |= (value >> r) & low_mask(out->bits_free);
    put_byte(out, static_cast<uint8_t>(out->pending_byte));
    if (r < 8) {
      // r = 0 leaves an empty byte: bits_free 8, pending_byte 0.
      out->bits_free = 8 - r;
      out->pending_byte = (value & low_mask(r)) << out->bits_free;
      return;
    }
    out->pending_byte = 0;
    out->bits_free = 8;
    n = r;
  }
}

void finish_bits(OutStream* out) { write_bits(out, 0, 7); }

uint8_t get_byte(InStream* in) {
  if (in->pos >= in->size) fail_corrupted();
  return in->data[in->pos++];
}

uint32_t read_bits(InStream* in, int n) {
  // 64 bits so that shifting in the leading bytes of a 32-bit field is defined.
  uint64_t v = 0;
  while (in->bits_left < n) {
    v = (v << in->bits_left) | in->pending_bits;
    n -= in->bits_left;
    in->pending_bits = get_byte(in);
    in->bits_left = 8;
  }
  in->bits_left -= n;
  v = (v << n) | (in->pending_bits >> in->bits_left);
  in->pending_bits &= low_mask(in->bits_left);
  return static_cast<uint32_t>(v);
}

}  // namespace vexa
