// Sizes and times of the library on PGM files of any depth, as plain
// codestreams, for the closing notes of deep-sample work.
//
//   deep_driver [-h] [-f] [-I n] [-M n] [-K n] [-e level] [-x257] [-o out] in.pgm...
//   deep_driver -d in.vx...
//
// Per file: width, height, maxval, bytes, bits per pixel, and the encode and
// decode processor time per pixel, on one thread; the decoded image is
// checked against the input. -x257 widens an 8-bit file to 16 bits (x * 257),
// the same content at the deepest depth. -o writes the encoded file and
// skips the decode, -d only decodes, so that each direction's peak memory
// can be measured by itself.
//
// Built outside the project's CMake build, against the static library:
//   c++ -O2 -std=c++20 -Iinclude bench/deep_driver.cpp build/libvexa.a -lpthread
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vexa.h"

namespace {

struct Gray {
  uint32_t width = 0, height = 0, maxval = 0;
  std::vector<uint16_t> samples;
};

bool read_pgm(const char* path, Gray* g) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  if (!(f >> magic) || magic != "P5") return false;
  auto number = [&](uint32_t* v) {
    f >> std::ws;
    while (f.peek() == '#') {
      std::string line;
      std::getline(f, line);
      f >> std::ws;
    }
    return static_cast<bool>(f >> *v);
  };
  if (!number(&g->width) || !number(&g->height) || !number(&g->maxval)) return false;
  f.get();
  const size_t n = static_cast<size_t>(g->width) * g->height;
  g->samples.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (g->maxval > 255) {
      const int hi = f.get(), lo = f.get();
      g->samples[i] = static_cast<uint16_t>(hi << 8 | lo);
    } else {
      g->samples[i] = static_cast<uint16_t>(f.get());
    }
  }
  return static_cast<bool>(f);
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.threads = 1;
  o.format = VEXA_FORMAT_CODESTREAM;
  bool widen = false, decode_only = false;
  const char* output = nullptr;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (!std::strcmp(argv[i], "-h")) o.huffman = 1;
    else if (!std::strcmp(argv[i], "-f")) o.fixed_blocks = 1;
    else if (!std::strcmp(argv[i], "-x257")) widen = true;
    else if (!std::strcmp(argv[i], "-d")) decode_only = true;
    else if (!std::strcmp(argv[i], "-o") && i + 1 < argc) output = argv[++i];
    else if (!std::strcmp(argv[i], "-I") && i + 1 < argc) o.max_iterations = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-M") && i + 1 < argc) o.classes = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-K") && i + 1 < argc) o.order = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-e") && i + 1 < argc) o.effort = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  int failures = 0;
  for (; i < argc; ++i) {
    if (decode_only) {
      std::ifstream f(argv[i], std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      vexa_info info;
      if (vexa_read_info(bytes.data(), bytes.size(), &info) != VEXA_OK) return 1;
      std::vector<uint16_t> back(static_cast<size_t>(info.width) * info.height);
      const double t0 = cpu_seconds();
      const vexa_status s = vexa_decode16(bytes.data(), bytes.size(), nullptr, back.data(), info.width);
      const double t1 = cpu_seconds();
      std::printf("%s: %s, decode %.4f us/pixel\n", argv[i], vexa_status_string(s),
                  (t1 - t0) * 1e6 / (static_cast<double>(info.width) * info.height));
      continue;
    }
    Gray g;
    if (!read_pgm(argv[i], &g)) {
      std::fprintf(stderr, "%s: cannot read\n", argv[i]);
      return 1;
    }
    if (widen) {
      for (uint16_t& s : g.samples) s = static_cast<uint16_t>(s * 257);
      g.maxval *= 257;
    }
    uint8_t* out = nullptr;
    size_t size = 0;
    const double t0 = cpu_seconds();
    vexa_report report;
    vexa_status s =
        vexa_encode16_with_report(g.samples.data(), g.width, g.width, g.height, g.maxval, &o, &out, &size, &report);
    const double t1 = cpu_seconds();
    if (s != VEXA_OK) {
      std::fprintf(stderr, "%s: %s\n", argv[i], vexa_status_string(s));
      return 1;
    }
    if (output != nullptr) {
      std::ofstream(output, std::ios::binary).write(reinterpret_cast<const char*>(out), static_cast<std::streamsize>(size));
      std::printf("%s: %zu bytes, encode %.3f us/pixel\n", argv[i], size,
                  (t1 - t0) * 1e6 / (static_cast<double>(g.width) * g.height));
      vexa_free(out);
      continue;
    }
    std::vector<uint16_t> back(g.samples.size());
    const double t2 = cpu_seconds();
    s = vexa_decode16(out, size, nullptr, back.data(), g.width);
    const double t3 = cpu_seconds();
    const bool same = s == VEXA_OK && back == g.samples;
    failures += !same;
    const double pixels = static_cast<double>(g.width) * g.height;
    std::printf("%s %ux%u maxval %u: %zu bytes, %.4f bpp, encode %.3f us/pixel, decode %.4f us/pixel%s\n", argv[i],
                g.width, g.height, g.maxval, size, size * 8.0 / pixels, (t1 - t0) * 1e6 / pixels,
                (t3 - t2) * 1e6 / pixels, same ? "" : "  DECODED IMAGE DIFFERS");
    std::printf("  side %.4f bpp, pixels %.4f bpp (M %d, K %d)\n",
                (report.class_map_bits + report.predictor_bits + report.threshold_bits) / pixels,
                report.error_bits / pixels, report.classes, report.order);
    vexa_free(out);
  }
  return failures ? 1 : 0;
}
