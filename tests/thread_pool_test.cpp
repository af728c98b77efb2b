#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "common/failure.h"

using namespace vexa;

namespace {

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

}  // namespace
