// Eight threads mix every cache operation over a real disk cache for a bounded time; at
// quiescent points (threads joined, background disk work drained) the cache's invariants
// must hold: bag and index agree, nothing is left checked out, the disk size is the sum of
// the referenced files, every file in the folder belongs to an item, and every payload
// comes back from disk exactly as it was written. A restart adopts what is left.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <MC_DiskCacheFormat.h>
#include <MC_ModulePrivate.h>
#include <MC_ProcessState.h>

#include "DiskFixture.h"
#include "PlantedFiles.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using mc_test::BytesKey;
using mc_test::BytesOf;
using mc_test::BytesPayload;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kRounds = 4;
// Each round runs this long: long enough for every operation to meet every other, short
// enough for a sanitizer build on two cores.
constexpr std::chrono::milliseconds kRoundLength(700);
constexpr uint64_t kPlentyOfSpace = uint64_t{1} << 40;
// A small limit, so that writes keep evicting older files.
constexpr unsigned kSmallLimitMB = 1;
constexpr uint32_t kIds = 24;
constexpr size_t kGuids = 3;
constexpr uint32_t kLeveledIds = 8;

uint32_t SizeOf(uint32_t id) {
  return 16384u * (1 + id % 4) + 37u * id;
}

// Every find flag set a host uses, read-only and writeable.
constexpr int kFindFlags[] = {0x31, 0x51, 0x11, 0x01, 0x09, 0x03, 0x05, 0x41, 0x10, 0x00, 0x30};

// Every combination of the four check-in flags; removing and purging ones less often, so
// that the cache keeps enough items on disk to fill its limit.
int RandomCheckinFlags(std::mt19937& rng) {
  int flags = static_cast<int>(rng() % 16);
  if (rng() % 4 != 0)
    flags &= ~(MC_CheckinFlag_REMOVE | MC_CheckinFlag_PURGE_MEMORY);
  return flags;
}

// Render times below, around and above what a disk write is worth.
time_duration RandomRenderTime(std::mt19937& rng) {
  static int const kMillis[] = {0, 1, 30, 80};
  return milliseconds(kMillis[rng() % std::size(kMillis)]);
}

// Opens once every thread has arrived, so that all start mixing at the same moment.
class StartLine {
public:
  explicit StartLine(int n) : waiting_(n) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0)
      cv_.notify_all();
    cv_.wait(lock, [this] { return waiting_ <= 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_;
};

// What the threads saw that is wrong; kept short and reported at the quiescent point.
class Faults {
public:
  void Note(std::string const& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++counts_[what] == 1)
      order_.push_back(what);
  }
  std::string Report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream out;
    for (auto const& what : order_)
      out << what << " (x" << counts_.at(what) << ")\n";
    return out.str();
  }
  bool Empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.empty();
  }

private:
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::vector<std::string> order_;
};

class Stress : public mc_test::DiskTest {
protected:
  void SetUp() override {
    DiskTest::SetUp();
    MC_WaitForBackgroundDiskWork(); // the start-up scan
    host_test::SetVolumeFreeSpace(kPlentyOfSpace);
    MC_ResetStatistics();
    Bag()->SetDiskCacheInfo(voredod::Dir(Root()), kSmallLimitMB, kAppVersion);
    for (auto& g : guids_)
      g = voredod::Guid::CreateUnique();
  }

  void RunRound() {
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([this, t, &start] {
        std::mt19937 rng(static_cast<unsigned>(round_ * kThreads + t) * 7919u + 17u);
        start.ArriveAndWait();
        Clock::time_point const end = Clock::now() + kRoundLength;
        while (Clock::now() < end)
          OneOperation(rng);
      });
    for (auto& t : threads)
      t.join();
    ++round_;
    MC_WaitForBackgroundDiskWork();
  }

  // One operation, drawn with these odds (per thousand): find-or-create 515, a writeable
  // check-out of a purged item 40, forced read 100, writeable conversion 70, synchronous
  // write 70, removal 50, FreeUpSomeMemory 30, one-file scan 80, folder scan 20,
  // PurgeAllMemoryCaches 15, resuming the background writes 9, and one in four thousand a
  // purge of the disk cache.
  void OneOperation(std::mt19937& rng) {
    unsigned const dice = rng() % 1000;
    if (dice < 515)
      FindOrCreate(rng);
    else if (dice < 555)
      WriteablePurged(rng);
    else if (dice < 655)
      ForcedRead(rng);
    else if (dice < 725)
      Convert(rng);
    else if (dice < 795)
      WriteRandomItemNow(rng);
    else if (dice < 845)
      Remove(rng);
    else if (dice < 875)
      Bag()->FreeUpSomeMemory(rng() % (1u << 20));
    else if (dice < 955)
      ScanOneFile(rng);
    else if (dice < 975)
      SortDir()->ScanDiskCacheDir();
    else if (dice < 990)
      Bag()->PurgeAllMemoryCaches();
    else if (dice < 999)
      ResumeBackgroundWrites();
    else if (rng() % 4 == 0)
      Bag()->PurgeAllDiskCaches([](int, int) {}, /*alsoOtherVersions=*/false);
  }

  // ---- Operations -----------------------------------------------------------------------

  // The first ids come in three levels, a higher one serving a lower one with other bytes:
  // a file or an item must never serve a request it is not identical to as its own.
  MC_StuffPtr RandomKey(std::mt19937& rng, uint32_t* id = nullptr, uint32_t* level = nullptr) {
    uint32_t const i = rng() % kIds;
    uint32_t const l = i < kLeveledIds ? rng() % 3 : 0;
    if (id)
      *id = i;
    if (level)
      *level = l;
    return BytesKey(guids_[rng() % kGuids], i, SizeOf(i), l);
  }

  // A new item with real bytes for request `id` of the first GUID, in no bag yet.
  MC_StuffPtr Item(uint32_t id, MC_StuffDataPtr payload = nullptr) {
    MC_StuffPtr const stuff(new MC_Stuff(payload ? payload : new BytesPayload(id, SizeOf(id))));
    stuff->SetGuid(guids_[0]);
    return stuff;
  }
  // The same, added to the cache and written to disk.
  MC_StuffPtr ItemOnDisk(uint32_t id) {
    MC_StuffPtr const stuff = Item(id);
    stuff->AddToBagAndSortDir(Bag(), time_duration());
    WriteNow(stuff);
    EXPECT_TRUE(stuff->IsOnDisk());
    return stuff;
  }

  MC_StuffPtr RandomItem(std::mt19937& rng) {
    std::vector<MC_StuffPtr> const items = Bag()->GetItems();
    return items.empty() ? MC_StuffPtr() : items[rng() % items.size()];
  }

  // Checks out a given item; another thread may hold it writeable.
  bool TryCheckout(MC_ScCheckout& receipt, MC_StuffPtr const& stuff, int flags) {
    try {
      return receipt.Checkout(stuff, flags) == 1;
    } catch (int32_t code) {
      if (code != MC_Err_CheckoutConflict)
        faults_.Note("check-out threw " + std::to_string(code));
      return false;
    }
  }

  // A payload the holder sees in memory holds exactly the bytes of its request.
  void Verify(MC_ScCheckout const& receipt, char const* where) {
    MC_StuffDataPtr const data = receipt.GetStuff()->GetDataPtr();
    auto const* bytes = dynamic_cast<BytesPayload const*>(data.get());
    if (bytes && bytes->IsInMemory() && !bytes->HoldsExpectedBytes())
      faults_.Note(std::string(where) + ": payload differs from what was written");
  }

  void FindOrCreate(std::mt19937& rng) {
    uint32_t id, level;
    MC_StuffPtr const key = RandomKey(rng, &id, &level);
    int const flags = kFindFlags[rng() % std::size(kFindFlags)];
    MC_ScCheckout receipt;
    int result;
    try {
      result = receipt.FindAndCheckout(key, flags);
    } catch (int32_t code) {
      // A writeable search may meet an item others hold.
      if (code != MC_Err_CheckoutConflict)
        faults_.Note("find threw " + std::to_string(code));
      return;
    }
    if (result == MC_CheckoutResult_CREATED_NEW_PENDING) {
      // One render in ten fails: the receipt's end resolves the item without a payload.
      if (rng() % 10 != 0)
        receipt.GetStuff()->SetStuffDataFromPendingRender(
            new BytesPayload(id, SizeOf(id), true, level), RandomRenderTime(rng));
    } else if (receipt.DidCheckout() && receipt.IsPendingRender()) {
      receipt.GetStuff()->WaitForPendingCompletion();
    }
    if (!receipt.DidCheckout())
      return;
    Verify(receipt, "find");
    receipt.Checkin(RandomCheckinFlags(rng), RandomRenderTime(rng));
  }

  // Purges an item and checks it out again; one with a disk copy is read back, under the
  // module lock by the check-out or without it through the receipt.
  void ForcedRead(std::mt19937& rng) {
    MC_StuffPtr const stuff = RandomItem(rng);
    if (!stuff)
      return;
    stuff->FreeUpAsMuchAsPossible(true);
    bool const throughReceipt = rng() % 2 == 0;
    MC_ScCheckout receipt;
    int const flags =
        MC_CheckoutFlag_READ_ONLY | (throughReceipt ? MC_CheckoutFlag_ACCEPT_ON_DISK : 0);
    if (!TryCheckout(receipt, stuff, flags))
      return;
    if (throughReceipt)
      receipt.EnsureInMemory();
    if (!receipt.DidCheckout())
      return;
    Verify(receipt, "read");
    receipt.Checkin(RandomCheckinFlags(rng) & ~MC_CheckinFlag_WRITE_TO_DISK_NOW, time_duration());
  }

  // A writeable check-out that accepts an item not in memory (its disk copy is then its
  // only copy): the holder may read it back itself, and the result must never be lost.
  void WriteablePurged(std::mt19937& rng) {
    MC_StuffPtr const stuff = RandomItem(rng);
    if (!stuff)
      return;
    stuff->FreeUpAsMuchAsPossible(true);
    static int const kFlags[] = {0x04, 0x08, 0x0C, 0x06};
    MC_ScCheckout receipt;
    if (!TryCheckout(receipt, stuff, kFlags[rng() % std::size(kFlags)]))
      return;
    if (rng() % 2)
      receipt.EnsureInMemory();
    if (!receipt.DidCheckout())
      return;
    Verify(receipt, "writeable purged");
    receipt.Checkin(RandomCheckinFlags(rng), RandomRenderTime(rng));
  }

  // A read-only check-out turned writeable, then checked in with a render time.
  void Convert(std::mt19937& rng) {
    MC_ScCheckout receipt;
    if (receipt.FindAndCheckout(RandomKey(rng), MC_CheckoutFlag_READ_ONLY) !=
        MC_CheckoutResult_FOUND_EXACT)
      return;
    try {
      receipt.GetStuff()->ConvertToWriteable();
    } catch (int32_t code) {
      if (code != MC_Err_CheckoutConflict)
        faults_.Note("conversion threw " + std::to_string(code));
      return;
    }
    // A writeable check-out is exclusive: nobody else may hold the item now.
    if (receipt.GetStuff()->GetCheckoutCount() != 1)
      faults_.Note("an item converted to writeable is held by another thread too");
    Verify(receipt, "writeable");
    receipt.Checkin(RandomCheckinFlags(rng), RandomRenderTime(rng));
  }

  void WriteRandomItemNow(std::mt19937& rng) {
    MC_StuffPtr const stuff = RandomItem(rng);
    if (!stuff)
      return;
    MC_ScCheckout receipt;
    if (!TryCheckout(receipt, stuff, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_MUST_BE_IN_MEMORY))
      return;
    receipt.Checkin(MC_CheckinFlag_WRITE_TO_DISK_NOW | (rng() % 2 ? MC_CheckinFlag_NO_TOUCH : 0),
                    time_duration());
  }

  // Foreground reads hold background writes back until they have been quiet for a while;
  // this lets the queued writes run now, between the other operations.
  static void ResumeBackgroundWrites() {
    if (voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor())
      exec->Resume();
  }

  void Remove(std::mt19937& rng) {
    if (MC_StuffPtr const stuff = RandomItem(rng))
      stuff->RemoveFromBagAndSortDir();
  }

  void ScanOneFile(std::mt19937& rng) {
    std::vector<voredod::File> files;
    try {
      for (voredod::File const& f : mc_test::FilesBelow(Folder()))
        if (f.GetExtension() == MCp_kDiskCacheExtension)
          files.push_back(f);
    } catch (int32_t) {
      return; // a purge removed a folder under the walk
    }
    if (files.empty())
      return;
    MC_ScanOneDiskCacheFile(files[rng() % files.size()]);
  }

  // ---- Invariants -----------------------------------------------------------------------

  // The bag's disk size is the sum of the sizes of the files its items reference, no two
  // items share a file, and every file in the folder belongs to an item (a leftover
  // temporary file aside).
  static void CheckDiskAccounting() {
    ExpectDiskAccounting(mc_support::FolderCheck::kEveryFileReferenced);
  }

  void CheckInvariants(std::string const& when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(faults_.Empty()) << faults_.Report();
    std::vector<MC_StuffPtr> const items = Bag()->GetItems();

    // Bag and index agree: every item of the bag is indexed and every indexed item is in
    // the bag, once.
    size_t indexed = 0;
    std::set<MC_Stuff const*> inBag;
    for (auto const& stuff : items)
      inBag.insert(stuff.get());
    for (auto const& guid : guids_) {
      for (auto const& stuff : SortDir()->GetGroup(guid)) {
        ++indexed;
        EXPECT_TRUE(inBag.count(stuff.get())) << "an indexed item is not in the bag";
      }
    }
    EXPECT_EQ(indexed, items.size()) << "bag and index disagree";
    EXPECT_EQ(SortDir()->GetItemCount(), items.size());

    // Nothing is left checked out, busy or pending.
    for (auto const& stuff : items) {
      EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
      EXPECT_EQ(stuff->BusyState().load(), MC_Stuff::kIdle);
      EXPECT_FALSE(stuff->IsCheckedOutWriteable());
      EXPECT_FALSE(stuff->IsPendingRender());
      EXPECT_EQ(stuff->GetSortDir(), SortDir());
    }
    CheckDiskAccounting();

    // Every item with a disk copy reads back exactly what was written.
    for (auto const& stuff : items) {
      if (!stuff->IsOnDisk())
        continue;
      stuff->FreeUpAsMuchAsPossible(true);
      MC_ScCheckout receipt;
      ASSERT_EQ(receipt.Checkout(stuff, MC_CheckoutFlag_READ_ONLY), 1) << "a read back failed";
      EXPECT_TRUE(BytesOf(stuff.get())->HoldsExpectedBytes());
    }
  }

  voredod::Guid guids_[kGuids];
  Faults faults_;
  int round_ = 0;
};

TEST_F(Stress, EightThreadsMixingEveryOperationKeepTheInvariants) {
  for (int r = 0; r < kRounds; ++r) {
    RunRound();
    CheckInvariants("after round " + std::to_string(r));
    if (HasFatalFailure())
      return;
  }
  MC_Statistics const stats = MC_GetStatistics();
  EXPECT_GT(stats.disk_writes, 0u);
  EXPECT_GT(stats.disk_reads, 0u);

  // A module life ends with no item alive, and the next one adopts every file left.
  StopModule();
  EXPECT_EQ(MC_GetStuffCount(), 0u);
  MCp_ResetProcessStateForTesting();
  StartModule();
  MC_WaitForBackgroundDiskWork();
  CheckInvariants("after a restart");
}

// The faults the mix found, each pinned down in the order of events that shows it. After
// each, the quiescent invariants hold.

// An item with a disk copy leaves the cache in every way there is: its file goes with it,
// and so does the file's size from the bag's disk size.
TEST_F(Stress, AnItemLeavingTheCacheTakesItsFileAndItsSize) {
  struct Case {
    char const* name;
    std::function<void(MC_StuffPtr const& old, MC_StuffPtr const& successor)> leave;
  };
  Case const cases[] = {
      {"checked in with REMOVE",
       [](MC_StuffPtr const& old, MC_StuffPtr const&) {
         ASSERT_EQ(old->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
         old->Checkin(MC_CheckinFlag_REMOVE, time_duration());
       }},
      {"superseded while idle",
       [](MC_StuffPtr const&, MC_StuffPtr const& successor) {
         successor->AddToBagAndSortDir(Bag(), time_duration());
       }},
      {"superseded while checked out",
       [](MC_StuffPtr const& old, MC_StuffPtr const& successor) {
         MC_ScCheckout held(old, MC_CheckoutFlag_READ_ONLY);
         successor->AddToBagAndSortDir(Bag(), time_duration());
       }},
  };
  for (Case const& c : cases) {
    MC_StuffPtr const old = ItemOnDisk(1);
    MC_StuffPtr const successor = Item(1);
    c.leave(old, successor);
    EXPECT_FALSE(old->GetBag()) << c.name;
    EXPECT_FALSE(old->IsOnDisk()) << c.name;
    CheckInvariants(c.name);
    Bag()->ClearBagAndSortDir();
  }
}

// A writeable check-out takes the item out of the index but keeps its disk copy. A new
// item for the same request neither adopts that file (two items would count it, and the
// one leaving first would delete the other's file) nor writes over it.
TEST_F(Stress, AFileOfAWriteableHeldItemIsNeverSharedWithAnotherItem) {
  MC_StuffPtr const held = ItemOnDisk(2);
  voredod::File const file = held->GetDiskCacheFile();
  ASSERT_EQ(held->Checkout(0), 1);
  EXPECT_TRUE(held->IsOnDisk());
  {
    MC_ScCheckout receipt;
    ASSERT_EQ(receipt.FindAndCheckout(BytesKey(guids_[0], 2, SizeOf(2)), 0x11),
              MC_CheckoutResult_CREATED_NEW_PENDING);
    receipt.GetStuff()->SetStuffDataFromPendingRender(new BytesPayload(2, SizeOf(2)),
                                                      time_duration());
    MC_StuffPtr const twin = receipt.GetStuffPtr();
    voredod::File scanned(file);
    MC_ScanOneDiskCacheFile(scanned);
    EXPECT_FALSE(twin->IsOnDisk()) << "adopted the held item's file";
    receipt.Checkin(MC_CheckinFlag_WRITE_TO_DISK_NOW, time_duration());
    EXPECT_FALSE(twin->IsOnDisk()) << "wrote over the held item's file";
  }
  EXPECT_EQ(held->GetDiskCacheFile().NativePath(), file.NativePath());
  CheckDiskAccounting();
  held->Checkin(0, time_duration()); // back in the index, it supersedes the new item
  CheckInvariants("after the check-in");
}

// A payload whose Write waits at a gate, so that a test can act while a write is under way.
class GatedPayload : public BytesPayload {
public:
  using BytesPayload::BytesPayload;
  void Write(voredod::OByteStream& out) const override {
    entered.set_value();
    release.get_future().wait();
    BytesPayload::Write(out);
  }
  mutable std::promise<void> entered;
  mutable std::promise<void> release;
};

// An item superseded while its background write runs leaves the bag before the file has
// its name. The finished file joins the successor instead of staying behind, uncounted,
// where no eviction would ever find it.
TEST_F(Stress, AFileWrittenForAnItemThatLeftTheCacheJoinsItsSuccessor) {
  boost::intrusive_ptr<GatedPayload> const gated(new GatedPayload(3, SizeOf(3)));
  std::future<void> const writing = gated->entered.get_future();
  MC_StuffPtr const old = Item(3, gated);
  old->AddToBagAndSortDir(Bag(), milliseconds(80)); // worth a background write
  if (writing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    gated->release.set_value();
    FAIL() << "the background write never started";
  }
  MC_StuffPtr const successor = Item(3);
  successor->AddToBagAndSortDir(Bag(), time_duration());
  EXPECT_FALSE(old->GetBag());
  gated->release.set_value();
  MC_WaitForBackgroundDiskWork();
  EXPECT_FALSE(old->IsOnDisk());
  EXPECT_TRUE(successor->IsOnDisk());
  CheckInvariants("after the write");
}

} // namespace
