/*
 * Keeps the process-wide host state that tests steer and runs the fault and hold logic that file
 * operations consult. Setters lock State::mutex for plain fields and write atomic fields directly.
 * A file operation reaches FileFaultSlow only while g_file_faults_armed is set; there it first
 * waits at any matching hold and then uses up the oldest matching fault. Rearm lowers the flag
 * once no fault and no hold remain. The state and the sinks are allocated once and never freed.
 */
#include "HostTestControls.h"

#include <algorithm>
#include <chrono>

#include "AppServices.h"
#include "Diagnostics.h"
#include "Files.h"
#include "HostState.h"
#include "MediaManager.h"
#include "Time.h"

namespace host_state {

constexpr char kDefaultClientVersion[] = "1";

State& Get() {
  // Built on first use and never destroyed, so that static destructors of other
  // libraries may still log and trace during unload.
  static State* const state = [] {
    auto* s = new State;
    s->client_internal_version = kDefaultClientVersion;
    return s;
  }();
  return *state;
}

SinkSlot& LogSink() {
  static SinkSlot* const slot = new SinkSlot;
  return *slot;
}

SinkSlot& TraceSink() {
  static SinkSlot* const slot = new SinkSlot;
  return *slot;
}

// The main thread is the thread that loaded the library, which for a host is the thread
// that runs main().
static struct MainThreadAtLoad {
  // Runs during the library's static initialisation; ResetAll later copies load_thread back into
  // main_thread.
  MainThreadAtLoad() { Get().main_thread = Get().load_thread = std::this_thread::get_id(); }
} const s_main_thread_at_load;

std::atomic<bool> g_file_faults_armed{false};

namespace {

// With `under` "/a/b", the paths "/a/b" and "/a/b/c" match but "/a/bc" does not; an empty `under`
// matches every path.
bool IsUnder(std::string const& path, std::string const& under) {
  return under.empty() || path == under ||
         (path.size() > under.size() && path.compare(0, under.size(), under) == 0 &&
          path[under.size()] == '/');
}

// Every caller here holds s.mutex while this reads the faults and the hold.
void Rearm(State const& s) {
  g_file_faults_armed.store(!s.file_faults.empty() || s.file_hold.active,
                            std::memory_order_relaxed);
}

// Waits at the hold while it stands and lets nothing through. Requires: s.mutex.
void WaitAtHold(State& s, std::unique_lock<std::mutex>& lock, host_test::FileOp op,
                std::string const& path) {
  State::FileHold& hold = s.file_hold;
  if (!hold.active || hold.op != op || !IsUnder(path, hold.under))
    return;
  ++hold.waiting;
  // Wakes WaitForHeldFileOps so it can see the higher waiting count.
  s.file_hold_changed.notify_all();
  s.file_hold_changed.wait(lock, [&hold] { return !hold.active || hold.passes > 0; });
  // A pass is used only while the hold stands; once it ends, passes has been reset to 0 and each
  // waiter leaves without taking one.
  if (hold.active)
    --hold.passes;
  --hold.waiting;
  // Wakes PassHeldFileOps, which waits for passes to reach 0.
  s.file_hold_changed.notify_all();
}

} // namespace

int FileFaultSlow(host_test::FileOp op, std::string const& path) {
  auto& s = Get();
  std::unique_lock<std::mutex> lock(s.mutex);
  WaitAtHold(s, lock, op, path);
  // Faults are appended, so the first match is the oldest. A skipped operation returns 0 at once
  // and so also goes past any later fault that would have matched it.
  for (auto it = s.file_faults.begin(); it != s.file_faults.end(); ++it) {
    if (it->op != op || !IsUnder(path, it->under))
      continue;
    // With skip 2 and count 1, the first two matching operations succeed and the third fails and
    // removes the fault.
    if (it->skip > 0) {
      --it->skip;
      return 0;
    }
    int const err = it->err;
    // The function returns straight after the erase, so the invalidated iterator is never used.
    if (--it->remaining <= 0)
      s.file_faults.erase(it);
    Rearm(s);
    return err;
  }
  return 0;
}

std::optional<uint64_t> VolumeFreeSpaceOverride() {
  auto& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.volume_free_space;
}

} // namespace host_state

namespace host_test {

using host_state::Get;

void ResetAll() {
  auto& s = Get();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.memory_stat.reset();
    s.memory_stat_error = 0;
    s.volume_free_space.reset();
    s.computer_name.reset();
    s.main_thread = s.load_thread;
    s.render_thread.reset();
    s.client_internal_version = host_state::kDefaultClientVersion;
    s.traces.clear();
    s.logs.clear();
    s.errors.clear();
    s.verifications.clear();
    s.file_faults.clear();
    s.file_hold.active = false;
    s.file_hold.passes = 0;
    // Held operations wake, see that the hold has ended, and go through.
    s.file_hold_changed.notify_all();
    host_state::g_file_faults_armed.store(false, std::memory_order_relaxed);
  }
  s.clock_controlled = false;
  s.ui_present = true;
  s.ui_frontmost = true;
  s.capturing = false;
  PREF_ClearAll(PREF_GetPrefHandle(0));
  voredod::DebugDatabase::Instance().Clear();
  voredod::ClearTraceLevels();
  host_state::LogSink().Set(nullptr);
  host_state::TraceSink().Set(nullptr);
  voredod::CodeProfilerManager::Instance().SetVolume(0);
  voredod::CodeProfilerManager::Instance().ResetCounts();
  ResetMediaManager();
}

void SetMemoryStat(std::optional<int64_t> bytes) {
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().memory_stat = bytes;
}

void SetMemoryStatError(int32_t code) {
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().memory_stat_error = code;
}

void SetVolumeFreeSpace(std::optional<uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().volume_free_space = bytes;
}

void SetComputerName(std::optional<std::u16string> name) {
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().computer_name = std::move(name);
}

void SetMainThread(std::thread::id id) {
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().main_thread = id;
}

void SetRenderThread(std::optional<std::thread::id> id) {
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().render_thread = id;
}

void SetMilliseconds(std::optional<uint64_t> ms) {
  if (ms)
    Get().clock_ms = *ms;
  Get().clock_controlled = ms.has_value();
}

void AdvanceMilliseconds(uint64_t ms) {
  Get().clock_ms += ms;
}

void SetUserInterface(bool present, bool frontmost) {
  Get().ui_present = present;
  Get().ui_frontmost = frontmost;
}

void SetClientInternalVersion(std::string const& text) {
  voredod::config::SetClientInternalVersion(text);
}

namespace {

// The folder in the form the host hands to the OS, so that it compares with the paths of
// the operations ("" and "/": any path).
std::string NativeFolder(std::u16string const& folder) {
  // "/" is cleared because IsUnder with "/" would match no path but "/" itself ("/a" has 'a' after
  // the prefix), while "" matches every path.
  std::string under = folder.empty() ? std::string() : voredod::Dir(folder).NativePath();
  if (under == "/")
    under.clear();
  return under;
}

} // namespace

void FailFileOps(FileFault const& fault) {
  // An err of 0 would read as no fault, so such a fault is dropped, as is a count of 0 or less; a
  // negative skip becomes 0.
  if (fault.count <= 0 || fault.err == 0)
    return;
  std::string under = NativeFolder(fault.folder);
  auto& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.file_faults.push_back({fault.op, fault.err, std::max(fault.skip, 0), fault.count, under});
  host_state::g_file_faults_armed.store(true, std::memory_order_relaxed);
}

void HoldFileOps(FileOp op, std::u16string const& folder) {
  std::string under = NativeFolder(folder);
  auto& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.file_hold.active = true;
  s.file_hold.op = op;
  s.file_hold.under = std::move(under);
  s.file_hold.passes = 0;
  s.file_hold_changed.notify_all();
  host_state::g_file_faults_armed.store(true, std::memory_order_relaxed);
}

bool PassHeldFileOps(int n) {
  auto& s = Get();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.file_hold.passes += std::max(n, 0);
  s.file_hold_changed.notify_all();
  // True once the hold has ended or every pass has been used; false after 10 seconds.
  return s.file_hold_changed.wait_for(lock, std::chrono::seconds(10), [&s] {
    return !s.file_hold.active || s.file_hold.passes == 0;
  });
}

void ReleaseFileOps() {
  auto& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.file_hold.active = false;
  s.file_hold.passes = 0;
  s.file_hold_changed.notify_all();
  // The flag stays raised if faults are still set.
  host_state::Rearm(s);
}

bool WaitForHeldFileOps(int n) {
  auto& s = Get();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.file_hold_changed.wait_for(lock, std::chrono::seconds(10),
                                      [&s, n] { return s.file_hold.waiting >= n; });
}

int PendingFileFaults() {
  auto& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  int total = 0;
  // Only failures still to come are counted; skips that have not yet been used are not.
  for (auto const& f : s.file_faults)
    total += f.remaining;
  return total;
}

void Capture(bool on) {
  Get().capturing = on;
}

template <class T>
static std::vector<T> CopyOf(std::vector<T> const& v) {
  // The vector is copied under the mutex, so no capture can change it while it is being copied.
  std::lock_guard<std::mutex> lock(Get().mutex);
  return v;
}

std::vector<TraceLine> Traces() {
  return CopyOf(Get().traces);
}
std::vector<LogLine> Logs() {
  return CopyOf(Get().logs);
}
std::vector<ErrorReport> ErrorReports() {
  return CopyOf(Get().errors);
}
std::vector<Verification> Verifications() {
  return CopyOf(Get().verifications);
}

void ClearCaptured() {
  auto& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.traces.clear();
  s.logs.clear();
  s.errors.clear();
  s.verifications.clear();
}

} // namespace host_test
