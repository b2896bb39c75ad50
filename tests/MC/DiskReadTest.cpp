// Reading payloads back from their disk cache files: on check-out, through a receipt, and
// what a damaged, vanished or unreadable file does to the item and the bag.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <Diagnostics.h>
#include <Sync.h>

#include <MC_BackgroundThrottle.h>
#include <MC_DiskThroughput.h>
#include <MC_ModulePrivate.h>

#include "DiskFixture.h"
#include "PlantedFiles.h"
#include "TempDir.h"

namespace {

using mc_test::BytesPayload;
using mc_test::NativeOf;

// A BytesPayload whose next Read can fail in a chosen way, and which counts read attempts
// and the notices that its file was deleted.
class FlakyPayload : public BytesPayload {
public:
  // kCode throws kReadCode. kCodeZero throws an int32_t of zero. kStdException throws a standard
  // exception. kNone lets the read proceed.
  enum class Failure { kNone, kCode, kCodeZero, kStdException };
  static constexpr int32_t kReadCode = -4242;

  using BytesPayload::BytesPayload;
  // Arms a single failure: the next Read consumes it, and later reads succeed unless it is armed
  // again.
  void FailNextRead(Failure how) { failure_ = how; }

  void Read(voredod::IByteStream& in) override {
    ++read_attempts;
    // exchange resets the failure to kNone in the same step that reads it, so an armed failure
    // fires at most once. This holds even when the read runs on another thread.
    switch (failure_.exchange(Failure::kNone)) {
    case Failure::kCode:
      throw kReadCode;
    case Failure::kCodeZero:
      throw int32_t{0};
    case Failure::kStdException:
      throw std::runtime_error("decoder gave up");
    case Failure::kNone:
      break;
    }
    BytesPayload::Read(in);
  }
  // Counts notices of file deletion instead of acting on them, so tests can check how many
  // arrived.
  void YourDiskCacheFileWasDeleted() const override { ++deletion_notices; }

  // Read attempts include failed ones, because the count is raised before any failure is thrown.
  std::atomic<int> read_attempts{0};
  // It is mutable because YourDiskCacheFileWasDeleted is a const override.
  mutable std::atomic<int> deletion_notices{0};

private:
  // Atomic, because the test arms it on one thread while a check-out may read on another.
  std::atomic<Failure> failure_{Failure::kNone};
};

// Its Read takes at least two milliseconds, long enough for the read to be timed: reads
// shorter than a millisecond yield no throughput sample.
class SlowPayload : public FlakyPayload {
public:
  using FlakyPayload::FlakyPayload;
  void Read(voredod::IByteStream& in) override {
    // Sleeping before the read keeps every read at two milliseconds or more, so each one is long
    // enough to be timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    FlakyPayload::Read(in);
  }
};

class DiskRead : public mc_test::DiskTest {
protected:
  void SetUp() override {
    DiskTest::SetUp();
    // The fixture's start-up scan is drained first, so it cannot run during a test and change the
    // bag or the folder.
    DrainDiskJobs(); // the start-up scan of the empty folder
  }
  // A cached item whose payload is on disk only: written, then purged from memory.
  static MC_StuffPtr OnDiskOnly(FlakyPayload* payload) {
    // The payload is passed to the item, which the tests then reach through the raw pointer they
    // kept.
    MC_StuffPtr const stuff(new MC_Stuff(payload));
    stuff->AddToBagAndSortDir(Bag(), Zero());
    WriteNow(stuff);
    EXPECT_TRUE(stuff->IsOnDisk());
    // true asks for as much as possible to be freed. The next line confirms the payload left
    // memory, so a check-out must read the file.
    EXPECT_TRUE(stuff->FreeUpAsMuchAsPossible(true));
    EXPECT_FALSE(stuff->IsInMemory());
    return stuff;
  }
  static FlakyPayload* Flaky(MC_StuffPtr const& stuff) {
    // dynamic_cast yields null when the item's data is not a FlakyPayload.
    return dynamic_cast<FlakyPayload*>(stuff->GetData());
  }
};

TEST_F(DiskRead, ACheckoutReadsThePayloadBackFromItsFile) {
  // Larger than the 2 MiB read buffer, and not a multiple of it.
  constexpr uint32_t kSize = 5 * 1024 * 1024 + 17;
  FlakyPayload* const payload = new FlakyPayload(1, kSize);
  MC_StuffPtr const stuff = OnDiskOnly(payload);
  voredod::File const file = stuff->GetDiskCacheFile();
  // The folder must hold this one file and nothing else before the read.
  ASSERT_EQ(mc_test::FilesBelow(Folder()), std::vector<voredod::File>{file});
  uint64_t const changes = SortDir()->GetLastChangeTime();

  // A check-out of an item that is on disk only must read the file, once.
  ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
  EXPECT_TRUE(payload->HoldsExpectedBytes());
  EXPECT_EQ(payload->read_attempts, 1);
  // Reading the payload in counts as a change to the sort directory.
  EXPECT_GT(SortDir()->GetLastChangeTime(), changes);
  // The file stays with the item, still counted once.
  EXPECT_EQ(stuff->GetDiskCacheFile(), file);
  EXPECT_TRUE(file.Exists());
  // The bag's disk total is still just this file's size. The read neither adds the file again nor
  // drops it.
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), kSize);
  stuff->Checkin(0, Zero());

  // In memory now: the next check-out reads nothing.
  ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
  // The read count stays at 1, showing the second check-out used the copy already in memory.
  EXPECT_EQ(payload->read_attempts, 1);
  stuff->Checkin(0, Zero());
}

TEST_F(DiskRead, AReadRefreshesTheFileTimePausesBackgroundWritesAndTraces) {
  MC_StuffPtr const stuff = OnDiskOnly(new FlakyPayload(2, 4096));
  voredod::File const file = stuff->GetDiskCacheFile();
  // The file is backdated by an hour so the test can see whether the read refreshes its time.
  auto const anHourAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(NativeOf(file), anHourAgo);
  voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor();
  exec->Resume(); // the write above paused it
  // A fixed clock of 500000 ms is what MCp_LastTimePaused must report after the read.
  host_test::SetMilliseconds(500000);
  voredod::SetTraceLevel("MC_Stuff", 10);
  host_test::ClearCaptured();

  ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
  stuff->Checkin(0, Zero());

  // A time later than 59 minutes after the backdated time shows the read set it to roughly now.
  EXPECT_GT(std::filesystem::last_write_time(NativeOf(file)), anHourAgo + std::chrono::minutes(59));
  // The read pauses the background disk executor and records when it did so.
  EXPECT_TRUE(exec->IsPaused());
  EXPECT_EQ(MCp_LastTimePaused(), 500000u);

  std::ostringstream thread;
  thread << voredod::GetCurrentThreadID();
  // Each trace line starts with the calling thread's ID, the category and the level. This shows
  // the read ran on the test's own thread at level 10.
  std::string const prefix = "<" + thread.str() + "> <MC_Stuff> <10> ";
  std::vector<std::string> lines;
  for (host_test::TraceLine const& line : host_test::Traces()) {
    if (line.category != "MC_Stuff")
      continue;
    EXPECT_EQ(line.level, 10);
    lines.push_back(line.text);
  }
  // The four steps must appear in this order: the timestamp refresh sits inside the read's
  // preparation, which sits inside EnsureInMemory.
  EXPECT_EQ(lines, (std::vector<std::string>{prefix + "MC_Stuff::EnsureInMemory pre-prep\n",
                                             prefix + "MC_Stuff::PrepAndRead pre-timestamp\n",
                                             prefix + "MC_Stuff::PrepAndRead post-timestamp\n",
                                             prefix + "MC_Stuff::EnsureInMemory post-prep\n"}));
}

TEST_F(DiskRead, EnsureInMemoryReadsNothingWhenThereIsNothingToRead) {
  FlakyPayload* const resident = new FlakyPayload(3, 1000);
  MC_StuffPtr const inMemory(new MC_Stuff(resident));
  inMemory->AddToBagAndSortDir(Bag(), Zero());
  // The item is both in memory and on disk. EnsureInMemory must succeed without reading the file.
  WriteNow(inMemory); // on disk as well: there is a file it could read
  EXPECT_TRUE(inMemory->EnsureInMemory());
  EXPECT_EQ(resident->read_attempts, 0);

  FlakyPayload* const purged = new FlakyPayload(4, 1000);
  MC_StuffPtr const nowhere(new MC_Stuff(purged));
  nowhere->AddToBagAndSortDir(Bag(), Zero());
  // No file was ever written for this item. After freeing, it has nothing to read, so
  // EnsureInMemory fails with zero read attempts.
  ASSERT_TRUE(nowhere->FreeUpAsMuchAsPossible(true));
  EXPECT_FALSE(nowhere->EnsureInMemory());
  EXPECT_EQ(purged->read_attempts, 0);
}

TEST_F(DiskRead, AFailedReadDeletesTheFileAndTheLookupFails) {
  enum class Damage {
    kTruncated,
    kDeletedBehindTheCachesBack,
    kReadThrows,
    kReadThrowsStd,
    kCannotOpen,
    kDiskFailsTheRead,
    kReplacedByALink,
  };
  struct Case {
    char const* name;
    Damage damage;
  };
  Case const cases[] = {
      {"truncated file", Damage::kTruncated},
      // The file is gone, so its size can't be asked: the size remembered when the item got
      // the file leaves the bag's total.
      {"file deleted behind the cache's back", Damage::kDeletedBehindTheCachesBack},
      {"payload Read throws a code", Damage::kReadThrows},
      {"payload Read throws a standard exception", Damage::kReadThrowsStd},
      {"the file cannot be opened", Damage::kCannotOpen},
      {"the disk fails a read", Damage::kDiskFailsTheRead},
      // Nothing outside the folder is read or timestamped: the link goes, its target stays.
      {"a link at the file's name", Damage::kReplacedByALink},
  };
  mc_test::TempDir const outside;
  constexpr uint32_t kBystanderSize = 3000;
  constexpr uint32_t kSize = 7000;
  // The bystander stays on disk throughout. The bag's total must fall back to its 3000 bytes,
  // showing that each failure removes only the failing item's size.
  MC_StuffPtr const bystander = OnDiskOnly(new FlakyPayload(100, kBystanderSize));
  uint32_t id = 200;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh ID (201, 202, ...) and a fresh item, so no case sees another's state.
    FlakyPayload* const payload = new FlakyPayload(++id, kSize);
    MC_StuffPtr const stuff = OnDiskOnly(payload);
    voredod::File const file = stuff->GetDiskCacheFile();
    // The total before any damage: 3000 + 7000 = 10000.
    ASSERT_EQ(Bag()->GetCurrentDiskCacheSize(), kBystanderSize + kSize);
    switch (c.damage) {
    case Damage::kTruncated:
      // Halving the file to 3500 bytes makes the payload read run out of data.
      std::filesystem::resize_file(NativeOf(file), kSize / 2);
      break;
    case Damage::kDeletedBehindTheCachesBack:
      std::filesystem::remove(NativeOf(file));
      break;
    case Damage::kReadThrows:
      payload->FailNextRead(FlakyPayload::Failure::kCode);
      break;
    case Damage::kReadThrowsStd:
      payload->FailNextRead(FlakyPayload::Failure::kStdException);
      break;
    case Damage::kCannotOpen:
      host_test::FailFileOps({host_test::FileOp::kRead, EACCES, file.FullPath()});
      break;
    case Damage::kDiskFailsTheRead:
      // EIO is set on a read of this file, with skip set to 1 so the first matching operation goes
      // through.
      host_test::FailFileOps({host_test::FileOp::kRead, EIO, file.FullPath(), 1, /*skip=*/1});
      break;
    case Damage::kReplacedByALink:
      // The real file moves outside the folder and is backdated by a day. A link then takes its
      // name, so any timestamp refresh through the link would show on the target.
      std::filesystem::rename(NativeOf(file), outside / "target");
      std::filesystem::last_write_time(outside / "target",
                                       std::filesystem::file_time_type::clock::now() -
                                           std::chrono::hours(24));
      std::filesystem::create_symlink(outside / "target", NativeOf(file));
      break;
    }
    // The target's time is recorded only in the link case. Other cases leave a default value that
    // is never compared.
    auto const targetTime = c.damage == Damage::kReplacedByALink
                                ? std::filesystem::last_write_time(outside / "target")
                                : std::filesystem::file_time_type();

    MC_ScCheckout receipt;
    EXPECT_EQ(receipt.FindAndCheckout(mc_test::BytesKey(stuff->GetGuid(), id, kSize),
                                      MC_CheckoutFlag_READ_ONLY),
              MC_CheckoutResult_FAILED);
    EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
    // Every planted file fault was used up by this lookup.
    EXPECT_EQ(host_test::PendingFileFaults(), 0);
    // In every case the name in the folder is gone, whether it held the file or the link.
    EXPECT_FALSE(file.Exists());
    if (c.damage == Damage::kReplacedByALink) {
      // The link's target keeps all 7000 bytes and its day-old time: it was neither deleted nor
      // refreshed.
      EXPECT_EQ(std::filesystem::file_size(outside / "target"), kSize);
      EXPECT_EQ(std::filesystem::last_write_time(outside / "target"), targetTime);
    }
    EXPECT_FALSE(stuff->IsOnDisk());
    EXPECT_TRUE(stuff->GetDiskCacheFile().IsEmpty());
    EXPECT_FALSE(stuff->IsInMemory());
    // Only the failing item's 7000 bytes leave the total, including when the file was already
    // missing.
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), kBystanderSize);
    EXPECT_EQ(payload->deletion_notices, 1); // told on the main thread
    // The item stays in the cache without data until reclamation drops it.
    EXPECT_EQ(stuff->GetBag(), Bag());

    // Nothing is left to read: another check-out is refused without touching a file.
    int const attempts = payload->read_attempts;
    // The item stays in the bag without data. Check-out returns 0 and the read count does not
    // change.
    EXPECT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 0);
    EXPECT_EQ(payload->read_attempts, attempts);
  }
  EXPECT_TRUE(bystander->IsOnDisk());
  EXPECT_TRUE(bystander->GetDiskCacheFile().Exists());
}

TEST_F(DiskRead, AReadFailingWithCodeZeroKeepsTheFile) {
  FlakyPayload* const payload = new FlakyPayload(5, 2000);
  MC_StuffPtr const stuff = OnDiskOnly(payload);
  voredod::File const file = stuff->GetDiskCacheFile();
  // A failure thrown as code zero is taken differently from one with a nonzero code.
  payload->FailNextRead(FlakyPayload::Failure::kCodeZero);

  // EnsureInMemory fails, yet the file, its place on the item and its 2000 bytes in the total all
  // stay, and no deletion notice is sent.
  EXPECT_FALSE(stuff->EnsureInMemory());
  EXPECT_TRUE(file.Exists());
  EXPECT_EQ(stuff->GetDiskCacheFile(), file);
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 2000);
  EXPECT_EQ(payload->deletion_notices, 0);

  // The failure fired only once, so this check-out reads the kept file successfully.
  ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
  EXPECT_TRUE(payload->HoldsExpectedBytes());
  stuff->Checkin(0, Zero());
}

TEST_F(DiskRead, AReceiptLoadsWhatItCheckedOutOnDiskOrGivesItBack) {
  // Checking out with ACCEPT_ON_DISK grants the receipt without reading the file. The receipt's
  // own EnsureInMemory reads it later.
  constexpr int kOnDisk = MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_ON_DISK;
  FlakyPayload* const intact = new FlakyPayload(6, 3000);
  MC_StuffPtr const good = OnDiskOnly(intact);
  MC_ScCheckout first(good, kOnDisk);
  ASSERT_TRUE(first.DidCheckout());
  EXPECT_FALSE(first.IsInMemory());
  EXPECT_EQ(intact->read_attempts, 0);
  first.EnsureInMemory();
  EXPECT_TRUE(first.DidCheckout());
  EXPECT_TRUE(first.IsInMemory());
  EXPECT_TRUE(intact->HoldsExpectedBytes());

  MC_StuffPtr const bad = OnDiskOnly(new FlakyPayload(7, 3000));
  voredod::File const file = bad->GetDiskCacheFile();
  // Ten bytes is far short of the 3000 the payload expects, so the receipt's read fails.
  std::filesystem::resize_file(NativeOf(file), 10);
  MC_ScCheckout second(bad, kOnDisk);
  ASSERT_TRUE(second.DidCheckout());
  second.EnsureInMemory();
  // On that failure the receipt gives the check-out back, leaving the item's check-out count at
  // zero.
  EXPECT_FALSE(second.DidCheckout());
  EXPECT_EQ(bad->GetCheckoutCount(), 0u);
  EXPECT_FALSE(file.Exists());
  // Only the intact item's 3000 bytes remain in the total. The truncated file was deleted and its
  // size removed.
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 3000);
}

TEST_F(DiskRead, ThreadsCheckingOutTheSameItemReadItsFileOnce) {
  constexpr int kThreads = 8;
  FlakyPayload* const payload = new FlakyPayload(8, 1 << 20);
  MC_StuffPtr const stuff = OnDiskOnly(payload);
  std::promise<void> go;
  // A shared future that all eight threads wait on, so they start the lookup as close to together
  // as possible.
  std::shared_future<void> const started = go.get_future().share();
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      started.wait();
      MC_ScCheckout receipt;
      // Each thread must find the exact 1 MiB item and see its full bytes.
      return receipt.FindAndCheckout(mc_test::BytesKey(stuff->GetGuid(), 8, 1 << 20),
                                     MC_CheckoutFlag_READ_ONLY) == MC_CheckoutResult_FOUND_EXACT &&
             mc_test::BytesOf(receipt.GetStuff())->HoldsExpectedBytes();
    }));
  }
  go.set_value();
  for (auto& result : results)
    EXPECT_TRUE(result.get());
  // A single read served all eight threads.
  EXPECT_EQ(payload->read_attempts, 1);
}

TEST_F(DiskRead, EveryReadFoldsAThroughputSample) {
  // The global estimate and sample count are saved here and restored at the end, so other tests
  // see them unchanged.
  double const estimate = MCp_ThroughputEstimate();
  int64_t const samples = MCp_ThroughputSampleCount();
  // Past the first 20 samples, after which writes no longer count but reads still do.
  MCp_SetThroughputEstimateForTesting(536870912.0, 25);
  // About 2^29 bytes per second at two milliseconds: the estimate barely moves.
  SlowPayload* const payload = new SlowPayload(9, 1 << 20);
  // A SlowPayload, so each 1 MiB read lasts at least two milliseconds and yields a sample.
  MC_StuffPtr const stuff = OnDiskOnly(payload);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    int64_t const before = MCp_ThroughputSampleCount();
    ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
    stuff->Checkin(0, Zero());
    // Each read that goes to disk adds exactly one sample.
    EXPECT_EQ(MCp_ThroughputSampleCount(), before + 1);
    // Freeing the payload after each check-in makes the next check-out read the file again.
    ASSERT_TRUE(stuff->FreeUpAsMuchAsPossible(true));
  }
  MCp_SetThroughputEstimateForTesting(estimate, samples);
}

} // namespace
