/*
 * Turns encvexa's argument list into an EncoderCommand and prints the usage text. An argument is a
 * file name, a flag that stands alone, or a letter that takes the next argument as its value.
 * Values go through option_value and then in_range_or, so a bad number becomes a fallback and not
 * an error. Adjustments between options come after the loop, which makes them independent of the
 * order on the command line.
 */
#include "encoder_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/failure.h"

using vexa::EncoderOptions;

namespace {

// The value of an option, read as the standard string-to-integer conversion
// reads it (leading space, sign, digits; no digits gives 0). A value beyond
// the int range counts as out of range: `ok` is false.
int32_t option_value(const char* text, bool* ok) {
  // strtoll sets errno on overflow but does not clear it, so an ERANGE left by an earlier call
  // would reject a good value.
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  *ok = errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX;
  return *ok ? static_cast<int32_t>(v) : 0;
}

// Both bounds are inclusive: -M 63 is kept, -M 64 gives the fallback -1.
int32_t in_range_or(int32_t v, bool ok, int32_t lo, int32_t hi, int32_t fallback) {
  return ok && v >= lo && v <= hi ? v : fallback;
}

}  // namespace

EncoderCommand parse_encoder_arguments(int argc, const char* const* argv) {
  EncoderCommand cmd;
  EncoderOptions& o = cmd.options;
  bool have_input = false, have_output = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      if (!have_input) {
        cmd.input = arg;
        have_input = true;
      } else {
        // Each file name after the first lands here, so the last one given is the output.
        cmd.output = arg;
        have_output = true;
      }
      continue;
    }
    // One letter decides: "-mh" sets mmse alone, and a lone "-" fails as an unknown option.
    char letter = arg[1];
    switch (letter) {
      case 'm': o.mmse = true; continue;
      case 'h': o.huffman = true; continue;
      case 'f': o.fixed_blocks = true; continue;
      case 'o': o.refine = true; continue;
      case 'M': case 'K': case 'P': case 'V': case 'A': case 'I': break;
      default: vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Unknown option: %s!", arg);
    }
    if (i + 1 >= argc) {
      // A value option with nothing after it: there is no value to read.
      cmd.show_usage = true;
      break;
    }
    bool ok;
    // Taking the value here moves i past it, so the "-1" of "-A -1" is not read as an option.
    int32_t v = option_value(argv[++i], &ok);
    switch (letter) {
      case 'M': o.classes = in_range_or(v, ok, 1, 63, -1); break;
      case 'K': o.order = in_range_or(v, ok, 1, 72, -1); break;
      case 'P': o.frac_bits = in_range_or(v, ok, 1, 16, VEXA_DEFAULT_PRECISION); break;
      case 'V': o.shapes = in_range_or(v, ok, 1, 64, VEXA_DEFAULT_MODELS); break;
      case 'A': o.accuracy = in_range_or(v, ok, -1, 6, VEXA_DEFAULT_ACCURACY); break;
      case 'I': o.iterations = in_range_or(v, ok, 1, INT32_MAX, VEXA_DEFAULT_ITERATIONS); break;
    }
  }
  if (o.huffman) o.accuracy = -1;
  // With -P 2 -A 4 the accuracy becomes 2. The -1 set for Huffman codes is below any accepted P
  // and stays.
  if (o.frac_bits < o.accuracy) o.accuracy = o.frac_bits;
  if (!have_input || !have_output) cmd.show_usage = true;
  return cmd;
}

void print_encoder_usage(const EncoderOptions& o) {
  std::printf("encvexa/decvexa version %.1f (Jan. 2005)\n", 0.5);
  std::printf("usage: encvexa [options] infile outfile\n");
  std::printf("options:\n");
  std::printf("    -M num  Number of predictors [%d]\n", o.classes);
  std::printf("    -K num  Prediction order [%d]\n", o.order);
  std::printf("    -P num  Precision of prediction coefficients (fractional bits) [%d]\n", o.frac_bits);
  std::printf("    -V num  Number of probability models [%d]\n", o.shapes);
  std::printf("    -A num  Accuracy of probability models [%d]\n", o.accuracy);
  std::printf("    -I num  Maximum number of iterations [%d]\n", o.iterations);
  std::printf("    -m      Use MMSE predictors\n");
  std::printf("    -h      Use Huffman coding\n");
  std::printf("    -f      Fixed block-size for adaptive prediction\n");
  std::printf("    -o      Further optimization of predictors (experimental)\n");
  std::printf("infile:     Input file (must be in a raw PGM format)\n");
  std::printf("outfile:    Output file\n");
}
