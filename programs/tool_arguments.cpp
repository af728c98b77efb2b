/*
 * Turns the argument vector into one settled Settings value, or ends the process. The arguments
 * are walked once from left to right, so a later option overrides an earlier one that sets the
 * same field, and words that are not options collect as input names. Small helpers convert and
 * range-check values during the walk. Combinations are judged only after it, when the order of the
 * options no longer matters, and the defaults that depend on what was absent (standard input, the
 * thread count) are filled in there too. Bad input leaves through one function, which prints to
 * standard error and exits with status 1.
 */
#include "tool_arguments.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "program_support.h"

// The whole text is printf's format string, so a percent sign added to it has to be written twice.
// The function returns; its callers here then exit with status 0.
void print_help() {
  std::printf(
      "Usage: vexa [OPTION]... [FILE]...\n"
      "Compress gray and colour PGM, PBM, PPM, PAM and PNG images losslessly: each\n"
      "FILE becomes FILE.vxa and is kept. With no FILE, or when FILE is -, read\n"
      "standard input. A PGM or PBM file of several images of one size (pages, as\n"
      "netpbm writes a stack of slices) is one archive of them all, restored as the\n"
      "same file.\n"
      "\n"
      "  -d, --decompress   decompress FILE.vxa to FILE, as the PGM, PBM, PPM, PAM or\n"
      "                     PNG it came from (FILE.vx of encvexa to FILE.pgm)\n"
      "  -t, --test         decode fully and check every checksum; write nothing\n"
      "  -l, --list         list size, maxval, tiles, bytes, bits per pixel, parameters,\n"
      "                     the pages of a stack or the channels of a colour image,\n"
      "                     and a line of totals for several files\n"
      "  -c, --stdout       write to standard output (one input when compressing)\n"
      "      --output-dir=DIR  write the outputs into DIR, under their own names\n"
      "  -S, --suffix=SUF   compress to FILE.SUF, decompress FILE.SUF [.vxa]\n"
      "  -o FILE            write to FILE (one input); when decompressing, its\n"
      "                     extension .pgm, .png or .pbm chooses the type (another\n"
      "                     extension needs --format; a stack is written as .pgm\n"
      "                     or .pbm pages)\n"
      "      --format=TYPE  decompress to pgm, png or pbm (maxval 1 only) whatever\n"
      "                     the source was [the source's type]\n"
      "      --shape=[ZxHxW|HxW]  compress raw samples, Z slices of H rows of W, as a\n"
      "                     stack (restored as the same raw file)\n"
      "      --dtype=TYPE   the raw samples: u8, u16le or u16be [u8]\n"
      "      --max-pixels=N refuse to compress, decompress or test an image of\n"
      "                     more than N pixels; 0 = no limit but the machine's\n"
      "                     memory [2147483648]\n"
      "  -r, --recursive    compress the images in the folders given, and in theirs\n"
      "                     (-d, -t, -l: their .vxa and .vx files); symbolic links\n"
      "                     found inside are not followed\n"
      "      --rm           remove each input once its output is written and checked\n"
      "  -f, --force        overwrite existing outputs; write compressed data to a terminal\n"
      "  -k, --keep         keep the input (the default)\n"
      "  -j N, -T N, --threads=N\n"
      "                     worker threads; 0 = the cores this process may use\n"
      "                     (its CPU affinity and CPU quota) [VEXA_THREADS, else 0]\n"
      "      --tile=N       tile side, a multiple of 8 in 8..65528 [the most tiles\n"
      "                     of at least 2048 x 2048 pixels on average, else one]\n"
      "  -1 .. -9           effort: -1 fastest .. -9 smallest [5]; each level\n"
      "                     is smaller on average than the one below it and\n"
      "                     takes longer\n"
      "      --fast, --best  the same as -1 and -9\n"
      "  -I N, --iterations=N\n"
      "                     iterations of each optimisation stage, in place of\n"
      "                     the level's; fewer is faster and a little larger\n"
      "  -q, --quiet        print nothing but errors\n"
      "  -v, --verbose      print the encoder's iterations and section report\n"
      "  -V, --version      print the version\n"
      "  -h, --help         print this help\n"
      "\n"
      "-r skips files that are not images or are compressed already (.vxa, .vx).\n"
      "--rm never removes an input whose output went to standard output, nor one\n"
      "whose metadata the output cannot keep. Outputs take their input's mode and\n"
      "modification time.\n"
      "Exit status: 0 when every file succeeded, 1 otherwise.\n");
}

namespace {

// The format must hold exactly one %s, which receives what. User text goes in as what and not into
// the format, so a percent sign typed on the command line is printed as it stands. Being noreturn
// lets it end a function that returns a value and lets checks go on without an else.
[[noreturn]] void usage_error(const char* format, const std::string& what) {
  std::fprintf(stderr, "vexa: ");
  std::fprintf(stderr, format, what.c_str());
  std::fprintf(stderr, "\nTry 'vexa --help' for more information.\n");
  std::exit(1);
}

// Both bounds are inclusive and have to fit in an int, which keeps the narrowing at the end
// lossless. They also appear in the message.
int number_argument(const std::string& option, const std::string& text, long lo, long hi) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number. For 12k, end stops at the k and the value is refused. Empty
  // text needs its own test: strtol returns 0 for it with end on the terminator, and 0 is within
  // the range of --threads.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
    usage_error(("invalid value for " + option + ": '%s' (" + std::to_string(lo) + ".." + std::to_string(hi) + ")").c_str(),
                text);
  return static_cast<int>(v);
}

uint64_t count_argument(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the value, so -1 would become 2^64 - 1, in effect no
  // limit. Requiring a digit first rules that out, and leading blanks and a plus sign with it.
  // errno catches 2^64 and above.
  if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0)
    usage_error(("invalid value for " + option + ": '%s' (a count of pixels, 0 for no limit)").c_str(), text);
  return v;
}

int format_argument(const std::string& text) {
  std::string lower = text;
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be;
  // hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "pgm") return VEXA_SOURCE_PGM;
  if (lower == "png") return VEXA_SOURCE_PNG;
  if (lower == "pbm") return VEXA_SOURCE_PBM;
  usage_error("invalid value for --format: '%s' (pgm, png or pbm)", text);
}

void set_suffix(Settings* s, const std::string& text) {
  // An empty suffix would leave a compressed name equal to its input's, and a slash would lead
  // into another folder. The text is stored as given; no dot is added here.
  if (text.empty() || text.find('/') != std::string::npos)
    usage_error("invalid value for --suffix: '%s' (a name's ending, such as .vxa)", text);
  s->suffix = text;
}

// --shape ZxHxW or HxW: each side 1..2^31 - 1.
void set_shape(Settings* s, const std::string& text) {
  // For 40x512x512 the loop stores the three sides while at moves through 0, 3 and 7 to 10, the
  // length of the text. For 40x512a it stops with at on the a, short of the end, and the check
  // below refuses it.
  int64_t sides[3] = {0, 0, 0};
  int count = 0;
  size_t at = 0;
  while (count < 3) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Ten digits are enough for 2^31 - 1 and few enough that stoll cannot overflow and throw; the
    // exact upper bound is tested after the loop.
    if (end == at || end - at > 10) break;
    sides[count++] = std::stoll(text.substr(at, end - at));
    if (end == text.size() || text[end] != 'x') {
      at = end;
      break;
    }
    at = end + 1;
  }
  // With two sides given, sides[2] is still 0, so its lower bound is tested only when count is 3.
  const bool bad = at != text.size() || count < 2 || sides[0] < 1 || sides[1] < 1 || (count == 3 && sides[2] < 1) ||
                   sides[0] > INT32_MAX || sides[1] > INT32_MAX || sides[2] > INT32_MAX;
  if (bad) usage_error("invalid value for --shape: '%s' (slices x height x width, or height x width: 40x512x512)", text);
  // Counting back from the last side serves both forms: 40x512x256 gives 40 planes, height
  // sides[1] = 512 and width sides[2] = 256, while 512x256 gives one plane, height sides[0] and
  // width sides[1].
  s->raw_planes = count == 3 ? sides[0] : 1;
  s->raw_height = sides[count - 2];
  s->raw_width = sides[count - 1];
  // A raw type other than 0 marks the inputs as raw samples, so a shape alone has to set one.
  if (s->raw_type == 0) s->raw_type = VEXA_META_RAW_U8;
}

// Replaces the u8 that set_shape chose by default. Unlike --format, the spelling has to match
// exactly: U8 is refused.
void set_dtype(Settings* s, const std::string& text) {
  if (text == "u8" || text == "uint8") s->raw_type = VEXA_META_RAW_U8;
  else if (text == "u16le" || text == "<u2") s->raw_type = VEXA_META_RAW_U16LE;
  else if (text == "u16be" || text == ">u2") s->raw_type = VEXA_META_RAW_U16BE;
  else usage_error("invalid value for --dtype: '%s' (u8, u16le or u16be)", text);
}

// The lower bound of 8 keeps 0 out, so a tile of 0 in the settings still means that no side was
// asked for. A side of 20 is in range but leaves 4 when divided by 8, and is refused.
void set_tile(Settings* s, const std::string& text) {
  s->tile = number_argument("--tile", text, 8, VEXA_CONTAINER_MAX_TILE_SIDE);
  if (s->tile % 8 != 0) usage_error("the tile side must be a multiple of 8: '%s'", text);
}

}  // namespace

Settings parse_arguments(int argc, char** argv) {
  Settings s;
  std::string dtype;  // --dtype, taken once --shape is known
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // After -- each argument is a name, so a file called -d can be given. An empty argument counts
    // as a name too.
    if (options_done || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      s.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // Advances the outer loop's i, so the value is not read again as an argument of its own. It is
    // taken as it stands, even when it begins with a dash.
    auto next_value = [&](const std::string& option) -> std::string {
      if (i + 1 >= argc) usage_error("option %s needs a value", option);
      return argv[++i];
    };
    if (arg[1] == '-') {
      // Only the first = splits, so --output=a=b names a=b, and --output= gives an empty value
      // instead of taking the next argument. Call value() once per option: without an = each call
      // uses up another argument.
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const bool inline_value = eq != std::string::npos;
      auto value = [&]() { return inline_value ? arg.substr(eq + 1) : next_value(name); };
      if (name == "--decompress" || name == "--uncompress") s.mode = Mode::kDecompress;
      else if (name == "--test") s.mode = Mode::kTest;
      else if (name == "--list") s.mode = Mode::kList;
      else if (name == "--stdout") s.to_stdout = true;
      else if (name == "--force") s.force = true;
      else if (name == "--keep") s.remove_input = false;
      else if (name == "--rm") s.remove_input = true;
      else if (name == "--recursive") s.recursive = true;
      else if (name == "--format") s.format = format_argument(value());
      else if (name == "--max-pixels") s.max_pixels = count_argument("--max-pixels", value());
      else if (name == "--quiet") s.quiet = true, s.verbose = false;
      else if (name == "--verbose") s.verbose = true, s.quiet = false;
      else if (name == "--threads") s.threads = number_argument("--threads", value(), 0, 4096), s.threads_given = true;
      else if (name == "--output-dir") s.output_dir = value();
      else if (name == "--suffix") set_suffix(&s, value());
      else if (name == "--tile") set_tile(&s, value());
      else if (name == "--shape") set_shape(&s, value());
      else if (name == "--dtype") dtype = value();
      else if (name == "--iterations") s.iterations = number_argument("--iterations", value(), 1, 1000000);
      else if (name == "--output") s.output = value(), s.has_output = true;
      else if (name == "--fast") s.effort = VEXA_EFFORT_FASTEST;
      else if (name == "--best") s.effort = VEXA_EFFORT_SMALLEST;
      else if (name == "--version") {
        // Acts as soon as it is reached: what follows on the command line is not looked at, and
        // the checks on combinations do not run.
        std::printf("vexa %d.%d.%d\n", VEXA_VERSION_MAJOR, VEXA_VERSION_MINOR, VEXA_VERSION_PATCH);
        std::exit(0);
      } else if (name == "--help") {
        print_help();
        std::exit(0);
      } else {
        usage_error("unknown option '%s'", arg);
      }
      continue;
    }
    // -10 and beyond: a level that does not exist, not -1 and an unknown -0.
    if (arg.size() > 2 && arg.find_first_not_of("0123456789", 1) == std::string::npos)
      usage_error("unknown option '%s': the effort levels are -1 (fastest) .. -9 (smallest)", arg);
    // A cluster of short options; one that takes a value takes the rest of
    // the cluster or the next argument.
    for (size_t k = 1; k < arg.size(); ++k) {
      // A copy, because value() moves k to the end of the cluster while the option's letter is
      // still needed for messages.
      const char c = arg[k];
      auto value = [&]() {
        // In -dj4 the d sets the mode and j takes the 4; in -dj 4 the rest is empty and the next
        // argument is taken. Moving k to the end stops the loop, so the digits of a value are not
        // read again as effort levels.
        const std::string rest = arg.substr(k + 1);
        k = arg.size();
        return rest.empty() ? next_value(std::string("-") + c) : rest;
      };
      switch (c) {
        case 'd': s.mode = Mode::kDecompress; break;
        case 't': s.mode = Mode::kTest; break;
        case 'l': s.mode = Mode::kList; break;
        case 'c': s.to_stdout = true; break;
        case 'f': s.force = true; break;
        case 'k': s.remove_input = false; break;
        case 'r': s.recursive = true; break;
        case 'q': s.quiet = true, s.verbose = false; break;
        case 'v': s.verbose = true, s.quiet = false; break;
        case 'j':
        case 'T': s.threads = number_argument(std::string("-") + c, value(), 0, 4096), s.threads_given = true; break;
        case 'S': set_suffix(&s, value()); break;
        case 'I': s.iterations = number_argument("-I", value(), 1, 1000000); break;
        case 'o': s.output = value(), s.has_output = true; break;
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
          // The digit's own value: '7' - '0' is 7. There is no case for 0, so -0 ends as an
          // unknown option.
          s.effort = c - '0';
          break;
        case 'V':
          std::printf("vexa %d.%d.%d\n", VEXA_VERSION_MAJOR, VEXA_VERSION_MINOR, VEXA_VERSION_PATCH);
          std::exit(0);
        case 'h':
          print_help();
          std::exit(0);
        default: usage_error("unknown option '%s'", std::string("-") + c);
      }
    }
  }
  // Without names the program would sit waiting for image data typed at a terminal. -f lets that
  // through, and so does naming - explicitly, since files is then not empty.
  if (s.files.empty() && !s.force && ::isatty(STDIN_FILENO))
    usage_error("%s", s.mode == Mode::kCompress ? "no image given (name PGM, PBM or PNG files, or pipe one in)"
                                                : "no compressed file given (name .vxa files, or pipe one in)");
  // From here on files has at least one entry, so -o without a name passes the check for a single
  // input.
  if (s.files.empty()) s.files.push_back("-");
  // -j 0 is a valid request, so threads alone cannot show whether the option was given; the flag
  // keeps an explicit 0 from being replaced by the environment's value.
  if (!s.threads_given) s.threads = threads_from_environment();
  if (!s.output_dir.empty() && (s.has_output || s.to_stdout))
    usage_error("%s places outputs named after their inputs: not with -o or -c", "--output-dir");
  if (!s.output_dir.empty() && (s.mode == Mode::kTest || s.mode == Mode::kList))
    usage_error("%s writes nothing with -t or -l", "--output-dir");
  if (s.has_output && s.files.size() > 1) usage_error("%s names one output: give one input file", "-o");
  if (s.has_output && (s.mode == Mode::kTest || s.mode == Mode::kList))
    usage_error("%s writes nothing with -t or -l", "-o");
  if (s.has_output && s.to_stdout) usage_error("%s and -c both name the output", "-o");
  if (s.has_output && s.recursive) usage_error("%s names one output: it does not go with -r", "-o");
  // Containers one after the other are no container: -t would refuse them.
  if (s.mode == Mode::kCompress && s.to_stdout && (s.files.size() > 1 || s.recursive))
    usage_error("%s would write several compressed files to standard output as one that can't be read back; "
                "compress them one at a time", "-c");
  if (s.format != VEXA_SOURCE_UNKNOWN && s.mode != Mode::kDecompress)
    usage_error("%s chooses the type that -d writes", "--format");
  // Tests the final state of the flag: --rm followed by -k passes, because -k has cleared it.
  if (s.remove_input && s.to_stdout)
    usage_error("%s removes inputs only once their outputs are files: not with -c", "--rm");
  if (s.remove_input && (s.mode == Mode::kTest || s.mode == Mode::kList))
    usage_error("%s goes with compressing or -d only", "--rm");
  // The type is still 0 here unless --shape was given, because --dtype was only held as text
  // during the walk. Setting it at once would hide a missing --shape, and a --dtype placed before
  // --shape could not be told from a lone one.
  if (!dtype.empty() && s.raw_type == 0) usage_error("%s describes the raw samples of --shape: give both", "--dtype");
  if (!dtype.empty()) set_dtype(&s, dtype);
  // Covers --dtype as well, which cannot get this far without --shape.
  if (s.raw_type != 0 && (s.mode != Mode::kCompress || s.recursive))
    usage_error("%s compresses the raw files named: not with -d, -t, -l or -r", "--shape");
  return s;
}
