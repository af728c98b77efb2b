// The container through the library: round trips of sizes no codestream
// holds, the layout and CRC-32, the tile choice, byte-identical output for
// every thread count, progress from parallel tiles, and damaged, truncated or
// oversized files refused.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoder/container_decode.h"
#include "decoder/decode.h"
#include "encoder/container_encode.h"
#include "format/container.h"
#include "format/file_header.h"
#include "test_util.h"

namespace {

vexa_encode_options container_options(int iterations, int tile_size = 0, int threads = 0) {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.format = VEXA_FORMAT_CONTAINER;
  o.max_iterations = iterations;
  o.tile_size = tile_size;
  o.threads = threads;
  return o;
}

vexa_status decode_status(const std::vector<uint8_t>& bytes, int threads = 0) {
  vexa_info info;
  vexa_status status = vexa_read_info(bytes.data(), bytes.size(), &info);
  if (status != VEXA_OK) return status;
  std::vector<uint8_t> pixels(static_cast<size_t>(info.width) * info.height);
  vexa_decode_options d;
  vexa_decode_options_init(&d);
  d.threads = threads;
  return vexa_decode(bytes.data(), bytes.size(), &d, pixels.data(), info.width);
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void put_be32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*b)[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// The container of the fixed layout earlier libraries wrote (version 1 up to
// maxval 255, 3 above), which this library still reads.
std::vector<uint8_t> encode_v1(const GrayImage& image, const vexa_encode_options& o) {
  ImageView view;
  view.pixels = image.rows.cells();
  view.stride = image.width;
  view.width = image.width;
  view.height = image.height;
  view.maxval = image.maxval;
  OutStream out;
  encode_container(view, o, progress_sink_of(o), &out, nullptr, kContainerVersion);
  return out.bytes;
}

// Makes the CRC of header and table right again after an edit, when the data
// holds the table the edited header declares; returns whether it did.
bool reseal(std::vector<uint8_t>* b) {
  const uint64_t width = be32(*b, kContainerWidthOffset), height = be32(*b, kContainerHeightOffset);
  const uint64_t tile = be32(*b, kContainerTileSizeOffset);
  if (tile == 0) return false;
  const uint64_t tiles = (width + tile - 1) / tile * ((height + tile - 1) / tile);
  if (tiles > b->size()) return false;
  const int64_t end = container_crc_offset(static_cast<int64_t>(tiles));
  if (end + kContainerCrcBytes > static_cast<int64_t>(b->size())) return false;
  put_be32(b, static_cast<size_t>(end), crc32_update(0, b->data(), static_cast<size_t>(end)));
  return true;
}

// The detail of what read_container_header refuses, "" when it accepts.
std::string header_refusal(const std::vector<uint8_t>& b) {
  try {
    read_container_header(b.data(), static_cast<int64_t>(b.size()));
  } catch (const Error& e) {
    return e.detail;
  }
  return "";
}

TEST(Crc32, MatchesZlibOnRandomData) {
  std::mt19937 rng(7);
  for (size_t size : {0, 1, 3, 8, 255, 1000, 65537}) {
    std::vector<uint8_t> data(size);
    for (uint8_t& v : data) v = static_cast<uint8_t>(rng());
    const uLong expected = crc32(0L, data.data(), static_cast<uInt>(size));
    EXPECT_EQ(crc32_update(0, data.data(), size), expected) << size;
    // In two pieces, as the encoder and decoder feed it row by row.
    const size_t half = size / 3;
    EXPECT_EQ(crc32_update(crc32_update(0, data.data(), half), data.data() + half, size - half), expected) << size;
  }
  EXPECT_EQ(crc32_update(0, reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
}

// The 16-bytes-a-step and the 64-bytes-a-step versions (and the one the
// processor gets) against the byte-at-a-time one: every length around their
// steps, at every alignment, from running CRCs; and the 16-bit form against
// its bytes, most significant first.
TEST(Crc32, SlicedAndFoldedEqualPlainAtEveryLengthAndAlignment) {
  std::mt19937 rng(3);
  std::vector<uint8_t> data(600);
  for (uint8_t& v : data) v = static_cast<uint8_t>(rng());
  using Crc = uint32_t (*)(uint32_t, const uint8_t*, size_t);
  for (Crc crc : {Crc(crc32_update_sliced), Crc(crc32_update_folded), Crc(crc32_update)})
    for (uint32_t running : {0u, 0x12345678u, 0xFFFFFFFFu})
      for (size_t offset = 0; offset < 16; ++offset)
        for (size_t size = 0; size + offset <= 300; ++size)
          ASSERT_EQ(crc(running, data.data() + offset, size), crc32_update_plain(running, data.data() + offset, size))
              << offset << " " << size;
  // All ones and all zeros, long enough for many steps.
  for (uint8_t fill : {0x00, 0xFF}) {
    const std::vector<uint8_t> same(4099, fill);
    EXPECT_EQ(crc32_update_folded(7, same.data(), same.size()), crc32_update_plain(7, same.data(), same.size()));
  }
  for (size_t count : {0, 1, 7, 255, 256, 257, 300}) {
    std::vector<uint16_t> samples(count);
    std::vector<uint8_t> bytes;
    for (uint16_t& v : samples) {
      v = static_cast<uint16_t>(rng());
      bytes.push_back(static_cast<uint8_t>(v >> 8));
      bytes.push_back(static_cast<uint8_t>(v));
    }
    EXPECT_EQ(crc32_update16(9, samples.data(), count), crc32_update_plain(9, bytes.data(), bytes.size())) << count;
  }
}

// Sizes no codestream can hold, and tile sides that cut them into several
// tiles with partial ones at the right and bottom.
TEST(Container, RoundTripsOfEverySize) {
  struct Case {
    int32_t width, height, maxval, tile;
  } cases[] = {
      {1, 1, 255, 0},    {7, 9, 255, 0},     {9, 7, 100, 0},    {3, 200, 255, 0},   {200, 3, 1, 0},
      {7, 9, 255, 8},    {17, 23, 15, 8},    {64, 64, 255, 16}, {1001, 667, 255, 0}, {70000, 16, 255, 0},
      {100, 90, 255, 48},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " tile " + std::to_string(c.tile);
    const GrayImage image = make_test_image(c.width, c.height, c.maxval, static_cast<uint32_t>(c.width + c.height));
    // Few classes and a low order: the geometry is under test here, and the
    // large sizes stay quick.
    vexa_encode_options o = container_options(1, c.tile);
    o.classes = 4;
    o.order = 6;
    const std::vector<uint8_t> bytes = encode_with(image, o);
    vexa_info info;
    ASSERT_EQ(vexa_read_info(bytes.data(), bytes.size(), &info), VEXA_OK) << label;
    EXPECT_EQ(info.format, VEXA_FORMAT_CONTAINER) << label;
    EXPECT_EQ(info.width, static_cast<uint32_t>(c.width)) << label;
    EXPECT_EQ(info.height, static_cast<uint32_t>(c.height)) << label;
    EXPECT_EQ(info.maxval, static_cast<uint32_t>(c.maxval)) << label;
    const int64_t t = info.tile_size;
    EXPECT_EQ(info.tile_count, static_cast<uint32_t>((c.width + t - 1) / t * ((c.height + t - 1) / t))) << label;
    if (c.tile != 0) {
      EXPECT_EQ(info.tile_size, static_cast<uint32_t>(c.tile)) << label;
    }
    EXPECT_TRUE(same_pixels(decode_bytes(bytes), image)) << label;
  }
}

TEST(Container, DefaultTileSize) {
  ASSERT_EQ(kMinTilePixels, 2048 * 2048);
  // The most tiles that still average 2048 x 2048 pixels, at equal sides; one
  // tile when no split does; as few as hold a side above 65528.
  struct Case {
    int64_t width, height, tile;
  } cases[] = {
      {1, 1, 8},           {7, 9, 16},          {1408, 1408, 1408},          {2064, 2064, 2064},
      {2816, 2816, 2816},  {4096, 4096, 2048},  {4000, 2997, 3000},          {8192, 2048, 2048},
      {65536, 65536, 2048}, {70000, 16, 35000}, {65530, 8, 32768},           {kContainerMaxSide, 1, 65528},
  };
  for (const auto& c : cases) EXPECT_EQ(default_tile_size(c.width, c.height), c.tile) << c.width << "x" << c.height;
}

// The layout written is the one docs/container.md describes.
TEST(Container, LayoutOfTheHeaderAndTable) {
  const GrayImage image = make_test_image(20, 12, 15, 2);
  vexa_encode_options o = container_options(1, 8);
  o.source_type = VEXA_SOURCE_PNG;
  o.source_bit_depth = 4;
  const std::vector<uint8_t> b = encode_v1(image, o);
  const uint8_t signature[8] = {0x9A, 'V', 'X', 'A', '\r', '\n', 0x1A, '\n'};
  ASSERT_GT(b.size(), 24u + 6 * 8 + 4);
  EXPECT_TRUE(std::equal(signature, signature + 8, b.begin()));
  // The named offsets are the documented ones.
  static_assert(kContainerVersionOffset == 8 && kContainerFlagsOffset == 9 && kContainerWidthOffset == 10 &&
                kContainerHeightOffset == 14 && kContainerMaxvalOffset == 18 && kContainerTileSizeOffset == 20 &&
                kContainerHeaderBytes == 24 && kContainerTileEntryBytes == 8 && kContainerEntryCrcOffset == 4 &&
                container_first_tile_offset(2) == 24 + 16 + 4);
  EXPECT_EQ(b[8], 1);                  // version
  EXPECT_EQ(b[9], VEXA_SOURCE_PNG | 2 << 2);
  EXPECT_EQ(be32(b, 10), 20u);
  EXPECT_EQ(be32(b, 14), 12u);
  EXPECT_EQ(b[18] << 8 | b[19], 15);
  EXPECT_EQ(be32(b, 20), 8u);
  const size_t tiles = 3 * 2, table_end = 24 + 8 * tiles;
  EXPECT_EQ(be32(b, table_end), crc32(0L, b.data(), static_cast<uInt>(table_end)));
  size_t offset = table_end + 4;
  for (size_t i = 0; i < tiles; ++i) {
    const uint32_t bytes = be32(b, 24 + 8 * i);
    // Each tile is a codestream of the padded tile, and its CRC covers the tile's own pixels.
    const std::vector<uint8_t> tile(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(offset + bytes));
    const GrayImage decoded = decode_bytes(tile);
    const int x0 = static_cast<int>(i % 3) * 8, y0 = static_cast<int>(i / 3) * 8;
    const int w = std::min(8, 20 - x0), h = std::min(8, 12 - y0);
    EXPECT_EQ(decoded.width, 8);
    EXPECT_EQ(decoded.height, 8);
    uLong crc = crc32(0L, nullptr, 0);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const uint8_t expected = image.rows[y0 + std::min(y, h - 1)][x0 + std::min(x, w - 1)];
        EXPECT_EQ(decoded.rows[y][x], expected) << i << " " << x << " " << y;
        if (y < h && x < w) crc = crc32(crc, &expected, 1);
      }
    EXPECT_EQ(be32(b, 24 + 8 * i + 4), crc) << i;
    offset += bytes;
  }
  EXPECT_EQ(offset, b.size());
  vexa_info info;
  ASSERT_EQ(vexa_read_info(b.data(), b.size(), &info), VEXA_OK);
  EXPECT_EQ(info.source_type, VEXA_SOURCE_PNG);
  EXPECT_EQ(info.source_bit_depth, 4);
  EXPECT_EQ(info.tile_count, tiles);
  EXPECT_EQ(info.tile_size, 8u);
}

TEST(Container, OneTileCostsFewBytesOverItsCodestream) {
  const GrayImage image = make_test_image(64, 40, 255, 9);
  vexa_encode_options plain = container_options(2);
  plain.format = VEXA_FORMAT_CODESTREAM;
  const size_t codestream = encode_with(image, plain).size();
  const size_t container = encode_with(image, container_options(2)).size();
  // Signature and version, the header's section, the tile's and the last one.
  EXPECT_EQ(container, codestream + 9 + (12 + 20) + (12 + 9) + 12);
  EXPECT_EQ(encode_v1(image, container_options(2)).size(), codestream + 36);
}

TEST(Container, SameBytesForEveryThreadCount) {
  const GrayImage image = make_test_image(90, 70, 255, 11);
  const std::vector<uint8_t> one = encode_with(image, container_options(2, 24, 1));
  for (int threads : {2, 4, 0}) EXPECT_EQ(encode_with(image, container_options(2, 24, threads)), one) << threads;
  for (int threads : {1, 3, 0}) {
    std::vector<uint8_t> pixels(90 * 70);
    vexa_decode_options d;
    vexa_decode_options_init(&d);
    d.threads = threads;
    ASSERT_EQ(vexa_decode(one.data(), one.size(), &d, pixels.data(), 90), VEXA_OK);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), image.rows.cells())) << threads;
  }
}

// Events from tiles encoded side by side arrive one at a time, each with its
// tile; a callback that asks to stop cancels every tile.
struct Watch {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> sections_per_tile = std::vector<int>(9);
  uint32_t tile_count = 0;
  int stop_after = -1;
  int events = 0;
};

int watch_progress(void* user, const vexa_progress* p) {
  Watch* w = static_cast<Watch*>(user);
  if (w->inside.fetch_add(1) != 0) w->overlapped = true;
  w->tile_count = p->tile_count;
  if (p->event == VEXA_EVENT_SECTION && p->section == VEXA_SECTION_ERRORS) ++w->sections_per_tile.at(p->tile);
  const bool stop = w->stop_after >= 0 && ++w->events > w->stop_after;
  w->inside.fetch_sub(1);
  return stop ? 1 : 0;
}

TEST(Container, ProgressOfParallelTiles) {
  const GrayImage image = make_test_image(48, 48, 255, 12);
  Watch watch;
  vexa_encode_options o = container_options(3, 16, 4);
  o.progress = watch_progress;
  o.progress_user = &watch;
  encode_with(image, o);
  EXPECT_FALSE(watch.overlapped);
  EXPECT_EQ(watch.tile_count, 9u);
  EXPECT_EQ(watch.sections_per_tile, std::vector<int>(9, 1));

  Watch stopper;
  stopper.stop_after = 5;
  o.progress_user = &stopper;
  uint8_t* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(vexa_encode(image.rows.cells(), 48, 48, 48, 255, &o, &out, &size), VEXA_ERROR_CANCELLED);
  EXPECT_EQ(out, nullptr);
}

TEST(Container, DamagedFilesAreRefused) {
  const GrayImage image = make_test_image(30, 20, 255, 13);
  // encvexa's search in the tiles: the cases below name bytes of its output.
  vexa_encode_options o = container_options(1, 16);
  o.effort = VEXA_EFFORT_NONE;
  const std::vector<uint8_t> good = encode_v1(image, o);
  ASSERT_EQ(decode_status(good), VEXA_OK);
  const size_t tiles_at = static_cast<size_t>(container_first_tile_offset(4));
  struct Case {
    const char* what;
    int64_t at;
    uint8_t mask;
    vexa_status status;
  } cases[] = {
      {"signature's first byte to 7 bits", 0, 0x80, VEXA_ERROR_CORRUPT_DATA},
      {"signature's CR", 4, 0x0D ^ 0x0A, VEXA_ERROR_CORRUPT_DATA},
      {"signature's V", 1, 0xFF, VEXA_ERROR_NOT_VEXA},
      {"version", kContainerVersionOffset, 0x04, VEXA_ERROR_UNSUPPORTED},
      {"flags", kContainerFlagsOffset, 0x40, VEXA_ERROR_CORRUPT_DATA},
      {"width", kContainerWidthOffset + 3, 0x01, VEXA_ERROR_CORRUPT_DATA},
      {"maxval", kContainerMaxvalOffset + 1, 0x10, VEXA_ERROR_CORRUPT_DATA},
      {"a tile's size", container_entry_offset(0) + 3, 0x01, VEXA_ERROR_CORRUPT_DATA},
      {"a tile's CRC", container_entry_offset(1) + kContainerEntryCrcOffset + 3, 0x01, VEXA_ERROR_CORRUPT_DATA},
      {"a tile's codestream version", tiles_at + 2, 0x01, VEXA_ERROR_UNSUPPORTED},
      {"the table's CRC", tiles_at - 1, 0x01, VEXA_ERROR_CORRUPT_DATA},
      {"a tile's header", tiles_at + 3, 0x01, VEXA_ERROR_CORRUPT_DATA},
      {"the last tile's data", static_cast<int64_t>(good.size()) - 2, 0x04, VEXA_ERROR_CORRUPT_DATA},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[static_cast<size_t>(c.at)] ^= c.mask;
    EXPECT_EQ(decode_status(bad), c.status) << c.what;
  }
  // A flipped bit anywhere never decodes to wrong pixels: it is refused, or
  // it sits where no pixel depends on it (a codestream header's padding bits,
  // slack in a range coder's last bytes) and the image comes out intact.
  int refused = 0, harmless = 0;
  for (size_t at = 0; at < good.size(); ++at)
    for (int bit : {0, 5}) {
      std::vector<uint8_t> bad = good;
      bad[at] ^= static_cast<uint8_t>(1 << bit);
      std::vector<uint8_t> pixels(30 * 20);
      const vexa_status s = vexa_decode(bad.data(), bad.size(), nullptr, pixels.data(), 30);
      if (s == VEXA_OK) {
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), image.rows.cells())) << "byte " << at << " bit " << bit;
        ++harmless;
      } else {
        EXPECT_TRUE(s == VEXA_ERROR_CORRUPT_DATA || s == VEXA_ERROR_UNSUPPORTED || s == VEXA_ERROR_NOT_VEXA) << s;
        ++refused;
      }
    }
  EXPECT_GT(refused, 20 * harmless);
  // Cut anywhere, even inside the signature, the file is damaged, not foreign.
  for (size_t keep : {size_t{5}, size_t{23}, tiles_at - 2, tiles_at + 10, good.size() - 1}) {
    const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(keep));
    EXPECT_EQ(decode_status(cut), VEXA_ERROR_CORRUPT_DATA) << keep;
  }
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_EQ(decode_status(longer), VEXA_ERROR_CORRUPT_DATA);
}

// A CRC-sealed header announcing sizes beyond the limits, or a tile side the
// format does not have, is refused by the range check itself, before anything
// of that size is allocated or divided by. Each file has its CRC made right
// again wherever the table it declares lies within the data, so the CRC is
// not what refuses it.
TEST(Container, OversizedHeadersAreRefusedBeforeAllocation) {
  const GrayImage image = make_test_image(16, 16, 255, 14);
  const std::vector<uint8_t> good = encode_v1(image, container_options(1));
  ASSERT_EQ(header_refusal(good), "");
  struct Case {
    uint32_t width, height, tile;
    bool sealed;  // the declared table lies within the data
    const char* refusal;
  } cases[] = {
      {0x80000000u, 1, 8, false, "Container header is corrupted!"},
      {1 << 21, 1 << 20, 65528, false, "Container header is corrupted!"},
      {16, 16, 12, true, "Container header is corrupted!"},
      {16, 16, 65536, true, "Container header is corrupted!"},
      {0, 16, 16, true, "Container header is corrupted!"},
      {16, 0, 16, true, "Container header is corrupted!"},
      // Within the ranges, but 2^28 tiles: more table than data.
      {0x7FFFFFFF, 512, 8, false, "Container tile table is truncated!"},
      // Last: without its range check, a tile side of 0 would be divided by.
      {16, 16, 0x80000008u, true, "Container header is corrupted!"},
      {16, 16, 0, false, "Container header is corrupted!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " tile " + std::to_string(c.tile));
    std::vector<uint8_t> bad = good;
    put_be32(&bad, kContainerWidthOffset, c.width);
    put_be32(&bad, kContainerHeightOffset, c.height);
    put_be32(&bad, kContainerTileSizeOffset, c.tile);
    EXPECT_EQ(reseal(&bad), c.sealed);
    EXPECT_EQ(header_refusal(bad), c.refusal);
    EXPECT_EQ(decode_status(bad), VEXA_ERROR_CORRUPT_DATA);
  }
  // The pixel limit holds for containers too.
  std::vector<uint8_t> pixels(256);
  vexa_decode_options d;
  vexa_decode_options_init(&d);
  d.max_pixels = 255;
  EXPECT_EQ(vexa_decode(good.data(), good.size(), &d, pixels.data(), 16), VEXA_ERROR_LIMIT);
}

// A container the info call refuses because of a later tile's codestream
// header (its width no longer the tile's): the decoder refuses it too, and
// before it has written a single byte of the earlier, intact tiles.
TEST(Container, RefusedBeforeAnyPixelIsWritten) {
  const GrayImage image = make_test_image(24, 8, 255, 16);
  const std::vector<uint8_t> good = encode_v1(image, container_options(1, 8));
  int64_t offset = container_first_tile_offset(3);
  for (int64_t i = 0; i < 2; ++i) offset += be32(good, static_cast<size_t>(container_entry_offset(i)));
  std::vector<uint8_t> bad = good;
  bad[static_cast<size_t>(offset) + 4] ^= 0x10;  // the last tile's width, 8 -> 24
  vexa_info info;
  ASSERT_EQ(vexa_read_info(bad.data(), bad.size(), &info), VEXA_ERROR_CORRUPT_DATA);
  for (int threads : {1, 3}) {
    std::vector<uint8_t> pixels(24 * 8, 0xA5);
    vexa_decode_options d;
    vexa_decode_options_init(&d);
    d.threads = threads;
    EXPECT_EQ(vexa_decode(bad.data(), bad.size(), &d, pixels.data(), 24), VEXA_ERROR_CORRUPT_DATA) << threads;
    EXPECT_EQ(pixels, std::vector<uint8_t>(24 * 8, 0xA5)) << threads;
  }
}

// Tiles with padding at the right and bottom go straight into their place in
// the caller's rows, whose bytes beyond the width stay untouched.
TEST(Container, DecodesIntoRowsWithAStride) {
  const int w = 23, h = 13, stride = 37;
  const GrayImage image = make_test_image(w, h, 255, 17);
  const std::vector<uint8_t> bytes = encode_with(image, container_options(1, 8));
  for (int threads : {1, 4}) {
    std::vector<uint8_t> out(static_cast<size_t>(stride) * h, 0x11);
    vexa_decode_options d;
    vexa_decode_options_init(&d);
    d.threads = threads;
    ASSERT_EQ(vexa_decode(bytes.data(), bytes.size(), &d, out.data(), stride), VEXA_OK);
    for (int y = 0; y < h; ++y) {
      EXPECT_EQ(std::memcmp(out.data() + y * stride, image.rows[y], w), 0) << y;
      for (int x = w; x < stride; ++x) ASSERT_EQ(out[static_cast<size_t>(y * stride + x)], 0x11) << x << " " << y;
    }
  }
}

// The tile callback: one call per tile decoded and checked, never two at
// once, counting up to the tile count.
TEST(Container, TileCallbackCountsEveryTile) {
  const GrayImage image = make_test_image(40, 24, 255, 18);
  const std::vector<uint8_t> good = encode_v1(image, container_options(1, 8));
  const int64_t tiles = 5 * 3;
  GrayImage decoded = create_image(40, 24, 255);
  for (int threads : {1, 4}) {
    std::vector<int64_t> calls;
    std::atomic<int> inside{0};
    bool overlapped = false;
    decode_container(good.data(), static_cast<int64_t>(good.size()), 0, threads, buffer_of(&decoded),
                     [&](int64_t done, int64_t count) {
                       if (inside.fetch_add(1) != 0) overlapped = true;
                       EXPECT_EQ(count, tiles);
                       calls.push_back(done);
                       inside.fetch_sub(1);
                     });
    std::vector<int64_t> expected(tiles);
    for (int64_t i = 0; i < tiles; ++i) expected[i] = i + 1;
    EXPECT_EQ(calls, expected) << threads;
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(same_pixels(decoded, image)) << threads;
  }
}

// Damage a tile's pixel CRC in the table, the header CRC made right again.
void damage_pixel_crc(std::vector<uint8_t>* b, int64_t tile) {
  const size_t at = static_cast<size_t>(container_entry_offset(tile) + kContainerEntryCrcOffset);
  put_be32(b, at, be32(*b, at) ^ 1);
  ASSERT_TRUE(reseal(b));
}

// With two tiles damaged, the first is the one named, whatever the thread
// count, and it is the error the C interface reports.
TEST(Container, FirstDamagedTileIsNamed) {
  const GrayImage image = make_test_image(40, 24, 255, 18);
  std::vector<uint8_t> bad = encode_v1(image, container_options(1, 8));
  damage_pixel_crc(&bad, 9);
  damage_pixel_crc(&bad, 6);
  GrayImage decoded = create_image(40, 24, 255);
  for (int threads : {1, 2, 4}) {
    try {
      decode_container(bad.data(), static_cast<int64_t>(bad.size()), 0, threads, buffer_of(&decoded));
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      EXPECT_EQ(e.status, VEXA_ERROR_CORRUPT_DATA);
      EXPECT_EQ(e.detail, "Tile 6: checksum mismatch, the decoded pixels are wrong!") << threads;
    }
  }
}

// Once the first tile has failed, the tiles after it stop: of 31 intact
// tiles beside it, two threads decode about one, not all (a bound of half
// leaves room for a thread that gets no processor for a while).
TEST(Container, TilesStopOnceOneFails) {
  const GrayImage image = make_test_image(64 * 8, 64 * 4, 255, 19);
  vexa_encode_options o = container_options(1, 64);
  o.classes = 2;
  o.order = 4;
  std::vector<uint8_t> bad = encode_v1(image, o);
  damage_pixel_crc(&bad, 0);
  GrayImage decoded = create_image(64 * 8, 64 * 4, 255);
  std::atomic<int64_t> calls{0};
  EXPECT_THROW(decode_container(bad.data(), static_cast<int64_t>(bad.size()), 0, 2, buffer_of(&decoded),
                                [&](int64_t, int64_t) { ++calls; }),
               Error);
  EXPECT_LT(calls.load(), 16);
}

// Two tiles of 65528 x 65528 whose codestream headers declare maxval 1 in
// range mode, the cheapest code there is: the first tile holds the bytes its
// pixels need at the least, the second one byte less. The info call reads
// every tile's header, so nobody is led to allocate 8 GB for the image; with
// the missing byte given back, the same file passes the check.
TEST(Container, EveryTileMustHoldItsPixels) {
  const std::string bomb = read_bytes(VEXA_TEST_DATA "/../../fuzz/inputs/library/bomb-65528x65528-range.bin");
  std::vector<uint8_t> tile_header(bomb.begin(), bomb.begin() + 14);
  tile_header[7] = 0;  // maxval 1
  tile_header[8] = 1;
  InStream in;
  in.data = tile_header.data();
  in.size = static_cast<int64_t>(tile_header.size());
  const int64_t least = minimum_codestream_size(read_file_header(&in));
  ASSERT_LT(least, 1000);

  ContainerHeader h;
  h.version = kContainerVersion;
  h.width = 2 * 65528;
  h.height = 65528;
  h.maxval = 1;
  h.tile_size = 65528;
  for (const int64_t second : {least - 1, least}) {
    SCOPED_TRACE(second);
    const std::vector<TileEntry> tiles = {{static_cast<uint32_t>(least), 0}, {static_cast<uint32_t>(second), 0}};
    std::vector<uint8_t> file = write_container_prefix(h, tiles);
    for (const int64_t bytes : {least, second}) {
      file.insert(file.end(), tile_header.begin(), tile_header.end());
      file.resize(file.size() + static_cast<size_t>(bytes) - tile_header.size(), 0x55);
    }
    vexa_info info;
    EXPECT_EQ(vexa_read_info(file.data(), file.size(), &info), second < least ? VEXA_ERROR_CORRUPT_DATA : VEXA_OK);
  }
}

TEST(Container, EncoderRefusals) {
  std::vector<uint8_t> pixels(64, 0);
  struct Case {
    const char* what;
    uint32_t width, height, maxval;
    int tile, source_type, depth;
    vexa_status status;
  } cases[] = {
      {"side above 2^31 - 1", 0x80000000u, 1, 255, 0, 0, 8, VEXA_ERROR_INVALID_ARGUMENT},
      {"more than 2^40 pixels", 1 << 21, 1 << 20, 255, 0, 0, 8, VEXA_ERROR_UNSUPPORTED},
      {"tile not a multiple of 8", 8, 8, 255, 12, 0, 8, VEXA_ERROR_INVALID_ARGUMENT},
      {"tile too large", 8, 8, 255, 65536, 0, 8, VEXA_ERROR_INVALID_ARGUMENT},
      {"unknown source type", 8, 8, 255, 0, 8, 8, VEXA_ERROR_INVALID_ARGUMENT},
      {"plain form of a PNG", 8, 8, 255, 0, VEXA_SOURCE_PNG | VEXA_SOURCE_PLAIN, 8, VEXA_ERROR_INVALID_ARGUMENT},
      {"PBM of 8 bits", 8, 8, 1, 0, VEXA_SOURCE_PBM, 8, VEXA_ERROR_INVALID_ARGUMENT},
      {"bit depth 3", 8, 8, 7, 0, 2, 3, VEXA_ERROR_INVALID_ARGUMENT},
      {"maxval above the bit depth", 8, 8, 255, 0, 2, 4, VEXA_ERROR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    vexa_encode_options o = container_options(1, c.tile);
    o.source_type = c.source_type;
    o.source_bit_depth = c.depth;
    uint8_t* out = nullptr;
    size_t size = 0;
    // The pixels are never read for the geometry refusals: the buffer is tiny.
    EXPECT_EQ(vexa_encode(pixels.data(), c.width, c.width, c.height, c.maxval, &o, &out, &size), c.status) << c.what;
    EXPECT_EQ(out, nullptr);
  }
}

TEST(Container, CodestreamsStillDecodeBesideContainers) {
  const GrayImage image = make_test_image(16, 8, 255, 15);
  vexa_encode_options o = container_options(1);
  o.format = VEXA_FORMAT_CODESTREAM;
  const std::vector<uint8_t> bytes = encode_with(image, o);
  vexa_info info;
  ASSERT_EQ(vexa_read_info(bytes.data(), bytes.size(), &info), VEXA_OK);
  EXPECT_EQ(info.format, VEXA_FORMAT_CODESTREAM);
  EXPECT_EQ(info.tile_count, 1u);
  EXPECT_TRUE(same_pixels(decode_bytes(bytes), image));
}


// Samples of 9 to 16 bits: containers of version 2.

struct Deep {
  uint32_t width = 0, height = 0, maxval = 0;
  std::vector<uint16_t> pixels;  // stride = width
};

// Gradients with noise at the scale of maxval, the extremes included.
Deep deep_image(uint32_t width, uint32_t height, uint32_t maxval, uint32_t seed) {
  Deep d{width, height, maxval, std::vector<uint16_t>(static_cast<size_t>(width) * height)};
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint64_t ramp = (uint64_t{x} * 7 + uint64_t{y} * 3) * maxval / (7 * width + 3 * height);
      const uint64_t v = ramp + rng() % (maxval / 64 + 1);
      d.pixels[y * width + x] = static_cast<uint16_t>(v > maxval ? maxval : v);
    }
  d.pixels[0] = 0;
  d.pixels.back() = static_cast<uint16_t>(maxval);
  return d;
}

// version 0: today's container through the C interface; 3: the fixed layout
// of earlier libraries.
std::vector<uint8_t> encode_deep(const Deep& d, const vexa_encode_options& o, vexa_status expected = VEXA_OK,
                                 int32_t version = 0) {
  if (version != 0) {
    ImageView16 view;
    view.pixels = d.pixels.data();
    view.stride = d.width;
    view.width = static_cast<int32_t>(d.width);
    view.height = static_cast<int32_t>(d.height);
    view.maxval = static_cast<int32_t>(d.maxval);
    OutStream out;
    vexa_status status = VEXA_OK;
    try {
      encode_container16(view, o, progress_sink_of(o), &out, nullptr, version);
    } catch (const Error& e) {
      status = e.status;
    }
    EXPECT_EQ(status, expected);
    return out.bytes;
  }
  uint8_t* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(vexa_encode16(d.pixels.data(), d.width, d.width, d.height, d.maxval, &o, &out, &size), expected);
  std::vector<uint8_t> bytes(out, out + size);
  vexa_free(out);
  return bytes;
}

// Decodes into rows of width + 3 samples; the samples between width and
// stride must be left alone.
std::vector<uint16_t> decode_deep(const std::vector<uint8_t>& bytes, vexa_status* status, int threads = 0) {
  vexa_info info;
  *status = vexa_read_info(bytes.data(), bytes.size(), &info);
  if (*status != VEXA_OK) return {};
  const size_t stride = info.width + 3;
  std::vector<uint16_t> rows(stride * info.height, 0xBEEF);
  vexa_decode_options d;
  vexa_decode_options_init(&d);
  d.threads = threads;
  *status = vexa_decode16(bytes.data(), bytes.size(), &d, rows.data(), stride);
  std::vector<uint16_t> pixels;
  for (uint32_t y = 0; y < info.height; ++y) {
    pixels.insert(pixels.end(), rows.begin() + static_cast<long>(y * stride),
                  rows.begin() + static_cast<long>(y * stride + info.width));
    for (size_t x = info.width; x < stride; ++x) EXPECT_EQ(rows[y * stride + x], 0xBEEF);
  }
  return pixels;
}

// Every depth, one tile or several, tiles that need padding or not, any
// thread count: the same bytes, the same pixels back, and the depth reported.
TEST(DeepContainer, RoundTrips) {
  struct Case {
    uint32_t width, height, maxval;
    int tile, depth, expected_depth;
  } cases[] = {
      {20, 12, 256, 0, 8, 9},        {37, 29, 1023, 16, 10, 10}, {64, 48, 4095, 16, 12, 12},
      {50, 50, 4095, 24, 16, 16},    {24, 8, 16383, 8, 8, 14},   {33, 17, 65535, 0, 8, 16},
      {9, 40, 40000, 16, 8, 16},     {1, 1, 511, 0, 8, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " maxval " << c.maxval << " tile " << c.tile);
    const Deep d = deep_image(c.width, c.height, c.maxval, c.width * 31 + c.maxval);
    vexa_encode_options o = container_options(1, c.tile, 1);
    o.source_bit_depth = c.depth;
    const std::vector<uint8_t> latest = encode_deep(d, o);
    const std::vector<uint8_t> bytes = encode_deep(d, o, VEXA_OK, kDeepContainerVersion);
    o.threads = 4;
    EXPECT_EQ(encode_deep(d, o), latest);
    EXPECT_EQ(encode_deep(d, o, VEXA_OK, kDeepContainerVersion), bytes);
    EXPECT_EQ(latest[kContainerVersionOffset], kSectionContainerVersion);
    EXPECT_EQ(latest[kSectionsOffset + kSectionPayloadOffset + kHeadDepthOffset], c.expected_depth);
    for (const std::vector<uint8_t>* file : {&latest, &bytes}) {
      vexa_info info;
      ASSERT_EQ(vexa_read_info(file->data(), file->size(), &info), VEXA_OK);
      EXPECT_EQ(info.sample_depth, c.expected_depth);
      vexa_status status;
      EXPECT_EQ(decode_deep(*file, &status, 2), d.pixels);
      EXPECT_EQ(status, VEXA_OK);
    }
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes[kContainerVersionOffset], kDeepContainerVersion);
    EXPECT_EQ(bytes[kContainerFlagsOffset], (c.expected_depth - 9) << 5);
    EXPECT_EQ(static_cast<uint32_t>(bytes[kContainerMaxvalOffset] << 8 | bytes[kContainerMaxvalOffset + 1]), c.maxval);
    vexa_info info;
    ASSERT_EQ(vexa_read_info(bytes.data(), bytes.size(), &info), VEXA_OK);
    EXPECT_EQ(info.format, VEXA_FORMAT_CONTAINER);
    EXPECT_EQ(info.maxval, c.maxval);
    EXPECT_EQ(info.version, 7);
    EXPECT_EQ(info.sample_depth, c.expected_depth);
    EXPECT_EQ(info.source_bit_depth, c.expected_depth);
    for (int threads : {1, 3}) {
      vexa_status status;
      EXPECT_EQ(decode_deep(bytes, &status, threads), d.pixels);
      EXPECT_EQ(status, VEXA_OK);
    }
    // The 8-bit call cannot hold the samples, and writes nothing.
    std::vector<uint8_t> narrow(static_cast<size_t>(c.width) * c.height, 0x5A);
    EXPECT_EQ(vexa_decode(bytes.data(), bytes.size(), nullptr, narrow.data(), c.width), VEXA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(narrow, std::vector<uint8_t>(narrow.size(), 0x5A));
  }
}

// Each tile's CRC covers its own samples, two bytes each, the most
// significant first; each tile is a codestream of version 6 of the padded tile.
TEST(DeepContainer, TilesAndTheirChecksums) {
  const Deep d = deep_image(20, 12, 4095, 5);
  vexa_encode_options o = container_options(1, 8);
  o.source_type = VEXA_SOURCE_PGM;
  o.source_bit_depth = 12;
  const std::vector<uint8_t> b = encode_deep(d, o, VEXA_OK, kDeepContainerVersion);
  EXPECT_EQ(b[kContainerFlagsOffset], VEXA_SOURCE_PGM | 3 << 5);
  const size_t tiles = 3 * 2;
  size_t offset = static_cast<size_t>(container_first_tile_offset(tiles));
  for (size_t i = 0; i < tiles; ++i) {
    const uint32_t bytes = be32(b, 24 + 8 * i);
    EXPECT_EQ(b[offset + 2], 7) << i;  // the codestream's version
    const std::vector<uint8_t> tile(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(offset + bytes));
    vexa_status status;
    const std::vector<uint16_t> decoded = decode_deep(tile, &status);
    ASSERT_EQ(status, VEXA_OK) << i;
    const int x0 = static_cast<int>(i % 3) * 8, y0 = static_cast<int>(i / 3) * 8;
    const int w = std::min(8, 20 - x0), h = std::min(8, 12 - y0);
    uLong crc = crc32(0L, nullptr, 0);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const uint16_t expected = d.pixels[(y0 + std::min(y, h - 1)) * 20 + x0 + std::min(x, w - 1)];
        EXPECT_EQ(decoded[y * 8 + x], expected) << i << " " << x << " " << y;
        const uint8_t two[2] = {static_cast<uint8_t>(expected >> 8), static_cast<uint8_t>(expected)};
        if (y < h && x < w) crc = crc32(crc, two, 2);
      }
    EXPECT_EQ(be32(b, 24 + 8 * i + 4), crc) << i;
    offset += bytes;
  }
  EXPECT_EQ(offset, b.size());
}

// Images of maxval up to 255 through the 16-bit call are the 8-bit call's
// containers, byte for byte, and decode into 16-bit samples too.
TEST(DeepContainer, EightBitSamplesKeepVersionOne) {
  const GrayImage image = make_test_image(30, 20, 200, 3);
  const vexa_encode_options o = container_options(1, 16);
  const std::vector<uint8_t> narrow = encode_with(image, o);
  Deep d{30, 20, 200, std::vector<uint16_t>(image.rows.cells(), image.rows.cells() + 600)};
  EXPECT_EQ(encode_deep(d, o), narrow);
  EXPECT_EQ(narrow[kContainerVersionOffset], kSectionContainerVersion);
  EXPECT_EQ(encode_v1(image, o)[kContainerVersionOffset], 1);
  vexa_status status;
  EXPECT_EQ(decode_deep(narrow, &status), d.pixels);
  EXPECT_EQ(status, VEXA_OK);
}

// A PNG's shifted samples are recorded in version 2 only, and for a PNG only.
TEST(DeepContainer, SourceRecords) {
  struct Case {
    uint32_t maxval;
    int source_type, depth;
    vexa_status status;
    int flags;
  } cases[] = {
      {4095, VEXA_SOURCE_PNG | VEXA_SOURCE_SHIFTED_ZEROS, 16, VEXA_OK, 2 | 1 << 2 | 7 << 5},
      {1023, VEXA_SOURCE_PNG | VEXA_SOURCE_SHIFTED_REPLICATED, 16, VEXA_OK, 2 | 2 << 2 | 7 << 5},
      {1000, VEXA_SOURCE_PGM | VEXA_SOURCE_PLAIN, 10, VEXA_OK, 1 | 0x10 | 1 << 5},
      {65535, VEXA_SOURCE_PNG, 12, VEXA_OK, 2 | 7 << 5},  // the depth must hold maxval
      {255, VEXA_SOURCE_PNG | VEXA_SOURCE_SHIFTED_ZEROS, 8, VEXA_ERROR_INVALID_ARGUMENT, 0},
      {4095, VEXA_SOURCE_PGM | VEXA_SOURCE_SHIFTED_ZEROS, 12, VEXA_ERROR_INVALID_ARGUMENT, 0},
      {4095, VEXA_SOURCE_PNG | 24, 16, VEXA_ERROR_INVALID_ARGUMENT, 0},
      {4095, VEXA_SOURCE_PNG, 17, VEXA_ERROR_INVALID_ARGUMENT, 0},
      {4095, VEXA_SOURCE_PNG, 3, VEXA_ERROR_INVALID_ARGUMENT, 0},
      {200, VEXA_SOURCE_PNG, 12, VEXA_ERROR_INVALID_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxval << " " << c.source_type << " " << c.depth);
    const Deep d = deep_image(8, 8, c.maxval, 1);
    vexa_encode_options o = container_options(1);
    o.source_type = c.source_type;
    o.source_bit_depth = c.depth;
    const std::vector<uint8_t> b = encode_deep(d, o, c.status, kDeepContainerVersion);
    if (c.status != VEXA_OK) continue;
    EXPECT_EQ(b[kContainerFlagsOffset], c.flags);
    vexa_info info;
    ASSERT_EQ(vexa_read_info(b.data(), b.size(), &info), VEXA_OK);
    EXPECT_EQ(info.source_type, c.source_type);
  }
}

// Damage to a deep container is refused; what a reader of version 1 sees is
// an unsupported version. Fields that disagree with each other or with the
// tiles are refused as corrupted even under a valid CRC.
// Testing without an image checks what decoding checks: valid containers
// of 8-bit and deep samples (versions 6 and 7, tiles with padding) pass,
// and of two damaged tiles the first is named, whatever the thread count.
TEST(Container, TestingWithoutAnImage) {
  const GrayImage image = make_test_image(40, 24, 255, 18);
  const std::vector<uint8_t> good = encode_v1(image, container_options(1, 8));
  const Deep d = deep_image(30, 20, 4095, 9);
  vexa_encode_options o = container_options(1, 16);
  o.source_bit_depth = 12;
  const std::vector<uint8_t> deep = encode_deep(d, o, VEXA_OK, kDeepContainerVersion);
  const std::string v6_bytes = read_bytes(VEXA_TEST_DATA "/ct64-v6.vxa");
  const std::vector<uint8_t> v6(v6_bytes.begin(), v6_bytes.end());
  std::vector<uint8_t> bad = good;
  damage_pixel_crc(&bad, 9);
  damage_pixel_crc(&bad, 6);
  for (int threads : {1, 3}) {
    for (const std::vector<uint8_t>* valid : {&good, &deep, &v6}) {
      int64_t calls = 0;
      test_container(valid->data(), static_cast<int64_t>(valid->size()), 0, threads,
                     [&](int64_t, int64_t) { ++calls; });
      EXPECT_EQ(calls, container_info(valid->data(), static_cast<int64_t>(valid->size())).tile_count);
    }
    try {
      test_container(bad.data(), static_cast<int64_t>(bad.size()), 0, threads);
      ADD_FAILURE() << "passed";
    } catch (const Error& e) {
      EXPECT_EQ(e.detail, "Tile 6: checksum mismatch, the decoded pixels are wrong!") << threads;
    }
    EXPECT_THROW(test_container(good.data(), static_cast<int64_t>(good.size()), 40 * 24 - 1, threads), Error);
  }
}

// What vexa_decode_rows hands on, gathered: the rows in order from the top,
// each call's rows following the last call's, as 16-bit samples.
struct GatheredRows {
  uint32_t width = 0;
  bool deep = false;
  std::vector<uint16_t> samples;
  int64_t calls = 0;
  int64_t stop_at = -1;  // the call that asks to stop
  bool in_order = true;
};

int gather_rows(void* user, uint32_t y, uint32_t count, const void* samples, size_t stride) {
  GatheredRows* g = static_cast<GatheredRows*>(user);
  if (g->calls++ == g->stop_at) return 1;
  g->in_order = g->in_order && y == g->samples.size() / g->width && count >= 1 && stride >= g->width;
  for (uint32_t r = 0; r < count; ++r)
    for (uint32_t x = 0; x < g->width; ++x)
      g->samples.push_back(g->deep ? static_cast<const uint16_t*>(samples)[r * stride + x]
                                   : static_cast<const uint8_t*>(samples)[r * stride + x]);
  return 0;
}

vexa_status decode_rows(const std::vector<uint8_t>& bytes, int threads, GatheredRows* g) {
  vexa_info info;
  EXPECT_EQ(vexa_read_info(bytes.data(), bytes.size(), &info), VEXA_OK);
  g->width = info.width;
  g->deep = info.sample_depth > 8;
  vexa_decode_options d;
  vexa_decode_options_init(&d);
  d.threads = threads;
  return vexa_decode_rows(bytes.data(), bytes.size(), &d, gather_rows, g);
}

std::vector<uint8_t> bytes_of_file(const char* path) {
  const std::string b = read_bytes(path);
  return std::vector<uint8_t>(b.begin(), b.end());
}

// Rows handed on as they are decoded give what vexa_decode16 gives, in
// order, for every layout of tiles (one, a row of them, a column of them, a
// grid with padding), 8-bit and deep tiles of each version, codestreams, and
// any thread count; the progress calls are vexa_decode's.
TEST(Container, RowsHandedOnAreTheDecodedImage) {
  const GrayImage small = make_test_image(40, 24, 255, 18);
  const GrayImage tall = make_test_image(16, 72, 255, 4);
  const Deep d = deep_image(30, 20, 4095, 9);
  vexa_encode_options o16 = container_options(1, 16);
  o16.source_bit_depth = 12;
  vexa_encode_options codestream = container_options(1);
  codestream.format = VEXA_FORMAT_CODESTREAM;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"one tile", encode_v1(small, container_options(1, 0))},
      {"a grid of 5 x 3 tiles", encode_v1(small, container_options(1, 8))},
      {"a grid with padding", encode_v1(make_test_image(37, 21, 200, 5), container_options(1, 16))},
      {"a column of 9 tiles", encode_v1(tall, container_options(1, 8))},
      {"deep tiles of version 7", encode_deep(d, o16, VEXA_OK, kDeepContainerVersion)},
      {"deep tiles of version 6", bytes_of_file(VEXA_TEST_DATA "/ct64-v6.vxa")},
      {"a tile of the graphics coder", bytes_of_file(VEXA_TEST_DATA "/golden_text_v8.vxa")},
      {"a second tile of the graphics coder", bytes_of_file(VEXA_TEST_DATA "/golden_phantom_v8.vxa")},
      {"a deep tile of the graphics coder", bytes_of_file(VEXA_TEST_DATA "/golden_deep_plane_v8.vxa")},
      {"a codestream", encode_v1(small, codestream)},
      {"a deep codestream of version 7", bytes_of_file(VEXA_TEST_DATA "/golden_ct64_v7.vx")},
      {"a deep codestream of version 6", bytes_of_file(VEXA_TEST_DATA "/ct64-v6.vx")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_info info;
    ASSERT_EQ(vexa_read_info(c.bytes.data(), c.bytes.size(), &info), VEXA_OK);
    std::vector<uint16_t> whole(static_cast<size_t>(info.width) * info.height);
    ASSERT_EQ(vexa_decode16(c.bytes.data(), c.bytes.size(), nullptr, whole.data(), info.width), VEXA_OK);
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      GatheredRows g;
      std::vector<uint64_t> progress;
      vexa_decode_options opts;
      vexa_decode_options_init(&opts);
      opts.threads = threads;
      opts.progress = [](void* user, uint64_t done, uint64_t count) {
        static_cast<std::vector<uint64_t>*>(user)->push_back(done * 1000 + count);
        return 0;
      };
      opts.progress_user = &progress;
      g.width = info.width;
      g.deep = info.sample_depth > 8;
      ASSERT_EQ(vexa_decode_rows(c.bytes.data(), c.bytes.size(), &opts, gather_rows, &g), VEXA_OK);
      EXPECT_TRUE(g.in_order);
      EXPECT_EQ(g.samples, whole);
      ASSERT_EQ(progress.size(), info.format == VEXA_FORMAT_CONTAINER ? info.tile_count : 1u);
      for (size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], (i + 1) * 1000 + progress.size());
    }
  }
}

// The rows' refusals: a damaged tile named as vexa_decode names it, whatever
// the thread count (rows of the tiles before it may have been handed on); a
// stop asked by the callback; the limit; images of several planes; nulls.
TEST(Container, RowsHandedOnStopAndAreRefusedAsTheDecodeIs) {
  const GrayImage image = make_test_image(40, 24, 255, 18);
  const std::vector<uint8_t> good = encode_v1(image, container_options(1, 8));
  std::vector<uint8_t> bad = good;
  damage_pixel_crc(&bad, 9);
  damage_pixel_crc(&bad, 6);
  for (int threads : {1, 2, 4}) {
    GatheredRows g;
    EXPECT_EQ(decode_rows(bad, threads, &g), VEXA_ERROR_CORRUPT_DATA);
    EXPECT_STREQ(vexa_error_detail(), "Tile 6: checksum mismatch, the decoded pixels are wrong!");
    EXPECT_LE(g.samples.size(), size_t{40} * 16);  // the first band at most
    GatheredRows stopped;
    stopped.stop_at = 0;
    EXPECT_EQ(decode_rows(good, threads, &stopped), VEXA_ERROR_CANCELLED);
    EXPECT_EQ(stopped.calls, 1);
  }
  vexa_encode_options codestream = container_options(1);
  codestream.format = VEXA_FORMAT_CODESTREAM;
  for (const std::vector<uint8_t>& one : {encode_v1(image, container_options(1, 0)), encode_v1(image, codestream)}) {
    GatheredRows stopped;
    stopped.stop_at = 5;
    EXPECT_EQ(decode_rows(one, 1, &stopped), VEXA_ERROR_CANCELLED);
    EXPECT_EQ(stopped.samples.size(), size_t{40} * 5);
  }
  vexa_decode_options limited;
  vexa_decode_options_init(&limited);
  limited.max_pixels = 40 * 24 - 1;
  GatheredRows g;
  EXPECT_EQ(vexa_decode_rows(good.data(), good.size(), &limited, gather_rows, &g), VEXA_ERROR_LIMIT);
  EXPECT_EQ(g.calls, 0);
  const std::vector<uint8_t> planes = bytes_of_file(VEXA_TEST_DATA "/golden_planes_rgba1023.vxa");
  EXPECT_EQ(vexa_decode_rows(planes.data(), planes.size(), nullptr, gather_rows, &g), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_decode_rows(nullptr, 10, nullptr, gather_rows, &g), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_decode_rows(good.data(), good.size(), nullptr, nullptr, &g), VEXA_ERROR_INVALID_ARGUMENT);
}

TEST(DeepContainer, DamageIsRefused) {
  const Deep d = deep_image(30, 20, 4095, 9);
  vexa_encode_options o = container_options(1, 16);
  o.source_bit_depth = 12;
  const std::vector<uint8_t> good = encode_deep(d, o, VEXA_OK, kDeepContainerVersion);
  struct Case {
    const char* what;
    int64_t at;
    uint8_t value;
    bool reseal;
    vexa_status status;
  } cases[] = {
      {"version 5", kContainerVersionOffset, 5, false, VEXA_ERROR_UNSUPPORTED},
      {"version 4, whose sections are not there", kContainerVersionOffset, 4, false, VEXA_ERROR_CORRUPT_DATA},
      {"version 2 over tiles of version 7", kContainerVersionOffset, 2, true, VEXA_ERROR_CORRUPT_DATA},
      {"version 1 with maxval 4095", kContainerVersionOffset, 1, true, VEXA_ERROR_CORRUPT_DATA},
      {"depth 11, below maxval", kContainerFlagsOffset, 2 << 5, true, VEXA_ERROR_CORRUPT_DATA},
      {"depth 13, not the tiles'", kContainerFlagsOffset, 4 << 5, true, VEXA_ERROR_CORRUPT_DATA},
      {"shift code 3", kContainerFlagsOffset, 2 | 3 << 2 | 3 << 5, true, VEXA_ERROR_CORRUPT_DATA},
      {"shifted PGM", kContainerFlagsOffset, 1 | 1 << 2 | 3 << 5, true, VEXA_ERROR_CORRUPT_DATA},
      {"maxval 255", kContainerMaxvalOffset, 0, true, VEXA_ERROR_CORRUPT_DATA},
      {"the flags under the old CRC", kContainerFlagsOffset, 4 << 5, false, VEXA_ERROR_CORRUPT_DATA},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[static_cast<size_t>(c.at)] = c.value;
    if (c.at == kContainerMaxvalOffset) bad[static_cast<size_t>(c.at) + 1] = 255;
    if (c.reseal) {
      ASSERT_TRUE(reseal(&bad));
    }
    vexa_status status;
    decode_deep(bad, &status);
    EXPECT_EQ(status, c.status) << c.what;
  }
  // A flipped bit never decodes to wrong samples.
  int refused = 0, harmless = 0;
  for (size_t at = 0; at < good.size(); at += 3) {
    std::vector<uint8_t> bad = good;
    bad[at] ^= static_cast<uint8_t>(1 << (at % 8));
    vexa_status status;
    const std::vector<uint16_t> pixels = decode_deep(bad, &status);
    if (status == VEXA_OK) {
      EXPECT_EQ(pixels, d.pixels) << "byte " << at;
      ++harmless;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(refused, 10 * harmless);
  // Cut anywhere.
  for (size_t cut : {size_t{10}, size_t{30}, good.size() / 2, good.size() - 1}) {
    vexa_status status;
    decode_deep(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)), &status);
    EXPECT_EQ(status, VEXA_ERROR_CORRUPT_DATA) << cut;
  }
}

// A forged header of 2^40 deep pixels is refused by its tiles' size checks
// before anything of image size is allocated.
TEST(DeepContainer, ForgedSizesAreRefusedBeforeAllocation) {
  const Deep d = deep_image(64, 64, 65535, 4);
  const std::vector<uint8_t> good = encode_deep(d, container_options(1, 64), VEXA_OK, kDeepContainerVersion);
  std::vector<uint8_t> bad = good;
  put_be32(&bad, kContainerWidthOffset, 1u << 20);
  put_be32(&bad, kContainerHeightOffset, 1u << 20);
  put_be32(&bad, kContainerTileSizeOffset, 1u << 20 >> 4);  // 256 tiles; the table is not there
  vexa_status status;
  decode_deep(bad, &status);
  EXPECT_EQ(status, VEXA_ERROR_CORRUPT_DATA);
}

}  // namespace

namespace {

// Today's container: typed sections, each with its length and a CRC-32.

struct SectionView {
  std::string type;
  size_t at = 0, length = 0;  // of the section, of its payload
};

std::vector<SectionView> sections_of(const std::vector<uint8_t>& b) {
  std::vector<SectionView> out;
  for (size_t at = 9; at + 12 <= b.size();) {
    SectionView s;
    s.type.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 4));
    s.at = at;
    s.length = be32(b, at + 4);
    out.push_back(s);
    at += 12 + s.length;
  }
  return out;
}

// A section as the library writes it.
std::vector<uint8_t> section(const char* type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  append_section(&out, reinterpret_cast<const uint8_t*>(type), payload.data(), payload.size());
  return out;
}

// The file with `extra` inserted before section `index`.
std::vector<uint8_t> with_section_before(const std::vector<uint8_t>& b, size_t index, const std::vector<uint8_t>& extra) {
  std::vector<uint8_t> out = b;
  const size_t at = sections_of(b).at(index).at;
  out.insert(out.begin() + static_cast<long>(at), extra.begin(), extra.end());
  return out;
}

// The layout written is the one docs/container.md describes.
TEST(SectionedContainer, Layout) {
  const GrayImage image = make_test_image(20, 12, 15, 2);
  vexa_encode_options o = container_options(1, 8);
  o.source_type = VEXA_SOURCE_PGM | VEXA_SOURCE_PLAIN;
  o.source_bit_depth = 4;
  // Without a level the tiles are the predictive coder's, each a codestream
  // as encvexa writes it (a level may take version 8 for such an image).
  o.effort = VEXA_EFFORT_NONE;
  const std::vector<uint8_t> b = encode_with(image, o);
  const uint8_t signature[8] = {0x9A, 'V', 'X', 'A', '\r', '\n', 0x1A, '\n'};
  ASSERT_TRUE(std::equal(signature, signature + 8, b.begin()));
  EXPECT_EQ(b[8], 4);
  const std::vector<SectionView> s = sections_of(b);
  ASSERT_EQ(s.size(), 1 + 6 + 1u);
  EXPECT_EQ(s.back().at + 12 + s.back().length, b.size());
  for (const SectionView& v : s)
    EXPECT_EQ(be32(b, v.at + 8 + v.length), crc32(0L, b.data() + v.at, static_cast<uInt>(v.length + 8))) << v.type;
  EXPECT_EQ(s[0].type, "HEAD");
  ASSERT_EQ(s[0].length, 20u);
  const size_t h = s[0].at + 8;
  EXPECT_EQ(be32(b, h), 20u);
  EXPECT_EQ(be32(b, h + 4), 12u);
  EXPECT_EQ(be32(b, h + 8), 8u);
  EXPECT_EQ(b[h + 12] << 8 | b[h + 13], 15);
  EXPECT_EQ(b[h + 14], 4);                 // depth
  EXPECT_EQ(b[h + 15], VEXA_SOURCE_PGM);   // source type
  EXPECT_EQ(b[h + 16], 1);                 // plain
  EXPECT_EQ(b[h + 17], 0);                 // gray
  EXPECT_EQ(b[h + 18] << 8 | b[h + 19], 1);  // one plane
  EXPECT_EQ(s.back().type, "DONE");
  EXPECT_EQ(s.back().length, 0u);
  for (size_t i = 0; i < 6; ++i) {
    const SectionView& t = s[1 + i];
    ASSERT_EQ(t.type, "TILE");
    const size_t p = t.at + 8;
    EXPECT_EQ(b[p], 1) << i;                         // kind: the predictive coder
    EXPECT_EQ(b[p + 1] << 8 | b[p + 2], 0) << i;     // first plane
    EXPECT_EQ(b[p + 3] << 8 | b[p + 4], 1) << i;     // planes
    const std::vector<uint8_t> tile(b.begin() + static_cast<long>(p + 9), b.begin() + static_cast<long>(p + t.length));
    const GrayImage decoded = decode_bytes(tile);
    const int x0 = static_cast<int>(i % 3) * 8, y0 = static_cast<int>(i / 3) * 8;
    const int w = std::min(8, 20 - x0), hh = std::min(8, 12 - y0);
    uLong crc = crc32(0L, nullptr, 0);
    for (int y = 0; y < hh; ++y) crc = crc32(crc, &image.rows[y0 + y][x0], static_cast<uInt>(w));
    EXPECT_EQ(be32(b, p + 5), crc) << i;
    EXPECT_EQ(decoded.width, 8);
  }
  vexa_info info;
  ASSERT_EQ(vexa_read_info(b.data(), b.size(), &info), VEXA_OK);
  EXPECT_EQ(info.source_type, VEXA_SOURCE_PGM | VEXA_SOURCE_PLAIN);
  EXPECT_EQ(info.source_bit_depth, 4);
  EXPECT_EQ(info.tile_count, 6u);
}

// Every byte is checked: a flipped bit anywhere, the tiles' unused tail
// bits included, fails the decode, and so does a cut anywhere or a byte more.
TEST(SectionedContainer, EveryFlippedBitIsFound) {
  const GrayImage image = make_test_image(13, 6, 255, 21);  // two tiles, the second padded
  const std::vector<uint8_t> good = encode_with(image, container_options(1, 8));
  ASSERT_EQ(decode_status(good), VEXA_OK);
  for (size_t at = 0; at < good.size(); ++at)
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> bad = good;
      bad[at] ^= static_cast<uint8_t>(1 << bit);
      const vexa_status s = decode_status(bad, 1);
      EXPECT_TRUE(s == VEXA_ERROR_CORRUPT_DATA || s == VEXA_ERROR_UNSUPPORTED || s == VEXA_ERROR_NOT_VEXA)
          << "byte " << at << " bit " << bit << ": " << s;
    }
  for (size_t keep = 0; keep < good.size(); ++keep) {
    const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(keep));
    EXPECT_NE(decode_status(cut, 1), VEXA_OK) << keep;
  }
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_EQ(decode_status(longer), VEXA_ERROR_CORRUPT_DATA);
}

// Sections a later library may add: an ancillary one is skipped wherever it
// stands, a critical one (capital first letter), a tile of another kind and
// an image of several planes are refused as unsupported, not as damage;
// the same bytes under a wrong CRC are damage.
TEST(SectionedContainer, SectionsOfLaterLibraries) {
  const GrayImage image = make_test_image(16, 8, 255, 22);
  const std::vector<uint8_t> good = encode_with(image, container_options(1, 8));
  const std::vector<uint8_t> note = section("naTE", {1, 2, 3});
  for (size_t before : {1, 2, 3}) {
    const std::vector<uint8_t> b = with_section_before(good, before, note);
    EXPECT_TRUE(same_pixels(decode_bytes(b), image)) << before;
  }
  EXPECT_EQ(decode_status(with_section_before(good, 1, section("PLTE", {1}))), VEXA_ERROR_UNSUPPORTED);
  std::vector<uint8_t> damaged_note = note;
  damaged_note[9] ^= 1;
  EXPECT_EQ(decode_status(with_section_before(good, 1, damaged_note)), VEXA_ERROR_CORRUPT_DATA);
  // A second header, a second end, an ancillary section after the end.
  const std::vector<SectionView> s = sections_of(good);
  const std::vector<uint8_t> head(good.begin() + static_cast<long>(s[0].at), good.begin() + static_cast<long>(s[1].at));
  EXPECT_EQ(decode_status(with_section_before(good, 2, head)), VEXA_ERROR_CORRUPT_DATA);
  std::vector<uint8_t> after = good;
  after.insert(after.end(), note.begin(), note.end());
  EXPECT_EQ(decode_status(after), VEXA_ERROR_CORRUPT_DATA);

  // A field changed and the section's CRC made right again.
  auto resealed = [&](size_t section_index, size_t offset, uint8_t value) {
    std::vector<uint8_t> b = good;
    const SectionView v = sections_of(good)[section_index];
    b[v.at + 8 + offset] = value;
    put_be32(&b, v.at + 8 + v.length, crc32(0L, b.data() + v.at, static_cast<uInt>(v.length + 8)));
    return b;
  };
  struct Case {
    const char* what;
    size_t section, offset;
    uint8_t value;
    vexa_status status;
  } cases[] = {
      {"a tile of kind 4", 1, 0, 4, VEXA_ERROR_UNSUPPORTED},
      {"a tile of kind 0", 2, 0, 0, VEXA_ERROR_UNSUPPORTED},
      // Planes the tiles do not hold are damage, now that several are read.
      {"three planes", 0, 19, 3, VEXA_ERROR_CORRUPT_DATA},
      {"a gray tile of the planes' kind", 1, 0, 3, VEXA_ERROR_CORRUPT_DATA},
      {"planes of another kind", 0, 17, 2, VEXA_ERROR_UNSUPPORTED},
      {"no plane", 0, 19, 0, VEXA_ERROR_CORRUPT_DATA},
      {"a tile of the second plane", 1, 2, 1, VEXA_ERROR_CORRUPT_DATA},
      {"depth 7 below maxval 255", 0, 14, 7, VEXA_ERROR_CORRUPT_DATA},
      {"source type 4", 0, 15, 4, VEXA_ERROR_CORRUPT_DATA},
      {"a PGM's samples scaled", 0, 16, 6, VEXA_ERROR_CORRUPT_DATA},
      {"unknown form bits", 0, 16, 32, VEXA_ERROR_CORRUPT_DATA},
      {"a PGM from a palette", 0, 16, 16, VEXA_ERROR_CORRUPT_DATA},
      {"a tile's pixel CRC", 2, 8, 0, VEXA_ERROR_CORRUPT_DATA},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_status(resealed(c.section, c.offset, c.value)), c.status) << c.what;
}

// The metadata section: set, replaced, removed; its items must fill it;
// only today's container holds it.
TEST(SectionedContainer, Metadata) {
  const GrayImage image = make_test_image(16, 8, 255, 23);
  const std::vector<uint8_t> good = encode_with(image, container_options(1, 8));
  const std::vector<uint8_t> items = {kMetaComment, 0, 0, 0, 2, 'h', 'i', kMetaPngBeforeImage, 0, 0, 0, 4,
                                      'g',          'A', 'M', 'A'};
  std::vector<uint8_t> with = replace_metadata(good.data(), static_cast<int64_t>(good.size()), items.data(), items.size());
  EXPECT_TRUE(same_pixels(decode_bytes(with), image));
  ContainerLayout layout = read_container_layout(with.data(), static_cast<int64_t>(with.size()));
  ASSERT_EQ(layout.metadata_size, items.size());
  EXPECT_TRUE(std::equal(items.begin(), items.end(), with.begin() + layout.metadata_offset));
  EXPECT_EQ(sections_of(with)[1].type, "meta");
  // Replaced, then removed: the file is the one without metadata again.
  const std::vector<uint8_t> other = {kMetaComment, 0, 0, 0, 0};
  const std::vector<uint8_t> replaced = replace_metadata(with.data(), static_cast<int64_t>(with.size()), other.data(), other.size());
  EXPECT_EQ(read_container_layout(replaced.data(), static_cast<int64_t>(replaced.size())).metadata_size, other.size());
  EXPECT_EQ(replace_metadata(replaced.data(), static_cast<int64_t>(replaced.size()), nullptr, 0), good);
  EXPECT_EQ(read_container_layout(good.data(), static_cast<int64_t>(good.size())).metadata_offset, -1);

  for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{kMetaComment, 0, 0, 0, 3, 'h', 'i'},
                                          std::vector<uint8_t>{kMetaComment, 0, 0}}) {
    EXPECT_EQ(failure_message([&] { replace_metadata(good.data(), static_cast<int64_t>(good.size()), bad.data(), bad.size()); }),
              "Metadata items do not fill their section!");
    // Sealed into a file, the same items are damage.
    EXPECT_EQ(decode_status(with_section_before(good, 1, section("meta", bad))), VEXA_ERROR_CORRUPT_DATA);
  }
  EXPECT_EQ(decode_status(with_section_before(with, 1, section("meta", other))), VEXA_ERROR_CORRUPT_DATA);
  const std::vector<uint8_t> old = encode_v1(image, container_options(1, 8));
  try {
    replace_metadata(old.data(), static_cast<int64_t>(old.size()), items.data(), items.size());
    ADD_FAILURE() << "version 1 took metadata";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, VEXA_ERROR_UNSUPPORTED);
  }
}

}  // namespace
