// What the programs share around the library: the progress and report lines,
// the thread count from the environment, outputs that appear only complete,
// and reading a whole input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "vexa.h"

// The most bytes an image may take in this process: the machine's memory, or
// the address-space limit (ulimit -v) where lower; 0 when neither is known.
// *address_space tells which one it is.
uint64_t memory_for_images(bool* address_space);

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

// An output that never shows a partial file under its name. A new name or
// an existing regular file is written to a temporary file in the same folder
// (mode 0600 until commit) and renamed into place by commit; discard, the
// destructor and the signal handlers of install_cleanup_handlers remove the
// temporary file instead. A device or a FIFO is written in place, and never
// replaced. A symbolic link is refused (OutputLinks::refuse, the archive
// tool's rule: the link is left as it is) or followed (OutputLinks::follow,
// as opening the name would): a link to a regular file has that file replaced
// and the link kept; any other link is written through in place. Up to 64
// outputs can be in progress at once, on any threads (the archive tool codes
// files side by side); one more fails as a temporary file that cannot be
// created.
enum class OutputLinks { refuse, follow };

class AtomicOutput {
 public:
  // Fails, before anything is written, with the system's reason ("Is a
  // directory!", "No such file or directory!"), with "%s is a symbolic link;
  // not overwritten!" for a refused link, or with "Can't create a temporary
  // file in <folder>: <reason>!".
  explicit AtomicOutput(const std::string& target, OutputLinks links = OutputLinks::refuse);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  FILE* stream() const { return file_; }
  // Whether the output is written in place (a device, a FIFO, a link that
  // leads to no regular file) rather than through a temporary file.
  bool in_place() const { return temp_.empty(); }
  // The regular file that commit replaces, or nullptr for a new name and for
  // an output written in place.
  const struct stat* replaced() const { return has_replaced_ ? &replaced_ : nullptr; }

  // Flushes, syncs and closes the file, gives it `mode`, and renames it to the
  // target: fails if the target exists and `replace` is false. In place, only
  // flushes and closes. Fails with the system's reason, or with "%s already
  // exists; not overwritten (use -f)!"; the temporary file is gone either way.
  void commit(mode_t mode, bool replace);
  void discard();

 private:
  std::string target_;
  std::string temp_;
  FILE* file_ = nullptr;
  bool has_replaced_ = false;
  struct stat replaced_ = {};
  int slot_ = -1;  // of the signal handlers' table of temporary files
};

// SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ (a file past the size limit)
// remove the temporary file in progress, then end the program as the signal
// would. A signal that the program was started with ignored (as nohup does)
// stays ignored.
void install_cleanup_handlers();

// Whether two stats are the same file.
bool same_file(const struct stat& a, const struct stat& b);

// Fails with the reason of errno, "%s!" ("No such file or directory!").
[[noreturn]] void fail_with_errno();

// A failed write of `name`: "Can't write %s: %s!" with the reason of errno
// ("No space left on device"), or "Can't write %s!" when errno has none.
[[noreturn]] void fail_write(const char* name);

// Makes a rename or an unlink in the folder of `path` durable: fsync of
// the folder. Returns false with errno set when that fails.
bool sync_folder_of(const std::string& path);

// encvexa's and decvexa's output, an AtomicOutput that follows links: a
// regular file replaced keeps its mode and, where allowed, its owner; a new
// one gets 0666 less the umask, as opening the name would give. Fails with
// "Can't open %s!" where opening the name for writing would fail (a missing
// folder, a directory, a file that may not be written).
AtomicOutput open_output(const std::string& name);

// Writes the bytes and commits; fails with "Can't write %s!".
void write_output(AtomicOutput* out, const std::string& name, const uint8_t* bytes, size_t count);

// Commits an output that the caller wrote; fails with "Can't write %s!".
void commit_output(AtomicOutput* out, const std::string& name);

// Fails with "Input and output are the same file!" when the output names the
// regular file that is the input (the same file reached through a hard or a
// symbolic link counts too).
void refuse_same_file(const std::string& input, const std::string& output);

// Appends the rest of an open stream to *data: a regular file in one go into
// storage of its size, pipes and other streams in chunks. Storage that runs
// out fails with "Can't allocate memory (size = N)!". Returns false when the
// stream reports a read error (a directory, for one, opens but cannot be read).
bool read_stream(FILE* f, std::vector<uint8_t>* data);

// read_stream of a named file; fails with "Can't open %s!" when it cannot be
// opened or read.
std::vector<uint8_t> read_whole_input(const char* name);
