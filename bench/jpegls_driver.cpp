// Small image tool for bench/compare.sh: the JPEG-LS peer (CharLS), the PNG
// files that zopflipng starts from and that are decoded back (zlib), and the
// pixel comparison of a decoded image with the original.
//
//   jpegls_driver features                 prints "jpegls png pnm" as compiled in
//   jpegls_driver info in.pnm              prints "width height maxval"
//   jpegls_driver same a.pnm b.pnm         exit 0 if both hold the same gray pixels
//   jpegls_driver jls-encode in.pgm out.jls
//   jpegls_driver jls-decode in.jls out.pgm
//   jpegls_driver png-encode [-sbit] in.pgm out.png
//   jpegls_driver png-decode in.png out.pgm
//   jpegls_driver pgm-widen in.pgm out.pgm   the same samples under maxval 65535
//
// Deep samples: png-encode writes 16-bit gray; with -sbit, a maxval of the
// form 2^b - 1 (b = 9..15) is stored as PNG asks, scaled to 16 bits by
// repeating the bits, with an sBIT chunk of b, which png-decode undoes
// (maxval 2^b - 1 again). Without -sbit the samples go in unscaled.
//
// Built by compare.sh, outside the project's CMake build:
//   c++ -O2 -std=c++17 [-DWITH_CHARLS] [-DWITH_ZLIB] jpegls_driver.cpp [-lcharls] [-lz]
// Without CharLS the jls commands, without zlib the png commands, are missing.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef WITH_CHARLS
#include <charls/charls.h>
#endif
#ifdef WITH_ZLIB
#include <zlib.h>
#endif

namespace {

// One gray image: samples row by row, one value per pixel (16-bit when maxval > 255).
struct Gray {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t maxval = 255;
  std::vector<uint16_t> samples;
};

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Header fields of a binary PNM: whitespace-separated decimal numbers, with
// '#' comments running to the end of the line.
uint32_t pnm_number(const std::vector<uint8_t>& b, size_t& pos) {
  for (;;) {
    while (pos < b.size() && std::isspace(b[pos])) ++pos;
    if (pos < b.size() && b[pos] == '#') {
      while (pos < b.size() && b[pos] != '\n') ++pos;
      continue;
    }
    break;
  }
  if (pos >= b.size() || !std::isdigit(b[pos])) throw std::runtime_error("bad PNM header");
  uint64_t v = 0;
  while (pos < b.size() && std::isdigit(b[pos])) {
    v = v * 10 + (b[pos++] - '0');
    if (v > 0xffffffffu) throw std::runtime_error("bad PNM header");
  }
  return static_cast<uint32_t>(v);
}

// Reads P5 (gray) or P6 (colour whose three channels must agree, as the
// decoders that only write colour give back a gray image).
Gray read_pnm(const std::string& path) {
  std::vector<uint8_t> b = read_file(path);
  if (b.size() < 2 || b[0] != 'P' || (b[1] != '5' && b[1] != '6'))
    throw std::runtime_error(path + ": not a binary PGM or PPM");
  const int channels = b[1] == '5' ? 1 : 3;
  size_t pos = 2;
  Gray g;
  g.width = pnm_number(b, pos);
  g.height = pnm_number(b, pos);
  g.maxval = pnm_number(b, pos);
  if (g.width == 0 || g.height == 0 || g.maxval == 0 || g.maxval > 65535) throw std::runtime_error(path + ": bad PNM header");
  ++pos;  // the single whitespace before the raster
  const size_t bytes_per_sample = g.maxval > 255 ? 2 : 1;
  const size_t pixels = static_cast<size_t>(g.width) * g.height;
  if (b.size() < pos + pixels * channels * bytes_per_sample) throw std::runtime_error(path + ": truncated raster");
  g.samples.resize(pixels);
  const uint8_t* p = b.data() + pos;
  for (size_t i = 0; i < pixels; ++i) {
    uint16_t v[3];
    for (int c = 0; c < channels; ++c) {
      v[c] = bytes_per_sample == 2 ? static_cast<uint16_t>(p[0] << 8 | p[1]) : p[0];
      p += bytes_per_sample;
    }
    if (channels == 3 && (v[0] != v[1] || v[0] != v[2])) throw std::runtime_error(path + ": colour pixels in a gray image");
    g.samples[i] = v[0];
  }
  return g;
}

void write_pgm(const std::string& path, const Gray& g) {
  std::string header = "P5\n" + std::to_string(g.width) + " " + std::to_string(g.height) + "\n" + std::to_string(g.maxval) + "\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  for (uint16_t v : g.samples) {
    if (g.maxval > 255) out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  write_file(path, out);
}

// Same size and same sample values; the maxval written in the header is not
// compared, as some decoders write the full range of the coded bit depth.
int same(const std::string& a_path, const std::string& b_path) {
  Gray a = read_pnm(a_path);
  Gray b = read_pnm(b_path);
  if (a.width != b.width || a.height != b.height) {
    std::fprintf(stderr, "size differs: %ux%u against %ux%u\n", a.width, a.height, b.width, b.height);
    return 1;
  }
  for (size_t i = 0; i < a.samples.size(); ++i) {
    if (a.samples[i] != b.samples[i]) {
      std::fprintf(stderr, "first differing pixel at x=%zu y=%zu: %u against %u\n", i % a.width, i / a.width,
                   a.samples[i], b.samples[i]);
      return 1;
    }
  }
  return 0;
}

#ifdef WITH_CHARLS
void jls_encode(const std::string& in, const std::string& out) {
  Gray g = read_pnm(in);
  int bits = 1;
  while ((1u << bits) - 1 < g.maxval) ++bits;
  std::vector<uint8_t> raster;
  raster.reserve(g.samples.size() * (bits > 8 ? 2 : 1));
  for (uint16_t v : g.samples) {
    if (bits > 8) {
      raster.push_back(static_cast<uint8_t>(v));  // CharLS takes 16-bit samples in host (little-endian) order
      raster.push_back(static_cast<uint8_t>(v >> 8));
    } else {
      raster.push_back(static_cast<uint8_t>(v));
    }
  }
  charls::jpegls_encoder encoder;
  encoder.frame_info({g.width, g.height, bits, 1});
  if (g.maxval != (1u << bits) - 1) {
    // A maxval below the bit depth's full range is carried as the coder's maximum sample value.
    charls::jpegls_pc_parameters pc{};
    pc.maximum_sample_value = static_cast<int32_t>(g.maxval);
    encoder.preset_coding_parameters(pc);
  }
  std::vector<uint8_t> coded(encoder.estimated_destination_size());
  encoder.destination(coded);
  coded.resize(encoder.encode(raster));
  write_file(out, coded);
}

void jls_decode(const std::string& in, const std::string& out) {
  std::vector<uint8_t> coded = read_file(in);
  charls::jpegls_decoder decoder(coded, true);
  const charls::frame_info info = decoder.frame_info();
  if (info.component_count != 1) throw std::runtime_error(in + ": not a gray image");
  std::vector<uint8_t> raster(decoder.destination_size());
  decoder.decode(raster);
  Gray g;
  g.width = info.width;
  g.height = info.height;
  const int32_t max_sample = decoder.preset_coding_parameters().maximum_sample_value;
  g.maxval = max_sample > 0 ? static_cast<uint32_t>(max_sample) : (1u << info.bits_per_sample) - 1;
  g.samples.resize(static_cast<size_t>(g.width) * g.height);
  for (size_t i = 0; i < g.samples.size(); ++i)
    g.samples[i] = info.bits_per_sample > 8 ? static_cast<uint16_t>(raster[2 * i] | raster[2 * i + 1] << 8) : raster[i];
  write_pgm(out, g);
}
#endif

#ifdef WITH_ZLIB
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put_chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put32(png, static_cast<uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

const uint8_t kPngSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};

// The significant bits b of a maxval 2^b - 1 of 9..15 bits, else 0.
int partial_bits(uint32_t maxval) {
  for (int b = 9; b < 16; ++b)
    if (maxval == (1u << b) - 1) return b;
  return 0;
}

// A plain PNG of the image (8 or 16-bit gray, no filtering, default deflate):
// only the starting point that zopflipng re-encodes, so it is not tuned.
void png_encode(const std::string& in, const std::string& out, bool sbit) {
  Gray g = read_pnm(in);
  const int depth = g.maxval > 255 ? 16 : 8;
  const int significant = sbit ? partial_bits(g.maxval) : 0;
  if (significant > 0)
    for (uint16_t& v : g.samples) v = static_cast<uint16_t>(v << (16 - significant) | v >> (2 * significant - 16));
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < g.height; ++y) {
    raw.push_back(0);  // filter type: none
    for (uint32_t x = 0; x < g.width; ++x) {
      uint16_t v = g.samples[static_cast<size_t>(y) * g.width + x];
      if (depth == 16) raw.push_back(static_cast<uint8_t>(v >> 8));
      raw.push_back(static_cast<uint8_t>(v));
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
    throw std::runtime_error("deflate failed");
  packed.resize(packed_size);

  std::vector<uint8_t> png(kPngSignature, kPngSignature + 8);
  std::vector<uint8_t> ihdr;
  put32(ihdr, g.width);
  put32(ihdr, g.height);
  ihdr.insert(ihdr.end(), {static_cast<uint8_t>(depth), 0 /* gray */, 0, 0, 0 /* not interlaced */});
  put_chunk(png, "IHDR", ihdr);
  if (significant > 0) put_chunk(png, "sBIT", {static_cast<uint8_t>(significant)});
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  write_file(out, png);
}

uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Decodes any non-interlaced PNG whose pixels are gray: gray of any depth,
// palette of gray entries, or colour with equal channels; alpha must be opaque.
// An optimiser may pick any of these for a gray image.
void png_decode(const std::string& in, const std::string& out) {
  std::vector<uint8_t> b = read_file(in);
  if (b.size() < 8 || std::memcmp(b.data(), kPngSignature, 8) != 0) throw std::runtime_error(in + ": not a PNG");
  uint32_t width = 0, height = 0;
  int depth = 0, color = -1, interlace = 0, significant = 0;
  std::vector<uint8_t> palette, palette_alpha, idat;
  for (size_t pos = 8; pos + 12 <= b.size();) {
    const uint32_t len = get32(&b[pos]);
    if (pos + 12 + static_cast<size_t>(len) > b.size()) throw std::runtime_error(in + ": truncated chunk");
    const std::string type(reinterpret_cast<const char*>(&b[pos + 4]), 4);
    const uint8_t* d = &b[pos + 8];
    if (type == "IHDR" && len >= 13) {
      width = get32(d);
      height = get32(d + 4);
      depth = d[8];
      color = d[9];
      interlace = d[12];
    } else if (type == "sBIT" && len >= 1) {
      significant = d[0];
    } else if (type == "PLTE") {
      palette.assign(d, d + len);
    } else if (type == "tRNS") {
      palette_alpha.assign(d, d + len);
    } else if (type == "IDAT") {
      idat.insert(idat.end(), d, d + len);
    } else if (type == "IEND") {
      break;
    }
    pos += 12 + static_cast<size_t>(len);
  }
  if (width == 0 || height == 0) throw std::runtime_error(in + ": no image header");
  if (interlace != 0) throw std::runtime_error(in + ": interlaced PNG not handled");
  int channels;
  switch (color) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: throw std::runtime_error(in + ": bad colour type");
  }
  if (color != 0 && color != 3 && depth != 8 && depth != 16) throw std::runtime_error(in + ": bad bit depth");
  if (color == 3 && palette.empty()) throw std::runtime_error(in + ": palette missing");
  if (color == 0 && !palette_alpha.empty()) throw std::runtime_error(in + ": transparent gray not handled");
  const size_t bits_per_pixel = static_cast<size_t>(channels) * depth;
  const size_t row_bytes = (bits_per_pixel * width + 7) / 8;
  const size_t step = std::max<size_t>(1, bits_per_pixel / 8);  // filter distance in bytes

  std::vector<uint8_t> raw((row_bytes + 1) * height);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflate failed");
  z.next_in = idat.data();
  z.avail_in = static_cast<uInt>(idat.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  const int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.avail_out != 0) throw std::runtime_error(in + ": bad image data");

  std::vector<uint8_t> prev(row_bytes, 0), row(row_bytes);
  Gray g;
  g.width = width;
  g.height = height;
  g.maxval = depth == 16 ? 65535 : 255;
  // 16-bit gray with fewer significant bits: the samples were scaled up by
  // repeating their bits, so the top bits are the sample.
  const int shift = color == 0 && depth == 16 && significant > 8 && significant < 16 ? 16 - significant : 0;
  if (shift > 0) g.maxval = (1u << significant) - 1;
  g.samples.resize(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = &raw[y * (row_bytes + 1)];
    const uint8_t filter = src[0];
    ++src;
    for (size_t i = 0; i < row_bytes; ++i) {
      const int a = i >= step ? row[i - step] : 0, up = prev[i], c = i >= step ? prev[i - step] : 0;
      int v;
      switch (filter) {
        case 0: v = src[i]; break;
        case 1: v = src[i] + a; break;
        case 2: v = src[i] + up; break;
        case 3: v = src[i] + (a + up) / 2; break;
        case 4: v = src[i] + paeth(a, up, c); break;
        default: throw std::runtime_error(in + ": bad filter type");
      }
      row[i] = static_cast<uint8_t>(v);
    }
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t s[4];
      for (int c = 0; c < channels; ++c) {
        if (depth >= 8) {
          const size_t at = (static_cast<size_t>(x) * channels + c) * (depth / 8);
          s[c] = depth == 16 ? uint32_t(row[at]) << 8 | row[at + 1] : row[at];
        } else {
          const size_t bit = static_cast<size_t>(x) * depth;
          s[c] = (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
        }
      }
      uint32_t v;
      if (color == 3) {
        if (3 * s[0] + 2 >= palette.size()) throw std::runtime_error(in + ": index outside the palette");
        const uint8_t* e = &palette[3 * s[0]];
        if (e[0] != e[1] || e[0] != e[2]) throw std::runtime_error(in + ": colour palette entry");
        if (s[0] < palette_alpha.size() && palette_alpha[s[0]] != 255) throw std::runtime_error(in + ": transparent pixel");
        v = e[0];
      } else if (color == 0) {
        v = depth < 8 ? s[0] * 255 / ((1u << depth) - 1) : s[0];  // low depths span the 8-bit range
      } else {
        const uint32_t opaque = depth == 16 ? 65535 : 255;
        if ((color == 4 && s[1] != opaque) || (color == 6 && s[3] != opaque))
          throw std::runtime_error(in + ": transparent pixel");
        if (color >= 2 && channels >= 3 && (s[0] != s[1] || s[0] != s[2]))
          throw std::runtime_error(in + ": colour pixel");
        v = s[0];
      }
      g.samples[static_cast<size_t>(y) * width + x] = static_cast<uint16_t>(v >> shift);
    }
    std::swap(prev, row);
  }
  write_pgm(out, g);
}
#endif

int usage() {
  std::fprintf(stderr,
               "usage: jpegls_driver features | info in.pnm | same a.pnm b.pnm |\n"
               "       jls-encode in.pgm out.jls | jls-decode in.jls out.pgm |\n"
               "       png-encode [-sbit] in.pgm out.png | png-decode in.png out.pgm |\n"
               "       pgm-widen in.pgm out.pgm\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  try {
    if (cmd == "features" && argc == 2) {
      std::string f;
#ifdef WITH_CHARLS
      f += "jpegls ";
#endif
#ifdef WITH_ZLIB
      f += "png ";
#endif
      std::printf("%spnm\n", f.c_str());
      return 0;
    }
    if (cmd == "info" && argc == 3) {
      Gray g = read_pnm(argv[2]);
      std::printf("%u %u %u\n", g.width, g.height, g.maxval);
      return 0;
    }
    if (cmd == "same" && argc == 4) return same(argv[2], argv[3]);
    if (cmd == "pgm-widen" && argc == 4) {
      Gray g = read_pnm(argv[2]);
      g.maxval = 65535;
      write_pgm(argv[3], g);
      return 0;
    }
#ifdef WITH_CHARLS
    if (cmd == "jls-encode" && argc == 4) return jls_encode(argv[2], argv[3]), 0;
    if (cmd == "jls-decode" && argc == 4) return jls_decode(argv[2], argv[3]), 0;
#endif
#ifdef WITH_ZLIB
    if (cmd == "png-encode" && argc == 4) return png_encode(argv[2], argv[3], false), 0;
    if (cmd == "png-encode" && argc == 5 && !std::strcmp(argv[2], "-sbit")) return png_encode(argv[3], argv[4], true), 0;
    if (cmd == "png-decode" && argc == 4) return png_decode(argv[2], argv[3]), 0;
#endif
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jpegls_driver %s: %s\n", cmd.c_str(), e.what());
    return 1;
  }
  return usage();
}
