// The decoder's sums over the rows above: every vector version gives the
// plain version's sums, on random rows and taps and at the extremes.
#include "common/row_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace vexa;

namespace {

struct Kernel {
  const char* name;
  TapKernel sum;
  bool runs;
};

// What the processor reports, asked here apart from the library's own check.
bool processor_reports_avx2() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

// The versions to check against the plain one: each one the processor runs
// (SSE2 on every x86-64; elsewhere both are the plain one under their names),
// and whichever the decoder picks.
std::vector<Kernel> vector_kernels() {
#if defined(__x86_64__)
  const bool avx2_runs = processor_reports_avx2();
#else
  const bool avx2_runs = true;
#endif
  return {{"sse2", sum_taps_sse2, true}, {"avx2", sum_taps_avx2, avx2_runs}, {"best", best_tap_kernel(), true}};
}

// Nine padded rows of `width` values at a fixed stride, the last one current.
struct Rows {
  int64_t stride;
  std::vector<int16_t> cells;
  const int16_t* current() const { return cells.data() + 8 * stride + kRowPad; }
};

Rows make_rows(int32_t width, int32_t top, std::mt19937* rng, bool extreme) {
  Rows r;
  r.stride = width + 2 * kRowPad;
  r.cells.resize(static_cast<size_t>(9 * r.stride));
  for (int16_t& v : r.cells) v = static_cast<int16_t>(extreme ? top : (*rng)() % (top + 1));
  return r;
}

// Taps as a predictor of order 72 or the context reads them: up to 8 rows up,
// 8 columns left and 7 right.
TapList make_taps(int32_t count, int64_t stride, std::mt19937* rng, int32_t fixed_weight) {
  TapList taps;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t dy = -1 - static_cast<int32_t>((*rng)() % 8);
    const int32_t dx = static_cast<int32_t>((*rng)() % 16) - 8;
    const int32_t w = fixed_weight != 0 ? fixed_weight : static_cast<int32_t>((*rng)() % 257) - 128;
    add_tap(&taps, static_cast<int32_t>(dy * stride + dx), w);
  }
  return taps;
}

TEST(RowKernels, PairsHoldTheTapsInOrder) {
  TapList taps;
  add_tap(&taps, 5, -128);
  EXPECT_EQ(taps.pairs, 1);
  EXPECT_EQ(taps.offset[0], 5);
  EXPECT_EQ(taps.offset[1], 5);  // weight-0 copy
  EXPECT_EQ(taps.weight[0], 0xFF80);
  add_tap(&taps, -7, 3);
  EXPECT_EQ(taps.pairs, 1);
  EXPECT_EQ(taps.offset[1], -7);
  EXPECT_EQ(static_cast<uint32_t>(taps.weight[0]), 0x0003FF80u);
  add_tap(&taps, 9, 128);
  EXPECT_EQ(taps.pairs, 2);

  // 100 at offset 5 and 10 at -7 and 1 at 9, on a row of one value each.
  std::vector<int16_t> row(64, 0);
  int16_t* x0 = row.data() + 20;
  x0[5] = 100, x0[-7] = 10, x0[9] = 1;
  int32_t out[1 + kTapOverrun];
  sum_taps_plain(x0, taps.view(), 0, 1, out);
  EXPECT_EQ(out[0], -128 * 100 + 3 * 10 + 128 * 1);
}

TEST(RowKernels, VectorVersionsMatchThePlainOne) {
  struct Case {
    const char* name;
    int32_t width, top, taps, fixed_weight;
    bool extreme;
  } cases[] = {
      {"predictor of order 72", 48, 255, 64, 0, false},
      {"odd tap count", 40, 255, 9, 0, false},
      {"one tap", 16, 255, 1, 0, false},
      {"no tap", 16, 255, 0, 0, false},
      {"context sums", 64, 510, 9, 0, false},
      {"255 x 128 everywhere", 32, 255, 64, 128, true},
      {"255 x -128 everywhere", 32, 255, 64, -128, true},
      {"510 x 64 everywhere", 24, 510, 9, 64, true},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 20; ++trial) {
      const Rows rows = make_rows(c.width, c.top, &rng, c.extreme);
      const TapList taps = make_taps(c.taps, rows.stride, &rng, c.fixed_weight);
      // A run of one class: any even start and length within the row.
      const int32_t x0 = 2 * static_cast<int32_t>(rng() % (c.width / 2));
      const int32_t x1 = x0 + 2 + 2 * static_cast<int32_t>(rng() % ((c.width - x0) / 2));
      std::vector<int32_t> expected(static_cast<size_t>(c.width + kTapOverrun), -1);
      sum_taps_plain(rows.current(), taps.view(), x0, x1, expected.data());
      for (const Kernel& k : vector_kernels()) {
        if (!k.runs) continue;
        std::vector<int32_t> got(static_cast<size_t>(c.width + kTapOverrun), -1);
        k.sum(rows.current(), taps.view(), x0, x1, got.data());
        for (int32_t x = x0; x < x1; ++x) ASSERT_EQ(got[x], expected[x]) << k.name << " x " << x;
        for (int32_t x = 0; x < x0; ++x) ASSERT_EQ(got[x], -1) << k.name << " writes before its run";
      }
    }
  }
}

TEST(RowKernels, TheDecoderPicksTheFastestVersionTheProcessorRuns) {
#if defined(__x86_64__)
  EXPECT_TRUE(processor_has_sse2());
  EXPECT_EQ(processor_has_avx2(), processor_reports_avx2());
  EXPECT_EQ(best_tap_kernel(), processor_reports_avx2() ? sum_taps_avx2 : sum_taps_sse2);
#else
  EXPECT_FALSE(processor_has_sse2());
  EXPECT_FALSE(processor_has_avx2());
  EXPECT_EQ(best_tap_kernel(), sum_taps_plain);
#endif
}

}  // namespace

namespace {

// The own-row window as the pixel loop drives it: filled, then a value pushed
// per pixel, refilled now and then (a row's first pixel); its sums against
// the plain window's and against the sum over the pixels as written, with
// random weights and at the extremes of both factors.
TEST(RowKernels, OwnRowWindowMatchesThePlainOne) {
  struct Case {
    const char* name;
    int32_t top, weight_low, weight_high;
  } cases[] = {
      {"8-bit pixels, predictor weights", 255, -128, 128},
      {"16-bit weights at their ends (sums within 32 bits)", 8191, -32768, 32767},
      {"negative samples", -1, -128, 128},  // top < 0: values in -32768..32767
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = [&] {
      return static_cast<int16_t>(c.top < 0 ? static_cast<int32_t>(rng() % 65536) - 32768
                                            : static_cast<int32_t>(rng() % (c.top + 1)));
    };
    for (int trial = 0; trial < 50; ++trial) {
      int16_t weight[8];
      for (int16_t& w : weight)
        w = static_cast<int16_t>(c.weight_low + static_cast<int32_t>(rng() % (c.weight_high - c.weight_low + 1)));
      if (trial == 0) std::fill(weight, weight + 8, static_cast<int16_t>(c.weight_low));
      std::vector<int16_t> written(8, value());
      OwnRowWindow fast = own_row_fill(written[0]);
      PlainOwnRowWindow plain = own_row_fill_plain(written[0]);
      for (int step = 0; step < 40; ++step) {
        int64_t direct = 0;  // the pixels 2..9 to the left of the next one
        for (int i = 0; i < 8; ++i) direct += int64_t{weight[i]} * written[written.size() - 1 - i];
        ASSERT_EQ(own_row_sum_plain(plain, weight), static_cast<int32_t>(direct)) << step;
        ASSERT_EQ(own_row_sum(fast, weight), own_row_sum_plain(plain, weight)) << step;
        if (step % 17 == 16) {
          const int16_t v = value();
          written.assign(8, v);
          fast = own_row_fill(v);
          plain = own_row_fill_plain(v);
        } else {
          written.push_back(value());
          fast = own_row_push(fast, written.back());
          plain = own_row_push_plain(plain, written.back());
        }
      }
    }
  }
}

}  // namespace
