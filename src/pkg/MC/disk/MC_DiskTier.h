// MCp_DiskCache: the disk cache's own calls. One component keeps the cache's folder within
// its size limit and the volume's free-space reserve, writes the renders worth keeping,
// reads them back, scans the folder for files it does not know and purges it. It reaches an
// item's private side only through MCp_ItemDoor. The rest of the module sees it as the disk
// tier the core declares (MCp_DiskTier, MC_Tiers.h), which MCp_DiskCacheTier
// (MC_DiskCacheTier.cpp) implements with these calls; the shared tier stores a fetched file
// through the same writer (StoreFileDurably), so the cache has one way of putting a file in
// its folder. Private to the disk layer.
//
// Locks: ...Guts calls require the module lock (checked by Clang); the others take it
// themselves where they need it, and never hold it across a read, a write or a walk of the
// folder unless their caller does.
#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <Executors.h>
#include <Files.h>

#include "MC_Export.h"
#include "MC_Module.h"
#include "MC_Stuff.h"
#include "MC_ThreadAnnotations.h"
#include "MC_Tiers.h"

class MC_Bag;
class MC_SortDir;
class MCp_ScLock;

struct MCp_DiskCache {
  using Progress = boost::function<void(int, int)>;

  // ---- An item's file: read back, looked at, deleted ----
  // Reads the payload from the item's file now; a failed read deletes the file and throws
  // its code.
  static void Read(MC_Stuff& stuff);
  // The same, for a claimed read: failures are swallowed; true when the payload is in
  // memory afterwards.
  static bool ReadQuietly(MC_Stuff& stuff);
  // The file, or an empty File when the item is not on disk.
  static voredod::File FileOf(MC_Stuff const& stuff);
  // Deletes the item's file and forgets it (its size leaves the bag's total).
  static void DeleteFile(MC_Stuff& stuff);
  // Gives the item `file` of `size` bytes and counts it in `bag`, unless the item has a
  // file already, is not in `bag`, the file is gone, or another item holds it; true when
  // it took the file. existenceChecked: the caller has seen the file under this same hold
  // of the module lock.
  static bool AttachFileGuts(MC_Stuff& stuff, boost::shared_ptr<voredod::File> const& file,
                             uint64_t size, boost::shared_ptr<MC_Bag> const& bag,
                             MCp_ScLock const& lock, bool existenceChecked = false)
      MC_REQUIRES(S_mutex);

  // ---- The writer ----
  static bool WorthWriting(MC_Stuff const& stuff,
                           boost::posix_time::time_duration const& renderTime);
  // Queues the background write of a fresh render worth a file.
  static void MaybeWrite(MC_Stuff& stuff, boost::posix_time::time_duration const& renderTime);
  // Queues WriteInBackground on `exec`. Until that job has run, or been dropped by a
  // stopped executor, the item awaits its write.
  static void QueueWrite(MC_StuffPtr const& stuff, voredod::AsyncExecutorPtr const& exec);
  // The background job: checks the item out read-only, makes room and writes it. True when
  // this write gave the item its file. `refused`, when given, is set when there was room but
  // the item could not be checked out (a user holds it writeable): a write may come later.
  static bool WriteInBackground(MC_StuffPtr const& stuff, bool* refused = nullptr);
  // Writes the payload to its file now, on this thread; failures leave the item without a
  // file and nothing on disk. True when this write gave the item its file.
  static bool Write(MC_Stuff& stuff, boost::shared_ptr<MC_Bag> const& bag);
  // A background write is queued or running and the disk executor still runs.
  static bool AwaitsWrite(MC_Stuff const& stuff);
  // The writer has fallen behind: it goes ahead with the queued writes, whatever the reads
  // do, until it has caught up. Never waits for a write.
  static void BringWritesForward();
  // Writes a render awaiting its write here, on the reclaiming thread, so that reclaiming
  // its memory loses nothing; without waiting for anyone: a write under way elsewhere (a
  // disk thread, another reclamation) is not this caller's, and the render is left to it
  // (kLater), as is one a user holds writeable. The writer is not drained: the caller lets
  // it go once its own writes are done (a drained writer would take the caller's renders
  // from under it).
  static MC_Stuff::ReclaimWrite WriteHereBeforeReclaim(MC_Stuff& stuff) MC_EXCLUDES(S_mutex);

  // ---- What the shared tier asks of it ----
  // Whether the cache takes files now: the module has its bag, with the disk cache on.
  static bool TakesFiles();
  // The folder's size limit (0 without a bag): no file may be larger.
  static int64_t SizeLimit();
  // The name the writer gives the file of `data` as the payload of the item `guid`.
  static std::u16string FileNameOf(voredod::Guid const& guid, MC_StuffData const& data);
  // Stores `bytes` as the file `name` of `stuff` (a pending item of the module's bag)
  // through the writer's durable path: room made within the limit, a temporary file flushed
  // to the disk, the rename and the folder's sync; then gives the file to the item. False,
  // with nothing left on disk, when any of it fails.
  static bool StoreFileDurably(MC_StuffPtr const& stuff, std::u16string const& name,
                               unsigned char const* bytes, uint64_t length) noexcept;

  // ---- The folder, its settings and its space (kept on the bag) ----
  static void SetFolder(MC_Bag& bag, voredod::Dir const& root, unsigned int sizeInMegabytes,
                        unsigned int appVersion);
  static int64_t FreeSpace(MC_Bag const& bag);
  static bool LimitedByDrive(MC_Bag const& bag);
  static bool EnsureSpace(MC_Bag& bag, long long bytesNeeded,
                          boost::posix_time::ptime const& cutoff);
  static int64_t VolumeReserve();
  static int64_t SizeAcrossVersions(MC_Bag const& bag);

  // ---- Purge ----
  static void PurgeAll(MC_Bag& bag, Progress const& progress, bool alsoOtherVersions)
      MC_EXCLUDES(S_mutex);
  static void PurgeCurrent(MC_Bag& bag, Progress const& progress, voredod::Dir const& folder,
                           int slot, int slotCount) MC_EXCLUDES(S_mutex);

  // ---- Scan ----
  static void ScanFolder(MC_SortDir& sortdir);
  // Enters one finished file: it joins the item of an identical request or becomes one.
  static void EnterFile(voredod::File& file);

  // ---- Files attached to items ----
  // A file belongs to one item at most, whether that item is in the index or checked out
  // writeable outside it: claimed when an item gets the file, released when it loses it.
  static bool ClaimAttachedFileGuts(voredod::File const& file, MCp_ScLock const&)
      MC_REQUIRES(S_mutex);
  static void ReleaseAttachedFileGuts(voredod::File const& file, MCp_ScLock const&)
      MC_REQUIRES(S_mutex);
  static bool IsAttachedFileGuts(voredod::File const& file, MCp_ScLock const&) MC_REQUIRES(S_mutex);
  // The space control may delete the item's file now (neither checked out nor being read).
  static bool MayLoseFileGuts(MC_Stuff const& stuff, MCp_ScLock const&) MC_REQUIRES(S_mutex);
  // Forgets the item's file after a purge deleted it; returns the size it counted.
  static uint64_t ForgetFileGuts(MC_Stuff& stuff, MCp_ScLock const&) MC_REQUIRES(S_mutex);
};
