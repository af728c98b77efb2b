// The archive tool's command line: its modes and settings, the help text and
// the parsing, which ends the program with the usage message on a bad option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa.h"

enum class Mode { kCompress, kDecompress, kTest, kList };

// Decoding refuses larger images unless --max-pixels says otherwise: 2^31
// pixels, 2 GiB of 8-bit samples, beyond what any scan or photograph needs
// and below what a file of a few kilobytes can otherwise make a machine
// allocate.
constexpr uint64_t kDefaultMaxPixels = VEXA_DEFAULT_MAX_PIXELS;

struct Settings {
  Mode mode = Mode::kCompress;
  bool to_stdout = false;
  bool force = false;
  bool quiet = false;
  bool verbose = false;
  int threads = 0;  // -j, else VEXA_THREADS, else 0: the cores the process may use
  bool threads_given = false;
  int tile = 0;
  int iterations = VEXA_FROM_LEVEL;  // the level's own unless -I is given
  int effort = VEXA_EFFORT_DEFAULT;  // -1 .. -9; the default level otherwise
  std::string output;
  bool has_output = false;
  int format = VEXA_SOURCE_UNKNOWN;  // -d's output type (VEXA_SOURCE_PGM, _PNG or _PBM); unknown: the source's
  uint64_t max_pixels = kDefaultMaxPixels;  // 0: no limit but the machine's memory
  bool recursive = false;
  bool remove_input = false;
  std::string output_dir;  // --output-dir: outputs go there, under their own names
  std::string suffix = ".vxa";  // of compressed files
  // --shape and --dtype: the inputs are raw samples of a (planes, height,
  // width) stack, of that sample type (VEXA_META_RAW_* ; 0: not raw).
  int raw_type = 0;
  int64_t raw_planes = 0, raw_height = 0, raw_width = 0;
  std::vector<std::string> files;
};

inline constexpr const char* kSuffix = ".vxa";

void print_help();

// The settings of a command line; --help, --version and a usage error end
// the program here.
Settings parse_arguments(int argc, char** argv);
