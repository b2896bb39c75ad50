// Every render worth writing reaches the disk before its memory goes. Foreground reads
// hold background writes back for at most one check period; FreeUpSomeMemory writes a
// render still waiting for its write and then purges it, instead of dropping it, and the
// media manager holds it back while the writer catches up. Only renders that cannot be written (no
// room, the disk cache turned off) leave the cache unwritten, and they are counted.
#include <chrono>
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

// A payload whose Write waits at a gate the test opens, and tells when it is there.
class GatedWrite : public BytesPayload {
public:
  explicit GatedWrite(uint32_t id) : BytesPayload(id, kFrameBytes) {}
  void Write(voredod::OByteStream& out) const override {
    inside.set_value();
    open.wait();
    BytesPayload::Write(out);
  }
  mutable std::promise<void> inside;
  std::shared_future<void> open;
};

// A render whose write is under way on the disk thread: the manager passes its entry over
// for now, and FreeUpSomeMemory waits for the write instead of dropping the render.
TEST_F(RenderOnce, ARenderBeingWrittenIsWaitedForNotDropped) {
  std::promise<void> gate;
  auto* const payload = new GatedWrite(1);
  payload->open = gate.get_future().share();
  std::future<void> inside = payload->inside.get_future();
  MC_StuffPtr const stuff(new MC_Stuff(payload));
  stuff->AddToBagAndSortDir(Bag(), seconds(1)); // the disk thread takes the write at once
  inside.wait();
  EXPECT_TRUE(GetMediaMap()->IsNonPurgeable(stuff->GetMediaMapID()));

  std::future<int32_t> freed =
      std::async(std::launch::async, [] { return Bag()->FreeUpSomeMemory(kFrameBytes); });
  gate.set_value();
  EXPECT_EQ(freed.get(), 1);
  EXPECT_TRUE(stuff->IsOnDisk());
  EXPECT_FALSE(stuff->IsInMemory());
  EXPECT_TRUE(InBagAfterDrain(stuff));
  EXPECT_EQ(MC_GetStatistics().renders_dropped_unwritten, 0u);
}

} // namespace
