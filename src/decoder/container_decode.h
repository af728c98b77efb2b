// The container's decoder: the header and tile table checked, every tile's
// codestream header checked, and only then the tiles decoded in parallel,
// each row by row straight into its place in the image, each tile's pixels
// checked against its CRC-32.
#pragma once

#include <cstdint>
#include <functional>

#include "common/image.h"
#include "format/palette.h"
#include "vexa.h"

namespace vexa {

// The container's record (the codestream parameters are the first tile's);
// the whole header and tile table are checked, nothing is allocated.
vexa_info container_info(const uint8_t* data, int64_t size);

// The VEXA_TILE_* bits of the coders a container's tiles use (a plain
// codestream's: VEXA_TILE_PLAIN), every header checked as container_info does.
uint32_t container_tile_coders(const uint8_t* data, int64_t size);

// Called after each tile has been decoded and checked, one call at a time,
// with the number of tiles done so far and the tile count.
using TileDoneFn = std::function<void(int64_t done, int64_t count)>;

// Decodes a container into `image`, whose width, height and maxval must be
// the header's; 8-bit samples go into image.pixels or image.samples16, deep
// ones (version 2) into image.samples16 only (VEXA_ERROR_INVALID_ARGUMENT
// otherwise). max_pixels > 0 refuses larger images with VEXA_ERROR_LIMIT
// before anything is allocated; threads as in vexa_decode_options, never
// more than there are tiles. Everything container_info checks is checked
// before a byte of the image is written. A tile whose codestream is damaged,
// or whose pixels do not match their CRC-32, fails with
// VEXA_ERROR_CORRUPT_DATA naming the tile; the tiles after it stop, and the
// first damaged tile is the one named whatever the thread count. Each
// thread keeps its tile's class map (at most about 0.4 bytes per pixel,
// 1/16 for 8 x 8 blocks) and a few of its rows, never a copy of the tile;
// deep tiles are decoded in place, except those the padding makes larger
// than their place, which take a buffer of 2 bytes per pixel of the tile.
void decode_container(const uint8_t* data, int64_t size, uint64_t max_pixels, int32_t threads,
                      const ImageBuffer& image, const TileDoneFn& on_tile_done = nullptr);

// Decodes and checks every tile of a one-plane container as decode_container
// does, without an image: each thread holds only what its tile's decoder
// keeps (for a deep tile of version 6, a buffer of the padded tile), so the
// memory does not grow with the image. The same refusals, the same tile named.
void test_container(const uint8_t* data, int64_t size, uint64_t max_pixels, int32_t threads,
                    const TileDoneFn& on_tile_done = nullptr);

// vexa_decode's and vexa_decode16's container path: the caller's buffer of
// stride >= width, 8-bit pixels or (when not null) 16-bit samples16. What
// on_tile_done throws stops every tile and is thrown on.
void decode_container_into(const uint8_t* data, int64_t size, const vexa_decode_options& opts, uint8_t* pixels,
                           uint16_t* samples16, size_t stride, const TileDoneFn& on_tile_done = nullptr);

// Takes the image's rows in order, top to bottom: `count` rows from row y,
// `stride` samples apart, in rows8 (8-bit images) or rows16 (deep ones).
// The rows are the decoder's own and valid only during the call.
using RowsFn = std::function<void(int64_t y, int32_t count, const uint8_t* rows8, const uint16_t* rows16,
                                  int64_t stride)>;

// vexa_decode_rows's container path: a one-plane container decoded a row of
// tiles at a time (as many rows of tiles together as it takes to have a
// tile for each thread), each band then handed to `rows`; an image one tile
// wide on one thread, and every image of one tile, hands each row on as it
// is decoded, holding none. Rows of a tile go out before its CRC-32 is
// checked: a decode that fails may have handed on rows of the damaged tile.
// What `rows` or on_tile_done throws stops the decode and is thrown on.
void decode_container_rows(const uint8_t* data, int64_t size, const vexa_decode_options& opts, const RowsFn& rows,
                           const TileDoneFn& on_tile_done = nullptr);

// A container of several planes (version 4, tiles of version 9) into `out`,
// whose sides, maxval and planes must be the header's: the tiles' plane
// groups side by side, each straight into its place, its samples then
// checked against its CRC-32. Everything container_info checks is checked
// before a sample is written; the first damaged section is the one named.
void decode_planes_container(const uint8_t* data, int64_t size, const vexa_decode_options& opts,
                             const PlanesBuffer& out);

// What a container's palette tiles hold: how many there are, the most
// entries one has, and whether every tile is one with the same palette (then
// `palette` is it; else the first palette tile's, if any). Every header is
// checked as container_info does.
struct PaletteRecord {
  int64_t indexed_tiles = 0;
  int32_t most_entries = 0;
  bool shared = false;
  TilePalette palette;
};
PaletteRecord container_palette(const uint8_t* data, int64_t size);

// A container whose every tile is coded as indices into one palette,
// decoded into its indices (one byte each, rows `stride` apart) and that
// palette: every index, the padding and every tile's CRC checked, as
// decode_planes_container checks them. Another container is refused with
// VEXA_ERROR_INVALID_ARGUMENT before a byte is written.
void decode_palette_container(const uint8_t* data, int64_t size, const vexa_decode_options& opts, uint8_t* indices,
                              int64_t stride, TilePalette* palette);

}  // namespace vexa
