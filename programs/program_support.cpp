#include "program_support.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

#include "common/failure.h"

using vexa::fail;

int run_program(int (*body)(int, char**), int argc, char** argv) {
  try {
    return body(argc, argv);
  } catch (const vexa::Error& e) {
    std::fprintf(stderr, "%s\n", e.detail.c_str());
  } catch (const std::bad_alloc&) {
    std::fputs("Can't allocate memory!\n", stderr);
  }
  return 1;
}

void print_progress_line(FILE* f, const char* prefix, const vexa_progress* p) {
  switch (p->event) {
    case VEXA_EVENT_ITERATION:
      if (p->stage == 1) {
        std::fprintf(f, "%s[%2d] cost = %lld -> %lld -> %lld", prefix, p->iteration, std::llrint(p->predictor_cost),
                     std::llrint(p->threshold_cost), std::llrint(p->class_cost));
      } else {
        std::fprintf(f, "%s(%2d) cost =", prefix, p->iteration);
        if (p->has_predictor_cost) std::fprintf(f, " %lld ->", std::llrint(p->predictor_cost));
        std::fprintf(f, " %lld -> %lld (%lld)", std::llrint(p->threshold_cost), std::llrint(p->class_cost),
                     std::llrint(p->side_bits));
      }
      std::fputs(p->improved ? " *\n" : "\n", f);
      break;
    case VEXA_EVENT_FIRST_STAGE_END: std::fprintf(f, "%scost = %lld\n", prefix, std::llrint(p->cost)); break;
    case VEXA_EVENT_CLASSES_DROPPED: std::fprintf(f, "%sM = %d\n", prefix, p->classes); break;
    default: break;
  }
}

void print_section_line(FILE* f, int section, uint64_t bits) {
  static const char* const kLabels[] = {"header info.\t", "class info.\t", "predictors\t", "thresholds\t",
                                        "pred. errors\t"};
  std::fprintf(f, "%s:%10" PRIu64 " bits\n", kLabels[section], bits);
}

void print_report_total(FILE* f, uint64_t total_bits, int64_t pixels) {
  std::fprintf(f, "------------------------------\n");
  std::fprintf(f, "total\t\t:%10" PRIu64 " bits\n", total_bits);
  std::fprintf(f, "coding rate\t:%10.5f b/p\n", static_cast<double>(total_bits) / static_cast<double>(pixels));
}

int threads_from_environment() {
  const char* text = std::getenv("VEXA_THREADS");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 1 || v > 4096) return 0;
  return static_cast<int>(v);
}

OutputFile open_output(const std::string& name) {
  struct stat before;
  const bool existed = ::lstat(name.c_str(), &before) == 0;
  OutputFile out;
  out.name = name;
  out.file = std::fopen(name.c_str(), "wb");
  if (out.file == nullptr) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't open %s!", name.c_str());
  struct stat opened;
  if (::fstat(::fileno(out.file), &opened) == 0 && S_ISREG(opened.st_mode) && (!existed || S_ISREG(before.st_mode))) {
    out.removable = true;
    out.device = opened.st_dev;
    out.inode = opened.st_ino;
  }
  return out;
}

void write_and_close(OutputFile* out, const uint8_t* bytes, size_t count) {
  bool ok = count == 0 || std::fwrite(bytes, 1, count, out->file) == count;
  ok = (std::fclose(out->file) == 0) && ok;
  out->file = nullptr;
  if (!ok) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't write %s!", out->name.c_str());
}

void discard_output(OutputFile* out) {
  if (out->file != nullptr) std::fclose(out->file);
  out->file = nullptr;
  if (!out->removable) return;
  // Only the very file this run opened, if the name still leads to it.
  struct stat now;
  if (::lstat(out->name.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == out->device &&
      now.st_ino == out->inode)
    ::unlink(out->name.c_str());
  out->removable = false;
}

namespace {

// Reserves room for `wanted` bytes; fails with the size it asked for.
void reserve_input(std::vector<uint8_t>* data, size_t wanted) {
  try {
    data->reserve(wanted);
  } catch (const std::bad_alloc&) {
    fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory (size = %llu)!", static_cast<unsigned long long>(wanted));
  }
}

}  // namespace

bool read_stream(FILE* f, std::vector<uint8_t>* data) {
  // A regular file is read in one go into storage of its size, so the input
  // is held once and exactly; streams, and a file that grows meanwhile, go
  // on in chunks.
  struct stat info;
  if (::fstat(::fileno(f), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    const size_t size = static_cast<size_t>(info.st_size);
    reserve_input(data, data->size() + size);
    const size_t before = data->size();
    data->resize(before + size);
    data->resize(before + std::fread(data->data() + before, 1, size, f));
  }
  uint8_t chunk[1 << 16];
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, f);
    if (n == 0) break;
    if (data->size() + n > data->capacity())
      reserve_input(data, std::max(data->size() + n, data->capacity() == 0 ? sizeof chunk : 2 * data->capacity()));
    data->insert(data->end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  return std::ferror(f) == 0;
}

std::vector<uint8_t> read_whole_input(const char* name) {
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't open %s!", name);
  std::vector<uint8_t> data;
  bool ok;
  try {
    ok = read_stream(f, &data);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
  // A directory, for one, opens but cannot be read.
  if (!ok) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't open %s!", name);
  return data;
}
