// The item's state machine. Every field named here changes only under the module lock,
// except the busy state (an atomic claim) and the pending flag (cleared once, under it).
//
// Pending: an item made without a payload is pending until SetStuffDataFromPendingRender,
// called once by the thread whose search created it (or by that thread's receipt, with
// null, when it ends without a payload):
//   pending ──(payload)──▶ resolved ── in memory, may be written to disk
//   pending ──(null)─────▶ resolved empty: leaves the cache at once, or when retired as dead
// The pending gate opens at the transition; waiters then see the payload or its absence.
//
// Check-out (count and writeable flag):
//   free (0) ──read-only check-out──▶ read-only (n ≥ 1) ──check-in──▶ n − 1
//   free ──writeable check-out──▶ writeable (1, out of the index) ──check-in──▶ free, indexed
//   read-only (1) ──ConvertToWriteable──▶ writeable
// The check-out is decided first (MCp_DecideCheckout) and only then taken: a refused one
// changes nothing, its GUID group included. A check-in always ends the check-out, whatever
// a payload throws while the item goes back into the index.
//
// Memory: in memory ──purge (free, busy claimed "purging")──▶ not in memory
//         not in memory ──read back (checked out, busy "reading")──▶ in memory
// A read back claims the busy state with its check-out under the lock, lets the lock go for
// the payload's Read where the thread holds it once, and takes it back to end the claim;
// threads that want the item meanwhile wait for that read and decide again with its result.
//
// Disk file: none ──writer (busy "writing", a temporary file renamed to the finished name)──▶
// attached ──deleted──▶ none. A file is attached by the writer, or by the scan to the item
// whose request is identical to the file's (else it becomes an on-disk item of its own); a
// file attached to one item is never attached to another (the disk cache claims it).
// The file is deleted by a failed read, by the space control (items neither checked out nor being
// read), by the purge of the folder, by a writeable check-in whose payload is in memory (the holder
// may have changed it), and when the item leaves the cache: at once when nobody holds it, else at
// its last check-in (retired while held: out of bag and index, its file kept for its holders). Only
// the module's end (ClearBagAndSortDir) leaves files for the next run.
//
// Busy: idle ──claim (ScBusyClaim)──▶ writing | purging | reading ──scope end──▶ idle.
//
// Dead: neither in memory nor on disk nor pending; a dead item leaves the cache.
#include "MC_Stuff.h"
#include "MC_Module.h"
#include "MC_ModuleLock.h"

#include <time.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <Diagnostics.h>

#include "MC_Bag.h"
#include "MC_Errors.h"
#include "MC_ItemDoor.h"
#include "MC_ModulePrivate.h"
#include "MC_SortDir.h"
#include "MC_StatisticsPrivate.h"
#include "MC_Tiers.h"

using boost::posix_time::time_duration;
using voredod::CodeProfiler;

namespace {

voredod::ProfileLog& kCheckoutLog =
    voredod::CodeProfilerManager::Instance().GetLog("KX.render.MC_Stuff::Checkout");
voredod::ProfileLog& kCheckinLog =
    voredod::CodeProfilerManager::Instance().GetLog("KX.render.MC_Stuff::Checkin");
voredod::ProfileLog& kWaitLog =
    voredod::CodeProfilerManager::Instance().GetLog("KX.render.MC_Stuff::WaitForPending");

voredod::TraceCallSite s_touch_trace("MC_MediaMap", 6);
voredod::TraceCallSite s_free_trace("MC_MediaMap", 6);

boost::posix_time::ptime const kUnixEpoch(boost::gregorian::date(1970, 1, 1));

// The last-use clock. Recency needs no finer grain than the kernel's tick: items used within
// one tick keep the order of their uses (the bag's list breaks ties by insertion), and the
// coarse clock is read from memory shared with the kernel, about ten times faster than the
// precise one, on every hit.
int64_t NowMicrosUTC() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The developer delay before resolving a pending render, read once per process. (A static
// initialised once, not std::call_once: that reaches thread-local storage on every call,
// and every miss resolves a render.)
int DebugSleepBeforeResolveMs() {
  static int const ms = std::atoi(voredod::DebugDatabase::Instance()
                                      .GetEntry("KX.DebugSleepTimeInMs_MCSetStuffDataR", "0")
                                      .c_str());
  return ms;
}

std::string AddressText(void const* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

} // namespace

uint64_t MCp_HashGuid(voredod::Guid const& guid) {
  unsigned char bytes[16];
  voredod::Guid::GuidToBytes(guid, bytes);
  uint64_t seed = 0;
  for (unsigned char b : bytes)
    seed ^= uint64_t{b} + 0x9E3779B9u + (seed << 6) + (seed >> 2);
  return seed;
}

// ---- OpenOnceGate ---------------------------------------------------------------------

OpenOnceGate::OpenOnceGate(bool open)
    : strong_(open ? nullptr : new voredod::Gate(false)), weak_(strong_) {}

OpenOnceGate::~OpenOnceGate() {
  if (strong_)
    Open();
}

bool OpenOnceGate::PassThrough(int32_t timeoutMs) const {
  boost::shared_ptr<voredod::Gate> const gate = weak_.lock();
  return !gate || gate->PassThrough(timeoutMs);
}

void OpenOnceGate::Open() {
  boost::shared_ptr<voredod::Gate> const gate = std::move(strong_);
  strong_.reset();
  if (gate)
    gate->Open();
}

// ---- Construction ---------------------------------------------------------------------

MC_Stuff::MC_Stuff(MC_StuffDataPtr const& data)
    : guid_(voredod::Guid::CreateUnique()), guid_hash_(MCp_HashGuid(guid_)),
      last_use_us_(NowMicrosUTC()), pending_gate_(/*open=*/data != nullptr) {
  if (data)
    ResolvePending(data, time_duration(0, 0, 0), /*isRender=*/false);
  MCp_ScLock lock;
  MCp_AdjustStuffCountGuts(+1, lock);
}

MC_Stuff::MC_Stuff(voredod::Guid const& guid, uint64_t guidHash)
    : guid_(guid), guid_hash_(guidHash), last_use_us_(NowMicrosUTC()), pending_gate_(false) {
  MCp_ScLock lock;
  MCp_AdjustStuffCountGuts(+1, lock);
}

MC_Stuff::~MC_Stuff() {
  MCp_ScLock lock;
  if (disk_file_)
    MCp_Disk().ReleaseAttachedFileGuts(*disk_file_, lock);
  MCp_AdjustStuffCountGuts(-1, lock);
  // The tiers' notes go under the lock: a render that went without being published (its
  // write failed, its memory was dropped) ends its claim there.
  delete tier_notes_.load(std::memory_order_acquire);
}

MCp_TierNotes& MCp_ItemDoor::Notes(MC_Stuff& stuff) {
  MCp_TierNotes* notes = stuff.tier_notes_.load(std::memory_order_acquire);
  if (notes)
    return *notes;
  auto fresh = std::make_unique<MCp_TierNotes>();
  if (stuff.tier_notes_.compare_exchange_strong(notes, fresh.get(), std::memory_order_acq_rel,
                                                std::memory_order_acquire))
    return *fresh.release();
  return *notes;
}

void MC_Stuff::SetGuid(voredod::Guid const& guid) {
  guid_ = guid;
  guid_hash_ = MCp_HashGuid(guid);
}

// ---- Payload --------------------------------------------------------------------------

MC_StuffData* MC_Stuff::GetData() {
  MCp_ScLock lock;
  return data_.get();
}

MC_StuffData const* MC_Stuff::GetData() const {
  MCp_ScLock lock;
  return data_.get();
}

MC_StuffDataPtr MC_Stuff::GetDataPtr() const {
  MCp_ScLock lock;
  return data_;
}

MC_StuffData* MC_Stuff::GetDataWaitIfPending() {
  WaitForPendingCompletion();
  return GetData();
}

MC_StuffData const* MC_Stuff::GetDataWaitIfPending() const {
  WaitForPendingCompletion();
  return GetData();
}

MC_StuffDataPtr MC_Stuff::GetDataPtrWaitIfPending() const {
  WaitForPendingCompletion();
  return GetDataPtr();
}

void MC_Stuff::SetFindKeyData(MC_StuffDataPtr data, MCp_ScLock const&) {
  find_key_ = std::move(data);
}

// ---- State ----------------------------------------------------------------------------

boost::posix_time::ptime MC_Stuff::GetLastUseTime() const {
  return kUnixEpoch + boost::posix_time::microseconds(last_use_us_.load(std::memory_order_relaxed));
}

void MC_Stuff::SetLastUseTimeForTesting(boost::posix_time::ptime const& t) {
  last_use_us_.store((t - kUnixEpoch).total_microseconds(), std::memory_order_relaxed);
}

bool MC_Stuff::IsInMemory() const {
  MC_StuffDataPtr const data = GetDataPtr();
  return data && data->IsInMemory();
}

bool MC_Stuff::IsOnDisk() const {
  MCp_ScLock lock;
  return disk_file_ != nullptr;
}

// The references change under the module lock, so they are read under it too.
boost::shared_ptr<MC_Bag> MC_Stuff::GetBag() const {
  MCp_ScLock lock;
  return bag_.lock();
}

boost::shared_ptr<MC_SortDir> MC_Stuff::GetSortDir() const {
  MCp_ScLock lock;
  return sortdir_.lock();
}

voredod::Guid MC_Stuff::GetMediaMapGuid() const {
  unsigned char bytes[16];
  uint64_t const halves[2] = {media_map_guid_[0].load(std::memory_order_relaxed),
                              media_map_guid_[1].load(std::memory_order_relaxed)};
  std::memcpy(bytes, halves, 16);
  return voredod::Guid::FromBytes(bytes);
}

void MC_Stuff::SetMediaMapGuid(voredod::Guid const& guid) {
  unsigned char bytes[16];
  voredod::Guid::GuidToBytes(guid, bytes);
  uint64_t halves[2];
  std::memcpy(halves, bytes, 16);
  media_map_guid_[0].store(halves[0], std::memory_order_relaxed);
  media_map_guid_[1].store(halves[1], std::memory_order_relaxed);
}

bool MC_Stuff::IsDeadGuts() const {
  MCp_AssertLockHeld();
  return (!data_ || !data_->IsInMemory()) && !disk_file_ && !IsPendingRender();
}

// ---- Check-out ------------------------------------------------------------------------

MCp_CheckoutDecision MCp_DecideCheckout(int flags, MCp_CheckoutFacts const& f) {
  using D = MCp_CheckoutDecision;
  bool const readOnly = (flags & MC_CheckoutFlag_READ_ONLY) != 0;
  bool const acceptOnDisk = (flags & MC_CheckoutFlag_ACCEPT_ON_DISK) != 0;
  if (f.pending)
    return (flags & (MC_CheckoutFlag_WAIT_IF_PENDING | MC_CheckoutFlag_ACCEPT_PENDING))
               ? D::kAccept
               : D::kRefuse;
  if (!f.hasData)
    return D::kRefuse;
  if ((flags & MC_CheckoutFlag_MUST_BE_IN_MEMORY) && !f.inMemory)
    return D::kRefuse;
  // Only a read-only check-out brings a payload back, and one that takes a disk file
  // instead does not; a read under way is waited for, so the file is read once.
  if (readOnly && f.onDisk && !acceptOnDisk && (f.beingRead || !f.inMemory))
    return f.beingRead ? D::kWaitForRead : D::kReadBackFirst;
  if (f.inMemory || (flags & MC_CheckoutFlag_ACCEPT_NOT_IN_MEMORY) || (acceptOnDisk && f.onDisk))
    return D::kAccept;
  return D::kRefuse;
}

namespace {

// Threads waiting for another thread's read of an item wait here; every read's end wakes
// them all (reads are slow and few next to the wakeups' cost). A leaf lock: nothing else
// is taken while it is held.
std::mutex S_read_mutex;
std::condition_variable S_read_done;

void NotifyReadDone() {
  { std::lock_guard<std::mutex> const lock(S_read_mutex); }
  S_read_done.notify_all();
}

} // namespace

MC_Stuff::ScBusyClaim::ScBusyClaim(MC_Stuff& stuff, int32_t state) : stuff_(stuff) {
  int32_t idle = kIdle;
  claimed_ = stuff_.busy_.compare_exchange_strong(idle, state);
}

MC_Stuff::ScBusyClaim::~ScBusyClaim() {
  if (!claimed_)
    return;
  bool const wasReading = stuff_.busy_.exchange(kIdle) == kReading;
  if (wasReading)
    NotifyReadDone();
}

void MCp_ItemDoor::WriteJobEnded() {
  NotifyReadDone(); // a reclamation may wait for this write (WaitForWriteJobs)
}

int MC_Stuff::Checkout(int flags) {
  CodeProfiler profile(kCheckoutLog, 6);
  MCp_ScLock lock;
  return CheckoutGuts(flags, lock);
}

// Inlined: every hit passes here.
[[gnu::always_inline]] inline MCp_CheckoutDecision MC_Stuff::ClaimCheckoutGuts(int flags,
                                                                               MCp_ScLock const&) {
  MCp_AssertLockHeld();
  if (IsCheckedOutWriteable())
    MCp_ThrowCheckoutMisuse(MC_LStr_AlreadyCheckedOutWriteable, MC_Err_CheckoutConflict);
  bool const readOnly = (flags & MC_CheckoutFlag_READ_ONLY) != 0;
  uint32_t const count = GetCheckoutCount();
  if (!readOnly && count != 0)
    MCp_ThrowCheckoutMisuse(MC_LStr_CannotCheckoutWriteable, MC_Err_CheckoutConflict);

  MCp_CheckoutFacts const facts{IsPendingRender(), data_ != nullptr, data_ && data_->IsInMemory(),
                                disk_file_ != nullptr, busy_.load() == kReading};
  MCp_CheckoutDecision const decision = MCp_DecideCheckout(flags, facts);
  if (decision == MCp_CheckoutDecision::kReadBackFirst) {
    // The read is claimed with the check-out; only a busy state that is idle can be
    // claimed, and under the lock nothing else holds it while the payload is not in memory.
    int32_t idle = kIdle;
    if (!busy_.compare_exchange_strong(idle, kReading))
      return MCp_CheckoutDecision::kRefuse;
    checkout_count_.store(count + 1, std::memory_order_relaxed);
  } else if (decision == MCp_CheckoutDecision::kAccept) {
    checkout_count_.store(count + 1, std::memory_order_relaxed);
    // Decided first, taken out of the index after: a refused writeable check-out leaves
    // its group as it was. The disk copy stays while the writeable holder has the item
    // (it may be the only copy of the result); it goes at the check-in.
    if (!readOnly) {
      TempRemoveFromSortDir();
      writeable_.store(true, std::memory_order_relaxed);
    }
  }
  return decision;
}

int MC_Stuff::CheckoutGuts(int flags, MCp_ScLock const& lock, SearchNotes* notes) {
  MCp_AssertLockHeld();
  // The common answers first, without the loop a read back or a wait needs.
  MCp_CheckoutDecision const decision = ClaimCheckoutGuts(flags, lock);
  if (decision == MCp_CheckoutDecision::kAccept) {
    if (notes)
      notes->readBack = false;
    return 1;
  }
  if (decision == MCp_CheckoutDecision::kRefuse)
    return 0;
  return CheckoutThroughReadGuts(decision, flags, lock, notes);
}

int MC_Stuff::CheckoutThroughReadGuts(MCp_CheckoutDecision decision, int flags,
                                      MCp_ScLock const& lock, SearchNotes* notes) {
  MCp_AssertLockHeld();
  bool waited = false;
  for (;;) {
    switch (decision) {
    case MCp_CheckoutDecision::kAccept:
      // After a wait, the payload is in memory when the read waited for brought it; a read
      // that failed served nothing (the item is taken not in memory).
      if (notes) {
        notes->readBack = waited && data_ && data_->IsInMemory();
        if (notes->readBack)
          MCp_AddGuts(MCp_Stats().lookups_read_back, 1, lock);
      }
      return 1;
    case MCp_CheckoutDecision::kRefuse:
      return 0;
    case MCp_CheckoutDecision::kReadBackFirst:
      if (ReadBackClaimedGuts(lock, notes)) {
        if (notes) {
          notes->readBack = true;
          MCp_AddGuts(MCp_Stats().lookups_read_back, 1, lock);
        }
        return 1;
      }
      EndCheckoutGuts(lock);
      return 0;
    case MCp_CheckoutDecision::kWaitForRead:
      if (!MCp_ScUnlock::CanLetGo(lock))
        return TakeWithoutWaitingGuts(flags, notes);
      if (!WaitForReadGuts(lock, notes))
        return 0;
      waited = true;
      break; // decide again with the read's result
    }
    decision = ClaimCheckoutGuts(flags, lock);
  }
}

// Another thread reads the item back, and this thread holds the lock further up: that read
// needs the lock to end, so it can't be waited for. Flags that accept the item not in
// memory take it as it is; others are refused, and a search learns why, so that it does not
// make a second item for the request.
int MC_Stuff::TakeWithoutWaitingGuts(int flags, SearchNotes* notes) {
  MCp_AssertLockHeld();
  if (!(flags & MC_CheckoutFlag_ACCEPT_NOT_IN_MEMORY)) {
    if (notes)
      notes->unwaitableRead = true;
    return 0;
  }
  // A read is waited for only by read-only check-outs: this one shares the item.
  checkout_count_.store(GetCheckoutCount() + 1, std::memory_order_relaxed);
  if (notes)
    notes->readBack = false;
  return 1;
}

void MC_Stuff::NoteLetGoGuts(SearchNotes* notes) {
  MCp_AssertLockHeld();
  if (!notes)
    return;
  if (!notes->kept)
    notes->kept.emplace();
  notes->kept->held = this;
  // The item was found in the index of the directory the search walks.
  if (!notes->kept->walked)
    notes->kept->walked = sortdir_.lock();
}

bool MC_Stuff::EnsureInMemory() {
  MCp_ScLock lock;
  for (;;) {
    bool const reading = busy_.load() == kReading;
    if (!reading && data_ && data_->IsInMemory())
      return true;
    if (!reading && !disk_file_)
      return false;
    if (reading) {
      // Another thread is reading it back: its result is this one's.
      if (!WaitForReadGuts(lock, nullptr))
        return false;
      continue;
    }
    int32_t idle = kIdle;
    if (!busy_.compare_exchange_strong(idle, kReading))
      return false;
    return ReadBackClaimedGuts(lock, nullptr);
  }
}

bool MC_Stuff::ReadBackClaimedGuts(MCp_ScLock const& lock, SearchNotes* notes) {
  MCp_AssertLockHeld();
  // The claim taken under the lock ends here (under it again), however the read ends.
  ScBusyClaim const claim(*this, ScBusyClaim::kAdopt);
  if (!MCp_ScUnlock::CanLetGo(lock))
    return MCp_Disk().ReadQuietly(*this); // a caller further up holds the lock: read under it
  MC_StuffPtr const self(this);
  NoteLetGoGuts(notes);
  MCp_ScUnlock const unlock(lock);
  return MCp_Disk().ReadQuietly(*this);
}

bool MC_Stuff::WaitForReadGuts(MCp_ScLock const& lock, SearchNotes* notes) {
  MCp_AssertLockHeld();
  // The reading thread needs the lock to finish: a thread that can't let go of it can't
  // wait for the read either.
  if (!MCp_ScUnlock::CanLetGo(lock))
    return false;
  MC_StuffPtr const self(this);
  NoteLetGoGuts(notes);
  {
    MCp_ScUnlock const unlock(lock);
    MCp_Add(MCp_Stats().disk_read_waits);
    std::unique_lock<std::mutex> wait(S_read_mutex);
    S_read_done.wait(wait, [this] { return busy_.load() != kReading; });
  }
  // A search found the item in the index; with the lock let go, another thread may have
  // taken it out (checked out writeable, retired). It is not there to find now: the search
  // goes on without it.
  return !notes || IsIndexedGuts();
}

// An item no tier has kept anything on has no write job and is awaited on nowhere: the
// tiers are asked only of items with notes.
bool MC_Stuff::DiskWriteJobRunning() const {
  return tier_notes_.load(std::memory_order_acquire) && MCp_Disk().WriteJobRunning(*this);
}

bool MC_Stuff::DropWantedOnDisk() {
  return tier_notes_.load(std::memory_order_acquire) && MCp_Disk().DropWanted(*this);
}

void MC_Stuff::WaitForWriteJobs(std::chrono::milliseconds maxWait) const {
  // Bounded: a write that takes longer (a stalled disk) leaves the render in memory, and
  // the reclamation goes on without it.
  std::unique_lock<std::mutex> wait(S_read_mutex);
  S_read_done.wait_for(wait, maxWait, [this] { return !DiskWriteJobRunning(); });
}

void MC_Stuff::EndCheckoutGuts(MCp_ScLock const&) noexcept {
  MCp_AssertLockHeld();
  writeable_.store(false, std::memory_order_relaxed);
  uint32_t const count = GetCheckoutCount();
  if (count != 0)
    checkout_count_.store(count - 1, std::memory_order_relaxed);
  if (count > 1 || !file_leaves_at_checkin_ || bag_raw_)
    return;
  file_leaves_at_checkin_ = false;
  try {
    DeleteDiskCacheFile();
  } catch (...) {
    // Only the payload's notification can throw, after the file is gone and forgotten.
  }
}

// A render that replaced this item while it was held (checked out on disk only, or being
// read back) found the file name taken by this item's file, and its write was skipped. Now
// the name is free: it is written after all, if it is still worth it. Other renders of the
// request are offered too; the writer skips any already written.
void MC_Stuff::OfferFreedNameGuts(MCp_ScLock const& lock) noexcept {
  MCp_AssertLockHeld();
  MC_StuffData const* const key = GetFindKeyData(lock);
  MC_SortDir* const sortdir = MCp_GlobalSortDirRawGuts(lock);
  if (!key || !sortdir)
    return;
  try {
    for (MC_StuffPtr const& other : sortdir->GetGroup(guid_)) {
      MC_StuffData const* const otherKey = other->data_.get();
      if (other.get() == this || other->disk_file_ || !otherKey || !otherKey->IdenticalRequest(key))
        continue;
      other->MaybeWriteToDisk(boost::posix_time::microseconds(other->GetRenderTimeMicros()));
    }
  } catch (...) {
    // A payload that throws is not written now; the file's deletion stands.
  }
}

// ---- Check-in -------------------------------------------------------------------------

void MC_Stuff::ReturnToIndexGuts(MCp_ScLock const& lock) {
  MCp_AssertLockHeld();
  boost::shared_ptr<MC_SortDir> const sortdir = sortdir_.lock();
  if (!sortdir)
    return;
  sortdir_.reset();
  try {
    sortdir->AddStuff(MC_StuffPtr(this));
  } catch (...) {
    // A payload threw while the items this one supersedes were retired: the item goes
    // back all the same, or no search would ever find it again.
    if (!sortdir_.lock()) {
      sortdir->ReinsertGuts(MC_StuffPtr(this), lock);
      sortdir_ = sortdir;
    }
    throw;
  }
}

// Out of the bag and back in at the most-recently-used end, in place: the media map sees
// neither a removal nor an addition, only the touch. `useMediaMap` is MCp_UseMediaMap() as the
// check-in read it, under the lock that MC_Death takes to turn the bridge off.
[[gnu::always_inline]] inline void MC_Stuff::TouchGuts(bool useMediaMap, MCp_ScLock const&) {
  MCp_AssertLockHeld();
  if (bag_raw_)
    bag_raw_->TouchGuts(this);
  else
    SetLastUseTimeNowGuts();
  if (useMediaMap) {
    MCp_Memory().Touch(MC_StuffPtr(this));
    if (s_touch_trace.Enabled())
      voredod::Trace(6, "MC_MediaMap", "MC_MediaMap Touch " + AddressText(this) + "\n");
  }
}

// The check-in's part under the lock: a writeable item goes back into the index and its
// flag is cleared under the same hold, so no search meets the item half checked in; then
// the item is touched unless asked not to. Returns whether the check-out was writeable.
// Inlined, as TouchGuts is: both are on the hit path, split out only to be read on their own.
[[gnu::always_inline]] inline bool MC_Stuff::CheckinGuts(int flags, MCp_ScLock const& lock) {
  MCp_AssertLockHeld();
  bool const wasWriteable = IsCheckedOutWriteable();
  {
    // Whatever a payload throws below, the check-out ends.
    struct End {
      MC_Stuff& stuff;
      MCp_ScLock const& lock;
      ~End() { stuff.EndCheckoutGuts(lock); }
    } const end{*this, lock};
    if (wasWriteable) {
      ReturnToIndexGuts(lock);
      // The holder may have changed the payload: a disk copy of it would be stale. A
      // payload that is not in memory has nothing newer than its file, which stays.
      if (data_ && data_->IsInMemory())
        DeleteDiskCacheFile();
    }
  }
  // An item whose entry was flushed while it was checked out (a background write holds
  // one too) kept its memory: it is listed again, or the manager would not count it.
  bool const useMediaMap = MCp_UseMediaMap(); // read once: every hit passes here
  if (useMediaMap && GetMediaMapID() == 0)
    MCp_Memory().ListInMediaMap(*this);
  if (!(flags & MC_CheckinFlag_NO_TOUCH))
    TouchGuts(useMediaMap, lock);
  return wasWriteable;
}

void MC_Stuff::Checkin(int flags, time_duration const& renderTime) {
  CodeProfiler profile(kCheckinLog, 6);
  bool const mayWrite = !(flags & (MC_CheckinFlag_REMOVE | MC_CheckinFlag_PURGE_MEMORY));
  MC_StuffDataPtr data;
  MC_StuffPtr self; // taken only when there is work after the lock is let go
  {
    MCp_ScLock lock;
    bool const wasWriteable = CheckinGuts(flags, lock);
    // Only a writeable check-in or a synchronous write can lead to a disk write.
    if (mayWrite && (wasWriteable || (flags & MC_CheckinFlag_WRITE_TO_DISK_NOW)))
      data = data_;
    if (mayWrite && !data)
      return; // the common case: a read-only check-in has nothing more to do
    self = this;
  }
  AfterCheckin(self, flags, data, renderTime);
}

// What a check-in asks for once the lock is let go: the item's removal, its purge from
// memory, or a write of its payload (now, or queued when it is worth it).
void MC_Stuff::AfterCheckin(MC_StuffPtr const& self, int flags, MC_StuffDataPtr const& data,
                            time_duration const& renderTime) {
  if (flags & MC_CheckinFlag_REMOVE) {
    RemoveFromBagAndSortDir();
    return;
  }
  if (flags & MC_CheckinFlag_PURGE_MEMORY) {
    MCp_ScLock lock;
    FreeUpAsMuchAsPossible(true);
    return;
  }
  if (!data || !data->IsInMemory() || !data->CanDiskCache())
    return;
  if (flags & MC_CheckinFlag_WRITE_TO_DISK_NOW) {
    MCp_Disk().DeprioritizeWrites();
    WriteToDiskAsync(self);
    return;
  }
  boost::shared_ptr<MC_Bag> const bag = GetBag();
  if (!bag || !bag->IsDiskCacheEnabled() || !WorthWritingToDiskCache(renderTime))
    return;
  if (voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor())
    MCp_Disk().QueueWrite(self, exec);
}

// ---- Writeable conversion and assertions ----------------------------------------------

void MC_Stuff::ConvertToWriteable() {
  // The checks and the conversion under one hold of the module lock: a check-out taken in
  // between (a search, a background write) would share the item its holder believes it
  // alone holds, and its check-in would put the item back into the index under it.
  MCp_ScLock lock;
  ThrowIfCheckedOutWriteable();
  ThrowIfCheckedOutMoreThan(1);
  ThrowIfCheckedOutLessThan(1);
  // The disk copy stays while the holder has the item writeable; it goes at the check-in.
  TempRemoveFromSortDir();
  writeable_.store(true, std::memory_order_relaxed);
}

void MC_Stuff::ThrowIfCheckedOutWriteable() const {
  if (IsCheckedOutWriteable())
    MCp_ThrowCheckoutMisuse(MC_LStr_AlreadyCheckedOutWriteable, MC_Err_CheckoutConflict);
}

void MC_Stuff::ThrowIfCheckedOutMoreThan(int n) const {
  if (GetCheckoutCount() > static_cast<uint32_t>(n))
    MCp_ThrowCheckoutMisuse(MC_LStr_CannotCheckoutWriteable, MC_Err_CheckoutConflict);
}

void MC_Stuff::ThrowIfCheckedOutLessThan(int n) const {
  if (GetCheckoutCount() < static_cast<uint32_t>(n))
    MCp_ThrowCheckoutMisuse(MC_LStr_NotCheckedOutForWriteable, MC_Err_NotCheckedOut);
}

// ---- Pending render -------------------------------------------------------------------

void MC_Stuff::SetStuffDataFromPendingRender(MC_StuffDataPtr data,
                                             time_duration const& renderTime) {
  ResolvePending(std::move(data), renderTime, /*isRender=*/true);
}

void MC_Stuff::NoteRenderTimeGuts(time_duration const& renderTime) {
  int64_t const micros = renderTime.total_microseconds();
  if (micros > 0)
    render_time_us_.store(static_cast<uint64_t>(micros), std::memory_order_relaxed);
}

// A construction with a payload resolves at once; it is not a render.
void MC_Stuff::ResolvePending(MC_StuffDataPtr data, time_duration const& renderTime,
                              bool isRender) {
  if (int const delayMs = DebugSleepBeforeResolveMs(); delayMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  std::string claim;
  bool publish = false;
  bool added = false; // memory entered the cache
  {
    MCp_ScLock lock;
    if (!IsPendingRender() || !pending_.exchange(false, std::memory_order_acq_rel))
      return;
    data_ = std::move(data);
    added = isRender && data_ && bag_raw_;
    if (isRender)
      MCp_AddGuts(data_ ? MCp_Stats().renders_resolved : MCp_Stats().renders_failed, 1, lock);
    if (data_) {
      NoteRenderTimeGuts(renderTime);
      // Pending, the item entered the cache with nothing to list.
      MCp_Memory().ListInMediaMap(*this);
      MaybeWriteToDisk(renderTime);
      find_key_.reset();
    } else {
      RemoveFromBagAndSortDir();
    }
    // A render to be published (its write queued) keeps its claim until its value is there.
    bool const notes = tier_notes_.load(std::memory_order_acquire) != nullptr;
    publish = notes && data_ && MCp_Disk().WantedOnDisk(*this) && MCp_Shared().Publishes();
    if (notes && !publish)
      claim = MCp_Shared().TakeClaimGuts(*this, lock);
  }
  pending_gate_.Open();
  // Other machines may be waiting for this render: its value goes to the shared tier now,
  // not after the disk write, and its claim ends.
  if (!claim.empty() || publish)
    MCp_Shared().RenderDone(publish ? MC_StuffPtr(this) : MC_StuffPtr(), std::move(claim));
  // The waiters have their render; the thread that made it waits if memory is short. (A
  // fetched payload's thread is a job of the pool that the writer needs too.)
  if (added)
    MCp_Memory().HoldBack();
}

void MC_Stuff::WaitForPendingCompletion() const {
  if (!IsPendingRender())
    return;
  CodeProfiler profile(kWaitLog, 6);
  pending_gate_.PassThrough(-1);
}

// ---- Bag and sort directory membership ------------------------------------------------

void MC_Stuff::AddToBagAndSortDir(boost::shared_ptr<MC_Bag> const& bag,
                                  time_duration const& renderTime) {
  {
    MCp_ScLock lock;
    NoteRenderTimeGuts(renderTime);
    MC_ScAddToBag addToBag(this, bag);
    if (auto const sortdir = MC_GlobalSortDir())
      sortdir->AddStuff(MC_StuffPtr(this));
    addToBag.Dismiss();
    MaybeWriteToDisk(renderTime);
  }
  // Outside the lock: a caller holding it is not held back, nor one that added no memory.
  if (IsInMemory())
    MCp_Memory().HoldBack();
}

int MC_Stuff::AddToBagAndSortDirAndCheckout(boost::shared_ptr<MC_Bag> const& bag,
                                            time_duration const& renderTime, int flags) {
  MCp_ScLock lock;
  AddToBagAndSortDir(bag, renderTime);
  return CheckoutGuts(flags, lock);
}

void MC_Stuff::RemoveFromBagAndSortDir() {
  MCp_ScLock lock;
  if (GetCheckoutCount() != 0)
    return;
  MC_StuffPtr const self(this);
  if (auto const sortdir = sortdir_.lock())
    sortdir->RemoveStuff(self);
  if (auto const bag = bag_.lock())
    bag->RemoveStuff(self);
  ScBusyClaim const claim(*this, kPurging);
  if (claim.Claimed() && data_ && data_->PurgeIfPossible())
    CountPurgeGuts(lock);
}

void MC_Stuff::CountPurgeGuts(MCp_ScLock const& lock) {
  MCp_AssertLockHeld();
  MCp_AddGuts(MCp_Stats().memory_purges, 1, lock);
  // Rendered, meant for the disk, and gone without a copy there: it will be rendered again.
  if (!disk_file_ && DropWantedOnDisk())
    MCp_AddGuts(MCp_Stats().renders_dropped_unwritten, 1, lock);
}

// A writeable holder keeps its sort directory to go back into at the check-in; an item that
// left the cache has none.
bool MC_Stuff::IsIndexedGuts() const {
  return !IsCheckedOutWriteable() && sortdir_.lock() != nullptr;
}

void MC_Stuff::TempRemoveFromSortDir() {
  if (auto const sortdir = sortdir_.lock()) {
    sortdir->RemoveStuff(MC_StuffPtr(this));
    sortdir_ = sortdir;
  }
}

// ---- Memory ---------------------------------------------------------------------------

namespace {

// The reclamation's trace lines, for one item after it was purged (or not) and perhaps
// removed.
void TraceFreeUp(MC_Stuff const* stuff, bool freed, bool removed, bool notifyMediaMap) {
  unsigned long long inMemory = 0, onDisk = 0;
  if (auto const bag = MC_GlobalBag())
    bag->GetCacheSizesInBytes(inMemory, onDisk);
  std::ostringstream line;
  if (!freed) {
    line << "FreeUpAsMuchAsPossible - couldn't free anything " << stuff << " MC Cache size "
         << inMemory << " MediaMap size " << MCp_Memory().Size() << " freed_anything = " << 0
         << " removedFromBag = " << (removed ? 1 : 0) << "\n";
    voredod::Trace(6, "MC_MediaMap", line.str());
    return;
  }
  line << "FreeUpAsMuchAsPossible " << stuff << " MC Cache size " << inMemory << " MediaMap size "
       << MCp_Memory().Size() << "\n";
  voredod::Trace(6, "MC_MediaMap", line.str());
  if (removed && !notifyMediaMap) {
    std::ostringstream second;
    second << "Stuff was purged from Tarvic " << stuff << " num entries = " << MCp_Memory().Count()
           << "\n";
    voredod::Trace(6, "MC_MediaMap", second.str());
  }
}

} // namespace

// The payload's purge from memory, when nobody else is busy with the item.
bool MC_Stuff::PurgeMemoryGuts(MCp_ScLock const& lock) {
  MCp_AssertLockHeld();
  if (!data_ || !data_->IsInMemory())
    return false;
  ScBusyClaim const claim(*this, kPurging);
  MC_StuffDataPtr const data = data_;
  if (!claim.Claimed() || !data || !data->PurgeIfPossible())
    return false;
  CountPurgeGuts(lock);
  if (auto const sortdir = MC_GlobalSortDir())
    sortdir->NoteChange();
  return true;
}

// A dead item leaves the index and the bag. True when it left the bag.
bool MC_Stuff::RemoveIfDeadGuts(MC_StuffPtr const& self, bool notifyMediaMap, MCp_ScLock const&) {
  MCp_AssertLockHeld();
  if (!IsDeadGuts())
    return false;
  if (auto const sortdir = sortdir_.lock())
    sortdir->RemoveStuff(self);
  auto const bag = bag_.lock();
  if (!bag)
    return false;
  bag->RemoveStuffGuts(self, notifyMediaMap);
  return true;
}

bool MC_Stuff::FreeUpAsMuchAsPossible(bool notifyMediaMap) {
  MCp_ScLock lock;
  if (GetCheckoutCount() != 0)
    return false;
  MC_StuffPtr const self(this);
  bool const freed = PurgeMemoryGuts(lock);
  bool const removed = RemoveIfDeadGuts(self, notifyMediaMap, lock);
  bool const useMap = MCp_UseMediaMap();
  if (freed && useMap && !removed && notifyMediaMap)
    MCp_Memory().Remove(self);
  if (useMap && s_free_trace.Enabled())
    TraceFreeUp(this, freed, removed, notifyMediaMap);
  return freed;
}

bool MC_Stuff::PurgeIfPossiblePrivate() {
  ScBusyClaim const claim(*this, kPurging);
  if (!claim.Claimed())
    return false;
  MC_StuffDataPtr const data = GetDataPtr();
  return data && data->PurgeIfPossible();
}

void MC_Stuff::PurgeFromMediaMap() {
  if (GetBag()) {
    FreeUpAsMuchAsPossible(false);
    return;
  }
  if (s_free_trace.Enabled())
    voredod::Trace(6, "MC_MediaMap",
                   "PurgeFromMediaMap " + AddressText(this) +
                       " stuff ain't got no bag, this should be harmless and mem will go away "
                       "when stuff ref does.\n");
}
