// Disk space control: the room left under the size limit and the volume's reserve, the
#include <MC_ModuleLock.h>
#include <MC_ModulePrivate.h>
// least-recently-used eviction of disk cache files, the size of every version's cache on
// this machine, and the deletion of an item's file.
#include <filesystem>
#include <fstream>
#include <thread>

#include <AppServices.h>
#include <Diagnostics.h>

#include "DiskFixture.h"

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using mc_test::BytesPayload;
using voredod::Dir;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr uint64_t kPlentyOfSpace = uint64_t{1} << 40;

// Moves the bag's running disk size by `delta` for its scope, as if files of that size
// were there.
class ScPretendDiskSize {
public:
  explicit ScPretendDiskSize(int64_t delta) : delta_(delta) { Adjust(delta_); }
  ~ScPretendDiskSize() { Adjust(-delta_); }
  ScPretendDiskSize(ScPretendDiskSize const&) = delete;
  ScPretendDiskSize& operator=(ScPretendDiskSize const&) = delete;

private:
  static void Adjust(int64_t delta) {
    MCp_ScLock lock;
    MC_GlobalBag()->AdjustDiskCacheSizeGuts(delta, lock);
  }
  int64_t delta_;
};

// Counts how often it is told that its disk cache file was deleted.
class ToldPayload : public BytesPayload {
public:
  using BytesPayload::BytesPayload;
  void YourDiskCacheFileWasDeleted() const override { ++told; }
  mutable std::atomic<int> told{0};
};

class DiskSpace : public mc_test::DiskTest {
protected:
  void SetUp() override {
    DiskTest::SetUp();
    DrainDiskJobs(); // the start-up scan
    host_test::SetVolumeFreeSpace(kPlentyOfSpace);
  }
  void TearDown() override {
    MCp_AsyncDiskExecutor()->Resume(); // after synchronous writes
    PREF_ClearAll(PREF_GetPrefHandle(0));
    DiskTest::TearDown();
  }
  // An item last used at `lastUse`, added without touching that time, and written.
  static MC_StuffPtr AddWrittenAt(uint32_t id, ptime const& lastUse, uint32_t size = 1000) {
    MC_StuffPtr const stuff(new MC_Stuff(new ToldPayload(id, size)));
    stuff->SetLastUseTimeForTesting(lastUse);
    {
      MCp_ScLock lock;
      Bag()->AddStuffGuts(stuff, false);
      SortDir()->AddStuff(stuff);
    }
    WriteNow(stuff);
    EXPECT_TRUE(stuff->IsOnDisk());
    return stuff;
  }
  static void SetReserveGB(char const* gigabytes) {
    PREF_SetTextPref(PREF_GetPrefHandle(0), "Additional Disk Cache Controls",
                     "Minimum Volume Free Space (Gigabytes)", gigabytes);
  }
};

TEST_F(DiskSpace, FreeSpaceIsTheSmallerOfRoomUnderTheLimitAndSpaceAboveTheReserve) {
  struct Case {
    char const* reserve_gb;
    int64_t size;
    uint64_t volume_free;
    int64_t free;
    bool limited_by_drive;
  };
  // Limit 1000 MiB throughout.
  Case const cases[] = {
      {"10", 400 * kMiB, 100 * kGiB, 600 * kMiB, false},
      {"10", 400 * kMiB, 10 * kGiB + 200 * kMiB, 200 * kMiB, true},
      {"10", 400 * kMiB, 5 * kGiB, 0, true},               // below the reserve
      {"10", 1000 * kMiB, 100 * kGiB, 0, false},           // at the limit
      {"10", 1100 * kMiB, 100 * kGiB, -100 * kMiB, false}, // over it: the negative room
      {"10", 1100 * kMiB, 1 * kGiB, -100 * kMiB, true},    // and the volume short too
      {"0", 1100 * kMiB, 0, -100 * kMiB, false},           // reserve + limit - size < 0
      {"0", 400 * kMiB, 0, 0, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "reserve " << c.reserve_gb << " GiB, size " << c.size
                                    << ", volume " << c.volume_free);
    SetReserveGB(c.reserve_gb);
    Bag()->SetDiskCacheInfo(Dir(Root()), 1000, kAppVersion);
    host_test::SetVolumeFreeSpace(c.volume_free);
    ScPretendDiskSize const pretend(c.size);
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), c.size);
    EXPECT_EQ(Bag()->GetCurFreeSpace(), c.free);
    EXPECT_EQ(Bag()->IsDiskCacheLimitedDueToDriveSpace(), c.limited_by_drive);
    // Asking for nothing succeeds at once unless the cache is over its limit.
    EXPECT_EQ(Bag()->EnsureDiskSpace(0, boost::posix_time::pos_infin), c.free >= 0);
  }
}

// Items A, B and C in that order of use, each with a file; B is checked out. The walk
// deletes the oldest files first, passes over B, stops at the first file used at or after
// the cut-off, and stops as soon as there is room.
TEST_F(DiskSpace, EnsureDiskSpaceDeletesOldestFilesBeforeTheCutoff) {
  ptime const t0 =
      boost::posix_time::microsec_clock::universal_time() - boost::posix_time::hours(1);
  ptime const tA = t0, tB = t0 + microseconds(10), tC = t0 + microseconds(20);
  ptime const kNoCutoff = ptime(boost::posix_time::pos_infin);
  enum Volume { kVolumeFull, kLimitBound };
  struct Case {
    long long needed;
    ptime cutoff;
    Volume volume;
    bool result;
    char const* kept;
  };
  Case const cases[] = {
      {1, tC, kVolumeFull, false, ".BC"}, // A goes; B held; C is at the cut-off
      {1, tB + microseconds(1), kVolumeFull, false, ".BC"},
      {1, tA, kVolumeFull, false, "ABC"}, // A itself is at the cut-off
      {1, tA + microseconds(1), kVolumeFull, false, ".BC"},
      {1, kNoCutoff, kVolumeFull, false, ".B."},   // every file that is not held
      {0, kNoCutoff, kVolumeFull, true, "ABC"},    // nothing needed, nothing deleted
      {1500, kNoCutoff, kLimitBound, true, ".BC"}, // 500 free: A's 1000 bytes suffice
      {2500, kNoCutoff, kLimitBound, true, ".B."},
      {500, kNoCutoff, kLimitBound, true, "ABC"},
      {3000, tC, kLimitBound, false, ".BC"},
  };
  int row = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << row++);
    host_test::SetVolumeFreeSpace(kPlentyOfSpace);
    MC_StuffPtr const items[] = {AddWrittenAt(1, tA), AddWrittenAt(2, tB), AddWrittenAt(3, tC)};
    ASSERT_EQ(items[1]->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
    uint64_t const changes = SortDir()->GetLastChangeTime();
    if (c.volume == kVolumeFull)
      host_test::SetVolumeFreeSpace(uint64_t{10} << 30); // exactly the reserve
    {
      // Room under the limit: 500 bytes.
      ScPretendDiskSize const pretend(int64_t{kLimitMB} * kMiB - 3000 - 500);
      EXPECT_EQ(Bag()->EnsureDiskSpace(c.needed, c.cutoff), c.result);
    }
    std::string kept;
    int deleted = 0;
    for (int i = 0; i < 3; ++i) {
      kept += items[i]->IsOnDisk() ? char('A' + i) : '.';
      deleted += items[i]->IsOnDisk() ? 0 : 1;
      EXPECT_TRUE(items[i]->IsInMemory());
      EXPECT_EQ(items[i]->GetBag(), Bag());
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(FilesOnDisk().size(), size_t(3 - deleted));
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 1000 * (3 - deleted));
    EXPECT_EQ(SortDir()->GetLastChangeTime(), changes + deleted);

    items[1]->Checkin(MC_CheckinFlag_NO_TOUCH, Zero());
    for (MC_StuffPtr const& stuff : items) {
      stuff->DeleteDiskCacheFile();
      stuff->RemoveFromBagAndSortDir();
    }
    ASSERT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
  }
}

TEST_F(DiskSpace, EnsureDiskSpaceInAnEmptyBagOnlyAnswers) {
  ASSERT_EQ(Bag()->GetItemCount(), 0u);
  host_test::SetVolumeFreeSpace(uint64_t{10} << 30);
  EXPECT_FALSE(Bag()->EnsureDiskSpace(1, boost::posix_time::pos_infin));
  EXPECT_TRUE(Bag()->EnsureDiskSpace(0, boost::posix_time::pos_infin));
  host_test::SetVolumeFreeSpace(kPlentyOfSpace);
  EXPECT_TRUE(Bag()->EnsureDiskSpace(kLimitMB * kMiB, boost::posix_time::pos_infin));
  EXPECT_FALSE(Bag()->EnsureDiskSpace(kLimitMB * kMiB + 1, boost::posix_time::pos_infin));
}

// The remembered size leaves the bag's total, also when the file vanished or changed
// behind the cache's back; only a deletion on the main thread is told to the payload.
TEST_F(DiskSpace, DeleteDiskCacheFileForgetsTheFileAndItsRememberedSize) {
  enum File { kIntact, kVanished, kGrown };
  struct Case {
    File file;
    bool on_main;
  };
  Case const cases[] = {
      {kIntact, true}, {kIntact, false}, {kVanished, true}, {kVanished, false}, {kGrown, true}};
  host_test::SetMainThread(std::this_thread::get_id());
  ptime const now = boost::posix_time::microsec_clock::universal_time();
  uint32_t id = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "file " << c.file << (c.on_main ? " main" : " other"));
    MC_StuffPtr const stuff = AddWrittenAt(++id, now, 4000);
    voredod::File const file = stuff->GetDiskCacheFile();
    ASSERT_EQ(Bag()->GetCurrentDiskCacheSize(), 4000);
    std::string const path = voredod::UTF16to8(file.FullPath());
    if (c.file == kVanished)
      std::filesystem::remove(path);
    if (c.file == kGrown)
      std::ofstream(path, std::ios::app) << std::string(1000, 'x');
    uint64_t const changes = SortDir()->GetLastChangeTime();

    if (c.on_main)
      stuff->DeleteDiskCacheFile();
    else
      std::thread([&] { stuff->DeleteDiskCacheFile(); }).join();

    EXPECT_FALSE(stuff->IsOnDisk());
    EXPECT_TRUE(stuff->GetDiskCacheFile().IsEmpty());
    EXPECT_FALSE(file.Exists());
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
    EXPECT_EQ(SortDir()->GetLastChangeTime(), changes + 1);
    auto const* payload = static_cast<ToldPayload const*>(stuff->GetDataPtr().get());
    EXPECT_EQ(payload->told.load(), c.on_main ? 1 : 0);

    // A second deletion finds no file: nothing changes.
    stuff->DeleteDiskCacheFile();
    EXPECT_EQ(SortDir()->GetLastChangeTime(), changes + 1);
    EXPECT_EQ(payload->told.load(), c.on_main ? 1 : 0);
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
    stuff->RemoveFromBagAndSortDir();
  }
}

TEST_F(DiskSpace, SizeAcrossVersionsCountsThisMachinesFoldersOfEveryVersion) {
  voredod::SetTraceLevel("DiskCache", 5);
  MC_StuffPtr const stuff = AddWrittenAt(1, boost::posix_time::microsec_clock::universal_time());
  std::filesystem::path const product = root_.path() / "Nerad" / "Ostrafex";
  auto const put = [&](std::filesystem::path const& relative, size_t bytes) {
    std::filesystem::create_directories((product / relative).parent_path());
    std::ofstream(product / relative, std::ios::binary) << std::string(bytes, 'x');
  };
  std::string const mine = "Disk Cache - Studio 1.noindex";
  put("17/" + mine + "/zz/left.kxcache.tmp", 7); // this version: every file counts
  put("16/" + mine + "/ab/x.kxcache", 100);
  put("16/" + mine + "/deeper/still/y", 50);
  put("16/Disk Cache - Other.noindex/ab/z.kxcache", 999); // another machine's
  put("notes/" + mine + "/w", 10);                        // any subfolder name
  std::filesystem::create_directories(product / "18");    // no folder of this machine
  put("stray", 5000);                                     // not a folder

  EXPECT_EQ(Bag()->FindDiskCacheSizeAcrossVersions(), 1000 + 7 + 100 + 50 + 10);
  stuff->DeleteDiskCacheFile();
  EXPECT_EQ(Bag()->FindDiskCacheSizeAcrossVersions(), 7 + 100 + 50 + 10);

  std::filesystem::remove_all(product);
  EXPECT_EQ(Bag()->FindDiskCacheSizeAcrossVersions(), 0);
  EXPECT_TRUE(host_test::Traces().empty());
}

TEST_F(DiskSpace, SizeAcrossVersionsIsZeroAndTracedWhenItFails) {
  std::filesystem::create_directories(root_.path() / "Nerad" / "Ostrafex" / "16");
  // A machine name that does not fit its buffer makes the folder name fail.
  host_test::SetComputerName(std::u16string(100, u'x'));
  for (int level : {0, 5}) {
    voredod::SetTraceLevel("DiskCache", level);
    host_test::ClearCaptured();
    EXPECT_EQ(Bag()->FindDiskCacheSizeAcrossVersions(), 0);
    auto const traces = host_test::Traces();
    if (level == 0) {
      EXPECT_TRUE(traces.empty());
    } else {
      ASSERT_EQ(traces.size(), 1u);
      EXPECT_EQ(traces[0].level, 5);
      EXPECT_EQ(traces[0].category, "DiskCache");
      EXPECT_NE(traces[0].text.find("FindDiskCacheSizeAcrossVersions THREW"), std::string::npos);
    }
  }
}

} // namespace
