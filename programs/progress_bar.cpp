/*
 * Keeps one status line on standard error, repainted in place: begin resets the counts, clock and
 * fraction, update repaints from them, and clear wipes the line.
 */
#include "progress_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void ProgressBar::begin(const std::string& what) {
  label = label_prefix + what;
  done = 0;
  total = 1;
  start = Clock::now();
  // Backdated so that the first update passes the 100 ms limit even without force.
  last_draw = start - std::chrono::seconds(1);
  drawn = false;
  fraction = -1;
}

void ProgressBar::update(int64_t tiles_done, int64_t tiles, bool force) {
  done = tiles_done;
  total = tiles > 0 ? tiles : 1;
  if (!enabled) return;
  const Clock::time_point now = Clock::now();
  if (!force && now - last_draw < std::chrono::milliseconds(100)) return;
  last_draw = now;
  constexpr int kWidth = 24;
  const double part = fraction >= 0 ? fraction : static_cast<double>(done) / static_cast<double>(total);
  // The clamp keeps kWidth - filled from going negative, which as a size_t would be huge; a part
  // of 0.5 fills 12 cells.
  const int filled = std::clamp(static_cast<int>(kWidth * part), 0, kWidth);
  const double seconds = seconds_since(start);
  const long elapsed = static_cast<long>(seconds);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  char left[40] = "";
  // The time left follows from the pace so far, once there is one.
  if (fraction > 0.02 && fraction < 1 && seconds > 1) {
    // Elapsed time scaled by work left over work done: 30 s at 0.25 gives 90, shown as 1:30.
    const long rest = std::lround(seconds * (1 - fraction) / fraction);
    std::snprintf(left, sizeof left, ", about %ld:%02ld left", rest / 60, rest % 60);
  }
  std::fprintf(stderr, "\r\033[K%s  tile %lld/%lld [%s] %ld:%02ld%s", label.c_str(), static_cast<long long>(done),
               static_cast<long long>(total), bar.c_str(), elapsed / 60, elapsed % 60, left);
  std::fflush(stderr);
  drawn = true;
}

void ProgressBar::clear() {
  // With no bar drawn, the line may hold other output, so it is left alone.
  if (enabled && drawn) std::fputs("\r\033[K", stderr);
  drawn = false;
}
