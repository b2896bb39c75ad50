// The disk cache purge: empties this version's folder while the cache is live, and on
// request this machine's folders of the other host versions under the same root. Nothing
// outside this machine's folders is deleted, and no error escapes.
#include <sstream>

#include <Diagnostics.h>
#include <Strings.h>
#include <Time.h>

#include "MC_BackgroundThrottle.h"
#include "MC_Bag.h"
#include "MC_DiskCacheFormat.h"
#include "MC_DiskCachePrivate.h"
#include "MC_Errors.h"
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

void MC_Bag::MCp_PurgeCurrentDiskCache_BagAware(Progress const& progress, Dir const& folder,
                                                int slot, int slotCount) {
  TraceLine(s_info_trace, 6,
            "MCp_PurgeCurrentDiskCache_BagAware " + SlotText(folder, slot, slotCount));
  if (folder.FullPath().empty())
    return;
  U_ScQuietErrors const quiet;
  int32_t const err = CodeOf([&] {
    MCp_ScPauseAsyncDiskCacheAndFlushQueue const paused;
    MCp_ScLock lock;
    MCp_DiskCacheDeletions().fetch_add(1, std::memory_order_relaxed);
    int32_t const removeErr = MCp_DeleteDiskCacheHexFiles_Helper(progress, folder, slot, slotCount);
    for (MC_Stuff* stuff = head_; stuff;) {
      MC_StuffPtr const current(stuff);
      stuff = stuff->bag_next_;
      // After a failed deletion an item keeps a file that is still there, so that the disk
      // size goes on counting exactly the files on disk.
      if (removeErr != 0 && current->DiskFileStillThereGuts(lock))
        continue;
      // The files are gone already: forget them without telling the payload.
      disk_cache_size_ -= static_cast<int64_t>(current->ForgetDiskCacheFileGuts(lock));
      if (current->IsDeadGuts())
        current->RemoveFromBagAndSortDir();
    }
    if (removeErr != 0) {
      // The folder stays, with the files that could not be deleted; the purge is reported
      // as failed rather than taken for done.
      if (auto const sortdir = MC_GlobalSortDir())
        sortdir->NoteChange();
      throw removeErr;
    }
    disk_cache_size_ = 0;
    CodeOf([&] { folder.Delete(); });
    CodeOf([&] { folder.Create(); });
    if (auto const sortdir = MC_GlobalSortDir())
      sortdir->NoteChange();
  });
  if (err != 0)
    TraceLine(s_fail_trace, 5, "MCp_PurgeCurrentDiskCache_BagAware THREW");
}

void MC_Bag::PurgeAllDiskCaches(Progress progress, bool alsoOtherVersions) {
  int32_t const err = CodeOf([&] {
    std::string const versionText = voredod::config::GetClientInternalVersion();
    std::u16string const version = voredod::UTF8to16(versionText);
    std::u16string const root = GetDiskCacheRootPath();
    Dir const folder = MCp_GetDiskCacheDirFromRootDir(Dir(root), version);
    if (folder != GetDiskCacheDirSpec()) {
      TraceLine(s_fail_trace, 5,
                "PurgeAllDiskCaches: Failed:  Unexpected mismatch of calculated disk cache from "
                "root path");
      throw MC_Err_HostGeneric;
    }
    int32_t const number = voredod::StringToNumber(version);
    TraceLine(s_info_trace, 6,
              "PurgeAllDiskCaches " + Utf8(root) + ", " + versionText + ", " +
                  std::to_string(number));
    if (static_cast<uint32_t>(number) != MCp_UnpackVersionNumber(GetAppVersion())) {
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
    MCp_PurgeCurrentDiskCache_BagAware(progress, GetDiskCacheDirSpec(), 0, slotCount);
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
