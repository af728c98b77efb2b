#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "colour_io.h"
#include "folder_walk.h"
#include "metadata.h"
// Still reaching inside the library: the container's layout and metadata
// section, and -t tile by tile.
#include "pgm.h"
#include "png_io.h"
#include "progress_bar.h"
#include "program_support.h"
#include "vexa_files.h"

namespace {

// The bits of a maxval: 12 for 4095.
int32_t bits_of(int32_t maxval) {
  int32_t bits = 0;
  while ((maxval >> bits) != 0) ++bits;
  return bits;
}

// The significant bits of a 16-bit PNG's samples that a container records
// as shifted or scaled: the depth recorded (version 4), or the bits of maxval
// with the depth 16 of earlier versions.
int32_t significant_bits(const vexa_info& info) {
  return info.source_bit_depth < 16 ? info.source_bit_depth : bits_of(static_cast<int32_t>(info.maxval));
}

struct Tool {
  Settings settings;
  ProgressBar bar;
  mode_t default_mode = 0644;
  // Where a file's messages go: standard error, or a file's own buffer
  // while files are coded side by side.
  FILE* messages = stderr;

  // Encoder events: the bar counts finished tiles (each ends with its error
  // section) and moves with each tile's stages and iterations; -v prints the
  // iterations as encvexa does, tile by tile.
  int64_t tiles_done = 0;
  std::vector<double> tile_parts;  // of each tile's work done, by its events
  double parts_done = 0;           // their sum
  static int on_progress(void* user, const vexa_progress* p) {
    Tool* t = static_cast<Tool*>(user);
    const bool tiled = p->tile_count > 1;
    if (t->settings.verbose) {
      char prefix[48] = "";
      if (tiled) std::snprintf(prefix, sizeof prefix, "tile %u/%u: ", p->tile + 1, p->tile_count);
      print_progress_line(stderr, prefix, p);
    }
    if (p->event == VEXA_EVENT_SECTION && p->section == VEXA_SECTION_ERRORS) ++t->tiles_done;
    if (t->tile_parts.size() != p->tile_count) t->tile_parts.assign(p->tile_count, 0.0), t->parts_done = 0;
    if (p->tile < t->tile_parts.size()) {
      // The sum kept as it goes: an image of thousands of tiles sends
      // thousands of events.
      double& part = t->tile_parts[p->tile];
      const double now = std::max(part, encode_part_done(p));
      t->parts_done += now - part;
      part = now;
      t->bar.fraction = t->parts_done / static_cast<double>(p->tile_count);
    }
    t->bar.update(t->tiles_done, p->tile_count, p->event == VEXA_EVENT_SECTION);
    return 0;
  }

  // How much of a tile's encode an event marks. A tile runs its first
  // stage's iterations, then its second stage's, within the limits its level
  // sets. Measured on the corpus, a second-stage iteration (the block search)
  // costs about four first-stage ones, and the second stage mostly ends at
  // its first iteration without a gain, after about four; writing the file
  // takes the last few percent. A stage that ends sooner makes the bar jump
  // ahead, never back.
  static double encode_part_done(const vexa_progress* p) {
    constexpr double kSearch = 0.97, kSecondCost = 4, kSecondRuns = 4;
    if (p->event == VEXA_EVENT_SECTION && p->section == VEXA_SECTION_ERRORS) return 1.0;
    if (p->event != VEXA_EVENT_ITERATION) return p->event == VEXA_EVENT_FIRST_STAGE_END ? 0 : kSearch;
    const double first = std::max(1, p->first_stage_iterations);
    const double second = kSecondCost * std::min<double>(kSecondRuns, std::max(0, p->second_stage_iterations));
    const double done = p->stage == 1 ? p->iteration + 1 : first + kSecondCost * (p->iteration + 1);
    return kSearch * std::min(1.0, done / (first + second));
  }

  void print_report(const vexa_report& r, int64_t pixels) const {
    const uint64_t bits[] = {r.header_bits, r.class_map_bits, r.predictor_bits, r.threshold_bits, r.error_bits};
    for (int section = VEXA_SECTION_HEADER; section <= VEXA_SECTION_ERRORS; ++section)
      print_section_line(messages, section, bits[section]);
    print_report_total(messages, r.total_bits, pixels);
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
        fail(VEXA_ERROR_INVALID_ARGUMENT, "Compressed data not written to a terminal (use -f to force)!");
      if (input.is_file && ::fstat(STDOUT_FILENO, &out) == 0 && same_file(out, input.status))
        fail(VEXA_ERROR_INVALID_ARGUMENT, "Standard output is the input file; not overwritten!");
      return;
    }
    // A symbolic link is never replaced: refused before any work is done.
    if (::lstat(target.name.c_str(), &out) == 0 && S_ISLNK(out.st_mode))
      fail(VEXA_ERROR_INVALID_ARGUMENT, "%s is a symbolic link; not overwritten!", target.name.c_str());
    if (::stat(target.name.c_str(), &out) == 0) {
      if (input.is_file && same_file(out, input.status))
        fail(VEXA_ERROR_INVALID_ARGUMENT, "%s is the input file; not overwritten!", target.name.c_str());
      // A device or FIFO is written in place, not replaced: no -f needed
      // (-o /dev/null).
      if (!settings.force && S_ISREG(out.st_mode))
        fail(VEXA_ERROR_INVALID_ARGUMENT, "%s already exists; not overwritten (use -f)!", target.name.c_str());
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
      errno = 0;
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail_write("(stdout)");
      return;
    }
    AtomicOutput out(target.name);
    write(out.stream(), target.name.c_str());
    errno = 0;  // what is still buffered fails here, with its reason
    if (std::fflush(out.stream()) != 0 || std::ferror(out.stream())) fail_write(target.name.c_str());
    out.commit(output_mode(input), settings.force);
  }

  // Removes the input once its output is in place (--rm): only a named
  // regular file, never when the output went to standard output. The
  // output's folder is synced first, so that no crash can leave neither
  // file; and only the very file that was read goes, with the contents that
  // were read (`checksum`, the CRC-32 of its bytes): a file rewritten or
  // replaced meanwhile is kept, and its change is not lost.
  // `keep`: the output cannot keep all its source had, and said so.
  void remove_input(const std::string& name, const InputData& input, uint32_t checksum, const Target& target,
                    const char* coded, bool keep = false) const {
    if (!settings.remove_input || target.to_stdout || !input.is_file || keep) return;
    if (!sync_folder_of(target.name))
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't sync the folder of %s: %s; input kept!", target.name.c_str(),
                 std::strerror(errno));
    wait_for_test_hook();
    if (!unchanged_since_read(name, input, checksum))
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Changed while it was %s (%s holds what was read); input kept!", coded,
                 target.name.c_str());
    if (::unlink(name.c_str()) != 0)
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't remove the input (the output %s is complete): %s!",
                 target.name.c_str(), std::strerror(errno));
    sync_folder_of(name);  // the removal made durable too; the output already is
  }

  // Whether `name` is still the file read as `input`: the same device and
  // inode, size, modification and change times, and bytes of that checksum.
  static bool unchanged_since_read(const std::string& name, const InputData& input, uint32_t checksum) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat now;
    struct stat named;
    const struct stat& then = input.status;
    bool same = ::fstat(fd, &now) == 0 && ::lstat(name.c_str(), &named) == 0 && same_file(now, named) &&
                same_file(now, then) && now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
                now.st_mtim.tv_nsec == then.st_mtim.tv_nsec && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
                now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
    uint32_t crc = 0;
    int64_t total = 0;
    std::vector<uint8_t> buffer(1 << 16);
    while (same) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) same = false;
      if (n <= 0) break;
      crc = crc32_of(crc, buffer.data(), static_cast<size_t>(n));
      total += n;
    }
    ::close(fd);
    return same && total == static_cast<int64_t>(then.st_size) && crc == checksum;
  }

  // A seam for the tests of --rm: with VEXA_TEST_BEFORE_REMOVE naming a
  // file, the tool creates it before the input's last check and waits (up
  // to a minute) until the test has removed it.
  static void wait_for_test_hook() {
    const char* marker = std::getenv("VEXA_TEST_BEFORE_REMOVE");
    if (marker == nullptr || *marker == '\0') return;
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    struct stat st;
    for (int i = 0; i < 6000 && ::stat(marker, &st) == 0; ++i) ::usleep(10000);
  }

  // The output's name: in --output-dir under the name's last part, else as it is.
  std::string placed(const std::string& name) const {
    if (settings.output_dir.empty()) return name;
    const size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return settings.output_dir + (settings.output_dir.back() == '/' ? "" : "/") + base;
  }

  // The output file takes its input's modification time (its mode it took
  // when it was written), as gzip and zstd do.
  static void keep_time(const InputData& input, const Target& target) {
    if (target.to_stdout || !input.is_file) return;
    struct stat out;
    if (::stat(target.name.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return;
    const struct timespec times[2] = {input.status.st_atim, input.status.st_mtim};
    ::utimensat(AT_FDCWD, target.name.c_str(), times, 0);
  }

  // Says what the output cannot keep of its source (before --rm, which then
  // keeps the input); returns whether something is lost.
  bool say_lost(const std::string& name, const std::string& lost, const char* output) const {
    if (lost.empty()) return false;
    if (!settings.quiet || settings.remove_input)
      std::fprintf(messages, "vexa: %s: the %s cannot keep %s%s\n", display_name(name).c_str(), output, lost.c_str(),
                   settings.remove_input ? "; the input is kept" : "");
    return true;
  }

  // Whether a colour PNG's pixels are all gray and opaque: then it is coded,
  // and restored, as the gray image read_png makes of it.
  static bool reduces_to_gray(const ColourImage& im) {
    const size_t pixels = static_cast<size_t>(im.width) * im.height;
    const int32_t c = im.channels;
    for (size_t i = 0; i < pixels; ++i) {
      const uint16_t* s = im.samples.data() + i * static_cast<size_t>(c);
      if (c >= 3 && (s[0] != s[1] || s[1] != s[2])) return false;
      if ((c == 2 || c == 4) && s[c - 1] != im.maxval) return false;
    }
    return true;
  }

  // What an archive cannot keep of a PNG's damaged chunks, beside what else it cannot.
  static std::string damaged_chunks_lost(const std::string& lost, const std::vector<std::string>& damaged) {
    if (damaged.empty()) return lost;
    std::string types;
    for (const std::string& t : damaged) types += (types.empty() ? "" : ", ") + t;
    return (lost.empty() ? "" : lost + ", ") + "the damaged PNG chunks " + types + " (their CRC does not match)";
  }

  // What an archive of a PNG file followed by bytes that are no part of it cannot keep.
  static std::string bytes_after_end_lost(size_t count) {
    return "the " + std::to_string(count) + (count == 1 ? " byte" : " bytes") + " after the PNG's end (IEND)";
  }

  // The container with a metadata section of the records (as it is when there are none).
  static void add_metadata(EncodedBytes* encoded, const SourceRecords& records) {
    if (records.empty()) return;
    const std::vector<uint8_t> items = metadata_of(records);
    EncodedBytes with;
    check_status(vexa_set_metadata(encoded->data, encoded->size, items.data(), items.size(), &with.data, &with.size));
    std::swap(encoded->data, with.data);
    std::swap(encoded->size, with.size);
  }

  // After an encode: the bar cleared, the records added, the container's info.
  vexa_info encoded_info(EncodedBytes* encoded, const SourceRecords& records) {
    bar.clear();
    add_metadata(encoded, records);
    vexa_info info;
    const vexa_status status = vexa_read_info(encoded->data, encoded->size, &info);
    if (status != VEXA_OK) fail(status, "The compressed file does not read back: %s!", vexa_status_string(status));
    return info;
  }

  // The archive delivered to its target, with its input's time; the input
  // removed (--rm) unless `keep`.
  void write_archive(const EncodedBytes& encoded, const std::string& name, const Target& target,
                     const InputData& input, uint32_t checksum, bool keep) {
    deliver(target, input, [&](FILE* f, const char* out_name) {
      errno = 0;
      if (std::fwrite(encoded.data, 1, encoded.size, f) != encoded.size) fail_write(out_name);
    });
    keep_time(input, target);
    remove_input(name, input, checksum, target, "compressed", keep);
  }

  // The settings' options for coding a container, the progress of its tiles
  // reset and the bar started.
  void begin_container_encode(vexa_encode_options* o, const std::string& name) {
    o->format = VEXA_FORMAT_CONTAINER;
    o->max_iterations = settings.iterations;
    o->effort = settings.effort;
    o->threads = settings.threads;
    o->tile_size = settings.tile;
    o->progress = on_progress;
    o->progress_user = this;
    tiles_done = 0;
    tile_parts.clear();
    parts_done = 0;
    bar.begin(display_name(name));
    bar.update(0, 1, true);
  }

  // An image of several channels (or a PAM of one): a container of its planes.
  void compress_channels(const std::string& name, Clock::time_point start, const Target& target,
                         const InputData& input, uint32_t checksum, ColourImage& image) {
    vexa_encode_options o;
    vexa_encode_options_init(&o);
    o.source_type = image.source_type;
    o.source_bit_depth = image.maxval > 255 ? bits_of(image.maxval) : 8;
    begin_container_encode(&o, name);
    vexa_report report;
    EncodedBytes encoded;
    const size_t channels = static_cast<size_t>(image.channels);
    // A palette PNG's own indices into its palette, so that each pixel keeps
    // its entry; other images as interleaved samples.
    const std::vector<uint16_t> palette = image.indices.empty() ? std::vector<uint16_t>() : palette_samples(image);
    const bool indexed = !palette.empty() && image.channels >= 3;
    if (indexed)
      check_status(vexa_encode_indexed(image.indices.data(), static_cast<size_t>(image.width), image.width,
                                       image.height, palette.data(), static_cast<uint32_t>(palette.size() / channels),
                                       static_cast<uint32_t>(image.channels), image.maxval, &o, &encoded.data,
                                       &encoded.size, &report));
    else if (image.maxval <= 255) {
      // An image of 8 bits from 8-bit samples, its 16-bit ones freed first.
      image.samples8.assign(image.samples.begin(), image.samples.end());
      std::vector<uint16_t>().swap(image.samples);
      check_status(vexa_encode_planes(image.samples8.data(), channels, static_cast<size_t>(image.width) * channels, 1,
                                      image.width, image.height, image.channels, image.maxval, &o, &encoded.data,
                                      &encoded.size, &report));
    } else
      check_status(vexa_encode_planes16(image.samples.data(), channels, static_cast<size_t>(image.width) * channels,
                                        1, image.width, image.height, image.channels, image.maxval, &o,
                                        &encoded.data, &encoded.size, &report));
    SourceRecords records;
    records.chunks = image.chunks;
    records.palette = image.palette;
    // Indices into the PNG's own palette: the tiles keep it, and the
    // metadata only says so.
    records.palette.in_tiles = indexed && !image.palette.empty();
    // An interlaced PNG's form; its colour type and depth are the image's own.
    if (image.interlaced) {
      const int32_t types[] = {0, 0, 4, 2, 6};
      const bool palette_png = !image.palette.empty();
      records.png_form = PngForm{palette_png ? 3 : types[image.channels], palette_png ? image.palette.bit_depth : image.bit_depth, 1};
    }
    const vexa_info info = encoded_info(&encoded, records);
    std::string lost;
    if (image.header_comments) lost = "the header's comments";
    if (image.bytes_after_end != 0) lost = bytes_after_end_lost(image.bytes_after_end);
    lost = damaged_chunks_lost(lost, image.damaged);
    const bool keep = say_lost(name, lost, "archive");
    if (settings.remove_input && !target.to_stdout && input.is_file && !keep) {
      const ColourImage back = decode_channels(encoded.data, encoded.size, info, false, !image.samples8.empty());
      if (back.samples != image.samples || back.samples8 != image.samples8)
        fail(VEXA_ERROR_INVALID_ARGUMENT, "The compressed file does not decode to the image; input kept!");
    }
    write_archive(encoded, name, target, input, checksum, keep);
    const int64_t pixels = static_cast<int64_t>(image.width) * image.height;
    if (settings.verbose) print_report(report, pixels);
    if (!settings.quiet) {
      std::fprintf(messages, "%s: %dx%d, %d channels, %zu bytes, %.3f bits/pixel, %u tile%s, %.1f s%s%s\n",
                   display_name(name).c_str(), image.width, image.height, image.channels, encoded.size,
                   8.0 * static_cast<double>(encoded.size) / static_cast<double>(pixels), info.tile_count,
                   info.tile_count == 1 ? "" : "s", seconds_since(start), target.to_stdout ? "" : " -> ",
                   target.to_stdout ? "" : target.name.c_str());
    }
  }

  // A palette PNG's archive whose tiles code indices into the PNG's own
  // palette: its indices, decoded as well, so that each pixel keeps its
  // entry when the palette repeats a colour.
  void take_own_indices(const uint8_t* data, size_t size, const vexa_info& info, ColourImage* image) {
    if ((image->source_type & VEXA_SOURCE_PALETTE) == 0 || image->palette.empty() || image->channels < 3) return;
    const std::vector<uint16_t> own = palette_samples(*image);
    std::vector<uint16_t> coded(static_cast<size_t>(VEXA_MAX_PALETTE_ENTRIES) * info.channels);
    uint32_t entries = 0;
    if (vexa_read_palette(data, size, coded.data(), &entries, nullptr, nullptr) != VEXA_OK || entries == 0) return;
    coded.resize(static_cast<size_t>(entries) * info.channels);
    if (coded != own) return;
    image->indices.resize(static_cast<size_t>(info.width) * info.height);
    run_planes_decode(data, size, info, true, [&](const vexa_decode_options* d) {
      return vexa_decode_indexed(data, size, d, image->indices.data(), info.width);
    });
  }

  // Decodes an image of several channels (or any image, as one of its
  // planes) into interleaved samples with the source records of its info;
  // `narrow`: an image of 8 bits into samples8.
  ColourImage decode_channels(const uint8_t* data, size_t size, const vexa_info& info, bool limited = true,
                              bool narrow = false) {
    if (limited) check_decoded_size(info);
    ColourImage im;
    im.width = static_cast<int32_t>(info.width);
    im.height = static_cast<int32_t>(info.height);
    im.channels = static_cast<int32_t>(info.channels);
    im.maxval = static_cast<int32_t>(info.maxval);
    im.source_type = info.format == VEXA_FORMAT_CONTAINER ? info.source_type : VEXA_SOURCE_UNKNOWN;
    const size_t count = static_cast<size_t>(info.width) * info.height * info.channels;
    const size_t stride = static_cast<size_t>(info.width) * info.channels;
    if (narrow && info.maxval <= 255) {
      im.samples8.resize(count);
      run_planes_decode(data, size, info, limited, [&](const vexa_decode_options* d) {
        return vexa_decode_channels(data, size, d, im.samples8.data(), stride);
      });
      return im;
    }
    im.samples.resize(count);
    run_planes_decode(data, size, info, limited, [&](const vexa_decode_options* d) {
      return vexa_decode_channels16(data, size, d, im.samples.data(), stride);
    });
    return im;
  }

  // A decode of an image of several planes (`decode` given the options: the
  // threads, and the --max-pixels limit when `limited`), the bar around it; a
  // failure ends with the library's own message for the status, as the gray
  // path gives it.
  template <typename Decode>
  void run_planes_decode(const uint8_t* data, size_t size, const vexa_info& info, bool limited, Decode decode) {
    vexa_decode_options d;
    vexa_decode_options_init(&d);
    d.threads = decode_threads(info);
    d.max_pixels = limited ? settings.max_pixels : 0;
    bar.update(0, 1, true);
    const vexa_status status = decode(&d);
    bar.update(1, 1, true);
    bar.clear();
    if (status != VEXA_OK) {
      vexa_info again;
      check_status(vexa_read_info(data, size, &again));
      fail(status, "%s!", status == VEXA_ERROR_CORRUPT_DATA ? "Data is corrupted" : vexa_status_string(status));
    }
  }

  // -d of an image of several channels: a PNG as it came (a palette one as
  // a palette PNG), a PPM or PAM as it came, or what -o or --format asks.
  void decompress_channels(const std::string& name, Clock::time_point start, const InputData& input,
                           const Target& target, const vexa_info& info) {
    bar.begin(display_name(name));
    // The form written, known before the decode: a PPM or PAM of 8 bits is
    // decoded into 8-bit samples, half the memory.
    int source_type = info.format == VEXA_FORMAT_CONTAINER ? info.source_type : VEXA_SOURCE_UNKNOWN;
    int base = source_type & 3;
    if (settings.has_output) {
      if (ends_with_nocase(target.name, ".png")) base = VEXA_SOURCE_PNG;
      if (ends_with_nocase(target.name, ".ppm") || ends_with_nocase(target.name, ".pam") ||
          ends_with_nocase(target.name, ".pnm"))
        base = VEXA_SOURCE_PGM;
      if (ends_with_nocase(target.name, ".pam")) source_type |= VEXA_SOURCE_PAM;
      if (ends_with_nocase(target.name, ".pgm") || ends_with_nocase(target.name, ".pbm"))
        fail(VEXA_ERROR_INVALID_ARGUMENT, "%s: an image of %u channels is written as .png, .ppm or .pam!",
                   target.name.c_str(), info.channels);
    }
    if (settings.format == VEXA_SOURCE_PNG) base = VEXA_SOURCE_PNG;
    if (settings.format == VEXA_SOURCE_PGM) base = VEXA_SOURCE_PGM;
    if (settings.format == VEXA_SOURCE_PBM)
      fail(VEXA_ERROR_INVALID_ARGUMENT, "An image of %u channels is not a PBM!", info.channels);
    if (base != VEXA_SOURCE_PGM) base = VEXA_SOURCE_PNG;
    if (base == VEXA_SOURCE_PNG && info.channels > 4)
      fail(VEXA_ERROR_INVALID_ARGUMENT, "A PNG holds at most 4 channels, and this image has %u!", info.channels);
    ColourImage image = decode_channels(data_of(input.bytes), input.bytes.size(), info, true, base == VEXA_SOURCE_PGM);
    image.source_type = source_type;
    if (base == VEXA_SOURCE_PGM && (image.source_type & 3) != VEXA_SOURCE_PGM)
      image.source_type = VEXA_SOURCE_PGM | (image.source_type & VEXA_SOURCE_PAM);
    SourceRecords records = records_of_file(input.bytes);
    const bool keep = say_lost(name, records_lost_by(records, base), base == VEXA_SOURCE_PNG ? "PNG" : "PPM or PAM");
    image.chunks = std::move(records.chunks);
    image.palette = std::move(records.palette);
    if (base == VEXA_SOURCE_PNG) take_own_indices(data_of(input.bytes), input.bytes.size(), info, &image);
    image.interlaced = records.png_form.interlace != 0;
    deliver(target, input, [&](FILE* f, const char* out_name) {
      if (base == VEXA_SOURCE_PNG)
        write_colour_png(f, out_name, image);
      else
        write_colour_netpbm(f, out_name, image);
    });
    keep_time(input, target);
    remove_input(name, input,
                 settings.remove_input ? crc32_of(0, input.bytes.data(), input.bytes.size()) : 0, target,
                 "decompressed", keep);
    const bool pam = (image.source_type & VEXA_SOURCE_PAM) != 0 || image.channels != 3;
    const char* label = base == VEXA_SOURCE_PNG ? ((image.source_type & VEXA_SOURCE_PALETTE) != 0 ? "palette PNG" : "PNG")
                        : pam ? "PAM" : (image.source_type & VEXA_SOURCE_PLAIN) != 0 ? "plain PPM" : "PPM";
    if (!settings.quiet)
      std::fprintf(messages, "%s: %ux%u, %u channels, %s, %.1f s%s%s\n", display_name(name).c_str(), info.width,
                   info.height, info.channels, label, seconds_since(start), target.to_stdout ? "" : " -> ",
                   target.to_stdout ? "" : target.name.c_str());
  }

  // The pages of a multi-image PGM or PBM stream (netpbm writes them back
  // to back), all of the first page's size, maxval and form: one container
  // of their planes, a (pages, height, width) stack.
  struct Stack {
    int32_t width = 0, height = 0, maxval = 0, source_type = 0;
    int64_t pages = 0;
    std::vector<uint8_t> pixels;     // up to maxval 255
    std::vector<uint16_t> samples16; // above it
    bool later_comments = false;     // a page after the first had header comments
  };

  static const char* netpbm_kind(int32_t source_type) {
    switch (source_type) {
      case VEXA_SOURCE_PGM: return "a PGM (P5)";
      case VEXA_SOURCE_PGM | VEXA_SOURCE_PLAIN: return "a plain PGM (P2)";
      case VEXA_SOURCE_PBM: return "a PBM (P4)";
      default: return "a plain PBM (P1)";
    }
  }

  Stack read_pages(const uint8_t* data, size_t size, NetpbmImage first) const {
    Stack stack;
    stack.width = first.image.width;
    stack.height = first.image.height;
    stack.maxval = first.image.maxval;
    stack.source_type = first.source_type;
    const uint64_t page_pixels = static_cast<uint64_t>(stack.width) * static_cast<uint64_t>(stack.height);
    size_t at = 0;
    NetpbmImage page = std::move(first);
    for (;;) {
      ++stack.pages;
      if (stack.pages > VEXA_MAX_PLANES)
        fail(VEXA_ERROR_UNSUPPORTED, "More than %d pages: an archive holds at most that many planes!", VEXA_MAX_PLANES);
      if (stack.pages > 1 && !netpbm_comments(data + at, size - at).empty()) stack.later_comments = true;
      if (page.image.deep())
        stack.samples16.insert(stack.samples16.end(), page.image.samples16.data(),
                               page.image.samples16.data() + page_pixels);
      else
        stack.pixels.insert(stack.pixels.end(), page.image.pixels.data(), page.image.pixels.data() + page_pixels);
      const size_t next = next_netpbm_image(data, size, at + page.end);
      if (next == size) return stack;
      at = next;
      const int64_t n = stack.pages + 1;
      if (!has_netpbm_signature(data + at, size - at))
        fail(VEXA_ERROR_INVALID_ARGUMENT, "Page %lld is a P%c image, not a PGM or PBM: the pages of a stack are of one kind!",
             static_cast<long long>(n), static_cast<char>(data[at + 1]));
      // Within --max-pixels and memory, the pages so far and this one together.
      check_input_size(stack.width, static_cast<int64_t>(stack.height) * n, stack.maxval > 255 ? 2 : 1,
                       settings.max_pixels);
      page = parse_netpbm(data + at, size - at, 0);
      if (page.image.width != stack.width || page.image.height != stack.height || page.image.maxval != stack.maxval ||
          page.source_type != stack.source_type)
        fail(VEXA_ERROR_INVALID_ARGUMENT,
             "Page %lld is %s of %dx%d, maxval %d; page 1 %s of %dx%d, maxval %d: the pages of a stack must agree!",
             static_cast<long long>(n), netpbm_kind(page.source_type), page.image.width, page.image.height,
             page.image.maxval, netpbm_kind(stack.source_type), stack.width, stack.height, stack.maxval);
    }
  }

  void compress_pages(const std::string& name, Clock::time_point start, const Target& target, InputData& input,
                      uint32_t checksum, NetpbmImage first) {
    SourceRecords records;
    records.comments = netpbm_comments(data_of(input.bytes), input.bytes.size());
    records.pages = true;
    const Stack stack = read_pages(data_of(input.bytes), input.bytes.size(), std::move(first));
    compress_stack(name, start, target, input, checksum, stack, records,
                   stack.later_comments ? "the header comments of the pages after the first" : "");
  }

  // --shape: the input's raw samples as a (planes, height, width) stack.
  Stack read_raw(const std::vector<uint8_t>& bytes) const {
    Stack stack;
    stack.width = static_cast<int32_t>(settings.raw_width);
    stack.height = static_cast<int32_t>(settings.raw_height);
    stack.pages = settings.raw_planes;
    const int32_t wide = settings.raw_type == VEXA_META_RAW_U8 ? 1 : 2;
    check_status(vexa_check_size(static_cast<uint64_t>(stack.width), static_cast<uint64_t>(stack.height),
                                 VEXA_FORMAT_CONTAINER));
    if (stack.pages > VEXA_MAX_PLANES)
      fail(VEXA_ERROR_UNSUPPORTED, "More than %d slices: an archive holds at most that many planes!", VEXA_MAX_PLANES);
    check_input_size(stack.width, static_cast<int64_t>(stack.height) * stack.pages, wide, settings.max_pixels);
    const uint64_t count = static_cast<uint64_t>(stack.width) * static_cast<uint64_t>(stack.height) *
                           static_cast<uint64_t>(stack.pages);
    if (bytes.size() != count * static_cast<uint64_t>(wide))
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Raw data of %zu bytes: a %lldx%dx%d stack of %s samples is %llu bytes!",
           bytes.size(), static_cast<long long>(stack.pages), stack.height, stack.width, raw_type_name(settings.raw_type),
           static_cast<unsigned long long>(count * static_cast<uint64_t>(wide)));
    uint32_t largest = 0;
    std::vector<uint16_t> samples(wide == 2 ? count : 0);
    for (uint64_t i = 0; i < count && wide == 2; ++i) {
      samples[i] = settings.raw_type == VEXA_META_RAW_U16BE ? static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1])
                                                            : static_cast<uint16_t>(bytes[2 * i + 1] << 8 | bytes[2 * i]);
      largest = std::max<uint32_t>(largest, samples[i]);
    }
    for (uint64_t i = 0; i < count && wide == 1; ++i) largest = std::max<uint32_t>(largest, bytes[i]);
    // The least maxval of whole bits that holds the samples.
    stack.maxval = 1;
    while (static_cast<uint32_t>(stack.maxval) < largest) stack.maxval = stack.maxval * 2 + 1;
    if (stack.maxval > 255)
      stack.samples16 = std::move(samples);
    else if (wide == 2)
      stack.pixels.assign(samples.begin(), samples.end());
    else
      stack.pixels = bytes;
    return stack;
  }

  static const char* raw_type_name(int type) {
    return type == VEXA_META_RAW_U8 ? "u8" : type == VEXA_META_RAW_U16BE ? "u16be" : "u16le";
  }

  void compress_raw(const std::string& name, Clock::time_point start, const Target& target, InputData& input,
                    uint32_t checksum) {
    SourceRecords records;
    records.raw_type = settings.raw_type;
    const Stack stack = read_raw(input.bytes);
    compress_stack(name, start, target, input, checksum, stack, records, "");
  }

  // A stack coded as one container of its planes, with the records of its
  // source; `lost` what the archive cannot keep of it.
  void compress_stack(const std::string& name, Clock::time_point start, const Target& target, InputData& input,
                      uint32_t checksum, const Stack& stack, const SourceRecords& records, const std::string& lost) {
    const size_t source_size = input.bytes.size();
    std::vector<uint8_t>().swap(input.bytes);
    vexa_encode_options o;
    vexa_encode_options_init(&o);
    o.source_type = stack.source_type;
    if ((stack.source_type & ~VEXA_SOURCE_PLAIN) == VEXA_SOURCE_PBM) o.source_bit_depth = 1;
    if (stack.maxval > 255) o.source_bit_depth = bits_of(stack.maxval);
    begin_container_encode(&o, name);
    vexa_report report;
    EncodedBytes encoded;
    const size_t w = static_cast<size_t>(stack.width), plane = w * static_cast<size_t>(stack.height);
    const uint32_t planes = static_cast<uint32_t>(stack.pages);
    if (stack.maxval > 255)
      check_status(vexa_encode_planes16(stack.samples16.data(), 1, w, plane, stack.width, stack.height, planes,
                                        stack.maxval, &o, &encoded.data, &encoded.size, &report));
    else
      check_status(vexa_encode_planes(stack.pixels.data(), 1, w, plane, stack.width, stack.height, planes,
                                      stack.maxval, &o, &encoded.data, &encoded.size, &report));
    const vexa_info info = encoded_info(&encoded, records);
    const bool keep = say_lost(name, lost, "archive");
    if (settings.remove_input && !target.to_stdout && input.is_file && !keep) {
      const Stack back = decode_pages(encoded.data, encoded.size, info, false);
      if (back.pixels != stack.pixels || back.samples16 != stack.samples16)
        fail(VEXA_ERROR_INVALID_ARGUMENT, "The compressed file does not decode to the image; input kept!");
    }
    write_archive(encoded, name, target, input, checksum, keep);
    const double samples = static_cast<double>(plane) * static_cast<double>(planes);
    if (settings.verbose) print_report(report, static_cast<int64_t>(samples));
    if (!settings.quiet)
      std::fprintf(messages, "%s: %dx%d, %u %s, %zu bytes, %.3f bits/sample, %u tile%s, %.1f s%s%s%s\n",
                   display_name(name).c_str(), stack.width, stack.height, planes,
                   records.raw_type != 0 ? (planes == 1 ? "slice" : "slices") : "pages", encoded.size,
                   8.0 * static_cast<double>(encoded.size) / samples, info.tile_count, info.tile_count == 1 ? "" : "s",
                   seconds_since(start), target.to_stdout ? "" : " -> ", target.to_stdout ? "" : target.name.c_str(),
                   larger_note(encoded.size, source_size, input.is_file).c_str());
  }

  // The planes of any image as a (planes, height, width) stack of pages.
  Stack decode_pages(const uint8_t* data, size_t size, const vexa_info& info, bool limited = true) {
    if (limited) check_decoded_size(info);
    Stack stack;
    stack.width = static_cast<int32_t>(info.width);
    stack.height = static_cast<int32_t>(info.height);
    stack.maxval = static_cast<int32_t>(info.maxval);
    stack.pages = info.channels;
    const size_t w = info.width, plane = w * info.height, count = plane * info.channels;
    if (info.sample_depth > 8)
      stack.samples16.resize(count);
    else
      stack.pixels.resize(count);
    run_planes_decode(data, size, info, limited, [&](const vexa_decode_options* d) {
      return info.sample_depth > 8 ? vexa_decode_planes16(data, size, d, stack.samples16.data(), 1, w, plane)
                                   : vexa_decode_planes(data, size, d, stack.pixels.data(), 1, w, plane);
    });
    return stack;
  }

  // -d of a stack: its pages one after the other, as the PGM or PBM stream
  // they came from (or, from an archive of another source, as PGM pages).
  void decompress_pages(const std::string& name, Clock::time_point start, const InputData& input,
                        const Target& target, const vexa_info& info, const SourceRecords& records) {
    const int source = info.format == VEXA_FORMAT_CONTAINER ? info.source_type & (3 | VEXA_SOURCE_PLAIN) : 0;
    int type = (source & 3) == VEXA_SOURCE_PBM ? source : (source & 3) == VEXA_SOURCE_PGM ? source : VEXA_SOURCE_PGM;
    int named = settings.format;
    if (settings.has_output && named == VEXA_SOURCE_UNKNOWN) {
      named = type_of_extension(target.name);
      struct stat st;
      if (named < 0 && ::stat(target.name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) named = 0;
      if (named < 0 && !ends_with_nocase(target.name, ".ppm") && !ends_with_nocase(target.name, ".pam"))
        fail(VEXA_ERROR_INVALID_ARGUMENT, "%s: vexa writes a stack as .pgm or .pbm (or use --format)!",
             target.name.c_str());
    }
    if (named == VEXA_SOURCE_PNG || ends_with_nocase(target.name, ".ppm") || ends_with_nocase(target.name, ".pam"))
      fail(VEXA_ERROR_INVALID_ARGUMENT, "A stack of %u pages is written as a PGM or PBM stream (.pgm, .pbm)!",
           info.channels);
    if (named == VEXA_SOURCE_PGM && (type & 3) != VEXA_SOURCE_PGM) type = VEXA_SOURCE_PGM;
    if (named == VEXA_SOURCE_PBM) type = (type & 3) == VEXA_SOURCE_PBM ? type : VEXA_SOURCE_PBM;
    if ((type & 3) == VEXA_SOURCE_PBM && info.maxval != 1)
      fail(VEXA_ERROR_INVALID_ARGUMENT, "A PBM holds maxval 1 only, and this image has maxval %u!", info.maxval);
    bar.begin(display_name(name));
    const Stack stack = decode_pages(data_of(input.bytes), input.bytes.size(), info);
    const bool keep = say_lost(name, records_lost_by(records, type), type_label(type));
    const size_t plane = static_cast<size_t>(stack.width) * static_cast<size_t>(stack.height);
    deliver(target, input, [&](FILE* f, const char* out_name) {
      FlatImage page;
      if (stack.maxval > 255) page = create_flat_image(stack.width, stack.height, stack.maxval);
      for (int64_t z = 0; z < stack.pages; ++z) {
        const std::vector<std::string> none;
        const std::vector<std::string>& comments = z == 0 ? records.comments : none;
        if (stack.maxval > 255) {
          std::copy_n(stack.samples16.data() + static_cast<size_t>(z) * plane, plane, page.samples16.data());
          write_netpbm(f, out_name, page, type, comments);
        } else {
          GrayView v;
          v.pixels = stack.pixels.data() + static_cast<size_t>(z) * plane;
          v.stride = stack.width;
          v.width = stack.width;
          v.height = stack.height;
          v.maxval = stack.maxval;
          write_netpbm(f, out_name, v, type, comments);
        }
      }
    });
    keep_time(input, target);
    remove_input(name, input,
                 settings.remove_input ? crc32_of(0, input.bytes.data(), input.bytes.size()) : 0, target,
                 "decompressed", keep);
    if (!settings.quiet)
      std::fprintf(messages, "%s: %ux%u, %u pages, %s, %.1f s%s%s\n", display_name(name).c_str(), info.width,
                   info.height, info.channels, type_label(type), seconds_since(start), target.to_stdout ? "" : " -> ",
                   target.to_stdout ? "" : target.name.c_str());
  }

  void compress(const std::string& name) {
    const Clock::time_point start = Clock::now();
    Target target;
    target.to_stdout = settings.to_stdout || (name == "-" && !settings.has_output);
    target.name = settings.has_output ? settings.output : placed(name + settings.suffix);
    // Before waiting for input that would only be refused.
    check_target(target, InputData{}, true);
    InputData input = read_input(name);
    check_target(target, input, true);

    const uint8_t* data = input.bytes.data();
    const size_t size = input.bytes.size();
    const size_t source_size = size;
    const uint32_t checksum = settings.remove_input ? crc32_of(0, data, size) : 0;
    if (settings.raw_type != 0) {
      compress_raw(name, start, target, input, checksum);
      return;
    }
    FlatImage image;
    vexa_encode_options o;
    vexa_encode_options_init(&o);
    ColourImage colour;
    const bool png = has_png_signature(data, size);
    if ((png && png_needs_channels(data, size)) || has_colour_netpbm_signature(data, size)) {
      colour = png ? read_colour_png(data, size) : parse_colour_netpbm(data, size);
      if (png) colour.bytes_after_end = png_bytes_after_end(data, size);
      // A PNG whose colour or alpha says nothing stays the gray image it is
      // (a palette one with its palette), unless it is RGB with a tRNS colour
      // to keep, or a palette of grays whose pixels use an entry that repeats
      // an earlier one: its own indices keep which (a gray image of their
      // values would take the first).
      const bool trns = std::any_of(colour.chunks.begin(), colour.chunks.end(),
                                    [](const PngChunk& c) { return c.type == "tRNS"; });
      if (!png || !reduces_to_gray(colour) || (trns && colour.palette.empty()) || colour.repeated_entries) {
        std::vector<uint8_t>().swap(input.bytes);
        compress_channels(name, start, target, input, checksum, colour);
        return;
      }
    }
    SourceRecords records;
    std::string lost;
    if (png) {
      PngImage png = read_png(data, size, settings.max_pixels);
      image = std::move(png.image);
      o.source_type = VEXA_SOURCE_PNG | png.shifted;
      o.source_bit_depth = png.shifted != 0 ? png.significant : png.bit_depth;
      records.chunks = std::move(png.chunks);
      // What the gray image does not show of the file: its colour type
      // (RGB, RGBA, gray + alpha, restored so) or its interlace.
      const bool truecolour = png.color_type == 2 || png.color_type == 4 || png.color_type == 6;
      if (truecolour || png.interlaced) records.png_form = PngForm{png.color_type, png.bit_depth, png.interlaced ? 1 : 0};
      // A palette PNG of gray colours: the gray image of them, and the
      // palette and chunks to write it back as it was.
      if (!colour.palette.empty()) {
        o.source_type = VEXA_SOURCE_PNG | VEXA_SOURCE_PALETTE;
        records.chunks = std::move(colour.chunks);
        if (!records.png_form.empty()) records.png_form.bit_depth = colour.palette.bit_depth;
        records.palette = std::move(colour.palette);
      }
      lost = damaged_chunks_lost(lost, colour.palette.empty() ? png.damaged : colour.damaged);
      const size_t after_end = png_bytes_after_end(data, size);
      if (after_end != 0) lost = (lost.empty() ? "" : lost + ", ") + bytes_after_end_lost(after_end);
    } else if (has_netpbm_signature(data, size)) {
      NetpbmImage netpbm = parse_netpbm(data, size, settings.max_pixels);
      if (next_netpbm_image(data, size, netpbm.end) < size) {
        compress_pages(name, start, target, input, checksum, std::move(netpbm));
        return;
      }
      records.comments = netpbm_comments(data, size);
      image = std::move(netpbm.image);
      o.source_type = netpbm.source_type;
      if ((o.source_type & ~VEXA_SOURCE_PLAIN) == VEXA_SOURCE_PBM) o.source_bit_depth = 1;
      if (image.deep()) o.source_bit_depth = bits_of(image.maxval);
    } else if (vexa_signature_format(data, size) >= 0) {
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Already compressed by vexa!");
    } else {
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a PGM, PBM, PPM, PAM or PNG image!");
    }
    std::vector<uint8_t>().swap(input.bytes);

    begin_container_encode(&o, name);
    vexa_report report;
    EncodedBytes encoded;
    if (image.deep())
      check_status(vexa_encode16_with_report(image.samples16.data(), image.width, image.width, image.height,
                                             image.maxval, &o, &encoded.data, &encoded.size, &report));
    else
      check_status(vexa_encode_with_report(image.pixels.data(), image.width, image.width, image.height, image.maxval,
                                           &o, &encoded.data, &encoded.size, &report));
    const vexa_info info = encoded_info(&encoded, records);
    const bool keep = say_lost(name, lost, "archive");
    if (settings.remove_input && !target.to_stdout && input.is_file && !keep)
      check_decodes_to(encoded, info, image);
    write_archive(encoded, name, target, input, checksum, keep);
    const int64_t pixels = image.cell_count();
    if (settings.verbose) {
      print_report(report, pixels);
      std::fprintf(messages, "threads\t\t:%10d\n", settings.threads != 0 ? settings.threads : vexa_default_threads());
    }
    if (!settings.quiet) {
      std::fprintf(messages, "%s: %dx%d, %zu bytes, %.3f bits/pixel, %u tile%s, %.1f s%s%s%s\n",
                   display_name(name).c_str(), image.width, image.height, encoded.size,
                   8.0 * static_cast<double>(encoded.size) / static_cast<double>(pixels), info.tile_count,
                   info.tile_count == 1 ? "" : "s", seconds_since(start), target.to_stdout ? "" : " -> ",
                   target.to_stdout ? "" : target.name.c_str(),
                   larger_note(encoded.size, source_size, input.is_file).c_str());
    }
  }

  // Said on the file's line when the archive came out larger than its
  // source file (as gzip's negative ratio).
  static std::string larger_note(size_t archive, size_t source, bool is_file) {
    if (!is_file || archive <= source) return "";
    char text[96];
    std::snprintf(text, sizeof text, "; larger than its source (%zu bytes, %+.1f%%)", source,
                  100.0 * (static_cast<double>(archive) / static_cast<double>(source) - 1));
    return text;
  }

  // Before an input is removed: its compressed form decodes to its pixels.
  void check_decodes_to(const EncodedBytes& bytes, const vexa_info& info, const FlatImage& image) {
    const FlatImage back = decode(bytes.data, bytes.size, info, false);
    if (!same_samples(back, image))
      fail(VEXA_ERROR_INVALID_ARGUMENT, "The compressed file does not decode to the image; input kept!");
  }

  // Refuses, before anything is allocated, an image above --max-pixels and
  // one whose samples alone would not fit in the machine's memory or in the
  // process's address-space limit (ulimit -v).
  void check_pixel_count(uint32_t width, uint32_t height) const {
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    if (settings.max_pixels != 0 && pixels > settings.max_pixels)
      fail(VEXA_ERROR_LIMIT, "Image of %ux%u has %llu pixels, more than the limit of %llu (see --max-pixels)!",
                 width, height, static_cast<unsigned long long>(pixels),
                 static_cast<unsigned long long>(settings.max_pixels));
  }

  void check_decoded_size(const vexa_info& info) const {
    const uint64_t pixels = static_cast<uint64_t>(info.width) * info.height;
    const uint64_t bytes = pixels * (info.maxval > 255 ? 2 : 1) * std::max<uint32_t>(1, info.channels);
    check_pixel_count(info.width, info.height);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
      const uint64_t memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
      if (bytes > memory)
        fail(VEXA_ERROR_LIMIT, "Image of %ux%u needs %.1f GB to decode; this machine has %.1f GB of memory!",
                   info.width, info.height, static_cast<double>(bytes) / 1e9, static_cast<double>(memory) / 1e9);
    }
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && bytes > limit.rlim_cur)
      fail(VEXA_ERROR_LIMIT, "Image of %ux%u needs %.1f MB to decode; the address space is limited to %.1f MB!",
                 info.width, info.height, static_cast<double>(bytes) / 1e6, static_cast<double>(limit.rlim_cur) / 1e6);
  }

  // Workers for the tiles: -j, or every core, but never more than tiles.
  int32_t decode_threads(const vexa_info& info) const {
    int64_t threads = settings.threads != 0 ? settings.threads : vexa_default_threads();
    threads = std::min<int64_t>(threads, std::max<int64_t>(1, info.tile_count));
    return static_cast<int32_t>(threads);
  }

  // Decodes a container or codestream whose info has been read, fully
  // (checking every checksum of a container), into a flat image; `limited`:
  // within --max-pixels and the machine's memory.
  FlatImage decode(const uint8_t* data, size_t size, const vexa_info& info, bool limited = true) {
    if (limited) check_decoded_size(info);
    FlatImage image = create_flat_image(static_cast<int32_t>(info.width), static_cast<int32_t>(info.height),
                                        static_cast<int32_t>(info.maxval));
    bar.update(0, info.tile_count, true);
    vexa_decode_options o;
    vexa_decode_options_init(&o);
    o.max_pixels = limited ? settings.max_pixels : 0;
    o.threads = decode_threads(info);
    o.progress = on_tile_decoded;
    o.progress_user = this;
    if (image.deep())
      check_status(vexa_decode16(data, size, &o, image.samples16.data(), info.width));
    else
      check_status(vexa_decode(data, size, &o, image.pixels.data(), info.width));
    bar.clear();
    return image;
  }

  // Decodes a one-plane image whose info has been read as decode() does
  // (within --max-pixels and the machine's memory, every checksum of a
  // container checked), handing its rows to `put(rows8, rows16, stride,
  // count)` as the library gives them instead of holding the image. What
  // `put` throws is thrown on once the decode has stopped.
  template <typename PutRows>
  void decode_rows(const uint8_t* data, size_t size, const vexa_info& info, PutRows put) {
    check_decoded_size(info);
    bar.update(0, info.tile_count, true);
    vexa_decode_options o;
    vexa_decode_options_init(&o);
    o.max_pixels = settings.max_pixels;
    o.threads = decode_threads(info);
    o.progress = on_tile_decoded;
    o.progress_user = this;
    struct Sink {
      PutRows* put;
      bool deep;
      std::exception_ptr error;
    } sink{&put, info.maxval > 255, nullptr};
    const vexa_status status = vexa_decode_rows(
        data, size, &o,
        [](void* user, uint32_t, uint32_t count, const void* samples, size_t stride) -> int {
          Sink* s = static_cast<Sink*>(user);
          try {
            if (s->deep)
              (*s->put)(nullptr, static_cast<const uint16_t*>(samples), static_cast<int64_t>(stride),
                        static_cast<int32_t>(count));
            else
              (*s->put)(static_cast<const uint8_t*>(samples), nullptr, static_cast<int64_t>(stride),
                        static_cast<int32_t>(count));
          } catch (...) {
            s->error = std::current_exception();
            return 1;
          }
          return 0;
        },
        &sink);
    if (sink.error) std::rethrow_exception(sink.error);
    check_status(status);
    bar.clear();
  }

  static int on_tile_decoded(void* user, uint64_t done, uint64_t count) {
    static_cast<Tool*>(user)->bar.update(static_cast<int64_t>(done), static_cast<int64_t>(count), done == count);
    return 0;
  }

  // The record of a file read whole; fails as the library reads it.
  static vexa_info read_info(const InputData& input) {
    vexa_info info;
    check_status(vexa_read_info(data_of(input.bytes), input.bytes.size(), &info));
    return info;
  }

  // What -d writes: the type from --format, else from the extension of -o,
  // else the source's; a PGM or PBM in the plain form it came in.
  int output_type(const vexa_info& info, const Target& target) const {
    // The type and form; how a PNG's samples were shifted is the writer's business.
    const int source = info.format == VEXA_FORMAT_CONTAINER ? info.source_type & (3 | VEXA_SOURCE_PLAIN) : VEXA_SOURCE_PGM;
    const int source_base = source & ~VEXA_SOURCE_PLAIN;
    int type = source_base == VEXA_SOURCE_PNG || source_base == VEXA_SOURCE_PBM ? source_base : VEXA_SOURCE_PGM;
    if (settings.has_output) {
      int named = type_of_extension(target.name);
      // A device or FIFO (-o /dev/null, a pipe's name) gets the source's type
      // whatever its name says.
      struct stat st;
      if (named < 0 && ::stat(target.name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) named = 0;
      if (named < 0 && settings.format == VEXA_SOURCE_UNKNOWN)
        fail(VEXA_ERROR_INVALID_ARGUMENT, "%s: vexa writes .pgm, .png and .pbm files only (or use --format)!",
                   target.name.c_str());
      if (named > 0 && settings.format != VEXA_SOURCE_UNKNOWN && named != settings.format)
        fail(VEXA_ERROR_INVALID_ARGUMENT, "%s: the extension names another type than --format %s!",
                   target.name.c_str(), type_name(settings.format));
      if (named > 0) type = named;
    }
    if (settings.format != VEXA_SOURCE_UNKNOWN) type = settings.format;
    if (type == VEXA_SOURCE_PBM && info.maxval != 1)
      fail(VEXA_ERROR_INVALID_ARGUMENT, "A PBM holds maxval 1 only, and this image has maxval %u!", info.maxval);
    if (type == source_base) type = source;  // the plain form kept
    return type;
  }

  static const char* type_name(int type) {
    switch (type & ~VEXA_SOURCE_PLAIN) {
      case VEXA_SOURCE_PNG: return "png";
      case VEXA_SOURCE_PBM: return "pbm";
      default: return "pgm";
    }
  }

  // VEXA_SOURCE_PGM, _PNG or _PBM for a name ending in .pgm, .png or .pbm
  // (any case); 0 for a name without an extension; -1 for another extension.
  static int type_of_extension(const std::string& name) {
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == name.size() ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
      return 0;
    for (int type : {VEXA_SOURCE_PGM, VEXA_SOURCE_PNG, VEXA_SOURCE_PBM})
      if (ends_with_nocase(name, std::string(".") + type_name(type))) return type;
    return -1;
  }

  // The name -d writes without -o: the input less .vxa; less .vx, plus .pgm
  // (encvexa's files hold PGMs); with --format, the type's extension in place
  // of an image extension, or added.
  std::string decompressed_name(const std::string& name) const {
    std::string out;
    bool codestream = false;
    if (ends_with(name, settings.suffix)) {
      out = name.substr(0, name.size() - settings.suffix.size());
    } else if (ends_with(name, ".vx")) {
      out = name.substr(0, name.size() - 3);
      codestream = true;
    } else {
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Unknown suffix, expected %s (name the output with -o, use -c, or give --suffix)!",
                 settings.suffix.c_str());
    }
    if (out.empty() || out.back() == '/')
      fail(VEXA_ERROR_INVALID_ARGUMENT, "No name left once the suffix is removed (use -o)!");
    const int named = type_of_extension(out);
    if (settings.format != VEXA_SOURCE_UNKNOWN) {
      if (named > 0) out.resize(out.rfind('.'));
      return placed(out + "." + type_name(settings.format));
    }
    if (codestream && named != VEXA_SOURCE_PGM) out += ".pgm";
    return placed(out);
  }

  void decompress(const std::string& name) {
    const Clock::time_point start = Clock::now();
    InputData input = read_input(name);
    Target target;
    target.to_stdout = settings.to_stdout || (name == "-" && !settings.has_output);
    if (settings.has_output) {
      target.name = settings.output;
    } else if (!target.to_stdout) {
      target.name = decompressed_name(name);
    }
    check_target(target, input, false);

    const vexa_info info = read_info(input);
    const SourceRecords kept = records_of_file(input.bytes);
    if (kept.raw_type != 0 && !asks_for_netpbm(target)) {
      decompress_raw(name, start, input, target, info, kept.raw_type);
      return;
    }
    if ((info.channels > 1 || kept.raw_type != 0) && is_stack(info, kept, target)) {
      decompress_pages(name, start, input, target, info, kept);
      return;
    }
    if (info.channels > 1 || (info.format == VEXA_FORMAT_CONTAINER && (info.source_type & VEXA_SOURCE_PAM) != 0)) {
      decompress_channels(name, start, input, target, info);
      return;
    }
    const int type = output_type(info, target);
    const SourceRecords records = records_of_file(input.bytes);
    const bool keep = say_lost(name, records_lost_by(records, type), type_label(type));
    bar.begin(display_name(name));
    const Png16Form form = png16_form(info, input.bytes);
    // The recorded depth, unless the samples need more (never from the encoder).
    int32_t depth = png_depth_for(static_cast<int32_t>(info.maxval));
    if (info.source_type == VEXA_SOURCE_PNG && info.source_bit_depth > depth) depth = info.source_bit_depth;
    const bool deep = info.maxval > 255;
    // The PNG's own form: interlaced, and RGB, RGBA or gray + alpha as it was
    // (of a recorded depth the samples fit), written of the whole image.
    const PngForm& png_form = records.png_form;
    const bool interlaced = png_form.interlace != 0;
    const bool expand = (png_form.color_type == 2 || png_form.color_type == 4 || png_form.color_type == 6) &&
                        (png_form.bit_depth == 16 || (!deep && form.form == 0));
    // A binary PGM or a gray PNG into a file: written row by row as the rows
    // are decoded, without the image (into the file's temporary, so a decode
    // that fails leaves nothing; a device or FIFO, written in place, gets
    // nothing either: it takes the whole image once it is decoded).
    if (!target.to_stdout && replaced_through_temporary(target.name) &&
        (type == VEXA_SOURCE_PGM || (type == VEXA_SOURCE_PNG && records.palette.empty() && !expand))) {
      const int32_t width = static_cast<int32_t>(info.width), height = static_cast<int32_t>(info.height);
      // Rows of a few kilobytes go out 64 KiB at a time (the stream's buffer,
      // which must outlive the stream).
      std::vector<char> buffer(size_t{1} << 16);
      deliver(target, input, [&](FILE* f, const char* out_name) {
        std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
        if (type == VEXA_SOURCE_PGM) {
          PgmRows out = begin_pgm_rows(f, out_name, width, height, static_cast<int32_t>(info.maxval), records.comments);
          decode_rows(data_of(input.bytes), input.bytes.size(), info,
                      [&](const uint8_t* r8, const uint16_t* r16, int64_t stride, int32_t count) {
                        put_pgm_rows(&out, r8, r16, stride, count);
                      });
          finish_pgm_rows(&out);
        } else {
          PngRows out = begin_png_rows(f, out_name, width, height, deep || form.form != 0 ? 16 : depth, form,
                                       chunks_without_form(records.chunks), interlaced);
          decode_rows(data_of(input.bytes), input.bytes.size(), info,
                      [&](const uint8_t* r8, const uint16_t* r16, int64_t stride, int32_t count) {
                        put_png_rows(&out, r8, r16, stride, count);
                      });
          finish_png_rows(&out);
        }
      });
    } else {
      decompress_whole(target, input, info, records, type, depth, form, expand);
    }
    keep_time(input, target);
    remove_input(name, input,
                 settings.remove_input ? crc32_of(0, input.bytes.data(), input.bytes.size()) : 0, target,
                 "decompressed", keep);
    if (!settings.quiet)
      std::fprintf(messages, "%s: %ux%u, %s, %.1f s%s%s\n", display_name(name).c_str(), info.width, info.height,
                   type_label(type), seconds_since(start), target.to_stdout ? "" : " -> ",
                   target.to_stdout ? "" : target.name.c_str());
  }

  // Whether AtomicOutput writes `name` through a temporary file: a new name,
  // or a regular file (through a link too).
  static bool replaced_through_temporary(const std::string& name) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) return true;
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // -d of a gray image through the whole image: to standard output or a
  // device (nothing written unless the image decodes), a PBM, a plain form,
  // a palette PNG, a PNG of colour (`expand`: the gray in the recorded form).
  void decompress_whole(const Target& target, const InputData& input, const vexa_info& info,
                        const SourceRecords& records, int type, int32_t depth, const Png16Form& form, bool expand) {
    const FlatImage image = decode(data_of(input.bytes), input.bytes.size(), info);
    const PngForm& png_form = records.png_form;
    const bool interlaced = png_form.interlace != 0;
    deliver(target, input, [&](FILE* f, const char* out_name) {
      if (type == VEXA_SOURCE_PNG && !records.palette.empty() && !image.deep()) {
        ColourImage palette_image = gray_palette_image(image, records, info.source_type);
        palette_image.interlaced = interlaced;
        write_colour_png(f, out_name, palette_image);
      } else if (type == VEXA_SOURCE_PNG && expand) {
        write_colour_png(f, out_name, gray_as_colour(image, form, png_form, records.chunks));
      } else if (type == VEXA_SOURCE_PNG && (image.deep() || form.form != 0)) {
        write_png16(f, out_name, image, form, chunks_without_form(records.chunks), interlaced);
      } else if (type == VEXA_SOURCE_PNG) {
        write_png(f, out_name, gray_view(image), depth, chunks_without_form(records.chunks), interlaced);
      } else {
        write_netpbm(f, out_name, image, type, records.comments);
      }
    });
  }

  // Whether -d writes an image of several planes as pages: the pages of a
  // Netpbm stream; planes of no colour meaning (of a source of no type, such
  // as a stack from Python, more than 4 of them); or PGM or PBM asked for an
  // image of a source of no type.
  bool is_stack(const vexa_info& info, const SourceRecords& records, const Target& target) const {
    if (records.pages || records.raw_type != 0) return true;
    if (info.format != VEXA_FORMAT_CONTAINER || (info.source_type & 3) != VEXA_SOURCE_UNKNOWN) return false;
    if (info.channels > 4) return true;
    const int named = settings.format != VEXA_SOURCE_UNKNOWN ? settings.format
                      : settings.has_output ? type_of_extension(target.name) : 0;
    return named == VEXA_SOURCE_PGM || named == VEXA_SOURCE_PBM;
  }

  // A gray image of a palette PNG's colours, to be written back with its palette.
  static ColourImage gray_palette_image(const FlatImage& image, const SourceRecords& records, int source_type) {
    ColourImage im;
    im.width = image.width;
    im.height = image.height;
    im.channels = 1;
    im.maxval = 255;
    im.source_type = source_type | VEXA_SOURCE_PALETTE;
    im.samples.assign(image.pixels.data(), image.pixels.data() + image.cell_count());
    im.chunks = records.chunks;
    im.palette = records.palette;
    return im;
  }

  // A gray image as the PNG of the recorded colour type it came from: each
  // pixel's gray in R, G and B (or in the gray of gray + alpha), its alpha
  // the depth's maximum; 16-bit samples mapped back as the file had them.
  static ColourImage gray_as_colour(const FlatImage& image, const Png16Form& form, const PngForm& png_form,
                                    const std::vector<PngChunk>& chunks) {
    ColourImage im;
    im.width = image.width;
    im.height = image.height;
    im.channels = png_form.color_type == 2 ? 3 : png_form.color_type == 4 ? 2 : 4;
    im.maxval = png_form.bit_depth == 16 ? 65535 : 255;
    im.bit_depth = png_form.bit_depth;
    im.source_type = VEXA_SOURCE_PNG;
    im.interlaced = png_form.interlace != 0;
    im.chunks = chunks;
    const size_t c = static_cast<size_t>(im.channels);
    im.samples.resize(static_cast<size_t>(image.cell_count()) * c);
    for (int32_t y = 0; y < image.height; ++y)
      for (int32_t x = 0; x < image.width; ++x) {
        uint32_t v = image.deep() ? image.row16(y)[x] : image.row(y)[x];
        if (png_form.bit_depth == 16 && form.form != 0) v = to_16_bits(v, form.bits, form.form);
        uint16_t* s = im.samples.data() + (static_cast<size_t>(y) * image.width + x) * c;
        for (size_t k = 0; k < c; ++k) s[k] = static_cast<uint16_t>(v);
        if (c == 2 || c == 4) s[c - 1] = static_cast<uint16_t>(im.maxval);
      }
    return im;
  }

  // Whether --format or the extension of -o asks for a PGM or PBM.
  bool asks_for_netpbm(const Target& target) const {
    const int named = settings.format != VEXA_SOURCE_UNKNOWN ? settings.format
                      : settings.has_output ? type_of_extension(target.name) : 0;
    return named == VEXA_SOURCE_PGM || named == VEXA_SOURCE_PBM;
  }

  // -d of an archive of raw samples: the same raw file (or, with --format or
  // -o naming one, PGM or PBM pages).
  void decompress_raw(const std::string& name, Clock::time_point start, const InputData& input, const Target& target,
                      const vexa_info& info, int raw_type) {
    bar.begin(display_name(name));
    const Stack stack = decode_pages(data_of(input.bytes), input.bytes.size(), info);
    deliver(target, input, [&](FILE* f, const char* out_name) {
      errno = 0;
      const size_t count = stack.maxval > 255 ? stack.samples16.size() : stack.pixels.size();
      std::vector<uint8_t> block;
      for (size_t at = 0; at < count; at += 65536) {
        const size_t n = std::min<size_t>(65536, count - at);
        block.clear();
        for (size_t i = at; i < at + n; ++i) {
          const uint16_t v = stack.maxval > 255 ? stack.samples16[i] : stack.pixels[i];
          if (raw_type == VEXA_META_RAW_U16BE) block.push_back(static_cast<uint8_t>(v >> 8));
          block.push_back(static_cast<uint8_t>(v));
          if (raw_type == VEXA_META_RAW_U16LE) block.push_back(static_cast<uint8_t>(v >> 8));
        }
        if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) fail_write(out_name);
      }
    });
    keep_time(input, target);
    remove_input(name, input,
                 settings.remove_input ? crc32_of(0, input.bytes.data(), input.bytes.size()) : 0, target,
                 "decompressed", false);
    if (!settings.quiet)
      std::fprintf(messages, "%s: %ux%u, %u slice%s, raw %s, %.1f s%s%s\n", display_name(name).c_str(), info.width,
                   info.height, info.channels, info.channels == 1 ? "" : "s", raw_type_name(raw_type),
                   seconds_since(start), target.to_stdout ? "" : " -> ", target.to_stdout ? "" : target.name.c_str());
  }

  // The records a container's metadata keeps; none for a codestream.
  static SourceRecords records_of_file(const std::vector<uint8_t>& bytes) {
    uint8_t* items = nullptr;
    size_t size = 0;
    check_status(vexa_get_metadata(data_of(bytes), bytes.size(), &items, &size));
    SourceRecords records = records_of(items, size);
    vexa_free(items);
    if (records.palette.in_tiles) records.palette = palette_of_tiles(bytes, records.palette.bit_depth);
    return records;
  }

  // A palette PNG's palette that the archive keeps in its tiles: the RGB of
  // their entries, of a depth that holds them. Tiles that hold no one
  // palette of 8-bit colours, or more entries than the depth allows, are
  // damage (the chunks kept with the palette, its tRNS, would not fit
  // another).
  static PngPalette palette_of_tiles(const std::vector<uint8_t>& bytes, int32_t bit_depth) {
    vexa_info info;
    std::vector<uint16_t> coded(static_cast<size_t>(VEXA_MAX_PALETTE_ENTRIES) * 4);
    uint32_t entries = 0;
    if (vexa_read_info(data_of(bytes), bytes.size(), &info) != VEXA_OK || info.maxval != 255 ||
        (info.channels != 3 && info.channels != 4) ||
        vexa_read_palette(data_of(bytes), bytes.size(), coded.data(), &entries, nullptr, nullptr) != VEXA_OK ||
        entries == 0 || entries > (uint32_t{1} << bit_depth))
      fail(VEXA_ERROR_CORRUPT_DATA, "Data is corrupted (the archive's palette is not its tiles')!");
    PngPalette palette{bit_depth, ""};
    for (uint32_t e = 0; e < entries; ++e)
      for (uint32_t c = 0; c < 3; ++c) palette.entries.push_back(static_cast<char>(coded[e * info.channels + c]));
    return palette;
  }

  // How a 16-bit PNG written of the image maps its samples: as the source PNG
  // did (its own sBIT, if it had one, among its chunks; the earlier
  // containers, which kept no chunks, always had one); a deep image from
  // another source scaled to 16 bits with an sBIT of its bits, as PNG
  // expects; else as they are.
  static Png16Form png16_form(const vexa_info& info, const std::vector<uint8_t>& bytes) {
    Png16Form form;
    if (info.format != VEXA_FORMAT_CONTAINER) return form;
    const int32_t map = info.source_type & VEXA_SOURCE_SCALED;
    if ((info.source_type & 3) == VEXA_SOURCE_PNG) {
      if (map == 0) return form;
      form.form = map;
      form.bits = significant_bits(info);
      form.write_sbit = vexa_container_version(data_of(bytes), bytes.size()) != VEXA_CONTAINER_VERSION;
      return form;
    }
    if (info.sample_depth > 8 && bits_of(static_cast<int32_t>(info.maxval)) < 16) {
      form.form = VEXA_SOURCE_SCALED;
      form.bits = bits_of(static_cast<int32_t>(info.maxval));
      form.write_sbit = true;
    }
    return form;
  }

  static const char* type_label(int type) {
    switch (type) {
      case VEXA_SOURCE_PNG: return "PNG";
      case VEXA_SOURCE_PBM: return "PBM";
      case VEXA_SOURCE_PBM | VEXA_SOURCE_PLAIN: return "plain PBM";
      case VEXA_SOURCE_PGM | VEXA_SOURCE_PLAIN: return "plain PGM";
      case VEXA_SOURCE_PGM: return "PGM";
      default: return "?";
    }
  }

  void test(const std::string& name) {
    const InputData input = read_input(name);
    bar.begin(display_name(name));
    const vexa_info info = read_info(input);
    if (info.channels > 1) {
      decode_channels(data_of(input.bytes), input.bytes.size(), info);
    } else if (info.format == VEXA_FORMAT_CONTAINER) {
      // Tile by tile, holding no image: within --max-pixels, whatever the memory.
      check_pixel_count(info.width, info.height);
      bar.update(0, info.tile_count, true);
      vexa_decode_options opts;
      vexa_decode_options_init(&opts);
      opts.max_pixels = settings.max_pixels;
      opts.threads = decode_threads(info);
      opts.progress = [](void* user, uint64_t done, uint64_t count) {
        static_cast<ProgressBar*>(user)->update(static_cast<int64_t>(done), static_cast<int64_t>(count), done == count);
        return 0;
      };
      opts.progress_user = &bar;
      check_status(vexa_verify(data_of(input.bytes), input.bytes.size(), &opts));
      bar.clear();
    } else {
      decode(data_of(input.bytes), input.bytes.size(), info);
    }
    if (!settings.quiet)
      std::fprintf(messages, "%s: OK%s\n", display_name(name).c_str(),
                   info.format == VEXA_FORMAT_CONTAINER ? "" : " (a plain codestream: decodes, has no checksums)");
  }

  // The coders of the tiles: the plain codestream's entropy coder (huffman
  // or range), and those of version 8 (raw, plane, levels), joined by '+'.
  static std::string coders_label(const std::vector<uint8_t>& bytes, const vexa_info& info) {
    uint32_t coders = VEXA_TILE_PLAIN;
    if (vexa_read_tile_coders(bytes.data(), bytes.size(), &coders) != VEXA_OK) coders = VEXA_TILE_PLAIN;
    std::string label;
    auto add = [&](uint32_t bit, const char* name) {
      if ((coders & bit) == 0) return;
      if (!label.empty()) label += "+";
      label += name;
    };
    add(VEXA_TILE_PLAIN, info.huffman ? "huffman" : "range");
    add(VEXA_TILE_RAW, "raw");
    add(VEXA_TILE_PLANE, "plane");
    add(VEXA_TILE_LEVELS, "levels");
    add(VEXA_TILE_PALETTE, "palette");
    return label;
  }

  // For -l, how the tiles use palettes: nothing when none is coded as
  // indices.
  static std::string palette_text(const std::vector<uint8_t>& bytes, const vexa_info& info) {
    uint32_t entries = 0, most = 0;
    uint64_t tiles = 0;
    if (vexa_read_palette(bytes.data(), bytes.size(), nullptr, &entries, &most, &tiles) != VEXA_OK || tiles == 0)
      return "";
    if (entries != 0) return "coded as indices: " + std::to_string(entries) + " palette entries";
    return "coded as indices: " + std::to_string(tiles) + " of " + std::to_string(info.tile_count) +
           " tiles, up to " + std::to_string(most) + " palette entries";
  }

  bool list_header_printed = false;
  // The totals of the files listed.
  int64_t listed_files = 0;
  int64_t listed_bytes = 0;
  double listed_raw = 0;
  int64_t listed_tiles = 0;
  double listed_pixels = 0;

  void list(const std::string& name) {
    const InputData input = read_input(name);
    const int64_t size = static_cast<int64_t>(input.bytes.size());
    const vexa_info info = read_info(input);
    if (!list_header_printed) {
      std::printf("%-13s %6s %6s %5s %11s %8s %7s %3s %3s %2s %3s %3s %-7s %-8s %-10s %s\n", "size", "maxval", "tiles",
                  "tile", "bytes", "bits/px", "ratio", "M", "K", "P", "V", "A", "coder", "blocks", "source", "file");
      list_header_printed = true;
    }
    // An image of several channels shows them after its sides: 512x512x3.
    std::string dims = std::to_string(info.width) + "x" + std::to_string(info.height);
    if (info.channels > 1) dims += "x" + std::to_string(info.channels);
    const double pixels = static_cast<double>(info.width) * info.height;
    const double bpp = 8.0 * static_cast<double>(size) / pixels;
    // The type and form, a PNG's depth, a deep image's depth (of a 16-bit
    // PNG's significant bits: "PNG 16/12").
    const int source_type = info.source_type & (3 | VEXA_SOURCE_PLAIN);
    std::string source_text = info.format == VEXA_FORMAT_CODESTREAM ? "-"
                              : source_type == VEXA_SOURCE_UNKNOWN ? "?"
                                                                   : type_label(source_type);
    if (info.format == VEXA_FORMAT_CONTAINER && (source_type & VEXA_SOURCE_PLAIN) != 0)
      source_text = std::string(type_label(source_type & ~VEXA_SOURCE_PLAIN)) + "-plain";
    // The Netpbm family's colour forms, and a palette PNG.
    const bool netpbm = info.format == VEXA_FORMAT_CONTAINER && (source_type & 3) == VEXA_SOURCE_PGM;
    const SourceRecords records = records_of_file(input.bytes);
    if (netpbm && (info.source_type & VEXA_SOURCE_PAM) != 0) source_text = "PAM";
    else if (netpbm && info.channels == 3 && !records.pages) source_text = (source_type & VEXA_SOURCE_PLAIN) != 0 ? "PPM-plain" : "PPM";
    const bool deep = info.sample_depth > 8;
    if (records.raw_type != 0) source_text = std::string("raw ") + raw_type_name(records.raw_type);
    if (source_type == VEXA_SOURCE_PNG && (info.source_type & VEXA_SOURCE_PALETTE) != 0) {
      source_text += " pal";
    } else if (source_type == VEXA_SOURCE_PNG && info.source_type != source_type) {
      source_text += " 16/" + std::to_string(significant_bits(info));
    } else if (source_type == VEXA_SOURCE_PNG) {
      source_text += " " + std::to_string(info.source_bit_depth);
    } else if (deep && info.format == VEXA_FORMAT_CONTAINER) {
      source_text += " " + std::to_string(info.sample_depth);
    }
    const std::string tile = info.format == VEXA_FORMAT_CONTAINER ? std::to_string(info.tile_size) : "-";
    const double raw = raw_bytes(info);
    std::printf("%-13s %6u %6u %5s %11lld %8.4f %7s %3d %3d %2d %3d %3d %-7s %-8s %-10s %s\n", dims.c_str(), info.maxval,
                info.tile_count, tile.c_str(), static_cast<long long>(size), bpp, ratio_text(size, raw).c_str(),
                info.classes, info.order, info.precision, info.models, info.accuracy,
                coders_label(input.bytes, info).c_str(),
                info.version == 8 ? "-" : info.fixed_blocks ? "fixed" : "quadtree", source_text.c_str(),
                display_name(name).c_str());
    // What the source carried beside its pixels, on a line of its own.
    if (info.channels > 1) std::printf("%13s %s\n", "", planes_text(info, records).c_str());
    if (info.channels > 1 && !palette_text(input.bytes, info).empty())
      std::printf("%13s %s\n", "", palette_text(input.bytes, info).c_str());
    if (describe_records(records) != "-") std::printf("%13s kept: %s\n", "", describe_records(records).c_str());
    ++listed_files;
    listed_raw += raw;
    listed_bytes += size;
    listed_tiles += info.tile_count;
    listed_pixels += pixels;
  }

  // For -l, what the planes of an image of several are: the pages of a
  // stream, the channels of a colour image, or a count.
  static std::string planes_text(const vexa_info& info, const SourceRecords& records) {
    const std::string count = std::to_string(info.channels);
    const int type = info.source_type & (3 | VEXA_SOURCE_PLAIN);
    if (records.pages) return "planes: " + count + " pages of a " + type_label(type) + " stream";
    if (records.raw_type != 0) return "planes: " + count + " slices of raw " + raw_type_name(records.raw_type) + " samples";
    if ((type & 3) == VEXA_SOURCE_UNKNOWN || info.channels > 4) return "planes: " + count;
    const char* channels[] = {"", "", "gray, alpha", "red, green, blue", "red, green, blue, alpha"};
    return "channels: " + std::string(channels[info.channels]) +
           ((info.source_type & VEXA_SOURCE_PALETTE) != 0 ? " (of the palette)" : "");
  }

  // After a listing of several files: their tiles, bytes and bits per pixel.
  void list_totals() const {
    if (listed_files < 2) return;
    const std::string files = "(" + std::to_string(listed_files) + " files)";
    std::printf("%-13s %6s %6lld %5s %11lld %8.4f %7s %3s %3s %2s %3s %3s %-7s %-8s %-10s %s\n", "total", "-",
                static_cast<long long>(listed_tiles), "-", static_cast<long long>(listed_bytes),
                8.0 * static_cast<double>(listed_bytes) / listed_pixels,
                ratio_text(listed_bytes, listed_raw).c_str(), "-", "-", "-", "-", "-", "-", "-", "-", files.c_str());
  }

  // The bytes of the samples alone, as a binary PGM holds them.
  static double raw_bytes(const vexa_info& info) {
    return static_cast<double>(info.width) * info.height * (info.maxval > 255 ? 2 : 1) *
           (info.channels > 1 ? info.channels : 1);
  }

  // The space saved against the raw samples, as gzip -l shows it: negative
  // when the archive is larger.
  static std::string ratio_text(int64_t bytes, double raw) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * (1.0 - static_cast<double>(bytes) / raw));
    return text;
  }

  bool run_one(const std::string& name, size_t index, size_t count) {
    bar.label_prefix = count > 1 ? "[" + std::to_string(index + 1) + "/" + std::to_string(count) + "] " : "";
    try {
      if (name == "-" && settings.mode != Mode::kCompress && !settings.force && ::isatty(STDIN_FILENO))
        fail(VEXA_ERROR_INVALID_ARGUMENT, "Compressed data not read from a terminal (use -f to force)!");
      switch (settings.mode) {
        case Mode::kCompress: compress(name); break;
        case Mode::kDecompress: decompress(name); break;
        case Mode::kTest: test(name); break;
        case Mode::kList: list(name); break;
      }
      return true;
    } catch (const ProgramError& e) {
      bar.clear();
      std::fprintf(messages, "vexa: %s: %s\n", display_name(name).c_str(), e.detail.c_str());
    } catch (const std::bad_alloc&) {
      bar.clear();
      std::fprintf(messages, "vexa: %s: Can't allocate memory!\n", display_name(name).c_str());
    }
    return false;
  }
};

// The file a name stands for, as far as the folder it lies in can be
// resolved: two names of one file come out the same.
std::string resolved_name(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash == 0 ? 1 : slash);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return name;
  std::string out = std::string(real) + "/" + name.substr(slash == std::string::npos ? 0 : slash + 1);
  std::free(real);
  return out;
}

// Whether the files can be coded side by side with every message, output
// and exit status as when they are coded one after the other: several
// files, each named (not standard input or output), no iterations printed
// as they come (-v), none listed (-l prints a table), and no two of them
// writing the same output or one writing another's input.
bool codes_side_by_side(const Tool& tool, const std::vector<std::string>& files) {
  const Settings& s = tool.settings;
  if (files.size() < 2 || s.mode == Mode::kList || s.verbose || s.to_stdout || s.has_output) return false;
  std::vector<std::string> names;
  for (const std::string& f : files) {
    if (f == "-") return false;
    names.push_back(resolved_name(f));
    if (s.mode == Mode::kTest) continue;
    std::string target = f + kSuffix;
    if (s.mode == Mode::kDecompress) {
      try {
        target = tool.decompressed_name(f);
      } catch (const ProgramError&) {
        continue;  // refused before anything is written
      }
    }
    names.push_back(resolved_name(target));
  }
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// The threads a file starts with when `free` threads are free: `work` is
// its own work, `rest` that of the files not yet started after it. A file
// coded on k threads is taken to finish in work / k^0.7 (one image's
// speed-up measured at 2 to 8 threads); the share is the one that lets it
// finish closest to the rest on the threads it leaves, so that a large file
// does not end alone on a few threads while the small ones finish early,
// nor hold threads the others would have used.
int32_t starting_share(double work, double rest, int32_t free) {
  if (free <= 1) return 1;
  constexpr double kSpeedupExponent = 0.7;
  // All the threads, the rest after it.
  int32_t best_share = free;
  double best = work / std::pow(free, kSpeedupExponent) + rest / free;
  for (int32_t k = 1; k < free; ++k) {
    const double finish = std::max(work / std::pow(k, kSpeedupExponent), rest / (free - k));
    if (finish < best) {
      best = finish;
      best_share = k;
    }
  }
  return best_share;
}

// Codes the files on `threads` threads: up to that many files at once, the
// largest first (by their size on disk), each on the threads it is given
// when it starts (starting_share), never more threads at once than
// `threads`. Each file's messages are held until those of every file before
// it in input order are printed. The bytes of each output are the same
// whatever the threads.
bool run_side_by_side(const Tool& tool, const std::vector<std::string>& files, int32_t threads) {
  const size_t count = files.size();
  // A file's work: its bytes and a fixed part (reading, setting up and the
  // extra iterations of small images make small files dearer per byte).
  constexpr double kFixedWork = 32768;
  std::vector<double> work(count, kFixedWork);
  for (size_t i = 0; i < count; ++i) {
    struct stat st;
    if (::stat(files[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) work[i] += static_cast<double>(st.st_size);
  }
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return work[a] > work[b]; });
  double waiting = 0;  // work of the files not yet started
  for (double w : work) waiting += w;
  const int32_t workers = static_cast<int32_t>(std::min<size_t>({static_cast<size_t>(threads), count, 32}));
  struct Outcome {
    std::string messages;
    bool ok = false;
    bool done = false;
  };
  std::vector<Outcome> outcomes(count);
  std::mutex lock;
  std::condition_variable finished, freed;
  size_t next = 0;
  int32_t idle_threads = threads;  // threads no file holds
  auto work_loop = [&] {
    for (;;) {
      size_t i;
      int32_t share;
      {
        std::unique_lock<std::mutex> hold(lock);
        freed.wait(hold, [&] { return next == count || idle_threads > 0; });
        if (next == count) return;
        i = order[next++];
        waiting -= work[i];
        share = starting_share(work[i], waiting, idle_threads);
        idle_threads -= share;
      }
      Tool one;
      one.settings = tool.settings;
      one.settings.threads = share;
      one.default_mode = tool.default_mode;
      one.bar.enabled = false;
      char* text = nullptr;
      size_t length = 0;
      FILE* buffer = ::open_memstream(&text, &length);
      one.messages = buffer != nullptr ? buffer : stderr;
      const bool ok = one.run_one(files[i], i, count);
      if (buffer != nullptr) std::fclose(buffer);
      {
        std::lock_guard<std::mutex> hold(lock);
        if (text != nullptr) outcomes[i].messages.assign(text, length);
        outcomes[i].ok = ok;
        outcomes[i].done = true;
        idle_threads += share;
      }
      std::free(text);
      finished.notify_all();
      freed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (int32_t w = 1; w < workers; ++w) pool.emplace_back(work_loop);
  // A thread of its own prints the messages in input order as the files
  // finish; the caller codes files as the workers do.
  std::thread printer([&] {
    for (size_t i = 0; i < count; ++i) {
      std::unique_lock<std::mutex> hold(lock);
      finished.wait(hold, [&] { return outcomes[i].done; });
      const std::string text = std::move(outcomes[i].messages);
      hold.unlock();
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
  });
  work_loop();
  for (std::thread& t : pool) t.join();
  printer.join();
  bool ok = true;
  for (const Outcome& o : outcomes) ok = ok && o.ok;
  return ok;
}

}  // namespace

int run_tool(const Settings& settings) {
  Tool tool;
  tool.settings = settings;
  tool.bar.enabled = !tool.settings.quiet && !tool.settings.verbose && ::isatty(STDERR_FILENO);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  tool.default_mode = 0666 & ~mask;
  install_cleanup_handlers();
  bool ok = true;
  const std::vector<std::string> files = expand_inputs(tool.settings, &ok);
  const int32_t threads = tool.settings.threads != 0 ? tool.settings.threads
                                                     : static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  if (threads > 1 && codes_side_by_side(tool, files)) {
    ok = run_side_by_side(tool, files, threads) && ok;
    return ok ? 0 : 1;
  }
  for (size_t i = 0; i < files.size(); ++i) ok = tool.run_one(files[i], i, files.size()) && ok;
  if (tool.settings.mode == Mode::kList) tool.list_totals();
  return ok ? 0 : 1;
}
