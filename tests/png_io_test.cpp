// The PNG reader on files libpng writes here, one case per kind of file:
// gray of every depth, palette and RGB whose pixels are gray, alpha that is
// opaque, interlaced files; colour, transparency in use, 16 bits and damage
// refused. And the writer's files read back at every depth.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "colour_io.h"
#include "metadata.h"
#include "png_io.h"
#include "vexa.h"
#include "test_util.h"

namespace {

std::vector<uint8_t> read_file_bytes(const std::string& path) {
  const std::string bytes = read_bytes(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The defaults describe a 5 x 3 gray image of 8 bits, which is why most sample lists in these
// tests have 15 entries. A test changes just the fields its case is about.
struct PngLayout {
  int width = 5, height = 3;
  int color_type = PNG_COLOR_TYPE_GRAY;
  int depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;
  std::vector<png_byte> trns_alpha;   // palette transparency
  bool trns_color = false;            // gray or RGB transparent colour
  png_color_16 transparent = {};
  int significant = 0;                // sBIT of the gray (or each colour) channel, 0 for none
};

// The write callback for libpng. The I/O pointer is the vector make_png hands to png_set_write_fn,
// so the file grows in memory and no disk is involved.
void append(png_structp png, png_bytep data, size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

// A PNG of the given samples: `samples` has width x height x channels bytes,
// one sample (or palette index) per byte, 16-bit samples as two bytes.
std::vector<uint8_t> make_png(const PngLayout& layout, const std::vector<uint8_t>& samples) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // An error in one of the libpng calls below jumps back to this point with a nonzero value. The
  // test is then marked as failed and gets an empty file.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the test file";
    return {};
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, layout.width, layout.height, layout.depth, layout.color_type,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty()) png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  if (!layout.trns_alpha.empty())
    png_set_tRNS(png, info, layout.trns_alpha.data(), static_cast<int>(layout.trns_alpha.size()), nullptr);
  if (layout.trns_color) {
    png_color_16 c = layout.transparent;
    png_set_tRNS(png, info, nullptr, 0, &c);
  }
  if (layout.significant != 0) {
    png_color_8 bits = {};
    // The same count goes into the gray and the colour fields, so this works for gray and RGB
    // layouts alike.
    bits.gray = bits.red = bits.green = bits.blue = static_cast<png_byte>(layout.significant);
    png_set_sBIT(png, info, &bits);
  }
  png_write_info(png, info);
  // Samples arrive one per byte even at depths 1, 2 and 4, and libpng packs them into bits. As a
  // transformation of the rows, it is set after png_write_info and before the first row is
  // written.
  if (layout.depth < 8) png_set_packing(png);
  // The row length comes from the data, so it suits any number of channels and 16-bit samples: an
  // RGB image of 5 x 3 has 45 bytes, which gives 15 per row. The sample count must be a multiple
  // of the height.
  const size_t row = samples.size() / static_cast<size_t>(layout.height);
  std::vector<png_bytep> rows;
  for (int y = 0; y < layout.height; ++y) rows.push_back(const_cast<png_bytep>(samples.data()) + row * y);
  // Takes all rows at once because an interlaced file needs several passes over them, and this
  // call makes those passes itself.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<uint8_t> ramp(size_t count, int maxval) {
  std::vector<uint8_t> v(count);
  // For maxval 255 the first 15 values are 3, 10, 17 and so on up to 101. They are all different
  // and none is 1, which the case with an unused transparent colour relies on.
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<uint8_t>((i * 7 + 3) % (maxval + 1));
  return v;
}

// Every sample repeated `channels` times, an alpha of `alpha` appended when asked.
std::vector<uint8_t> spread(const std::vector<uint8_t>& gray, int copies, int alpha) {
  std::vector<uint8_t> v;
  for (uint8_t g : gray) {
    // With 3 copies and alpha 255 a sample of 5 becomes 5, 5, 5, 255. A negative alpha adds
    // nothing.
    for (int c = 0; c < copies; ++c) v.push_back(g);
    if (alpha >= 0) v.push_back(static_cast<uint8_t>(alpha));
  }
  return v;
}

std::vector<png_color> gray_palette(int entries) {
  std::vector<png_color> p;
  for (int i = 0; i < entries; ++i) {
    // The values fall from 255 in steps of 9, so an index differs from its gray value and a reader
    // that returned indices would fail. Up to 29 entries stay within a byte; the tests use 16, the
    // last of them 120.
    const png_byte g = static_cast<png_byte>(255 - i * 9);
    p.push_back({g, g, g});
  }
  return p;
}

TEST(PngIo, GrayImagesOfEveryKindAreRead) {
  const std::vector<uint8_t> g15 = ramp(15, 255);
  struct Case {
    const char* what;
    PngLayout layout;
    std::vector<uint8_t> samples;
    std::vector<uint8_t> expected;
    int depth, maxval;
  };
  std::vector<Case> cases;
  for (int depth : {1, 2, 4, 8}) {
    PngLayout s;
    s.depth = depth;
    const std::vector<uint8_t> g = ramp(15, (1 << depth) - 1);
    cases.push_back({"gray", s, g, g, depth, (1 << depth) - 1});
    // A gray image's transparent value in use stays its tRNS chunk.
    s.trns_color = true;
    s.transparent.gray = g[2];
    cases.push_back({"gray with a transparent value in use", s, g, g, depth, (1 << depth) - 1});
  }
  {
    PngLayout s;
    s.interlaced = true;
    s.width = 11, s.height = 9;
    const std::vector<uint8_t> g = ramp(99, 255);
    cases.push_back({"gray interlaced", s, g, g, 8, 255});
  }
  {
    PngLayout s;
    s.color_type = PNG_COLOR_TYPE_PALETTE;
    s.depth = 4;
    s.palette = gray_palette(16);
    s.palette[15] = {255, 0, 0};  // a colour no pixel uses
    s.trns_alpha = std::vector<png_byte>(16, 255);
    s.trns_alpha[15] = 0;         // transparency no pixel uses
    const std::vector<uint8_t> index = ramp(15, 14);
    std::vector<uint8_t> expected;
    for (uint8_t i : index) expected.push_back(s.palette[i].red);
    cases.push_back({"palette", s, index, expected, 8, 255});
  }
  {
    PngLayout s;
    s.color_type = PNG_COLOR_TYPE_RGB;
    cases.push_back({"rgb", s, spread(g15, 3, -1), g15, 8, 255});
    s.interlaced = true;
    cases.push_back({"rgb interlaced", s, spread(g15, 3, -1), g15, 8, 255});
    s.interlaced = false;
    s.trns_color = true;
    s.transparent.red = s.transparent.green = s.transparent.blue = 1;  // no pixel is 1
    cases.push_back({"rgb with an unused transparent colour", s, spread(g15, 3, -1), g15, 8, 255});
  }
  {
    PngLayout s;
    s.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
    cases.push_back({"gray alpha opaque", s, spread(g15, 1, 255), g15, 8, 255});
    s.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    cases.push_back({"rgba opaque", s, spread(g15, 3, 255), g15, 8, 255});
  }
  for (const Case& c : cases) {
    const std::vector<uint8_t> file = make_png(c.layout, c.samples);
    const PngImage png = read_png(file.data(), file.size());
    EXPECT_EQ(png.bit_depth, c.depth) << c.what;
    EXPECT_EQ(png.image.maxval, c.maxval) << c.what;
    ASSERT_EQ(png.image.width, c.layout.width) << c.what;
    ASSERT_EQ(png.image.height, c.layout.height) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(png.image.pixels.data(), png.image.pixels.data() + png.image.cell_count()),
              c.expected)
        << c.what;
    // The file's form, and its tRNS kept, written only in the file's own
    // colour type unless the file is gray.
    EXPECT_EQ(png.color_type, c.layout.color_type) << c.what;
    EXPECT_EQ(png.interlaced, c.layout.interlaced) << c.what;
    const bool gray_trns = c.layout.color_type == PNG_COLOR_TYPE_GRAY && c.layout.trns_color;
    const bool trns = c.layout.trns_color || !c.layout.trns_alpha.empty();
    ASSERT_EQ(png.chunks.size(), trns ? 1u : 0u) << c.what;
    if (trns) EXPECT_EQ(png.chunks[0].of_form, c.layout.color_type != PNG_COLOR_TYPE_GRAY) << c.what;
    if (gray_trns)
      EXPECT_EQ(png.chunks[0].type + png.chunks[0].data, std::string("tRNS\0", 5) + static_cast<char>(c.layout.transparent.gray))
          << c.what;
  }
}

TEST(PngIo, ColourTransparencyAndSixteenBitsAreRefused) {
  const std::vector<uint8_t> g15 = ramp(15, 255);
  struct Case {
    const char* what;
    PngLayout layout;
    std::vector<uint8_t> samples;
    const char* message;
  };
  std::vector<Case> cases;
  const char* colour = "Colour PNG (its pixels are not all gray): vexa compresses gray images only; keep it as PNG, or convert it to gray first if its colour is not needed!";
  const char* alpha = "The image has transparent pixels: transparency would be lost!";
  {
    PngLayout s;
    s.color_type = PNG_COLOR_TYPE_RGB;
    std::vector<uint8_t> rgb = spread(g15, 3, -1);
    rgb[3 * 7 + 2] ^= 1;
    cases.push_back({"rgb with one colour pixel", s, rgb, colour});
    s.trns_color = true;
    s.transparent.red = s.transparent.green = s.transparent.blue = g15[4];
    cases.push_back({"rgb with a transparent colour in use", s, spread(g15, 3, -1), alpha});
  }
  {
    PngLayout s;
    s.color_type = PNG_COLOR_TYPE_PALETTE;
    s.palette = gray_palette(16);
    s.palette[3] = {10, 20, 10};
    cases.push_back({"palette colour in use", s, ramp(15, 15), colour});
    s.palette = gray_palette(16);
    s.trns_alpha = {255, 255, 128};
    cases.push_back({"palette transparency in use", s, ramp(15, 15), alpha});
  }
  {
    PngLayout s;
    s.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
    std::vector<uint8_t> ga = spread(g15, 1, 255);
    ga[2 * 14 + 1] = 254;
    cases.push_back({"gray alpha not opaque", s, ga, alpha});
    s.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    cases.push_back({"rgba not opaque", s, spread(g15, 3, 0), alpha});
  }
  {
    PngLayout s;
    s.depth = 16;
    std::vector<uint8_t> rgb = spread(g15, 6, -1);
    rgb[6 * 3 + 3] ^= 1;  // the low byte of one pixel's green
    s.color_type = PNG_COLOR_TYPE_RGB;
    cases.push_back({"16-bit rgb with one colour pixel", s, rgb, colour});
    s.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
    std::vector<uint8_t> ga;
    for (uint8_t g : g15) ga.insert(ga.end(), {g, g, 255, 255});
    ga[4 * 9 + 3] = 254;  // the low byte of one alpha
    cases.push_back({"16-bit gray alpha not opaque", s, ga, alpha});
  }
  for (const Case& c : cases) {
    const std::vector<uint8_t> file = make_png(c.layout, c.samples);
    EXPECT_EQ(failure_message([&] { read_png(file.data(), file.size()); }), c.message) << c.what;
  }
  // Damage: a file cut short, and a flipped bit the chunk CRC catches.
  PngLayout s;
  const std::vector<uint8_t> file = make_png(s, g15);
  const std::vector<uint8_t> cut(file.begin(), file.end() - 20);
  EXPECT_EQ(failure_message([&] { read_png(cut.data(), cut.size()); }).rfind("Not a valid PNG file (", 0), 0u);
  std::vector<uint8_t> flipped = file;
  flipped[40] ^= 0x10;
  EXPECT_EQ(failure_message([&] { read_png(flipped.data(), flipped.size()); }).rfind("Not a valid PNG file (", 0), 0u);
  // A header that claims far more pixels than its deflate stream can hold is
  // refused before the image is allocated; the same file with honest sizes
  // reads.
  const std::vector<uint8_t> bomb = read_file_bytes(VEXA_FUZZ_INPUTS "/image_input/png-bomb-60000x60000.png");
  EXPECT_EQ(failure_message([&] { read_png(bomb.data(), bomb.size()); }),
            "Not a valid PNG file (too little image data for its size)!");
  PngLayout wide;
  wide.width = 4000;
  wide.height = 1;
  const std::vector<uint8_t> zeros = make_png(wide, std::vector<uint8_t>(4000, 0));
  EXPECT_EQ(read_png(zeros.data(), zeros.size()).image.width, 4000);
}

TEST(PngIo, WrittenFilesReadBackAtEveryDepth) {
  for (int depth : {1, 2, 4, 8}) {
    const int maxval = (1 << depth) - 1;
    const GrayImage image = make_test_image(13, 6, maxval, static_cast<uint32_t>(depth));
    EXPECT_EQ(png_depth_for(maxval), depth);
    const std::string path = temp_path("written" + std::to_string(depth) + ".png");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    write_png(f, path.c_str(), gray_view(image), depth);
    ASSERT_EQ(std::fclose(f), 0);
    const std::string bytes = read_bytes(path);
    ASSERT_TRUE(has_png_signature(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    const PngImage back = read_png(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(back.bit_depth, depth);
    ASSERT_EQ(back.image.width, image.width);
    ASSERT_EQ(back.image.height, image.height);
    EXPECT_EQ(back.image.maxval, image.maxval);
    EXPECT_EQ(std::memcmp(back.image.pixels.data(), image.rows.cells(), static_cast<size_t>(image.rows.cell_count())), 0)
        << depth;
  }
  EXPECT_EQ(png_depth_for(2), 2);
  EXPECT_EQ(png_depth_for(100), 8);
}

// A palette image written with its own palette, as an archive's records
// give it: read back through libpng, the same indices and entries; records
// that do not fit the samples (a palette of more entries than its depth
// holds, a colour it lacks, samples of two channels) are refused or ignored,
// never read past.
TEST(PngIo, PaletteImagesWrittenWithTheirOwnPalette) {
  ColourImage im;
  im.width = 5;
  im.height = 3;
  im.channels = 4;
  im.maxval = 255;
  im.source_type = VEXA_SOURCE_PNG | VEXA_SOURCE_PALETTE;
  im.palette.bit_depth = 2;
  im.palette.entries = std::string("\x10\x20\x30" "\x40\x50\x60" "\x70\x80\x90" "\xa0\xb0\xc0", 12);
  im.chunks.push_back(PngChunk{false, "tRNS", std::string("\xff\x00\x80", 3), true});
  const uint8_t indices[15] = {3, 1, 0, 0, 1, 3, 3, 1, 0, 1, 0, 3, 1, 1, 0};  // entry 2 unused
  for (uint8_t i : indices) {
    const auto* e = reinterpret_cast<const uint8_t*>(im.palette.entries.data() + 3 * i);
    im.samples.insert(im.samples.end(), {e[0], e[1], e[2], static_cast<uint16_t>(i == 1 ? 0 : i == 2 ? 128 : 255)});
  }
  const std::string path = temp_path("own-palette.png");
  auto write = [&](const ColourImage& image) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    write_colour_png(f, path.c_str(), image);
    ASSERT_EQ(std::fclose(f), 0);
  };
  write(im);
  const std::string bytes = read_bytes(path);
  const ColourImage back = read_colour_png(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(back.palette.bit_depth, 2);
  EXPECT_EQ(back.palette.entries, im.palette.entries);
  EXPECT_EQ(back.samples, im.samples);
  EXPECT_FALSE(back.repeated_entries);
  ASSERT_EQ(back.chunks.size(), 1u);
  EXPECT_TRUE(back.chunks[0].type == "tRNS" && back.chunks[0].after_palette);
  // Records an archive may carry that do not fit.
  ColourImage deep_palette = im;
  deep_palette.palette.bit_depth = 1;
  EXPECT_EQ(failure_message([&] { write(deep_palette); }), "The image's palette has more entries than its depth holds!");
  ColourImage missing = im;
  missing.samples[0] ^= 1;
  EXPECT_EQ(failure_message([&] { write(missing); }), "A pixel's colour is not in the image's palette!");
  ColourImage two = im;
  two.channels = 2;
  two.samples.resize(30);
  EXPECT_EQ(failure_message([&] { write(two); }), "");  // gray + alpha, its palette unused
}

// Samples as two bytes each, the most significant first.
std::vector<uint8_t> bytes16(const std::vector<uint16_t>& v, int copies = 1, int alpha = -1) {
  std::vector<uint8_t> out;
  for (uint16_t x : v) {
    for (int c = 0; c < copies; ++c) {
      // 4095 becomes the bytes 15 and 255. This is the order PNG stores 16-bit samples in, so
      // make_png can pass them on unchanged.
      out.push_back(static_cast<uint8_t>(x >> 8));
      out.push_back(static_cast<uint8_t>(x));
    }
    if (alpha >= 0) {
      out.push_back(static_cast<uint8_t>(alpha >> 8));
      out.push_back(static_cast<uint8_t>(alpha));
    }
  }
  return out;
}

std::vector<uint16_t> ramp16(size_t count, uint32_t maxval) {
  std::vector<uint16_t> v(count);
  // Runs evenly from 0 to exactly maxval, which matters because the reader derives its maxval from
  // the samples: 15 values up to 4095 are 0, 292, 585 and so on to 4095. The count must be at
  // least 2, or the division is by zero.
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<uint16_t>(i * maxval / (count - 1));
  return v;
}

std::vector<uint16_t> samples_of(const FlatImage& image) {
  return std::vector<uint16_t>(image.samples16.data(), image.samples16.data() + image.cell_count());
}

// The samples of an image of either width.
std::vector<uint16_t> all_samples(const FlatImage& image) {
  if (image.deep()) return samples_of(image);
  return std::vector<uint16_t>(image.pixels.data(), image.pixels.data() + image.cell_count());
}

// 16-bit files: samples that are an exact image of fewer bits (shifted up
// with zeros below, with their top bits repeated, or scaled with rounding),
// with or without sBIT, come as those bits, maxval 2^bits - 1, the depth of
// sBIT first; otherwise the samples as they are, maxval the least of 9 to
// 16 bits that holds them. Written back with the file's own chunks, the
// same samples come out, and sBIT is there when the file had it.
TEST(PngIo, SixteenBitImagesAndTheirSignificantBits) {
  const std::vector<uint16_t> v12 = ramp16(15, 4095), v10 = ramp16(99, 1023);
  auto mapped = [](const std::vector<uint16_t>& v, int bits, int form) {
    std::vector<uint16_t> out;
    for (uint16_t x : v) out.push_back(to_16_bits(x, bits, form));
    return out;
  };
  auto shifted = [&](const std::vector<uint16_t>& v, int bits, bool repeat) {
    return mapped(v, bits, repeat ? VEXA_SOURCE_SHIFTED_REPLICATED : VEXA_SOURCE_SHIFTED_ZEROS);
  };
  struct Case {
    const char* what;
    PngLayout layout;
    std::vector<uint8_t> file_samples;
    std::vector<uint16_t> expected;
    int maxval, shifted;
  };
  std::vector<Case> cases;
  PngLayout gray;
  gray.depth = 16;
  cases.push_back({"no sBIT, up to 1000", gray, bytes16(ramp16(15, 1000)), ramp16(15, 1000), 1023, 0});
  cases.push_back({"no sBIT, the whole range", gray, bytes16(ramp16(15, 65535)), ramp16(15, 65535), 65535, 0});
  cases.push_back({"0 and 1", gray, bytes16(ramp16(15, 1)), ramp16(15, 1), 511, 0});
  cases.push_back({"no sBIT, zeros below", gray, bytes16(shifted(v12, 12, false)), v12, 4095, VEXA_SOURCE_SHIFTED_ZEROS});
  cases.push_back({"no sBIT, top bits repeated", gray, bytes16(shifted(v12, 12, true)), v12, 4095,
                   VEXA_SOURCE_SHIFTED_REPLICATED});
  // Every 12-bit value, so that no other form holds them.
  PngLayout all12 = gray;
  all12.width = all12.height = 64;
  const std::vector<uint16_t> every12 = ramp16(4096, 4095);
  cases.push_back({"no sBIT, scaled", all12, bytes16(mapped(every12, 12, VEXA_SOURCE_SCALED)), every12, 4095,
                   VEXA_SOURCE_SCALED});
  cases.push_back({"no sBIT, 8 bits times 257", gray, bytes16(mapped(ramp16(15, 255), 8, VEXA_SOURCE_SCALED)),
                   ramp16(15, 255), 255, VEXA_SOURCE_SHIFTED_REPLICATED});
  PngLayout four = gray;
  four.width = 4, four.height = 1;
  cases.push_back({"no sBIT, black and white", four, bytes16({0, 65535, 0, 65535}), {0, 1, 0, 1}, 1,
                   VEXA_SOURCE_SHIFTED_REPLICATED});
  PngLayout s12 = gray;
  s12.significant = 12;
  cases.push_back({"sBIT 12, zeros below", s12, bytes16(shifted(v12, 12, false)), v12, 4095, VEXA_SOURCE_SHIFTED_ZEROS});
  cases.push_back({"sBIT 12, top bits repeated", s12, bytes16(shifted(v12, 12, true)), v12, 4095,
                   VEXA_SOURCE_SHIFTED_REPLICATED});
  PngLayout all12_sbit = all12;
  all12_sbit.significant = 12;
  cases.push_back({"sBIT 12, scaled", all12_sbit, bytes16(mapped(every12, 12, VEXA_SOURCE_SCALED)), every12, 4095,
                   VEXA_SOURCE_SCALED});
  cases.push_back({"sBIT 12 over samples not shifted", s12, bytes16(v12), v12, 4095, 0});
  std::vector<uint16_t> off = shifted(v12, 12, false);
  off[7] |= 1;
  cases.push_back({"sBIT 12, one sample off", s12, bytes16(off), off, 65535, 0});
  // sBIT 14 over samples of 12 bits: their own depth, the least.
  PngLayout s14 = gray;
  s14.significant = 14;
  cases.push_back({"sBIT 14 over 12 bits", s14, bytes16(shifted(v12, 12, false)), v12, 4095, VEXA_SOURCE_SHIFTED_ZEROS});
  PngLayout s10 = gray;
  s10.significant = 10;
  s10.interlaced = true;
  s10.width = 11, s10.height = 9;
  cases.push_back({"sBIT 10 interlaced", s10, bytes16(shifted(v10, 10, false)), v10, 1023, VEXA_SOURCE_SHIFTED_ZEROS});
  PngLayout s8 = gray;
  s8.significant = 8;
  cases.push_back({"sBIT 8, zeros below", s8, bytes16(shifted(ramp16(15, 255), 8, false)), ramp16(15, 255), 255,
                   VEXA_SOURCE_SHIFTED_ZEROS});
  PngLayout rgb = s12;
  rgb.color_type = PNG_COLOR_TYPE_RGB;
  cases.push_back({"gray rgb, sBIT 12", rgb, bytes16(shifted(v12, 12, false), 3), v12, 4095, VEXA_SOURCE_SHIFTED_ZEROS});
  PngLayout ga = gray;
  ga.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
  cases.push_back({"opaque gray alpha", ga, bytes16(v12, 1, 65535), v12, 4095, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> file = make_png(c.layout, c.file_samples);
    const PngImage png = read_png(file.data(), file.size());
    EXPECT_EQ(png.bit_depth, 16);
    EXPECT_EQ(png.image.maxval, c.maxval);
    EXPECT_EQ(png.shifted, c.shifted);
    EXPECT_EQ(png.image.deep(), c.maxval > 255);
    EXPECT_EQ(all_samples(png.image), c.expected);
    // sBIT is kept with the other chunks only where it means something.
    const bool sbit = c.layout.significant != 0;
    EXPECT_EQ(png.chunks.size(), sbit && c.layout.color_type != PNG_COLOR_TYPE_PALETTE ? 1u : 0u);

    // Written back: the same samples in the file, and read the same again.
    const std::string path = temp_path("deep.png");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    Png16Form form;
    form.form = png.shifted;
    form.bits = png.significant;
    write_png16(f, path.c_str(), png.image, form, png.chunks);
    ASSERT_EQ(std::fclose(f), 0);
    const std::string bytes = read_bytes(path);
    const PngImage back = read_png(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(back.image.maxval, c.maxval);
    EXPECT_EQ(all_samples(back.image), c.expected);
    EXPECT_EQ(bytes.find("sBIT") != std::string::npos, !png.chunks.empty());
    // The file's own 16-bit samples come back.
    std::vector<uint8_t> file_gray;
    const size_t step = c.layout.color_type == PNG_COLOR_TYPE_RGB ? 6 : c.layout.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 4 : 2;
    for (size_t i = 0; i + 1 < c.file_samples.size(); i += step) {
      file_gray.push_back(c.file_samples[i]);
      file_gray.push_back(c.file_samples[i + 1]);
    }
    std::vector<uint16_t> as_16;
    for (uint16_t v : c.expected) as_16.push_back(png.shifted != 0 ? to_16_bits(v, png.significant, png.shifted) : v);
    EXPECT_EQ(bytes16(as_16), file_gray);
  }
}

// The least depth and form of which 16-bit samples are an exact image.
TEST(PngIo, TrueDepth) {
  struct Case {
    std::vector<uint16_t> samples;
    int bits, form;
  } cases[] = {
      {{0, 16, 65520}, 12, VEXA_SOURCE_SHIFTED_ZEROS},
      {{0, 65535}, 1, VEXA_SOURCE_SHIFTED_REPLICATED},
      {{0, 0}, 1, VEXA_SOURCE_SHIFTED_ZEROS},
      {{1, 2, 3}, 16, 0},
      {{0, 257, 65535}, 8, VEXA_SOURCE_SHIFTED_REPLICATED},
      {{0, 2192, 65535}, 12, VEXA_SOURCE_SHIFTED_REPLICATED},  // 137 of 12 bits, its top bits repeated
      {{0, 2193, 65535}, 12, VEXA_SOURCE_SCALED},              // 137 of 4095, scaled
  };
  for (const Case& c : cases) {
    const TrueDepth d = true_depth(c.samples.data(), static_cast<int64_t>(c.samples.size()));
    EXPECT_EQ(d.bits, c.bits) << c.samples[1];
    EXPECT_EQ(d.form, c.form) << c.samples[1];
  }
  // Every value of every depth goes to 16 bits and back the same, each way.
  for (int form : {VEXA_SOURCE_SHIFTED_ZEROS, VEXA_SOURCE_SHIFTED_REPLICATED, VEXA_SOURCE_SCALED})
    for (int s = 1; s <= 15; ++s)
      for (uint32_t v = 0; v < (1u << s); ++v) ASSERT_EQ(from_16_bits(to_16_bits(v, s, form), s, form), v) << form << " " << s;
}

// A PNG's form as a metadata item: every form PNG allows comes back from
// the items with the chunks around it; an item of a form PNG does not allow,
// or of another length, is skipped as an unknown one would be.
TEST(PngIo, PngFormRecords) {
  const int depths[] = {1, 2, 4, 8, 16};
  for (int type : {0, 2, 3, 4, 6})
    for (int depth : depths)
      for (int interlace : {0, 1}) {
        SourceRecords records;
        records.png_form = PngForm{type, depth, interlace};
        records.chunks.push_back(PngChunk{false, "gAMA", "1234", false});
        const bool allowed = type == 0 || (type == 3 ? depth <= 8 : depth >= 8);
        EXPECT_EQ(png_form_valid(records.png_form), allowed) << type << " " << depth;
        const std::vector<uint8_t> items = metadata_of(records);
        const SourceRecords back = records_of(items.data(), items.size());
        ASSERT_EQ(back.chunks.size(), 1u);
        EXPECT_EQ(back.png_form.empty(), !allowed);
        if (allowed) {
          EXPECT_EQ(back.png_form.color_type, type);
          EXPECT_EQ(back.png_form.bit_depth, depth);
          EXPECT_EQ(back.png_form.interlace, interlace);
        }
      }
  for (const std::vector<uint8_t>& odd : {std::vector<uint8_t>{VEXA_META_PNG_FORM, 0, 0, 0, 3, 1, 8, 0},
                                          std::vector<uint8_t>{VEXA_META_PNG_FORM, 0, 0, 0, 3, 2, 8, 2},
                                          std::vector<uint8_t>{VEXA_META_PNG_FORM, 0, 0, 0, 2, 2, 8},
                                          std::vector<uint8_t>{VEXA_META_PNG_FORM, 0, 0, 0, 4, 2, 8, 0, 0}})
    EXPECT_TRUE(records_of(odd.data(), odd.size()).png_form.empty());
  // Chunks of the form (their own kind) in their order and places among the others.
  SourceRecords mixed;
  mixed.png_form = PngForm{2, 8, 0};
  mixed.chunks = {PngChunk{false, "gAMA", "g", false, false}, PngChunk{false, "PLTE", "abc", false, true},
                  PngChunk{false, "hIST", "hh", true, true}, PngChunk{false, "pHYs", "p", true, false},
                  PngChunk{true, "bKGD", "bb", false, true}, PngChunk{true, "tEXt", "t", false, false}};
  const std::vector<uint8_t> mixed_items = metadata_of(mixed);
  const SourceRecords mixed_back = records_of(mixed_items.data(), mixed_items.size());
  ASSERT_EQ(mixed_back.chunks.size(), mixed.chunks.size());
  for (size_t i = 0; i < mixed.chunks.size(); ++i) {
    const PngChunk& a = mixed.chunks[i];
    const PngChunk& b = mixed_back.chunks[i];
    EXPECT_EQ(std::make_tuple(a.after_image, a.type, a.data, a.after_palette, a.of_form),
              std::make_tuple(b.after_image, b.type, b.data, b.after_palette, b.of_form))
        << i;
  }
  EXPECT_EQ(chunks_without_form(mixed.chunks).size(), 3u);
  SourceRecords rgba;
  rgba.png_form = PngForm{6, 16, 1};
  EXPECT_EQ(describe_records(rgba), "RGBA 16 interlaced");
  rgba.chunks.push_back(PngChunk{true, "tEXt", "a", false});
  EXPECT_EQ(describe_records(rgba), "RGBA 16 interlaced, tEXt");
}

// The bytes after a PNG's IEND, found by walking its chunks: none in a file
// that ends there, in one cut short or damaged, or in one without IEND.
TEST(PngIo, BytesAfterTheEnd) {
  auto chunk = [](const std::string& type, const std::string& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    std::string c{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    return c + type + data + "CRC!";
  };
  const std::string head = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\0'));
  const std::string whole = head + chunk("IDAT", "xyz") + chunk("IEND", "");
  const struct {
    std::string file;
    size_t after;
  } cases[] = {{whole, 0},
               {whole + "tail!", 5},
               {whole + std::string(1, '\0'), 1},
               {head + chunk("IDAT", "xyz"), 0},
               {whole.substr(0, whole.size() - 3), 0},
               {head + std::string("\xff\xff\xff\xf0IDAT", 8) + "tail", 0},
               {std::string("\x89PNG\r\n\x1a\n", 8), 0}};
  for (const auto& c : cases)
    EXPECT_EQ(png_bytes_after_end(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size()), c.after)
        << c.file.size();
}

}  // namespace
