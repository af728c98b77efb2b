// Worker threads for the passes that split into independent pieces.
//
// A ThreadPool is created by one encode or decode call and lives as long as
// it; nothing is shared between calls. parallel_for hands the indices
// 0..count-1 to the pool's threads and the caller's own, in any order and
// interleaving: the work of index i must depend on i alone and write only
// what belongs to i, so the results are the same for every thread count.
// If pieces throw, the error of the lowest index is rethrown once all pieces
// have finished, again whatever the thread count.
//
// Jobs can be small (the classes of one block tried in parallel), so between
// jobs the workers first spin for a short while, ready to start at once, and
// only then sleep on the job counter until the next job; a caller waiting for
// the last pieces of a job spins as long and then sleeps too, so that a busy
// machine, where a worker may not get a processor for a while, wastes little
// time spinning.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa {

// The number of threads a request means: 0 is default_thread_count().
int32_t resolve_thread_count(int32_t requested);

// The cores this process may use: the CPUs of its affinity mask (taskset,
// cpusets), or fewer when its cgroup's CPU quota (a container's or a CI
// runner's --cpus) allows fewer, the quota rounded up; at least 1. Read
// at each call (the mask of the calling thread).
int32_t default_thread_count();

// The CPU quota of the cgroups a process is in, in whole CPUs rounded up, 0
// for none: `self_cgroup` is what /proc/self/cgroup holds, `root` where the
// cgroup file systems are mounted (/sys/fs/cgroup). The least quota of the
// process's cgroup and those above it counts, version 2 (cpu.max) or 1
// (cpu/cpu.cfs_quota_us over cpu.cfs_period_us). A test gives a tree of its own.
int32_t cgroup_cpu_limit(const std::string& root, const std::string& self_cgroup);

// `threads` counts the caller too: a pool of 1 starts no thread and runs
// everything on the caller. The job's fields are written by the caller
// before it publishes the job by bumping `generation`.
struct ThreadPool {
  explicit ThreadPool(int32_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::vector<std::thread> workers;
  std::atomic<uint64_t> generation{0};  // bumped for every job
  std::atomic<bool> stopping{false};
  std::atomic<int32_t> unfinished{0};   // workers not yet done with the current job
  std::atomic<int64_t> next{0};         // next index to hand out
  const std::function<void(int64_t)>* body = nullptr;
  int64_t count = 0;
  std::atomic<bool> busy{false};        // taken by a caller for its job; other calls meanwhile run in order
  // Workers asleep on `generation`, a caller asleep on `unfinished`.
  std::atomic<int32_t> sleepers{0};
  std::atomic<bool> caller_sleeps{false};
  // The failure of the lowest index.
  std::mutex error_lock;
  int64_t error_index = -1;
  std::exception_ptr error;
};

// Threads of the pool, the caller's included; 1 for no pool.
int32_t pool_size(const ThreadPool* pool);

// Runs body(i) for every i in 0..count-1 and returns when all are done: on
// the pool when there is one and more than one piece, else in order on the
// caller (also when called from inside a piece, or while another thread's
// job holds the pool).
void parallel_for(ThreadPool* pool, int64_t count, const std::function<void(int64_t)>& body);

}  // namespace vexa
