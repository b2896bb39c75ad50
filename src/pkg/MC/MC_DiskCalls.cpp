// The disk operations of the item, the bag and the sort directory: each forwards to the
// disk tier the core declares (MCp_DiskTier, MC_Tiers.h) and MC_Birth installs. The bag's disk
// settings are its own fields, read here under the module lock.
#include "MC_Bag.h"
#include "MC_ModuleLock.h"
#include "MC_SortDir.h"
#include "MC_Stuff.h"
#include "MC_Tiers.h"

using boost::posix_time::time_duration;

// ---- The item ------------------------------------------------------------------------

void MC_Stuff::PrepAndRead() {
  // The item passes itself by reference, so the disk tier reads the payload back into this same
  // object.
  MCp_Disk().Read(*this);
}

voredod::File MC_Stuff::GetDiskCacheFile() const {
  return MCp_Disk().FileOf(*this);
}

void MC_Stuff::DeleteDiskCacheFile() {
  MCp_Disk().DeleteFile(*this);
}

// The tier alone decides whether the render time outweighs the cost of reading the item back; the
// item supplies only itself and that time.
bool MC_Stuff::WorthWritingToDiskCache(time_duration const& renderTime) const {
  return MCp_Disk().WorthWriting(*this, renderTime);
}

void MC_Stuff::MaybeWriteToDisk(time_duration const& renderTime) {
  MCp_Disk().MaybeWrite(*this, renderTime);
}

// Unlike the other item calls, this hands the tier the counted pointer it was given rather than
// *this.
void MC_Stuff::WriteToDiskAsync(MC_StuffPtr const& stuff) {
  MCp_Disk().WriteInBackground(stuff);
}

void MC_Stuff::PrepAndWrite(boost::shared_ptr<MC_Bag> const& bag) {
  MCp_Disk().Write(*this, bag);
}

// ---- The bag -------------------------------------------------------------------------

void MC_Bag::SetDiskCacheInfo(voredod::Dir const& root, unsigned int sizeInMegabytes,
                              unsigned int appVersion) {
  // The root, the size limit in megabytes and the app version go to the tier together; FolderOf,
  // SizeLimitOf and AppVersionOf below read them back through the same tier.
  MCp_Disk().SetFolder(*this, root, sizeInMegabytes, appVersion);
}

voredod::Dir MC_Bag::GetDiskCacheDirSpec() const {
  return MCp_Disk().FolderOf(*this);
}

std::u16string MC_Bag::GetDiskCacheRootPath() const {
  return MCp_Disk().RootPathOf(*this);
}

int64_t MC_Bag::GetDiskCacheSizeLimit() const {
  return MCp_Disk().SizeLimitOf(*this);
}

uint32_t MC_Bag::GetAppVersion() const {
  return MCp_Disk().AppVersionOf(*this);
}

int64_t MC_Bag::GetCurrentDiskCacheSize() const {
  // This is the only bag call here that reads a field of its own instead of forwarding; the module
  // lock orders the read against writers of disk_cache_size_.
  MCp_ScLock lock;
  return disk_cache_size_;
}

int64_t MC_Bag::GetCurFreeSpace() const {
  return MCp_Disk().FreeSpace(*this);
}

bool MC_Bag::IsDiskCacheLimitedDueToDriveSpace() const {
  return MCp_Disk().LimitedByDrive(*this);
}

bool MC_Bag::EnsureDiskSpace(long long bytesNeeded, boost::posix_time::ptime const& cutoff) {
  return MCp_Disk().EnsureSpace(*this, bytesNeeded, cutoff);
}

// No bag is passed, so the reserve comes from the tier alone and is the same for every bag.
int64_t MC_Bag::GetVolumeReserve() {
  return MCp_Disk().VolumeReserve();
}

int64_t MC_Bag::FindDiskCacheSizeAcrossVersions() const {
  return MCp_Disk().SizeAcrossVersions(*this);
}

// The progress callback and alsoOtherVersions reach the tier unchanged.
void MC_Bag::PurgeAllDiskCaches(boost::function<void(int, int)> progress, bool alsoOtherVersions) {
  MCp_Disk().PurgeAll(*this, progress, alsoOtherVersions);
}

void MC_Bag::MCp_PurgeCurrentDiskCache_BagAware(boost::function<void(int, int)> const& progress,
                                                voredod::Dir const& folder, int slot,
                                                int slotCount) {
  // The folder and the slot and slotCount values pass through untouched.
  MCp_Disk().PurgeCurrent(*this, progress, folder, slot, slotCount);
}

// ---- The sort directory --------------------------------------------------------------

void MC_SortDir::ScanDiskCacheDir() {
  MCp_Disk().ScanFolder(*this);
}

void MC_SortDir::ScanOneDiskCacheFile(voredod::File& file) {
  // The sort directory is not passed on: this enters the file exactly as the free function below
  // does.
  MCp_Disk().EnterFile(file);
}

void MC_ScanOneDiskCacheFile(voredod::File& file) {
  MCp_Disk().EnterFile(file);
}
