#include "common/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vexa {

namespace {

// How long an idle worker stays ready before it sleeps, and a caller before
// it sleeps until its last pieces are done: about the gap between two jobs
// of class assignment, far less than a pass, so that a worker spins through
// the short pauses of a pass but sleeps through the long ones, and through
// every wait on a busy machine, where it would only take a processor from
// the thread it is waiting for.
constexpr std::chrono::microseconds kSpinTime{30};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

void run_pieces(ThreadPool* p) {
  for (;;) {
    const int64_t i = p->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= p->count) return;
    try {
      (*p->body)(i);
    } catch (...) {
      std::lock_guard<std::mutex> hold(p->error_lock);
      if (p->error_index < 0 || i < p->error_index) {
        p->error_index = i;
        p->error = std::current_exception();
      }
    }
  }
}

// Waits until the generation differs from `seen` or the pool stops: spinning
// first, then asleep.
uint64_t wait_for_job(ThreadPool* p, uint64_t seen) {
  const auto start = std::chrono::steady_clock::now();
  for (int spins = 1;; ++spins) {
    const uint64_t g = p->generation.load(std::memory_order_acquire);
    if (g != seen || p->stopping.load(std::memory_order_acquire)) return g;
    relax();
    if (spins % 16 != 0 || std::chrono::steady_clock::now() - start < kSpinTime) continue;
    // Counted before the generation is read again, so that a caller that
    // publishes a job after that read sees the sleeper and wakes it.
    p->sleepers.fetch_add(1);
    while (p->generation.load() == seen && !p->stopping.load()) p->generation.wait(seen);
    p->sleepers.fetch_sub(1);
  }
}

void work_loop(ThreadPool* p) {
  uint64_t seen = 0;
  for (;;) {
    seen = wait_for_job(p, seen);
    if (p->stopping.load(std::memory_order_acquire)) return;
    run_pieces(p);
    if (p->unfinished.fetch_sub(1) == 1 && p->caller_sleeps.load()) p->unfinished.notify_all();
  }
}

// The caller's wait for the workers still on the job: spinning, then asleep.
void wait_for_workers(ThreadPool* p) {
  const auto start = std::chrono::steady_clock::now();
  for (int spins = 1; p->unfinished.load(std::memory_order_acquire) != 0; ++spins) {
    relax();
    if (spins % 16 != 0 || std::chrono::steady_clock::now() - start < kSpinTime) continue;
    // As for the workers: announced before the count is read again.
    p->caller_sleeps.store(true);
    for (int32_t left = p->unfinished.load(); left != 0; left = p->unfinished.load()) p->unfinished.wait(left);
    p->caller_sleeps.store(false);
    return;
  }
}

void wake_sleepers(ThreadPool* p) {
  if (p->sleepers.load() != 0) p->generation.notify_all();
}

}  // namespace

namespace {

// A file's text, empty when it cannot be read. (C streams, not C++ ones: a
// program linked statically would carry the C++ streams' locales, a
// megabyte of code, for these few bytes.)
std::string file_text(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char chunk[512];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  std::fclose(f);
  return text;
}

// The pieces of `text` between separators, as std::getline gives them: no
// piece after a final separator.
std::vector<std::string> pieces_of(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// A version 2 cpu.max: "max PERIOD" or "QUOTA PERIOD", read as words;
// false unless both words are there and the period is a number.
bool read_cpu_max(const std::string& text, std::string* quota, int64_t* period) {
  const char* const spaces = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(spaces);
  if (first == std::string::npos) return false;
  const size_t first_end = std::min(text.find_first_of(spaces, first), text.size());
  *quota = text.substr(first, first_end - first);
  const char* rest = text.c_str() + first_end;
  char* end = nullptr;
  errno = 0;
  *period = std::strtoll(rest, &end, 10);
  return end != rest && errno == 0;
}

// CPUs from a quota and its period, rounded up; 0 when there is no quota.
int64_t quota_cpus(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  return (quota + period - 1) / period;
}

// The least of two limits, 0 meaning none.
int64_t least_limit(int64_t a, int64_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// The least quota of a cgroup folder and those above it up to `top`.
template <typename Quota>
int64_t least_quota_up(const std::string& top, std::string path, const Quota& quota_of) {
  int64_t least = 0;
  for (;;) {
    least = least_limit(least, quota_of(top + path));
    if (path.empty() || path == "/") return least;
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos ? "" : path.substr(0, slash);
  }
}

}  // namespace

int32_t cgroup_cpu_limit(const std::string& root, const std::string& self_cgroup) {
  int64_t least = 0;
  for (const std::string& line : pieces_of(self_cgroup, '\n')) {
    // hierarchy-id:controllers:path
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      least = least_limit(least, least_quota_up(root, path, [](const std::string& folder) {
                            std::string quota;
                            int64_t period = 0;
                            if (!read_cpu_max(file_text(folder + "/cpu.max"), &quota, &period) || quota == "max")
                              return int64_t{0};
                            return quota_cpus(std::strtoll(quota.c_str(), nullptr, 10), period);
                          }));
      continue;
    }
    bool cpu = false;
    for (const std::string& name : pieces_of(controllers, ',')) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    for (const char* mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"})
      least = least_limit(least, least_quota_up(root + mount, path, [](const std::string& folder) {
                            const std::string quota = file_text(folder + "/cpu.cfs_quota_us");
                            const std::string period = file_text(folder + "/cpu.cfs_period_us");
                            if (quota.empty() || period.empty()) return int64_t{0};
                            return quota_cpus(std::strtoll(quota.c_str(), nullptr, 10),
                                              std::strtoll(period.c_str(), nullptr, 10));
                          }));
  }
  return static_cast<int32_t>(std::min<int64_t>(least, INT32_MAX));
}

int32_t default_thread_count() {
  int64_t cpus = 0;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
#endif
  if (cpus <= 0) cpus = std::thread::hardware_concurrency();
  cpus = least_limit(cpus, cgroup_cpu_limit("/sys/fs/cgroup", file_text("/proc/self/cgroup")));
  return static_cast<int32_t>(std::clamp<int64_t>(cpus, 1, 4096));
}

int32_t resolve_thread_count(int32_t requested) {
  if (requested > 0) return requested;
  return default_thread_count();
}

ThreadPool::ThreadPool(int32_t threads) {
  // A thread the system cannot start leaves a smaller pool: the results do
  // not depend on its size.
  try {
    for (int32_t i = 1; i < threads; ++i) workers.emplace_back([this] { work_loop(this); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

ThreadPool::~ThreadPool() {
  stopping.store(true);
  // A new generation, so that sleepers wake and see the pool stop.
  generation.fetch_add(1);
  generation.notify_all();
  for (std::thread& t : workers) t.join();
}

int32_t pool_size(const ThreadPool* pool) {
  return pool ? static_cast<int32_t>(pool->workers.size()) + 1 : 1;
}

void parallel_for(ThreadPool* pool, int64_t count, const std::function<void(int64_t)>& body) {
  // Taking the pool is one step, so that of two callers that find it free
  // only one gets it; the other, like a nested call, runs its pieces itself.
  if (pool == nullptr || pool->workers.empty() || count <= 1 || pool->busy.exchange(true)) {
    for (int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  pool->body = &body;
  pool->count = count;
  pool->next.store(0, std::memory_order_relaxed);
  pool->error_index = -1;
  pool->error = nullptr;
  pool->unfinished.store(static_cast<int32_t>(pool->workers.size()), std::memory_order_relaxed);
  pool->generation.fetch_add(1);  // publishes the job
  wake_sleepers(pool);
  run_pieces(pool);
  wait_for_workers(pool);
  pool->body = nullptr;
  // The job's failure is taken before the pool is let go: the next caller
  // to take it clears it.
  std::exception_ptr error = std::move(pool->error);
  pool->error = nullptr;
  pool->busy.store(false);
  if (error) std::rethrow_exception(error);
}

}  // namespace vexa
