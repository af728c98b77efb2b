// Worker threads for the passes that split into independent pieces.
//
// A ThreadPool is created by one encode or decode call and lives as long as
// it; nothing is shared between calls. parallel_for hands the indices
// 0..count-1 to the pool's threads and the caller's own, in any order and
// interleaving: the work of index i must depend on i alone and write only
// what belongs to i, so the results are the same for every thread count.
// If pieces throw, the error of the lowest index is rethrown once all pieces
// have finished, again whatever the thread count.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vexa {

// The number of threads a request means: 0 is every core the system reports
// (at least 1).
int32_t resolve_thread_count(int32_t requested);

// `threads` counts the caller too: a pool of 1 starts no thread and runs
// everything on the caller. The workers wait on `wake` between jobs and are
// joined on destruction; the fields below the threads belong to the lock.
struct ThreadPool {
  explicit ThreadPool(int32_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::vector<std::thread> workers;
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable done;
  uint64_t generation = 0;  // bumped for every job
  bool stopping = false;
  int32_t busy = 0;         // workers still on the current job
  const std::function<void(int64_t)>* body = nullptr;
  int64_t count = 0;
  int64_t next = 0;         // next index to hand out
  int64_t error_index = -1;
  std::exception_ptr error;
};

// Threads of the pool, the caller's included; 1 for no pool.
int32_t pool_size(const ThreadPool* pool);

// Runs body(i) for every i in 0..count-1 and returns when all are done: on
// the pool when there is one and more than one piece, else in order on the
// caller.
void parallel_for(ThreadPool* pool, int64_t count, const std::function<void(int64_t)>& body);

}  // namespace vexa
