// Disk space control: the disk cache keeps within its size limit and leaves the volume's
// free-space reserve, deleting the files of the least recently used items first.
#include <Diagnostics.h>

#include "MC_Bag.h"
#include "MC_DiskCachePrivate.h"
#include "MC_ModuleLock.h"
#include "MC_StatisticsPrivate.h"

namespace {
voredod::TraceCallSite s_size_threw_trace("DiskCache", 5);
}

int64_t MC_Bag::GetCurrentDiskCacheSize() const {
  MCp_ScLock lock;
  return disk_cache_size_;
}

int64_t MC_Bag::GetCurFreeSpace() const {
  int64_t room;
  std::u16string folder;
  {
    MCp_ScLock lock;
    room = disk_size_limit_ - disk_cache_size_;
    folder = disk_dir_.FullPath();
  }
  uint64_t const volumeFree = voredod::FileUtils::GetVolumeFreeSpace(folder);
  uint64_t const reserve = static_cast<uint64_t>(MCp_MinVolumeFreeSpace());
  uint64_t const aboveReserve = volumeFree > reserve ? volumeFree - reserve : 0;
  if (room <= 0)
    return room;
  return static_cast<uint64_t>(room) < aboveReserve ? room : static_cast<int64_t>(aboveReserve);
}

bool MC_Bag::IsDiskCacheLimitedDueToDriveSpace() const {
  MCp_ScLock lock;
  int64_t const wanted = MCp_MinVolumeFreeSpace() + disk_size_limit_ - disk_cache_size_;
  uint64_t const volumeFree = voredod::FileUtils::GetVolumeFreeSpace(disk_dir_.FullPath());
  return wanted >= 0 && volumeFree < static_cast<uint64_t>(wanted);
}

bool MC_Bag::EnsureDiskSpace(long long bytesNeeded, boost::posix_time::ptime const& cutoff) {
  MCp_ScLock lock;
  int64_t free = GetCurFreeSpace();
  if (!head_ || free >= bytesNeeded)
    return free >= bytesNeeded;
  for (MC_Stuff* stuff = head_; stuff;) {
    MC_Stuff* const next = stuff->bag_next_;
    if (stuff->MayLoseDiskFileGuts(lock)) {
      // The list is in last-use order: the first file at or after the cut-off ends it.
      if (!cutoff.is_pos_infinity() && !(stuff->GetLastUseTime() < cutoff))
        break;
      stuff->DeleteDiskCacheFile();
      MCp_Add(MCp_Stats().files_evicted);
      free = GetCurFreeSpace();
      if (free >= bytesNeeded)
        break;
    }
    stuff = next;
  }
  return free >= bytesNeeded;
}

int64_t MC_Bag::FindDiskCacheSizeAcrossVersions() const {
  int64_t total = 0;
  int32_t err = 0;
  try {
    std::u16string const product = GetDiskCacheRootPath() + MCp_NeradKXDirs();
    std::u16string const machineName = MCp_GetMachineDirName();
    for (voredod::Dir const& version : voredod::Dir(product).Subdirs()) {
      // The listed folder itself, not one rebuilt from its name: a name that is not UTF-8
      // does not survive the trip through UTF-16. A machine folder that is a link leads
      // outside the cache's folders and is not counted.
      voredod::Dir const machine(version, machineName);
      if (machine.IsLink())
        continue;
      for (voredod::RecursiveFileIterator it(machine); !it.Done(); it.Next()) {
        try {
          total += static_cast<int64_t>(it.Size());
        } catch (int32_t) {
          // Gone between listing and asking its size: it takes no room any more.
        }
      }
    }
  } catch (int32_t code) {
    err = code;
  } catch (std::exception const& e) {
    err = U_TranslateAndReportException(e);
  }
  if (err == 0)
    return total;
  if (s_size_threw_trace.Enabled())
    voredod::Trace(5, "DiskCache", "FindDiskCacheSizeAcrossVersions THREW");
  return 0;
}

int64_t MC_Bag::GetVolumeReserve() {
  return MCp_MinVolumeFreeSpace();
}
