// The encoder program: command line, PGM input, and the whole encoding run.
#pragma once

#include <cstdint>
#include <string>

#include "encoder/encoder_setup.h"

struct EncoderCommand {
  EncoderOptions options;
  std::string input;
  std::string output;
  bool show_usage = false;  // a file name is missing, or a value has no argument
};

// Reads the arguments (argv[1..argc-1]) and applies the adjustments of A.
// An unknown option fails with "Unknown option: %s!".
EncoderCommand parse_encoder_arguments(int argc, const char* const* argv);

void print_encoder_usage(const EncoderOptions& opts);

// Automatic M and K for an image of n pixels.
int32_t automatic_class_count(int64_t pixels);
int32_t automatic_prediction_order(int64_t pixels);

// The whole program; returns the exit status. Errors are thrown as CodecError.
int encvexa_main(int argc, const char* const* argv);
