// MC_Stuff: one cached item, the envelope around a payload that the cache indexes,
// accounts for, checks out to its users, writes to disk and purges.
//
// Check-outs: read-only (any number at once) or writeable (exclusive). Users touch a
// payload in the cache only while they hold a check-out of its item; the check-in ending it
// refreshes the item's recency, may queue a disk write, or drops or purges the item.
//
// Pending items: an item built with a null payload is pending. Exactly one thread (the one
// whose search created it) renders and resolves it with SetStuffDataFromPendingRender;
// other threads that find it wait in WaitForPendingCompletion. Resolved without a payload,
// the item leaves the cache (at once if nobody holds it, else when retired as dead).
//
// Synchronisation:
//  - constant after indexing: the identity GUID (and its hash);
//  - module lock (S_mutex): payload, find key, disk cache file and its size, bag and sort
//    directory references, bag links and index link, render time; the check-out count,
//    writeable flag and last-use time are changed only under it but may be read without it
//    (relaxed atomics, through their getters);
//  - atomic: pending flag, busy state; the media map ID and GUID belong to the bridge.
// The fields carry MC_GUARDED_BY(S_mutex) and the functions that need the lock held
// MC_REQUIRES(S_mutex) (named ...Guts, or taking an `MCp_ScLock const&`); Clang checks both
// (MC_ThreadAnnotations.h). Never call WaitForPendingCompletion (or anything that waits for
// a render) while holding the module lock: the resolving thread needs it (MC_EXCLUDES).
//
// Reads from disk run without the module lock: a check-out that must read its item back
// claims the read under the lock (the item is checked out and its busy state is "reading",
// so nothing purges, writes, evicts or deletes its file meanwhile), lets the lock go for
// the payload's Read, and takes it back to finish. Threads that want the same item wait
// for that read and share its result. The state machine is at the top of MC_Stuff.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <time.h>

#include <boost/core/noncopyable.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <MC/host/Files.h>
#include <MC/host/Guid.h>
#include <MC/host/RefCounted.h>
#include <MC/host/Sync.h>

#include "MC_Export.h"
#include "MC_Module.h"
#include "MC_StuffData.h"
#include "MC_ThreadAnnotations.h"

namespace voredod {
class AsyncExecutor;
}

class MC_Bag;
class MC_SortDir;
class MC_Stuff;
class MCp_ScLock;
class MCp_TierNotes;
// A counted reference to an item.
using MC_StuffPtr = boost::intrusive_ptr<MC_Stuff>;
class MCp_TempRemoveFromBag;

// Check-out flags.
enum : int {
  MC_CheckoutFlag_READ_ONLY = 0x01,            // clear: writeable check-out
  MC_CheckoutFlag_MUST_BE_IN_MEMORY = 0x02,    // refuse unless in memory (pending passes)
  MC_CheckoutFlag_ACCEPT_NOT_IN_MEMORY = 0x04, // succeed even when not in memory
  MC_CheckoutFlag_ACCEPT_ON_DISK = 0x08,       // don't load from disk; a disk file suffices
  MC_CheckoutFlag_CREATE_PENDING = 0x10,       // searches: create a pending item on a miss
  MC_CheckoutFlag_WAIT_IF_PENDING = 0x20,      // accept pending; searches wait for the render
  MC_CheckoutFlag_ACCEPT_PENDING = 0x40,       // accept pending and return at once
};

// Check-in flags.
enum : int {
  MC_CheckinFlag_NO_TOUCH = 0x01,          // keep the last-use time (and place in the bag)
  MC_CheckinFlag_REMOVE = 0x02,            // then remove from bag and sort directory
  MC_CheckinFlag_PURGE_MEMORY = 0x04,      // then free the item's memory (unless REMOVE)
  MC_CheckinFlag_WRITE_TO_DISK_NOW = 0x08, // then write to disk on this thread (unless above)
};

// What a check-out does with an item in a given state: refuse it, take it, read its payload
// back from disk first (then take it if the read succeeds), or wait for another thread's
// read of it and decide again.
enum class MCp_CheckoutDecision { kRefuse, kAccept, kReadBackFirst, kWaitForRead };
struct MCp_CheckoutFacts {
  bool pending;   // waiting for its render
  bool hasData;   // has a payload
  bool inMemory;  // the payload is in memory
  bool onDisk;    // has a disk cache file
  bool beingRead; // another thread is reading it back
};
MCp_CheckoutDecision MCp_DecideCheckout(int flags, MCp_CheckoutFacts const& facts);

// A one-shot gate: closed until Open(), which releases every waiter. The gate object is
// allocated on its own and goes when the last waiter lets go of it after opening.
class MC_API OpenOnceGate {
public:
  // A gate made open holds no gate object at all: nothing ever waits at it.
  explicit OpenOnceGate(bool open = false);
  ~OpenOnceGate();
  OpenOnceGate(OpenOnceGate const&) = delete;
  OpenOnceGate& operator=(OpenOnceGate const&) = delete;

  // Waits up to `timeoutMs` (-1: no limit); true when open.
  bool PassThrough(int32_t timeoutMs) const;
  void Open();

private:
  boost::shared_ptr<voredod::Gate> strong_;
  boost::weak_ptr<voredod::Gate> weak_;
};

// One cached item: the envelope around a payload that the cache indexes, checks out, writes
// to disk and purges. A host makes one around a payload that describes a request (the key of
// a search) and reaches cached results through a receipt (MC_ScCheckout).
class MC_API MC_Stuff : public voredod::RefCountedObject, private boost::noncopyable {
public:
  // A null payload makes a pending item.
  explicit MC_Stuff(MC_StuffDataPtr const& data);
  ~MC_Stuff() override;

  // ---- Identity ----
  // The identity GUID: the source (a clip, a layer) every result of which shares it.
  voredod::Guid const& GetGuid() const { return guid_; }
  // Only while the item is in no sort directory.
  void SetGuid(voredod::Guid const& guid);
  // The index hash of the identity GUID, kept with it.
  uint64_t GetGuidHash() const { return guid_hash_; }

  // ---- Payload (read under the module lock; use while holding a check-out) ----
  // The payload; null while the item is pending, and after a failed render.
  MC_StuffData* GetData();
  // The payload; null while the item is pending, and after a failed render.
  MC_StuffData const* GetData() const;
  // The payload with a reference of its own; null as GetData.
  MC_StuffDataPtr GetDataPtr() const;
  // Wait for a pending render first; null after a failed render. Never with the module lock
  // held: the resolving thread needs it.
  MC_StuffData* GetDataWaitIfPending() MC_EXCLUDES(S_mutex);
  MC_StuffData const* GetDataWaitIfPending() const MC_EXCLUDES(S_mutex);
  // The same, with a reference of its own.
  MC_StuffDataPtr GetDataPtrWaitIfPending() const MC_EXCLUDES(S_mutex);
  // The search key: the payload, or the find key while there is none.
  MC_StuffData* GetFindKeyData(MCp_ScLock const&) const MC_REQUIRES(S_mutex) {
    return data_ ? data_.get() : find_key_.get();
  }
  MC_LOCAL void SetFindKeyData(MC_StuffDataPtr data, MCp_ScLock const&) MC_REQUIRES(S_mutex);

  // ---- State (plain reads without the lock) ----
  // The count, the writeable flag and the last-use time change only under the module lock;
  // a read without it sees a recent value, which these callers accept.
  uint32_t GetCheckoutCount() const MC_NO_THREAD_SAFETY_ANALYSIS {
    return checkout_count_.load(std::memory_order_relaxed);
  }
  bool IsCheckedOutWriteable() const MC_NO_THREAD_SAFETY_ANALYSIS {
    return writeable_.load(std::memory_order_relaxed);
  }
  boost::posix_time::ptime GetLastUseTime() const MC_NO_THREAD_SAFETY_ANALYSIS;
  // True until the pending render is resolved (SetStuffDataFromPendingRender).
  bool IsPendingRender() const { return pending_.load(std::memory_order_acquire); }
  // The payload is present and holds its data in memory.
  bool IsInMemory() const;
  // The item has a disk cache file.
  bool IsOnDisk() const;
  // Empty if the item is in none or it is gone.
  boost::shared_ptr<MC_Bag> GetBag() const;
  boost::shared_ptr<MC_SortDir> GetSortDir() const;

  uint64_t GetMediaMapID() const { return media_map_id_.load(std::memory_order_relaxed); }
  void SetMediaMapID(uint64_t id) { media_map_id_.store(id, std::memory_order_relaxed); }
  voredod::Guid GetMediaMapGuid() const;
  void SetMediaMapGuid(voredod::Guid const& guid);

  // ---- Check-out discipline ----
  // 1 on success, 0 when refused; throws 0x3A03 on a conflict.
  int Checkout(int flags);
  // What a search walking the index learns from its candidates' check-outs.
  struct SearchNotes {
    // What a check-out that let go of the module lock (a read back, another thread's read
    // waited for) keeps for the search. Made at the first let-go: a search that never lets
    // go, as every hit in memory, neither makes nor destroys these references.
    struct Kept {
      // Set when the last check-out let go of the lock: the item, for the search to see
      // whether the group changed meanwhile.
      MC_StuffPtr held;
      // The sort directory the search walks, taken at the first let-go and kept to the end
      // of the search: the module may end (and release it) while the lock is let go.
      boost::shared_ptr<MC_SortDir> walked;
      // The items refused after a check-out that let go of the lock: the search starts
      // again without them.
      std::vector<MC_StuffPtr> tried;
    };
    std::optional<Kept> kept;
    // Before a check-out: the item the last one held goes (this may be its last reference).
    void ForgetHeldGuts() MC_REQUIRES(S_mutex) {
      if (kept)
        kept->held.reset();
    }
    // After a refused check-out: true when it let go of the lock, and then the item joins
    // those the search passes over from now on.
    bool NoteRefusedGuts() MC_REQUIRES(S_mutex) {
      if (!kept || !kept->held)
        return false;
      kept->tried.push_back(std::move(kept->held));
      kept->held.reset();
      return true;
    }
    // Refused once already after the lock was let go.
    bool Tried(MC_Stuff const* stuff) const {
      if (!kept)
        return false;
      for (MC_StuffPtr const& t : kept->tried)
        if (t.get() == stuff)
          return true;
      return false;
    }
    // Whether a check-out let go of the lock, the directory walked being kept.
    bool KeepsWalked() const { return kept && kept->walked; }
    // The last check-out's payload was read back from disk (by this thread, or by another
    // whose read it waited for).
    bool readBack = false;
    // A candidate was refused only because another thread reads it back and this thread,
    // holding the lock further up, can't wait for that read: the search must not create a
    // pending item for the request, which would retire the item and take its file.
    bool unwaitableRead = false;
  };
  // Requires: the module lock. When the item must be read back from disk (or another
  // thread is reading it), the lock is let go for the read if this thread holds it only
  // once. A search passes its notes (see above); it is refused an item that left the index
  // while the lock was let go. A thread that can't let go is refused an item that another
  // thread reads, unless its flags take it not in memory.
  MC_LOCAL int CheckoutGuts(int flags, MCp_ScLock const&, SearchNotes* notes = nullptr)
      MC_REQUIRES(S_mutex);
  // Ends one check-out with MC_CheckinFlag_... flags; a receipt does this at its end.
  void Checkin(int flags, boost::posix_time::time_duration const& renderTime);
  // Turns the caller's only read-only check-out into a writeable one.
  void ConvertToWriteable();
  void ThrowIfCheckedOutWriteable() const;
  void ThrowIfCheckedOutMoreThan(int n) const;
  void ThrowIfCheckedOutLessThan(int n) const;

  // ---- Pending render ----
  // Resolves a pending item: with a payload (success) or null (failure). Only the first
  // call does anything.
  void SetStuffDataFromPendingRender(MC_StuffDataPtr data,
                                     boost::posix_time::time_duration const& renderTime);
  // How long the payload took to render (0 when unknown, as for items read from disk).
  // Set under the module lock; read without it.
  uint64_t GetRenderTimeMicros() const MC_NO_THREAD_SAFETY_ANALYSIS {
    return render_time_us_.load(std::memory_order_relaxed);
  }
  // Returns when the item is no longer pending. Never with the module lock held.
  void WaitForPendingCompletion() const MC_EXCLUDES(S_mutex);

  // ---- Bag and sort directory membership ----
  // Enters a resolved item into the bag and the sort directory (it retires the items of its
  // GUID that it can stand in for); `renderTime` decides its disk write as a render's does.
  void AddToBagAndSortDir(boost::shared_ptr<MC_Bag> const& bag,
                          boost::posix_time::time_duration const& renderTime);
  // The same, and checks it out with `flags` under the same hold of the module lock.
  int AddToBagAndSortDirAndCheckout(boost::shared_ptr<MC_Bag> const& bag,
                                    boost::posix_time::time_duration const& renderTime, int flags);
  // Out of sort directory and bag, payload purged; does nothing while checked out.
  void RemoveFromBagAndSortDir();
  // Out of the index, keeping the sort directory reference. Requires: the module lock.
  void TempRemoveFromSortDir() MC_REQUIRES(S_mutex);

  // ---- Memory ----
  // Purges the payload unless checked out or busy; an item left with nothing to bring it
  // back leaves the cache. True when the payload dropped memory.
  bool FreeUpAsMuchAsPossible(bool notifyMediaMap);
  // The payload purge alone, guarded by the busy state.
  bool PurgeIfPossiblePrivate();
  // The media manager asked for this item's memory.
  void PurgeFromMediaMap();

  // ---- Disk cache ----
  void MaybeWriteToDisk(boost::posix_time::time_duration const& renderTime);
  bool WorthWritingToDiskCache(boost::posix_time::time_duration const& renderTime) const;
  static void WriteToDiskAsync(boost::intrusive_ptr<MC_Stuff> const& stuff);
  // What a reclamation's write of a render not yet on disk came to.
  enum class ReclaimWrite {
    kWritten,    // the item has its disk copy: its memory may go
    kUnwritable, // no write is due or possible (not worth it, no room, disk cache off)
    kLater,      // a write is under way or held by a flush guard: keep the memory for now
  };
  // Writes the payload to its disk cache file now, on this thread; failures leave the item
  // without a file and nothing on disk.
  void PrepAndWrite(boost::shared_ptr<MC_Bag> const& bag);
  // Makes sure the payload is in memory, reading it back from the disk cache file when it
  // is not; false when it is not in memory afterwards.
  bool EnsureInMemory();
  // Reads the payload from the disk cache file now. A failed read deletes the file and
  // throws its code.
  void PrepAndRead();
  // The disk cache file, or an empty File when the item is not on disk.
  voredod::File GetDiskCacheFile() const;
  // Deletes the disk cache file and forgets it; its remembered size leaves the bag's disk
  // cache size. Renders of the same request that waited for the file's name are offered
  // to the writer again.
  void DeleteDiskCacheFile();
  // Tests only: set the last-use time of an item that is in no bag (nothing else reads it,
  // so the lock is not needed).
  void SetLastUseTimeForTesting(boost::posix_time::ptime const& t) MC_NO_THREAD_SAFETY_ANALYSIS;

  // Busy state values: what claims the payload beyond a check-out.
  enum : int32_t { kIdle = 0, kWritingToDisk = 1, kPurging = 2, kReading = 3 };
  std::atomic<int32_t>& BusyState() { return busy_; }

  // Claims the busy state (idle to `state`) for its scope and puts it back to idle at its
  // end, however the scope ends. Every claim of the busy state goes through it.
  class ScBusyClaim {
  public:
    enum Adopt { kAdopt }; // the claim was taken already (under the module lock)
    ScBusyClaim(MC_Stuff& stuff, int32_t state);
    ScBusyClaim(MC_Stuff& stuff, Adopt) : stuff_(stuff), claimed_(true) {}
    ~ScBusyClaim();
    ScBusyClaim(ScBusyClaim const&) = delete;
    ScBusyClaim& operator=(ScBusyClaim const&) = delete;
    bool Claimed() const { return claimed_; }

  private:
    MC_Stuff& stuff_;
    bool claimed_;
  };

private:
  friend class MC_Bag;
  friend class MC_SortDir;
  friend class MCp_GuidIndex;
  friend class MCp_ItemDoor; // the disk cache's and the shared tier's way in

  // A pending item with the identity given (a miss's item takes its key's GUID and hash):
  // no GUID is made for it only to be overwritten.
  MC_LOCAL MC_Stuff(voredod::Guid const& guid, uint64_t guidHash);

  // Decides a check-out and, when it is accepted or must read first, takes it (a read
  // claimed). Throws 0x3A03 on a conflict. Requires: the module lock.
  MC_LOCAL MCp_CheckoutDecision ClaimCheckoutGuts(int flags, MCp_ScLock const&)
      MC_REQUIRES(S_mutex);
  // The check-out after a decision to read the payload back or to wait for another
  // thread's read: the read, then (after a wait) the decision again. Requires: the module lock.
  MC_LOCAL int CheckoutThroughReadGuts(MCp_CheckoutDecision decision, int flags, MCp_ScLock const&,
                                       SearchNotes* notes) MC_REQUIRES(S_mutex);
  // Reads the payload back for a claimed read (the lock let go where it can be) and ends the
  // claim; true when the payload is in memory afterwards. Requires: the module lock.
  MC_LOCAL bool ReadBackClaimedGuts(MCp_ScLock const&, SearchNotes* notes) MC_REQUIRES(S_mutex);
  // Waits, with the lock let go, until another thread's read of this item ends; false
  // when the lock can't be let go, or when a search (notes given) finds the item out of
  // the index afterwards. Requires: the module lock.
  MC_LOCAL bool WaitForReadGuts(MCp_ScLock const&, SearchNotes* notes) MC_REQUIRES(S_mutex);
  // Before the lock is let go for a search: what it must keep (see SearchNotes).
  MC_LOCAL void NoteLetGoGuts(SearchNotes* notes) MC_REQUIRES(S_mutex);
  // The check-out's answer to a read under way that this thread can't wait for.
  MC_LOCAL int TakeWithoutWaitingGuts(int flags, SearchNotes* notes) MC_REQUIRES(S_mutex);
  // Waits, at most `maxWait` and without the module lock, until no background write job of
  // this item runs (its check-out included).
  MC_LOCAL void WaitForWriteJobs(std::chrono::milliseconds maxWait = std::chrono::seconds(2)) const
      MC_EXCLUDES(S_mutex);
  MC_LOCAL bool DiskWriteJobRunning() const;
  // The render is no longer awaited on disk (it was written, retired or dropped); true when
  // a background write had been queued for it and it has had no disk copy since.
  MC_LOCAL bool DropWantedOnDisk();
  // Counts a purge of the payload's memory, and a render dropped before it was written.
  // Requires: the module lock.
  MC_LOCAL void CountPurgeGuts(MCp_ScLock const&) MC_REQUIRES(S_mutex);
  // A writeable item back into the index it left at its check-out. Requires: the lock.
  MC_LOCAL void ReturnToIndexGuts(MCp_ScLock const&) MC_REQUIRES(S_mutex);
  // A check-in's steps: under the lock (the check-out ends, the item is touched), then
  // what follows once it is let go (removal, purge or a write).
  MC_LOCAL bool CheckinGuts(int flags, MCp_ScLock const&) MC_REQUIRES(S_mutex);
  MC_LOCAL void TouchGuts(bool useMediaMap, MCp_ScLock const&) MC_REQUIRES(S_mutex);
  MC_LOCAL void AfterCheckin(MC_StuffPtr const& self, int flags, MC_StuffDataPtr const& data,
                             boost::posix_time::time_duration const& renderTime);
  // Ends one check-out (count and writeable flag); an item that left the cache while held
  // takes its disk cache file along at its last check-in. Never throws.
  MC_LOCAL void EndCheckoutGuts(MCp_ScLock const&) noexcept MC_REQUIRES(S_mutex);
  // Reads the coarse real-time clock (memory the kernel shares): inline, every hit touches.
  void SetLastUseTimeNowGuts() MC_REQUIRES(S_mutex) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    last_use_us_.store(int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000, std::memory_order_relaxed);
  }
  MC_LOCAL void ResolvePending(MC_StuffDataPtr data,
                               boost::posix_time::time_duration const& renderTime, bool isRender);
  MC_LOCAL void NoteRenderTimeGuts(boost::posix_time::time_duration const& renderTime)
      MC_REQUIRES(S_mutex);
  // No data to serve and nothing to bring it back.
  MC_LOCAL bool IsDeadGuts() const MC_REQUIRES(S_mutex);
  // In its sort directory's index now.
  MC_LOCAL bool IsIndexedGuts() const MC_REQUIRES(S_mutex);
  // This item's file is gone: the renders of the same request that are not on disk (a
  // writer found the name taken by this item while it was held) are offered to the writer
  // again. Never throws. Requires: the module lock.
  MC_LOCAL void OfferFreedNameGuts(MCp_ScLock const&) noexcept MC_REQUIRES(S_mutex);
  // The reclamation's steps, under the lock: purge the payload from memory, and take a dead
  // item out of the cache.
  MC_LOCAL bool PurgeMemoryGuts(MCp_ScLock const&) MC_REQUIRES(S_mutex);
  MC_LOCAL bool RemoveIfDeadGuts(MC_StuffPtr const& self, bool notifyMediaMap, MCp_ScLock const&)
      MC_REQUIRES(S_mutex);

  // The fields a search and a check-in touch come first, so a hit reads two cache lines
  // of the item. Grouped by how they are synchronised within that order.

  // Constant once indexed.
  voredod::Guid guid_;
  uint64_t guid_hash_;
  // Guarded by the module lock.
  MC_StuffDataPtr data_ MC_GUARDED_BY(S_mutex);
  MC_StuffDataPtr find_key_ MC_GUARDED_BY(S_mutex);
  std::atomic<uint32_t> checkout_count_ MC_GUARDED_BY(S_mutex){0};
  std::atomic<bool> writeable_ MC_GUARDED_BY(S_mutex){false};
  // Atomic.
  std::atomic<bool> pending_{true};
  std::atomic<int32_t> busy_{kIdle};
  // Guarded by the module lock.
  // Microseconds since the Unix epoch, UTC.
  std::atomic<int64_t> last_use_us_ MC_GUARDED_BY(S_mutex);
  // The bag whose list holds the item; cleared as it dies.
  MC_Bag* bag_raw_ MC_GUARDED_BY(S_mutex) = nullptr;
  // Bag position: links in the bag's recency list.
  MC_Stuff* bag_prev_ MC_GUARDED_BY(S_mutex) = nullptr;
  MC_Stuff* bag_next_ MC_GUARDED_BY(S_mutex) = nullptr;
  // The next item of its GUID group in the index.
  MC_Stuff* index_next_ MC_GUARDED_BY(S_mutex) = nullptr;
  boost::shared_ptr<voredod::File> disk_file_ MC_GUARDED_BY(S_mutex);
  std::atomic<uint64_t> render_time_us_ MC_GUARDED_BY(S_mutex){0};

  // Colder fields. Guarded by the module lock.
  uint64_t disk_file_size_ MC_GUARDED_BY(S_mutex) = 0; // size of disk_file_ when the item got it
  // The item left the cache while checked out: its file goes at the last check-in.
  bool file_leaves_at_checkin_ MC_GUARDED_BY(S_mutex) = false;
  boost::weak_ptr<MC_Bag> bag_ MC_GUARDED_BY(S_mutex);
  boost::weak_ptr<MC_SortDir> sortdir_ MC_GUARDED_BY(S_mutex);
  // The bridge's own fields.
  std::atomic<uint64_t> media_map_id_{0};
  std::atomic<uint64_t> media_map_guid_[2] = {{0}, {0}};
  // What the disk writer and the shared tier keep on the item, in their own layers; null
  // until a tier keeps something (MCp_ItemDoor::Notes), freed with the item.
  std::atomic<MCp_TierNotes*> tier_notes_{nullptr};
  // Its own synchronisation.
  OpenOnceGate pending_gate_;
};

// Items count their references without a virtual call: MC_Stuff overrides neither
// operation, so calling the base's own is the same thing, only cheaper on the hot path.
inline void intrusive_ptr_add_ref(MC_Stuff const* p) {
  p->voredod::RefCountedObject::AddRefCount();
}
inline void intrusive_ptr_release(MC_Stuff const* p) {
  p->voredod::RefCountedObject::ReleaseRefCount();
}

// The index hash of a GUID: its 16 bytes folded into a 64-bit seed.
uint64_t MCp_HashGuid(voredod::Guid const& guid);
inline uint64_t MCp_HashGuid(MC_Stuff const& stuff) {
  return stuff.GetGuidHash();
}
inline bool MCp_EqualGuids(MC_Stuff const& a, MC_Stuff const& b) {
  return a.GetGuid() == b.GetGuid();
}
