// vexa: the archive tool. Compresses PGM and PNG gray images of any size to
// containers (FILE -> FILE.vxa), decompresses them back to the file type they
// came from, tests and lists them; the command line follows gzip and zstd.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/bit_io.h"
#include "common/failure.h"
#include "decoder/container_decode.h"
#include "decoder/decode.h"
#include "encoder/container_encode.h"
#include "encoder/encode.h"
#include "format/container.h"
#include "pgm.h"
#include "png_io.h"
#include "program_support.h"
#include "vexa_files.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { kCompress, kDecompress, kTest, kList };

struct Settings {
  Mode mode = Mode::kCompress;
  bool to_stdout = false;
  bool force = false;
  bool quiet = false;
  bool verbose = false;
  int threads = 0;
  int tile = 0;
  int iterations = 100;
  std::string output;
  bool has_output = false;
  std::vector<std::string> files;
};

const char* const kSuffix = ".vxa";

void print_help() {
  std::printf(
      "Usage: vexa [OPTION]... [FILE]...\n"
      "Compress gray PGM and PNG images losslessly: each FILE becomes FILE.vxa and\n"
      "is kept. With no FILE, or when FILE is -, read standard input.\n"
      "\n"
      "  -d, --decompress   decompress FILE.vxa to FILE, as the PGM or PNG it came from\n"
      "  -t, --test         decode fully and check every checksum; write nothing\n"
      "  -l, --list         list size, maxval, tiles, bytes, bits per pixel, parameters\n"
      "  -c, --stdout       write to standard output\n"
      "  -o FILE            write to FILE (one input); .png or .pgm chooses the type\n"
      "  -f, --force        overwrite existing outputs; write compressed data to a terminal\n"
      "  -k, --keep         keep the input (always done)\n"
      "  -j N, --threads=N  worker threads; 0 = all cores [0]\n"
      "      --tile=N       tile side, a multiple of 8 in 8..65528 [the most tiles\n"
      "                     of at least 2048 x 2048 pixels on average, else one]\n"
      "  -I N, --iterations=N\n"
      "                     iterations of each optimisation stage [100]; fewer is\n"
      "                     faster and a little larger\n"
      "  -q, --quiet        print nothing but errors\n"
      "  -v, --verbose      print the encoder's iterations and section report\n"
      "  -V, --version      print the version\n"
      "  -h, --help         print this help\n"
      "\n"
      "Decompression also reads the plain codestreams of encvexa (FILE.vx).\n"
      "Exit status: 0 when every file succeeded, 1 otherwise.\n");
}

[[noreturn]] void usage_error(const char* format, const std::string& what) {
  std::fprintf(stderr, "vexa: ");
  std::fprintf(stderr, format, what.c_str());
  std::fprintf(stderr, "\nTry 'vexa --help' for more information.\n");
  std::exit(1);
}

int number_argument(const std::string& option, const std::string& text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
    usage_error(("invalid value for " + option + ": '%s' (" + std::to_string(lo) + ".." + std::to_string(hi) + ")").c_str(),
                text);
  return static_cast<int>(v);
}

void set_tile(Settings* s, const std::string& text) {
  s->tile = number_argument("--tile", text, 8, vexa::kContainerMaxTileSide);
  if (s->tile % 8 != 0) usage_error("the tile side must be a multiple of 8: '%s'", text);
}

Settings parse_arguments(int argc, char** argv) {
  Settings s;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      s.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    auto next_value = [&](const std::string& option) -> std::string {
      if (i + 1 >= argc) usage_error("option %s needs a value", option);
      return argv[++i];
    };
    if (arg[1] == '-') {
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const bool inline_value = eq != std::string::npos;
      auto value = [&]() { return inline_value ? arg.substr(eq + 1) : next_value(name); };
      if (name == "--decompress" || name == "--uncompress") s.mode = Mode::kDecompress;
      else if (name == "--test") s.mode = Mode::kTest;
      else if (name == "--list") s.mode = Mode::kList;
      else if (name == "--stdout") s.to_stdout = true;
      else if (name == "--force") s.force = true;
      else if (name == "--keep") {}
      else if (name == "--quiet") s.quiet = true, s.verbose = false;
      else if (name == "--verbose") s.verbose = true, s.quiet = false;
      else if (name == "--threads") s.threads = number_argument("--threads", value(), 0, 4096);
      else if (name == "--tile") set_tile(&s, value());
      else if (name == "--iterations") s.iterations = number_argument("--iterations", value(), 1, 1000000);
      else if (name == "--output") s.output = value(), s.has_output = true;
      else if (name == "--version") {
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
    // A cluster of short options; one that takes a value takes the rest of
    // the cluster or the next argument.
    for (size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      auto value = [&]() {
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
        case 'k': break;
        case 'q': s.quiet = true, s.verbose = false; break;
        case 'v': s.verbose = true, s.quiet = false; break;
        case 'j': s.threads = number_argument("-j", value(), 0, 4096); break;
        case 'I': s.iterations = number_argument("-I", value(), 1, 1000000); break;
        case 'o': s.output = value(), s.has_output = true; break;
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
  if (s.files.empty()) s.files.push_back("-");
  if (s.has_output && s.files.size() > 1) usage_error("%s names one output: give one input file", "-o");
  if (s.has_output && (s.mode == Mode::kTest || s.mode == Mode::kList))
    usage_error("%s writes nothing with -t or -l", "-o");
  if (s.has_output && s.to_stdout) usage_error("%s and -c both name the output", "-o");
  return s;
}

std::string display_name(const std::string& name) { return name == "-" ? "(stdin)" : name; }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool ends_with_nocase(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
  return true;
}

// The progress bar on standard error: file, tiles done, bar, elapsed time.
struct ProgressBar {
  bool enabled = false;
  std::string label;
  int64_t done = 0;
  int64_t total = 1;
  Clock::time_point start;
  Clock::time_point last_draw;
  bool drawn = false;

  std::string label_prefix;  // "[2/5] " when there are several files
  void begin(const std::string& what) {
    label = label_prefix + what;
    done = 0;
    total = 1;
    start = Clock::now();
    last_draw = start - std::chrono::seconds(1);
    drawn = false;
  }
  void update(int64_t tiles_done, int64_t tiles, bool force = false) {
    done = tiles_done;
    total = tiles > 0 ? tiles : 1;
    if (!enabled) return;
    const Clock::time_point now = Clock::now();
    if (!force && now - last_draw < std::chrono::milliseconds(100)) return;
    last_draw = now;
    constexpr int kWidth = 24;
    const int filled = static_cast<int>(kWidth * done / total);
    const long elapsed = static_cast<long>(seconds_since(start));
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r\033[K%s  tile %lld/%lld [%s] %ld:%02ld", label.c_str(), static_cast<long long>(done),
                 static_cast<long long>(total), bar.c_str(), elapsed / 60, elapsed % 60);
    std::fflush(stderr);
    drawn = true;
  }
  void clear() {
    if (enabled && drawn) std::fputs("\r\033[K", stderr);
    drawn = false;
  }
};

struct Tool {
  Settings settings;
  ProgressBar bar;
  mode_t default_mode = 0644;

  // Encoder events: the bar counts finished tiles (each ends with its error
  // section); -v prints the iterations as encvexa does, tile by tile.
  int64_t tiles_done = 0;
  static int on_progress(void* user, const vexa_progress* p) {
    Tool* t = static_cast<Tool*>(user);
    const bool tiled = p->tile_count > 1;
    if (t->settings.verbose) {
      char prefix[48] = "";
      if (tiled) std::snprintf(prefix, sizeof prefix, "tile %u/%u: ", p->tile + 1, p->tile_count);
      print_progress_line(stderr, prefix, p);
    }
    if (p->event == VEXA_EVENT_SECTION && p->section == VEXA_SECTION_ERRORS) ++t->tiles_done;
    t->bar.update(t->tiles_done, p->tile_count, p->event == VEXA_EVENT_SECTION);
    return 0;
  }

  void print_report(const vexa_report& r, int64_t pixels) const {
    const uint64_t bits[] = {r.header_bits, r.class_map_bits, r.predictor_bits, r.threshold_bits, r.error_bits};
    for (int section = VEXA_SECTION_HEADER; section <= VEXA_SECTION_ERRORS; ++section)
      print_section_line(stderr, section, bits[section]);
    print_report_total(stderr, r.total_bits, pixels);
  }

  // Where an output goes: standard output, or a named file checked against
  // the rules before any work (it must not be the input; it must not exist
  // unless -f).
  struct Target {
    bool to_stdout = false;
    std::string name;
  };

  void check_target(const Target& target, const InputData& input, bool binary_to_terminal_refused) const {
    struct stat out;
    if (target.to_stdout) {
      if (binary_to_terminal_refused && !settings.force && ::isatty(STDOUT_FILENO))
        vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Compressed data not written to a terminal (use -f to force)!");
      if (input.is_file && ::fstat(STDOUT_FILENO, &out) == 0 && same_file(out, input.status))
        vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Standard output is the input file; not overwritten!");
      return;
    }
    if (::stat(target.name.c_str(), &out) == 0) {
      if (input.is_file && same_file(out, input.status))
        vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "%s is the input file; not overwritten!", target.name.c_str());
      if (!settings.force)
        vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "%s already exists; not overwritten (use -f)!", target.name.c_str());
    }
  }

  mode_t output_mode(const InputData& input) const {
    return input.is_file ? (input.status.st_mode & 0777) : default_mode;
  }

  // Writes through `write` to standard output or to the target, atomically.
  template <typename Write>
  void deliver(const Target& target, const InputData& input, Write write) {
    if (target.to_stdout) {
      write(stdout, "(stdout)");
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't write (stdout)!");
      return;
    }
    AtomicOutput out(target.name);
    write(out.stream(), target.name.c_str());
    out.commit(output_mode(input), settings.force);
  }

  void compress(const std::string& name) {
    const Clock::time_point start = Clock::now();
    Target target;
    target.to_stdout = settings.to_stdout || (name == "-" && !settings.has_output);
    target.name = settings.has_output ? settings.output : name + kSuffix;
    // Before waiting for input that would only be refused.
    check_target(target, InputData{}, true);
    InputData input = read_input(name);
    check_target(target, input, true);

    const uint8_t* data = input.bytes.data();
    const size_t size = input.bytes.size();
    GrayImage image;
    vexa_encode_options o;
    vexa_encode_options_init(&o);
    if (has_png_signature(data, size)) {
      PngImage png = read_png(data, size);
      image = std::move(png.image);
      o.source_type = VEXA_SOURCE_PNG;
      o.source_bit_depth = png.bit_depth;
    } else if (has_pgm_signature(data, size)) {
      image = parse_pgm(data, size);
      o.source_type = VEXA_SOURCE_PGM;
    } else if (vexa::looks_like_container(data, static_cast<int64_t>(size)) || (size >= 2 && data[0] == 'V' && data[1] == 'X')) {
      vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Already compressed by vexa!");
    } else {
      vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a PGM or PNG image!");
    }
    std::vector<uint8_t>().swap(input.bytes);

    o.format = VEXA_FORMAT_CONTAINER;
    o.max_iterations = settings.iterations;
    o.threads = settings.threads;
    o.tile_size = settings.tile;
    o.progress = on_progress;
    o.progress_user = this;
    const vexa::ImageView view = view_of(image);
    vexa::check_image(view);
    vexa::resolve_encode_options(o, static_cast<int64_t>(image.width) * image.height);
    vexa::ProgressSink sink;
    sink.fn = o.progress;
    sink.user = o.progress_user;
    vexa::OutStream stream;
    vexa_report report;
    tiles_done = 0;
    bar.begin(display_name(name));
    bar.update(0, 1, true);
    vexa::encode_container(view, o, sink, &stream, &report);
    bar.clear();
    deliver(target, input, [&](FILE* f, const char* out_name) {
      if (std::fwrite(stream.bytes.data(), 1, stream.bytes.size(), f) != stream.bytes.size())
        vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't write %s!", out_name);
    });
    const int64_t pixels = static_cast<int64_t>(image.width) * image.height;
    if (settings.verbose) print_report(report, pixels);
    if (!settings.quiet) {
      vexa_info info;
      vexa_read_info(stream.bytes.data(), stream.bytes.size(), &info);
      std::fprintf(stderr, "%s: %dx%d, %zu bytes, %.3f bits/pixel, %u tile%s, %.1f s%s%s\n", display_name(name).c_str(),
                   image.width, image.height, stream.bytes.size(),
                   8.0 * static_cast<double>(stream.bytes.size()) / static_cast<double>(pixels), info.tile_count,
                   info.tile_count == 1 ? "" : "s", seconds_since(start), target.to_stdout ? "" : " -> ",
                   target.to_stdout ? "" : target.name.c_str());
    }
  }

  // Decodes a container or codestream fully (checking every checksum of a
  // container) into an image; info receives what the header says.
  GrayImage decode(const std::vector<uint8_t>& bytes, vexa_info* info) {
    const uint8_t* data = bytes.data();
    const int64_t size = static_cast<int64_t>(bytes.size());
    *info = vexa::read_info(data, size);
    GrayImage image = create_image(static_cast<int32_t>(info->width), static_cast<int32_t>(info->height),
                                   static_cast<int32_t>(info->maxval));
    bar.update(0, info->tile_count, true);
    if (info->format == VEXA_FORMAT_CONTAINER) {
      vexa::decode_container(data, size, 0, settings.threads, buffer_of(&image),
                             [&](int64_t done, int64_t count) { bar.update(done, count, done == count); });
    } else {
      vexa::decode_codestream(data, size, 0, buffer_of(&image));
      bar.update(1, 1, true);
    }
    bar.clear();
    return image;
  }

  void decompress(const std::string& name) {
    const Clock::time_point start = Clock::now();
    InputData input = read_input(name);
    Target target;
    target.to_stdout = settings.to_stdout || (name == "-" && !settings.has_output);
    if (settings.has_output) {
      target.name = settings.output;
    } else if (!target.to_stdout) {
      if (ends_with(name, kSuffix)) {
        target.name = name.substr(0, name.size() - std::strlen(kSuffix));
      } else if (ends_with(name, ".vx")) {
        target.name = name.substr(0, name.size() - 3);
      } else {
        vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Unknown suffix, expected %s (name the output with -o, or use -c)!", kSuffix);
      }
      if (target.name.empty() || target.name.back() == '/')
        vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "No name left once the suffix is removed (use -o)!");
    }
    check_target(target, input, false);

    bar.begin(display_name(name));
    vexa_info info;
    const GrayImage image = decode(input.bytes, &info);
    bool png = info.source_type == VEXA_SOURCE_PNG;
    if (settings.has_output && ends_with_nocase(target.name, ".png")) png = true;
    if (settings.has_output && ends_with_nocase(target.name, ".pgm")) png = false;
    // The recorded depth, unless the samples need more (never from the encoder).
    int32_t depth = png_depth_for(image.maxval);
    if (info.source_type == VEXA_SOURCE_PNG && info.source_bit_depth > depth) depth = info.source_bit_depth;
    deliver(target, input, [&](FILE* f, const char* out_name) {
      if (png) {
        write_png(f, out_name, image, depth);
      } else {
        write_pgm(f, out_name, image);
      }
    });
    if (!settings.quiet)
      std::fprintf(stderr, "%s: %ux%u, %s, %.1f s%s%s\n", display_name(name).c_str(), info.width, info.height,
                   png ? "PNG" : "PGM", seconds_since(start), target.to_stdout ? "" : " -> ",
                   target.to_stdout ? "" : target.name.c_str());
  }

  void test(const std::string& name) {
    const InputData input = read_input(name);
    bar.begin(display_name(name));
    vexa_info info;
    decode(input.bytes, &info);
    if (!settings.quiet)
      std::fprintf(stderr, "%s: OK%s\n", display_name(name).c_str(),
                   info.format == VEXA_FORMAT_CONTAINER ? "" : " (a plain codestream: decodes, has no checksums)");
  }

  bool list_header_printed = false;
  void list(const std::string& name) {
    const InputData input = read_input(name);
    const int64_t size = static_cast<int64_t>(input.bytes.size());
    const vexa_info info = vexa::read_info(input.bytes.data(), size);
    if (!list_header_printed) {
      std::printf("%-13s %6s %6s %5s %11s %8s %3s %3s %2s %3s %3s %-7s %-8s %-6s %s\n", "size", "maxval", "tiles",
                  "tile", "bytes", "bits/px", "M", "K", "P", "V", "A", "coder", "blocks", "source", "file");
      list_header_printed = true;
    }
    const std::string dims = std::to_string(info.width) + "x" + std::to_string(info.height);
    const double bpp = 8.0 * static_cast<double>(size) / (static_cast<double>(info.width) * info.height);
    const char* source = info.format == VEXA_FORMAT_CODESTREAM ? "-"
                         : info.source_type == VEXA_SOURCE_PNG ? "PNG"
                         : info.source_type == VEXA_SOURCE_PGM ? "PGM"
                                                               : "?";
    std::string source_text = source;
    if (info.source_type == VEXA_SOURCE_PNG) source_text += " " + std::to_string(info.source_bit_depth);
    const std::string tile = info.format == VEXA_FORMAT_CONTAINER ? std::to_string(info.tile_size) : "-";
    std::printf("%-13s %6u %6u %5s %11lld %8.4f %3d %3d %2d %3d %3d %-7s %-8s %-6s %s\n", dims.c_str(), info.maxval,
                info.tile_count, tile.c_str(), static_cast<long long>(size), bpp, info.classes, info.order,
                info.precision, info.models, info.accuracy, info.huffman ? "huffman" : "range",
                info.fixed_blocks ? "fixed" : "quadtree", source_text.c_str(), display_name(name).c_str());
  }

  bool run_one(const std::string& name, size_t index) {
    const size_t count = settings.files.size();
    bar.label_prefix = count > 1 ? "[" + std::to_string(index + 1) + "/" + std::to_string(count) + "] " : "";
    try {
      if (name == "-" && settings.mode != Mode::kCompress && !settings.force && ::isatty(STDIN_FILENO))
        vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Compressed data not read from a terminal (use -f to force)!");
      switch (settings.mode) {
        case Mode::kCompress: compress(name); break;
        case Mode::kDecompress: decompress(name); break;
        case Mode::kTest: test(name); break;
        case Mode::kList: list(name); break;
      }
      return true;
    } catch (const vexa::Error& e) {
      bar.clear();
      std::fprintf(stderr, "vexa: %s: %s\n", display_name(name).c_str(), e.detail.c_str());
    } catch (const std::bad_alloc&) {
      bar.clear();
      std::fprintf(stderr, "vexa: %s: Can't allocate memory!\n", display_name(name).c_str());
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Tool tool;
  tool.settings = parse_arguments(argc, argv);
  tool.bar.enabled = !tool.settings.quiet && !tool.settings.verbose && ::isatty(STDERR_FILENO);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  tool.default_mode = 0666 & ~mask;
  install_cleanup_handlers();
  bool ok = true;
  for (size_t i = 0; i < tool.settings.files.size(); ++i) ok = tool.run_one(tool.settings.files[i], i) && ok;
  return ok ? 0 : 1;
}
