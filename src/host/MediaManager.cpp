#include "MediaManager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "AppServices.h"
#include "Guid.h"
#include "HostTestControls.h"

namespace RV {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRetryDelay = std::chrono::milliseconds(20);
constexpr auto kDefaultHoldBack = std::chrono::milliseconds(250);
// A stall that no pass has met for this long past the hold-back time is over.
constexpr auto kStallExpiry = std::chrono::seconds(1);
// The most entries an adding thread walks within its notification.
constexpr size_t kAddingWalk = 8;

// Who runs a pass: the worker; an adding thread within its notification (a few entries at
// most); a pass that overrides the maps' holds (the worker's or an adding thread's, once
// the entries have been held back for the hold-back time).
enum class PassKind { kWorker, kAdding, kForced };

class MediaManager final : public IMediaManager, public voredod::RefCountedObject {
public:
  CFUUIDBytes NewMapID() override;
  void EntryAdded(uint64_t entryID, uint32_t sizeInBytes, int32_t flushable, int32_t flags,
                  IMediaMapRef const& map) override;
  void EntryUsed(uint64_t entryID, CFUUIDBytes const& mapID) override;
  void EntryRemoved(uint64_t entryID, CFUUIDBytes const& mapID) override;
  void ClientShutdown() override;
  void WaitForRoom() override;

  void SetBudget(std::optional<uint64_t> bytes);
  std::optional<uint64_t> Budget();
  uint64_t Bytes();
  void SetRecording(bool on);
  std::vector<host_test::MediaManagerCall> Calls();
  void ClearCalls();
  void WaitUntilIdle();
  void Reset();
  void SetHoldBack(std::chrono::milliseconds time);
  host_test::MediaManagerPassCounts PassCounts();

private:
  using Call = host_test::MediaManagerCall;
  struct EntryKey {
    CFUUIDBytes map;
    uint64_t id;
    bool operator<(EntryKey const& o) const { return map < o.map || (map == o.map && id < o.id); }
  };
  struct Entry {
    uint32_t size;
    bool flushable;
    IMediaMapRef map;
    std::list<EntryKey>::iterator use; // place in use_order_
  };
  using Entries = std::map<EntryKey, Entry>;
  // What a pass met: entries held back and respected, holds overridden.
  struct PassTally {
    bool held = false;
    bool overrode = false;
  };

  // Requires: mutex_.
  void RecordLocked(Call const& call) {
    if (recording_)
      calls_.push_back(call);
  }
  // Forgets the entry; its map reference moves to `released`, to go after the mutex.
  void ForgetLocked(Entries::iterator it, IMediaMapRef& released);
  bool OverBudgetLocked() const { return budget_ && bytes_ > *budget_; }
  // More than an eighth over the budget: the worker alone is not keeping up.
  bool FarOverBudgetLocked() const { return budget_ && bytes_ > *budget_ + *budget_ / 8; }
  void WakeWorkerIfOverBudgetLocked();

  // Passes have been meeting holds, the last one lately: a stall not seen again for a while
  // is over (the writes caught up while no pass ran), and is not held against new entries.
  bool StalledLocked() const {
    return stall_since_ && Clock::now() - last_held_ <= hold_back_ + kStallExpiry;
  }
  // Entries have been held back for the hold-back time: passes override holds.
  bool ForcedLocked() const {
    return StalledLocked() && Clock::now() - *stall_since_ >= hold_back_;
  }
  // The flushable entries in use order, `spared` left out, from the first `walk` entries.
  std::vector<EntryKey> CandidatesLocked(size_t walk, EntryKey const* spared) const;
  void NotePassLocked(PassKind kind, size_t walked);
  void NoteHoldsLocked(PassKind kind, PassTally const& tally);

  void WorkerLoop();
  // True when the pass ended over budget with entries passed over as non-purgeable. An
  // entry `spared` is never flushed by this pass.
  bool RunBudgetPass(PassKind kind, EntryKey const* spared = nullptr);
  // Flushes one candidate unless its map holds it back in a pass that respects holds. False
  // when the pass is over: back within the budget, or the manager stopping.
  bool TryFlush(EntryKey const& key, bool forced, PassTally& tally);

  std::mutex mutex_;
  std::condition_variable changed_; // the worker's wake-up and its idle waiters
  Entries entries_;
  std::list<EntryKey> use_order_; // least recently used first
  uint64_t bytes_ = 0;
  std::optional<uint64_t> budget_;
  bool recording_ = false;
  std::vector<Call> calls_;
  std::thread worker_;
  bool pass_wanted_ = false;
  bool pass_running_ = false;
  bool retry_ = false;  // the last pass passed over entries and left the budget exceeded
  uint64_t passes_ = 0; // passes run, for the idle waiters
  bool stopping_ = false;
  // Since when passes have met entries held back (unset once a whole pass meets none).
  std::optional<Clock::time_point> stall_since_;
  Clock::time_point last_held_; // when a pass last met a hold
  std::chrono::milliseconds hold_back_ = kDefaultHoldBack;
  host_test::MediaManagerPassCounts pass_counts_;
};

CFUUIDBytes MediaManager::NewMapID() {
  CFUUIDBytes id;
  voredod::Guid::GuidToBytes(voredod::Guid::CreateUnique(), id.bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked({Call::kNewMapID, 0, 0, 0, 0, id});
  return id;
}

void MediaManager::EntryAdded(uint64_t entryID, uint32_t sizeInBytes, int32_t flushable,
                              int32_t flags, IMediaMapRef const& map) {
  if (!map)
    return;
  CFUUIDBytes const mapID = map->GetUniqueID();
  IMediaMapRef replaced;
  EntryKey const key{mapID, entryID};
  bool help = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RecordLocked({Call::kEntryAdded, entryID, sizeInBytes, flushable, flags, mapID});
    if (auto const old = entries_.find(key); old != entries_.end())
      ForgetLocked(old, replaced);
    auto const use = use_order_.insert(use_order_.end(), key);
    entries_.emplace(key, Entry{sizeInBytes, flushable != 0, map, use});
    bytes_ += sizeInBytes;
    WakeWorkerIfOverBudgetLocked();
    help = FarOverBudgetLocked();
  }
  // The worker has fallen behind the threads that add entries (it waits for a core, or for
  // its maps' locks): the adding thread flushes a few entries itself, its own new entry
  // spared. Only a few: its map's locks are held, and every other thread of that map waits
  // for them. WaitForRoom, outside those locks, does the rest.
  if (help)
    RunBudgetPass(PassKind::kAdding, &key);
}

void MediaManager::EntryUsed(uint64_t entryID, CFUUIDBytes const& mapID) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked({Call::kEntryUsed, entryID, 0, 0, 0, mapID});
  if (auto const it = entries_.find({mapID, entryID}); it != entries_.end())
    use_order_.splice(use_order_.end(), use_order_, it->second.use);
}

void MediaManager::EntryRemoved(uint64_t entryID, CFUUIDBytes const& mapID) {
  IMediaMapRef released;
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked({Call::kEntryRemoved, entryID, 0, 0, 0, mapID});
  if (auto const it = entries_.find({mapID, entryID}); it != entries_.end())
    ForgetLocked(it, released);
}

// The client removed its entries one by one before this call, so nothing of it is left to
// release here.
void MediaManager::ClientShutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked({Call::kClientShutdown, 0, 0, 0, 0, {}});
}

// Adding threads held back wait for the bytes to fall.
void MediaManager::ForgetLocked(Entries::iterator it, IMediaMapRef& released) {
  bytes_ -= it->second.size;
  use_order_.erase(it->second.use);
  released = std::move(it->second.map);
  entries_.erase(it);
  changed_.notify_all();
}

// An adding thread waits, at most until the entries have been held back for the hold-back
// time, for the passes to bring the bytes back within an eighth of the budget; then it
// flushes for itself, whatever the maps hold back.
void MediaManager::WaitForRoom() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_ || !FarOverBudgetLocked())
    return;
  Clock::time_point deadline = Clock::now() + hold_back_;
  if (StalledLocked())
    deadline = std::min(deadline, *stall_since_ + hold_back_);
  WakeWorkerIfOverBudgetLocked();
  if (changed_.wait_until(lock, deadline, [this] { return stopping_ || !FarOverBudgetLocked(); }))
    return;
  lock.unlock();
  // A map's failure is the manager's to log, as on the worker, not the adding thread's.
  try {
    RunBudgetPass(PassKind::kForced);
  } catch (std::exception const& e) {
    RLOG_Log(0, "MediaManager", "Flush", e.what());
  } catch (...) {
    RLOG_Log(0, "MediaManager", "Flush", "a map's Flush threw");
  }
}

void MediaManager::WakeWorkerIfOverBudgetLocked() {
  if (!OverBudgetLocked() || stopping_)
    return;
  pass_wanted_ = true;
  if (!worker_.joinable())
    worker_ = std::thread([this] { WorkerLoop(); });
  changed_.notify_all();
}

// An entry passed over as non-purgeable may become flushable without any notification (a
// map may hold an entry back until its data is safe elsewhere), so a pass that had to leave
// the budget exceeded is tried again a little later, for as long as the budget stays
// exceeded.
void MediaManager::WorkerLoop() {
  auto const woken = [this] { return stopping_ || pass_wanted_; };
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (retry_)
      changed_.wait_for(lock, kRetryDelay, woken);
    else
      changed_.wait(lock, woken);
    if (stopping_)
      return;
    if (!pass_wanted_ && !OverBudgetLocked()) {
      retry_ = false; // back within the budget meanwhile
      changed_.notify_all();
      continue;
    }
    pass_wanted_ = false;
    pass_running_ = true;
    PassKind const kind = ForcedLocked() ? PassKind::kForced : PassKind::kWorker;
    lock.unlock();
    bool stalled = false;
    try {
      stalled = RunBudgetPass(kind);
    } catch (std::exception const& e) {
      RLOG_Log(0, "MediaManager", "Flush", e.what());
    } catch (...) {
      RLOG_Log(0, "MediaManager", "Flush", "a map's Flush threw");
    }
    lock.lock();
    pass_running_ = false;
    retry_ = stalled;
    ++passes_;
    changed_.notify_all();
  }
}

std::vector<MediaManager::EntryKey> MediaManager::CandidatesLocked(size_t walk,
                                                                   EntryKey const* spared) const {
  std::vector<EntryKey> keys;
  keys.reserve(std::min(walk, use_order_.size()));
  for (auto it = use_order_.begin(); it != use_order_.end() && walk > 0; ++it, --walk) {
    bool const isSpared = spared && !(*it < *spared) && !(*spared < *it);
    if (!isSpared && entries_.at(*it).flushable)
      keys.push_back(*it);
  }
  return keys;
}

void MediaManager::NotePassLocked(PassKind kind, size_t walked) {
  ++pass_counts_.passes;
  pass_counts_.most_walked = std::max<uint64_t>(pass_counts_.most_walked, walked);
  if (kind == PassKind::kAdding)
    pass_counts_.most_walked_adding = std::max<uint64_t>(pass_counts_.most_walked_adding, walked);
}

// Entries held back start (or continue) a stall; a whole pass that met no hold ends it. An
// adding thread's pass sees too few entries to end one.
void MediaManager::NoteHoldsLocked(PassKind kind, PassTally const& tally) {
  if (tally.held || tally.overrode) {
    if (!StalledLocked())
      stall_since_ = Clock::now();
    last_held_ = Clock::now();
  } else if (kind != PassKind::kAdding) {
    stall_since_.reset();
  }
}

// The candidates are taken once, in use order, under the mutex; each is then flushed (or
// passed over) with the mutex let go, so that a pass walks every entry once at most and
// holds the mutex for one walk of the list.
bool MediaManager::RunBudgetPass(PassKind kind, EntryKey const* spared) {
  std::vector<EntryKey> candidates;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!OverBudgetLocked() || stopping_) {
      if (kind != PassKind::kAdding)
        stall_since_.reset(); // the budget holds: no entry is held back from it
      return false;
    }
    size_t const walk = kind == PassKind::kAdding ? kAddingWalk : use_order_.size();
    candidates = CandidatesLocked(walk, spared);
    NotePassLocked(kind, std::min(walk, use_order_.size()));
  }
  PassTally tally;
  for (EntryKey const& key : candidates)
    if (!TryFlush(key, kind == PassKind::kForced, tally))
      break;
  std::lock_guard<std::mutex> lock(mutex_);
  NoteHoldsLocked(kind, tally);
  return OverBudgetLocked() && tally.held;
}

// A map is asked about every entry, also in a pass that overrides holds: a map learns so
// that its hold was overridden.
bool MediaManager::TryFlush(EntryKey const& key, bool forced, PassTally& tally) {
  IMediaMapRef map;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!OverBudgetLocked() || stopping_)
      return false;
    auto const it = entries_.find(key);
    if (it == entries_.end())
      return true; // removed meanwhile
    map = it->second.map;
  }
  if (map->IsNonPurgeable(key.id)) {
    (forced ? tally.overrode : tally.held) = true;
    if (!forced)
      return true;
  }
  {
    IMediaMapRef released;
    std::lock_guard<std::mutex> lock(mutex_);
    auto const it = entries_.find(key);
    if (it == entries_.end())
      return true;
    ForgetLocked(it, released);
    RecordLocked({Call::kFlush, key.id, 0, 0, 0, key.map});
  }
  map->Flush(key.id);
  return true;
}

void MediaManager::SetBudget(std::optional<uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  budget_ = bytes;
  stall_since_.reset();  // holds count from the first pass against this budget
  changed_.notify_all(); // adding threads held back may have room now
  WakeWorkerIfOverBudgetLocked();
}

void MediaManager::SetHoldBack(std::chrono::milliseconds time) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_back_ = time;
  changed_.notify_all();
}

host_test::MediaManagerPassCounts MediaManager::PassCounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pass_counts_;
}

std::optional<uint64_t> MediaManager::Budget() {
  std::lock_guard<std::mutex> lock(mutex_);
  return budget_;
}

uint64_t MediaManager::Bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

void MediaManager::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = on;
}

std::vector<host_test::MediaManagerCall> MediaManager::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void MediaManager::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// While a retry is due, idle means after the next pass: whatever became flushable since the
// last one has been flushed.
void MediaManager::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t const seen = passes_;
  changed_.wait(lock, [this, seen] {
    return stopping_ || (!pass_wanted_ && !pass_running_ && (!retry_ || passes_ > seen));
  });
}

void MediaManager::Reset() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    worker = std::move(worker_);
    changed_.notify_all();
  }
  if (worker.joinable())
    worker.join();
  Entries forgotten; // the map references go after the mutex
  std::lock_guard<std::mutex> lock(mutex_);
  forgotten.swap(entries_);
  use_order_.clear();
  bytes_ = 0;
  budget_.reset();
  recording_ = false;
  calls_.clear();
  pass_wanted_ = pass_running_ = retry_ = stopping_ = false;
  stall_since_.reset();
  hold_back_ = kDefaultHoldBack;
  pass_counts_ = {};
  changed_.notify_all();
}

MediaManager& Instance() {
  // Never destroyed: maps may release their reference to it during static destruction.
  static MediaManager* const manager = [] {
    auto* m = new MediaManager;
    m->AddRefCount();
    return m;
  }();
  return *manager;
}

} // namespace

IMediaManagerRef GetMediaManager() {
  return IMediaManagerRef(&Instance());
}

void SetMediaManagerBudget(std::optional<uint64_t> bytes) {
  Instance().SetBudget(bytes);
}

std::optional<uint64_t> GetMediaManagerBudget() {
  return Instance().Budget();
}

} // namespace RV

namespace host_test {

std::string MediaManagerCall::Text() const {
  std::ostringstream out;
  switch (kind) {
  case kNewMapID:
    out << "NewMapID()";
    break;
  case kEntryAdded:
    out << "EntryAdded(" << entry_id << ", " << size << ", " << flushable << ", " << flags << ")";
    break;
  case kEntryUsed:
    out << "EntryUsed(" << entry_id << ")";
    break;
  case kEntryRemoved:
    out << "EntryRemoved(" << entry_id << ")";
    break;
  case kClientShutdown:
    out << "ClientShutdown()";
    break;
  case kFlush:
    out << "Flush(" << entry_id << ")";
    break;
  }
  return out.str();
}

uint64_t MediaManagerBytes() {
  return RV::Instance().Bytes();
}
void RecordMediaManagerCalls(bool on) {
  RV::Instance().SetRecording(on);
}
std::vector<MediaManagerCall> MediaManagerCalls() {
  return RV::Instance().Calls();
}

std::vector<std::string> MediaManagerCallTexts() {
  std::vector<std::string> texts;
  for (MediaManagerCall const& call : MediaManagerCalls())
    texts.push_back(call.Text());
  return texts;
}

void ClearMediaManagerCalls() {
  RV::Instance().ClearCalls();
}
void WaitForMediaManagerIdle() {
  RV::Instance().WaitUntilIdle();
}
void ResetMediaManager() {
  RV::Instance().Reset();
}
void SetMediaManagerHoldBack(std::chrono::milliseconds time) {
  RV::Instance().SetHoldBack(time);
}
MediaManagerPassCounts MediaManagerPasses() {
  return RV::Instance().PassCounts();
}

} // namespace host_test
