// The disk throughput estimate: a running average of measured reads and writes, in bytes
// per second, that tells whether reading an item back would beat rendering it again; and
// the two settings that shape it (the multiplier on estimated read-back times, the speed
// above which a sample is taken for a cache hit of the system and left out). Not installed.
#pragma once

#include <cstdint>

#include "MC_Export.h"

// Seconds of a duration, counted in whole milliseconds (as the estimate compares them).
inline double MCp_WholeMillisecondSeconds(int64_t micros) {
  return static_cast<double>(micros / 1000) / 1000.0;
}

// The estimate in bytes per second, and the samples folded into it so far.
double MCp_ThroughputEstimate();
int64_t MCp_ThroughputSampleCount();
// Folds one measured transfer into the estimate. Writes count only while the estimate has
// fewer than 20 samples; a transfer faster than the exclusion speed does not count.
void MCp_FoldThroughputSample(uint64_t bytes, int64_t elapsedMicros, bool isWrite);

// The multiplier applied to estimated read-back times, and the exclusion speed; set from
// the preferences when the folder is set up.
double MCp_DiskCacheMultiplier();
void MCp_SetDiskCacheMultiplier(double multiplier);
void MCp_SetExcludeSpeedAbove(double bytesPerSecond);

// Tests only: put the estimate where a fresh process has it, or elsewhere.
void MCp_SetThroughputEstimateForTesting(double bytesPerSecond = 536870912.0, int64_t samples = 0);
// Tests only: the estimate and both settings as a fresh process has them.
void MCp_ResetThroughputForTesting();
