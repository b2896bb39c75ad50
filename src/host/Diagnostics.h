// Diagnostics of the host: trace lines by category and level, named profile logs timed by
// scoped profilers, and the debug database of developer settings.
//
// Cost on the hot path: a disabled profile point is one load and one branch
// (CodeProfiler's constructor compares its volume with the global profiling volume). A
// trace call site keeps a TraceCallSite that caches whether its category is enabled until
// TraceChangeCount() moves: one load and one compare while nothing changes.
//
// Settings come from the API below, or for tools from the environment:
// MC_TRACE="Category:level,Other:level", MC_PROFILE_VOLUME=n (LoadDiagnosticsFromEnvironment).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "HostExport.h"

namespace voredod {

// ---- Trace ----------------------------------------------------------------------------
// A trace line is shown when the category's level is at least the line's level: written
// to stderr as "[category level] text", or given to the trace sink when a host set one.
MCHOST_API void Trace(int level, char const* category, std::string const& text);
// A host's trace sink: the level, the category and the text of each trace line that is
// shown, without its final newline, instead of stderr. Called on the tracing thread, also
// with the cache's module lock held, like the log sink (RLOG_SetSink in AppServices.h): it
// must be thread safe, quick, and never call into the cache; an exception it throws is
// dropped. An empty function restores stderr.
using TraceSink = std::function<void(int level, char const* category, char const* text)>;
// Sets the trace sink (see TraceSink); an empty function restores stderr.
MCHOST_API void SetTraceSink(TraceSink sink);
// True when a line of `category` at `level` would be shown.
MCHOST_API bool TraceEnabled(char const* category, int level, bool = true);
// A count of the changes to the trace levels, for call sites that cache their answer.
MCHOST_API uint64_t TraceChangeCount();
MCHOST_API void SetTraceLevel(std::string const& category, int level); // 0 turns it off
// Turns every category off.
MCHOST_API void ClearTraceLevels();

// A trace point that caches whether its category and level are shown, until the levels
// change.
class MCHOST_API TraceCallSite {
public:
  constexpr TraceCallSite(char const* category, int level) : category_(category), level_(level) {}
  bool Enabled() {
    uint64_t const now = TraceChangeCount();
    uint64_t const cached = cached_.load(std::memory_order_relaxed);
    if (MCHOST_UNLIKELY(now != cached >> 1))
      return Refresh(now);
    return cached & 1;
  }
  char const* Category() const { return category_; }
  int Level() const { return level_; }

private:
  bool Refresh(uint64_t now);
  char const* category_;
  int level_;
  // The change count the answer was taken at (upper bits) and the answer (bit 0), in one
  // word: threads refreshing at once each store a matching pair, so a late store of an
  // older answer also carries the older count and is refreshed again on the next call.
  std::atomic<uint64_t> cached_{~uint64_t{0}};
};

// ---- Profile logs ---------------------------------------------------------------------
// A named profile log: how many times its profile points ran, and their total time.
struct MCHOST_API ProfileLog {
  explicit ProfileLog(std::string n) : name(std::move(n)) {}
  std::string const name;               // the log's name
  std::atomic<uint64_t> count{0};       // profile points timed
  std::atomic<uint64_t> total_nanos{0}; // their total time
};

// A profile log's figures at one moment (CodeProfilerManager::Snapshot), fields as there.
struct ProfileStats {
  std::string name;
  uint64_t count;
  uint64_t total_nanos;
};

namespace detail {
MCHOST_API extern std::atomic<int> g_profile_volume; // 0: profiling off
}

// The process's profile logs and the profiling volume.
class MCHOST_API CodeProfilerManager {
public:
  static CodeProfilerManager& Instance(); // the process's manager
  // The log of that name, created on first request; the reference stays valid for the
  // life of the process, so call sites look it up once.
  ProfileLog& GetLog(std::string const& name);
  // Profile points of this volume and below are timed; 0 turns profiling off.
  void SetVolume(int volume) { detail::g_profile_volume.store(volume, std::memory_order_relaxed); }
  int Volume() const { return detail::g_profile_volume.load(std::memory_order_relaxed); }
  // Every log's name, count and total time.
  std::vector<ProfileStats> Snapshot() const;
  void ResetCounts(); // sets every log's count and time back to 0

private:
  CodeProfilerManager() = default;
  mutable std::mutex mutex_;
  std::map<std::string, ProfileLog*> logs_;
};

// Times its scope into a profile log when profiling runs at `volume` or above.
class CodeProfiler {
public:
  CodeProfiler(ProfileLog& log, int volume) : log_(nullptr) {
    if (MCHOST_UNLIKELY(detail::g_profile_volume.load(std::memory_order_relaxed) >= volume)) {
      log_ = &log;
      start_ = std::chrono::steady_clock::now();
    }
  }
  ~CodeProfiler() {
    if (MCHOST_UNLIKELY(log_ != nullptr))
      Finish();
  }
  CodeProfiler(CodeProfiler const&) = delete;
  CodeProfiler& operator=(CodeProfiler const&) = delete;

private:
  MCHOST_API void Finish();
  ProfileLog* log_;
  std::chrono::steady_clock::time_point start_;
};

// ---- Debug database -------------------------------------------------------------------
// Developer settings as text, keyed by name.
class MCHOST_API DebugDatabase {
public:
  static DebugDatabase& Instance(); // the process's settings
  // The setting's text; `defaultValue` when it is not set.
  std::string GetEntry(std::string const& key, std::string const& defaultValue) const;
  void SetEntry(std::string const& key, std::string const& value); // sets or replaces it
  void RemoveEntry(std::string const& key);                        // unsets it
  void Clear();                                                    // unsets every setting

private:
  DebugDatabase() = default;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// Reads MC_TRACE, MC_PROFILE_VOLUME and MC_DEBUG ("key=value;key=value") if set.
MCHOST_API void LoadDiagnosticsFromEnvironment();

} // namespace voredod
