// The container: an image of any size as square tiles, each an independent
// codestream, with checksums.
//
// Version 4, written today, is a signature, a version byte and a sequence of
// typed sections, each with its length and a CRC-32 over all of its bytes:
//
//   offset   size  field
//   0        8     signature 9A 56 58 41 0D 0A 1A 0A
//   8        1     version 4
//   9        ...   sections: 4 bytes of type (ASCII letters; a capital first
//                  letter is critical, a small one ancillary), 4 of payload
//                  length L, L of payload, 4 of CRC-32 over type, length and
//                  payload
//
// in the order HEAD (the image), ancillary sections (meta: what the source
// file carried beside its pixels), one TILE per tile and plane group in
// raster order (kind, planes, pixel CRC, then the tile's coded bytes), DONE
// (empty), nothing after. Ancillary sections may stand anywhere between HEAD
// and DONE; a reader skips those it does not know and refuses unknown
// critical ones as unsupported.
//
// Versions 1 to 3 are a fixed header and tile table, still read:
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
// the tile's own pixels only, row by row, a byte per sample up to maxval 255
// and two, the most significant first, above; deep tiles are codestreams of
// version 7 (6 in version 2) of the header's maxval and depth. A reader of
// an earlier version refuses a later one as an unsupported version.
// docs/container.md has the details.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/file_header.h"
#include "vexa.h"

namespace vexa {

constexpr uint8_t kContainerSignature[8] = {
    static_cast<uint8_t>(VEXA_CONTAINER_SIGNATURE[0]), VEXA_CONTAINER_SIGNATURE[1], VEXA_CONTAINER_SIGNATURE[2],
    VEXA_CONTAINER_SIGNATURE[3], VEXA_CONTAINER_SIGNATURE[4], VEXA_CONTAINER_SIGNATURE[5],
    VEXA_CONTAINER_SIGNATURE[6], VEXA_CONTAINER_SIGNATURE[7]};
static_assert(sizeof VEXA_CONTAINER_SIGNATURE == sizeof kContainerSignature + 1);
constexpr int32_t kContainerVersion = 1;       // samples of at most 8 bits
constexpr int32_t kFineBitsContainerVersion = 2;  // samples of 9 to 16 bits in tiles of version 6
constexpr int32_t kDeepContainerVersion = 3;      // samples of 9 to 16 bits in tiles of version 7
constexpr int32_t kSectionContainerVersion = VEXA_CONTAINER_VERSION;  // typed sections, every byte checked: what the encoder writes
// The limits include/vexa.h states.
constexpr int64_t kContainerMaxSide = VEXA_CONTAINER_MAX_SIDE;                              // 2^31 - 1
constexpr int64_t kContainerMaxPixels = static_cast<int64_t>(VEXA_CONTAINER_MAX_PIXELS);   // 2^40
constexpr int32_t kContainerMaxTileSide = VEXA_CONTAINER_MAX_TILE_SIDE;  // largest multiple of 8 a codestream holds

// The byte layout of versions 1 to 3, the one place that knows it: the
// writer, the reader and the tests address the fields through these.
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
// The same a byte at a time: the reference for the versions below, of which
// crc32_update takes the fastest the processor has.
uint32_t crc32_update_plain(uint32_t crc, const uint8_t* data, size_t size);
// 16 bytes a step through tables.
uint32_t crc32_update_sliced(uint32_t crc, const uint8_t* data, size_t size);
// 64 bytes a step by carry-less multiplication, where processor_has_clmul()
// (elsewhere it is crc32_update_sliced).
uint32_t crc32_update_folded(uint32_t crc, const uint8_t* data, size_t size);
bool processor_has_clmul();

struct ContainerHeader {
  int32_t version = kSectionContainerVersion;  // 1 to 3 as earlier libraries wrote them
  // VEXA_SOURCE_*, with VEXA_SOURCE_PLAIN added for P1 and P2, and
  // VEXA_SOURCE_SHIFTED_* or VEXA_SOURCE_SCALED for a 16-bit PNG's samples
  // of fewer significant bits.
  int32_t source_type = 0;
  // Bits of the samples: 1, 2, 4 or 8 (versions 1 and 4: the source PNG's
  // depth), 9..16 above maxval 255 (maxval < 2^depth); version 4 also 1..16
  // for a 16-bit PNG's significant bits.
  int32_t source_bit_depth = 8;
  int64_t width = 0;
  int64_t height = 0;
  int32_t maxval = 0;
  int32_t tile_size = 0;
  // Version 4: sample planes (1 here: a gray image) and what they are.
  int32_t planes = 1;
  int32_t plane_kind = 0;
};

// Whether the container holds samples of 9 to 16 bits.
inline bool is_deep_container(const ContainerHeader& h) {
  return h.version == kFineBitsContainerVersion || h.version == kDeepContainerVersion ||
         (h.version == kSectionContainerVersion && h.maxval > 255);
}
// Bytes per sample in a tile's pixel CRC.
inline int32_t container_sample_bytes(const ContainerHeader& h) { return is_deep_container(h) ? 2 : 1; }
// The codestream version of the container's tiles (of the predictive coder's
// kind in version 4).
inline int32_t container_tile_version(const ContainerHeader& h) {
  switch (h.version) {
    case kContainerVersion: return kCodestreamVersion;
    case kFineBitsContainerVersion: return kFineBitsVersion;
    case kDeepContainerVersion: return kDeepVersion;
    default: return h.maxval > 255 ? kDeepVersion : kCodestreamVersion;
  }
}

// Version 4's sections: type codes and their payloads.
constexpr uint8_t kSectionHead[4] = {'H', 'E', 'A', 'D'};
constexpr uint8_t kSectionMeta[4] = {'m', 'e', 't', 'a'};
constexpr uint8_t kSectionTile[4] = {'T', 'I', 'L', 'E'};
constexpr uint8_t kSectionDone[4] = {'D', 'O', 'N', 'E'};
constexpr int64_t kSectionFrameBytes = 12;  // type, length, CRC
constexpr int64_t kSectionPayloadOffset = 8;  // of the payload within a section
constexpr int64_t kSectionsOffset = 9;        // of the first section
// HEAD's payload.
constexpr int64_t kHeadBytes = 20;
constexpr int64_t kHeadWidthOffset = 0;        // 4 bytes
constexpr int64_t kHeadHeightOffset = 4;       // 4 bytes
constexpr int64_t kHeadTileSizeOffset = 8;     // 4 bytes
constexpr int64_t kHeadMaxvalOffset = 12;      // 2 bytes
constexpr int64_t kHeadDepthOffset = 14;       // 1 byte
constexpr int64_t kHeadSourceTypeOffset = 15;  // 1 byte: 0 unknown, 1 PGM, 2 PNG, 3 PBM
constexpr int64_t kHeadSourceFormOffset = 16;  // 1 byte: bit 0 plain, bits 1-2 a 16-bit PNG's sample map, bit 3 PAM, bit 4 palette
constexpr int64_t kHeadPlaneKindOffset = 17;   // 1 byte: 0 gray
constexpr int64_t kHeadPlanesOffset = 18;      // 2 bytes
// The start of TILE's payload, before the tile's coded bytes.
constexpr int64_t kTilePrefixBytes = 9;
constexpr int64_t kTileKindOffset = 0;        // 1 byte
constexpr int64_t kTileFirstPlaneOffset = 1;  // 2 bytes
constexpr int64_t kTilePlaneCountOffset = 3;  // 2 bytes
constexpr int64_t kTilePixelCrcOffset = 5;    // 4 bytes
// Tile kinds.
constexpr int32_t kTilePredictive = 1;  // a codestream as encvexa writes (version 5; 7 above maxval 255)
constexpr int32_t kTileGraphics = 2;    // a codestream of version 8 (format/graphics.h) of the padded tile
constexpr int32_t kTilePlanes = 3;      // a codestream of version 9 (format/planes.h) of the tile's planes in the group
// Kind 4 (format/palette.h): a palette and the indices into it of all the planes of a colour image's tile.
// The most planes a version-4 container holds (its HEAD's 2 bytes).
constexpr int64_t kContainerMaxPlanes = 65535;
// The sample depth a tile of version 8 records: the bits of maxval.
int32_t graphics_tile_depth(const ContainerHeader& h);
// Items of the meta section: kind (1 byte), length (4 bytes), bytes.
constexpr int32_t kMetaPngBeforeImage = VEXA_META_PNG_BEFORE_IMAGE;  // a PNG chunk before IDAT: type then data
constexpr int32_t kMetaPngAfterImage = VEXA_META_PNG_AFTER_IMAGE;    // a PNG chunk after IDAT
constexpr int32_t kMetaComment = VEXA_META_COMMENT;  // a PGM or PBM comment's text, without '#' and line end
constexpr int64_t kMetaItemHeaderBytes = VEXA_META_ITEM_HEADER_BYTES;

// Adds 16-bit samples to a CRC, each as two bytes, the most significant first.
uint32_t crc32_update16(uint32_t crc, const uint16_t* samples, size_t count);

struct TileEntry {
  uint32_t bytes = 0;      // size of the tile's codestream
  uint32_t pixel_crc = 0;  // CRC-32 of the tile's decoded pixels
  // Version 4: the tile's kind and the planes its section holds (0: all).
  int32_t kind = kTilePredictive;
  int32_t first_plane = 0;
  int32_t plane_count = 0;
};

// Where a tile's coded bytes lie, and what checks them.
struct TileLocation {
  int64_t offset = 0;       // of the tile's codestream
  uint32_t bytes = 0;       // its size
  uint32_t pixel_crc = 0;   // CRC-32 of the tile's decoded pixels
  int32_t kind = kTilePredictive;
  // Version 4: the TILE section's start and payload length, whose CRC the
  // decoder checks as it decodes the tile (-1: no section, versions 1 to 3).
  int64_t section = -1;
  uint32_t section_payload = 0;
  // The tile it belongs to (raster order) and the planes it holds: one
  // section per tile and plane group, each tile's groups in plane order.
  int64_t tile = 0;
  int32_t first_plane = 0;
  int32_t plane_count = 1;
};

// A container's header, its tiles and its metadata, checked as far as the
// structure goes: the version 4 reader checks every section's CRC but the
// tiles' (the decoder checks those, tile by tile: check_tile_section).
struct ContainerLayout {
  ContainerHeader header;
  std::vector<TileLocation> tiles;
  int64_t metadata_offset = -1;  // of the meta section's payload; -1 when there is none
  uint32_t metadata_size = 0;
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

// Header, tile table and their CRC: the bytes before the first tile
// (versions 1 to 3).
std::vector<uint8_t> write_container_prefix(const ContainerHeader& h, const std::vector<TileEntry>& tiles);

// The whole container of the header's version: header, metadata (version 4
// only; empty for none), and the tiles' codestreams, which it takes (their
// vectors are emptied as they are copied).
std::vector<uint8_t> write_container(const ContainerHeader& h, const std::vector<uint8_t>& metadata,
                                     const std::vector<TileEntry>& entries,
                                     std::vector<std::vector<uint8_t>>* streams);

// Appends a version-4 section of the given type and payload.
void append_section(std::vector<uint8_t>* out, const uint8_t type[4], const uint8_t* payload, size_t size);

// Refuses a meta payload whose items do not fill it exactly
// (VEXA_ERROR_INVALID_ARGUMENT when writing, VEXA_ERROR_CORRUPT_DATA when reading).
void check_metadata(const uint8_t* data, size_t size, int status);

// A container of version 4 with its meta section replaced by `metadata`
// (none when it is empty); other versions are refused as unsupported.
std::vector<uint8_t> replace_metadata(const uint8_t* data, int64_t size, const uint8_t* metadata,
                                      size_t metadata_size);

// The layout of a container of any version, every field and section checked
// as read_container_header says, the tiles' own CRCs left to
// check_tile_section.
ContainerLayout read_container_layout(const uint8_t* data, int64_t size);

// Checks the CRC of a version-4 tile's section (nothing for versions 1 to 3).
void check_tile_section(const uint8_t* data, const TileLocation& tile, int64_t index);

// A container's header and tile table, checked: the signature (damaged by a
// line-end or 7-bit conversion is VEXA_ERROR_CORRUPT_DATA, absent is
// VEXA_ERROR_NOT_VEXA), the version (VEXA_ERROR_UNSUPPORTED), every field's
// range, the CRC, and that the tiles fill the rest of the data exactly;
// version 4: the sections' order, types, lengths and CRCs (but the tiles').
ContainerHeader read_container_header(const uint8_t* data, int64_t size);

// Entry i of the table of a container whose header has been checked.
TileEntry read_tile_entry(const uint8_t* data, int64_t i);

}  // namespace vexa
