#include "MC_Bag.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include <Diagnostics.h>

#include "MC_Errors.h"
#include "MC_ModuleLock.h"
#include "MC_ModulePrivate.h"
#include "MC_SortDir.h"
#include "MC_TierNotes.h"
#include "MC_Tiers.h"

namespace {

voredod::ProfileLog& kSizesLog =
    voredod::CodeProfilerManager::Instance().GetLog("KX.MC_Bag::GetCacheSizesInBytes");
voredod::TraceCallSite s_add_trace("MC_MediaMap", 6);
voredod::TraceCallSite s_remove_trace("MC_MediaMap", 6);

int64_t ReadMemoryStat() {
  int64_t value = 0;
  if (int32_t const err = U_GetMemoryStat(kU_MemStat_ResidentBytes, &value))
    throw err;
  return value;
}

} // namespace

MC_Bag::MC_Bag() = default;

MC_Bag::~MC_Bag() {
  // Release every item reference still held, without further checks. Under the module
  // lock: the items' links and bag pointers are read under it elsewhere.
  MCp_ScLock lock;
  for (MC_Stuff* stuff = head_; stuff;) {
    MC_Stuff* const next = stuff->bag_next_;
    stuff->bag_prev_ = stuff->bag_next_ = nullptr;
    stuff->bag_raw_ = nullptr;
    intrusive_ptr_release(stuff);
    stuff = next;
  }
}

// ---- The recency list -----------------------------------------------------------------

// The disk size counts the files of the items in the bag: an item brings its file's
// remembered size in with it and takes it out again when it leaves.
void MC_Bag::LinkGuts(MC_Stuff* stuff) {
  MCp_AssertLockHeld();
  stuff->file_leaves_at_checkin_ = false; // back in the cache, the file is counted again
  InsertByTimeGuts(stuff);
  ++count_;
  intrusive_ptr_add_ref(stuff);
  stuff->bag_raw_ = this;
  if (stuff->disk_file_)
    disk_cache_size_ += static_cast<int64_t>(stuff->disk_file_size_);
}

void MC_Bag::UnlinkGuts(MC_Stuff* stuff) {
  MCp_AssertLockHeld();
  if (stuff->disk_file_)
    disk_cache_size_ -= static_cast<int64_t>(stuff->disk_file_size_);
  DetachGuts(stuff);
  stuff->bag_raw_ = nullptr;
  --count_;
  intrusive_ptr_release(stuff); // the caller's reference keeps it alive
}

void MC_Bag::TouchGuts(MC_Stuff* stuff) {
  MCp_AssertLockHeld();
  stuff->SetLastUseTimeNowGuts();
  // Already the most recent: its place stands (no time before it is later than the clock's).
  if (stuff == tail_ &&
      (!stuff->bag_prev_ || stuff->bag_prev_->last_use_us_.load(std::memory_order_relaxed) <=
                                stuff->last_use_us_.load(std::memory_order_relaxed)))
    return;
  DetachGuts(stuff);
  InsertByTimeGuts(stuff);
}

void MC_Bag::InsertByTimeGuts(MC_Stuff* stuff) {
  int64_t const t = stuff->last_use_us_.load(std::memory_order_relaxed);
  // Walk back from the most recent end past the items used later; equal times keep their
  // insertion order.
  MC_Stuff* after = tail_;
  while (after && after->last_use_us_.load(std::memory_order_relaxed) > t)
    after = after->bag_prev_;
  stuff->bag_prev_ = after;
  stuff->bag_next_ = after ? after->bag_next_ : head_;
  (stuff->bag_next_ ? stuff->bag_next_->bag_prev_ : tail_) = stuff;
  (after ? after->bag_next_ : head_) = stuff;
}

void MC_Bag::DetachGuts(MC_Stuff* stuff) {
  (stuff->bag_prev_ ? stuff->bag_prev_->bag_next_ : head_) = stuff->bag_next_;
  (stuff->bag_next_ ? stuff->bag_next_->bag_prev_ : tail_) = stuff->bag_prev_;
  stuff->bag_prev_ = stuff->bag_next_ = nullptr;
}

// ---- Adding and removing --------------------------------------------------------------

void MC_Bag::AddStuff(MC_StuffPtr const& stuff) {
  MCp_ScLock lock;
  // An item already in a bag is refused before anything changes: its time orders the
  // list that holds it.
  if (stuff->bag_.lock())
    MCp_ThrowFailedVerification(442, "stuff already in a bag");
  stuff->SetLastUseTimeNowGuts();
  AddStuffGuts(stuff, true);
}

namespace {

std::string SizesLineGuts(char const* what, MC_Stuff const* stuff, MC_Bag const& bag)
    MC_REQUIRES(S_mutex) {
  unsigned long long inMemory = 0, onDisk = 0;
  bag.GetCacheSizesInBytes(inMemory, onDisk);
  std::ostringstream line;
  line << what << stuff << " MC Cache size " << inMemory
       << " num entries = " << bag.GetItemCountGuts() << " MediaMap size " << MCp_Memory().Size()
       << " num entries = " << MCp_Memory().Count() << "\n";
  return line.str();
}

} // namespace

void MC_Bag::AddStuffGuts(MC_StuffPtr const& stuff, bool notifyMediaMap) {
  MCp_AssertLockHeld();
  if (stuff->bag_.lock())
    MCp_ThrowFailedVerification(442, "stuff already in a bag");
  bool const tellMap = notifyMediaMap && MCp_UseMediaMap();
  if (tellMap) {
    if (MC_StuffDataPtr const data = stuff->data_; data && data->IsInMemory())
      MCp_Memory().Add(stuff);
  }
  LinkGuts(stuff.get());
  stuff->bag_ = weak_from_this();
  if (stuff->bag_.expired()) {
    // Not owned by a shared pointer: undo and fail as boost does for such objects.
    UnlinkGuts(stuff.get());
    throw boost::bad_weak_ptr();
  }
  if (tellMap && s_add_trace.Enabled())
    voredod::Trace(6, "MC_MediaMap", SizesLineGuts("Added stuff ", stuff.get(), *this));
}

void MC_Bag::RemoveStuff(MC_StuffPtr const& stuff) {
  MCp_ScLock lock;
  RemoveStuffGuts(stuff, true);
  // Outside the bag nothing could ever evict the item's file: it goes with the item. When
  // the bag is emptied at the module's end the files stay, for the next run to adopt. A
  // holder of the item may still need its file to bring the payload back: then the file
  // goes at the last check-in.
  if (keep_files_on_removal_)
    return;
  if (stuff->GetCheckoutCount() != 0)
    stuff->file_leaves_at_checkin_ = true;
  else
    stuff->DeleteDiskCacheFile();
}

void MC_Bag::RemoveStuffGuts(MC_StuffPtr const& stuff, bool notifyMediaMap) {
  MCp_AssertLockHeld();
  if (stuff->bag_.lock().get() != this)
    MCp_ThrowFailedVerification(483, "stuff not in the right bag");
  stuff->bag_.reset();
  UnlinkGuts(stuff.get());
  if (notifyMediaMap && MCp_UseMediaMap()) {
    if (MCp_Memory().Remove(stuff) && s_remove_trace.Enabled())
      voredod::Trace(6, "MC_MediaMap", SizesLineGuts("Removed stuff ", stuff.get(), *this));
  }
}

std::vector<MC_StuffPtr> MC_Bag::GetItems() const {
  MCp_ScLock lock;
  std::vector<MC_StuffPtr> items;
  items.reserve(count_);
  for (MC_Stuff* stuff = head_; stuff; stuff = stuff->bag_next_)
    items.emplace_back(stuff);
  return items;
}

size_t MC_Bag::GetItemCount() const {
  MCp_ScLock lock;
  return count_;
}

// ---- Memory ---------------------------------------------------------------------------

void MC_Bag::GetCacheSizesInBytes(unsigned long long& inMemory, unsigned long long& onDisk) const {
  voredod::CodeProfiler profile(kSizesLog, 9);
  inMemory = onDisk = 0;
  MCp_ScLock lock;
  for (MC_Stuff* stuff = head_; stuff; stuff = stuff->bag_next_) {
    MC_StuffData const* const data = stuff->data_.get();
    if (!data)
      continue;
    unsigned long long const size = data->GetApproximateMemorySize();
    if (data->IsInMemory())
      inMemory += size;
    if (stuff->disk_file_)
      onDisk += size;
  }
}

namespace {

// How long a reclamation goes on starting writes of its own (by the host's millisecond
// clock). A write it has started runs to its end; writes under way elsewhere are never
// waited for, beyond a moment for the drained job of a render it has just written.
constexpr uint64_t kReclaimWritingMs = 1000;

uint64_t NowMs() {
  uint64_t ms = 0;
  U_MillisecondsSinceBoot(&ms);
  return ms;
}

} // namespace

// What has been freed is the larger of two counts: the fall of the host's memory figure,
// and the approximate sizes of the payloads purged or dropped. The figure alone is not
// enough: the allocator keeps freed blocks for reuse (and raises its mmap threshold after
// the first large frees), so the resident size may fall late or not at all. Walking until
// it falls would purge every item with a disk copy and then drop every render that exists
// in memory alone, for a request of a few frames.
struct MC_Bag::Reclaim {
  Reclaim(unsigned long long wanted, int64_t figure)
      : amount(wanted), start(figure), start_ms(NowMs()) {}

  unsigned long long const amount;
  int64_t const start;     // the memory figure when the call began
  uint64_t const start_ms; // when it began
  int64_t freed = 0;
  int64_t payload_bytes = 0;
  int walked = 0;
  int removed = 0; // items this call took out of the bag
  // Renders whose writes this call tried, and those of them left to writes elsewhere (or
  // not reached in time).
  std::vector<MC_StuffPtr> tried, later;

  void Measure() { freed = std::max(start - ReadMemoryStat(), payload_bytes); }
  // Enough once the amount is reached; for an amount of 0, once anything was freed.
  bool WantMore() const { return freed <= 0 || static_cast<unsigned long long>(freed) < amount; }
  unsigned long long StillWanted() const {
    unsigned long long const done = freed > 0 ? static_cast<unsigned long long>(freed) : 0;
    return done < amount ? amount - done : 1;
  }
  std::chrono::milliseconds WritingTimeLeft() const {
    uint64_t const spent = NowMs() - start_ms;
    return std::chrono::milliseconds(spent < kReclaimWritingMs ? kReclaimWritingMs - spent : 0);
  }
  // Purges an item whose payload has a disk copy.
  void PurgeWrittenGuts(MC_Stuff& stuff) MC_REQUIRES(S_mutex) {
    MC_StuffData const* const data = stuff.data_.get();
    if (!data || !data->IsInMemory() || !stuff.disk_file_)
      return;
    int64_t const size = data->GetApproximateMemorySize();
    if (stuff.FreeUpAsMuchAsPossible(true)) {
      payload_bytes += size;
      Measure();
    }
  }
};

int32_t MC_Bag::FreeUpSomeMemory(unsigned long long amount) {
  Reclaim r{amount, ReadMemoryStat()};
  MCp_ScLock lock;
  // Never reclaim inside another cache operation of this thread.
  if (MCp_ScLock::Depth() > 1)
    return 0;

  // First pass: items that can be read back from disk.
  for (MC_Stuff* stuff = head_; stuff && r.WantMore(); ++r.walked) {
    MC_StuffPtr const current(stuff);
    stuff = stuff->bag_next_;
    r.PurgeWrittenGuts(*current);
  }
  // Then renders still waiting for their background writes: written now and purged, rather
  // than dropped and rendered again.
  if (r.WantMore())
    WriteAndPurgeUnwrittenGuts(r, lock);
  DropMemoryOnlyGuts(r, lock);
  // The lock was let go for the writes: other threads' items came and went meanwhile, so
  // only this call's removals are counted.
  RLOG_sprintf(0, "MC", "PURGE_STATS", "numFreed:%d, numWalked:%d, Total: %d", r.removed, r.walked,
               static_cast<int>(count_));
  if (r.freed <= 0)
    return 0;
  return static_cast<unsigned long long>(r.freed) > amount ? 2 : 1;
}

// Takes the renders waiting for their writes, least recently used first, up to the bytes
// still wanted, and writes each on this thread with the lock let go, then purges it. A
// render held by anyone (a user's check-out, a write under way on a disk thread or in another
// reclamation) is not this call's: it is passed over, and its bytes are not counted.
void MC_Bag::WriteAndPurgeUnwrittenGuts(Reclaim& r, MCp_ScLock const& lock) {
  unsigned long long bytes = 0;
  for (MC_Stuff* stuff = head_; stuff && bytes < r.StillWanted(); stuff = stuff->bag_next_) {
    MC_StuffData const* const data = stuff->data_.get();
    bool const free = stuff->GetCheckoutCount() == 0 && !stuff->DiskWriteJobRunning();
    if (data && data->IsInMemory() && !stuff->disk_file_ && free &&
        MCp_Disk().AwaitsWrite(*stuff)) {
      r.tried.emplace_back(stuff);
      bytes += data->GetApproximateMemorySize();
    }
  }
  if (r.tried.empty() || !MCp_ScUnlock::CanLetGo(lock)) {
    r.later = r.tried;
    return;
  }
  {
    MCp_ScUnlock const unlock(lock);
    for (MC_StuffPtr const& stuff : r.tried) {
      bool const mayWrite = r.WantMore() && r.WritingTimeLeft().count() > 0;
      MC_Stuff::ReclaimWrite const result =
          mayWrite ? MCp_Disk().WriteHereBeforeReclaim(*stuff) : MC_Stuff::ReclaimWrite::kLater;
      if (result == MC_Stuff::ReclaimWrite::kWritten) {
        // The render's queued job, running meanwhile, holds a check-out a moment.
        if (stuff->DiskWriteJobRunning())
          stuff->WaitForWriteJobs(r.WritingTimeLeft());
        MCp_ScLock const relock;
        r.PurgeWrittenGuts(*stuff);
      } else if (result == MC_Stuff::ReclaimWrite::kLater) {
        r.later.push_back(stuff);
      }
    }
  }
  // Renders left to writes elsewhere that have ended meanwhile give their memory now.
  for (MC_StuffPtr const& stuff : r.later)
    if (r.WantMore())
      r.PurgeWrittenGuts(*stuff);
  // The writer has fallen behind far enough for memory to run short: it catches up with
  // the renders this call left, whatever the foreground reads.
  MCp_Disk().BringWritesForward();
}

// Last: items that exist in memory alone leave the cache, except renders whose writes are
// still to come (under way elsewhere, or not tried): dropping them would lose them. A render
// whose write found no room on disk leaves, as any other.
void MC_Bag::DropMemoryOnlyGuts(Reclaim& r, MCp_ScLock const&) {
  MCp_AssertLockHeld();
  auto const among = [](std::vector<MC_StuffPtr> const& v, MC_StuffPtr const& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (MC_Stuff* stuff = head_; stuff && r.WantMore(); ++r.walked) {
    MC_StuffPtr const current(stuff);
    stuff = stuff->bag_next_;
    MC_StuffData const* const data = current->data_.get();
    if (!data || !data->IsInMemory() || current->disk_file_)
      continue;
    if (among(r.later, current) || (MCp_Disk().AwaitsWrite(*current) && !among(r.tried, current)))
      continue;
    int64_t const size = data->GetApproximateMemorySize();
    try {
      current->RemoveFromBagAndSortDir();
    } catch (...) {
    }
    // A checked-out item stays; a busy one leaves the cache and its memory goes with the
    // last reference, shortly.
    bool const left = !current->bag_raw_;
    r.removed += left ? 1 : 0;
    if (left || !data->IsInMemory())
      r.payload_bytes += size;
    r.Measure();
  }
}

template <class Fn>
void MC_Bag::ForEachOfCopy(Fn fn) {
  MCp_ScLock lock;
  std::vector<MC_StuffPtr> const copy = GetItems();
  for (MC_StuffPtr const& stuff : copy)
    fn(*stuff);
}

void MC_Bag::PurgeAllMemoryCaches() {
  ForEachOfCopy([](MC_Stuff& stuff) { stuff.FreeUpAsMuchAsPossible(true); });
}

void MC_Bag::ClearBagAndSortDir() {
  MCp_ScLock lock;
  keep_files_on_removal_ = true;
  struct Restore {
    bool& keep;
    ~Restore() { keep = false; }
  } const restore{keep_files_on_removal_};
  ForEachOfCopy([](MC_Stuff& stuff) { stuff.RemoveFromBagAndSortDir(); });
}

// ---- Guards ---------------------------------------------------------------------------

MC_ScAddToBag::MC_ScAddToBag(MC_Stuff* stuff, boost::shared_ptr<MC_Bag> const& bag)
    : stuff_(stuff), bag_(bag) {
  bag_->AddStuff(MC_StuffPtr(stuff_));
}

MC_ScAddToBag::~MC_ScAddToBag() {
  if (!stuff_)
    return;
  try {
    bag_->RemoveStuff(MC_StuffPtr(stuff_));
  } catch (...) {
  }
}

MCp_TempRemoveFromBag::MCp_TempRemoveFromBag(MC_StuffPtr const& stuff)
    : stuff_(stuff), bag_(stuff->GetBag()) {
  if (bag_)
    bag_->RemoveStuffGuts(stuff_, false);
}

MCp_TempRemoveFromBag::~MCp_TempRemoveFromBag() {
  if (!bag_)
    return;
  try {
    bag_->AddStuffGuts(stuff_, false);
  } catch (...) {
  }
}
