#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "common/failure.h"

using namespace vexa;

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for any thread of a loaded machine to get a processor: a test
// that reaches it has found a fault, not a slow machine.
constexpr std::chrono::seconds kPatience{20};

// Waits until `ready` holds or `deadline` passes; true when it holds.
bool wait_until(Clock::time_point deadline, const std::function<bool()>& ready) {
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// Runs `body` on a thread of its own and ends the test program if it has not
// returned by the deadline: a pool that loses a wake-up would otherwise hang
// the test instead of failing it.
void run_or_give_up(const std::function<void()>& body) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(3 * kPatience) != std::future_status::ready) {
    std::fprintf(stderr, "the pool did not finish its job: a lost wake-up or a deadlock\n");
    std::abort();
  }
  runner.join();
  done.get();
}

// One job of `pool_size(pool)` pieces in which every piece waits for all the
// others to start: it ends only if every thread of the pool runs a piece at
// the same time. Returns the threads that ran them, or an empty set when the
// pieces gave up waiting.
std::set<std::thread::id> run_together(ThreadPool* pool) {
  const int32_t threads = pool_size(pool);
  const auto deadline = Clock::now() + kPatience;
  std::atomic<int32_t> started{0}, gave_up{0};
  std::vector<std::thread::id> ran_on(static_cast<size_t>(threads));
  parallel_for(pool, threads, [&](int64_t i) {
    ran_on[static_cast<size_t>(i)] = std::this_thread::get_id();
    started++;
    if (!wait_until(deadline, [&] { return started.load() == threads; })) gave_up++;
  });
  if (gave_up.load() != 0) return {};
  return std::set<std::thread::id>(ran_on.begin(), ran_on.end());
}

TEST(ThreadPool, EveryIndexRunsOnceForEveryPoolSize) {
  for (int threads : {1, 2, 3, 8}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool_size(&pool), threads);
    for (int64_t count : {0, 1, 5, 1000}) {
      std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
      for (int round = 0; round < 3; ++round)
        parallel_for(&pool, count, [&](int64_t i) { hits[static_cast<size_t>(i)]++; });
      for (auto& h : hits) EXPECT_EQ(h.load(), 3) << threads << " " << count;
    }
  }
}

TEST(ThreadPool, TheLowestFailingIndexIsRethrown) {
  for (int threads : {1, 4}) {
    ThreadPool pool(threads);
    std::atomic<int> ran{0};
    try {
      parallel_for(&pool, 100, [&](int64_t i) {
        ran++;
        if (i == 17 || i == 60) fail(VEXA_ERROR_CORRUPT_DATA, "piece %lld", static_cast<long long>(i));
      });
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.detail, "piece 17");
    }
    // The pool is usable after a failed job.
    std::atomic<int> again{0};
    parallel_for(&pool, 10, [&](int64_t) { again++; });
    EXPECT_EQ(again.load(), 10);
  }
  EXPECT_GE(resolve_thread_count(0), 1);
  EXPECT_EQ(resolve_thread_count(3), 3);
}

TEST(ThreadPool, PiecesRunAtOnceOnEveryThread) {
  run_or_give_up([] {
    for (int threads : {2, 4}) {
      ThreadPool pool(threads);
      ASSERT_EQ(pool_size(&pool), threads);
      for (int round = 0; round < 3; ++round)
        ASSERT_EQ(run_together(&pool).size(), static_cast<size_t>(threads)) << threads << " threads";
    }
  });
}

TEST(ThreadPool, SleepingWorkersWakeForTheNextJob) {
  run_or_give_up([] {
    ThreadPool pool(3);
    for (int round = 0; round < 3; ++round) {
      // Idle workers spin for a moment and then sleep.
      ASSERT_TRUE(wait_until(Clock::now() + kPatience, [&] { return pool.sleepers.load() == 2; }))
          << "the workers never went to sleep";
      ASSERT_EQ(run_together(&pool).size(), 3u) << "round " << round;
    }
  });
}

TEST(ThreadPool, TheCallerSleepsUntilTheLastWorkerEnds) {
  run_or_give_up([] {
    ThreadPool pool(2);
    const std::thread::id caller = std::this_thread::get_id();
    for (int round = 0; round < 3; ++round) {
      const auto deadline = Clock::now() + kPatience;
      std::atomic<bool> worker_started{false}, caller_slept{false};
      // The caller's piece waits for the worker's piece to start, so that the
      // worker holds one; the worker's piece holds on until the caller, out of
      // pieces, has gone to sleep; then it must wake the caller.
      parallel_for(&pool, 2, [&](int64_t) {
        if (std::this_thread::get_id() == caller) {
          EXPECT_TRUE(wait_until(deadline, [&] { return worker_started.load(); }));
        } else {
          worker_started = true;
          caller_slept = wait_until(deadline, [&] { return pool.caller_sleeps.load(); });
        }
      });
      ASSERT_TRUE(caller_slept.load()) << "round " << round;
    }
  });
}

TEST(ThreadPool, NestedCallsRunInOrderOnTheirOwnThread) {
  run_or_give_up([] {
    ThreadPool pool(4);
    constexpr int64_t kOuter = 12, kInner = 20;
    std::vector<std::atomic<int>> hits(static_cast<size_t>(kOuter * kInner));
    std::atomic<int> out_of_place{0};
    for (int round = 0; round < 3; ++round) {
      parallel_for(&pool, kOuter, [&](int64_t i) {
        const std::thread::id self = std::this_thread::get_id();
        int64_t expected = 0;
        parallel_for(&pool, kInner, [&](int64_t j) {
          if (j != expected++ || std::this_thread::get_id() != self) out_of_place++;
          hits[static_cast<size_t>(i * kInner + j)]++;
        });
      });
    }
    EXPECT_EQ(out_of_place.load(), 0);
    for (auto& h : hits) ASSERT_EQ(h.load(), 3);
    // The pool is still whole afterwards.
    EXPECT_EQ(run_together(&pool).size(), 4u);
  });
}

// Callers on several threads may share a pool: one at a time gets it, the
// others run their pieces in order themselves; each gets its own failure.
TEST(ThreadPool, CallersOnSeveralThreadsShareOnePool) {
  run_or_give_up([] {
    ThreadPool pool(3);
    constexpr int kCallers = 3, kJobs = 3000;
    constexpr int64_t kCount = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t)
      callers.emplace_back([&, t] {
        for (int job = 0; job < kJobs; ++job) {
          std::atomic<int> hits[kCount] = {};
          // Every other job fails in one of its pieces.
          const int64_t failing = job % 2 == 0 ? job / 2 % kCount : -1;
          std::string error;
          try {
            parallel_for(&pool, kCount, [&](int64_t i) {
              hits[i]++;
              if (i == failing) fail(VEXA_ERROR_CORRUPT_DATA, "caller %d", t);
            });
          } catch (const Error& e) {
            error = e.detail;
          }
          if (error != (failing >= 0 ? "caller " + std::to_string(t) : "")) wrong++;
          for (int64_t i = 0; i < kCount; ++i)
            if (hits[i].load() != 1 && (failing < 0 || i < failing)) wrong++;
        }
      });
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
  });
}

}  // namespace

namespace {

// A cgroup tree of its own under a temporary folder: files by path.
struct CgroupTree {
  std::string root = std::filesystem::temp_directory_path() / ("vexa_cgroup_" + std::to_string(::getpid()));
  CgroupTree() { std::filesystem::remove_all(root); }
  ~CgroupTree() { std::filesystem::remove_all(root); }
  void write(const std::string& path, const std::string& text) const {
    const std::filesystem::path file = std::filesystem::path(root + path);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
};

}  // namespace

// The CPU quota of the process's cgroups, rounded up, the least of its own
// and those above it; version 2 and version 1 trees; none is 0.
TEST(DefaultThreads, CgroupQuota) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string self;
    int32_t limit;
  } cases[] = {
      {"no limit", {{"/cpu.max", "max 100000\n"}}, "0::/\n", 0},
      {"v2, two and a half CPUs", {{"/cpu.max", "250000 100000\n"}}, "0::/\n", 3},
      {"v2, a job's own", {{"/ci/job/cpu.max", "200000 100000\n"}, {"/ci/cpu.max", "max 100000\n"}}, "0::/ci/job\n", 2},
      {"v2, the parent's is lower", {{"/ci/job/cpu.max", "800000 100000\n"}, {"/ci/cpu.max", "100000 100000\n"}},
       "0::/ci/job\n", 1},
      {"v2, half a CPU", {{"/cpu.max", "50000 100000\n"}}, "0::/\n", 1},
      {"v1", {{"/cpu/docker/x/cpu.cfs_quota_us", "300000\n"}, {"/cpu/docker/x/cpu.cfs_period_us", "100000\n"}},
       "4:memory:/docker/x\n3:cpu,cpuacct:/docker/x\n", 3},
      {"v1 mounted as cpu,cpuacct",
       {{"/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "300000\n"}, {"/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       "3:cpu,cpuacct:/docker/x\n", 3},
      {"v1 without a quota", {{"/cpu/cpu.cfs_quota_us", "-1\n"}, {"/cpu/cpu.cfs_period_us", "100000\n"}}, "2:cpu:/\n", 0},
      {"nothing mounted", {}, "0::/\n", 0},
  };
  for (const Case& c : cases) {
    CgroupTree tree;
    for (const auto& [path, text] : c.files) tree.write(path, text);
    EXPECT_EQ(cgroup_cpu_limit(tree.root, c.self), c.limit) << c.what;
  }
}

// The default follows the calling thread's CPU affinity, and a request is kept.
TEST(DefaultThreads, CpuAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int32_t before = default_thread_count();
  EXPECT_GE(before, 1);
  EXPECT_LE(before, CPU_COUNT(&all));
  EXPECT_EQ(resolve_thread_count(0), before);
  EXPECT_EQ(resolve_thread_count(7), 7);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(default_thread_count(), 1);
  EXPECT_EQ(resolve_thread_count(0), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(default_thread_count(), before);
}
