// The container: an image of any size as square tiles, each an independent
// codestream, behind a fixed header and a tile table with checksums.
//
//   offset   size  field
//   0        8     signature 9A 56 58 41 0D 0A 1A 0A
//   8        1     version: 1 for samples of at most 8 bits, 3 for 9 to 16
//                  (2 for 9 to 16 as earlier libraries wrote them)
//   9        1     flags: bits 0-1 source type (VEXA_SOURCE_* below 4), bit
//                  4 the plain (ASCII) form of a PGM or PBM (VEXA_SOURCE_PLAIN);
//                  version 1: bits 2-3 log2 of the source bit depth, bits
//                  5-7 zero; versions 2, 3: bits 2-3 how a 16-bit PNG's samples
//                  were shifted down (0 not, 1 zeros below, 2 the top bits
//                  repeated below: VEXA_SOURCE_SHIFTED_*), bits 5-7 the
//                  source bit depth - 9
//   10       4     width, 1..2^31-1
//   14       4     height, 1..2^31-1 (width x height at most 2^40)
//   18       2     maxval, 1..255 (version 1), 256..65535 below 2^depth (2, 3)
//   20       4     tile side, a multiple of 8 in 8..65528
//   24       8 n   per tile in raster order: codestream bytes, CRC-32 of the
//                  tile's decoded pixels
//   24 + 8 n 4     CRC-32 of bytes 0 .. 23 + 8 n
//   28 + 8 n       the tiles' codestreams, in raster order, nothing after
//
// Numbers are big-endian. A tile's codestream holds the tile padded to
// multiples of 8 by repeating its last column and row; the pixel CRC covers
// the tile's own pixels only, row by row, a byte per sample in version 1 and
// two, the most significant first, in versions 2 and 3, whose tiles are
// codestreams of version 6 and 7 of the header's maxval and depth. A reader
// of an earlier version refuses a later one as an unsupported version.
// docs/container.md has the details.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa {

constexpr uint8_t kContainerSignature[8] = {0x9A, 'V', 'X', 'A', '\r', '\n', 0x1A, '\n'};
constexpr int32_t kContainerVersion = 1;       // samples of at most 8 bits
constexpr int32_t kFineBitsContainerVersion = 2;  // samples of 9 to 16 bits in tiles of version 6
constexpr int32_t kDeepContainerVersion = 3;      // samples of 9 to 16 bits in tiles of version 7
constexpr int64_t kContainerMaxSide = INT32_MAX;          // 2^31 - 1
constexpr int64_t kContainerMaxPixels = int64_t{1} << 40;
constexpr int32_t kContainerMaxTileSide = 65528;          // largest multiple of 8 a codestream holds

// The byte layout above, the one place that knows it: the writer, the reader
// and the tests address the fields through these.
constexpr int64_t kContainerVersionOffset = 8;      // 1 byte
constexpr int64_t kContainerFlagsOffset = 9;        // 1 byte
constexpr int64_t kContainerWidthOffset = 10;       // 4 bytes
constexpr int64_t kContainerHeightOffset = 14;      // 4 bytes
constexpr int64_t kContainerMaxvalOffset = 18;      // 2 bytes
constexpr int64_t kContainerTileSizeOffset = 20;    // 4 bytes
constexpr int64_t kContainerHeaderBytes = 24;       // signature to tile side
constexpr int64_t kContainerTileEntryBytes = 8;     // codestream bytes, pixel CRC
constexpr int64_t kContainerEntryCrcOffset = 4;     // of the pixel CRC within an entry
constexpr int64_t kContainerCrcBytes = 4;           // the header's CRC after the table

// Offset of tile i's table entry.
constexpr int64_t container_entry_offset(int64_t i) { return kContainerHeaderBytes + kContainerTileEntryBytes * i; }
// Offset of the header's CRC in a container of `tiles` tiles; it covers every byte before it.
constexpr int64_t container_crc_offset(int64_t tiles) { return container_entry_offset(tiles); }
// Offset of the first tile's codestream.
constexpr int64_t container_first_tile_offset(int64_t tiles) { return container_crc_offset(tiles) + kContainerCrcBytes; }

// CRC-32 as zlib's crc32 computes it (reflected, polynomial 0xEDB88320, all
// ones in and out): crc32_update(crc32_update(0, a), b) is the CRC of a then b.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size);
// The same a byte at a time: the reference for the version above, which
// takes 16 bytes a step.
uint32_t crc32_update_plain(uint32_t crc, const uint8_t* data, size_t size);

struct ContainerHeader {
  int32_t version = kContainerVersion;  // kDeepContainerVersion when maxval > 255 (or read as 2)
  // VEXA_SOURCE_*, with VEXA_SOURCE_PLAIN added for P1 and P2, and
  // (version 2) VEXA_SOURCE_SHIFTED_* for a PNG's shifted samples.
  int32_t source_type = 0;
  int32_t source_bit_depth = 8;  // 1, 2, 4 or 8; version 2: 9..16, maxval < 2^depth
  int64_t width = 0;
  int64_t height = 0;
  int32_t maxval = 0;
  int32_t tile_size = 0;
};

// Bytes per sample in a tile's pixel CRC.
// Whether the container holds samples of 9 to 16 bits (versions 2 and 3).
inline bool is_deep_container(const ContainerHeader& h) {
  return h.version == kFineBitsContainerVersion || h.version == kDeepContainerVersion;
}
inline int32_t container_sample_bytes(const ContainerHeader& h) { return is_deep_container(h) ? 2 : 1; }
// The codestream version of the container's tiles.
inline int32_t container_tile_version(const ContainerHeader& h) { return h.version + 4; }

// Adds 16-bit samples to a CRC, each as two bytes, the most significant first.
uint32_t crc32_update16(uint32_t crc, const uint16_t* samples, size_t count);

struct TileEntry {
  uint32_t bytes = 0;      // size of the tile's codestream
  uint32_t pixel_crc = 0;  // CRC-32 of the tile's decoded pixels
};

// A tile's place in the image; its codestream holds padded_width x
// padded_height samples, the sides rounded up to multiples of 8.
struct TileRect {
  int64_t x = 0;
  int64_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t padded_width = 0;
  int32_t padded_height = 0;
};

int64_t tile_columns(const ContainerHeader& h);
int64_t tile_rows(const ContainerHeader& h);
int64_t tile_count(const ContainerHeader& h);
TileRect tile_rect(const ContainerHeader& h, int64_t index);

// Refuses, before anything is allocated, an image the container cannot hold
// (VEXA_ERROR_UNSUPPORTED: a side above 2^31 - 1, more than 2^40 pixels) and
// a tile side that is not a multiple of 8 in 8..65528 (VEXA_ERROR_INVALID_ARGUMENT).
void check_container_geometry(int64_t width, int64_t height, int64_t tile_size);

// Whether a source type can be recorded: unknown, PGM, PNG or PBM, the
// plain forms of PGM and PBM, and a PNG's shifted samples (a container of
// version 2 only).
bool valid_source_type(int32_t type);

// The depth a container records for an image of maxval 256..65535 from the
// options' source_bit_depth: that depth when it holds maxval (and is at most
// 16), else the bits of maxval; the same rule the tiles' codestreams follow.
int32_t deep_container_depth(int32_t maxval, int32_t source_bit_depth);

// Whether the data starts with the container signature.
bool has_container_signature(const uint8_t* data, int64_t size);

// Whether the data starts like a container, the signature possibly damaged
// by a text-mode or 7-bit transfer: what the decoders dispatch on.
bool looks_like_container(const uint8_t* data, int64_t size);

// Header, tile table and their CRC: the bytes before the first tile.
std::vector<uint8_t> write_container_prefix(const ContainerHeader& h, const std::vector<TileEntry>& tiles);

// A container's header and tile table, checked: the signature (damaged by a
// line-end or 7-bit conversion is VEXA_ERROR_CORRUPT_DATA, absent is
// VEXA_ERROR_NOT_VEXA), the version (VEXA_ERROR_UNSUPPORTED), every field's
// range, the CRC, and that the tiles fill the rest of the data exactly.
// Allocates nothing; a decode calls it once.
ContainerHeader read_container_header(const uint8_t* data, int64_t size);

// Entry i of the table of a container whose header has been checked.
TileEntry read_tile_entry(const uint8_t* data, int64_t i);

}  // namespace vexa
