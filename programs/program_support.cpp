/*
 * Runs a program's body with its errors turned into messages, prints progress and size reports,
 * and moves whole files in and out of memory. An output normally goes to a temporary file beside
 * its target: open_output creates it, the stream is filled, and commit_output syncs it and renames
 * it over the target. An AtomicOutput destroyed before its commit removes the temporary file
 * instead. The table of temporary names is shared by the outputs and the signal handler, so an
 * interrupt cleans up only after install_cleanup_handlers has run.
 */
#include "program_support.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/failure.h"

using vexa::fail;

// The body's own return value is the exit status; a caught error prints its message and gives 1.
// Exceptions of other types pass through to the caller.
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
      // Stage 1 prints three costs in a row; other stages print the predictor cost only when there
      // is one, and add the side bits in parentheses.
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

// `section` indexes kLabels unchecked, so it must be 0 to 4.
void print_section_line(FILE* f, int section, uint64_t bits) {
  static const char* const kLabels[] = {"header info.\t", "class info.\t", "predictors\t", "thresholds\t",
                                        "pred. errors\t"};
  std::fprintf(f, "%s:%10" PRIu64 " bits\n", kLabels[section], bits);
}

// The casts come before the division to keep the fraction: 1000 bits over 400 pixels print as
// 2.50000 b/p.
void print_report_total(FILE* f, uint64_t total_bits, int64_t pixels) {
  std::fprintf(f, "------------------------------\n");
  std::fprintf(f, "total\t\t:%10" PRIu64 " bits\n", total_bits);
  std::fprintf(f, "coding rate\t:%10.5f b/p\n", static_cast<double>(total_bits) / static_cast<double>(pixels));
}

// Gives 0 when VEXA_THREADS is unset, empty, malformed or outside 1 to 4096: "8" gives 8, while
// "8x" and "0" give 0. errno is cleared first because strtol sets it on overflow but leaves it
// alone on success.
int threads_from_environment() {
  const char* text = std::getenv("VEXA_THREADS");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 1 || v > 4096) return 0;
  return static_cast<int>(v);
}

// errno must still be that of the failed call, so nothing that may change it can run in between.
void fail_with_errno() {
  const char* reason = std::strerror(errno);
  fail(VEXA_ERROR_INVALID_ARGUMENT, "%s!", reason);
}

void fail_write(const char* name) {
  if (errno == 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't write %s!", name);
  const char* reason = std::strerror(errno);
  fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't write %s: %s!", name, reason);
}

// Syncing the folder is what makes a finished rename in it durable. "a/b" syncs "a", "/b" syncs
// "/" and a bare "b" syncs ".". On false, errno holds the reason, kept across the close.
bool sync_folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

// Device and inode together identify a file, whatever path or hard link led to it.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

namespace {

// The temporary files being written, for the signal handlers: one slot per
// output in progress (the tool writes several at once), marked active (with
// signals held) as soon as the file exists, and cleared once it is renamed or
// removed. Slots are taken under the lock; the handlers only read them.
constexpr int kTempSlots = 64;
// The names sit in fixed arrays because a signal handler must neither allocate nor take a lock.
constexpr size_t kTempPathSize = 4096;
char g_temp_paths[kTempSlots][kTempPathSize];
// 0 is free, 1 has a file to remove, 2 is reserved while its name is being made.
volatile sig_atomic_t g_temp_active[kTempSlots] = {};
std::mutex g_temp_lock;

// With the default action back in place, the raised signal ends the process once the handler
// returns, so the parent sees a death by that signal and not a normal exit.
void remove_temp_and_die(int signal) {
  for (int i = 0; i < kTempSlots; ++i)
    if (g_temp_active[i]) ::unlink(g_temp_paths[i]);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// A free slot, or -1 when every one is taken.
int take_temp_slot() {
  std::lock_guard<std::mutex> hold(g_temp_lock);
  for (int i = 0; i < kTempSlots; ++i)
    if (!g_temp_active[i]) {
      g_temp_active[i] = 2;  // taken, its name not yet made
      return i;
    }
  return -1;
}

// A negative slot means none was held, so callers need not check.
void release_temp_slot(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> hold(g_temp_lock);
  g_temp_active[slot] = 0;
}

}  // namespace

// Ends in one of two states: a stream straight into the target with temp_ empty, or a stream into
// a temporary file with temp_ and slot_ set. On failure it throws and leaves no temporary file
// behind.
AtomicOutput::AtomicOutput(const std::string& target, OutputLinks links) : target_(target) {
  if (target.empty()) {
    errno = ENOENT;
    fail_with_errno();
  }
  struct stat status;
  bool exists = ::lstat(target.c_str(), &status) == 0;
  bool through_link = false;
  if (exists && S_ISLNK(status.st_mode)) {
    if (links == OutputLinks::refuse)
      fail(VEXA_ERROR_INVALID_ARGUMENT, "%s is a symbolic link; not overwritten!", target.c_str());
    // The file the link leads to is the output: replaced beside itself when
    // it is a regular file (the link stays), written through otherwise.
    exists = ::stat(target.c_str(), &status) == 0;
    char* resolved = exists && S_ISREG(status.st_mode) ? ::realpath(target.c_str(), nullptr) : nullptr;
    if (resolved != nullptr) {
      target_ = resolved;
      std::free(resolved);
    } else {
      through_link = true;
    }
  }
  if (exists && S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    fail_with_errno();
  }
  if (through_link || (exists && !S_ISREG(status.st_mode))) {
    // Devices and FIFOs are written, never replaced; a dangling link creates
    // the file it names, as opening it would.
    const int flags = through_link ? O_CREAT | O_TRUNC : O_NOFOLLOW;
    // O_NOFOLLOW makes the open fail if a link has taken the place of what lstat saw; O_NOCTTY
    // keeps a terminal named as output from becoming the controlling one.
    const int fd = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | flags, 0666);
    if (fd < 0) fail_with_errno();
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
      ::close(fd);
      fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory!");
    }
    return;
  }
  has_replaced_ = exists;
  replaced_ = status;

  // The temporary file shares the target's folder, hence normally its file system, which rename
  // needs. "out/a.pgm" gives "out/.vexa-tmp-XXXXXX", and a bare "a.pgm" gives
  // "./.vexa-tmp-XXXXXX".
  const size_t slash = target_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
  const std::string pattern = folder + "/.vexa-tmp-XXXXXX";
  // A pattern of exactly kTempPathSize bytes is refused too, as the slot must also hold the
  // closing null.
  if (pattern.size() >= kTempPathSize) fail(VEXA_ERROR_INVALID_ARGUMENT, "File name too long!");
  // mkstemp creates the file exclusively, with a name no one else holds;
  // signals wait until the handlers know that name.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  const int slot = take_temp_slot();
  // EMFILE stays as the reported reason when all 64 slots are taken and mkstemp is not reached.
  int fd = -1, error = EMFILE;
  if (slot >= 0) {
    char* path = g_temp_paths[slot];
    std::memcpy(path, pattern.c_str(), pattern.size() + 1);
    // mkstemp replaces the X's in the slot itself, so the handler's table holds the real name.
    // errno is copied at once, before the cleanup calls below can change it.
    fd = ::mkstemp(path);
    error = errno;
    if (fd >= 0) {
      g_temp_active[slot] = 1;
      temp_ = path;
      slot_ = slot;
    } else {
      release_temp_slot(slot);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    const char* reason = std::strerror(error);
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't create a temporary file in %s: %s!", folder.c_str(), reason);
  }
  file_ = ::fdopen(fd, "wb");
  // The stream does not own the descriptor when fdopen fails, so it is closed by hand. discard
  // must be called here because the destructor does not run for a constructor that throws.
  if (file_ == nullptr) {
    ::close(fd);
    discard();
    fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory!");
  }
}

AtomicOutput::~AtomicOutput() { discard(); }

// May be called repeatedly: each step clears what it released, so after a commit or an earlier
// discard it does nothing.
void AtomicOutput::discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    release_temp_slot(slot_);
    slot_ = -1;
    temp_.clear();
  }
}

// The order matters: flush the stream, sync the data and set the mode, close, then rename. Syncing
// before the rename keeps a crash from leaving the target's name on incomplete data. For an output
// written in place, `mode` and `replace` have no effect.
void AtomicOutput::commit(mode_t mode, bool replace) {
  bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0;
  if (!in_place()) ok = ok && ::fsync(::fileno(file_)) == 0 && ::fchmod(::fileno(file_), mode) == 0;
  // fclose stands first in the condition so that the stream is closed even when an earlier step
  // failed.
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) {
    const int error = errno;
    discard();
    errno = error;
    fail_with_errno();
  }
  if (in_place()) return;
  int result;
  if (replace) {
    result = std::rename(temp_.c_str(), target_.c_str());
  } else {
    // Atomic: an output that appeared meanwhile is never replaced.
    result = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    // Where the flag is not supported, a hard link gives the same guarantee, since link fails with
    // EEXIST if the target exists; the temporary name is then dropped.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
      result = ::link(temp_.c_str(), target_.c_str());
      if (result == 0) ::unlink(temp_.c_str());
    }
  }
  if (result != 0) {
    const int error = errno;
    discard();
    if (error == EEXIST) fail(VEXA_ERROR_INVALID_ARGUMENT, "%s already exists; not overwritten (use -f)!", target_.c_str());
    errno = error;
    fail_with_errno();
  }
  // The slot is freed only after the rename, so a signal until then finds at worst a name that is
  // already gone. Clearing temp_ keeps the destructor from unlinking anything.
  release_temp_slot(slot_);
  slot_ = -1;
  temp_.clear();
}

void install_cleanup_handlers() {
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
    struct sigaction action = {};
    action.sa_handler = remove_temp_and_die;
    sigemptyset(&action.sa_mask);
    struct sigaction old = {};
    // A signal ignored at startup stays ignored, as SIGHUP is under nohup.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

AtomicOutput open_output(const std::string& name) {
  // An existing file that could not be opened for writing is refused as
  // opening it would refuse it, though its folder would take the new file.
  struct stat status;
  if (::stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    // Opened without O_TRUNC, so this test leaves the old contents alone.
    const int fd = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't open %s!", name.c_str());
    ::close(fd);
  }
  try {
    return AtomicOutput(name, OutputLinks::follow);
  } catch (const vexa::Error& e) {
    // Running out of memory keeps its own message; other errors are reported as a failure to open
    // the name the user gave.
    if (e.status == VEXA_ERROR_OUT_OF_MEMORY) throw;
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't open %s!", name.c_str());
  }
}

// A replaced file passes on its permission bits and, where possible, its owner; a new one gets the
// usual 0666 less the umask, so 0644 under 022.
void commit_output(AtomicOutput* out, const std::string& name) {
  mode_t mode;
  if (const struct stat* old = out->replaced()) {
    mode = old->st_mode & 0777;
    // Kept where the system allows it (as root, for a file of another user).
    if (::fchown(::fileno(out->stream()), old->st_uid, old->st_gid) != 0) {
    }
  } else {
    // The umask can be read only by setting it, hence the second call that puts it back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  try {
    out->commit(mode, true);
  } catch (const vexa::Error&) {
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't write %s!", name.c_str());
  }
}

// A short write throws before the commit, so the target is not replaced; `bytes` is not touched
// when count is 0.
void write_output(AtomicOutput* out, const std::string& name, const uint8_t* bytes, size_t count) {
  if (count != 0 && std::fwrite(bytes, 1, count, out->stream()) != count)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't write %s!", name.c_str());
  commit_output(out, name);
}

// stat follows links, so another spelling of the path or a link to the input is caught as well. An
// output that does not exist yet passes, as does an input that is not a regular file, such as a
// device.
void refuse_same_file(const std::string& input, const std::string& output) {
  struct stat in, out;
  if (::stat(input.c_str(), &in) == 0 && S_ISREG(in.st_mode) && ::stat(output.c_str(), &out) == 0 &&
      same_file(in, out))
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Input and output are the same file!");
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

// Appends to what `data` already holds. False means a read error, with the bytes read so far left
// in `data`.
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
    // Cut back to what fread delivered, in case the file shrank or the stream was not at its
    // start.
    data->resize(before + std::fread(data->data() + before, 1, size, f));
  }
  uint8_t chunk[1 << 16];
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, f);
    if (n == 0) break;
    // Capacity starts at 64 KiB and at least doubles, so a long stream is copied few times.
    // Reserving here, before the insert, lets a failure name the size wanted.
    if (data->size() + n > data->capacity())
      reserve_input(data, std::max(data->size() + n, data->capacity() == 0 ? sizeof chunk : 2 * data->capacity()));
    data->insert(data->end(), chunk, chunk + n);
    // fread returns less than asked only at the end or on an error, which ferror tells apart
    // below.
    if (n < sizeof chunk) break;
  }
  return std::ferror(f) == 0;
}

// The smaller of physical memory and the address space limit, or 0 when neither is known. With 16
// GiB installed and a limit of 4 GiB it gives 4 GiB and sets *address_space.
uint64_t memory_for_images(bool* address_space) {
  uint64_t memory = 0;
  *address_space = false;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      (memory == 0 || limit.rlim_cur < memory)) {
    memory = limit.rlim_cur;
    *address_space = true;
  }
  return memory;
}

std::vector<uint8_t> read_whole_input(const char* name) {
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't open %s!", name);
  std::vector<uint8_t> data;
  bool ok;
  // Growing the vector can throw, and the plain FILE pointer would then stay open.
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
