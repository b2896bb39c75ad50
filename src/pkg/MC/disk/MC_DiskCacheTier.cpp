// The disk cache behind the core's MCp_DiskTier: each call goes to the disk cache's own
// (MCp_DiskCache, MC_DiskTier.h).
#include "MC_DiskCacheTier.h"

#include "MC_BackgroundThrottle.h"
#include "MC_BagDiskSettings.h"
#include "MC_DiskItemNote.h"
#include "MC_DiskTier.h"

namespace {

using boost::posix_time::time_duration;

// Implements MCp_DiskTier by forwarding each call to the matching MCp_DiskCache function, except
// where it reads the bag's disk settings or the item's disk note directly. It keeps no state of
// its own, so the one shared instance can serve every caller.
class DiskCacheTier final : public MCp_DiskTier {
public:
  // Read counts a failure, deletes the item's file and rethrows the error code; ReadQuietly
  // swallows it and instead reports whether the payload ended up in memory.
  void Read(MC_Stuff& stuff) override { MCp_DiskCache::Read(stuff); }
  bool ReadQuietly(MC_Stuff& stuff) override { return MCp_DiskCache::ReadQuietly(stuff); }
  voredod::File FileOf(MC_Stuff const& stuff) override { return MCp_DiskCache::FileOf(stuff); }
  void DeleteFile(MC_Stuff& stuff) override { MCp_DiskCache::DeleteFile(stuff); }
  // The lock argument shows the caller holds the module lock. Releasing only drops the path from
  // the set of attached files; the file itself stays on disk.
  void ReleaseAttachedFileGuts(voredod::File const& file, MCp_ScLock const& lock) override
      MC_REQUIRES(S_mutex) {
    MCp_DiskCache::ReleaseAttachedFileGuts(file, lock);
  }
  bool WorthWriting(MC_Stuff const& stuff, time_duration const& renderTime) override {
    return MCp_DiskCache::WorthWriting(stuff, renderTime);
  }
  void MaybeWrite(MC_Stuff& stuff, time_duration const& renderTime) override {
    MCp_DiskCache::MaybeWrite(stuff, renderTime);
  }
  void QueueWrite(MC_StuffPtr const& stuff, voredod::AsyncExecutorPtr const& exec) override {
    MCp_DiskCache::QueueWrite(stuff, exec);
  }
  void WriteInBackground(MC_StuffPtr const& stuff) override {
    MCp_DiskCache::WriteInBackground(stuff);
  }
  void Write(MC_Stuff& stuff, boost::shared_ptr<MC_Bag> const& bag) override {
    MCp_DiskCache::Write(stuff, bag);
  }
  bool AwaitsWrite(MC_Stuff const& stuff) override { return MCp_DiskCache::AwaitsWrite(stuff); }
  void BringWritesForward() override { MCp_DiskCache::BringWritesForward(); }
  // Goes to the background throttle directly, as MCp_DiskCache::Read does before each read, rather
  // than through MCp_DiskCache.
  void DeprioritizeWrites() override { MC_DeprioritizeBackgroundWrites(); }
  MC_Stuff::ReclaimWrite WriteHereBeforeReclaim(MC_Stuff& stuff) override MC_EXCLUDES(S_mutex) {
    return MCp_DiskCache::WriteHereBeforeReclaim(stuff);
  }
  // An item without a disk note is never wanted on disk.
  bool WantedOnDisk(MC_Stuff const& stuff) override {
    MCp_DiskItemNote const* const note = MCp_DiskItemNote::Find(stuff);
    return note && note->wanted_on_disk.load(std::memory_order_relaxed);
  }
  // The exchange clears the flag and returns its old value in one step, so when several callers
  // drop it at once only one of them gets true.
  bool DropWanted(MC_Stuff& stuff) override {
    MCp_DiskItemNote* const note = MCp_DiskItemNote::Find(stuff);
    return note && note->wanted_on_disk.exchange(false, std::memory_order_relaxed);
  }
  bool WriteJobRunning(MC_Stuff const& stuff) override {
    return MCp_DiskItemNote::WriteJobRunning(stuff);
  }
  bool TakesFiles() override { return MCp_DiskCache::TakesFiles(); }
  int64_t SizeLimit() override { return MCp_DiskCache::SizeLimit(); }
  std::u16string FileNameOf(voredod::Guid const& guid, MC_StuffData const& data) override {
    return MCp_DiskCache::FileNameOf(guid, data);
  }
  bool StoreFileDurably(MC_StuffPtr const& stuff, std::u16string const& name,
                        unsigned char const* bytes, uint64_t length) noexcept override {
    return MCp_DiskCache::StoreFileDurably(stuff, name, bytes, length);
  }
  void SetFolder(MC_Bag& bag, voredod::Dir const& root, unsigned int sizeInMegabytes,
                 unsigned int appVersion) override {
    MCp_DiskCache::SetFolder(bag, root, sizeInMegabytes, appVersion);
  }
  // FindGuts needs the module lock, so each settings getter takes it itself and returns a copy
  // made before the lock is released.
  voredod::Dir FolderOf(MC_Bag const& bag) override {
    MCp_ScLock lock;
    return MCp_BagDiskSettings::FindGuts(bag, lock).folder;
  }
  std::u16string RootPathOf(MC_Bag const& bag) override {
    MCp_ScLock lock;
    return MCp_BagDiskSettings::FindGuts(bag, lock).root_path;
  }
  int64_t SizeLimitOf(MC_Bag const& bag) override {
    MCp_ScLock lock;
    return MCp_BagDiskSettings::FindGuts(bag, lock).size_limit;
  }
  uint32_t AppVersionOf(MC_Bag const& bag) override {
    MCp_ScLock lock;
    return MCp_BagDiskSettings::FindGuts(bag, lock).app_version;
  }
  // Returns the smaller of the room left under the size limit and the volume's free space above
  // the reserve; a room of zero or less is returned as it is.
  int64_t FreeSpace(MC_Bag const& bag) override { return MCp_DiskCache::FreeSpace(bag); }
  bool LimitedByDrive(MC_Bag const& bag) override { return MCp_DiskCache::LimitedByDrive(bag); }
  // Deletes the files of items in last-use order until enough is free. It stops at the first
  // deletable item used at or after the cut-off, unless the cut-off is positive infinity.
  bool EnsureSpace(MC_Bag& bag, long long bytesNeeded,
                   boost::posix_time::ptime const& cutoff) override {
    return MCp_DiskCache::EnsureSpace(bag, bytesNeeded, cutoff);
  }
  int64_t VolumeReserve() override { return MCp_DiskCache::VolumeReserve(); }
  int64_t SizeAcrossVersions(MC_Bag const& bag) override {
    return MCp_DiskCache::SizeAcrossVersions(bag);
  }
  // Must be called without the module lock held.
  void PurgeAll(MC_Bag& bag, Progress const& progress, bool alsoOtherVersions) override
      MC_EXCLUDES(S_mutex) {
    MCp_DiskCache::PurgeAll(bag, progress, alsoOtherVersions);
  }
  void PurgeCurrent(MC_Bag& bag, Progress const& progress, voredod::Dir const& folder, int slot,
                    int slotCount) override MC_EXCLUDES(S_mutex) {
    MCp_DiskCache::PurgeCurrent(bag, progress, folder, slot, slotCount);
  }
  void ScanFolder(MC_SortDir& sortdir) override { MCp_DiskCache::ScanFolder(sortdir); }
  void EnterFile(voredod::File& file) override { MCp_DiskCache::EnterFile(file); }
};

} // namespace

// Every call returns the same instance, built on first use; the local static's initialization is
// thread-safe under C++11.
MCp_DiskTier& MCp_DiskCacheTier() {
  // Never destroyed: a thread still running at the process's exit may call it.
  static DiskCacheTier* const tier = new DiskCacheTier;
  return *tier;
}
