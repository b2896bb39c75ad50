#include "MediaManager.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "AppServices.h"
#include "Guid.h"
#include "HostTestControls.h"

namespace RV {
namespace {

constexpr auto kRetryDelay = std::chrono::milliseconds(20);

class MediaManager final : public IMediaManager, public voredod::RefCountedObject {
public:
  CFUUIDBytes NewMapID() override;
  void EntryAdded(uint64_t entryID, uint32_t sizeInBytes, int32_t flushable, int32_t flags,
                  IMediaMapRef const& map) override;
  void EntryUsed(uint64_t entryID, CFUUIDBytes const& mapID) override;
  void EntryRemoved(uint64_t entryID, CFUUIDBytes const& mapID) override;
  void ClientShutdown() override;

  void SetBudget(std::optional<uint64_t> bytes);
  std::optional<uint64_t> Budget();
  uint64_t Bytes();
  void SetRecording(bool on);
  std::vector<host_test::MediaManagerCall> Calls();
  void ClearCalls();
  void WaitUntilIdle();
  void Reset();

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

  void WorkerLoop();
  // True when the pass ended over budget with entries passed over as non-purgeable. An
  // entry `spared` is never flushed by this pass.
  bool RunBudgetPass(EntryKey const* spared = nullptr);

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
  // its maps' locks): the adding thread flushes until the budget holds again, its own new
  // entry spared, so that memory stays near the budget however busy the process is.
  if (help)
    RunBudgetPass(&key);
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

void MediaManager::ForgetLocked(Entries::iterator it, IMediaMapRef& released) {
  bytes_ -= it->second.size;
  use_order_.erase(it->second.use);
  released = std::move(it->second.map);
  entries_.erase(it);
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
    lock.unlock();
    bool stalled = false;
    try {
      stalled = RunBudgetPass();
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

// Each step picks the least recently used candidate under the mutex and talks to its map
// without it. An entry its map reports as non-purgeable is passed over for the rest of the
// pass.
bool MediaManager::RunBudgetPass(EntryKey const* spared) {
  std::set<EntryKey> passedOver;
  if (spared)
    passedOver.insert(*spared);
  for (;;) {
    IMediaMapRef map;
    EntryKey key{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!OverBudgetLocked() || stopping_)
        return false;
      auto candidate = use_order_.begin();
      while (candidate != use_order_.end() &&
             (!entries_.at(*candidate).flushable || passedOver.count(*candidate)))
        ++candidate;
      if (candidate == use_order_.end())
        return !passedOver.empty();
      key = *candidate;
      map = entries_.at(key).map;
    }
    if (map->IsNonPurgeable(key.id)) {
      passedOver.insert(key);
      continue;
    }
    {
      IMediaMapRef released;
      std::lock_guard<std::mutex> lock(mutex_);
      auto const it = entries_.find(key);
      if (it == entries_.end())
        continue; // removed meanwhile
      ForgetLocked(it, released);
      RecordLocked({Call::kFlush, key.id, 0, 0, 0, key.map});
    }
    map->Flush(key.id);
  }
}

void MediaManager::SetBudget(std::optional<uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  budget_ = bytes;
  WakeWorkerIfOverBudgetLocked();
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

} // namespace host_test
