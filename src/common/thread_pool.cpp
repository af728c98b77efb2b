#include "common/thread_pool.h"

namespace vexa {

namespace {

void run_pieces(ThreadPool* p) {
  for (;;) {
    int64_t i;
    {
      std::lock_guard<std::mutex> hold(p->lock);
      if (p->next >= p->count) return;
      i = p->next++;
    }
    try {
      (*p->body)(i);
    } catch (...) {
      std::lock_guard<std::mutex> hold(p->lock);
      if (p->error_index < 0 || i < p->error_index) {
        p->error_index = i;
        p->error = std::current_exception();
      }
    }
  }
}

void work_loop(ThreadPool* p) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(p->lock);
      p->wake.wait(hold, [&] { return p->stopping || p->generation != seen; });
      if (p->stopping) return;
      seen = p->generation;
    }
    run_pieces(p);
    {
      std::lock_guard<std::mutex> hold(p->lock);
      --p->busy;
    }
    p->done.notify_one();
  }
}

}  // namespace

int32_t resolve_thread_count(int32_t requested) {
  if (requested > 0) return requested;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int32_t>(cores) : 1;
}

ThreadPool::ThreadPool(int32_t threads) {
  for (int32_t i = 1; i < threads; ++i) workers.emplace_back([this] { work_loop(this); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  wake.notify_all();
  for (std::thread& t : workers) t.join();
}

int32_t pool_size(const ThreadPool* pool) {
  return pool ? static_cast<int32_t>(pool->workers.size()) + 1 : 1;
}

void parallel_for(ThreadPool* pool, int64_t count, const std::function<void(int64_t)>& body) {
  if (pool == nullptr || pool->workers.empty() || count <= 1) {
    for (int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->body = &body;
    pool->count = count;
    pool->next = 0;
    pool->error_index = -1;
    pool->error = nullptr;
    pool->busy = static_cast<int32_t>(pool->workers.size());
    ++pool->generation;
  }
  pool->wake.notify_all();
  run_pieces(pool);
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->done.wait(hold, [&] { return pool->busy == 0; });
    pool->body = nullptr;
    error = pool->error;
    pool->error = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace vexa
