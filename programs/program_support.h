// What both programs share around the library: the thread count from the
// environment, the output file an encoder writes, and reading a whole input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/types.h>

#include "vexa.h"

// Runs a program's body: an error it throws goes to standard error as its
// message and ends the program with status 1.
int run_program(int (*body)(int, char**), int argc, char** argv);

// The encoder's progress as encvexa prints it, each line after `prefix`:
// the iteration lines, the first stage's closing cost and the classes left
// (other events print nothing).
void print_progress_line(FILE* f, const char* prefix, const vexa_progress* p);

// The report: one line per section, then the rule, the total and the rate.
void print_section_line(FILE* f, int section, uint64_t bits);
void print_report_total(FILE* f, uint64_t total_bits, int64_t pixels);

// VEXA_THREADS: a positive count of worker threads; unset, empty or
// anything else means all cores (0).
int threads_from_environment();

// An output file opened before the work that fills it, so that a bad path
// fails at once. If the run fails afterwards, discard_output removes the file
// only when it is a regular file this run created or truncated, reached by
// its own name: never a device, a FIFO or anything behind a symbolic link.
struct OutputFile {
  FILE* file = nullptr;
  std::string name;
  bool removable = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// Opens for binary writing; fails with "Can't open %s!".
OutputFile open_output(const std::string& name);

// Writes the bytes and closes; fails with "Can't write %s!".
void write_and_close(OutputFile* out, const uint8_t* bytes, size_t count);

// Closes the file if still open and removes it when that is safe.
void discard_output(OutputFile* out);

// Appends the rest of an open stream to *data: a regular file in one go into
// storage of its size, pipes and other streams in chunks. Storage that runs
// out fails with "Can't allocate memory (size = N)!". Returns false when the
// stream reports a read error (a directory, for one, opens but cannot be read).
bool read_stream(FILE* f, std::vector<uint8_t>* data);

// read_stream of a named file; fails with "Can't open %s!" when it cannot be
// opened or read.
std::vector<uint8_t> read_whole_input(const char* name);
