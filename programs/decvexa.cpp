// decvexa: compressed file in, the identical PGM image out.
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/failure.h"
#include "decoder/decode.h"
#include "pgm.h"
#include "program_support.h"

namespace {

void print_usage() {
  std::printf("encvexa/decvexa version %.1f (Jan. 2005)\n", 0.5);
  std::printf("usage: decvexa infile outfile\n");
  std::printf("infile:     Input file\n");
  std::printf("outfile:    Output file\n");
}

int run(int argc, char** argv) {
  const std::clock_t start = std::clock();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) {
    print_usage();
    return 0;
  }
  const char* input = argv[1];
  const char* output = argv[argc - 1];
  GrayImage image;
  {
    const std::vector<uint8_t> data = read_whole_input(input);
    refuse_same_file(input, output);
    const vexa::CoderParams params = vexa::read_codestream_header(data.data(), static_cast<int64_t>(data.size()));
    // Before the image is allocated: the pixel limit of the archive tool's
    // default, and the memory the samples need.
    vexa::check_pixel_limit(params.width, params.height, VEXA_DEFAULT_MAX_PIXELS);
    const uint64_t bytes = static_cast<uint64_t>(params.width) * static_cast<uint64_t>(params.height) *
                           (params.maxval > 255 ? 2u : 1u);
    bool address_space = false;
    const uint64_t memory = memory_for_images(&address_space);
    if (memory != 0 && bytes > memory)
      vexa::fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory (size = %llu)!", static_cast<unsigned long long>(bytes));
    image = create_image(params.width, params.height, params.maxval);
    vexa::decode_codestream(data.data(), static_cast<int64_t>(data.size()), 0, buffer_of(&image));
  }
  // The output is opened only now, so a damaged input never creates or
  // truncates it; it appears under its name only when complete.
  AtomicOutput out = open_output(output);
  write_pgm(out.stream(), output, image);
  commit_output(&out, output);
  std::printf("cpu time: %.2f sec.\n", static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  install_cleanup_handlers();
  return run_program(run, argc, argv);
}
