// The disk cache write path: which items are written, the background write from end to
// end, failures that leave nothing behind, the misuse reports, concurrent writers, and the
// throughput estimate that decides what is worth writing.
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <MC_BackgroundThrottle.h>
#include <MC_DiskCacheFormat.h>
#include <MC_DiskThroughput.h>
#include <MC_ModulePrivate.h>

#include "DiskFixture.h"
#include "ThrownCode.h"

namespace {

using mc_test::ThrownCode;

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using mc_test::BytesPayload;
using voredod::Dir;
using voredod::File;

constexpr uint64_t kPlentyOfSpace = uint64_t{1} << 40;

std::vector<unsigned char> Contents(File const& file) {
  std::ifstream in(voredod::UTF16to8(file.FullPath()), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

BytesPayload* Payload(MC_StuffPtr const& stuff) {
  return static_cast<BytesPayload*>(stuff->GetDataPtr().get());
}

// A payload that says it is `claimed` bytes large whatever it holds.
class ClaimedSizePayload : public BytesPayload {
public:
  ClaimedSizePayload(uint32_t id, uint32_t claimed) : BytesPayload(id, 16), claimed_(claimed) {}
  uint32_t GetApproximateMemorySize() const override { return claimed_; }

private:
  uint32_t claimed_;
};

class DiskWrite : public mc_test::DiskTest {
protected:
  void SetUp() override {
    DiskTest::SetUp();
    DrainDiskJobs(); // the start-up scan
    host_test::SetVolumeFreeSpace(kPlentyOfSpace);
  }
  static MC_StuffPtr AddRendered(MC_StuffData* payload, time_duration const& render) {
    MC_StuffPtr const stuff(new MC_Stuff(payload));
    stuff->AddToBagAndSortDir(Bag(), render);
    return stuff;
  }
  // Where the writer puts the item's file, worked out from its fields.
  static File ExpectedFile(MC_StuffPtr const& stuff) {
    MCp_DiskCacheName name;
    name.guid = stuff->GetGuid();
    name.matchname = stuff->GetDataPtr()->GetSubclassMatchname();
    name.version = Bag()->GetAppVersion();
    stuff->GetDataPtr()->GetHeader(name.header);
    std::u16string const text = name.Format();
    return File(Dir(Folder(), MCp_DiskCacheSubfolderName(text)), text);
  }
  static File TemporaryFile(MC_StuffPtr const& stuff) {
    File const file = ExpectedFile(stuff);
    return File(file.GetDir(), file.GetName() + u".tmp");
  }
  // The item was left as it was before a write that did not happen.
  static void ExpectNotWritten(MC_StuffPtr const& stuff) {
    EXPECT_FALSE(stuff->IsOnDisk());
    EXPECT_FALSE(ExpectedFile(stuff).Exists());
    EXPECT_FALSE(TemporaryFile(stuff).Exists());
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
    EXPECT_EQ(stuff->BusyState().load(), MC_Stuff::kIdle);
    EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
    EXPECT_TRUE(stuff->IsInMemory());
  }
  static void Resume() { MCp_AsyncDiskExecutor()->Resume(); }
};

// ---- Which items are written -----------------------------------------------------------

TEST_F(DiskWrite, BackgroundWriteOfARenderedItemFromEndToEnd) {
  constexpr uint32_t kSize = 300000;
  MC_StuffPtr key(new MC_Stuff(new BytesPayload(5, kSize, /*filled=*/false)));
  key->SetGuid(voredod::Guid::CreateUnique());
  MCp_AsyncDiskExecutor()->Pause(); // hold the write back until the render is checked in
  MC_StuffPtr stuff;
  {
    MC_ScCheckout receipt;
    ASSERT_EQ(
        receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING),
        MC_CheckoutResult_CREATED_NEW_PENDING);
    stuff = receipt.GetStuffPtr();
    stuff->SetStuffDataFromPendingRender(new BytesPayload(5, kSize), seconds(1));
  }
  boost::posix_time::ptime const lastUse = stuff->GetLastUseTime();
  uint64_t const changes = SortDir()->GetLastChangeTime();
  EXPECT_FALSE(stuff->IsOnDisk());
  Resume();
  DrainDiskJobs();

  ASSERT_TRUE(stuff->IsOnDisk());
  File const file = ExpectedFile(stuff);
  EXPECT_EQ(stuff->GetDiskCacheFile(), file);
  EXPECT_EQ(Contents(file), BytesPayload::Expected(5, kSize));
  EXPECT_FALSE(TemporaryFile(stuff).Exists());
  EXPECT_EQ(FilesOnDisk().size(), 1u);
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), kSize);
  EXPECT_EQ(SortDir()->GetLastChangeTime(), changes + 1);
  EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
  EXPECT_EQ(stuff->GetLastUseTime(), lastUse) << "checked in without touching";
  EXPECT_EQ(stuff->BusyState().load(), MC_Stuff::kIdle);
  EXPECT_EQ(Payload(stuff)->writes.load(), 1);
  EXPECT_TRUE(host_test::Verifications().empty());
}

// Looks at the files while it writes, and takes at least 2 ms, as on a slow disk, so that
// the write is long enough to be measured.
class WatchedPayload : public BytesPayload {
public:
  using BytesPayload::BytesPayload;
  void Write(voredod::OByteStream& out) const override {
    if (watch)
      watch();
    BytesPayload::Write(out);
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  std::function<void()> watch;
};

// The bytes go to the temporary name and the final name appears only after them; the
// measured write refines the estimate during the first 20 samples only.
TEST_F(DiskWrite, BytesGoThroughTheTemporaryFileAndEarlyWritesFeedTheEstimate) {
  double const kStart = 536870912.0;
  uint32_t id = 0;
  for (int64_t samplesBefore : {0, 19, 20}) {
    SCOPED_TRACE(samplesBefore);
    MCp_SetThroughputEstimateForTesting(kStart, samplesBefore);
    auto* payload = new WatchedPayload(++id, 100000);
    MC_StuffPtr const stuff(new MC_Stuff(payload));
    bool temporarySeen = false, finalSeen = true;
    payload->watch = [&] {
      temporarySeen = TemporaryFile(stuff).Exists();
      finalSeen = ExpectedFile(stuff).Exists();
    };
    stuff->AddToBagAndSortDir(Bag(), seconds(1));
    DrainDiskJobs();
    ASSERT_TRUE(stuff->IsOnDisk());
    EXPECT_TRUE(temporarySeen);
    EXPECT_FALSE(finalSeen);
    bool const folded = samplesBefore < 20;
    EXPECT_EQ(MCp_ThroughputSampleCount(), samplesBefore + (folded ? 1 : 0));
    EXPECT_EQ(MCp_ThroughputEstimate() < kStart, folded); // 100000 bytes in 2 ms or more
    stuff->DeleteDiskCacheFile();
    stuff->RemoveFromBagAndSortDir();
  }
}

// MaybeWriteToDisk queues a write only for an item that is worth it, in memory, not on
// disk yet, disk-cacheable, in a bag whose disk cache is on.
TEST_F(DiskWrite, MaybeWriteToDiskQueuesOnlyQualifyingItems) {
  enum Prep { kNone, kDisabled, kNoDiskCache, kPurged, kOnDisk, kShortRender, kNoBag };
  struct Case {
    Prep prep;
    int writes; // payload writes after the call (1 for kOnDisk: the earlier one)
  };
  Case const cases[] = {{kNone, 1},   {kDisabled, 0},    {kNoDiskCache, 0}, {kPurged, 0},
                        {kOnDisk, 1}, {kShortRender, 0}, {kNoBag, 0}};
  uint32_t id = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.prep);
    auto* payload = new BytesPayload(++id, 20000);
    MC_StuffPtr const stuff =
        c.prep == kNoBag ? MC_StuffPtr(new MC_Stuff(payload)) : AddRendered(payload, Zero());
    time_duration render = seconds(1);
    switch (c.prep) {
    case kDisabled:
      Bag()->EnableDiskCache(false);
      break;
    case kNoDiskCache:
      payload->SetNoDiskCache();
      break;
    case kPurged:
      payload->PurgeIfPossible();
      break;
    case kOnDisk:
      stuff->MaybeWriteToDisk(render);
      DrainDiskJobs();
      ASSERT_TRUE(stuff->IsOnDisk());
      break;
    case kShortRender:
      render = microseconds(999);
      break;
    default:
      break;
    }
    stuff->MaybeWriteToDisk(render);
    DrainDiskJobs();
    EXPECT_EQ(payload->writes.load(), c.writes);
    EXPECT_EQ(stuff->IsOnDisk(), c.writes == 1);
    Bag()->EnableDiskCache(true);
    stuff->DeleteDiskCacheFile();
    stuff->RemoveFromBagAndSortDir();
  }
}

// The worth rule at its edges, through the whole trigger: with the start estimate of 2^29
// bytes per second, the render must take longer than the read back would (at least 1 ms),
// and renders under 1 ms are never written.
TEST_F(DiskWrite, WorthRuleBoundariesDecideTheWrite) {
  Bag()->SetDiskCacheInfo(Dir(Root()), 1024, kAppVersion); // room for 512 MiB claims
  struct Case {
    uint32_t claimed;
    time_duration render;
    bool written;
  };
  Case const cases[] = {
      {0, microseconds(999), false},
      {0, milliseconds(1), false},
      {0, milliseconds(2), true},
      {1u << 29, milliseconds(1000), false},
      {1u << 29, microseconds(1000999), false}, // whole milliseconds only
      {1u << 29, milliseconds(1001), true},
      {1u << 26, milliseconds(125), false},
      {1u << 26, milliseconds(126), true},
      {1u << 10, microseconds(999), false},
  };
  uint32_t id = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.claimed << " bytes in " << c.render.total_microseconds() << " us");
    MCp_SetThroughputEstimateForTesting();
    MC_StuffPtr const stuff(new MC_Stuff(new ClaimedSizePayload(++id, c.claimed)));
    EXPECT_EQ(stuff->WorthWritingToDiskCache(c.render), c.written);
    stuff->AddToBagAndSortDir(Bag(), c.render);
    DrainDiskJobs();
    EXPECT_EQ(stuff->IsOnDisk(), c.written);
    stuff->DeleteDiskCacheFile();
    stuff->RemoveFromBagAndSortDir();
  }
}

// A check-in queues a write only after a writeable check-out (and not when the item is
// removed or purged); a synchronous check-in writes on the caller's thread at once and
// pauses background writes.
TEST_F(DiskWrite, CheckinWritesAfterWriteableCheckoutsOrAtOnceWhenAsked) {
  struct Case {
    int checkout;
    int checkin;
    time_duration render;
    bool written;
  };
  int const kNow = MC_CheckinFlag_WRITE_TO_DISK_NOW;
  Case const cases[] = {
      {0, 0, seconds(1), true},
      {0, 0, Zero(), false},
      {MC_CheckoutFlag_READ_ONLY, 0, seconds(1), false},
      {0, MC_CheckinFlag_PURGE_MEMORY, seconds(1), false},
      {0, MC_CheckinFlag_REMOVE, seconds(1), false},
      {MC_CheckoutFlag_READ_ONLY, kNow, Zero(), true},
      {0, kNow, Zero(), true},
      {MC_CheckoutFlag_READ_ONLY, kNow | MC_CheckinFlag_PURGE_MEMORY, Zero(), false},
  };
  host_test::SetMilliseconds(50000); // holds background writes paused once paused
  uint32_t id = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "checkout " << c.checkout << " checkin " << c.checkin);
    Resume();
    MC_StuffPtr const stuff = AddRendered(new BytesPayload(++id, 10000), Zero());
    ASSERT_EQ(stuff->Checkout(c.checkout), 1);
    host_test::AdvanceMilliseconds(10);
    stuff->Checkin(c.checkin, c.render);
    bool const now = (c.checkin & kNow) && c.written;
    // A synchronous write is done when the check-in returns; it pauses background work.
    EXPECT_EQ(stuff->IsOnDisk(), now);
    EXPECT_EQ(MCp_AsyncDiskExecutor()->IsPaused(), now);
    if (now) {
      EXPECT_EQ(MCp_LastTimePaused(), 50000u + 10 * id);
    }
    Resume();
    DrainDiskJobs();
    EXPECT_EQ(stuff->IsOnDisk(), c.written);
    EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
    stuff->DeleteDiskCacheFile();
    stuff->RemoveFromBagAndSortDir();
  }
}

TEST_F(DiskWrite, NoRoomOnDiskSkipsTheWriteSilently) {
  struct Case {
    unsigned limit_mb;
    uint64_t volume_free;
  };
  uint64_t const kReserve = uint64_t{10} << 30;
  Case const cases[] = {{0, kPlentyOfSpace}, {kLimitMB, kReserve + 5000}};
  uint32_t id = 0;
  for (Case const& c : cases) {
    Bag()->SetDiskCacheInfo(Dir(Root()), c.limit_mb, kAppVersion);
    host_test::SetVolumeFreeSpace(c.volume_free);
    MC_StuffPtr const stuff = AddRendered(new BytesPayload(++id, 10000), seconds(1));
    DrainDiskJobs();
    ExpectNotWritten(stuff);
    EXPECT_EQ(Payload(stuff)->writes.load(), 0);
    EXPECT_TRUE(host_test::Verifications().empty());
    EXPECT_TRUE(host_test::ErrorReports().empty());
    stuff->RemoveFromBagAndSortDir();
  }
}

// ---- Failures leave nothing behind -----------------------------------------------------

// Writes some bytes, then fails the way it was told to, once.
class FailingPayload : public BytesPayload {
public:
  enum Mode { kIntCode, kStdException };
  FailingPayload(uint32_t id, uint32_t size, Mode mode) : BytesPayload(id, size), mode_(mode) {}
  void Write(voredod::OByteStream& out) const override {
    if (failed_.exchange(true))
      return BytesPayload::Write(out);
    std::vector<unsigned char> const part(3000, 0xAB);
    out.Write(part.data(), part.size());
    if (mode_ == kIntCode)
      throw int32_t{-36};
    throw std::runtime_error("payload write failed");
  }

private:
  Mode mode_;
  mutable std::atomic<bool> failed_{false};
};

class LongHeaderPayload : public BytesPayload {
public:
  using BytesPayload::BytesPayload;
  void GetHeader(Header& header) const override { header.assign(300, 0x41); }
};

TEST_F(DiskWrite, FailedWriteLeavesNoFileAndTheItemUnwritten) {
  enum Failure { kWriteThrowsCode, kWriteThrowsStd, kSubfolderIsAFile, kNameTooLong };
  struct Case {
    Failure failure;
    size_t quiet_reports; // a standard exception is reported, quietly
    bool later_write_works;
  };
  Case const cases[] = {{kWriteThrowsCode, 0, true},
                        {kWriteThrowsStd, 1, true},
                        {kSubfolderIsAFile, 0, true},
                        {kNameTooLong, 0, false}};
  uint32_t id = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.failure);
    host_test::ClearCaptured();
    ++id;
    MC_StuffData* payload = nullptr;
    switch (c.failure) {
    case kWriteThrowsCode:
      payload = new FailingPayload(id, 50000, FailingPayload::kIntCode);
      break;
    case kWriteThrowsStd:
      payload = new FailingPayload(id, 50000, FailingPayload::kStdException);
      break;
    case kSubfolderIsAFile:
    case kNameTooLong:
      payload = c.failure == kNameTooLong ? new LongHeaderPayload(id, 50000)
                                          : new BytesPayload(id, 50000);
      break;
    }
    MC_StuffPtr const stuff = AddRendered(payload, Zero());
    File const blocker(Folder(), MCp_DiskCacheSubfolderName(ExpectedFile(stuff).GetName()));
    if (c.failure == kSubfolderIsAFile) {
      // An earlier case's failed write may have made this subfolder (the names are spread
      // over subfolders by their random GUIDs); it holds no file, so it goes for the blocker.
      ::rmdir(voredod::UTF16to8(blocker.FullPath()).c_str());
      blocker.Create();
    }

    WriteNow(stuff);
    Resume();
    ExpectNotWritten(stuff);
    EXPECT_EQ(FilesOnDisk().size(), c.failure == kSubfolderIsAFile ? 1u : 0u);
    auto const reports = host_test::ErrorReports();
    ASSERT_EQ(reports.size(), c.quiet_reports);
    for (auto const& report : reports)
      EXPECT_TRUE(report.quiet);
    EXPECT_TRUE(host_test::Verifications().empty());

    // Nothing lingers that would block the next write.
    blocker.Delete();
    WriteNow(stuff);
    Resume();
    EXPECT_EQ(stuff->IsOnDisk(), c.later_write_works);
    stuff->DeleteDiskCacheFile();
    stuff->RemoveFromBagAndSortDir();
  }
}

TEST_F(DiskWrite, LeftoverTemporaryFileBlocksTheWrite) {
  MC_StuffPtr const stuff = AddBytes(1, 20000);
  File const temporary = TemporaryFile(stuff);
  temporary.GetDir().Create();
  { std::ofstream(voredod::UTF16to8(temporary.FullPath())) << "left by a crash"; }

  WriteNow(stuff);
  EXPECT_FALSE(stuff->IsOnDisk());
  EXPECT_FALSE(ExpectedFile(stuff).Exists());
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
  EXPECT_EQ(stuff->BusyState().load(), MC_Stuff::kIdle);
  EXPECT_EQ(Payload(stuff)->writes.load(), 0);
  std::vector<unsigned char> const leftover = Contents(temporary);
  EXPECT_EQ(std::string(leftover.begin(), leftover.end()), "left by a crash");

  temporary.Delete();
  WriteNow(stuff);
  EXPECT_TRUE(stuff->IsOnDisk());
  Resume();
}

// ---- Misuse ----------------------------------------------------------------------------

TEST_F(DiskWrite, PrepAndWriteReportsMisuseInOrderAndReturns) {
  enum Lack { kData, kDiskCacheable, kBag, kGuid };
  struct Case {
    Lack first_lack; // this and everything after it is missing
    char const* message;
  };
  Case const cases[] = {
      {kData, "PrepAndWrite() called on stuff with no data"},
      {kDiskCacheable, "PrepAndWrite() called on non-diskcacheable stuff"},
      {kBag, "PrepAndWrite() called with NULL bag"},
      {kGuid, "Passed invalid GUID"},
  };
  for (Case const& c : cases) {
    host_test::ClearCaptured();
    auto* payload = c.first_lack == kData ? nullptr : new BytesPayload(1, 1000);
    if (payload && c.first_lack <= kDiskCacheable)
      payload->SetNoDiskCache();
    MC_StuffPtr const stuff(new MC_Stuff(payload));
    stuff->SetGuid(voredod::Guid()); // all zeros
    boost::shared_ptr<MC_Bag> const bag = c.first_lack <= kBag ? nullptr : Bag();
    EXPECT_EQ(ThrownCode([&] { stuff->PrepAndWrite(bag); }), 0);
    auto const verifications = host_test::Verifications();
    ASSERT_EQ(verifications.size(), 1u);
    EXPECT_EQ(verifications[0].message, c.message);
    EXPECT_FALSE(stuff->IsOnDisk());
    EXPECT_EQ(stuff->BusyState().load(), MC_Stuff::kIdle);
  }
  EXPECT_TRUE(FilesOnDisk().empty());
}

TEST_F(DiskWrite, WriteToDiskAsyncOfAnIndexedItemWithoutPayloadIsMisuse) {
  // Outside any sort directory the job has nothing to do, payload or not.
  MC_StuffPtr const loose(new MC_Stuff(nullptr));
  EXPECT_EQ(ThrownCode([&] { MC_Stuff::WriteToDiskAsync(loose); }), 0);
  EXPECT_TRUE(host_test::Verifications().empty());

  MC_StuffPtr const pending = AddRendered(nullptr, Zero());
  EXPECT_EQ(ThrownCode([&] { MC_Stuff::WriteToDiskAsync(pending); }), MC_Err_VerificationFailed);
  auto const verifications = host_test::Verifications();
  ASSERT_EQ(verifications.size(), 1u);
  EXPECT_EQ(verifications[0].message, "WriteToDiskAsync() called on stuff with no data");
  EXPECT_EQ(pending->GetCheckoutCount(), 0u);
  pending->SetStuffDataFromPendingRender(nullptr, Zero());
}

// ---- Concurrent writers ----------------------------------------------------------------

TEST_F(DiskWrite, ConcurrentWritesOfOneItemWriteItOnce) {
  constexpr uint32_t kSize = 2000000;
  for (int round = 0; round < 5; ++round) {
    MC_StuffPtr const stuff = AddBytes(round, kSize);
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
      writers.emplace_back([&] {
        bool const held = stuff->Checkout(MC_CheckoutFlag_READ_ONLY) == 1;
        EXPECT_TRUE(held);
        for (++ready; ready.load() < 4;)
          std::this_thread::yield();
        if (held)
          stuff->Checkin(MC_CheckinFlag_WRITE_TO_DISK_NOW | MC_CheckinFlag_NO_TOUCH, Zero());
      });
    for (std::thread& t : writers)
      t.join();
    Resume();
    EXPECT_TRUE(stuff->IsOnDisk());
    EXPECT_EQ(Payload(stuff)->writes.load(), 1);
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), kSize);
    EXPECT_EQ(FilesOnDisk().size(), 1u);
    EXPECT_EQ(stuff->BusyState().load(), MC_Stuff::kIdle);
    stuff->DeleteDiskCacheFile();
    stuff->RemoveFromBagAndSortDir();
  }
}

// Holds every Write until the test opens it, counting how many wait at once.
class GatedWrites {
public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    most_ = std::max(most_, ++inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
  }
  void WaitUntilInside(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Most() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0, most_ = 0;
  bool open_ = false;
};

class GatedPayload : public BytesPayload {
public:
  GatedPayload(uint32_t id, GatedWrites& gate) : BytesPayload(id, 5000), gate_(gate) {}
  void Write(voredod::OByteStream& out) const override {
    gate_.Enter();
    BytesPayload::Write(out);
  }

private:
  GatedWrites& gate_;
};

TEST_F(DiskWrite, BackgroundWritesRunTwoAtATime) {
  GatedWrites gate;
  std::vector<MC_StuffPtr> items;
  for (uint32_t i = 0; i < 5; ++i)
    items.push_back(AddRendered(new GatedPayload(i, gate), seconds(1)));
  gate.WaitUntilInside(2);
  gate.Open();
  DrainDiskJobs();
  EXPECT_EQ(gate.Most(), 2);
  for (MC_StuffPtr const& stuff : items)
    EXPECT_TRUE(stuff->IsOnDisk());
}

// The limit changes (and the cache shrinks) on another thread while items are written:
// the running size always matches the files that are there.
TEST_F(DiskWrite, ShrinkingWhileWritingKeepsTheSizeTrue) {
  constexpr int kItems = 40;
  constexpr uint32_t kSize = 100000;
  std::atomic<bool> writing{true};
  std::thread resizer([&] {
    for (unsigned limit = 1; writing.load(); limit = limit == 1 ? 3 : 1)
      Bag()->SetDiskCacheInfo(Dir(Root()), limit, kAppVersion);
  });
  std::vector<MC_StuffPtr> items;
  for (int i = 0; i < kItems; ++i)
    items.push_back(AddRendered(new BytesPayload(i, kSize), seconds(1)));
  DrainDiskJobs();
  writing = false;
  resizer.join();

  int64_t onDisk = 0;
  for (MC_StuffPtr const& stuff : items) {
    File const file = stuff->GetDiskCacheFile();
    EXPECT_EQ(stuff->IsOnDisk(), file.Exists());
    onDisk += stuff->IsOnDisk() ? kSize : 0;
  }
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), onDisk);
  EXPECT_EQ(static_cast<int64_t>(FilesOnDisk().size()) * kSize, onDisk);
  EXPECT_LE(onDisk, 3 * (int64_t{1} << 20));
}

// A scan that meets a file just renamed by its writer may give it to the item first; the
// file is still counted once and no second item appears for it.
TEST_F(DiskWrite, WritesRacingFolderScansCountEachFileOnce) {
  constexpr int kItems = 24;
  constexpr uint32_t kSize = 30000;
  std::atomic<bool> writing{true};
  std::thread scanner([&] {
    while (writing.load())
      SortDir()->ScanDiskCacheDir();
  });
  std::vector<MC_StuffPtr> items;
  for (int i = 0; i < kItems; ++i)
    items.push_back(AddRendered(new BytesPayload(i, kSize), seconds(1)));
  DrainDiskJobs();
  writing = false;
  scanner.join();

  for (MC_StuffPtr const& stuff : items) {
    EXPECT_TRUE(stuff->IsOnDisk());
    EXPECT_EQ(Payload(stuff)->writes.load(), 1);
  }
  EXPECT_EQ(Bag()->GetItemCount(), size_t{kItems});
  EXPECT_EQ(FilesOnDisk().size(), size_t{kItems});
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), int64_t{kItems} * kSize);
}

// ---- Throughput estimate ---------------------------------------------------------------

TEST(DiskThroughput, SamplesFoldIntoTheAverageUnlessTooFastTooShortOrLateWrites) {
  double const kStart = 536870912.0;
  struct Case {
    int64_t samples_before;
    uint64_t bytes;
    int64_t micros;
    bool is_write;
    bool folded;
  };
  Case const cases[] = {
      {0, 1u << 20, 999, false, false},              // under a millisecond counts as no time
      {0, 1u << 20, 1999, false, true},              // 1 ms: 2^30 bytes per second
      {0, uint64_t{1} << 31, 1000000, false, false}, // at the exclusion threshold
      {0, (uint64_t{1} << 31) - 1, 1000000, false, true},
      {19, 1u << 20, 1000, true, true},  // writes count during the first 20 samples
      {20, 1u << 20, 1000, true, false}, // and not after
      {20, 1u << 20, 1000, false, true}, // reads always count
      {500, 1u << 20, 1000, false, true},
      {0, 1u << 20, -5000, false, false}, // a clock that stepped back
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes in " << c.micros << " us after "
                                    << c.samples_before << (c.is_write ? " (write)" : " (read)"));
    MCp_SetThroughputEstimateForTesting(kStart, c.samples_before);
    MCp_FoldThroughputSample(c.bytes, c.micros, c.is_write);
    double const seconds = static_cast<double>(c.micros / 1000) / 1000.0;
    double const expected = c.folded ? 0.9 * kStart + 0.1 * (double(c.bytes) / seconds) : kStart;
    EXPECT_DOUBLE_EQ(MCp_ThroughputEstimate(), expected);
    EXPECT_EQ(MCp_ThroughputSampleCount(), c.samples_before + (c.folded ? 1 : 0));
  }
  MCp_SetThroughputEstimateForTesting();
}

TEST(DiskThroughput, ConcurrentSamplesAreNeitherLostNorTakenPastTheWriteLimit) {
  constexpr int kThreads = 8;
  for (bool isWrite : {true, false}) {
    MCp_SetThroughputEstimateForTesting();
    int const perThread = isWrite ? 10 : 2000;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (++ready; ready.load() < kThreads;)
          std::this_thread::yield();
        for (int i = 0; i < perThread; ++i)
          MCp_FoldThroughputSample(1u << 26, 125000, isWrite); // 2^29 bytes per second
      });
    for (std::thread& t : threads)
      t.join();
    EXPECT_EQ(MCp_ThroughputSampleCount(), isWrite ? 20 : kThreads * perThread);
    // Every sample was 2^29 bytes per second, the start value: the average stays there.
    EXPECT_NEAR(MCp_ThroughputEstimate(), 536870912.0, 1.0);
  }
  MCp_SetThroughputEstimateForTesting();
}

} // namespace
