// Colour images of few colours coded as indices into a palette, end to end:
// encode, decode, compare across palette sizes, channels, depths, sizes,
// tiles, levels and thread counts; a palette image's indices kept exactly
// (repeated and unused entries); damaged palette tiles refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/failure.h"
#include "format/container.h"
#include "vexa.h"

using namespace vexa;

namespace {

// An image of indices into a palette of `entries` colours of `channels`
// samples: areas of one entry, edges and some noise, as a chart or a
// quantised photograph has them; `repeats` entries copy an earlier one.
struct Indexed {
  int32_t width = 0, height = 0, channels = 0, maxval = 0, entries = 0;
  std::vector<uint8_t> indices;
  std::vector<uint16_t> palette;  // entries x channels
  std::vector<uint16_t> colours() const {
    std::vector<uint16_t> v;
    for (const uint8_t i : indices)
      v.insert(v.end(), palette.begin() + static_cast<long>(i) * channels, palette.begin() + static_cast<long>(i + 1) * channels);
    return v;
  }
};

Indexed make_indexed(int32_t w, int32_t h, int32_t channels, int32_t maxval, int32_t entries, int32_t repeats,
                     uint32_t seed, int32_t used = 0) {
  Indexed s;
  s.width = w;
  s.height = h;
  s.channels = channels;
  s.maxval = maxval;
  s.entries = entries;
  std::mt19937 rng(seed);
  s.palette.resize(static_cast<size_t>(entries) * channels);
  for (int32_t e = 0; e < entries; ++e)
    for (int32_t c = 0; c < channels; ++c)
      s.palette[static_cast<size_t>(e * channels + c)] =
          e >= entries - repeats && e > 0 ? s.palette[static_cast<size_t>((e % (entries - repeats)) * channels + c)]
                                          : static_cast<uint16_t>(rng() % (static_cast<uint32_t>(maxval) + 1));
  if (used == 0) used = entries;
  s.indices.resize(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      int32_t e = (x / 5 + (y / 3) * 7) % used;
      if (rng() % 4 == 0) e = static_cast<int32_t>(rng() % static_cast<uint32_t>(used));
      s.indices[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(e);
    }
  // Every entry in use somewhere, the repeated ones included.
  for (int32_t e = 0; e < used && e < w * h; ++e) s.indices[static_cast<size_t>(e)] = static_cast<uint8_t>(e);
  return s;
}

vexa_encode_options options(int effort, int tile = 0, int threads = 1) {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.effort = effort;
  o.threads = threads;
  o.tile_size = tile;
  o.max_iterations = 1;
  return o;
}

std::vector<uint8_t> take(uint8_t* out, size_t size) {
  std::vector<uint8_t> bytes(out, out + size);
  vexa_free(out);
  return bytes;
}

// The colours through the channel calls (8-bit when they fit).
std::vector<uint8_t> encode_colours(const Indexed& s, const vexa_encode_options& o) {
  const std::vector<uint16_t> v = s.colours();
  uint8_t* out = nullptr;
  size_t size = 0;
  vexa_status status;
  const size_t stride = static_cast<size_t>(s.width) * s.channels;
  if (s.maxval <= 255) {
    const std::vector<uint8_t> narrow(v.begin(), v.end());
    status = vexa_encode_channels(narrow.data(), stride, s.width, s.height, s.channels, s.maxval, &o, &out, &size);
  } else {
    status = vexa_encode_channels16(v.data(), stride, s.width, s.height, s.channels, s.maxval, &o, &out, &size);
  }
  if (status != VEXA_OK) throw Error{status, vexa_error_detail()};
  return take(out, size);
}

std::vector<uint8_t> encode_indices(const Indexed& s, const vexa_encode_options& o) {
  uint8_t* out = nullptr;
  size_t size = 0;
  const vexa_status status = vexa_encode_indexed(s.indices.data(), s.width, s.width, s.height, s.palette.data(),
                                                 s.entries, s.channels, s.maxval, &o, &out, &size, nullptr);
  if (status != VEXA_OK) throw Error{status, vexa_error_detail()};
  return take(out, size);
}

std::vector<uint16_t> decode_colours(const std::vector<uint8_t>& bytes, const Indexed& like, int threads = 1) {
  vexa_decode_options d;
  vexa_decode_options_init(&d);
  d.threads = threads;
  const size_t stride = static_cast<size_t>(like.width) * like.channels;
  std::vector<uint16_t> v(stride * like.height, 0xbeef);
  EXPECT_EQ(vexa_decode_channels16(bytes.data(), bytes.size(), &d, v.data(), stride), VEXA_OK) << vexa_error_detail();
  if (like.maxval <= 255) {
    std::vector<uint8_t> narrow(v.size());
    EXPECT_EQ(vexa_decode_channels(bytes.data(), bytes.size(), &d, narrow.data(), stride), VEXA_OK);
    EXPECT_TRUE(std::equal(narrow.begin(), narrow.end(), v.begin()));
  }
  return v;
}

uint32_t coders_of(const std::vector<uint8_t>& bytes) {
  uint32_t coders = 0;
  EXPECT_EQ(vexa_read_tile_coders(bytes.data(), bytes.size(), &coders), VEXA_OK);
  return coders;
}

vexa_status decode_status(const std::vector<uint8_t>& bytes, int channels) {
  vexa_info info;
  const vexa_status s = vexa_read_info(bytes.data(), bytes.size(), &info);
  if (s != VEXA_OK) return s;
  std::vector<uint16_t> v(static_cast<size_t>(info.width) * info.height * channels);
  return vexa_decode_channels16(bytes.data(), bytes.size(), nullptr, v.data(), static_cast<size_t>(info.width) * channels);
}

std::string name_of(const Indexed& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + "x" + std::to_string(s.channels) + " maxval " +
         std::to_string(s.maxval) + ", " + std::to_string(s.entries) + " entries";
}

}  // namespace

// Colours given as samples: the tiles of at most 256 colours, each used
// four times on the mean, are coded as indices at level 1 (and come back as the same colours at every level),
// a tile of more as its planes.
TEST(Palette, FewColoursRoundTripAcrossSizesChannelsDepthsTilesAndLevels) {
  struct Case {
    int32_t width, height, channels, maxval, entries, repeats;
    int tile;
  };
  const Case cases[] = {
      {47, 33, 3, 255, 40, 0, 0},   {16, 16, 3, 255, 1, 0, 0},   {24, 16, 3, 255, 2, 0, 0},
      {32, 24, 4, 255, 16, 0, 0},   {64, 48, 3, 255, 256, 0, 0}, {40, 40, 4, 255, 64, 0, 16},
      {20, 12, 2, 255, 9, 0, 0},    {33, 17, 3, 65535, 40, 0, 0}, {25, 9, 4, 1023, 16, 0, 8},
      {1, 1, 3, 255, 1, 0, 0},      {1, 37, 4, 255, 5, 0, 0},    {37, 1, 3, 65535, 8, 0, 0},
      {29, 31, 3, 255, 40, 0, 16},  {50, 30, 3, 255, 30, 0, 24}, {16, 8, 3, 1, 2, 0, 0},
  };
  for (const Case& c : cases)
    for (int effort : {1, 5}) {
      const Indexed s = make_indexed(c.width, c.height, c.channels, c.maxval, c.entries, c.repeats, 3);
      SCOPED_TRACE(name_of(s) + ", tile " + std::to_string(c.tile) + ", level " + std::to_string(effort));
      const std::vector<uint8_t> bytes = encode_colours(s, options(effort, c.tile));
      EXPECT_EQ(decode_colours(bytes, s), s.colours());
      if (effort == 1) EXPECT_NE(coders_of(bytes) & VEXA_TILE_PALETTE, 0u);
    }
  // 257 colours fit no palette.
  const Indexed many = make_indexed(64, 64, 3, 65535, 256, 0, 4);
  std::vector<uint16_t> v = many.colours();
  v[0] = static_cast<uint16_t>(v[0] ^ 1);  // a colour of its own, unless it hits another
  v[3] = static_cast<uint16_t>(v[3] ^ 1);
  uint8_t* out = nullptr;
  size_t size = 0;
  vexa_encode_options o = options(1);
  ASSERT_EQ(vexa_encode_channels16(v.data(), 64 * 3, 64, 64, 3, 65535, &o, &out, &size), VEXA_OK);
  const std::vector<uint8_t> bytes = take(out, size);
  EXPECT_EQ(coders_of(bytes) & VEXA_TILE_PALETTE, 0u);
}

// A palette image given as its indices: every tile is indices into the whole
// palette, so the indices come back exactly, a repeated colour's included,
// and the palette with its unused entries; the channel calls give the colours.
TEST(Palette, IndicesAndThePaletteComeBackExactly) {
  struct Case {
    int32_t width, height, channels, maxval, entries, repeats, used;
    int tile;
  };
  const Case cases[] = {
      {47, 33, 3, 255, 40, 0, 0, 0},     {16, 16, 3, 255, 1, 0, 0, 0},    {24, 16, 4, 255, 2, 1, 0, 0},
      {32, 24, 3, 255, 16, 4, 0, 0},     {64, 48, 3, 255, 256, 30, 0, 0}, {40, 40, 4, 255, 256, 0, 200, 16},
      {9, 7, 3, 255, 16, 0, 3, 0},       {33, 17, 3, 65535, 40, 8, 0, 8}, {1, 1, 4, 255, 4, 2, 1, 0},
      {1, 29, 3, 255, 2, 1, 0, 0},       {29, 1, 4, 255, 16, 8, 0, 0},    {20, 20, 2, 255, 16, 2, 0, 0},
  };
  for (const Case& c : cases)
    for (int effort : {1, 5}) {
      const Indexed s = make_indexed(c.width, c.height, c.channels, c.maxval, c.entries, c.repeats, 5, c.used);
      SCOPED_TRACE(name_of(s) + ", " + std::to_string(c.repeats) + " repeated, tile " + std::to_string(c.tile) +
                   ", level " + std::to_string(effort));
      const std::vector<uint8_t> bytes = encode_indices(s, options(effort, c.tile));
      std::vector<uint16_t> palette(static_cast<size_t>(VEXA_MAX_PALETTE_ENTRIES) * c.channels);
      uint32_t entries = 0, most = 0;
      uint64_t tiles = 0;
      ASSERT_EQ(vexa_read_palette(bytes.data(), bytes.size(), palette.data(), &entries, &most, &tiles), VEXA_OK);
      EXPECT_EQ(entries, static_cast<uint32_t>(c.entries));
      EXPECT_EQ(most, static_cast<uint32_t>(c.entries));
      vexa_info info;
      ASSERT_EQ(vexa_read_info(bytes.data(), bytes.size(), &info), VEXA_OK);
      EXPECT_EQ(tiles, info.tile_count);
      EXPECT_EQ(info.channels, static_cast<uint32_t>(c.channels));
      palette.resize(s.palette.size());
      EXPECT_EQ(palette, s.palette);
      // Indices into rows with room to spare, which stays untouched.
      const size_t stride = static_cast<size_t>(c.width) + 5;
      std::vector<uint8_t> indices(stride * c.height, 0xee);
      ASSERT_EQ(vexa_decode_indexed(bytes.data(), bytes.size(), nullptr, indices.data(), stride), VEXA_OK)
          << vexa_error_detail();
      for (int32_t y = 0; y < c.height; ++y) {
        EXPECT_TRUE(std::equal(s.indices.begin() + y * c.width, s.indices.begin() + (y + 1) * c.width,
                               indices.begin() + static_cast<long>(y * stride)));
        for (size_t k = static_cast<size_t>(c.width); k < stride; ++k) EXPECT_EQ(indices[y * stride + k], 0xee);
      }
      EXPECT_EQ(decode_colours(bytes, s), s.colours());
    }
}

// The same bytes at 1 and 3 threads, and the same samples decoded, for
// colours and for indices, one tile and several.
TEST(Palette, TheSameBytesAtOneAndThreeThreads) {
  const Indexed s = make_indexed(45, 38, 4, 255, 40, 3, 9);
  for (int tile : {0, 16})
    for (int effort : {1, 5}) {
      SCOPED_TRACE("tile " + std::to_string(tile) + ", level " + std::to_string(effort));
      const std::vector<uint8_t> colours = encode_colours(s, options(effort, tile, 1));
      EXPECT_EQ(encode_colours(s, options(effort, tile, 3)), colours);
      EXPECT_EQ(decode_colours(colours, s, 3), s.colours());
      const std::vector<uint8_t> indices = encode_indices(s, options(effort, tile, 1));
      EXPECT_EQ(encode_indices(s, options(effort, tile, 3)), indices);
      EXPECT_EQ(decode_colours(indices, s, 3), s.colours());
    }
}

// What the calls refuse: indices past the palette, samples above maxval,
// a palette of no entries or of more than 256, a codestream, and indices of
// an image that is not one palette's.
TEST(Palette, CallsRefuseWhatNoPaletteHolds) {
  Indexed s = make_indexed(16, 8, 3, 255, 4, 0, 2);
  vexa_encode_options o = options(1);
  uint8_t* out = nullptr;
  size_t size = 0;
  auto encode = [&](const Indexed& t, uint32_t entries, uint32_t channels, uint32_t maxval) {
    const vexa_status status = vexa_encode_indexed(t.indices.data(), t.width, t.width, t.height, t.palette.data(),
                                                   entries, channels, maxval, &o, &out, &size, nullptr);
    if (status == VEXA_OK) vexa_free(out);
    return status;
  };
  EXPECT_EQ(encode(s, 4, 3, 255), VEXA_OK);
  EXPECT_EQ(encode(s, 3, 3, 255), VEXA_ERROR_INVALID_ARGUMENT);  // index 3 past 3 entries
  EXPECT_EQ(encode(s, 0, 3, 255), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(encode(s, 257, 3, 255), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(encode(s, 4, 1, 255), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(encode(s, 4, 5, 255), VEXA_ERROR_INVALID_ARGUMENT);
  Indexed high = s;
  high.palette[2] = 300;
  EXPECT_EQ(encode(high, 4, 3, 255), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(encode(high, 4, 3, 1023), VEXA_OK);
  o.format = VEXA_FORMAT_CODESTREAM;
  EXPECT_EQ(encode(s, 4, 3, 255), VEXA_ERROR_INVALID_ARGUMENT);

  // Indices of an image coded as its planes, or of a gray one.
  const Indexed photo = make_indexed(300, 2, 3, 65535, 256, 0, 1);
  std::vector<uint16_t> v = photo.colours();
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(i * 7919);
  ASSERT_EQ(vexa_encode_channels16(v.data(), 300 * 3, 300, 2, 3, 65535, nullptr, &out, &size), VEXA_OK);
  const std::vector<uint8_t> planes = take(out, size);
  uint32_t entries = 99;
  ASSERT_EQ(vexa_read_palette(planes.data(), planes.size(), nullptr, &entries, nullptr, nullptr), VEXA_OK);
  EXPECT_EQ(entries, 0u);
  std::vector<uint8_t> indices(600);
  EXPECT_EQ(vexa_decode_indexed(planes.data(), planes.size(), nullptr, indices.data(), 300), VEXA_ERROR_INVALID_ARGUMENT);
  const std::vector<uint8_t> gray(64, 7);
  ASSERT_EQ(vexa_encode(gray.data(), 8, 8, 8, 255, nullptr, &out, &size), VEXA_OK);
  const std::vector<uint8_t> g = take(out, size);
  EXPECT_EQ(vexa_decode_indexed(g.data(), g.size(), nullptr, indices.data(), 8), VEXA_ERROR_INVALID_ARGUMENT);
}

namespace {

uint32_t get_be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The offset of the first TILE section of a container.
size_t first_tile(const std::vector<uint8_t>& b) {
  for (size_t at = 9; at + 12 <= b.size(); at += 12 + get_be32(b, at + 4))
    if (std::memcmp(b.data() + at, "TILE", 4) == 0) return at;
  return 0;
}

// The container with the first tile's payload from `payload_offset` on
// replaced by `bytes` (its length and CRC made right again).
std::vector<uint8_t> with_tile_bytes(const std::vector<uint8_t>& b, size_t payload_offset,
                                     const std::vector<uint8_t>& bytes, size_t removed) {
  const size_t at = first_tile(b);
  const uint32_t length = get_be32(b, at + 4);
  std::vector<uint8_t> payload(b.begin() + static_cast<long>(at + 8), b.begin() + static_cast<long>(at + 8 + length));
  payload.erase(payload.begin() + static_cast<long>(payload_offset),
                payload.begin() + static_cast<long>(payload_offset + removed));
  payload.insert(payload.begin() + static_cast<long>(payload_offset), bytes.begin(), bytes.end());
  std::vector<uint8_t> out(b.begin(), b.begin() + static_cast<long>(at));
  append_section(&out, reinterpret_cast<const uint8_t*>("TILE"), payload.data(), payload.size());
  out.insert(out.end(), b.begin() + static_cast<long>(at + 12 + length), b.end());
  return out;
}

}  // namespace

// A damaged palette tile, its section's CRC made right so that only the
// palette's own checks can find it: refused as damage, never read past.
TEST(Palette, DamagedPaletteTilesAreRefused) {
  const Indexed s = make_indexed(20, 12, 3, 255, 16, 2, 6);
  const std::vector<uint8_t> good = encode_indices(s, options(1));
  ASSERT_EQ(decode_status(good, 3), VEXA_OK);
  // The payload: 9 bytes of prefix, 2 of entries, 16 x 3 samples, the kind.
  const size_t entries_at = 9, kind_at = 9 + 2 + 48;
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    size_t removed;
  } cases[] = {
      {"no entries", entries_at, {0, 0}, 2},
      {"257 entries", entries_at, {1, 1}, 2},
      {"more entries than the payload holds", entries_at, {0, 255}, 2},
      {"fewer entries, the index plane of another maxval", entries_at, {0, 8}, 2 + 24},
      {"index plane of kind 3", kind_at, {3}, 1},
      {"index plane of kind 0", kind_at, {0}, 1},
      {"no index plane", kind_at + 1, {}, get_be32(good, first_tile(good) + 4) - kind_at - 1},
      {"index plane cut short", kind_at + 8, {}, 4},
      {"a sample changed", entries_at + 2, {77}, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_status(with_tile_bytes(good, c.at, c.bytes, c.removed), 3), VEXA_ERROR_CORRUPT_DATA) << c.what;
  // Samples above maxval in a 16-bit palette.
  const Indexed deep = make_indexed(8, 8, 3, 1000, 2, 0, 6);
  const std::vector<uint8_t> d = encode_indices(deep, options(1));
  EXPECT_EQ(decode_status(with_tile_bytes(d, entries_at + 2, {0x03, 0xE9}, 2), 3), VEXA_ERROR_CORRUPT_DATA);
  // One entry: the index plane's maxval is 1 as for two, and an index of 1 is past the palette.
  const Indexed two = make_indexed(8, 8, 4, 255, 2, 0, 6);
  const std::vector<uint8_t> t = encode_indices(two, options(1));
  ASSERT_EQ(decode_status(t, 4), VEXA_OK);
  const std::vector<uint8_t> one = with_tile_bytes(t, entries_at, {0, 1}, 2 + 4);
  EXPECT_EQ(decode_status(one, 4), VEXA_ERROR_CORRUPT_DATA);
  EXPECT_NE(std::string(vexa_error_detail()).find("past its palette"), std::string::npos) << vexa_error_detail();
  std::vector<uint8_t> indices(64);
  EXPECT_EQ(vexa_decode_indexed(one.data(), one.size(), nullptr, indices.data(), 8), VEXA_ERROR_CORRUPT_DATA);
}

namespace {

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return bytes;
}

}  // namespace

// Stored files of palette tiles keep decoding to their image, and the
// encoder keeps writing them byte for byte. A deliberate change writes them
// again with VEXA_GOLDEN_OUT set to tests/data (then update the hashes):
//   golden_palette_indices_rgba.vxa  indices into 40 RGBA entries, 5 of them
//                                    repeats and 4 unused, level 1
//   golden_palette_rgb16.vxa         16 colours of 16-bit RGB samples, level 5
//   golden_palette_rgb_tiles.vxa     12 colours of RGB in tiles of 16, level 1
TEST(Palette, GoldenFilesDecodeToTheirImageAndAreWrittenTheSame) {
  struct Golden {
    const char* file;
    Indexed image;
    bool indices;
    vexa_encode_options options;
    uint64_t hash;
  };
  const Golden goldens[] = {
      {"golden_palette_indices_rgba.vxa", make_indexed(29, 19, 4, 255, 40, 5, 11, 36), true, options(1),
       0xca8de7916c2c43a3ull},
      {"golden_palette_rgb16.vxa", make_indexed(24, 16, 3, 65535, 16, 0, 12), false, options(5),
       0x72687630b09c99a4ull},
      {"golden_palette_rgb_tiles.vxa", make_indexed(40, 24, 3, 255, 12, 0, 13), false, options(1, 16),
       0xf191fae846e1d168ull},
  };
  const char* out = std::getenv("VEXA_GOLDEN_OUT");
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.file);
    const std::vector<uint8_t> written = g.indices ? encode_indices(g.image, g.options) : encode_colours(g.image, g.options);
    if (out != nullptr) {
      FILE* f = std::fopen((std::string(out) + "/" + g.file).c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(written.data(), 1, written.size(), f);
      std::fclose(f);
      std::printf("%s 0x%016llxull\n", g.file, static_cast<unsigned long long>(fnv1a(written)));
      continue;
    }
    const std::vector<uint8_t> stored = read_file(std::string(VEXA_TEST_DATA "/") + g.file);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(fnv1a(stored), g.hash);
    EXPECT_NE(coders_of(stored) & VEXA_TILE_PALETTE, 0u);
    EXPECT_EQ(decode_colours(stored, g.image), g.image.colours());
    EXPECT_EQ(written, stored);
    if (g.indices) {
      std::vector<uint8_t> indices(g.image.indices.size());
      ASSERT_EQ(vexa_decode_indexed(stored.data(), stored.size(), nullptr, indices.data(), g.image.width), VEXA_OK);
      EXPECT_EQ(indices, g.image.indices);
    }
  }
}
