// Module-private pieces shared by the disk cache files. Not installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <Files.h>

#include "MC_Export.h"
#include "MC_Module.h"
#include "MC_ThreadAnnotations.h"
#include "MC_Tiers.h"

class MCp_ScLock;

// Folder naming, shared by the folder set-up, the space control and the purge (public as
// MC_GetDiskCacheProductFolder, MC_GetMachineFolderName, MC_GetDiskCacheFolder).
std::u16string MCp_NeradKXDirs();
std::u16string MCp_KXVersDir(std::u16string const& version);
std::u16string MCp_GetMachineDirName();
voredod::Dir MCp_GetDiskCacheDirFromRootDir(voredod::Dir const& root,
                                            std::u16string const& version);
// Counts the cache's deletions of files in its folder (an item's disk cache file, a purge of
// the folder); bumped under the module lock before the files go. Under that lock, a count
// unchanged since a walk of the folder began tells that the cache has deleted none of the
// files the walk listed.
std::atomic<uint64_t>& MCp_DiskCacheDeletions();

// A write's work in the disk cache folder, from its temporary file to the finished file
// given to an item (MCp_DiskCache::Write, StoreFileDurably), on whatever thread it runs. A
// purge empties the folder only while none is under way (MCp_ScNoFolderWrites): a
// temporary file deleted under its writer could be created again by another writer of the
// same name, and the first writer's rename would then give the other's unfinished file,
// and its size so far, to an item.
class MCp_ScFolderWrite {
public:
  MCp_ScFolderWrite();
  ~MCp_ScFolderWrite();
  MCp_ScFolderWrite(MCp_ScFolderWrite const&) = delete;
  MCp_ScFolderWrite& operator=(MCp_ScFolderWrite const&) = delete;
  // False while a purge holds the folder: the write stands down.
  bool Entered() const { return entered_; }

private:
  bool const entered_;
};

// A purge's hold on the folder for its lifetime: writes that begin now stand down, and
// those under way are waited for first (as long as a slow disk makes them). Never with the
// module lock held: the writes waited for take it.
class MCp_ScNoFolderWrites {
public:
  MCp_ScNoFolderWrites() MC_EXCLUDES(S_mutex);
  ~MCp_ScNoFolderWrites();
  MCp_ScNoFolderWrites(MCp_ScNoFolderWrites const&) = delete;
  MCp_ScNoFolderWrites& operator=(MCp_ScNoFolderWrites const&) = delete;
};

// The attached files (ClaimAttachedFileGuts, ...) and the durable store of a fetched file
// (StoreFileDurably) are part of MCp_DiskCache (MC_DiskTier.h); the shared tier reaches them
// through MCp_DiskTier (MC_Tiers.h).

// Queues the first folder scan, once per process.
void MCp_KickstartDiskCacheScanIfNeeded();

// Settings read from the preferences.
int64_t MCp_MinVolumeFreeSpace();

// Tests only: forget that the folder was scanned (the first-scan flag, the watermark and
// the first-walk flag), as in a fresh process.
void MCp_ResetScanStateForTesting();
void MCp_ResetKickstartForTesting();
// Tests only: the first scan not yet queued and no volume reserve read, as in a fresh
// process.
void MCp_ResetFolderStateForTesting();
