// The disk operations of the item, the bag and the sort directory: each forwards to the
// disk cache component (MC_DiskTier.h), which the disk layer defines. The bag's disk
// settings are its own fields, read here under the module lock.
#include "MC_Bag.h"
#include "MC_DiskTier.h"
#include "MC_ModuleLock.h"
#include "MC_SortDir.h"
#include "MC_Stuff.h"

using boost::posix_time::time_duration;

// ---- The item ------------------------------------------------------------------------

void MC_Stuff::PrepAndRead() {
  MCp_DiskCache::Read(*this);
}

voredod::File MC_Stuff::GetDiskCacheFile() const {
  return MCp_DiskCache::FileOf(*this);
}

void MC_Stuff::DeleteDiskCacheFile() {
  MCp_DiskCache::DeleteFile(*this);
}

bool MC_Stuff::WorthWritingToDiskCache(time_duration const& renderTime) const {
  return MCp_DiskCache::WorthWriting(*this, renderTime);
}

void MC_Stuff::MaybeWriteToDisk(time_duration const& renderTime) {
  MCp_DiskCache::MaybeWrite(*this, renderTime);
}

void MC_Stuff::WriteToDiskAsync(MC_StuffPtr const& stuff) {
  MCp_DiskCache::WriteInBackground(stuff);
}

void MC_Stuff::PrepAndWrite(boost::shared_ptr<MC_Bag> const& bag) {
  MCp_DiskCache::Write(*this, bag);
}

// ---- The bag -------------------------------------------------------------------------

void MC_Bag::SetDiskCacheInfo(voredod::Dir const& root, unsigned int sizeInMegabytes,
                              unsigned int appVersion) {
  MCp_DiskCache::SetFolder(*this, root, sizeInMegabytes, appVersion);
}

voredod::Dir MC_Bag::GetDiskCacheDirSpec() const {
  MCp_ScLock lock;
  return disk_dir_;
}

std::u16string MC_Bag::GetDiskCacheRootPath() const {
  MCp_ScLock lock;
  return disk_root_path_;
}

int64_t MC_Bag::GetDiskCacheSizeLimit() const {
  MCp_ScLock lock;
  return disk_size_limit_;
}

uint32_t MC_Bag::GetAppVersion() const {
  MCp_ScLock lock;
  return app_version_;
}

int64_t MC_Bag::GetCurrentDiskCacheSize() const {
  MCp_ScLock lock;
  return disk_cache_size_;
}

int64_t MC_Bag::GetCurFreeSpace() const {
  return MCp_DiskCache::FreeSpace(*this);
}

bool MC_Bag::IsDiskCacheLimitedDueToDriveSpace() const {
  return MCp_DiskCache::LimitedByDrive(*this);
}

bool MC_Bag::EnsureDiskSpace(long long bytesNeeded, boost::posix_time::ptime const& cutoff) {
  return MCp_DiskCache::EnsureSpace(*this, bytesNeeded, cutoff);
}

int64_t MC_Bag::GetVolumeReserve() {
  return MCp_DiskCache::VolumeReserve();
}

int64_t MC_Bag::FindDiskCacheSizeAcrossVersions() const {
  return MCp_DiskCache::SizeAcrossVersions(*this);
}

void MC_Bag::PurgeAllDiskCaches(boost::function<void(int, int)> progress, bool alsoOtherVersions) {
  MCp_DiskCache::PurgeAll(*this, progress, alsoOtherVersions);
}

void MC_Bag::MCp_PurgeCurrentDiskCache_BagAware(boost::function<void(int, int)> const& progress,
                                                voredod::Dir const& folder, int slot,
                                                int slotCount) {
  MCp_DiskCache::PurgeCurrent(*this, progress, folder, slot, slotCount);
}

// ---- The sort directory --------------------------------------------------------------

void MC_SortDir::ScanDiskCacheDir() {
  MCp_DiskCache::ScanFolder(*this);
}

void MC_SortDir::ScanOneDiskCacheFile(voredod::File& file) {
  MCp_DiskCache::EnterFile(file);
}

void MC_ScanOneDiskCacheFile(voredod::File& file) {
  MCp_DiskCache::EnterFile(file);
}
