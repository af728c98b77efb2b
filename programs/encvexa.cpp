// encvexa: PGM image in, compressed file out.
#include <cstdio>
#include <ctime>

#include "encoder_command.h"
#include "pgm.h"
#include "program_support.h"

namespace {

// Prints the progress lines and the report as the encoder reaches them.
struct Printer {
  int64_t pixels = 0;
  uint64_t total = 0;
};

int print_progress(void* user, const vexa_progress* p) {
  Printer* printer = static_cast<Printer*>(user);
  if (p->event != VEXA_EVENT_SECTION) {
    print_progress_line(stdout, "", p);
    return 0;
  }
  print_section_line(stdout, p->section, p->bits);
  printer->total += p->bits;
  if (p->section == VEXA_SECTION_ERRORS) print_report_total(stdout, printer->total, printer->pixels);
  return 0;
}

int run(int argc, char** argv) {
  const std::clock_t start = std::clock();
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  EncoderCommand cmd = parse_encoder_arguments(argc, argv);
  if (cmd.show_usage) {
    print_encoder_usage(cmd.options);
    return 0;
  }
  GrayImage image = load_pgm(cmd.input.c_str());

  // The output is opened only once the image is known to be valid, and
  // never over the input. It appears under its name only when complete: a
  // failure or a signal leaves an existing file as it was.
  refuse_same_file(cmd.input, cmd.output);
  AtomicOutput out = open_output(cmd.output);
  vexa_encode_options opts = cmd.options;
  opts.threads = threads_from_environment();
  const vexa_encode_options coded = resolved_options(opts, image.width, image.height, image.maxval);
  std::printf("%s -> %s (%dx%d)\n", cmd.input.c_str(), cmd.output.c_str(), image.width, image.height);
  std::printf("M = %d, K = %d, P = %d, V = %d, A = %d\n", coded.classes, coded.order, coded.precision, coded.models,
              coded.accuracy);

  Printer printer;
  printer.pixels = static_cast<int64_t>(image.height) * image.width;
  opts.progress = print_progress;
  opts.progress_user = &printer;
  EncodedBytes encoded;
  check_status(vexa_encode_with_report(image.rows.cells(), image.width, image.width, image.height, image.maxval,
                                       &opts, &encoded.data, &encoded.size, nullptr));
  write_output(&out, cmd.output, encoded.data, encoded.size);
  std::printf("cpu time: %.2f sec.\n", static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  install_cleanup_handlers();
  return run_program(run, argc, argv);
}
