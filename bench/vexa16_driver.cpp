// vexa on PGM files of any depth for bench/compare.sh: one direction per run,
// so that each is timed and its peak memory measured by itself, and the
// decoded image written out for the round-trip check.
//
//   vexa16_driver encode [-e level] in.pgm out.vx   the library at an effort level (default: the default level)
//   vexa16_driver decode in.vx out.pgm              writes the maxval of the coded depth's samples
//
// Samples above 8 bits go through vexa_encode16 into a plain codestream, as
// the peers' files hold one image without tiles or checksums; 8-bit files go
// the same way, so one driver covers a folder of mixed depths. Threads from VEXA_THREADS (0 or
// unset: the library's default, all cores).
//
// Built by compare.sh, outside the project's CMake build, against the static library:
//   c++ -O2 -std=c++20 -Iinclude bench/vexa16_driver.cpp build/libvexa.a -lpthread
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool write_file(const char* path, const uint8_t* data, size_t size) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(f);
}

// A binary PGM: whitespace-separated header numbers with '#' comments, then
// one byte per sample up to maxval 255, else two, most significant first.
bool read_pgm(const char* path, Gray* g) {
  const std::vector<uint8_t> b = read_file(path);
  if (b.size() < 2 || b[0] != 'P' || b[1] != '5') return false;
  size_t pos = 2;
  auto number = [&](uint32_t* v) {
    for (;;) {
      while (pos < b.size() && (b[pos] == ' ' || b[pos] == '\t' || b[pos] == '\n' || b[pos] == '\r')) ++pos;
      if (pos < b.size() && b[pos] == '#') {
        while (pos < b.size() && b[pos] != '\n') ++pos;
        continue;
      }
      break;
    }
    uint64_t n = 0;
    const size_t start = pos;
    while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9' && n <= 0xffffffffu) n = n * 10 + (b[pos++] - '0');
    *v = static_cast<uint32_t>(n);
    return pos > start && n <= 0xffffffffu;
  };
  if (!number(&g->width) || !number(&g->height) || !number(&g->maxval)) return false;
  if (g->width == 0 || g->height == 0 || g->maxval == 0 || g->maxval > 65535) return false;
  ++pos;
  const size_t n = static_cast<size_t>(g->width) * g->height;
  const size_t per = g->maxval > 255 ? 2 : 1;
  if (b.size() < pos + n * per) return false;
  g->samples.resize(n);
  const uint8_t* p = b.data() + pos;
  for (size_t i = 0; i < n; ++i, p += per) g->samples[i] = per == 2 ? static_cast<uint16_t>(p[0] << 8 | p[1]) : p[0];
  return true;
}

int threads_from_environment() {
  const char* t = std::getenv("VEXA_THREADS");
  return t != nullptr ? std::atoi(t) : 0;
}

int encode(int effort, const char* in, const char* out) {
  Gray g;
  if (!read_pgm(in, &g)) {
    std::fprintf(stderr, "%s: not a binary PGM\n", in);
    return 1;
  }
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.format = VEXA_FORMAT_CODESTREAM;
  o.threads = threads_from_environment();
  if (effort >= 0) o.effort = effort;
  uint8_t* coded = nullptr;
  size_t size = 0;
  const vexa_status s = vexa_encode16(g.samples.data(), g.width, g.width, g.height, g.maxval, &o, &coded, &size);
  if (s != VEXA_OK) {
    std::fprintf(stderr, "%s: %s\n", in, vexa_status_string(s));
    return 1;
  }
  const bool written = write_file(out, coded, size);
  vexa_free(coded);
  if (!written) std::fprintf(stderr, "cannot write %s\n", out);
  return written ? 0 : 1;
}

int decode(const char* in, const char* out) {
  const std::vector<uint8_t> bytes = read_file(in);
  vexa_info info;
  vexa_status s = vexa_read_info(bytes.data(), bytes.size(), &info);
  if (s == VEXA_OK) {
    vexa_decode_options o;
    vexa_decode_options_init(&o);
    o.threads = threads_from_environment();
    std::vector<uint16_t> samples(static_cast<size_t>(info.width) * info.height);
    s = vexa_decode16(bytes.data(), bytes.size(), &o, samples.data(), info.width);
    if (s == VEXA_OK) {
      const uint32_t maxval = (1u << info.sample_depth) - 1;
      const std::string header = "P5\n" + std::to_string(info.width) + " " + std::to_string(info.height) + "\n" +
                                 std::to_string(maxval) + "\n";
      std::vector<uint8_t> pgm(header.begin(), header.end());
      for (uint16_t v : samples) {
        if (maxval > 255) pgm.push_back(static_cast<uint8_t>(v >> 8));
        pgm.push_back(static_cast<uint8_t>(v));
      }
      if (!write_file(out, pgm.data(), pgm.size())) {
        std::fprintf(stderr, "cannot write %s\n", out);
        return 1;
      }
      return 0;
    }
  }
  std::fprintf(stderr, "%s: %s\n", in, vexa_status_string(s));
  return 1;
}

int usage() {
  std::fprintf(stderr, "usage: vexa16_driver encode [-e level] in.pgm out.vx | decode in.vx out.pgm\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && !std::strcmp(argv[1], "decode")) return decode(argv[2], argv[3]);
  if (argc == 4 && !std::strcmp(argv[1], "encode")) return encode(-1, argv[2], argv[3]);
  if (argc == 6 && !std::strcmp(argv[1], "encode") && !std::strcmp(argv[2], "-e")) {
    char* end = nullptr;
    const long level = std::strtol(argv[3], &end, 10);
    if (*end != '\0' || level < 0 || level > 9) return usage();
    return encode(static_cast<int>(level), argv[4], argv[5]);
  }
  return usage();
}
