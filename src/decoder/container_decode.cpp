#include "decoder/container_decode.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "common/buffer.h"
#include "common/failure.h"
#include "common/thread_pool.h"
#include "decoder/decode.h"
#include "decoder/graphics_decode.h"
#include "decoder/plane_decode.h"
#include "format/container.h"
#include "format/palette.h"

namespace vexa {

namespace {

// The tile's codestream header, which must describe the padded tile. A
// version the library does not read stays unsupported; anything else wrong
// in a tile is damage to the container.
CoderParams read_tile_header(const uint8_t* stream, uint32_t bytes, int64_t i, const TileRect& r,
                             const ContainerHeader& h) {
  CoderParams p;
  try {
    p = read_codestream_header(stream, bytes);
  } catch (const Error& e) {
    fail(e.status == VEXA_ERROR_UNSUPPORTED ? e.status : VEXA_ERROR_CORRUPT_DATA, "Tile %lld: %s",
         static_cast<long long>(i), e.detail.c_str());
  }
  // The reserved field too: the decoder ignores it, but a tile holding
  // anything else than the encoder writes is damaged; so is a tile of another
  // version than the container's tiles have. Deep tiles record the
  // container's depth.
  const CoderParams expected;
  const bool deep = is_deep_container(h);
  if (p.version != container_tile_version(h) || p.width != r.padded_width || p.height != r.padded_height ||
      p.maxval != h.maxval ||
      p.reserved != expected.reserved || (deep && p.sample_depth != h.source_bit_depth))
    fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: its codestream does not match the container!", static_cast<long long>(i));
  return p;
}

// A planes tile's table and its coded planes' headers, which must describe
// the padded tile's planes of the group.
vexa_info read_planes_tile_header(const uint8_t* stream, const TileLocation& t, const TileRect& r,
                                  const ContainerHeader& h) {
  vexa_info info;
  try {
    info = planes_info(stream, t.bytes);
  } catch (const Error& e) {
    fail(e.status == VEXA_ERROR_UNSUPPORTED ? e.status : VEXA_ERROR_CORRUPT_DATA, "Tile %lld: %s",
         static_cast<long long>(t.tile), e.detail.c_str());
  }
  if (info.width != static_cast<uint32_t>(r.padded_width) || info.height != static_cast<uint32_t>(r.padded_height) ||
      info.maxval != static_cast<uint32_t>(h.maxval) || info.channels != static_cast<uint32_t>(t.plane_count))
    fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: its codestream does not match the container!",
         static_cast<long long>(t.tile));
  return info;
}

// A tile of version 8 (its header's own size check included), which must
// describe the padded tile: its record holds the version and the depth, no
// predictive parameters. *coder receives its coder.
vexa_info read_graphics_tile_header(const uint8_t* stream, const TileLocation& t, const TileRect& r,
                                    const ContainerHeader& h, int32_t* coder) {
  GraphicsHeader g;
  try {
    g = read_graphics_header(stream, t.bytes);
  } catch (const Error& e) {
    fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: %s", static_cast<long long>(t.tile), e.detail.c_str());
  }
  if (g.width != r.padded_width || g.height != r.padded_height || g.maxval != h.maxval ||
      g.sample_depth != graphics_tile_depth(h))
    fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: its codestream does not match the container!",
         static_cast<long long>(t.tile));
  *coder = g.coder;
  vexa_info info = {};
  info.width = static_cast<uint32_t>(g.width);
  info.height = static_cast<uint32_t>(g.height);
  info.maxval = static_cast<uint32_t>(g.maxval);
  info.version = kGraphicsVersion;
  info.sample_depth = is_deep_container(h) ? h.source_bit_depth : 8;
  info.tile_count = 1;
  return info;
}

uint32_t graphics_tile_bit(int32_t coder) {
  return coder == kGraphicsRaw ? VEXA_TILE_RAW : coder == kGraphicsPredictive ? VEXA_TILE_PLANE : VEXA_TILE_LEVELS;
}

// The header a palette tile's index plane is checked against: a gray tile of
// the palette's index maxval and 8-bit samples.
ContainerHeader index_plane_header(const ContainerHeader& h, int32_t entries) {
  ContainerHeader ih = h;
  ih.maxval = palette_index_maxval(entries);
  ih.source_bit_depth = 8;
  ih.source_type = 0;
  ih.planes = 1;
  return ih;
}

// A palette tile's palette, and its index plane's place and coder, checked:
// the palette as format/palette.h says, the index plane's codestream header
// as a gray tile's of the palette's index maxval.
struct CheckedPaletteTile {
  PaletteTile tile;
  TileLocation index;  // the index plane's codestream
  ContainerHeader index_header;
  vexa_info info = {};
  uint32_t coder_bit = 0;
};

CheckedPaletteTile read_palette_tile_header(const uint8_t* data, const TileLocation& t, const TileRect& r,
                                            const ContainerHeader& h) {
  CheckedPaletteTile c;
  try {
    c.tile = read_palette_tile(data + t.offset, t.bytes, h.planes, h.maxval);
  } catch (const Error& e) {
    fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: %s", static_cast<long long>(t.tile), e.detail.c_str());
  }
  c.index = t;
  c.index.offset = t.offset + c.tile.index_offset;
  c.index.bytes = c.tile.index_bytes;
  c.index.kind = c.tile.index_kind;
  c.index_header = index_plane_header(h, c.tile.palette.entries);
  if (c.index.kind == kTileGraphics) {
    int32_t coder = 0;
    c.info = read_graphics_tile_header(data + c.index.offset, c.index, r, c.index_header, &coder);
    c.coder_bit = graphics_tile_bit(coder);
  } else {
    c.info = codestream_info(read_tile_header(data + c.index.offset, c.index.bytes, t.tile, r, c.index_header));
    c.coder_bit = VEXA_TILE_PLAIN;
  }
  // The record's depth is the image's samples', not the indices'.
  c.info.sample_depth = is_deep_container(h) ? h.source_bit_depth : 8;
  return c;
}

// Every tile's codestream header, read with the codestream's own size check,
// walking the tiles of a checked layout. Returns the first tile's record;
// coders (when not null) receives the VEXA_TILE_* bits of the tiles' coders.
vexa_info check_tile_headers(const uint8_t* data, const ContainerLayout& layout, uint32_t* coders = nullptr) {
  vexa_info first = {};
  uint32_t seen = 0;
  for (size_t i = 0; i < layout.tiles.size(); ++i) {
    const TileLocation& t = layout.tiles[i];
    const TileRect r = tile_rect(layout.header, t.tile);
    vexa_info info;
    if (t.kind == kTilePlanes) {
      info = read_planes_tile_header(data + t.offset, t, r, layout.header);
      seen |= VEXA_TILE_PLAIN;
    } else if (t.kind == kTilePalette) {
      const CheckedPaletteTile p = read_palette_tile_header(data, t, r, layout.header);
      info = p.info;
      seen |= VEXA_TILE_PALETTE | p.coder_bit;
    } else if (t.kind == kTileGraphics) {
      int32_t coder = 0;
      info = read_graphics_tile_header(data + t.offset, t, r, layout.header, &coder);
      seen |= graphics_tile_bit(coder);
    } else {
      info = codestream_info(read_tile_header(data + t.offset, t.bytes, t.tile, r, layout.header));
      seen |= VEXA_TILE_PLAIN;
    }
    if (i == 0) first = info;
  }
  if (coders != nullptr) *coders = seen;
  return first;
}

// A container checked as far as it can be without decoding: what vexa_read_info
// refuses is refused here too, so a decode writes nothing before it passes.
using CheckedContainer = ContainerLayout;

CheckedContainer check_container(const uint8_t* data, int64_t size, uint64_t max_pixels) {
  CheckedContainer c = read_container_layout(data, size);
  check_pixel_limit(c.header.width, c.header.height, max_pixels);
  check_tile_headers(data, c);
  return c;
}

// Deep samples go into 16-bit samples only; 8-bit ones into either. The
// gray calls take one plane.
void check_sample_buffer(const ContainerHeader& h, const ImageBuffer& image) {
  if (h.planes != 1)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has %d channels: decode it with vexa_decode_channels!", h.planes);
  if (is_deep_container(h) && image.samples16 == nullptr)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has %d-bit samples: decode it into 16-bit samples!",
         h.source_bit_depth);
}

// Thrown out of a tile's decode when a tile before it has failed.
struct TileStopped {};

// Thrown out of a tile's decode when the rows' taker failed, so that its
// failure is not taken for damage to the tile (TileRows keeps it).
struct RowsStopped {};

// A tile's rows on their way from its codestream into their place in the
// image: the tile's own pixels are copied and summed into the CRC, and the
// padding is compared with what it must repeat (the last column and row).
struct TileRows {
  const ImageBuffer* image = nullptr;
  int64_t origin_y = 0;             // the image row of image->row(0)
  const RowsFn* rows_out = nullptr;  // when set, each row of the tile goes there too
  TileRect rect;
  int64_t index = 0;
  const std::atomic<int64_t>* first_failure = nullptr;
  uint32_t crc = 0;
  bool padding_intact = true;
  std::vector<uint16_t> last_row;  // the tile's last row, which the padding rows repeat
  std::exception_ptr rows_failure;  // what rows_out threw
};

// The row of 8-bit samples (into an 8- or 16-bit image) or of 16-bit ones.
template <typename Sample>
void take_tile_row(void* user, int32_t y, const Sample* row) {
  TileRows* t = static_cast<TileRows*>(user);
  if (t->first_failure->load(std::memory_order_relaxed) < t->index) throw TileStopped{};
  const TileRect& r = t->rect;
  // Decoded otherwise, the codestream is damaged even though the tile's own
  // pixels may have come out right.
  for (int32_t x = r.width; x < r.padded_width; ++x)
    if (row[x] != row[r.width - 1]) t->padding_intact = false;
  if (y < r.height) {
    if (t->image->samples16 != nullptr)
      std::copy(row, row + r.width, t->image->row16(r.y - t->origin_y + y) + r.x);
    else if (t->image->pixels != nullptr)
      std::copy(row, row + r.width, t->image->row(r.y - t->origin_y + y) + r.x);
    if constexpr (sizeof(Sample) == 1)
      t->crc = crc32_update(t->crc, row, static_cast<size_t>(r.width));
    else
      t->crc = crc32_update16(t->crc, row, static_cast<size_t>(r.width));
    if (t->rows_out != nullptr) {
      try {
        if constexpr (sizeof(Sample) == 1)
          (*t->rows_out)(r.y + y, 1, row, nullptr, r.width);
        else
          (*t->rows_out)(r.y + y, 1, nullptr, row, r.width);
      } catch (...) {
        t->rows_failure = std::current_exception();
        throw RowsStopped{};
      }
    }
    if (y == r.height - 1 && r.height < r.padded_height) t->last_row.assign(row, row + r.width);
  } else if (!std::equal(row, row + r.width, t->last_row.begin())) {
    t->padding_intact = false;
  }
}

// Decodes tile i's codestream into `tile`; returns its table entry. Whatever
// fails in a tile but memory is damage to the container.
const TileLocation& decode_tile_codestream(const uint8_t* data, const CheckedContainer& c, int64_t i,
                                           const ImageBuffer& tile) {
  const TileLocation& entry = c.tiles[static_cast<size_t>(i)];
  check_tile_section(data, entry, i);
  try {
    if (entry.kind == kTileGraphics)
      decode_graphics(data + entry.offset, entry.bytes, tile);
    else
      decode_codestream(data + entry.offset, entry.bytes, 0, tile);
  } catch (const Error& e) {
    fail(e.status == VEXA_ERROR_OUT_OF_MEMORY ? e.status : VEXA_ERROR_CORRUPT_DATA, "Tile %lld: %s",
         static_cast<long long>(i), e.detail.c_str());
  }
  return entry;
}

// Decodes tile i straight into its place in the image, row by row: 8-bit
// tiles through one row of the padded tile's width, deep tiles of version 7
// through the few rows their decoder keeps.
void decode_tile(const uint8_t* data, const CheckedContainer& c, int64_t i, const ImageBuffer& image,
                 int64_t origin_y, const RowsFn* rows_out, const std::atomic<int64_t>& first_failure) {
  TileRows rows;
  rows.image = &image;
  rows.origin_y = origin_y;
  rows.rows_out = rows_out;
  rows.rect = tile_rect(c.header, i);
  rows.index = i;
  rows.first_failure = &first_failure;
  const TileRect& r = rows.rect;
  Buffer<uint8_t> row;
  ImageBuffer tile;
  tile.stride = 0;
  tile.width = r.padded_width;
  tile.height = r.padded_height;
  tile.maxval = c.header.maxval;
  if (is_deep_container(c.header)) {
    tile.row_done16 = take_tile_row<uint16_t>;
  } else {
    allocate_buffer(&row, r.padded_width);
    tile.pixels = row.data();
    tile.row_done = take_tile_row<uint8_t>;
  }
  tile.row_user = &rows;
  const TileLocation* decoded = nullptr;
  try {
    decoded = &decode_tile_codestream(data, c, i, tile);
  } catch (const RowsStopped&) {
    std::rethrow_exception(rows.rows_failure);
  }
  const TileLocation& entry = *decoded;
  if (rows.crc != entry.pixel_crc || !rows.padding_intact)
    fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: checksum mismatch, the decoded pixels are wrong!",
         static_cast<long long>(i));
}

// A deep tile of version 6, whose decoder refines the coarse values in place
// and so needs the whole padded tile: decoded straight into its place in the image
// when it has no padding (every tile but those on the right and bottom
// edges of an image whose sides are not multiples of 8), else into a
// buffer of the padded tile's samples (2 bytes per pixel of the tile), then
// checked and copied into place.
void decode_deep_tile(const uint8_t* data, const CheckedContainer& c, int64_t i, const ImageBuffer& image,
                      int64_t origin_y) {
  TileRect r = tile_rect(c.header, i);
  r.y -= origin_y;
  const bool in_place = image.samples16 != nullptr && r.width == r.padded_width && r.height == r.padded_height;
  Buffer<uint16_t> padded;
  ImageBuffer tile;
  tile.width = r.padded_width;
  tile.height = r.padded_height;
  tile.maxval = c.header.maxval;
  if (in_place) {
    tile.samples16 = image.row16(r.y) + r.x;
    tile.stride = image.stride;
  } else {
    allocate_buffer(&padded, checked_size(r.padded_width, r.padded_height));
    tile.samples16 = padded.data();
    tile.stride = r.padded_width;
  }
  const TileLocation& entry = decode_tile_codestream(data, c, i, tile);
  uint32_t crc = 0;
  bool padding_intact = true;
  const uint16_t* last = tile.row16(r.height - 1);
  for (int32_t y = 0; y < r.padded_height; ++y) {
    const uint16_t* row = tile.row16(y);
    for (int32_t x = r.width; x < r.padded_width; ++x)
      if (row[x] != row[r.width - 1]) padding_intact = false;
    if (y < r.height) {
      crc = crc32_update16(crc, row, static_cast<size_t>(r.width));
      if (!in_place && image.samples16 != nullptr) std::copy(row, row + r.width, image.row16(r.y + y) + r.x);
    } else if (!std::equal(row, row + r.width, last)) {
      padding_intact = false;
    }
  }
  if (crc != entry.pixel_crc || !padding_intact)
    fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: checksum mismatch, the decoded pixels are wrong!",
         static_cast<long long>(i));
}

// Some of the tiles, [first, last) (all of them by default), into an image
// whose row 0 is the image's row origin_y; when rows_out is set (one tile
// of 8 bits or of version 7 at a time), each row also goes there as it is
// decoded. done_before: tiles reported done already.
struct TileSpan {
  int64_t first = 0;
  int64_t last = -1;
  int64_t origin_y = 0;
  int64_t done_before = 0;
  const RowsFn* rows_out = nullptr;
};

// The tiles side by side, no more threads than tiles. Once a tile fails, the
// tiles after it stop (those not started are skipped, the others at their
// next row); those before it go on, so that the error reported is always the
// first damaged tile's, whatever the thread count.
void decode_tiles(const uint8_t* data, const CheckedContainer& c, int32_t threads, const ImageBuffer& image,
                  const TileDoneFn& on_tile_done, const TileSpan& span = TileSpan()) {
  const int64_t all = static_cast<int64_t>(c.tiles.size());
  const int64_t first = span.first, tiles = (span.last < 0 ? all : span.last) - first;
  const int64_t wanted = resolve_thread_count(threads);
  ThreadPool pool(static_cast<int32_t>(wanted < tiles ? wanted : tiles));
  std::atomic<int64_t> first_failure{INT64_MAX};
  std::mutex lock;
  int64_t done = span.done_before;
  bool stopped = false;  // by on_tile_done, under the lock
  parallel_for(&pool, tiles, [&](int64_t k) {
    const int64_t i = first + k;
    if (first_failure.load() < i) return;
    try {
      if (c.header.version == kFineBitsContainerVersion)
        decode_deep_tile(data, c, i, image, span.origin_y);
      else
        decode_tile(data, c, i, image, span.origin_y, span.rows_out, first_failure);
    } catch (const TileStopped&) {
      return;
    } catch (...) {
      int64_t seen = first_failure.load();
      while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
      }
      throw;
    }
    if (on_tile_done) {
      std::lock_guard<std::mutex> hold(lock);
      // Once the caller has stopped the decode it hears of no more tiles.
      if (stopped) return;
      try {
        on_tile_done(++done, all);
      } catch (...) {
        // The caller's stop (or its failure): every tile stops.
        stopped = true;
        first_failure.store(-1);
        throw;
      }
    }
  });
}

}  // namespace

uint32_t container_tile_coders(const uint8_t* data, int64_t size) {
  if (!looks_like_container(data, size)) {
    read_codestream_header(data, size);
    return VEXA_TILE_PLAIN;
  }
  uint32_t coders = 0;
  check_tile_headers(data, read_container_layout(data, size), &coders);
  return coders;
}

vexa_info container_info(const uint8_t* data, int64_t size) {
  const ContainerLayout layout = read_container_layout(data, size);
  const ContainerHeader& h = layout.header;
  // Every tile's header is read, each with the codestream's own size check,
  // so that a caller who allocates the image from this record is never led
  // to do so by a file whose later tiles cannot hold their pixels.
  vexa_info info = check_tile_headers(data, layout);
  info.channels = static_cast<uint32_t>(h.planes);
  info.width = static_cast<uint32_t>(h.width);
  info.height = static_cast<uint32_t>(h.height);
  info.maxval = static_cast<uint32_t>(h.maxval);
  info.format = VEXA_FORMAT_CONTAINER;
  info.tile_size = static_cast<uint32_t>(h.tile_size);
  info.tile_count = static_cast<uint32_t>(tile_count(h));
  info.source_type = h.source_type;
  info.source_bit_depth = h.source_bit_depth;
  return info;
}

void decode_container(const uint8_t* data, int64_t size, uint64_t max_pixels, int32_t threads,
                      const ImageBuffer& image, const TileDoneFn& on_tile_done) {
  const CheckedContainer c = check_container(data, size, max_pixels);
  if (c.header.width != image.width || c.header.height != image.height || c.header.maxval != image.maxval)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image buffer does not match the container!");
  check_sample_buffer(c.header, image);
  decode_tiles(data, c, threads, image, on_tile_done);
}

void test_container(const uint8_t* data, int64_t size, uint64_t max_pixels, int32_t threads,
                    const TileDoneFn& on_tile_done) {
  const CheckedContainer c = check_container(data, size, max_pixels);
  if (c.header.planes != 1)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has %d channels: decode it with vexa_decode_channels!", c.header.planes);
  // No image: each tile's rows are checked and dropped.
  ImageBuffer none;
  none.width = c.header.width;
  none.height = c.header.height;
  none.maxval = c.header.maxval;
  decode_tiles(data, c, threads, none, on_tile_done);
}

void decode_container_rows(const uint8_t* data, int64_t size, const vexa_decode_options& opts, const RowsFn& rows,
                           const TileDoneFn& on_tile_done) {
  const CheckedContainer c = check_container(data, size, opts.max_pixels);
  const ContainerHeader& h = c.header;
  if (h.planes != 1)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has %d channels: decode it with vexa_decode_channels!", h.planes);
  const bool deep = is_deep_container(h);
  const int64_t columns = tile_columns(h), tiles = static_cast<int64_t>(c.tiles.size());
  // Whole rows of tiles, at least as many tiles as threads at a time.
  const int64_t wanted = resolve_thread_count(opts.threads);
  const int64_t band_tiles = (wanted + columns - 1) / columns * columns;
  const ImageBuffer none = [&] {
    ImageBuffer b;
    b.width = h.width;
    b.height = h.height;
    b.maxval = h.maxval;
    return b;
  }();
  Buffer<uint8_t> band8;
  Buffer<uint16_t> band16;
  for (int64_t first = 0; first < tiles; first += band_tiles) {
    TileSpan span;
    span.first = first;
    span.last = std::min(tiles, first + band_tiles);
    span.done_before = first;
    const TileRect top = tile_rect(h, first), bottom = tile_rect(h, span.last - 1);
    span.origin_y = top.y;
    if (span.last - first == 1 && h.version != kFineBitsContainerVersion) {
      // One tile across the image: its rows go out as they are decoded.
      span.rows_out = &rows;
      decode_tiles(data, c, 1, none, on_tile_done, span);
      continue;
    }
    const int64_t band_height = bottom.y + bottom.height - top.y;
    ImageBuffer band = none;
    band.height = static_cast<int32_t>(band_height);
    band.stride = h.width;
    if (deep) {
      if (band16.size == 0) allocate_buffer(&band16, checked_size(h.width, band_height));
      band.samples16 = band16.data();
    } else {
      if (band8.size == 0) allocate_buffer(&band8, checked_size(h.width, band_height));
      band.pixels = band8.data();
    }
    decode_tiles(data, c, opts.threads, band, on_tile_done, span);
    rows(static_cast<int32_t>(top.y), static_cast<int32_t>(band_height), band.pixels, band.samples16, h.width);
  }
}

void decode_container_into(const uint8_t* data, int64_t size, const vexa_decode_options& opts, uint8_t* pixels,
                           uint16_t* samples16, size_t stride, const TileDoneFn& on_tile_done) {
  const CheckedContainer c = check_container(data, size, opts.max_pixels);
  if (stride < static_cast<size_t>(c.header.width)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Stride below the width!");
  ImageBuffer image;
  image.pixels = pixels;
  image.samples16 = samples16;
  check_sample_buffer(c.header, image);
  image.stride = static_cast<int64_t>(stride);
  image.width = static_cast<int32_t>(c.header.width);
  image.height = static_cast<int32_t>(c.header.height);
  image.maxval = c.header.maxval;
  decode_tiles(data, c, opts.threads, image, on_tile_done);
}

namespace {

// The samples a planes tile wrote into its place, plane by plane, row by
// row, in the CRC.
uint32_t planes_crc(const PlanesBuffer& tile) {
  uint32_t crc = 0;
  std::vector<uint8_t> row(static_cast<size_t>(tile.width) * 2);
  const bool wide = tile.maxval > 255;
  for (int64_t p = 0; p < tile.planes; ++p)
    for (int32_t y = 0; y < tile.height; ++y) {
      size_t n = 0;
      for (int32_t x = 0; x < tile.width; ++x) {
        const int32_t v = tile.at(x, y, p);
        if (wide) row[n++] = static_cast<uint8_t>(v >> 8);
        row[n++] = static_cast<uint8_t>(v);
      }
      crc = crc32_update(crc, row.data(), n);
    }
  return crc;
}

}  // namespace

namespace {

// The sections side by side, no more threads than sections. Once one
// fails, those after it are skipped; those before it go on, so that the
// error reported is always the first failed section's, whatever the thread
// count.
void decode_sections(int64_t sections, int32_t threads, const std::function<void(int64_t)>& decode) {
  const int64_t wanted = resolve_thread_count(threads);
  ThreadPool pool(static_cast<int32_t>(wanted < sections ? wanted : sections));
  std::atomic<int64_t> first_failure{INT64_MAX};
  parallel_for(&pool, sections, [&](int64_t i) {
    if (first_failure.load() < i) return;
    try {
      decode(i);
    } catch (...) {
      int64_t seen = first_failure.load();
      while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
      }
      throw;
    }
  });
}

// A palette tile's index rows on their way into their place: each index
// checked against the palette, the padding against what it must repeat, and
// the tile's own pixels written as their entries' samples, or as the indices
// themselves.
struct IndexRows {
  const TilePalette* palette = nullptr;
  TileRect rect;
  PlanesBuffer colours;     // the tile's place in the image, or
  uint8_t* indices = nullptr;  // the tile's place in an image of indices
  int64_t index_stride = 0;
  bool padding_intact = true;
  std::vector<uint8_t> last_row;
};

void take_index_row(void* user, int32_t y, const uint8_t* row) {
  IndexRows* t = static_cast<IndexRows*>(user);
  const TileRect& r = t->rect;
  const int32_t entries = t->palette->entries;
  for (int32_t x = 0; x < r.padded_width; ++x)
    if (row[x] >= entries) fail(VEXA_ERROR_CORRUPT_DATA, "An index past its palette of %d entries!", entries);
  for (int32_t x = r.width; x < r.padded_width; ++x)
    if (row[x] != row[r.width - 1]) t->padding_intact = false;
  if (y >= r.height) {
    if (!std::equal(row, row + r.width, t->last_row.begin())) t->padding_intact = false;
    return;
  }
  if (y == r.height - 1 && r.height < r.padded_height) t->last_row.assign(row, row + r.width);
  if (t->indices != nullptr) {
    std::copy(row, row + r.width, t->indices + y * t->index_stride);
    return;
  }
  const TilePalette& p = *t->palette;
  for (int32_t x = 0; x < r.width; ++x)
    for (int32_t c = 0; c < p.planes; ++c) t->colours.set(x, y, c, p.at(row[x], c));
}

// The CRC of a tile's samples, plane by plane, from its indices.
uint32_t indices_crc(const TilePalette& p, const uint8_t* indices, int64_t stride, int32_t width, int32_t height,
                     int32_t maxval) {
  uint32_t crc = 0;
  std::vector<uint8_t> row(static_cast<size_t>(width) * 2);
  const bool wide = maxval > 255;
  for (int32_t c = 0; c < p.planes; ++c)
    for (int32_t y = 0; y < height; ++y) {
      size_t n = 0;
      for (int32_t x = 0; x < width; ++x) {
        const int32_t v = p.at(indices[y * stride + x], c);
        if (wide) row[n++] = static_cast<uint8_t>(v >> 8);
        row[n++] = static_cast<uint8_t>(v);
      }
      crc = crc32_update(crc, row.data(), n);
    }
  return crc;
}

// Decodes a palette tile (section t, its place r) into colours (`colours`,
// the tile's place) or, when `indices` is not null, into its indices there
// (rows index_stride apart); checks every index, the padding and the pixel
// CRC. The index plane is decoded row by row through one row of storage.
void decode_palette_tile(const uint8_t* data, const ContainerHeader& h, const TileLocation& t, const TileRect& r,
                         const PlanesBuffer& colours, uint8_t* indices, int64_t index_stride,
                         const TilePalette* expected = nullptr) {
  const CheckedPaletteTile c = read_palette_tile_header(data, t, r, h);
  if (expected != nullptr && (expected->entries != c.tile.palette.entries || expected->samples != c.tile.palette.samples))
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image's tiles are not coded as indices into one palette!");
  IndexRows rows;
  rows.palette = &c.tile.palette;
  rows.rect = r;
  rows.colours = colours;
  rows.indices = indices;
  rows.index_stride = index_stride;
  Buffer<uint8_t> row;
  allocate_buffer(&row, r.padded_width);
  ImageBuffer plane;
  plane.pixels = row.data();
  plane.stride = 0;
  plane.width = r.padded_width;
  plane.height = r.padded_height;
  plane.maxval = c.index_header.maxval;
  plane.row_done = take_index_row;
  plane.row_user = &rows;
  try {
    if (c.index.kind == kTileGraphics)
      decode_graphics(data + c.index.offset, c.index.bytes, plane);
    else
      decode_codestream(data + c.index.offset, c.index.bytes, 0, plane);
  } catch (const Error& e) {
    fail(e.status == VEXA_ERROR_OUT_OF_MEMORY ? e.status : VEXA_ERROR_CORRUPT_DATA, "Tile %lld: %s",
         static_cast<long long>(t.tile), e.detail.c_str());
  }
  const uint32_t crc = indices != nullptr
                           ? indices_crc(c.tile.palette, indices, index_stride, r.width, r.height, h.maxval)
                           : planes_crc(colours);
  if (!rows.padding_intact || crc != t.pixel_crc)
    fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: checksum mismatch, the decoded pixels are wrong!",
         static_cast<long long>(t.tile));
}

}  // namespace

PaletteRecord container_palette(const uint8_t* data, int64_t size) {
  const ContainerLayout layout = read_container_layout(data, size);
  check_tile_headers(data, layout);
  PaletteRecord record;
  bool shared = !layout.tiles.empty();
  for (const TileLocation& t : layout.tiles) {
    if (t.kind != kTilePalette) {
      shared = false;
      continue;
    }
    ++record.indexed_tiles;
    const PaletteTile p = read_palette_tile(data + t.offset, t.bytes, layout.header.planes, layout.header.maxval);
    if (record.indexed_tiles == 1) record.palette = p.palette;
    else if (p.palette.entries != record.palette.entries || p.palette.samples != record.palette.samples) shared = false;
    record.most_entries = std::max(record.most_entries, p.palette.entries);
  }
  record.shared = shared;
  return record;
}

void decode_palette_container(const uint8_t* data, int64_t size, const vexa_decode_options& opts, uint8_t* indices,
                              int64_t stride, TilePalette* palette) {
  const CheckedContainer c = check_container(data, size, opts.max_pixels);
  const ContainerHeader& h = c.header;
  if (stride < h.width) fail(VEXA_ERROR_INVALID_ARGUMENT, "Stride below the width!");
  const PaletteRecord record = container_palette(data, size);
  if (!record.shared)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image's tiles are not coded as indices into one palette!");
  if (palette != nullptr) *palette = record.palette;
  decode_sections(static_cast<int64_t>(c.tiles.size()), opts.threads, [&](int64_t i) {
    const TileLocation& t = c.tiles[static_cast<size_t>(i)];
    const TileRect r = tile_rect(h, t.tile);
    check_tile_section(data, t, t.tile);
    decode_palette_tile(data, h, t, r, PlanesBuffer{}, indices + r.y * stride + r.x, stride, &record.palette);
  });
}

void decode_planes_container(const uint8_t* data, int64_t size, const vexa_decode_options& opts,
                             const PlanesBuffer& out) {
  const CheckedContainer c = check_container(data, size, opts.max_pixels);
  const ContainerHeader& h = c.header;
  if (out.width != h.width || out.height != h.height || out.maxval != h.maxval || out.planes != h.planes)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image buffer does not match the container!");
  if (h.planes == 1) fail(VEXA_ERROR_INVALID_ARGUMENT, "A gray container takes the gray calls!");
  decode_sections(static_cast<int64_t>(c.tiles.size()), opts.threads, [&](int64_t i) {
    const TileLocation& t = c.tiles[static_cast<size_t>(i)];
    const TileRect r = tile_rect(h, t.tile);
    check_tile_section(data, t, t.tile);
    PlanesBuffer tile = out;
    const int64_t origin = tile.index(r.x, r.y, t.first_plane);
    if (tile.pixels8 != nullptr) tile.pixels8 += origin;
    else tile.pixels16 += origin;
    tile.width = r.width;
    tile.height = r.height;
    tile.planes = t.plane_count;
    if (t.kind == kTilePalette) {
      decode_palette_tile(data, h, t, r, tile, nullptr, 0);
      return;
    }
    try {
      decode_planes_codestream(data + t.offset, t.bytes, 0, tile);
    } catch (const Error& e) {
      fail(e.status == VEXA_ERROR_OUT_OF_MEMORY ? e.status : VEXA_ERROR_CORRUPT_DATA, "Tile %lld: %s",
           static_cast<long long>(t.tile), e.detail.c_str());
    }
    if (planes_crc(tile) != t.pixel_crc)
      fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: checksum mismatch, the decoded pixels are wrong!",
           static_cast<long long>(t.tile));
  });
}

}  // namespace vexa
