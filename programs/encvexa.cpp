// encvexa: PGM image in, compressed file out.
#include <cstdio>
#include <ctime>

#include "common/failure.h"
#include "encoder/encode.h"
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
  vexa::EncoderOptions opts = cmd.options;
  const int64_t pixels = static_cast<int64_t>(image.height) * image.width;
  if (opts.classes < 0) opts.classes = vexa::automatic_class_count(pixels);
  if (opts.order < 0) opts.order = vexa::automatic_prediction_order(pixels);
  opts.threads = threads_from_environment();
  std::printf("%s -> %s (%dx%d)\n", cmd.input.c_str(), cmd.output.c_str(), image.width, image.height);
  std::printf("M = %d, K = %d, P = %d, V = %d, A = %d\n", opts.classes, opts.order, opts.frac_bits, opts.shapes,
              opts.accuracy);

  Printer printer;
  printer.pixels = pixels;
  vexa::ProgressSink sink;
  sink.fn = print_progress;
  sink.user = &printer;
  vexa::OutStream stream;
  vexa::encode_codestream(view_of(image), opts, sink, &stream, nullptr);
  write_output(&out, cmd.output, stream.bytes.data(), stream.bytes.size());
  std::printf("cpu time: %.2f sec.\n", static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  install_cleanup_handlers();
  return run_program(run, argc, argv);
}
