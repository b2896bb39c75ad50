/*
 * Keeps one process-wide disk speed estimate as an exponential moving average, starting at 2^29
 * bytes per second and guarded by a small mutex, while the multiplier and exclusion speed are
 * separate atomics read without it. Each folded sample moves the estimate a tenth of the way
 * toward its rate.
 */
#include "MC_DiskThroughput.h"

#include <atomic>
#include <mutex>

namespace {

constexpr double kStartBytesPerSecond = 536870912.0; // 2^29
constexpr double kStartMultiplier = 1.0;
constexpr double kStartExcludeAbove = 2147483648.0; // 2^31

// Smoothing weight, bytes per second, samples folded in; under its own small lock.
struct Average {
  std::mutex mutex;
  double weight = 0.1;
  double bytes_per_second = kStartBytesPerSecond;
  int64_t samples = 0;
} S_average;

std::atomic<double> S_multiplier{kStartMultiplier};
std::atomic<double> S_exclude_above{kStartExcludeAbove};

} // namespace

double MCp_ThroughputEstimate() {
  std::lock_guard<std::mutex> lock(S_average.mutex);
  return S_average.bytes_per_second;
}

int64_t MCp_ThroughputSampleCount() {
  std::lock_guard<std::mutex> lock(S_average.mutex);
  return S_average.samples;
}

void MCp_FoldThroughputSample(uint64_t bytes, int64_t elapsedMicros, bool isWrite) {
  // Durations are truncated to whole milliseconds, so a 900 µs transfer gives 0 seconds and is
  // dropped.
  double const seconds = MCp_WholeMillisecondSeconds(elapsedMicros);
  if (seconds <= 0)
    return;
  double const rate = static_cast<double>(bytes) / seconds;
  if (rate >= S_exclude_above.load())
    return;
  std::lock_guard<std::mutex> lock(S_average.mutex);
  // With weight 0.1 the cap is 2 / 0.1 = 20 samples; after that only reads move the estimate.
  if (isWrite && static_cast<double>(S_average.samples) >= 2.0 / S_average.weight)
    return;
  // Example: estimate 100, rate 200 gives 0.9 × 100 + 0.1 × 200 = 110.
  S_average.bytes_per_second =
      (1.0 - S_average.weight) * S_average.bytes_per_second + S_average.weight * rate;
  ++S_average.samples;
}

double MCp_DiskCacheMultiplier() {
  return S_multiplier.load();
}
void MCp_SetDiskCacheMultiplier(double multiplier) {
  S_multiplier = multiplier;
}
void MCp_SetExcludeSpeedAbove(double bytesPerSecond) {
  S_exclude_above = bytesPerSecond;
}

void MCp_SetThroughputEstimateForTesting(double bytesPerSecond, int64_t samples) {
  std::lock_guard<std::mutex> lock(S_average.mutex);
  S_average.bytes_per_second = bytesPerSecond;
  S_average.samples = samples;
}

void MCp_ResetThroughputForTesting() {
  MCp_SetThroughputEstimateForTesting(kStartBytesPerSecond, 0);
  S_multiplier = kStartMultiplier;
  S_exclude_above = kStartExcludeAbove;
}
