// Every render worth writing reaches the disk before its memory goes. Foreground reads
// hold background writes back for at most one check period; FreeUpSomeMemory writes a
// render still waiting for its write and then purges it, instead of dropping it, and the
// media manager holds it back while the writer catches up. Only renders that cannot be written (no
// room, the disk cache turned off) leave the cache unwritten, and they are counted.
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <MC_BackgroundThrottle.h>
#include <MC_DiskTier.h>
#include <MC_MediaMapImpl.h>
#include <MC_ModulePrivate.h>
#include <MediaManager.h>

#include "DiskFixture.h"

namespace {

using boost::posix_time::seconds;
using mc_test::BytesPayload;

constexpr uint32_t kFrameBytes = 100000;

class RenderOnce : public mc_test::DiskTest {
protected:
  void SetUp() override {
    DiskTest::SetUp();
    DrainDiskJobs(); // the start-up scan
    host_test::SetMilliseconds(100000);
    // A still memory figure: what FreeUpSomeMemory frees is the payloads' sizes alone.
    host_test::SetMemoryStat(int64_t{1} << 30);
    MC_ResetStatistics();
  }
  void TearDown() override {
    RV::SetMediaManagerBudget(std::nullopt);
    Exec()->Resume();
    DiskTest::TearDown();
  }
  static voredod::AsyncExecutorPtr Exec() { return MCp_AsyncDiskExecutor(); }
  // Renders worth writing, added while a foreground read holds background writes back.
  static std::vector<MC_StuffPtr> HeldRenders(uint32_t n) {
    MC_DeprioritizeBackgroundWrites();
    EXPECT_TRUE(Exec()->IsPaused());
    std::vector<MC_StuffPtr> renders;
    for (uint32_t id = 1; id <= n; ++id) {
      MC_StuffPtr const stuff(new MC_Stuff(new BytesPayload(id, kFrameBytes)));
      stuff->AddToBagAndSortDir(Bag(), seconds(1));
      EXPECT_TRUE(MCp_DiskCache::AwaitsWrite(*stuff));
      renders.push_back(stuff);
    }
    return renders;
  }
  static bool InBagAfterDrain(MC_StuffPtr const& stuff) {
    DrainDiskJobs();
    for (MC_StuffPtr const& item : Bag()->GetItems())
      if (item == stuff)
        return true;
    return false;
  }
  static unsigned CountOnDisk(std::vector<MC_StuffPtr> const& renders) {
    unsigned n = 0;
    for (MC_StuffPtr const& stuff : renders)
      n += stuff->IsOnDisk() ? 1 : 0;
    return n;
  }
  static unsigned CountInMemory(std::vector<MC_StuffPtr> const& renders) {
    unsigned n = 0;
    for (MC_StuffPtr const& stuff : renders)
      n += stuff->IsInMemory() ? 1 : 0;
    return n;
  }
};

// Reads go on every half second; a write queued behind them gets its turn at the first
// check, a second after the pause, not three seconds after the last read. Draining, the
// writer ignores the reads until it has caught up; then reads pause it again.
TEST_F(RenderOnce, ContinuousReadsHoldWritesBackForOneCheckPeriodAtMost) {
  std::vector<MC_StuffPtr> const renders = HeldRenders(1);
  for (uint64_t t = 500; t <= 1000; t += 500) {
    host_test::AdvanceMilliseconds(500);
    MC_DeprioritizeBackgroundWrites();
  }
  MCp_MaybeReallowBackgroundWrites(); // the check, one period after the first pause
  EXPECT_TRUE(MCp_DrainingBackgroundWrites());
  EXPECT_FALSE(Exec()->IsPaused());
  MC_DeprioritizeBackgroundWrites(); // a read while the writer drains does not pause it
  EXPECT_FALSE(Exec()->IsPaused());
  Exec()->Flush();
  EXPECT_EQ(CountOnDisk(renders), 1u);
  EXPECT_FALSE(MCp_DrainingBackgroundWrites()) << "no write waits: draining ends";
  MC_DeprioritizeBackgroundWrites();
  EXPECT_TRUE(Exec()->IsPaused()) << "reads pause the writer again once it has caught up";
}

// A budget smaller than the renders in flight: FreeUpSomeMemory writes each render held back
// by the reads and purges it. Nothing is dropped; every render can be read back.
TEST_F(RenderOnce, FreeUpSomeMemoryWritesHeldRendersBeforePurgingThem) {
  std::vector<MC_StuffPtr> const renders = HeldRenders(6);
  EXPECT_EQ(Bag()->FreeUpSomeMemory(4 * kFrameBytes), 1);
  EXPECT_GE(CountOnDisk(renders), 4u);
  for (MC_StuffPtr const& stuff : renders)
    EXPECT_TRUE(stuff->IsOnDisk() || stuff->IsInMemory()) << "a render was dropped";
  MC_Statistics const s = MC_GetStatistics();
  EXPECT_EQ(s.renders_dropped_unwritten, 0u);
  EXPECT_GT(s.disk_writes_brought_forward, 0u);
  EXPECT_EQ(CountInMemory(renders), 2u) << "the two most recent are kept";
  EXPECT_TRUE(renders[4]->IsInMemory() && renders[5]->IsInMemory());
  EXPECT_EQ(Bag()->GetItemCount(), renders.size());
  DrainDiskJobs();
  EXPECT_EQ(CountOnDisk(renders), renders.size());
  ExpectDiskSizeIsTheReferencedFiles();
}

// Renders that cannot be written leave the cache as before, counted, and nothing waits for
// a write that will never come: with no room on the volume, and with the disk cache off.
TEST_F(RenderOnce, RendersThatCannotBeWrittenAreDroppedAndCounted) {
  struct Case {
    char const* name;
    void (*block)();
  };
  Case const cases[] = {
      {"volume full", [] { host_test::SetVolumeFreeSpace(0); }},
      {"disk cache off", [] { Bag()->EnableDiskCache(false); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    MC_ResetStatistics();
    std::vector<MC_StuffPtr> const renders = HeldRenders(3);
    c.block();
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(Bag()->FreeUpSomeMemory(3 * kFrameBytes), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(CountOnDisk(renders), 0u);
    EXPECT_EQ(CountInMemory(renders), 0u);
    EXPECT_EQ(Bag()->GetItemCount(), 0u);
    EXPECT_EQ(MC_GetStatistics().renders_dropped_unwritten, 3u);
    EXPECT_EQ(MC_GetStatistics().disk_writes_brought_forward, 0u) << "writes that never happened";
    host_test::SetVolumeFreeSpace(std::nullopt);
    Bag()->EnableDiskCache(true);
    DrainDiskJobs();
  }
}

// A checked-out render is left alone, whatever it waits for; its write goes on afterwards.
TEST_F(RenderOnce, FreeUpSomeMemoryLeavesACheckedOutRenderAlone) {
  std::vector<MC_StuffPtr> const renders = HeldRenders(1);
  for (int flags : {int(MC_CheckoutFlag_READ_ONLY), 0}) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(renders[0]->Checkout(flags), 1);
    EXPECT_EQ(Bag()->FreeUpSomeMemory(kFrameBytes), 0);
    EXPECT_TRUE(renders[0]->IsInMemory());
    renders[0]->Checkin(MC_CheckinFlag_NO_TOUCH, Zero());
  }
  DrainDiskJobs();
  EXPECT_TRUE(renders[0]->IsOnDisk());
}

// The media manager's budget: entries of renders waiting for their writes are held back
// while the writer, brought forward, writes them; then they are flushed. Given the time,
// nothing is dropped.
TEST_F(RenderOnce, MediaManagerHoldsWriteHeldRendersBackUntilWritten) {
  host_test::SetMediaManagerHoldBack(std::chrono::minutes(10));
  std::vector<MC_StuffPtr> const renders = HeldRenders(6);
  RV::SetMediaManagerBudget(2 * kFrameBytes);
  host_test::WaitForMediaManagerIdle();
  DrainDiskJobs();
  host_test::WaitForMediaManagerIdle();
  EXPECT_LE(host_test::MediaManagerBytes(), 2u * kFrameBytes);
  EXPECT_EQ(CountOnDisk(renders), renders.size());
  EXPECT_EQ(MC_GetStatistics().renders_dropped_unwritten, 0u);
  EXPECT_EQ(Bag()->GetItemCount(), renders.size());
}

// A payload whose Write first runs a hook of the test's (on the writing thread, without the
// module lock): a gate to wait at, a clock to move, other work of the host's.
class HookedWrite : public BytesPayload {
public:
  HookedWrite(uint32_t id, std::function<void()> hook)
      : BytesPayload(id, kFrameBytes), hook_(std::move(hook)) {}
  void Write(voredod::OByteStream& out) const override {
    if (hook_)
      hook_();
    BytesPayload::Write(out);
  }

private:
  std::function<void()> const hook_;
};

// A gate a hook waits at, which tells when a writer is there. A test opens it.
struct WriteGate {
  std::promise<void> inside, open;
  std::shared_future<void> opened = open.get_future().share();
  std::function<void()> Hook() {
    return [this] {
      inside.set_value();
      opened.wait();
    };
  }
};

constexpr auto kBound = std::chrono::seconds(60); // a fault fails the test instead of hanging it

// Each holder of a render, least recently used first, against FreeUpSomeMemory: one being
// written on a disk thread (its write hung at a gate), one checked out by a user, one queued
// for its write, one in memory alone. Asked for a frame, the call neither waits for the hung
// write nor counts it: it writes the queued render and purges it. Asked for the rest, it
// drops the render in memory alone, and nothing else. The hung write, once let go, ends on
// disk and a later call purges it.
TEST_F(RenderOnce, FreeUpSomeMemoryFreesWhatItCanPastAHungWrite) {
  WriteGate hung;
  MC_StuffPtr const written(new MC_Stuff(new HookedWrite(1, hung.Hook())));
  written->AddToBagAndSortDir(Bag(), seconds(1)); // the disk thread takes the write at once
  ASSERT_EQ(hung.inside.get_future().wait_for(kBound), std::future_status::ready);
  std::vector<MC_StuffPtr> const queued = HeldRenders(2); // ids 1 and 2: another GUID each
  MC_StuffPtr const memoryOnly = AddBytes(4, kFrameBytes);
  MC_ScCheckout held(queued[0], MC_CheckoutFlag_READ_ONLY);
  struct Holder {
    char const* what;
    MC_StuffPtr stuff;
    bool inMemoryAfterFirst, onDiskAfterFirst, inBagAfterSecond;
  };
  Holder const holders[] = {
      {"being written", written, true, false, true},
      {"checked out", queued[0], true, false, true},
      {"queued", queued[1], false, true, true},
      {"memory only", memoryOnly, true, false, false},
  };
  // Held here, the flush mutex keeps the disk executor paused: the calls' own drains can't
  // let the queued writes go. The calls run on another thread, which does not hold it.
  auto const paused = MCp_HoldFlushMutexForTesting();
  auto const freeUp = [](unsigned long long amount) {
    auto call =
        std::async(std::launch::async, [amount] { return Bag()->FreeUpSomeMemory(amount); });
    EXPECT_EQ(call.wait_for(kBound), std::future_status::ready) << "the call did not return";
    return call.get();
  };
  EXPECT_EQ(freeUp(kFrameBytes), 1);
  for (Holder const& h : holders) {
    EXPECT_EQ(h.stuff->IsInMemory(), h.inMemoryAfterFirst) << h.what;
    EXPECT_EQ(h.stuff->IsOnDisk(), h.onDiskAfterFirst) << h.what;
  }
  EXPECT_EQ(freeUp(3 * kFrameBytes), 1);
  for (Holder const& h : holders)
    EXPECT_EQ(h.stuff->GetBag() == Bag(), h.inBagAfterSecond) << h.what;
  MC_Statistics const s = MC_GetStatistics();
  EXPECT_EQ(s.disk_writes_brought_forward, 1u);
  EXPECT_EQ(s.renders_dropped_unwritten, 0u);

  held.Checkin();
  hung.open.set_value();
  DrainDiskJobs();
  EXPECT_TRUE(written->IsOnDisk());
  EXPECT_EQ(freeUp(kFrameBytes), 1);
  EXPECT_FALSE(written->IsInMemory());
  ExpectDiskSizeIsTheReferencedFiles();
}

// A call starts writes of its own for a bounded time (by the host's clock): on a slow disk it
// leaves the renders it did not reach in memory, for the writer or a later call, rather than
// keep its caller for as long as their writes take, or drop them.
TEST_F(RenderOnce, FreeUpSomeMemoryStartsWritesForABoundedTime) {
  MC_DeprioritizeBackgroundWrites();
  std::vector<MC_StuffPtr> renders;
  for (uint32_t id = 1; id <= 3; ++id) {
    // Each write takes two seconds by the host's clock.
    MC_StuffPtr const stuff(
        new MC_Stuff(new HookedWrite(id, [] { host_test::AdvanceMilliseconds(2000); })));
    stuff->AddToBagAndSortDir(Bag(), seconds(1));
    renders.push_back(stuff);
  }
  auto const paused = MCp_HoldFlushMutexForTesting();
  auto call =
      std::async(std::launch::async, [] { return Bag()->FreeUpSomeMemory(3 * kFrameBytes); });
  ASSERT_EQ(call.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(call.get(), 1);
  EXPECT_TRUE(renders[0]->IsOnDisk());
  EXPECT_FALSE(renders[0]->IsInMemory());
  for (size_t i : {1u, 2u}) {
    EXPECT_FALSE(renders[i]->IsOnDisk()) << i << ": written after the call's time was up";
    EXPECT_TRUE(renders[i]->IsInMemory() && renders[i]->GetBag() == Bag()) << i << ": dropped";
  }
  EXPECT_EQ(MC_GetStatistics().renders_dropped_unwritten, 0u);
}

// Two calls at once over the same renders: a write is counted once, by the call whose write
// gave the render its file, and a render that the other call is writing is left to it, not
// dropped. The first call's write waits at a gate while the second takes the next render and
// waits at another; the first then meets that render being written.
TEST_F(RenderOnce, TwoReclaimersCountEachWriteOnce) {
  WriteGate first, second;
  MC_DeprioritizeBackgroundWrites();
  std::vector<MC_StuffPtr> renders;
  for (uint32_t id = 1; id <= 4; ++id) {
    std::function<void()> hook = id == 1 ? first.Hook() : id == 2 ? second.Hook() : nullptr;
    MC_StuffPtr const stuff(new MC_Stuff(new HookedWrite(id, hook)));
    stuff->AddToBagAndSortDir(Bag(), seconds(1));
    renders.push_back(stuff);
  }
  auto const paused = MCp_HoldFlushMutexForTesting();
  auto const call = [] {
    return std::async(std::launch::async, [] { return Bag()->FreeUpSomeMemory(4 * kFrameBytes); });
  };
  auto one = call();
  ASSERT_EQ(first.inside.get_future().wait_for(kBound), std::future_status::ready);
  auto two = call();
  ASSERT_EQ(second.inside.get_future().wait_for(kBound), std::future_status::ready);
  first.open.set_value();
  ASSERT_EQ(one.wait_for(kBound), std::future_status::ready);
  second.open.set_value();
  ASSERT_EQ(two.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(one.get(), 1);
  EXPECT_EQ(two.get(), 1);
  EXPECT_EQ(CountOnDisk(renders), 4u);
  EXPECT_EQ(CountInMemory(renders), 0u);
  EXPECT_EQ(Bag()->GetItemCount(), renders.size());
  MC_Statistics const s = MC_GetStatistics();
  EXPECT_EQ(s.disk_writes, 4u);
  EXPECT_EQ(s.disk_writes_brought_forward, 4u);
  EXPECT_EQ(s.renders_dropped_unwritten, 0u);
}

// A render taken for a write but checked out writeable by a user when the call reaches it is
// the user's, not one that cannot be written: checked in again while the call writes the
// next render, it keeps its memory for its queued write. (The first render's write checks
// the second out; the third's checks it in.)
TEST_F(RenderOnce, ARenderCheckedOutWhenItsReclaimWriteCameIsNotDropped) {
  MC_DeprioritizeBackgroundWrites();
  MC_StuffPtr user;
  std::function<void()> const checkOut = [&user] { ASSERT_EQ(user->Checkout(0), 1); };
  std::function<void()> const checkIn = [&user] { user->Checkin(MC_CheckinFlag_NO_TOUCH, Zero()); };
  std::vector<MC_StuffPtr> renders;
  for (uint32_t id = 1; id <= 3; ++id) {
    std::function<void()> hook = id == 1 ? checkOut : id == 3 ? checkIn : nullptr;
    MC_StuffPtr const stuff(new MC_Stuff(new HookedWrite(id, hook)));
    stuff->AddToBagAndSortDir(Bag(), seconds(1));
    renders.push_back(stuff);
  }
  user = renders[1];
  auto const paused = MCp_HoldFlushMutexForTesting();
  auto call =
      std::async(std::launch::async, [] { return Bag()->FreeUpSomeMemory(3 * kFrameBytes); });
  ASSERT_EQ(call.wait_for(kBound), std::future_status::ready);
  call.get();
  EXPECT_EQ(user->GetCheckoutCount(), 0u);
  EXPECT_TRUE(user->IsInMemory() || user->IsOnDisk()) << "the render was lost";
  EXPECT_EQ(user->GetBag(), Bag()) << "the render left the cache";
  EXPECT_EQ(MC_GetStatistics().renders_dropped_unwritten, 0u);
}

// A call's own write on a disk that does not answer: the call is still bounded. It starts
// writes for a bounded time only, but a write it has started runs to its end, and on a hung
// disk that end never comes, so its caller (the host, short of memory) waits as long.
// Disabled: a mend moves the reclamation's writes off the calling thread (or makes a write
// abandonable), which is more than a local change.
TEST_F(RenderOnce, DISABLED_FreeUpSomeMemoryIsNotHeldByItsOwnWriteOnAHungDisk) {
  std::vector<MC_StuffPtr> const renders = HeldRenders(1);
  host_test::HoldFileOps(host_test::FileOp::kWrite, u"");
  auto const paused = MCp_HoldFlushMutexForTesting();
  auto call = std::async(std::launch::async, [] { return Bag()->FreeUpSomeMemory(kFrameBytes); });
  ASSERT_TRUE(host_test::WaitForHeldFileOps(1)) << "the call's write reached the disk";
  host_test::AdvanceMilliseconds(2000); // past the time the call may spend writing
  bool const returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  host_test::ReleaseFileOps();
  EXPECT_TRUE(returned) << "the call waited for as long as the hung write";
  call.wait();
}

// The reclamation's log line counts the items the call took out of the bag, not the change
// in the bag's size: while the call writes a render with the lock let go, three renders
// enter the cache on another thread of the host's.
TEST_F(RenderOnce, PurgeStatsCountTheItemsTheCallFreed) {
  MC_DeprioritizeBackgroundWrites();
  MC_StuffPtr const stuff(new MC_Stuff(new HookedWrite(1, [] {
    std::thread([] {
      for (uint32_t id = 10; id < 13; ++id)
        AddBytes(id, kFrameBytes);
    }).join();
  })));
  stuff->AddToBagAndSortDir(Bag(), seconds(1));
  host_test::ClearCaptured();
  EXPECT_EQ(Bag()->FreeUpSomeMemory(kFrameBytes), 1);
  EXPECT_TRUE(stuff->IsOnDisk());
  std::string stats = "(none)";
  for (auto const& line : host_test::Logs())
    if (line.context == "PURGE_STATS")
      stats = line.message;
  EXPECT_EQ(stats, "numFreed:0, numWalked:1, Total: 4");
}

} // namespace
