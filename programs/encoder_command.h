// encvexa's command line: options and file names, and the usage text.
#pragma once

#include <cstdint>
#include <string>

#include "encoder/encoder_setup.h"

struct EncoderCommand {
  vexa::EncoderOptions options;  // M and K -1 when automatic
  std::string input;
  std::string output;
  bool show_usage = false;  // a file name is missing, or a value has no argument
};

// Reads the arguments (argv[1..argc-1]) and applies the adjustments of A.
// An unknown option fails with "Unknown option: %s!".
EncoderCommand parse_encoder_arguments(int argc, const char* const* argv);

void print_encoder_usage(const vexa::EncoderOptions& opts);
