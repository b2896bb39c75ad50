/*
 * Implements the host's diagnostics: trace lines go to a capture buffer in the host state, to the
 * host's sink, or to stderr; per-category trace levels live in a mutex-guarded map whose change
 * counter lets TraceCallSite cache its answer; CodeProfiler adds counts and elapsed nanoseconds to
 * named profile logs; and the debug database keeps text settings. LoadDiagnosticsFromEnvironment
 * parses environment variables into all three. Each singleton is heap-allocated on first use and
 * never deleted, so it is not destroyed at exit.
 */
#include "Diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "HostState.h"

namespace voredod {

// ---- Trace ----------------------------------------------------------------------------

namespace {

struct TraceSettings {
  std::mutex mutex;
  std::map<std::string, int> levels;
  std::atomic<uint64_t> change_count{0};
};

TraceSettings& Settings() {
  // Never deleted, so static destructors that run at exit cannot destroy the settings.
  static TraceSettings* const s = new TraceSettings;
  return *s;
}

} // namespace

void Trace(int level, char const* category, std::string const& text) {
  auto& hs = host_state::Get();
  // Trace never consults the trace levels: every call is either captured or shown.
  if (hs.capturing.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(hs.mutex);
    // A null category is stored as an empty string.
    hs.traces.push_back({level, category ? category : "", text});
    return;
  }
  if (auto const sink = host_state::TraceSink().Current()) {
    // Only one final newline is removed for the sink: "a\n\n" becomes "a\n".
    bool const newline = !text.empty() && text.back() == '\n';
    host_state::SinkSlot::Call(*sink, level, category,
                               newline ? text.substr(0, text.size() - 1) : text);
    return;
  }
  // A newline is added only when the text lacks one, so every stderr line ends in at least one.
  std::fprintf(stderr, "[%s %d] %s", category ? category : "", level, text.c_str());
  if (text.empty() || text.back() != '\n')
    std::fputc('\n', stderr);
}

void SetTraceSink(TraceSink sink) {
  host_state::TraceSink().Set(std::move(sink));
}

bool TraceEnabled(char const* category, int level, bool) {
  auto& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A null category looks up the empty name; a category with no entry is disabled at every level.
  auto const it = s.levels.find(category ? category : "");
  return it != s.levels.end() && it->second >= level;
}

uint64_t TraceChangeCount() {
  return Settings().change_count.load(std::memory_order_acquire);
}

void SetTraceLevel(std::string const& category, int level) {
  auto& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A level of 0 or below erases the category instead of storing it.
  if (level > 0)
    s.levels[category] = level;
  else
    s.levels.erase(category);
  // The count moves on every call, even one that changes nothing, so every cached call site
  // refreshes.
  s.change_count.fetch_add(1, std::memory_order_acq_rel);
}

void ClearTraceLevels() {
  auto& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.levels.clear();
  s.change_count.fetch_add(1, std::memory_order_acq_rel);
}

bool TraceCallSite::Refresh(uint64_t now) {
  // The answer is read after `now`, so it is at least as new as the count it is paired with.
  bool const enabled = TraceEnabled(category_, level_);
  // The count is shifted up one bit and the answer goes in bit 0: count 5 and enabled store 11.
  // The initial all-ones value never matches a small count, so the first call always refreshes.
  cached_.store((now << 1) | uint64_t{enabled}, std::memory_order_relaxed);
  return enabled;
}

// ---- Profile logs ---------------------------------------------------------------------

namespace detail {
std::atomic<int> g_profile_volume{0};
}

CodeProfilerManager& CodeProfilerManager::Instance() {
  static CodeProfilerManager* const m = new CodeProfilerManager;
  return *m;
}

ProfileLog& CodeProfilerManager::GetLog(std::string const& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] inserts a null pointer for a new name, which the next step fills in.
  auto& slot = logs_[name];
  if (!slot)
    slot = new ProfileLog(name); // lives for the process: call sites keep references
  return *slot;
}

std::vector<ProfileStats> CodeProfilerManager::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ProfileStats> out;
  for (auto const& [name, log] : logs_)
    out.push_back({name, log->count.load(), log->total_nanos.load()});
  return out;
}

void CodeProfilerManager::ResetCounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : logs_) {
    entry.second->count = 0;
    entry.second->total_nanos = 0;
  }
}

void CodeProfiler::Finish() {
  // Elapsed time since the constructor, which set start_ only when it also set log_.
  auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start_)
                         .count();
  log_->count.fetch_add(1, std::memory_order_relaxed);
  log_->total_nanos.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

// ---- Debug database -------------------------------------------------------------------

DebugDatabase& DebugDatabase::Instance() {
  static DebugDatabase* const db = new DebugDatabase;
  return *db;
}

std::string DebugDatabase::GetEntry(std::string const& key, std::string const& defaultValue) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto const it = entries_.find(key);
  // A copy is returned, so the caller's string stays valid after the lock is released.
  return it == entries_.end() ? defaultValue : it->second;
}

void DebugDatabase::SetEntry(std::string const& key, std::string const& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[key] = value;
}

void DebugDatabase::RemoveEntry(std::string const& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(key);
}

void DebugDatabase::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

// ---- Environment ----------------------------------------------------------------------

namespace {
std::string Trimmed(std::string const& s) {
  size_t const b = s.find_first_not_of(" \t");
  size_t const e = s.find_last_not_of(" \t");
  // An empty or all-blank string gives an empty result; "  ab\t" gives "ab".
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Calls fn(name, value) for each "name<sep>value" item of a list split at `itemSep`, with
// blanks around both trimmed ("A:1, B:2" names "B", not " B"). A trace level is a number,
// so a trace item splits at its last `sep`; a debug value is free text ("key=a=b"), so a
// debug item splits at its first.
enum class SplitAt { kFirst, kLast };
template <class Fn>
void ForEachPair(char const* list, char itemSep, char sep, SplitAt split, Fn fn) {
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, itemSep)) {
    // With kLast, "A:b:3" gives the name "A:b" and the level "3"; with kFirst, "k=a=b" gives the
    // key "k" and the value "a=b".
    size_t const at = split == SplitAt::kFirst ? item.find(sep) : item.rfind(sep);
    // An item without the separator is skipped.
    if (at == std::string::npos)
      continue;
    std::string const name = Trimmed(item.substr(0, at));
    // Items with an empty name are skipped, but an empty value is passed on.
    if (!name.empty())
      fn(name, Trimmed(item.substr(at + 1)));
  }
}
} // namespace

void LoadDiagnosticsFromEnvironment() {
  if (char const* trace = std::getenv("MC_TRACE"))
    ForEachPair(trace, ',', ':', SplitAt::kLast,
                [](std::string const& cat, std::string const& level) {
                  // atoi gives 0 for non-numeric text, which turns the category off.
                  SetTraceLevel(cat, std::atoi(level.c_str()));
                });
  if (char const* volume = std::getenv("MC_PROFILE_VOLUME"))
    CodeProfilerManager::Instance().SetVolume(std::atoi(volume));
  if (char const* debug = std::getenv("MC_DEBUG"))
    ForEachPair(debug, ';', '=', SplitAt::kFirst,
                [](std::string const& key, std::string const& value) {
                  // A key that appears twice keeps its later value.
                  DebugDatabase::Instance().SetEntry(key, value);
                });
}

} // namespace voredod
