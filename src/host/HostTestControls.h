// Test controls: every piece of host state that changes what the cache does, with a plain
// setter whose default is the real behaviour, and sinks that capture what the host would
// show. Tests call ResetAll() in their fixture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostExport.h"

namespace host_test {

// Back to real behaviour: real memory statistic, volume free space, computer name, clock;
// the process's first thread is the main thread and no thread is the render thread; a user
// interface is present and frontmost; empty preferences and debug database; no traces
// enabled, profiling off and every profile log's counts zero; nothing captured.
MCHOST_API void ResetAll();

MCHOST_API void SetMemoryStat(std::optional<int64_t> bytes);
// A code that U_GetMemoryStat returns instead of a figure (0: none).
MCHOST_API void SetMemoryStatError(int32_t code);
MCHOST_API void SetVolumeFreeSpace(std::optional<uint64_t> bytes);
MCHOST_API void SetComputerName(std::optional<std::u16string> name);
MCHOST_API void SetMainThread(std::thread::id id);
MCHOST_API void SetRenderThread(std::optional<std::thread::id> id);
// A controlled millisecond clock (U_MillisecondsSinceBoot); nullopt: the real one.
MCHOST_API void SetMilliseconds(std::optional<uint64_t> ms);
MCHOST_API void AdvanceMilliseconds(uint64_t ms);
MCHOST_API void SetUserInterface(bool present, bool frontmost);
MCHOST_API void SetClientInternalVersion(std::string const& text);

struct TraceLine {
  int level;
  std::string category;
  std::string text;
};
struct LogLine {
  int level;
  std::string tag;
  std::string context;
  std::string message;
};
struct ErrorReport {
  int32_t package;
  int kind;
  std::string text;
  bool quiet;
};
struct Verification {
  int line;
  std::string message;
};

// While capturing, lines and reports are kept for the test instead of printed.
MCHOST_API void Capture(bool on);
MCHOST_API std::vector<TraceLine> Traces();
MCHOST_API std::vector<LogLine> Logs();
MCHOST_API std::vector<ErrorReport> ErrorReports();
MCHOST_API std::vector<Verification> Verifications();
MCHOST_API void ClearCaptured();

} // namespace host_test
