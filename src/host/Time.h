// Clocks of the host and its version text.
#pragma once

#include <cstdint>
#include <string>

#include "HostExport.h"

namespace voredod {

// A monotonic tick count with nanosecond ticks.
class MCHOST_API HighPrecisionTime {
public:
  static uint64_t GetCurrentTimeStamp();
  static uint64_t ConvertToNanos(uint64_t ticks) { return ticks; }
};

namespace config {
// The host's internal version as decimal text (settable through the test controls and
// SetClientInternalVersion for tools).
MCHOST_API std::string GetClientInternalVersion();
// Sets the host's internal version text (for tools that play a host version).
MCHOST_API void SetClientInternalVersion(std::string const& text);
} // namespace config

} // namespace voredod
