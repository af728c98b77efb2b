// The archive tool's progress bar on standard error: file, tiles done, bar,
// elapsed time and, while encoding, an estimate of the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

struct ProgressBar {
  bool enabled = false;
  std::string label;
  int64_t done = 0;
  int64_t total = 1;
  Clock::time_point start;
  Clock::time_point last_draw;
  bool drawn = false;
  double fraction = -1;  // of the work done, when known (the encoder's stages); else tiles decide

  std::string label_prefix;  // "[2/5] " when there are several files
  void begin(const std::string& what);
  // Draws at most every 100 ms, unless `force`.
  void update(int64_t tiles_done, int64_t tiles, bool force = false);
  void clear();
};
