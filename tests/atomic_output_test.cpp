// The programs' output files: nothing partial appears under the final name,
// a device, a FIFO or a link is never replaced, every failure leaves the
// folder as it was, and a signal removes the temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/failure.h"
#include "program_error.h"
#include "program_support.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

void put(AtomicOutput* out, const std::string& bytes) {
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out->stream()), bytes.size());
}

// The message of the error that f throws, or "" when it throws none.
template <typename F>
std::string failure_of(F f) {
  try {
    f();
  } catch (const ProgramError& e) {
    return e.detail;
  }
  return "";
}

bool is_root() { return ::geteuid() == 0; }

class AtomicOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vexa_atomic_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The names in the folder, sorted: what a run left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string dir_;
};

using Names = std::vector<std::string>;

TEST_F(AtomicOutputTest, CommitShowsOnlyTheWholeFile) {
  const std::string target = path("out");
  AtomicOutput out(target);
  put(&out, "first half ");
  EXPECT_FALSE(fs::exists(target)) << "nothing under the final name before commit";
  ASSERT_EQ(names().size(), 1u);
  struct stat temp;
  ASSERT_EQ(::stat(path(names()[0]).c_str(), &temp), 0);
  EXPECT_EQ(temp.st_mode & 0777, 0600u);
  put(&out, "second half");
  out.commit(0640, false);
  EXPECT_EQ(read_file(target), "first half second half");
  EXPECT_EQ(names(), Names{"out"});
  struct stat done;
  ASSERT_EQ(::stat(target.c_str(), &done), 0);
  EXPECT_EQ(done.st_mode & 0777, 0640u);
}

TEST_F(AtomicOutputTest, DiscardAndDestructorLeaveTheOldFile) {
  const std::string target = path("out");
  write_file(target, "old");
  {
    AtomicOutput out(target);
    put(&out, "new");
    out.discard();
    EXPECT_EQ(names(), Names{"out"});
  }
  {
    AtomicOutput out(target);
    put(&out, "new");
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names(), Names{"out"});
}

TEST_F(AtomicOutputTest, CommitReplacesOnlyWhenAsked) {
  const std::string target = path("out");
  write_file(target, "old");
  {
    AtomicOutput out(target);
    put(&out, "new");
    EXPECT_EQ(failure_of([&] { out.commit(0644, false); }), target + " already exists; not overwritten (use -f)!");
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names(), Names{"out"});
  AtomicOutput out(target);
  put(&out, "new");
  out.commit(0644, true);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names(), Names{"out"});
}

// The file grows past what the system allows it: the write or the commit
// fails, the temporary file goes and the old file stays.
TEST_F(AtomicOutputTest, FailedWriteLeavesTheOldFile) {
  const std::string target = path("out");
  write_file(target, "old");
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  small.rlim_cur = 1000;
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  {
    AtomicOutput out(target);
    const std::string big(5000, 'x');
    std::fwrite(big.data(), 1, big.size(), out.stream());
    message = failure_of([&] { out.commit(0644, true); });
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(message, "File too large!");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names(), Names{"out"});
}

TEST_F(AtomicOutputTest, FoldersThatTakeNoFileAreRefusedAtOnce) {
  write_file(path("plain"), "x");
  fs::create_directory(path("sub"));
  struct Case {
    std::string target;
    std::string message;
  };
  const Case cases[] = {
      {path("missing/out"), "Can't create a temporary file in " + path("missing") + ": No such file or directory!"},
      {path("plain/out"), "Can't create a temporary file in " + path("plain") + ": Not a directory!"},
      {path("sub"), "Is a directory!"},
      {"", "No such file or directory!"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of([&] { AtomicOutput out(c.target); }), c.message) << c.target;
  if (!is_root()) {
    fs::permissions(path("sub"), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(failure_of([&] { AtomicOutput out(path("sub/out")); }),
              "Can't create a temporary file in " + path("sub") + ": Permission denied!");
  }
  EXPECT_EQ(names(), (Names{"plain", "sub"}));
  EXPECT_TRUE(fs::is_empty(path("sub")));
}

TEST_F(AtomicOutputTest, ASymbolicLinkIsRefusedOrFollowed) {
  write_file(path("file"), "old");
  fs::create_symlink("file", path("link"));
  EXPECT_EQ(failure_of([&] { AtomicOutput out(path("link")); }), path("link") + " is a symbolic link; not overwritten!");
  fs::create_symlink("nowhere", path("dangling"));
  EXPECT_EQ(failure_of([&] { AtomicOutput out(path("dangling")); }),
            path("dangling") + " is a symbolic link; not overwritten!");
  EXPECT_EQ(read_file(path("file")), "old");
  EXPECT_EQ(names(), (Names{"dangling", "file", "link"}));

  // Followed: the file behind the link is replaced, and the link stays.
  {
    AtomicOutput out(path("link"), OutputLinks::follow);
    EXPECT_FALSE(out.in_place());
    put(&out, "new");
    out.commit(0644, true);
  }
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(read_file(path("file")), "new");
  // A dangling link creates the file it names.
  {
    AtomicOutput out(path("dangling"), OutputLinks::follow);
    put(&out, "made");
    out.commit(0644, true);
  }
  EXPECT_TRUE(fs::is_symlink(path("dangling")));
  EXPECT_EQ(read_file(path("nowhere")), "made");
  EXPECT_EQ(names(), (Names{"dangling", "file", "link", "nowhere"}));
}

// Reads a FIFO to its end on a thread. Should no writer ever come (a
// broken output), the destructor opens the FIFO for writing itself, so that
// the reader ends and the test fails rather than hangs.
struct FifoReader {
  explicit FifoReader(const std::string& fifo) : path(fifo), thread([this] {
    received = read_file(path);
    done = true;
  }) {}
  ~FifoReader() {
    while (!done) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ::usleep(1000);
    }
    thread.join();
  }
  std::string path;
  std::string received;
  std::atomic<bool> done{false};
  std::thread thread;
};

// A FIFO is written, not replaced: its reader gets the bytes.
TEST_F(AtomicOutputTest, AFifoIsWrittenInPlace) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  {
    FifoReader reader(fifo);
    AtomicOutput out(fifo);
    EXPECT_TRUE(out.in_place());
    EXPECT_EQ(out.replaced(), nullptr);
    put(&out, "through the pipe");
    out.commit(0644, false);
    while (!reader.done) ::usleep(1000);
    received = reader.received;
  }
  EXPECT_EQ(received, "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(names(), Names{"fifo"});
}

// Nodes of the null and the full device, made in the scratch folder.
TEST_F(AtomicOutputTest, ADeviceIsWrittenInPlaceAndItsFailureReported) {
  if (!is_root()) GTEST_SKIP() << "making device nodes needs root";
  ASSERT_EQ(::mknod(path("null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  ASSERT_EQ(::mknod(path("full").c_str(), S_IFCHR | 0600, ::makedev(1, 7)), 0);
  {
    AtomicOutput out(path("null"));
    EXPECT_TRUE(out.in_place());
    put(&out, "gone");
    out.commit(0644, true);
  }
  {
    AtomicOutput out(path("full"));
    put(&out, "no room");
    EXPECT_EQ(failure_of([&] { out.commit(0644, true); }), "No space left on device!");
  }
  for (const char* name : {"null", "full"}) {
    struct stat s;
    ASSERT_EQ(::lstat(path(name).c_str(), &s), 0);
    EXPECT_TRUE(S_ISCHR(s.st_mode)) << name;
  }
  EXPECT_EQ(names(), (Names{"full", "null"}));
}

TEST_F(AtomicOutputTest, ProgramOutputFailsAsOpeningTheNameWould) {
  fs::create_directory(path("sub"));
  for (const std::string& name : {path("missing/out"), path("sub")})
    EXPECT_EQ(failure_of([&] { AtomicOutput out = open_output(name); }), "Can't open " + name + "!");
  if (!is_root()) {
    write_file(path("locked"), "old");
    fs::permissions(path("locked"), fs::perms::owner_read);
    EXPECT_EQ(failure_of([&] { AtomicOutput out = open_output(path("locked")); }), "Can't open " + path("locked") + "!");
    EXPECT_EQ(read_file(path("locked")), "old");
  }
  // A replaced file keeps its mode.
  write_file(path("kept"), "old");
  fs::permissions(path("kept"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  AtomicOutput out = open_output(path("kept"));
  write_output(&out, path("kept"), reinterpret_cast<const uint8_t*>("new"), 3);
  EXPECT_EQ(read_file(path("kept")), "new");
  EXPECT_EQ(fs::status(path("kept")).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(AtomicOutputTest, SameFileIsRefused) {
  write_file(path("in"), "image");
  write_file(path("other"), "image");
  ASSERT_EQ(::link(path("in").c_str(), path("hard").c_str()), 0);
  fs::create_symlink("in", path("soft"));
  for (const char* name : {"in", "hard", "soft"})
    EXPECT_EQ(failure_of([&] { refuse_same_file(path("in"), path(name)); }), "Input and output are the same file!")
        << name;
  EXPECT_EQ(failure_of([&] { refuse_same_file(path("soft"), path("hard")); }), "Input and output are the same file!");
  // Another file, a name not yet taken, and a FIFO (a stream, not a file
  // that writing would destroy).
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const char* name : {"other", "new"}) EXPECT_EQ(failure_of([&] { refuse_same_file(path("in"), path(name)); }), "");
  EXPECT_EQ(failure_of([&] { refuse_same_file(path("fifo"), path("fifo")); }), "");
  EXPECT_EQ(read_file(path("in")), "image");
}

// A child writes an output and is stopped by a signal before it commits.
// Returns the child's wait status.
int run_child_until_signal(const std::string& target, int signal, bool ignored_at_start) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (ignored_at_start) std::signal(signal, SIG_IGN);
    install_cleanup_handlers();
    {
      AtomicOutput out(target);
      std::fputs("partial", out.stream());
      std::fflush(out.stream());
      (void)!::write(ready[1], "r", 1);
      // The parent signals now; an ignored signal lets the run go on.
      ::pause();
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::kill(child, signal);
  int status = 0;
  if (ignored_at_start) {
    // pause() never returns for an ignored signal: end the child plainly.
    ::usleep(100000);
    ::kill(child, SIGKILL);
  }
  ::waitpid(child, &status, 0);
  return status;
}

TEST_F(AtomicOutputTest, ASignalRemovesTheTemporaryFile) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    const int status = run_child_until_signal(path("out"), signal, false);
    ASSERT_TRUE(WIFSIGNALED(status)) << signal;
    EXPECT_EQ(WTERMSIG(status), signal) << "ends as the signal would";
    EXPECT_TRUE(names().empty()) << "signal " << signal;
  }
}

TEST_F(AtomicOutputTest, AnIgnoredSignalStaysIgnored) {
  const int status = run_child_until_signal(path("out"), SIGHUP, true);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the hang-up was ignored";
  // SIGKILL cannot be caught, so the temporary file of the running child stays.
  EXPECT_EQ(names().size(), 1u);
}

}  // namespace
