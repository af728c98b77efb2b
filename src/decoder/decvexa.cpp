// decvexa: compressed file in, the identical PGM image out.
#include <cstdio>
#include <ctime>
#include <new>

#include "common/failure.h"
#include "common/image.h"
#include "format/decode.h"

namespace {

void print_usage() {
  std::printf("encvexa/decvexa version %.1f (Jan. 2005)\n", 0.5);
  std::printf("usage: decvexa infile outfile\n");
  std::printf("infile:     Input file\n");
  std::printf("outfile:    Output file\n");
}

// The whole compressed file in memory; the decoder refuses reads past its end.
Buffer<uint8_t> read_whole_file(const char* name) {
  // A file that can't be opened, measured, rewound or read in full ends in fail with its name. An
  // empty file counts as read and comes back with size 0.
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) fail("Can't open %s!\n", name);
  Buffer<uint8_t> data;
  int64_t size = 0;
  // Each step runs only if the one before it succeeded, and a failed seek leaves end at -1, so no
  // bad length reaches the allocation.
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  long end = ok ? std::ftell(f) : -1;
  ok = ok && end >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    size = end;
    allocate_buffer(&data, size);
    ok = size == 0 || std::fread(data.data(), 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
  }
  // Closed before the result is checked, because fail leaves the function.
  std::fclose(f);
  if (!ok) fail("Can't read %s!\n", name);
  data.size = size;
  return data;
}

int run(int argc, char** argv) {
  std::clock_t start = std::clock();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) {
    print_usage();
    return 0;
  }
  const char* input = argv[1];
  // The last argument names the output, so arguments between the first and the last are ignored.
  const char* output = argv[argc - 1];
  Buffer<uint8_t> data = read_whole_file(input);
  InStream in;
  in.data = data.data();
  in.size = data.size;
  // The stream points into data, which must stay alive until decoding ends. Saving comes
  // afterwards, so a failed decode never reaches the output file.
  GrayImage image = decode_image(&in);
  save_pgm(output, image);
  std::printf("cpu time: %.2f sec.\n", static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const CodecError& e) {
    std::fputs(e.message.c_str(), stderr);
  } catch (const std::bad_alloc&) {
    std::fputs("Can't allocate memory!\n", stderr);
  }
  return 1;
}
