// The disk cache folder and its settings: where the files of this product, host version
// and machine live, the size limit, the tuning preferences, and the first folder scan.
#include <cmath>

#include <AppServices.h>
#include <Diagnostics.h>
#include <Time.h>

#include "MC_Bag.h"
#include "MC_BagDiskSettings.h"
#include "MC_DiskCachePrivate.h"
#include "MC_DiskThroughput.h"
#include "MC_DiskTier.h"
#include "MC_Errors.h"
#include "MC_Module.h"
#include "MC_ModuleLock.h"
#include "MC_ModulePrivate.h"
#include "MC_SortDir.h"
#include "MC_StatisticsFiles.h"

using voredod::Dir;

namespace {

char const kPrefSection[] = "Additional Disk Cache Controls";
char const kPrefMinFreeGB[] = "Minimum Volume Free Space (Gigabytes)";
char const kPrefMultiplier[] = "Proclivity Multiplier 2";
char const kPrefExcludeAbove[] = "Dont Include Speeds Above This In Average (bytes/sec) 2";

char const kAlertNonexistent[] =
    "$$$/KX/MC/DiskCacheFolderNonexistent=Disk Cache folder doesn't exist (or isn't a "
    "directory), so it will be reset to the system temporary directory. Please check your "
    "settings in Media and Disk Cache Preferences.";
char const kAlertCantWrite[] =
    "$$$/KX/MC/DiskCacheFolderCantWrite=Unable to write to Disk Cache folder, so disk caching "
    "will be disabled. Please check your settings in Media and Disk Cache Preferences.";

// Room for the longest name the system reports (64 bytes, HOST_NAME_MAX, so at most 64
// UTF-16 characters) and its terminator: with 64, a name of the full length did not fit
// and no disk cache folder could be made on such a machine.
constexpr size_t kMachineNameCapacity = 65;

[[noreturn]] void ThrowFolderAlert(char const* literal) {
  if (U_IsOnMainThread())
    Up_ReportErrString(MC_ErrorPackage, MC_ErrKind_DiskCacheAlert, U_ZStringToMBString(literal));
  throw MC_Err_DiskCacheFolder;
}

std::atomic<int64_t> S_MC_min_vol_free_spaceLL{0};

// The multiplier and the speed threshold are finite and not negative: a negative or NaN
// one turns their comparisons around (every item worth writing, or none; every sample
// averaged, or none), and an infinite one switches their rule off.
bool IsUsableFactor(double value) {
  return std::isfinite(value) && value >= 0.0;
}
std::atomic<bool> S_disk_cache_scannedB{false};

} // namespace

int64_t MCp_MinVolumeFreeSpace() {
  return S_MC_min_vol_free_spaceLL.load();
}

std::u16string MCp_NeradKXDirs() {
  return u"/Nerad/Ostrafex";
}
std::u16string MCp_KXVersDir(std::u16string const& version) {
  return u"/" + version;
}

std::u16string MCp_GetMachineDirName() {
  char16_t buffer[kMachineNameCapacity] = {};
  if (int32_t const err = U_GetComputerName(kMachineNameCapacity, buffer))
    throw err;
  if (buffer[0] == 0) {
    std::u16string const fallback = U_MBToUTF16String(MC_LookupString(MC_LStr_ThisComputer));
    if (int32_t const err = U_CopyString(fallback.c_str(), kMachineNameCapacity, buffer))
      throw err;
  }
  std::u16string const name =
      voredod::FileUtils::ReplaceIllegalFileNameCharacters(std::u16string(buffer), u'-');
  return u"Disk Cache - " + name + u".noindex";
}

Dir MCp_GetDiskCacheDirFromRootDir(Dir const& root, std::u16string const& version) {
  if (!root.Exists())
    ThrowFolderAlert(kAlertNonexistent);
  std::u16string const versionPath = root.FullPath() + MCp_NeradKXDirs() + MCp_KXVersDir(version);
  if (!voredod::FileUtils::EnsureDirectoryExists(versionPath))
    ThrowFolderAlert(kAlertCantWrite);
  Dir const machine(Dir(versionPath), MCp_GetMachineDirName());
  if (!machine.Exists()) {
    int32_t err = 0;
    try {
      machine.Create();
    } catch (int32_t code) {
      err = code;
    } catch (std::exception const& e) {
      err = U_TranslateAndReportException(e);
    }
    if (err != 0)
      ThrowFolderAlert(kAlertCantWrite);
  }
  return machine;
}

void MCp_KickstartDiskCacheScanIfNeeded() {
  if (S_disk_cache_scannedB.exchange(true))
    return;
  boost::shared_ptr<MC_SortDir> const sortdir = MC_GlobalSortDir();
  voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor();
  if (sortdir && exec)
    exec->Post([sortdir] { MCp_DiskCache::ScanFolder(*sortdir); }, 0);
}

void MCp_DiskCache::SetFolder(MC_Bag& bag, Dir const& root, unsigned int sizeInMegabytes,
                              unsigned int appVersion) {
  {
    MCp_ScLock lock;
    MCp_BagDiskSettings::OfGuts(bag, lock).app_version = appVersion & 0x7FFFFFFFu;
  }
  Dir const folder = MCp_GetDiskCacheDirFromRootDir(
      root, U_MBToUTF16String(voredod::config::GetClientInternalVersion()));
  {
    MCp_ScLock lock;
    MCp_BagDiskSettings& settings = MCp_BagDiskSettings::OfGuts(bag, lock);
    if (!(folder == settings.folder)) {
      settings.folder = folder;
      settings.root_path = root.FullPath();
    }
    int64_t const newLimit = static_cast<int64_t>(uint64_t{sizeInMegabytes} << 20);
    int64_t const oldLimit = settings.size_limit;
    if (newLimit < oldLimit)
      EnsureSpace(bag, oldLimit - newLimit, boost::posix_time::pos_infin);
    settings.size_limit = newLimit;
  }

  PREF_Helper const prefs(0, kPrefSection);
  long minFreeGB = 0;
  if (int32_t const err =
          PREF_GetTextPrefLong(prefs.Handle(), prefs.Section(), kPrefMinFreeGB, 10, &minFreeGB))
    throw err;
  // A negative reserve would make every write evict all older files and then find no room;
  // such a value is refused like one that does not parse, and the setting in force stays.
  if (minFreeGB < 0)
    throw kPREF_ErrBadValue;
  S_MC_min_vol_free_spaceLL.store(static_cast<int64_t>(minFreeGB) * (int64_t{1} << 30));
  double multiplier = 1.0;
  if (int32_t const err = PREF_GetTextPrefFpLong(prefs.Handle(), prefs.Section(), kPrefMultiplier,
                                                 1.0, &multiplier))
    throw err;
  if (!IsUsableFactor(multiplier))
    throw kPREF_ErrBadValue;
  MCp_SetDiskCacheMultiplier(multiplier);
  double excludeAbove = 2147483648.0;
  if (int32_t const err = PREF_GetTextPrefFpLong(prefs.Handle(), prefs.Section(), kPrefExcludeAbove,
                                                 2147483648.0, &excludeAbove))
    throw err;
  if (!IsUsableFactor(excludeAbove))
    throw kPREF_ErrBadValue;
  MCp_SetExcludeSpeedAbove(excludeAbove);
  if (int32_t const err = MCp_Shared().ReadPreference(prefs))
    throw err;

  MCp_KickstartDiskCacheScanIfNeeded();
  MCp_AttachLastingStatistics(root.FullPath(),
                              U_MBToUTF16String(voredod::config::GetClientInternalVersion()));
}

void MCp_ResetKickstartForTesting() {
  S_disk_cache_scannedB = false;
}

void MCp_ResetFolderStateForTesting() {
  MCp_ResetKickstartForTesting();
  S_MC_min_vol_free_spaceLL = 0;
}
