// encvexa's command line: options and file names, and the usage text.
#pragma once

#include <cstdint>
#include <string>

#include "vexa.h"

struct EncoderCommand {
  // encvexa's codestream, without an effort level: its -M, -K, -P, -V, -A,
  // -I, -m, -h, -f and -o (classes and order 0 when automatic), all other
  // fields the library's defaults.
  vexa_encode_options options;
  std::string input;
  std::string output;
  bool show_usage = false;  // a file name is missing, or a value has no argument
};

// Reads the arguments (argv[1..argc-1]); an out-of-range value gives the
// default. An unknown option fails with "Unknown option: %s!".
EncoderCommand parse_encoder_arguments(int argc, const char* const* argv);

// The options as the encode of a width x height image of this maxval codes
// with them: automatic M and K resolved, and the adjustments of A (Huffman
// codes take -1, and A never exceeds P).
vexa_encode_options resolved_options(const vexa_encode_options& opts, uint32_t width, uint32_t height,
                                     uint32_t maxval);

// The usage, with the values the options hold ([-1] for automatic M and K).
void print_encoder_usage(const vexa_encode_options& opts);
