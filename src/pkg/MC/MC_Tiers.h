// The tiers as the core sees them: the memory bridge (memory/), the disk cache (disk/) and
// the shared tier of a render farm (sharedtier/). The core declares each as an abstract
// class with the calls it makes of it, and nothing more; each layer implements its class,
// and MC_Birth installs the instances (MCp_InstallTiers). Until then, and for whatever is
// not installed, a null tier answers: nothing in memory's map, no disk cache, no shared
// tier. A tier reaches another only through these classes too (the disk writer hands a
// written file to the shared tier, the shared tier stores a fetched file through the disk
// writer), so no layer calls a function another layer beside or above it defines.
// Not installed.
//
// Which layer includes which is checked by `scripts/check-layers`, which calls which by
// `scripts/check-layers --calls`; the build compiles each layer with its own folder and the
// core's on its include path, and nothing else (src/pkg/MC/CMakeLists.txt).
//
// Locks: ...Guts calls require the module lock (checked by Clang); the others take it
// themselves where they need it. An instance lives as long as the process (the layers
// keep theirs in static storage), so a pointer read from the registry never dangles.
#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <AppServices.h>
#include <Executors.h>
#include <Files.h>

#include "MC_Module.h"
#include "MC_Stuff.h"
#include "MC_ThreadAnnotations.h"

class MC_Bag;
class MC_SortDir;
class MCp_ScLock;

// ---- The memory bridge: the host's media manager may reclaim items' memory ----------
// The callers check that the bridge is on (MCp_UseMediaMap) first; ListInMediaMap checks it
// itself.
class MCp_MemoryBridge {
public:
  virtual ~MCp_MemoryBridge() = default;
  // Lists an item of a bag whose payload is now in memory (a resolved render, a read-back,
  // a check-in after its entry was flushed), replacing an entry it had. Takes the module
  // lock; the caller may hold it.
  virtual void ListInMediaMap(MC_Stuff& stuff) = 0;
  // A thread that has just added memory to the cache (a resolved render, a new item), once
  // it holds the module lock no more: while the host's media manager is far over its budget
  // (its maps' renders awaiting slow or hung writes), holds the thread back for a bounded
  // time, and then lets the manager drop what it must. Does nothing inside the module lock.
  virtual void HoldBack() = 0;
  // An item entered or left a bag; false from the removal when the map had no entry.
  virtual void Add(MC_StuffPtr const& stuff) = 0;
  virtual bool Remove(MC_StuffPtr const& stuff) = 0;
  // An item was used: it becomes the most recently used entry.
  virtual void Touch(MC_StuffPtr const& stuff) = 0;
  // The map's byte total and its count of entries (build the map if there is none).
  virtual uint64_t Size() = 0;
  virtual uint64_t Count() = 0;
};

// ---- The disk cache --------------------------------------------------------------------
// The item's, the bag's and the sort directory's disk operations (MC_Stuff::PrepAndWrite,
// MC_Bag::SetDiskCacheInfo, MC_SortDir::ScanDiskCacheDir, ...) are short forwarders to it
// (MC_DiskCalls.cpp).
class MCp_DiskTier {
public:
  using Progress = boost::function<void(int, int)>;
  virtual ~MCp_DiskTier() = default;

  // ---- An item's file: read back, looked at, deleted ----
  // Reads the payload from the item's file now; a failed read deletes the file and throws
  // its code.
  virtual void Read(MC_Stuff& stuff) = 0;
  // The same, for a claimed read: failures are swallowed; true when the payload is in
  // memory afterwards.
  virtual bool ReadQuietly(MC_Stuff& stuff) = 0;
  // The file, or an empty File when the item is not on disk.
  virtual voredod::File FileOf(MC_Stuff const& stuff) = 0;
  // Deletes the item's file and forgets it (its size leaves the bag's total).
  virtual void DeleteFile(MC_Stuff& stuff) = 0;
  // The item lost its file: the file may belong to another item now.
  virtual void ReleaseAttachedFileGuts(voredod::File const& file, MCp_ScLock const& lock)
      MC_REQUIRES(S_mutex) = 0;

  // ---- The writer ----
  virtual bool WorthWriting(MC_Stuff const& stuff,
                            boost::posix_time::time_duration const& renderTime) = 0;
  // Queues the background write of a fresh render worth a file.
  virtual void MaybeWrite(MC_Stuff& stuff, boost::posix_time::time_duration const& renderTime) = 0;
  // Queues the background write on `exec`. Until that job has run, or been dropped by a
  // stopped executor, the item awaits its write.
  virtual void QueueWrite(MC_StuffPtr const& stuff, voredod::AsyncExecutorPtr const& exec) = 0;
  // The background write, here: checks the item out read-only, makes room and writes it.
  virtual void WriteInBackground(MC_StuffPtr const& stuff) = 0;
  // Writes the payload to its file now, on this thread; failures leave the item without a
  // file and nothing on disk.
  virtual void Write(MC_Stuff& stuff, boost::shared_ptr<MC_Bag> const& bag) = 0;
  // A background write is queued or running and the disk executor still runs.
  virtual bool AwaitsWrite(MC_Stuff const& stuff) = 0;
  // The writer has fallen behind: it goes ahead with the queued writes until it has caught
  // up. Never waits for a write.
  virtual void BringWritesForward() = 0;
  // Foreground disk work (a read the user waits for) is under way: background writes pause
  // until a quiet spell.
  virtual void DeprioritizeWrites() = 0;
  // Writes a render awaiting its write here, on the reclaiming thread, without waiting for
  // anyone (kLater: a write under way elsewhere, or a user holds it writeable).
  virtual MC_Stuff::ReclaimWrite WriteHereBeforeReclaim(MC_Stuff& stuff) MC_EXCLUDES(S_mutex) = 0;
  // What the writer keeps on an item (its tier note), asked only of an item that has notes:
  // a background write was queued for the render and it has had no disk copy since;
  virtual bool WantedOnDisk(MC_Stuff const& stuff) = 0;
  // the same, and the render is no longer awaited on disk from now on;
  virtual bool DropWanted(MC_Stuff& stuff) = 0;
  // a background write job of the item runs now (its end wakes MC_Stuff::WaitForWriteJobs).
  virtual bool WriteJobRunning(MC_Stuff const& stuff) = 0;

  // ---- What the shared tier asks of it ----
  // Whether the cache takes files now: the module has its bag, with the disk cache on.
  virtual bool TakesFiles() = 0;
  // The folder's size limit (0 without a bag): no file may be larger.
  virtual int64_t SizeLimit() = 0;
  // The name the writer gives the file of `data` as the payload of the item `guid`.
  virtual std::u16string FileNameOf(voredod::Guid const& guid, MC_StuffData const& data) = 0;
  // Stores `bytes` as the file `name` of `stuff` (a pending item of the module's bag)
  // through the writer's durable path, then gives the file to the item. False, with nothing
  // left on disk, when any of it fails.
  virtual bool StoreFileDurably(MC_StuffPtr const& stuff, std::u16string const& name,
                                unsigned char const* bytes, uint64_t length) noexcept = 0;

  // ---- The folder, its settings and its space (kept on the bag) ----
  virtual void SetFolder(MC_Bag& bag, voredod::Dir const& root, unsigned int sizeInMegabytes,
                         unsigned int appVersion) = 0;
  // What SetFolder kept for the bag (defaults before it): the folder, the root it was given,
  // the size limit in bytes and the application version word. Take the module lock.
  virtual voredod::Dir FolderOf(MC_Bag const& bag) = 0;
  virtual std::u16string RootPathOf(MC_Bag const& bag) = 0;
  virtual int64_t SizeLimitOf(MC_Bag const& bag) = 0;
  virtual uint32_t AppVersionOf(MC_Bag const& bag) = 0;
  virtual int64_t FreeSpace(MC_Bag const& bag) = 0;
  virtual bool LimitedByDrive(MC_Bag const& bag) = 0;
  virtual bool EnsureSpace(MC_Bag& bag, long long bytesNeeded,
                           boost::posix_time::ptime const& cutoff) = 0;
  virtual int64_t VolumeReserve() = 0;
  virtual int64_t SizeAcrossVersions(MC_Bag const& bag) = 0;

  // ---- Purge and scan ----
  virtual void PurgeAll(MC_Bag& bag, Progress const& progress, bool alsoOtherVersions)
      MC_EXCLUDES(S_mutex) = 0;
  virtual void PurgeCurrent(MC_Bag& bag, Progress const& progress, voredod::Dir const& folder,
                            int slot, int slotCount) MC_EXCLUDES(S_mutex) = 0;
  virtual void ScanFolder(MC_SortDir& sortdir) = 0;
  // Enters one finished file: it joins the item of an identical request or becomes one.
  virtual void EnterFile(voredod::File& file) = 0;
};

// ---- The shared tier of a render farm --------------------------------------------------
class MCp_SharedTierLink {
public:
  virtual ~MCp_SharedTierLink() = default;
  // On a miss that created `pending`: fills it from the shared tier. True when the item was
  // resolved with a payload; *waited (when given) then tells whether the value came after a
  // wait for another machine's render of it. Throws nothing.
  virtual bool TryFill(MC_StuffPtr const& pending, bool* waited) noexcept = 0;
  // True when finished renders are to be published (the tier on, this node not read-only).
  virtual bool Publishes() = 0;
  // A pending render resolved: publishes `stuff` (a render whose disk write is queued; else
  // null) from memory on the tier's own executor, and ends the claim `claimKey` of a render
  // that is not published (else empty).
  virtual void RenderDone(MC_StuffPtr const& stuff, std::string claimKey) = 0;
  // The writer gave `stuff` its file `file`: unless the tier publishes the render from
  // memory, the file is published, and then the render's claim ends.
  virtual void FileWritten(MC_Stuff& stuff, voredod::File const& file) = 0;
  // Takes the claim the pending render `stuff` holds (other machines wait for its value), to
  // be ended by the caller; empty when it holds none. Asked only of an item that has notes.
  virtual std::string TakeClaimGuts(MC_Stuff& stuff, MCp_ScLock const& lock)
      MC_REQUIRES(S_mutex) = 0;
  // Waits until the publications queued so far have been sent (each bounded by the timeout).
  virtual void FlushWork() = 0;
  // Reads the tier's preferences and applies them; 0, or the preference store's code for a
  // bad value.
  virtual int32_t ReadPreference(PREF_Helper const& prefs) = 0;
};

// ---- The installed tiers ---------------------------------------------------------------
struct MCp_Tiers {
  MCp_MemoryBridge* memory = nullptr; // null: the null tier
  MCp_DiskTier* disk = nullptr;
  MCp_SharedTierLink* shared = nullptr;
};
// Installs the tiers (MC_Birth; tests install fakes); returns the ones they replace, so that
// a test can put them back. Never call it while other threads use the module.
MCp_Tiers MCp_InstallTiers(MCp_Tiers const& tiers);
// The installed tiers, or the null tiers. Cheap: one load.
MCp_MemoryBridge& MCp_Memory();
MCp_DiskTier& MCp_Disk();
MCp_SharedTierLink& MCp_Shared();
