// Files for the vexa archive tool: its inputs read whole (files or standard
// input). Its outputs are program_support's AtomicOutput.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "pgm.h"
#include "program_support.h"

// A whole input; name "-" is standard input. `status` is the stat of the
// file read (is_file false for standard input and anything not regular).
struct InputData {
  std::vector<uint8_t> bytes;
  bool is_file = false;
  struct stat status = {};
};

// Fails with the system's reason ("No such file or directory!") or "Is a
// directory!"; the caller puts the file's name in front.
InputData read_input(const std::string& name);

// How messages name an input: "(stdin)" for "-".
std::string display_name(const std::string& name);

// Whether s ends with tail; _nocase: in any case, for a lower-case tail.
bool ends_with(const std::string& s, const std::string& tail);
bool ends_with_nocase(const std::string& s, const std::string& tail);
