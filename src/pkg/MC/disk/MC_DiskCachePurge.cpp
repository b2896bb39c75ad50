// The disk cache purge: empties this version's folder while the cache is live, and on
// request this machine's folders of the other host versions under the same root. Nothing
// outside this machine's folders is deleted, and no error escapes.
#include <condition_variable>
#include <mutex>
#include <sstream>

#include <Diagnostics.h>
#include <Strings.h>
#include <Time.h>

#include "MC_BackgroundThrottle.h"
#include "MC_Bag.h"
#include "MC_DiskCacheFormat.h"
#include "MC_DiskCachePrivate.h"
#include "MC_DiskTier.h"
#include "MC_Errors.h"
#include "MC_ItemDoor.h"
#include "MC_LastingStatistics.h"
#include "MC_Module.h"
#include "MC_ModuleLock.h"
#include "MC_SortDir.h"

using voredod::Dir;
using Progress = boost::function<void(int, int)>;

namespace {

constexpr int kSlotSize = 256;

voredod::TraceCallSite s_fail_trace("DiskCache", 5);
voredod::TraceCallSite s_info_trace("DiskCache", 6);

void TraceLine(voredod::TraceCallSite& site, int level, std::string const& text) {
  if (site.Enabled())
    voredod::Trace(level, "DiskCache", text + "\n");
}

std::string Utf8(std::u16string const& text) {
  return voredod::UTF16to8(text);
}

std::string SlotText(Dir const& folder, int slot, int slotCount) {
  std::ostringstream out;
  out << Utf8(folder.FullPath()) << ", " << slot << "-" << slotCount;
  return out.str();
}

// Runs fn, turning an int code or a standard exception into a code.
template <class Fn>
int32_t CodeOf(Fn fn) {
  try {
    fn();
  } catch (int32_t code) {
    return code;
  } catch (std::exception const& e) {
    return U_TranslateAndReportException(e);
  }
  return 0;
}

} // namespace

// Deletes the folder's subfolders, calling progress before each. A subfolder that cannot
// be deleted (entirely) does not stop the walk; the first such failure is returned, so that
// the caller neither reports success nor forgets files that are still there. A failing
// listing and the progress function's exceptions pass on.
//
// A folder that is itself a symbolic link leads out of the cache's folders: nothing is
// listed or deleted through it (the caller removes the link itself).
int32_t MCp_DeleteDiskCacheHexFiles_Helper(Progress const& progress, Dir const& folder, int slot,
                                           int slotCount) {
  if (folder.IsLink())
    return 0;
  int32_t first = 0;
  int k = 0;
  for (Dir const& sub : folder.Subdirs()) {
    progress(slot * kSlotSize + k, slotCount * kSlotSize); // an empty function throws
    ++k;
    int32_t const err = CodeOf([&] { sub.Delete(); });
    if (first == 0)
      first = err;
  }
  return first;
}

void MCp_PurgeDiskCacheFiles_NoBag(Progress const& progress, Dir const& folder, int slot,
                                   int slotCount) {
  TraceLine(s_info_trace, 6, "MCp_PurgeDiskCacheFiles_NoBag " + SlotText(folder, slot, slotCount));
  if (folder.FullPath().empty())
    return;
  U_ScQuietErrors const quiet;
  int32_t const err = CodeOf([&] {
    if (int32_t const removeErr =
            MCp_DeleteDiskCacheHexFiles_Helper(progress, folder, slot, slotCount))
      throw removeErr;
  });
  if (err != 0) {
    TraceLine(s_fail_trace, 5, "MCp_PurgeDiskCacheFiles_NoBag THREW");
    return;
  }
  CodeOf([&] { folder.Delete(); });
  CodeOf([&] { folder.Create(); });
}

namespace {

// The writes at work in the folder, and the purges that hold it.
struct FolderWrites {
  std::mutex mutex;
  std::condition_variable ended;
  int writes = 0;
  int purges = 0;
};

FolderWrites& TheFolderWrites() {
  static FolderWrites folder;
  return folder;
}

bool EnterFolderWrite() {
  FolderWrites& f = TheFolderWrites();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (f.purges != 0)
    return false;
  ++f.writes;
  return true;
}

} // namespace

MCp_ScFolderWrite::MCp_ScFolderWrite() : entered_(EnterFolderWrite()) {}

MCp_ScFolderWrite::~MCp_ScFolderWrite() {
  if (!entered_)
    return;
  FolderWrites& f = TheFolderWrites();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (--f.writes == 0)
    f.ended.notify_all();
}

MCp_ScNoFolderWrites::MCp_ScNoFolderWrites() {
  FolderWrites& f = TheFolderWrites();
  int underWay;
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    ++f.purges;
    underWay = f.writes;
  }
  if (underWay != 0)
    TraceLine(s_info_trace, 6,
              "PurgeAllDiskCaches: waiting for " + std::to_string(underWay) +
                  " disk writes under way");
  std::unique_lock<std::mutex> lock(f.mutex);
  f.ended.wait(lock, [&f] { return f.writes == 0; });
}

MCp_ScNoFolderWrites::~MCp_ScNoFolderWrites() {
  FolderWrites& f = TheFolderWrites();
  std::lock_guard<std::mutex> lock(f.mutex);
  --f.purges;
}

namespace {

// After a failed deletion, whether the item's file is still there. Requires: the lock.
bool FileStillThereGuts(MC_Stuff const& stuff, MCp_ScLock const& lock) MC_REQUIRES(S_mutex) {
  boost::shared_ptr<voredod::File> const& file = MCp_ItemDoor::FileGuts(stuff, lock);
  return file && file->Exists();
}

} // namespace

void MCp_DiskCache::PurgeCurrent(MC_Bag& bag, Progress const& progress, Dir const& folder, int slot,
                                 int slotCount) {
  TraceLine(s_info_trace, 6,
            "MCp_PurgeCurrentDiskCache_BagAware " + SlotText(folder, slot, slotCount));
  if (folder.FullPath().empty())
    return;
  U_ScQuietErrors const quiet;
  int32_t const err = CodeOf([&] {
    MCp_ScPauseAsyncDiskCacheAndFlushQueue const paused;
    // Writes on the callers' threads too: no file is deleted under its writer.
    MCp_ScNoFolderWrites const noWrites;
    MCp_ScLock lock;
    MCp_DiskCacheDeletions().fetch_add(1, std::memory_order_relaxed);
    int32_t const removeErr = MCp_DeleteDiskCacheHexFiles_Helper(progress, folder, slot, slotCount);
    for (MC_Stuff* stuff = bag.FirstGuts(); stuff;) {
      MC_StuffPtr const current(stuff);
      stuff = MC_Bag::NextGuts(stuff);
      // After a failed deletion an item keeps a file that is still there, so that the disk
      // size goes on counting exactly the files on disk.
      if (removeErr != 0 && FileStillThereGuts(*current, lock))
        continue;
      // The files are gone already: forget them without telling the payload.
      bag.AdjustDiskCacheSizeGuts(-static_cast<int64_t>(ForgetFileGuts(*current, lock)), lock);
      if (MCp_ItemDoor::IsDeadGuts(*current, lock))
        current->RemoveFromBagAndSortDir();
    }
    if (removeErr != 0) {
      // The folder stays, with the files that could not be deleted; the purge is reported
      // as failed rather than taken for done.
      if (auto const sortdir = MC_GlobalSortDir())
        sortdir->NoteChange();
      throw removeErr;
    }
    bag.AdjustDiskCacheSizeGuts(-bag.DiskCacheSizeGuts(lock), lock);
    CodeOf([&] { folder.Delete(); });
    CodeOf([&] { folder.Create(); });
    if (auto const sortdir = MC_GlobalSortDir())
      sortdir->NoteChange();
  });
  if (err != 0)
    TraceLine(s_fail_trace, 5, "MCp_PurgeCurrentDiskCache_BagAware THREW");
}

void MCp_DiskCache::PurgeAll(MC_Bag& bag, Progress const& progress, bool alsoOtherVersions) {
  MC_SaveStatistics(); // the counters are kept apart, and the purge is a moment to read them
  int32_t const err = CodeOf([&] {
    std::string const versionText = voredod::config::GetClientInternalVersion();
    std::u16string const version = voredod::UTF8to16(versionText);
    std::u16string const root = bag.GetDiskCacheRootPath();
    Dir const folder = MCp_GetDiskCacheDirFromRootDir(Dir(root), version);
    if (folder != bag.GetDiskCacheDirSpec()) {
      TraceLine(s_fail_trace, 5,
                "PurgeAllDiskCaches: Failed:  Unexpected mismatch of calculated disk cache from "
                "root path");
      throw MC_Err_HostGeneric;
    }
    int32_t const number = voredod::StringToNumber(version);
    TraceLine(s_info_trace, 6,
              "PurgeAllDiskCaches " + Utf8(root) + ", " + versionText + ", " +
                  std::to_string(number));
    if (static_cast<uint32_t>(number) != MCp_UnpackVersionNumber(bag.GetAppVersion())) {
      TraceLine(s_fail_trace, 5,
                "PurgeAllDiskCaches: Failed:  Expecting GetClientInternalVersion and app version "
                "to match");
      throw MC_Err_HostGeneric;
    }
    // The listed folders themselves, not ones rebuilt from their names: a name that is not
    // UTF-8 does not survive the trip through UTF-16, and the rebuilt path would miss it.
    std::vector<Dir> staged;
    for (Dir const& sub : Dir(root + MCp_NeradKXDirs()).Subdirs()) {
      std::u16string const name = sub.GetName();
      if (name == version)
        TraceLine(s_info_trace, 6, "PurgeAllDiskCaches: found match curr ");
      else if (!alsoOtherVersions)
        TraceLine(s_info_trace, 6, "PurgeAllDiskCaches: ignoring: " + Utf8(name));
      else {
        TraceLine(s_info_trace, 6, "PurgeAllDiskCaches: staged to clear: " + Utf8(name));
        staged.push_back(sub);
      }
    }
    int const slotCount = static_cast<int>(staged.size()) + 1;
    bag.MCp_PurgeCurrentDiskCache_BagAware(progress, bag.GetDiskCacheDirSpec(), 0, slotCount);
    int slot = 1;
    for (Dir const& versionFolder : staged) {
      Dir const machine(versionFolder, MCp_GetMachineDirName());
      MCp_PurgeDiskCacheFiles_NoBag(progress, machine, slot++, slotCount);
    }
    TraceLine(s_info_trace, 6, "PurgeAllDiskCaches: Finished\n");
  });
  if (err != 0)
    TraceLine(s_fail_trace, 5, "PurgeAllDiskCaches THREW");
}
