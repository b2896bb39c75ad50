// The disk cache write path: deciding which items are worth writing, and writing them on
// the background disk executor.
#include <algorithm>
#include <mutex>

#include "MC_Bag.h"
#include "MC_ModulePrivate.h"
#include "MC_Stuff.h"

using boost::posix_time::time_duration;

namespace {

// Running average of disk throughput: smoothing weight, bytes per second, samples folded
// in. Updated under its own small lock.
struct ReadPerfAverage {
  std::mutex mutex;
  double weight = 0.1;
  double bytes_per_second = 536870912.0; // 2^29
  int64_t samples = 0;
} S_MCp_read_perf_avg;

double S_MC_disk_cache_multiplierF = 1.0;

constexpr double kMinReadBackSeconds = 0.001;

} // namespace

double MCp_CurrentReadPerfEstimate() {
  std::lock_guard<std::mutex> lock(S_MCp_read_perf_avg.mutex);
  return S_MCp_read_perf_avg.bytes_per_second;
}

double MCp_DiskCacheMultiplier() { return S_MC_disk_cache_multiplierF; }

bool MC_Stuff::WorthWritingToDiskCache(time_duration const& renderTime) const {
  MC_StuffDataPtr const data = GetDataPtr();
  if (!data)
    return false;
  double const size = static_cast<double>(data->GetApproximateMemorySize());
  double const readBack = std::max(
      kMinReadBackSeconds, size / MCp_CurrentReadPerfEstimate() * MCp_DiskCacheMultiplier());
  double const renderSeconds = static_cast<double>(renderTime.total_milliseconds()) / 1000.0;
  return renderSeconds > readBack;
}

// Items are not written to disk yet: the background writer is the next piece of work.
void MC_Stuff::MaybeWriteToDisk(time_duration const&) {}

void MC_Stuff::WriteToDiskAsync(boost::intrusive_ptr<MC_Stuff> const&) {}
