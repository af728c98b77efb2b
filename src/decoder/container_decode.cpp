#include "decoder/container_decode.h"

#include <cstring>
#include <mutex>

#include "common/buffer.h"
#include "common/failure.h"
#include "common/thread_pool.h"
#include "decoder/decode.h"
#include "format/container.h"

namespace vexa {

namespace {

// The tile's codestream header, which must describe the padded tile.
CoderParams read_tile_header(const uint8_t* stream, uint32_t bytes, int64_t i, const TileRect& r, int32_t maxval) {
  CoderParams p;
  try {
    p = read_codestream_header(stream, bytes);
  } catch (const Error& e) {
    fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: %s", static_cast<long long>(i), e.detail.c_str());
  }
  // Version and reserved field too: the decoder ignores them, but a tile
  // holding anything else than the encoder writes is damaged.
  const CoderParams expected;
  if (p.width != r.padded_width || p.height != r.padded_height || p.maxval != maxval || p.version != expected.version ||
      p.reserved != expected.reserved)
    fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: its codestream does not match the container!", static_cast<long long>(i));
  return p;
}

// The padding repeats the tile's last column and row: decoded otherwise, the
// codestream is damaged even though the tile's own pixels came out right.
bool padding_is_intact(const uint8_t* padded, const TileRect& r) {
  for (int32_t y = 0; y < r.padded_height; ++y) {
    const uint8_t* row = padded + static_cast<int64_t>(y) * r.padded_width;
    if (y >= r.height && std::memcmp(row, row - r.padded_width, static_cast<size_t>(r.padded_width)) != 0) return false;
    for (int32_t x = r.width; x < r.padded_width; ++x)
      if (row[x] != row[r.width - 1]) return false;
  }
  return true;
}

}  // namespace

vexa_info container_info(const uint8_t* data, int64_t size) {
  const ContainerHeader h = read_container_header(data, size);
  // Every tile's header is read, each with the codestream's own size check,
  // so that a caller who allocates the image from this record is never led
  // to do so by a file whose later tiles cannot hold their pixels.
  const int64_t tiles = tile_count(h);
  int64_t offset = container_tiles_offset(h);
  CoderParams first;
  for (int64_t i = 0; i < tiles; ++i) {
    const TileEntry entry = read_tile_entry(data, i);
    const CoderParams p = read_tile_header(data + offset, entry.bytes, i, tile_rect(h, i), h.maxval);
    if (i == 0) first = p;
    offset += entry.bytes;
  }
  vexa_info info = codestream_info(first);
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
  const ContainerHeader h = read_container_header(data, size);
  if (h.width != image.width || h.height != image.height || h.maxval != image.maxval)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "The image buffer does not match the container!");
  check_pixel_limit(h.width, h.height, max_pixels);
  const ContainerLayout layout = read_container_layout(data, size);
  const int64_t tiles = static_cast<int64_t>(layout.tiles.size());

  const int64_t wanted = resolve_thread_count(threads);
  ThreadPool pool(static_cast<int32_t>(wanted < tiles ? wanted : tiles));
  std::mutex lock;
  int64_t done = 0;
  parallel_for(&pool, tiles, [&](int64_t i) {
    const TileRect r = tile_rect(h, i);
    read_tile_header(data + layout.offsets[i], layout.tiles[i].bytes, i, r, h.maxval);
    Buffer<uint8_t> padded;
    allocate_buffer(&padded, checked_size(r.padded_width, r.padded_height));
    ImageBuffer tile;
    tile.pixels = padded.data();
    tile.stride = r.padded_width;
    tile.width = r.padded_width;
    tile.height = r.padded_height;
    tile.maxval = h.maxval;
    try {
      decode_codestream(data + layout.offsets[i], layout.tiles[i].bytes, 0, tile);
    } catch (const Error& e) {
      fail(e.status == VEXA_ERROR_OUT_OF_MEMORY ? e.status : VEXA_ERROR_CORRUPT_DATA, "Tile %lld: %s",
           static_cast<long long>(i), e.detail.c_str());
    }
    uint32_t crc = 0;
    for (int32_t y = 0; y < r.height; ++y) {
      const uint8_t* src = padded.data() + static_cast<int64_t>(y) * r.padded_width;
      crc = crc32_update(crc, src, static_cast<size_t>(r.width));
      std::memcpy(image.row(r.y + y) + r.x, src, static_cast<size_t>(r.width));
    }
    if (crc != layout.tiles[i].pixel_crc || !padding_is_intact(padded.data(), r))
      fail(VEXA_ERROR_CORRUPT_DATA, "Tile %lld: checksum mismatch, the decoded pixels are wrong!",
           static_cast<long long>(i));
    if (on_tile_done) {
      std::lock_guard<std::mutex> hold(lock);
      on_tile_done(++done, tiles);
    }
  });
}

void decode_container_into(const uint8_t* data, int64_t size, const vexa_decode_options& opts, uint8_t* pixels,
                           size_t stride) {
  const ContainerHeader h = read_container_header(data, size);
  if (stride < static_cast<size_t>(h.width)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Stride below the width!");
  ImageBuffer image;
  image.pixels = pixels;
  image.stride = static_cast<int64_t>(stride);
  image.width = static_cast<int32_t>(h.width);
  image.height = static_cast<int32_t>(h.height);
  image.maxval = h.maxval;
  decode_container(data, size, opts.max_pixels, opts.threads, image);
}

}  // namespace vexa
