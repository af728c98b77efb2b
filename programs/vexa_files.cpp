#include "vexa_files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "common/failure.h"
#include "format/container.h"
#include "program_support.h"

using vexa::fail;

namespace {

[[noreturn]] void fail_errno() {
  const char* reason = std::strerror(errno);
  fail(VEXA_ERROR_INVALID_ARGUMENT, "%s!", reason);
}

// The temporary file being written, for the signal handlers: set before the
// file exists and cleared once it is renamed or removed.
char g_temp_path[4096];
volatile sig_atomic_t g_temp_active = 0;

void remove_temp_and_die(int signal) {
  if (g_temp_active) ::unlink(g_temp_path);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

InputData read_input(const std::string& name) {
  InputData input;
  FILE* f = stdin;
  if (name != "-") {
    f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) fail_errno();
  }
  if (::fstat(::fileno(f), &input.status) == 0) {
    if (S_ISDIR(input.status.st_mode)) {
      if (f != stdin) std::fclose(f);
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Is a directory!");
    }
    input.is_file = name != "-" && S_ISREG(input.status.st_mode);
  }
  bool ok;
  try {
    ok = read_stream(f, &input.bytes);
  } catch (...) {
    if (f != stdin) std::fclose(f);
    throw;
  }
  const int error = errno;
  if (f != stdin) std::fclose(f);
  if (!ok) {
    errno = error;
    fail_errno();
  }
  return input;
}

AtomicOutput::AtomicOutput(const std::string& target) : target_(target) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  temp_ = folder + "/.vexa-tmp-XXXXXX";
  if (temp_.size() >= sizeof g_temp_path) fail(VEXA_ERROR_INVALID_ARGUMENT, "File name too long!");
  std::memcpy(g_temp_path, temp_.c_str(), temp_.size() + 1);
  // mkstemp creates the file exclusively, with a name no one else holds.
  const int fd = ::mkstemp(g_temp_path);
  if (fd < 0) {
    const char* reason = std::strerror(errno);
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Can't create a temporary file in %s: %s!", folder.c_str(), reason);
  }
  g_temp_active = 1;
  temp_ = g_temp_path;
  file_ = ::fdopen(fd, "wb");
  if (file_ == nullptr) {
    ::close(fd);
    discard();
    fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory!");
  }
}

AtomicOutput::~AtomicOutput() { discard(); }

void AtomicOutput::discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    g_temp_active = 0;
    temp_.clear();
  }
}

void AtomicOutput::commit(mode_t mode, bool replace) {
  bool ok = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0 && ::fchmod(::fileno(file_), mode) == 0;
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) {
    const int error = errno;
    discard();
    errno = error;
    fail_errno();
  }
  int result;
  if (replace) {
    result = std::rename(temp_.c_str(), target_.c_str());
  } else {
    // Atomic: an output that appeared meanwhile is never replaced.
    result = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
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
    fail_errno();
  }
  g_temp_active = 0;
  temp_.clear();
}

void install_cleanup_handlers() {
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction action = {};
    action.sa_handler = remove_temp_and_die;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
