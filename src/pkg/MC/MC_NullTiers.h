// The null tiers: what answers for a tier that is not installed (no media map entries, no
// disk cache, no shared tier). A test's fake tier derives from one and overrides what it
// steers. Not installed.
#pragma once

#include "MC_Tiers.h"

// Answers for a missing media map bridge: nothing is listed, held back or tracked, Remove reports
// that nothing was removed, and Size and Count read as zero.
class MCp_NullMemoryBridge : public MCp_MemoryBridge {
public:
  void ListInMediaMap(MC_Stuff&) override {}
  void HoldBack() override {}
  void Add(MC_StuffPtr const&) override {}
  bool Remove(MC_StuffPtr const&) override { return false; }
  void Touch(MC_StuffPtr const&) override {}
  uint64_t Size() override { return 0; }
  uint64_t Count() override { return 0; }
};

// No disk cache: nothing is written, read or found on disk.
class MCp_NullDiskTier : public MCp_DiskTier {
public:
  void Read(MC_Stuff&) override {}
  bool ReadQuietly(MC_Stuff&) override { return false; }
  // A default-constructed File stands for "no file", and FolderOf gives a default Dir in the same
  // way.
  voredod::File FileOf(MC_Stuff const&) override { return voredod::File(); }
  void DeleteFile(MC_Stuff&) override {}
  void ReleaseAttachedFileGuts(voredod::File const&, MCp_ScLock const&) override
      MC_REQUIRES(S_mutex) {}
  bool WorthWriting(MC_Stuff const&, boost::posix_time::time_duration const&) override {
    return false;
  }
  void MaybeWrite(MC_Stuff&, boost::posix_time::time_duration const&) override {}
  void QueueWrite(MC_StuffPtr const&, voredod::AsyncExecutorPtr const&) override {}
  void WriteInBackground(MC_StuffPtr const&) override {}
  void Write(MC_Stuff&, boost::shared_ptr<MC_Bag> const&) override {}
  bool AwaitsWrite(MC_Stuff const&) override { return false; }
  void BringWritesForward() override {}
  void DeprioritizeWrites() override {}
  // Unwritable tells the reclaim path that this tier cannot save the item first.
  MC_Stuff::ReclaimWrite WriteHereBeforeReclaim(MC_Stuff&) override {
    return MC_Stuff::ReclaimWrite::kUnwritable;
  }
  bool WantedOnDisk(MC_Stuff const&) override { return false; }
  bool DropWanted(MC_Stuff&) override { return false; }
  bool WriteJobRunning(MC_Stuff const&) override { return false; }
  bool TakesFiles() override { return false; }
  // Every size, space, limit and version query answers 0, so no budget or reserve is ever
  // reported.
  int64_t SizeLimit() override { return 0; }
  std::u16string FileNameOf(voredod::Guid const&, MC_StuffData const&) override { return {}; }
  // Marked noexcept like the base: it only returns false and stores no bytes.
  bool StoreFileDurably(MC_StuffPtr const&, std::u16string const&, unsigned char const*,
                        uint64_t) noexcept override {
    return false;
  }
  void SetFolder(MC_Bag&, voredod::Dir const&, unsigned int, unsigned int) override {}
  voredod::Dir FolderOf(MC_Bag const&) override { return voredod::Dir(); }
  std::u16string RootPathOf(MC_Bag const&) override { return {}; }
  int64_t SizeLimitOf(MC_Bag const&) override { return 0; }
  uint32_t AppVersionOf(MC_Bag const&) override { return 0; }
  int64_t FreeSpace(MC_Bag const&) override { return 0; }
  bool LimitedByDrive(MC_Bag const&) override { return false; }
  // False means no space could be made, so nothing is written to disk.
  bool EnsureSpace(MC_Bag&, long long, boost::posix_time::ptime const&) override { return false; }
  int64_t VolumeReserve() override { return 0; }
  int64_t SizeAcrossVersions(MC_Bag const&) override { return 0; }
  void PurgeAll(MC_Bag&, Progress const&, bool) override {}
  void PurgeCurrent(MC_Bag&, Progress const&, voredod::Dir const&, int, int) override {}
  void ScanFolder(MC_SortDir&) override {}
  void EnterFile(voredod::File&) override {}
};

// No shared tier: nothing is fetched or published, and no render holds a claim.
class MCp_NullSharedTierLink : public MCp_SharedTierLink {
public:
  // When the caller passes a flag pointer, it is cleared, because no wait took place. The false
  // return leaves a fresh miss as CREATED_NEW_PENDING in FindAndCheckoutIn, so this thread renders
  // it.
  bool TryFill(MC_StuffPtr const&, bool* waited) noexcept override {
    if (waited)
      *waited = false;
    return false;
  }
  bool Publishes() override { return false; }
  void RenderDone(MC_StuffPtr const&, std::string) override {}
  void FileWritten(MC_Stuff&, voredod::File const&) override {}
  // Called under the module lock, it returns an empty claim because no render ever holds one here.
  std::string TakeClaimGuts(MC_Stuff&, MCp_ScLock const&) override MC_REQUIRES(S_mutex) {
    return {};
  }
  void FlushWork() override {}
  int32_t ReadPreference(PREF_Helper const&) override { return 0; }
};
