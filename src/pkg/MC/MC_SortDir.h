// MC_SortDir: the cache's lookup index ("cache sort directory").
//
// Items are grouped by identity GUID. A search walks only the key's group, twice: first
// for a payload that answers the request exactly (IdenticalRequest), then for one that can
// satisfy it (CanSatisfyRequest); the first candidate whose check-out succeeds wins. On a
// miss, with MC_CheckoutFlag_CREATE_PENDING, the search creates a pending item under the
// same hold of the module lock, so only one thread renders a request while others find
// the pending item and wait for it.
//
// Group order: the first entry ever inserted for a GUID stays first; each later entry goes
// directly after it. A group reads: oldest, then the others newest to oldest. This order
// breaks every tie in a search.
//
// Synchronisation: the index is guarded by the module lock (MC_GUARDED_BY(S_mutex), and the
// ...Guts operations MC_REQUIRES(S_mutex), checked by Clang); the change counter is atomic
// and read without it. The sort directory is always owned by a boost::shared_ptr.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>

#include <MC/host/AppServices.h>

#include "MC_Export.h"
#include "MC_Module.h"
#include "MC_SortDirIndex.h"
#include "MC_Stuff.h"
#include "MC_ThreadAnnotations.h"

class MCp_ScLock;

// Enters one finished disk cache file through the global sort directory.
MC_API void MC_ScanOneDiskCacheFile(voredod::File& file);

// Results of a find-and-checkout.
enum MC_CheckoutResult : int {
  MC_CheckoutResult_FAILED = 0,
  MC_CheckoutResult_FOUND_EXACT = 1, // an existing item was checked out (by either pass)
  MC_CheckoutResult_CREATED_NEW_PENDING = 2,
};

// How a find-and-checkout was served, for hosts that report what the cache saved them.
enum MC_CheckoutServed : int {
  MC_Served_None = 0,                       // nothing checked out
  MC_Served_FromMemory = 1,                 // an existing item, no read-back (also a pending one
                                            // accepted without waiting for it)
  MC_Served_ReadBackFromDisk = 2,           // an existing item whose payload was read back (by
                                            // this thread, or by another whose read it waited for)
  MC_Served_AfterWaitingForRender = 3,      // another thread's pending render, waited for
  MC_Served_NewPending = 4,                 // a new pending item: the caller renders
  MC_Served_FromSharedTier = 5,             // a miss filled from the shared tier (another
                                            // machine's render), neither rendered nor read back
  MC_Served_FromSharedTierAfterWaiting = 6, // the same, after waiting for another machine
                                            // that was rendering it (its render claim)
};

// The sort directory: the index of the cached items by identity GUID, through which a
// search finds the item that answers a request (MC_GlobalSortDir() is the module's; a host
// searches through a receipt, MC_ScCheckout::FindAndCheckout).
class MC_API MC_SortDir : public U_MemTrackedObject,
                          public boost::enable_shared_from_this<MC_SortDir> {
public:
  MC_SortDir();
  ~MC_SortDir() override;
  MC_SortDir(MC_SortDir const&) = delete;
  MC_SortDir& operator=(MC_SortDir const&) = delete;

  // Indexes an item, first retiring the items it supersedes. The item must be out of the
  // index. Throws boost::bad_weak_ptr when this directory is not owned by a shared_ptr.
  void AddStuff(MC_StuffPtr const& stuff);
  // Takes an item out of the index. Throws 3 for an item of another live sort directory or
  // one checked out writeable.
  void RemoveStuff(MC_StuffPtr const& stuff);
  // Retires the items of newStuff's group that it supersedes, and dead items.
  MC_LOCAL void RemoveAnyMatches(MC_StuffPtr newStuff, MCp_ScLock const&) MC_REQUIRES(S_mutex);
  // Finds an item answering `key`'s request and checks it out with `flags`; see the header
  // comment. *outStuff receives the item; *outOnDisk (may be null) whether the last
  // candidate tried had a disk cache file; *outServed (may be null) how it was served.
  int FindAndCheckout(MC_StuffPtr const& key, int flags, MC_StuffPtr* outStuff, bool* outOnDisk,
                      MC_CheckoutServed* outServed = nullptr);
  // The same in the global sort directory; FAILED when there is none (before MC_Birth,
  // after MC_Death).
  static int FindAndCheckoutInGlobal(MC_StuffPtr const& key, int flags, MC_StuffPtr* outStuff,
                                     bool* outOnDisk, MC_CheckoutServed* outServed = nullptr);
  // A count of changes (index, purges, disk writes, reads, deletions), not a clock.
  uint64_t GetLastChangeTime() const { return change_count_.load(std::memory_order_acquire); }
  void NoteChange() { change_count_.fetch_add(1, std::memory_order_acq_rel); }

  // One run of the folder scan: enters the .kxcache files created since the last run as
  // on-disk items, newest first, and queues the next run (60 s later, unless headless).
  // Runs on the background disk executor.
  void ScanDiskCacheDir();
  // Enters one finished disk cache file (into the global bag and sort directory): an item
  // already known for it gains the file it lacked, else a new on-disk item is added.
  // Foreign files and files that can't be entered are deleted.
  void ScanOneDiskCacheFile(voredod::File& file);

  // The entries of a GUID's group in group order (a snapshot).
  std::vector<MC_StuffPtr> GetGroup(voredod::Guid const& guid) const;
  // True when an item in the index can stand in for `stuff` without being identical to it:
  // a render of `stuff`'s request entered now would be retired by it.
  MC_LOCAL bool SupersededGuts(MC_Stuff const& stuff, MCp_ScLock const& lock) const
      MC_REQUIRES(S_mutex);
  // The number of items in the index.
  size_t GetItemCount() const;

private:
  friend class MC_Stuff;
  // Puts an item back into the index without retiring anything: a writeable item whose
  // check-in met a payload that threw while the items it supersedes were retired.
  MC_LOCAL void ReinsertGuts(MC_StuffPtr const& stuff, MCp_ScLock const&) MC_REQUIRES(S_mutex);

  // GetGroup for a GUID whose hash is known.
  MC_LOCAL std::vector<MC_StuffPtr> GroupGuts(voredod::Guid const& guid, uint64_t hash) const
      MC_REQUIRES(S_mutex);
  MC_LOCAL void InsertGuts(MC_StuffPtr const& stuff) MC_REQUIRES(S_mutex);
  MC_LOCAL bool EraseGuts(MC_Stuff const* stuff) MC_REQUIRES(S_mutex);
  MC_LOCAL int SearchGuts(MC_Stuff const& key, int flags, MC_StuffPtr* outStuff, bool* outOnDisk,
                          MC_Stuff::SearchNotes& notes, MCp_ScLock const& lock)
      MC_REQUIRES(S_mutex);
  // One pass of a search over the key's group: identical requests (exact), else those that
  // can satisfy it. -1 when a refused check-out let go of the lock: the search starts again.
  MC_LOCAL int SearchPassGuts(MC_Stuff const& key, bool exact, int flags, MC_StuffPtr* outStuff,
                              bool* outOnDisk, MC_Stuff::SearchNotes& notes, MCp_ScLock const& lock)
      MC_REQUIRES(S_mutex);
  // One search under the module lock, creating a pending item on a miss when asked (not
  // when a candidate was being read back and could not be waited for). A search whose
  // module ended while it let go of the lock finds nothing.
  template <class DirOf>
  static int SearchOrCreateOnce(DirOf dirOf, MC_Stuff const& key, int flags, MC_StuffPtr* outStuff,
                                bool* outOnDisk, bool* outReadBack);
  template <class DirOf>
  static int FindAndCheckoutIn(DirOf dirOf, MC_StuffPtr const& key, int flags,
                               MC_StuffPtr* outStuff, bool* outOnDisk,
                               MC_CheckoutServed* outServed);
  MC_LOCAL int CreatePendingGuts(MC_Stuff const& key, int flags, MC_StuffPtr* outStuff,
                                 bool* outOnDisk, MCp_ScLock const& lock) MC_REQUIRES(S_mutex);

  MCp_GuidIndex index_ MC_GUARDED_BY(S_mutex);
  std::atomic<uint64_t> change_count_{0};
};
