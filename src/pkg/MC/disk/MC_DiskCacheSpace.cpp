// Disk space control: the disk cache keeps within its size limit and leaves the volume's
// free-space reserve, deleting the files of the least recently used items first.
#include <Diagnostics.h>

#include "MC_Bag.h"
#include "MC_BagDiskSettings.h"
#include "MC_DiskCachePrivate.h"
#include "MC_DiskTier.h"
#include "MC_ModuleLock.h"
#include "MC_StatisticsPrivate.h"

namespace {
voredod::TraceCallSite s_size_threw_trace("DiskCache", 5);
}

int64_t MCp_DiskCache::FreeSpace(MC_Bag const& bag) {
  int64_t room;
  std::u16string folder;
  {
    MCp_ScLock lock;
    MCp_BagDiskSettings const& settings = MCp_BagDiskSettings::FindGuts(bag, lock);
    room = settings.size_limit - bag.DiskCacheSizeGuts(lock);
    folder = settings.folder.FullPath();
  }
  uint64_t const volumeFree = voredod::FileUtils::GetVolumeFreeSpace(folder);
  uint64_t const reserve = static_cast<uint64_t>(MCp_MinVolumeFreeSpace());
  uint64_t const aboveReserve = volumeFree > reserve ? volumeFree - reserve : 0;
  if (room <= 0)
    return room;
  return static_cast<uint64_t>(room) < aboveReserve ? room : static_cast<int64_t>(aboveReserve);
}

bool MCp_DiskCache::LimitedByDrive(MC_Bag const& bag) {
  MCp_ScLock lock;
  MCp_BagDiskSettings const& settings = MCp_BagDiskSettings::FindGuts(bag, lock);
  int64_t const wanted =
      MCp_MinVolumeFreeSpace() + settings.size_limit - bag.DiskCacheSizeGuts(lock);
  uint64_t const volumeFree = voredod::FileUtils::GetVolumeFreeSpace(settings.folder.FullPath());
  return wanted >= 0 && volumeFree < static_cast<uint64_t>(wanted);
}

bool MCp_DiskCache::EnsureSpace(MC_Bag& bag, long long bytesNeeded,
                                boost::posix_time::ptime const& cutoff) {
  MCp_ScLock lock;
  int64_t free = FreeSpace(bag);
  if (!bag.FirstGuts() || free >= bytesNeeded)
    return free >= bytesNeeded;
  for (MC_Stuff* stuff = bag.FirstGuts(); stuff;) {
    MC_Stuff* const next = MC_Bag::NextGuts(stuff);
    if (MayLoseFileGuts(*stuff, lock)) {
      // The list is in last-use order: the first file at or after the cut-off ends it.
      if (!cutoff.is_pos_infinity() && !(stuff->GetLastUseTime() < cutoff))
        break;
      DeleteFile(*stuff);
      MCp_Add(MCp_Stats().files_evicted);
      free = FreeSpace(bag);
      if (free >= bytesNeeded)
        break;
    }
    stuff = next;
  }
  return free >= bytesNeeded;
}

int64_t MCp_DiskCache::SizeAcrossVersions(MC_Bag const& bag) {
  int64_t total = 0;
  int32_t err = 0;
  try {
    std::u16string const product = bag.GetDiskCacheRootPath() + MCp_NeradKXDirs();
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

int64_t MCp_DiskCache::VolumeReserve() {
  return MCp_MinVolumeFreeSpace();
}
