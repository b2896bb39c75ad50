// MC_Bag: the pool of cached items, in order of last use, least recently used first.
//
// Every item added to the cache (and not removed) is held by exactly one bag, which owns
// one strong reference to it. The recency order is the walk order of memory reclamation,
// of disk-space control and of the purge of the current disk cache. The bag also carries
// the disk cache settings and the running size of the disk cache.
//
// Disk size: the sum of the sizes of the disk cache files of the items in the bag (each
// item remembers its file's size). An item entering the bag with a file adds it, one
// leaving takes it out. An item removed from the cache (RemoveStuff) loses its file too:
// outside the bag no eviction would ever find it, and the folder would outgrow its limit.
// Only ClearBagAndSortDir, at the module's end, leaves the files for the next run.
//
// The order lives in an intrusive doubly linked list through the items (their bag
// position): removal is constant time, and insertion walks back from the most recent end
// past items with a later last-use time, which is constant time while the clock moves
// forward. Items with equal times keep their insertion order.
//
// Synchronisation: everything here is guarded by the module lock, except the disk-cache
// enabled flag (atomic): the item list and count, the disk cache size, the disk cache's
// object holding the folder and its settings (MC_GUARDED_BY(S_mutex)). Operations named ...Guts
// require the caller to hold it (MC_REQUIRES(S_mutex)); Clang checks both (MC_ThreadAnnotations.h).
// The bag is always owned by a boost::shared_ptr (it hands weak references to its items).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <MC/host/AppServices.h>
#include <MC/host/Files.h>

#include "MC_Export.h"
#include "MC_Module.h"
#include "MC_Stuff.h"
#include "MC_ThreadAnnotations.h"

class MCp_ScLock;
class MCp_TierNote;

// The bag: every cached item in order of use, their memory and disk sizes, and the disk
// cache's folder and settings. MC_GlobalBag() is the module's; a host configures the disk
// cache and gives memory back through it.
class MC_API MC_Bag : public U_MemTrackedObject, public boost::enable_shared_from_this<MC_Bag> {
public:
  MC_Bag();
  ~MC_Bag() override;
  MC_Bag(MC_Bag const&) = delete;
  MC_Bag& operator=(MC_Bag const&) = delete;

  // Gives the item the current time as its last-use time and inserts it.
  void AddStuff(MC_StuffPtr const& stuff);
  // Inserts without touching the last-use time. Throws 3 for an item already in a bag.
  // Requires: the module lock.
  void AddStuffGuts(MC_StuffPtr const& stuff, bool notifyMediaMap) MC_REQUIRES(S_mutex);
  // Takes the item out and deletes its disk cache file (see the header comment).
  void RemoveStuff(MC_StuffPtr const& stuff);
  // Throws 3 for an item not in this bag. Requires: the module lock.
  void RemoveStuffGuts(MC_StuffPtr const& stuff, bool notifyMediaMap) MC_REQUIRES(S_mutex);

  // Moves an item of this bag to the most-recently-used end with the current time.
  // Requires: the module lock.
  void TouchGuts(MC_Stuff* stuff) MC_REQUIRES(S_mutex);

  // The items, least recently used first (a snapshot holding its own references).
  std::vector<MC_StuffPtr> GetItems() const;
  // The number of items in the bag.
  size_t GetItemCount() const;
  // Requires: the module lock.
  size_t GetItemCountGuts() const MC_REQUIRES(S_mutex) { return count_; }
  MC_Stuff* FirstGuts() const MC_REQUIRES(S_mutex) { return head_; }
  static MC_Stuff* NextGuts(MC_Stuff const* stuff) MC_REQUIRES(S_mutex) { return stuff->bag_next_; }

  // ---- Memory ----
  // The payloads' sizes (GetApproximateMemorySize) of the items in memory, and of the items
  // with a disk cache file. Visits every item under the module lock.
  void GetCacheSizesInBytes(unsigned long long& inMemory, unsigned long long& onDisk) const;
  // Purges least recently used payloads until `amount` bytes are freed: first items with a
  // disk copy; then renders waiting for their background writes, written on this thread
  // (with the module lock let go) and purged; then, only for what those could not free,
  // items in memory alone that no write is due for (they leave the cache). A render held by
  // anyone else (checked out, or being written on a disk thread or by another call) is
  // passed over, never waited for; the call starts writes of its own for a bounded time and
  // leaves the renders it did not reach in memory. Freed is the larger of the host memory
  // figure's fall and the approximate sizes of the payloads purged or dropped. Returns 0 when
  // nothing was freed, 1 when up to `amount`, 2 when more. Does nothing (returns 0) inside this
  // thread's module lock.
  int32_t FreeUpSomeMemory(unsigned long long amount);
  // Purges every item that is not checked out; those without a disk copy leave the cache.
  void PurgeAllMemoryCaches();
  void ClearBagAndSortDir();

  // ---- Disk cache folder and settings ----
  // Builds and checks the disk cache folder
  // `<root>/Nerad/Ostrafex/<version text>/Disk Cache - <machine>.noindex`, applies the size
  // limit (shrinking the cache when it falls), reads the disk cache preferences, and queues
  // the first folder scan once per process. Throws 14855 when the folder can't be made
  // (with an alert on the main thread), or the host's code.
  void SetDiskCacheInfo(voredod::Dir const& root, unsigned int sizeInMegabytes,
                        unsigned int appVersion);
  // Lets items be written to the disk cache (true), or stops new writes (false; off until
  // a host turns it on).
  void EnableDiskCache(bool on) { disk_cache_enabled_.store(on, std::memory_order_relaxed); }
  // Whether EnableDiskCache turned writing on.
  bool IsDiskCacheEnabled() const { return disk_cache_enabled_.load(std::memory_order_relaxed); }
  // The disk cache folder that SetDiskCacheInfo made.
  voredod::Dir GetDiskCacheDirSpec() const;
  // The root given to SetDiskCacheInfo.
  std::u16string GetDiskCacheRootPath() const;
  // The size limit in bytes.
  int64_t GetDiskCacheSizeLimit() const;
  // The application version word given to SetDiskCacheInfo.
  uint32_t GetAppVersion() const;

  // ---- Disk space ----
  // The bag's running total of its disk cache files' sizes.
  int64_t GetCurrentDiskCacheSize() const;
  MC_LOCAL void AdjustDiskCacheSizeGuts(int64_t delta, MCp_ScLock const&) MC_REQUIRES(S_mutex) {
    disk_cache_size_ += delta;
  }
  // The disk cache's settings and total under the lock, for the disk cache itself, which
  // builds the folder and keeps the files within the limit. Require: the module lock.
  MC_LOCAL int64_t DiskCacheSizeGuts(MCp_ScLock const&) const MC_REQUIRES(S_mutex) {
    return disk_cache_size_;
  }
  // The disk cache's folder and settings, kept by the disk cache in its own object (null
  // until it sets them). Requires: the module lock.
  MC_LOCAL std::unique_ptr<MCp_TierNote>& DiskSettingsGuts(MCp_ScLock const&) MC_REQUIRES(S_mutex) {
    return disk_settings_;
  }
  MC_LOCAL MCp_TierNote const* DiskSettingsGuts(MCp_ScLock const&) const MC_REQUIRES(S_mutex) {
    return disk_settings_.get();
  }
  // Room left for new files under both the size limit and the volume's free-space reserve;
  // zero or negative when the cache is at or over its limit.
  int64_t GetCurFreeSpace() const;
  // True when the volume, not the limit, keeps the cache from growing to its limit.
  bool IsDiskCacheLimitedDueToDriveSpace() const;
  // Deletes the disk cache files of the least recently used items (not checked out, last
  // used before `cutoff`) until there is room for `bytesNeeded`; true when there is.
  bool EnsureDiskSpace(long long bytesNeeded, boost::posix_time::ptime const& cutoff);
  // The free space the disk cache leaves on its volume ("Minimum Volume Free Space").
  static int64_t GetVolumeReserve();
  // Bytes in this machine's disk cache folders of every host version under the root.
  int64_t FindDiskCacheSizeAcrossVersions() const;

  // ---- Purge ----
  // Empties this version's disk cache folder (items that were only on disk leave the
  // cache; the rest lose their file) and, when asked, this machine's folders of the other
  // host versions under the same root. progress(done, total) is called before each
  // subfolder is deleted. Never throws an int code or a standard exception; an empty
  // progress function stops the purge before it deletes anything.
  // Never with the module lock held: background disk work is drained first.
  void PurgeAllDiskCaches(boost::function<void(int, int)> progress, bool alsoOtherVersions)
      MC_EXCLUDES(S_mutex);
  // The purge of this version's folder, with background disk work drained and paused.
  void MCp_PurgeCurrentDiskCache_BagAware(boost::function<void(int, int)> const& progress,
                                          voredod::Dir const& folder, int slot, int slotCount)
      MC_EXCLUDES(S_mutex);

private:
  MC_LOCAL void LinkGuts(MC_Stuff* stuff) MC_REQUIRES(S_mutex);
  MC_LOCAL void UnlinkGuts(MC_Stuff* stuff) MC_REQUIRES(S_mutex);
  MC_LOCAL void InsertByTimeGuts(MC_Stuff* stuff) MC_REQUIRES(S_mutex);
  MC_LOCAL void DetachGuts(MC_Stuff* stuff) MC_REQUIRES(S_mutex);
  template <class Fn>
  void ForEachOfCopy(Fn fn);
  struct Reclaim;
  MC_LOCAL void WriteAndPurgeUnwrittenGuts(Reclaim& r, MCp_ScLock const& lock) MC_REQUIRES(S_mutex);
  MC_LOCAL void DropMemoryOnlyGuts(Reclaim& r, MCp_ScLock const&) MC_REQUIRES(S_mutex);

  // Guarded by the module lock.
  MC_Stuff* head_ MC_GUARDED_BY(S_mutex) = nullptr; // least recently used
  MC_Stuff* tail_ MC_GUARDED_BY(S_mutex) = nullptr; // most recently used
  size_t count_ MC_GUARDED_BY(S_mutex) = 0;
  // The remembered sizes of the files of its items.
  int64_t disk_cache_size_ MC_GUARDED_BY(S_mutex) = 0;
  // Set while ClearBagAndSortDir empties the bag.
  bool keep_files_on_removal_ MC_GUARDED_BY(S_mutex) = false;
  // The disk cache's folder and settings (the disk cache's own object).
  std::unique_ptr<MCp_TierNote> disk_settings_ MC_GUARDED_BY(S_mutex);

  std::atomic<bool> disk_cache_enabled_{false};
};

// Adds an item to a bag for its scope; the owner dismisses it to keep the item there.
class MC_API MC_ScAddToBag {
public:
  MC_ScAddToBag(MC_Stuff* stuff, boost::shared_ptr<MC_Bag> const& bag);
  ~MC_ScAddToBag();
  MC_ScAddToBag(MC_ScAddToBag const&) = delete;
  MC_ScAddToBag& operator=(MC_ScAddToBag const&) = delete;
  void Dismiss() { stuff_ = nullptr; }

private:
  MC_Stuff* stuff_;
  boost::shared_ptr<MC_Bag> bag_;
};

// Takes an item out of its bag for its scope and puts it back at the place its (possibly
// new) last-use time gives it. Neither step tells the media map. Requires: the module lock.
class MCp_TempRemoveFromBag {
public:
  explicit MCp_TempRemoveFromBag(MC_StuffPtr const& stuff) MC_REQUIRES(S_mutex);
  ~MCp_TempRemoveFromBag() MC_REQUIRES(S_mutex);
  MCp_TempRemoveFromBag(MCp_TempRemoveFromBag const&) = delete;
  MCp_TempRemoveFromBag& operator=(MCp_TempRemoveFromBag const&) = delete;

private:
  MC_StuffPtr stuff_;
  boost::shared_ptr<MC_Bag> bag_;
};
