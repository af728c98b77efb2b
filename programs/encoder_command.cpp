#include "encoder_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "program_error.h"

namespace {

// The value of an option, read as the standard string-to-integer conversion
// reads it (leading space, sign, digits; no digits gives 0). A value beyond
// the int range counts as out of range: `ok` is false.
int32_t option_value(const char* text, bool* ok) {
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  *ok = errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX;
  return *ok ? static_cast<int32_t>(v) : 0;
}

int32_t in_range_or(int32_t v, bool ok, int32_t lo, int32_t hi, int32_t fallback) {
  return ok && v >= lo && v <= hi ? v : fallback;
}

}  // namespace

EncoderCommand parse_encoder_arguments(int argc, const char* const* argv) {
  EncoderCommand cmd;
  vexa_encode_options& o = cmd.options;
  vexa_encode_options_init(&o);
  // No effort level: encvexa's own search, with the coding defaults.
  o.format = VEXA_FORMAT_CODESTREAM;
  o.effort = VEXA_EFFORT_NONE;
  o.models = VEXA_DEFAULT_MODELS;
  o.max_iterations = VEXA_DEFAULT_ITERATIONS;
  bool have_input = false, have_output = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      if (!have_input) {
        cmd.input = arg;
        have_input = true;
      } else {
        cmd.output = arg;
        have_output = true;
      }
      continue;
    }
    char letter = arg[1];
    switch (letter) {
      case 'm': o.mmse = 1; continue;
      case 'h': o.huffman = 1; continue;
      case 'f': o.fixed_blocks = 1; continue;
      case 'o': o.refine = 1; continue;
      case 'M': case 'K': case 'P': case 'V': case 'A': case 'I': break;
      default: fail(VEXA_ERROR_INVALID_ARGUMENT, "Unknown option: %s!", arg);
    }
    if (i + 1 >= argc) {
      // A value option with nothing after it: there is no value to read.
      cmd.show_usage = true;
      break;
    }
    bool ok;
    int32_t v = option_value(argv[++i], &ok);
    switch (letter) {
      case 'M': o.classes = in_range_or(v, ok, 1, 63, 0); break;
      case 'K': o.order = in_range_or(v, ok, 1, 72, 0); break;
      case 'P': o.precision = in_range_or(v, ok, 1, 16, VEXA_DEFAULT_PRECISION); break;
      case 'V': o.models = in_range_or(v, ok, 1, 64, VEXA_DEFAULT_MODELS); break;
      case 'A': o.accuracy = in_range_or(v, ok, -1, 6, VEXA_DEFAULT_ACCURACY); break;
      case 'I': o.max_iterations = in_range_or(v, ok, 1, INT32_MAX, VEXA_DEFAULT_ITERATIONS); break;
    }
  }
  if (!have_input || !have_output) cmd.show_usage = true;
  return cmd;
}

vexa_encode_options resolved_options(const vexa_encode_options& opts, uint32_t width, uint32_t height,
                                     uint32_t maxval) {
  vexa_encode_options r;
  check_status(vexa_resolve_encode_options(&opts, width, height, maxval, &r));
  return r;
}

void print_encoder_usage(const vexa_encode_options& opts) {
  // The values that do not depend on the image, as any image resolves them.
  const vexa_encode_options o = resolved_options(opts, 8, 8, 255);
  std::printf("encvexa/decvexa version %.1f (Jan. 2005)\n", 0.5);
  std::printf("usage: encvexa [options] infile outfile\n");
  std::printf("options:\n");
  std::printf("    -M num  Number of predictors [%d]\n", opts.classes > 0 ? opts.classes : -1);
  std::printf("    -K num  Prediction order [%d]\n", opts.order > 0 ? opts.order : -1);
  std::printf("    -P num  Precision of prediction coefficients (fractional bits) [%d]\n", o.precision);
  std::printf("    -V num  Number of probability models [%d]\n", o.models);
  std::printf("    -A num  Accuracy of probability models [%d]\n", o.accuracy);
  std::printf("    -I num  Maximum number of iterations [%d]\n", o.max_iterations);
  std::printf("    -m      Use MMSE predictors\n");
  std::printf("    -h      Use Huffman coding\n");
  std::printf("    -f      Fixed block-size for adaptive prediction\n");
  std::printf("    -o      Further optimization of predictors (experimental)\n");
  std::printf("infile:     Input file (must be in a raw PGM format)\n");
  std::printf("outfile:    Output file\n");
}
