/*
 * Reads the monotonic clock as nanoseconds, and keeps the host's internal version text in the
 * shared host state, which is read and written under that state's mutex.
 */
#include "Time.h"

#include <time.h>

#include "HostState.h"

namespace voredod {

uint64_t HighPrecisionTime::GetCurrentTimeStamp() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds scaled to nanoseconds plus the nanosecond part: for example, 3 s and 250 ns give
  // 3000000250.
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

namespace config {

std::string GetClientInternalVersion() {
  auto& s = host_state::Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.client_internal_version;
}

void SetClientInternalVersion(std::string const& text) {
  auto& s = host_state::Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.client_internal_version = text;
}

} // namespace config
} // namespace voredod
