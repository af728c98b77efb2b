// Files for the vexa archive tool: its inputs read whole (files or standard
// input), and outputs that appear
// only complete: written to a temporary file in the target folder and renamed
// into place on success.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "pgm.h"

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

// An output written through a temporary file beside its final name. The
// temporary file is removed by discard (and by the destructor, and by the
// signal handlers that install_cleanup_handlers sets) unless commit renamed
// it into place. commit never replaces an existing file unless `replace`.
class AtomicOutput {
 public:
  // Creates the temporary file (mode 0600 until commit) in the folder of `target`.
  explicit AtomicOutput(const std::string& target);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  FILE* stream() const { return file_; }
  // Flushes, syncs and closes the file, gives it `mode`, and renames it to the
  // target: fails if the target exists and `replace` is false.
  void commit(mode_t mode, bool replace);
  void discard();

 private:
  std::string target_;
  std::string temp_;
  FILE* file_ = nullptr;
};

// SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary file in progress,
// then end the program as the signal would.
void install_cleanup_handlers();

// Whether two stats are the same file.
bool same_file(const struct stat& a, const struct stat& b);
