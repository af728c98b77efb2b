// Encodes raw 16-bit samples through vexa_encode16 with options the vexa tool
// has no switch for (Huffman mode, fixed blocks), for the scripts that write
// saved inputs (fuzz/make_inputs.py builds it).
//
//   deep_encoder width height maxval [-h] [-f] [-c] [-t tile] [-I n] <samples >out
//
// The samples are width x height big-endian 16-bit values, in raster order.
// -c writes a container (tiles of side -t, else chosen from the size), else
// a codestream. Standard error gets the sections' bits of the report:
// header, class map, predictors, thresholds, pixels.
//
//   c++ -O2 -std=c++20 -Iinclude fuzz/deep_encoder.cpp build/libvexa.a -lpthread
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vexa.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: deep_encoder width height maxval [-h] [-f] [-c] [-t tile] [-I n]\n");
    return 2;
  }
  const uint32_t width = static_cast<uint32_t>(std::atoi(argv[1]));
  const uint32_t height = static_cast<uint32_t>(std::atoi(argv[2]));
  const uint32_t maxval = static_cast<uint32_t>(std::atoi(argv[3]));
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.threads = 1;
  o.format = VEXA_FORMAT_CODESTREAM;
  o.effort = VEXA_EFFORT_NONE;
  o.max_iterations = 1;
  for (int i = 4; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-h")) o.huffman = 1;
    else if (!std::strcmp(argv[i], "-f")) o.fixed_blocks = 1;
    else if (!std::strcmp(argv[i], "-c")) o.format = VEXA_FORMAT_CONTAINER;
    else if (!std::strcmp(argv[i], "-t") && i + 1 < argc) o.tile_size = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-I") && i + 1 < argc) o.max_iterations = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::vector<uint16_t> samples(static_cast<size_t>(width) * height);
  for (uint16_t& s : samples) {
    const int hi = std::getchar(), lo = std::getchar();
    if (lo == EOF) {
      std::fprintf(stderr, "deep_encoder: too few samples\n");
      return 1;
    }
    s = static_cast<uint16_t>(hi << 8 | lo);
  }
  uint8_t* out = nullptr;
  size_t size = 0;
  vexa_report r;
  const vexa_status s = vexa_encode16_with_report(samples.data(), width, width, height, maxval, &o, &out, &size, &r);
  if (s != VEXA_OK) {
    std::fprintf(stderr, "deep_encoder: %s\n", vexa_status_string(s));
    return 1;
  }
  std::fprintf(stderr, "%llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(r.header_bits),
               static_cast<unsigned long long>(r.class_map_bits), static_cast<unsigned long long>(r.predictor_bits),
               static_cast<unsigned long long>(r.threshold_bits), static_cast<unsigned long long>(r.error_bits));
  std::fwrite(out, 1, size, stdout);
  vexa_free(out);
  return 0;
}
