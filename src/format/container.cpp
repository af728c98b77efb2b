/*
 * Reads and writes the file format around the coded tiles: the header, the list of tiles, metadata
 * and checksums. Versions before 4 put a fixed header, a table of tile lengths and pixel CRCs and
 * one checksum ahead of the streams; version 4 is a chain of typed sections, each closed by its
 * own CRC. write_container builds either form, and read_container_layout turns either back into a
 * header and tile offsets into the caller's bytes. Listing version-4 tiles leaves their CRCs
 * unverified, which is check_tile_section's part. Code after a fail() relies on its not returning.
 */
#include "format/container.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "common/failure.h"
#include "format/palette.h"
#include "vexa.h"

namespace vexa {

namespace {

// The byte-at-a-time table of the reflected polynomial (row 0), and for
// slicing 16 bytes at a time, row k: the CRC of a byte followed by k zero
// bytes, so that the 16 bytes of a block are looked up independently.
constexpr int kCrcSlices = 16;
using CrcTables = std::array<std::array<uint32_t, 256>, kCrcSlices>;
// Row 0 comes from eight single-bit steps for each byte value. It has to be complete before the
// other rows, which are all derived through it.
constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  // Appending a zero byte is one step of the byte loop with data 0, so row k follows from row k -
  // 1 and a lookup in row 0.
  for (int k = 1; k < kCrcSlices; ++k)
    for (uint32_t n = 0; n < 256; ++n) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
  return t;
}

// Evaluated at compile time, so a CRC can be taken even while other static objects are still being
// constructed.
constexpr CrcTables kCrcTables = make_crc_tables();
constexpr const std::array<uint32_t, 256>& kCrcTable = kCrcTables[0];

// Built from shifts, so it needs no alignment and gives the same value on any host. The low byte
// comes first because the reflected CRC consumes its register from the low end; the container's
// own fields are big-endian and go through get_u32 instead.
inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Stores the low 16 bits of v, high byte first, and drops the rest. put_u32 relies on that for its
// second half: 0x01020304 becomes the bytes 01 02 03 04.
void put_u16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_u32(uint8_t* p, uint32_t v) {
  put_u16(p, v >> 16);
  put_u16(p + 2, v);
}

uint32_t get_u16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t get_u32(const uint8_t* p) { return get_u16(p) << 16 | get_u16(p + 2); }

// The base-2 logarithm of the depth, which read_container_header undoes with 1 << code: 4 is
// stored as 2 and read back as 4. A depth other than 1, 2 or 4 gets code 3 and so reads back as 8.
int32_t bit_depth_code(int32_t depth) {
  switch (depth) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    default: return 3;
  }
}

// Takes 64 bits so that a caller's value is judged before it is narrowed. Refusing 0 here also
// keeps the divisions by the tile size defined.
bool valid_tile_size(int64_t t) { return t >= 8 && t <= kContainerMaxTileSide && t % 8 == 0; }

// Rounds up, for a >= 0 and b > 0: 17 over 8 is (17 + 7) / 8 = 3.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

// Accepts only the combinations of base format and form bits that make sense together. PAM and
// palette are settled first by exact comparison, so neither can be combined with plain or shifted
// samples.
bool valid_source_type(int32_t type) {
  if (type < 0) return false;
  // A PAM is a Netpbm file in its binary form; a palette a PNG's.
  if ((type & VEXA_SOURCE_PAM) != 0) return type == (VEXA_SOURCE_PGM | VEXA_SOURCE_PAM);
  if ((type & VEXA_SOURCE_PALETTE) != 0) return type == (VEXA_SOURCE_PNG | VEXA_SOURCE_PALETTE);
  // VEXA_SOURCE_PBM doubles as the mask of the base format bits. Whatever lies outside it and the
  // plain bit must be exactly one of the three shifted or scaled forms, so unknown bits are
  // refused too.
  const int32_t shifted = type & ~(VEXA_SOURCE_PBM | VEXA_SOURCE_PLAIN);
  type &= VEXA_SOURCE_PBM | VEXA_SOURCE_PLAIN;
  const int32_t base = type & ~VEXA_SOURCE_PLAIN;
  // By now type has lost its shift bits, so comparing it with VEXA_SOURCE_PNG also rules out the
  // plain bit.
  if (shifted != 0)
    return (shifted == VEXA_SOURCE_SHIFTED_ZEROS || shifted == VEXA_SOURCE_SHIFTED_REPLICATED ||
            shifted == VEXA_SOURCE_SCALED) &&
           type == VEXA_SOURCE_PNG;
  // Without the plain bit each base format passes; with it only PGM and PBM do.
  return type == base || base == VEXA_SOURCE_PGM || base == VEXA_SOURCE_PBM;
}

// Counts the bits maxval needs, and keeps the source's own depth when that is enough and at most
// 16. With maxval 1000, which needs 10 bits, a source depth of 12 stays 12, while 8 or 20 gives
// 10.
int32_t deep_container_depth(int32_t maxval, int32_t source_bit_depth) {
  int32_t bits = 0;
  while ((maxval >> bits) != 0) ++bits;
  return source_bit_depth >= bits && source_bit_depth <= 16 ? source_bit_depth : bits;
}

// The CRC of the samples as big-endian byte pairs, whatever the host's byte order. Since
// crc32_update can be continued from its own result, the block size does not affect the value; a
// count of 0 returns crc unchanged.
uint32_t crc32_update16(uint32_t crc, const uint16_t* samples, size_t count) {
  // Through the byte version, a block of samples at a time.
  constexpr size_t kBlock = 256;
  uint8_t bytes[2 * kBlock];
  while (count > 0) {
    const size_t n = count < kBlock ? count : kBlock;
    for (size_t i = 0; i < n; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(samples[i] >> 8);
      bytes[2 * i + 1] = static_cast<uint8_t>(samples[i]);
    }
    crc = crc32_update(crc, bytes, 2 * n);
    samples += n;
    count -= n;
  }
  return crc;
}

namespace {

// The fields' ranges; a header outside them no encoder writes. Version 1
// holds maxval up to 255 and no shifted samples; versions 2 and 3 maxval 256
// and above, below 2^depth; version 4 either, a sample map only below 16 bits.
bool header_is_plausible(const ContainerHeader& h) {
  const bool deep = is_deep_container(h);
  // At depth 10 a deep header may have maxval 256 to 1023. In the other branch, source_type < 8
  // keeps out the shift bits, which lie from bit 3 upwards.
  bool samples = deep ? h.maxval >= 256 && h.maxval < (int32_t{1} << h.source_bit_depth)
                      : h.maxval >= 1 && h.maxval <= 255 && h.source_type < 8;
  if (h.version != kSectionContainerVersion && (h.source_type & VEXA_SOURCE_SCALED) == VEXA_SOURCE_SCALED)
    return false;  // the scaled form is version 4's
  // Version 4 replaces the verdict above instead of adding to it, because it also allows deep
  // samples with a small maxval.
  if (h.version == kSectionContainerVersion)
    samples = h.source_bit_depth >= (deep ? 9 : 1) && h.source_bit_depth <= 16 && h.maxval >= 1 &&
              h.maxval < (int32_t{1} << h.source_bit_depth) && (h.source_type < 8 || h.source_bit_depth < 16);
  // The sides are bounded before they are multiplied. A header that passes has positive sides and
  // a usable tile size, which tile_count and tile_rect take for granted.
  return h.width >= 1 && h.width <= kContainerMaxSide && h.height >= 1 && h.height <= kContainerMaxSide &&
         h.width * h.height <= kContainerMaxPixels && samples && valid_tile_size(h.tile_size) &&
         valid_source_type(h.source_type);
}

}  // namespace

// One table lookup per byte. The complement on the way in undoes the one on the way out, so a
// result can be passed back as crc to continue over further bytes; a new checksum starts from 0.
uint32_t crc32_update_plain(uint32_t crc, const uint8_t* data, size_t size) {
  uint32_t c = ~crc;
  for (size_t i = 0; i < size; ++i) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

// Gives the same value as crc32_update_plain, with sixteen independent lookups per block in place
// of a chain in which each waits for the one before.
uint32_t crc32_update_sliced(uint32_t crc, const uint8_t* data, size_t size) {
  uint32_t c = ~crc;
  const CrcTables& t = kCrcTables;
  for (; size >= kCrcSlices; size -= kCrcSlices, data += kCrcSlices) {
    // The CRC so far joins the block's first four bytes.
    const uint32_t a = load_le32(data) ^ c, b = load_le32(data + 4), d = load_le32(data + 8),
                   e = load_le32(data + 12);
    // A byte's row is the number of bytes after it in the block: the first has 15 behind it and
    // uses row 15, the last uses row 0. The old c is 32 bits wide, so it acts only through the
    // first four bytes and is fully replaced here.
    c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
        t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
        t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
        t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
  }
  // The 0 to 15 bytes left over.
  for (size_t i = 0; i < size; ++i) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

// The answer is found once, in a static whose initialisation is thread-safe. __builtin_cpu_init
// comes first because a CRC may be asked for before the compiler's runtime has set up its
// processor data.
bool processor_has_clmul() {
  static const bool clmul = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse2") != 0;
  }();
  return clmul;
}

// Folding: the data so far as a 128-bit remainder X of the reflected
// polynomial, four of them 16 bytes apart while 64 bytes remain, one after.
// X followed by 16 more bytes D is worth X.high x^(128+64) + X.low x^128 + D,
// and each product is replaced by one carry-less multiplication by a
// constant congruent to the power (modulo the polynomial, bit-reflected), so
// the remainder keeps its CRC. The last X's 16 bytes go through the table
// with a CRC of zero so far, and the bytes short of 16 after it.
namespace {

// The target attribute enables these instructions for the one function, so the rest of the file
// still runs on processors without them. fold and crc32_update_folded carry the same attribute,
// which lets both helpers be inlined there. The load accepts unaligned data.
__attribute__((target("pclmul,sse2"))) inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Selector 0x00 multiplies the low halves of x and k, 0x11 the high halves. In reflected order the
// low half holds the earlier bytes, thus the higher powers, so k's low half must be the constant
// for the larger distance.
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

}  // namespace

// Call it only where processor_has_clmul() is true, as the instructions fault elsewhere. The value
// equals that of crc32_update_sliced.
__attribute__((target("pclmul,sse2"))) uint32_t crc32_update_folded(uint32_t crc, const uint8_t* data,
                                                                    size_t size) {
  // The four registers below are loaded unconditionally and need 64 bytes.
  if (size < 64) return crc32_update_sliced(crc, data, size);
  // _mm_set_epi64x takes the high half first, so the second number of each pair is the one that
  // fold applies to the low half. The name tells how far a remainder is moved ahead by one fold.
  const __m128i by_64_bytes = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i by_16_bytes = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  // The CRC so far joins the first four bytes, as in the table's loop.
  __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(~crc))), x1 = load(data + 16),
          x2 = load(data + 32), x3 = load(data + 48);
  data += 64;
  size -= 64;
  // Each register moves 64 bytes ahead per round, to the same place in the next block. The four do
  // not depend on one another, so their multiplications can overlap.
  for (; size >= 64; data += 64, size -= 64) {
    x0 = fold(x0, by_64_bytes, load(data));
    x1 = fold(x1, by_64_bytes, load(data + 16));
    x2 = fold(x2, by_64_bytes, load(data + 32));
    x3 = fold(x3, by_64_bytes, load(data + 48));
  }
  // x0 holds the earliest bytes, so it is moved 16 bytes onto x1, that sum onto x2 and then onto
  // x3. Another order would misplace the data.
  __m128i x = fold(fold(fold(x0, by_16_bytes, x1), by_16_bytes, x2), by_16_bytes, x3);
  for (; size >= 16; data += 16, size -= 16) x = fold(x, by_16_bytes, load(data));
  // The starting crc was already mixed into x0, so these 16 bytes must be run from a register of
  // zero, which is what passing ~0 gives. The outer call then continues over the fewer than 16
  // bytes still unread.
  uint8_t rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
  // crc32_update's ones in and out, undone around the table's loop.
  return crc32_update_sliced(crc32_update_sliced(~uint32_t{0}, rest, 16), data, size);
}

#else

bool processor_has_clmul() { return false; }

uint32_t crc32_update_folded(uint32_t crc, const uint8_t* data, size_t size) {
  return crc32_update_sliced(crc, data, size);
}

#endif

// The ways of computing agree on the value, so the choice affects speed alone and a file written
// on one machine verifies on another. Testing the size first spares short inputs the processor
// query.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
  return size >= 64 && processor_has_clmul() ? crc32_update_folded(crc, data, size)
                                             : crc32_update_sliced(crc, data, size);
}

// A partial tile at the right edge counts as a whole one: width 100 with tiles of 64 gives 2
// columns.
int64_t tile_columns(const ContainerHeader& h) { return ceil_div(h.width, h.tile_size); }
int64_t tile_rows(const ContainerHeader& h) { return ceil_div(h.height, h.tile_size); }
int64_t tile_count(const ContainerHeader& h) { return tile_columns(h) * tile_rows(h); }

// Tiles are numbered row by row from the top left; index must lie in 0..tile_count(h) - 1.
TileRect tile_rect(const ContainerHeader& h, int64_t index) {
  const int64_t columns = tile_columns(h);
  TileRect r;
  r.x = index % columns * h.tile_size;
  r.y = index / columns * h.tile_size;
  // Tiles at the right and bottom edges are cut to the image. With width 100 and tiles of 64, tile
  // 1 starts at x = 64, is 36 wide and is padded to 40. As the tile size is a multiple of 8,
  // padding never exceeds it.
  r.width = static_cast<int32_t>(h.width - r.x < h.tile_size ? h.width - r.x : h.tile_size);
  r.height = static_cast<int32_t>(h.height - r.y < h.tile_size ? h.height - r.y : h.tile_size);
  r.padded_width = (r.width + 7) / 8 * 8;
  r.padded_height = (r.height + 7) / 8 * 8;
  return r;
}

// Checks a caller's request, so its errors differ from those for a damaged file: a value that
// makes no sense is an invalid argument, an image beyond the format's limits is unsupported.
void check_container_geometry(int64_t width, int64_t height, int64_t tile_size) {
  if (width < 1 || height < 1) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be positive!");
  if (width > kContainerMaxSide || height > kContainerMaxSide)
    fail(VEXA_ERROR_UNSUPPORTED, "Image of %lldx%lld: width and height must not exceed %lld!",
         static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(kContainerMaxSide));
  if (width * height > kContainerMaxPixels)
    fail(VEXA_ERROR_UNSUPPORTED, "Image of %lldx%lld has more than 2^40 pixels!", static_cast<long long>(width),
         static_cast<long long>(height));
  if (!valid_tile_size(tile_size))
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Tile size %lld is not a multiple of 8 in 8..%d!",
         static_cast<long long>(tile_size), kContainerMaxTileSide);
}

bool has_container_signature(const uint8_t* data, int64_t size) {
  return size >= 8 && std::memcmp(data, kContainerSignature, 8) == 0;
}

// Also true for a file with a damaged signature, from 4 bytes on, so a caller can tell a spoilt
// container from some other format. Masking with 0x7F lets the first byte match after a transfer
// has cleared its top bit.
bool looks_like_container(const uint8_t* data, int64_t size) {
  return has_container_signature(data, size) ||
         (size >= 4 && (data[0] & 0x7F) == (kContainerSignature[0] & 0x7F) && std::memcmp(data + 1, "VXA", 3) == 0);
}

// Builds everything ahead of the first stream for the versions before 4. The vector starts zeroed,
// and the streams have to follow in the order of `tiles`, since the table stores lengths and no
// offsets.
std::vector<uint8_t> write_container_prefix(const ContainerHeader& h, const std::vector<TileEntry>& tiles) {
  const int64_t count = static_cast<int64_t>(tiles.size());
  std::vector<uint8_t> out(static_cast<size_t>(container_first_tile_offset(count)));
  uint8_t* p = out.data();
  std::memcpy(p, kContainerSignature, sizeof kContainerSignature);
  p[kContainerVersionOffset] = static_cast<uint8_t>(h.version);
  // Bit 4 is free in both flag layouts. Deep versions keep depth - 9 in bits 5-7, so 9..16 fits as
  // 0..7 and depth 12 adds 3 << 5 = 0x60; the others keep the two-bit depth code in bits 2-3.
  const uint32_t plain = (h.source_type & VEXA_SOURCE_PLAIN) != 0 ? 0x10 : 0;
  // Version 2: the shift of VEXA_SOURCE_SHIFTED_* (8 or 16) in bits 2-3.
  const uint32_t depth = is_deep_container(h)
                             ? static_cast<uint32_t>((h.source_type >> 3) << 2 | (h.source_bit_depth - 9) << 5)
                             : static_cast<uint32_t>(bit_depth_code(h.source_bit_depth) << 2);
  p[kContainerFlagsOffset] = static_cast<uint8_t>((h.source_type & 3) | depth | plain);
  put_u32(p + kContainerWidthOffset, static_cast<uint32_t>(h.width));
  put_u32(p + kContainerHeightOffset, static_cast<uint32_t>(h.height));
  put_u16(p + kContainerMaxvalOffset, static_cast<uint32_t>(h.maxval));
  put_u32(p + kContainerTileSizeOffset, static_cast<uint32_t>(h.tile_size));
  for (int64_t i = 0; i < count; ++i) {
    put_u32(p + container_entry_offset(i), tiles[i].bytes);
    put_u32(p + container_entry_offset(i) + kContainerEntryCrcOffset, tiles[i].pixel_crc);
  }
  // The checksum covers every byte before it, header and table alike, so it has to be computed
  // last.
  const int64_t crc_at = container_crc_offset(count);
  put_u32(p + crc_at, crc32_update(0, p, static_cast<size_t>(crc_at)));
  return out;
}

namespace {
// Declared ahead because read_container_header hands version 4 on to it.
ContainerLayout read_sections(const uint8_t* data, int64_t size);
}  // namespace

// Returns a header only after the whole frame has been checked, down to the tile lengths adding up
// to the file size. read_container_layout depends on this when it computes offsets without further
// tests. The pixel CRCs are not compared here.
ContainerHeader read_container_header(const uint8_t* data, int64_t size) {
  if (!has_container_signature(data, size)) {
    // The signature's first byte, with or without its top bit, and "VXA"
    // followed by something else: a file that went through a text-mode or
    // 7-bit transfer.
    if (looks_like_container(data, size))
      fail(VEXA_ERROR_CORRUPT_DATA, "Damaged container signature (a text-mode or 7-bit transfer?)!");
    fail(VEXA_ERROR_NOT_VEXA, "Not a compressed file!");
  }
  if (size < kContainerHeaderBytes) fail(VEXA_ERROR_CORRUPT_DATA, "Container header is truncated!");
  ContainerHeader h;
  h.version = data[kContainerVersionOffset];
  // Version 4 has no fixed header, so all its sections are walked and only the header is kept.
  if (h.version == kSectionContainerVersion) return read_sections(data, size).header;
  if (h.version != kContainerVersion && h.version != kFineBitsContainerVersion && h.version != kDeepContainerVersion)
    fail(VEXA_ERROR_UNSUPPORTED, "Container version %d is not supported (this library reads versions %d to %d)!",
         h.version, kContainerVersion, kSectionContainerVersion);
  const uint32_t flags = data[kContainerFlagsOffset];
  h.source_type = static_cast<int32_t>((flags & 3) | ((flags & 0x10) != 0 ? VEXA_SOURCE_PLAIN : 0));
  if (is_deep_container(h)) {
    h.source_type |= static_cast<int32_t>((flags >> 2) & 3) << 3;
    h.source_bit_depth = static_cast<int32_t>(flags >> 5) + 9;
  } else {
    if (flags & 0xE0) fail(VEXA_ERROR_CORRUPT_DATA, "Container header has unknown flags!");
    h.source_bit_depth = 1 << ((flags >> 2) & 3);
  }
  h.width = get_u32(data + kContainerWidthOffset);
  h.height = get_u32(data + kContainerHeightOffset);
  h.maxval = static_cast<int32_t>(get_u16(data + kContainerMaxvalOffset));
  const uint32_t tile_size = get_u32(data + kContainerTileSizeOffset);
  // A value beyond int32_t becomes 0, which the plausibility check refuses, instead of wrapping to
  // some other number.
  h.tile_size = static_cast<int32_t>(tile_size > INT32_MAX ? 0 : tile_size);
  if (!header_is_plausible(h)) fail(VEXA_ERROR_CORRUPT_DATA, "Container header is corrupted!");

  // The table and its CRC must be there before anything else is believed.
  const int64_t tiles = tile_count(h);
  // The table's length comes from a header not yet covered by a verified checksum, so it is
  // compared with the file size before the CRC reads that far.
  const int64_t table_end = container_crc_offset(tiles);
  if (size < container_first_tile_offset(tiles)) fail(VEXA_ERROR_CORRUPT_DATA, "Container tile table is truncated!");
  if (crc32_update(0, data, static_cast<size_t>(table_end)) != get_u32(data + table_end))
    fail(VEXA_ERROR_CORRUPT_DATA, "Container header checksum mismatch: the header or tile table is damaged!");

  // The tiles fill the rest exactly; the sum stops growing once it passes the size.
  const int64_t available = size - container_first_tile_offset(tiles);
  // Stopping early keeps the sum at most one 32-bit length above `available`, so it cannot
  // overflow. It then still exceeds `available` and is reported as truncation.
  int64_t sum = 0;
  for (int64_t i = 0; i < tiles && sum <= available; ++i) {
    const uint32_t bytes = read_tile_entry(data, i).bytes;
    if (bytes == 0) fail(VEXA_ERROR_CORRUPT_DATA, "Container tile %lld is empty!", static_cast<long long>(i));
    sum += bytes;
  }
  if (sum > available)
    fail(VEXA_ERROR_CORRUPT_DATA, "Container is truncated: its tiles need more than the %lld bytes present!",
         static_cast<long long>(available));
  if (sum < available)
    fail(VEXA_ERROR_CORRUPT_DATA, "Container has %lld bytes after its last tile!", static_cast<long long>(available - sum));
  return h;
}

// Does no checking: the caller must know that entry i of the table is present.
TileEntry read_tile_entry(const uint8_t* data, int64_t i) {
  const uint8_t* entry = data + container_entry_offset(i);
  return TileEntry{get_u32(entry), get_u32(entry + kContainerEntryCrcOffset)};
}

// Appends type, big-endian length, payload and CRC, the CRC covering the three before it. A
// payload of 5 bytes adds 8 + 5 + 4 = 17. The payload must not point into *out, which may be
// reallocated; it may be null when size is 0.
void append_section(std::vector<uint8_t>* out, const uint8_t type[4], const uint8_t* payload, size_t size) {
  if (size > UINT32_MAX) fail(VEXA_ERROR_UNSUPPORTED, "A section of more than 4 GiB!");
  const size_t start = out->size();
  out->resize(start + 8);
  std::memcpy(out->data() + start, type, 4);
  put_u32(out->data() + start + 4, static_cast<uint32_t>(size));
  if (size != 0) out->insert(out->end(), payload, payload + size);
  uint8_t crc[4];
  put_u32(crc, crc32_update(0, out->data() + start, size + 8));
  out->insert(out->end(), crc, crc + 4);
}

// Walks the items by the length stored after each one's first byte and requires the last to end
// exactly at `size`; no items at all is fine. The status lets one check blame either the caller's
// argument or a damaged file.
void check_metadata(const uint8_t* data, size_t size, int status) {
  size_t at = 0;
  while (at < size) {
    // The first test guards both the read of the length and the subtraction in the second.
    // Comparing with what remains, rather than adding to `at`, avoids overflow for a huge length.
    if (size - at < static_cast<size_t>(kMetaItemHeaderBytes) ||
        get_u32(data + at + 1) > size - at - static_cast<size_t>(kMetaItemHeaderBytes))
      fail(static_cast<vexa_status>(status), "Metadata items do not fill their section!");
    at += static_cast<size_t>(kMetaItemHeaderBytes) + get_u32(data + at + 1);
  }
}

namespace {

// The HEAD section's payload of a version-4 header.
void write_head(const ContainerHeader& h, uint8_t* p) {
  put_u32(p + kHeadWidthOffset, static_cast<uint32_t>(h.width));
  put_u32(p + kHeadHeightOffset, static_cast<uint32_t>(h.height));
  put_u32(p + kHeadTileSizeOffset, static_cast<uint32_t>(h.tile_size));
  put_u16(p + kHeadMaxvalOffset, static_cast<uint32_t>(h.maxval));
  p[kHeadDepthOffset] = static_cast<uint8_t>(h.source_bit_depth);
  p[kHeadSourceTypeOffset] = static_cast<uint8_t>(h.source_type & 3);
  // Bit 0 is plain, bits 1-2 the shifted or scaled form, bit 3 PAM and bit 4 palette. read_head
  // takes the byte apart the same way and refuses values above 31.
  p[kHeadSourceFormOffset] =
      static_cast<uint8_t>(((h.source_type & VEXA_SOURCE_PLAIN) != 0 ? 1 : 0) | ((h.source_type >> 3) & 3) << 1 |
                           ((h.source_type & VEXA_SOURCE_PAM) != 0 ? 8 : 0) |
                           ((h.source_type & VEXA_SOURCE_PALETTE) != 0 ? 16 : 0));
  p[kHeadPlaneKindOffset] = static_cast<uint8_t>(h.plane_kind);
  put_u16(p + kHeadPlanesOffset, static_cast<uint32_t>(h.planes));
}

}  // namespace

// entries[i] describes (*streams)[i]. The streams are consumed: each is left empty once copied, so
// the coded data is not held twice in full.
std::vector<uint8_t> write_container(const ContainerHeader& h, const std::vector<uint8_t>& metadata,
                                     const std::vector<TileEntry>& entries,
                                     std::vector<std::vector<uint8_t>>* streams) {
  std::vector<uint8_t> out;
  int64_t total = 0;
  for (const std::vector<uint8_t>& s : *streams) total += static_cast<int64_t>(s.size());
  if (h.version != kSectionContainerVersion) {
    if (!metadata.empty()) fail(VEXA_ERROR_INVALID_ARGUMENT, "Metadata needs a container of version 4!");
    out = write_container_prefix(h, entries);
    out.reserve(out.size() + static_cast<size_t>(total));
    for (std::vector<uint8_t>& s : *streams) {
      out.insert(out.end(), s.begin(), s.end());
      // Swapping with a temporary releases the memory, which clear() would keep.
      std::vector<uint8_t>().swap(s);
    }
    return out;
  }
  check_metadata(metadata.data(), metadata.size(), VEXA_ERROR_INVALID_ARGUMENT);
  const int64_t count = static_cast<int64_t>(streams->size());
  // The three extra frames are those of the header, the metadata and the closing section.
  out.reserve(static_cast<size_t>(kSectionsOffset + total + metadata.size() +
                                  (kSectionFrameBytes + kTilePrefixBytes) * count + 3 * kSectionFrameBytes +
                                  kHeadBytes));
  out.insert(out.end(), kContainerSignature, kContainerSignature + 8);
  out.push_back(static_cast<uint8_t>(h.version));
  uint8_t head[kHeadBytes] = {};
  write_head(h, head);
  append_section(&out, kSectionHead, head, sizeof head);
  if (!metadata.empty()) append_section(&out, kSectionMeta, metadata.data(), metadata.size());
  std::vector<uint8_t> payload;
  for (int64_t i = 0; i < count; ++i) {
    std::vector<uint8_t>& s = (*streams)[static_cast<size_t>(i)];
    // The buffer is reused from tile to tile; assign shortens it to a zeroed prefix and keeps its
    // capacity.
    payload.assign(static_cast<size_t>(kTilePrefixBytes), 0);
    const TileEntry& e = entries[static_cast<size_t>(i)];
    payload[kTileKindOffset] = static_cast<uint8_t>(e.kind);
    put_u16(payload.data() + kTileFirstPlaneOffset, static_cast<uint32_t>(e.first_plane));
    // A plane count of 0 in the entry stands for all planes of the image.
    put_u16(payload.data() + kTilePlaneCountOffset, static_cast<uint32_t>(e.plane_count != 0 ? e.plane_count : h.planes));
    put_u32(payload.data() + kTilePixelCrcOffset, entries[static_cast<size_t>(i)].pixel_crc);
    payload.insert(payload.end(), s.begin(), s.end());
    std::vector<uint8_t>().swap(s);
    append_section(&out, kSectionTile, payload.data(), payload.size());
  }
  // The empty last section lets a reader tell a complete file from one cut off between two
  // sections.
  append_section(&out, kSectionDone, nullptr, 0);
  return out;
}

namespace {

bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool same_type(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 4) == 0; }

// A section's frame, read where it starts; the section must lie within the data.
struct Section {
  // `type` points into the container's bytes, so a Section is valid only as long as they are.
  int64_t at = 0;
  const uint8_t* type = nullptr;
  uint32_t length = 0;
  // The frame size counts the bytes on both sides of the payload, so this is just past the CRC,
  // where the next section starts.
  int64_t end() const { return at + kSectionFrameBytes + length; }
  const uint8_t* payload(const uint8_t* data) const { return data + at + kSectionPayloadOffset; }
};

// Checks that the frame is present before reading the length from it, and the length before
// anything uses the payload. The CRC is left to the caller, so that tiles can be listed without
// reading all their bytes.
Section read_section(const uint8_t* data, int64_t size, int64_t at) {
  if (size - at < kSectionFrameBytes) fail(VEXA_ERROR_CORRUPT_DATA, "Container is truncated in a section's frame!");
  Section s;
  s.at = at;
  s.type = data + at;
  s.length = get_u32(data + at + 4);
  if (s.length > size - at - kSectionFrameBytes)
    fail(VEXA_ERROR_CORRUPT_DATA, "Container is truncated: a section needs more than the bytes present!");
  if (!is_letter(s.type[0]) || !is_letter(s.type[1]) || !is_letter(s.type[2]) || !is_letter(s.type[3]))
    fail(VEXA_ERROR_CORRUPT_DATA, "Container has a damaged section type!");
  return s;
}

bool section_crc_holds(const uint8_t* data, const Section& s) {
  return crc32_update(0, data + s.at, static_cast<size_t>(s.length) + kSectionPayloadOffset) ==
         get_u32(data + s.at + kSectionPayloadOffset + s.length);
}

// The type is four bytes without a terminator, hence the %.4s; read_section has made sure that
// they are letters.
void check_section_crc(const uint8_t* data, const Section& s) {
  if (!section_crc_holds(data, s))
    fail(VEXA_ERROR_CORRUPT_DATA, "Container section '%.4s' checksum mismatch: the file is damaged!",
         reinterpret_cast<const char*>(s.type));
}

// The header has to be the first section and of its exact size. Its CRC is verified before any
// field is interpreted.
ContainerHeader read_head(const uint8_t* data, int64_t size) {
  const Section s = read_section(data, size, kSectionsOffset);
  if (!same_type(s.type, kSectionHead) || s.length != kHeadBytes)
    fail(VEXA_ERROR_CORRUPT_DATA, "Container header is corrupted!");
  check_section_crc(data, s);
  const uint8_t* p = s.payload(data);
  ContainerHeader h;
  h.version = kSectionContainerVersion;
  h.width = get_u32(p + kHeadWidthOffset);
  h.height = get_u32(p + kHeadHeightOffset);
  const uint32_t tile_size = get_u32(p + kHeadTileSizeOffset);
  h.tile_size = static_cast<int32_t>(tile_size > INT32_MAX ? 0 : tile_size);
  h.maxval = static_cast<int32_t>(get_u16(p + kHeadMaxvalOffset));
  h.source_bit_depth = p[kHeadDepthOffset];
  const uint32_t type = p[kHeadSourceTypeOffset], form = p[kHeadSourceFormOffset];
  if (type > 3 || form > 31) fail(VEXA_ERROR_CORRUPT_DATA, "Container header is corrupted!");
  h.source_type = static_cast<int32_t>(type | ((form & 1) != 0 ? VEXA_SOURCE_PLAIN : 0) | ((form >> 1) & 3) << 3 |
                                       ((form & 8) != 0 ? VEXA_SOURCE_PAM : 0) |
                                       ((form & 16) != 0 ? VEXA_SOURCE_PALETTE : 0));
  h.plane_kind = p[kHeadPlaneKindOffset];
  h.planes = static_cast<int32_t>(get_u16(p + kHeadPlanesOffset));
  if (h.planes < 1 || !header_is_plausible(h)) fail(VEXA_ERROR_CORRUPT_DATA, "Container header is corrupted!");
  // Tested last, so that damage is reported as damage and only an intact header as unsupported.
  if (h.plane_kind != 0)
    fail(VEXA_ERROR_UNSUPPORTED, "The image's planes are of kind %d; this library decodes kind 0!", h.plane_kind);
  return h;
}

// Walks the sections once and keeps the tiles in image order. Tile CRCs are normally skipped here;
// other sections are verified as they are met.
ContainerLayout read_sections(const uint8_t* data, int64_t size) {
  ContainerLayout layout;
  layout.header = read_head(data, size);
  const ContainerHeader& h = layout.header;
  const int64_t tiles = tile_count(h);
  // Bounding the tile count by the bytes left keeps a false header from causing a huge reservation
  // below.
  int64_t at = kSectionsOffset + kSectionFrameBytes + kHeadBytes;
  // Each tile takes a section of its prefix and at least a byte.
  if ((size - at) / (kSectionFrameBytes + kTilePrefixBytes + 1) < tiles)
    fail(VEXA_ERROR_CORRUPT_DATA, "Container is truncated: it cannot hold its %lld tiles!",
         static_cast<long long>(tiles));
  layout.tiles.reserve(static_cast<size_t>(tiles));
  // With 5 planes, a tile may come as a group of planes 0-2 and one of 3-4: next_plane goes 0, 3,
  // then reaches 5, which moves on to the next tile and back to plane 0.
  int64_t tile = 0, next_plane = 0;  // where the next section must be
  for (;;) {
    if (at == size) fail(VEXA_ERROR_CORRUPT_DATA, "Container is truncated: it ends before its last section!");
    const Section s = read_section(data, size, at);
    if (same_type(s.type, kSectionTile)) {
      // Kept apart because `tile` may advance before the messages below name this one.
      const int64_t i = tile;
      if (i == tiles) fail(VEXA_ERROR_CORRUPT_DATA, "Container has more tiles than its header says!");
      // Comes before the prefix is read, and demands at least one coded byte after it.
      if (s.length <= kTilePrefixBytes) fail(VEXA_ERROR_CORRUPT_DATA, "Container tile %lld is empty!", static_cast<long long>(i));
      const uint8_t* p = s.payload(data);
      TileLocation t;
      t.kind = p[kTileKindOffset];
      t.pixel_crc = get_u32(p + kTilePixelCrcOffset);
      t.offset = s.at + kSectionPayloadOffset + kTilePrefixBytes;
      t.bytes = s.length - static_cast<uint32_t>(kTilePrefixBytes);
      t.section = s.at;
      t.section_payload = s.length;
      t.tile = i;
      t.first_plane = static_cast<int32_t>(get_u16(p + kTileFirstPlaneOffset));
      t.plane_count = static_cast<int32_t>(get_u16(p + kTilePlaneCountOffset));
      // The groups of a tile follow one another from plane 0 to its last.
      if (t.first_plane != next_plane || t.plane_count < 1 || t.first_plane + t.plane_count > h.planes)
        fail(VEXA_ERROR_CORRUPT_DATA, "Container tile %lld does not hold the image's planes!", static_cast<long long>(i));
      next_plane = t.first_plane + t.plane_count;
      if (next_plane == h.planes) {
        ++tile;
        next_plane = 0;
      }
      // One gray plane is a predictive tile; several are planes in a codestream of their own, or
      // the indices into a palette of a colour image's planes, all in one section.
      const bool palette = t.kind == kTilePalette && h.planes >= kMinPalettePlanes &&
                           h.planes <= kMaxPalettePlanes && t.plane_count == h.planes;
      const bool known =
          h.planes == 1 ? t.kind == kTilePredictive || t.kind == kTileGraphics : t.kind == kTilePlanes || palette;
      // (A palette of a gray image or of a stack is a later library's.)
      if (!known && (t.kind == kTilePredictive || t.kind == kTileGraphics || t.kind == kTilePlanes ||
                     (t.kind == kTilePalette && h.planes >= kMinPalettePlanes && h.planes <= kMaxPalettePlanes)))
        fail(VEXA_ERROR_CORRUPT_DATA, "Container tile %lld is of kind %d, which does not hold %d planes!",
             static_cast<long long>(i), t.kind, h.planes);
      if (!known) {
        // A kind this library does not know is a later library's, unless it is damage.
        check_section_crc(data, s);
        fail(VEXA_ERROR_UNSUPPORTED, "Container tile %lld is of kind %d, which this library does not decode!",
             static_cast<long long>(i), t.kind);
      }
      // One entry per section, so a tile whose planes are split into groups has several entries
      // with the same `tile`.
      layout.tiles.push_back(t);
    } else if (same_type(s.type, kSectionDone)) {
      check_section_crc(data, s);
      if (s.length != 0) fail(VEXA_ERROR_CORRUPT_DATA, "Container's last section is not empty!");
      // A tile with some plane groups missing has not advanced `tile`, so it is caught here as
      // well.
      if (tile != tiles)
        fail(VEXA_ERROR_CORRUPT_DATA, "Container has %lld of its %lld tiles!", static_cast<long long>(tile),
             static_cast<long long>(tiles));
      if (s.end() != size)
        fail(VEXA_ERROR_CORRUPT_DATA, "Container has %lld bytes after its last section!",
             static_cast<long long>(size - s.end()));
      return layout;
    } else {
      // Verified before the type is acted on, so a damaged letter is not mistaken for a later
      // version's section.
      check_section_crc(data, s);
      if (same_type(s.type, kSectionMeta)) {
        // A negative offset means that no metadata has been seen.
        if (layout.metadata_offset >= 0) fail(VEXA_ERROR_CORRUPT_DATA, "Container has two metadata sections!");
        check_metadata(s.payload(data), s.length, VEXA_ERROR_CORRUPT_DATA);
        layout.metadata_offset = s.at + kSectionPayloadOffset;
        layout.metadata_size = s.length;
      } else if (same_type(s.type, kSectionHead)) {
        fail(VEXA_ERROR_CORRUPT_DATA, "Container has a second header!");
      } else if ((s.type[0] & 0x20) == 0) {
        // Bit 0x20 is the case bit of an ASCII letter: a type starting with a capital must be
        // understood, one starting with a small letter may be passed over.
        fail(VEXA_ERROR_UNSUPPORTED,
             "Container section '%.4s' is needed to decode and this library does not know it (a later version's)!",
             reinterpret_cast<const char*>(s.type));
      }
      // An ancillary section this library does not know is skipped.
    }
    // A section is at least a frame long, so every round moves forward.
    at = s.end();
  }
}

}  // namespace

// Gives callers one view of all versions. Data that is too short or has a wrong signature takes
// the older path, where read_container_header raises the fitting error.
ContainerLayout read_container_layout(const uint8_t* data, int64_t size) {
  if (size > kContainerVersionOffset && has_container_signature(data, size) &&
      data[kContainerVersionOffset] == kSectionContainerVersion)
    return read_sections(data, size);
  ContainerLayout layout;
  layout.header = read_container_header(data, size);
  const int64_t tiles = tile_count(layout.header);
  layout.tiles.reserve(static_cast<size_t>(tiles));
  // Older versions store no offsets, so they are summed from the lengths, which the header check
  // has shown to fill the file exactly.
  int64_t offset = container_first_tile_offset(tiles);
  for (int64_t i = 0; i < tiles; ++i) {
    const TileEntry e = read_tile_entry(data, i);
    TileLocation t;
    t.tile = i;
    t.offset = offset;
    t.bytes = e.bytes;
    t.pixel_crc = e.pixel_crc;
    layout.tiles.push_back(t);
    offset += e.bytes;
  }
  return layout;
}

// Verifies the coded bytes of one tile against its section's CRC. The location must come from
// read_container_layout on the same data, as no bounds are tested again; `index` serves the
// message only. Older versions have no such section and return at once.
void check_tile_section(const uint8_t* data, const TileLocation& tile, int64_t index) {
  if (tile.section < 0) return;
  Section s;
  s.at = tile.section;
  s.type = data + tile.section;
  s.length = tile.section_payload;
  if (!section_crc_holds(data, s))
    fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: checksum mismatch, its coded bytes are damaged!",
         static_cast<long long>(index));
}

// Copies the container with its metadata exchanged, or removed when metadata_size is 0. The other
// sections are copied byte for byte with their CRCs, so tiles are not recoded and a damaged one
// still fails its check afterwards.
std::vector<uint8_t> replace_metadata(const uint8_t* data, int64_t size, const uint8_t* metadata,
                                      size_t metadata_size) {
  const ContainerLayout layout = read_container_layout(data, size);
  if (layout.header.version != kSectionContainerVersion)
    fail(VEXA_ERROR_UNSUPPORTED, "Metadata needs a container of version 4, not %d!", layout.header.version);
  check_metadata(metadata, metadata_size, VEXA_ERROR_INVALID_ARGUMENT);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(size) + metadata_size + kSectionFrameBytes);
  const int64_t head_end = kSectionsOffset + kSectionFrameBytes + kHeadBytes;
  out.insert(out.end(), data, data + head_end);
  if (metadata_size != 0) append_section(&out, kSectionMeta, metadata, metadata_size);
  // The layout was read successfully, so the sections are known to end exactly at `size`. The old
  // metadata is dropped wherever it stood; the new one follows the header.
  for (int64_t at = head_end; at < size;) {
    const Section s = read_section(data, size, at);
    if (!same_type(s.type, kSectionMeta)) out.insert(out.end(), data + s.at, data + s.end());
    at = s.end();
  }
  return out;
}

// The fewest bits, at least 1, that hold every value up to maxval: 1 gives 1, 255 gives 8 and 256
// gives 9.
int32_t graphics_tile_depth(const ContainerHeader& h) {
  int32_t bits = 1;
  while ((1 << bits) <= h.maxval) ++bits;
  return bits;
}

}  // namespace vexa
