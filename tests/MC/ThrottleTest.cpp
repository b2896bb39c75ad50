// Background write throttling: foreground reads pause background disk work until 3 s
// after the last one, the flush guard drains and holds it, and QueueOnlyOnce runs its
// function once per queueing.
#include <future>
#include <thread>
#include <utility>

#include <boost/make_shared.hpp>

#include <MC_BackgroundThrottle.h>
#include <MC_ModuleLock.h>
#include <MC_ModulePrivate.h>

#include "DiskFixture.h"

namespace {

using boost::posix_time::seconds;
using mc_test::BytesPayload;

BytesPayload* Payload(MC_StuffPtr const& stuff) {
  return static_cast<BytesPayload*>(stuff->GetDataPtr().get());
}

class Throttle : public mc_test::DiskTest {
protected:
  static constexpr uint64_t kStartMs = 100000;

  void SetUp() override {
    DiskTest::SetUp();
    DrainDiskJobs(); // the start-up scan
    host_test::SetMilliseconds(kStartMs);
  }
  void TearDown() override {
    Exec()->Resume();
    DiskTest::TearDown();
  }
  static voredod::AsyncExecutorPtr Exec() { return MCp_AsyncDiskExecutor(); }
  // An item worth a background write, which is queued as it is added.
  static MC_StuffPtr AddBytesRendered(uint32_t id) {
    MC_StuffPtr const stuff(new MC_Stuff(new BytesPayload(id, 10000)));
    stuff->AddToBagAndSortDir(Bag(), seconds(1));
    return stuff;
  }
  // An item written in the background and then purged, so that each check-out reads it.
  static MC_StuffPtr OnDiskOnly(uint32_t id) {
    MC_StuffPtr const stuff(new MC_Stuff(new BytesPayload(id, 100000)));
    stuff->AddToBagAndSortDir(Bag(), seconds(1));
    DrainDiskJobs();
    EXPECT_TRUE(stuff->IsOnDisk());
    EXPECT_TRUE(stuff->FreeUpAsMuchAsPossible(true));
    return stuff;
  }
  // A foreground read of an item that is only on disk.
  static void ForegroundRead(MC_StuffPtr const& stuff) {
    int const before = Payload(stuff)->reads.load();
    ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
    EXPECT_EQ(Payload(stuff)->reads.load(), before + 1);
    stuff->Checkin(MC_CheckinFlag_NO_TOUCH, boost::posix_time::time_duration());
    ASSERT_TRUE(stuff->FreeUpAsMuchAsPossible(true));
  }
};

// Reads at 0, 2 and 4 s; the re-allow check runs every second once queued. With no render
// waiting for its write, background work (the folder scan, say) stays paused until 3 s
// after the third read, and no later than 4 s after it. (A render waiting for its write
// gets its turn at the first check: RenderOnceTest.cpp.)
TEST_F(Throttle, ForegroundReadsKeepBackgroundWorkPausedUntilThreeSecondsAfterTheLast) {
  MC_StuffPtr const read = OnDiskOnly(1);
  uint64_t resumedAt = 0;
  for (uint64_t t = 0; t <= 10000 && resumedAt == 0; t += 500) {
    host_test::SetMilliseconds(kStartMs + t);
    if (t == 0 || t == 2000 || t == 4000) {
      ForegroundRead(read);
      EXPECT_EQ(MCp_LastTimePaused(), kStartMs + t);
      EXPECT_TRUE(Exec()->IsPaused());
    }
    if (t > 0 && t % 1000 == 0)
      MCp_MaybeReallowBackgroundWrites();
    if (!Exec()->IsPaused())
      resumedAt = t;
  }
  EXPECT_GE(resumedAt, 4000u + 3000u);
  EXPECT_LE(resumedAt, 4000u + 4000u);
}

// The check is queued by the pause itself and runs on its own executor, which the paused
// disk executor does not hold back.
TEST_F(Throttle, PausedWritesResumeThroughTheQueuedCheck) {
  MC_DeprioritizeBackgroundWrites();
  ASSERT_TRUE(Exec()->IsPaused());
  host_test::AdvanceMilliseconds(3000); // quiet long enough when the check comes
  std::promise<void> ran;
  Exec()->Post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(Exec()->IsPaused());
}

// A check that runs while a foreground pause holds the flush mutex (its own queueing found
// the check still queued, so it queued nothing) comes again: the writes that pause held
// back resume once the reads have been quiet long enough.
TEST_F(Throttle, ACheckThatMeetsAForegroundPauseComesAgain) {
  auto const check = MCp_ReenableBackgroundWritesCheck();
  uint32_t const runs = check->RunCount();
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  {
    auto const held = MCp_HoldFlushMutexForTesting();
    MC_DeprioritizeBackgroundWrites(); // the same thread: the pause goes through, queues the check
    ASSERT_TRUE(Exec()->IsPaused());
    while (check->RunCount() == runs && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_GT(check->RunCount(), runs) << "the queued check never ran";
  }
  host_test::AdvanceMilliseconds(3000);
  while (Exec()->IsPaused() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_FALSE(Exec()->IsPaused()) << "background writes stayed paused";
}

TEST_F(Throttle, WithoutExecutorsThePauseOnlyRecordsTheTime) {
  StopModule();
  host_test::SetMilliseconds(kStartMs + 1234);
  MC_DeprioritizeBackgroundWrites();
  EXPECT_EQ(MCp_LastTimePaused(), kStartMs + 1234);
  MCp_MaybeReallowBackgroundWrites(); // nothing to resume, nothing to queue
  { MCp_ScPauseAsyncDiskCacheAndFlushQueue const guard; }
  EXPECT_EQ(MCp_ScPauseAsyncDiskCacheAndFlushQueue::S_flushing.load(), 0);
  StartModule();
}

// While a flush guard holds background work, queued writes return at once, and neither the
// foreground pause nor the re-allow check (on other threads) changes anything.
TEST_F(Throttle, FlushGuardDrainsQueuedWritesAndIgnoresPausesMeanwhile) {
  MC_DeprioritizeBackgroundWrites(); // paused at kStartMs
  MC_StuffPtr const queued = AddBytesRendered(1);
  {
    MCp_ScPauseAsyncDiskCacheAndFlushQueue const guard;
    EXPECT_EQ(MCp_ScPauseAsyncDiskCacheAndFlushQueue::S_flushing.load(), 1);
    EXPECT_TRUE(Exec()->IsPaused());
    EXPECT_FALSE(queued->IsOnDisk());
    EXPECT_EQ(Payload(queued)->writes.load(), 0);

    host_test::AdvanceMilliseconds(10000);
    std::thread([] {
      MC_DeprioritizeBackgroundWrites();
      MCp_MaybeReallowBackgroundWrites();
    }).join();
    EXPECT_EQ(MCp_LastTimePaused(), kStartMs);
    EXPECT_TRUE(Exec()->IsPaused());
  }
  EXPECT_EQ(MCp_ScPauseAsyncDiskCacheAndFlushQueue::S_flushing.load(), 0);
  EXPECT_FALSE(Exec()->IsPaused());
  DrainDiskJobs();
  EXPECT_FALSE(queued->IsOnDisk()) << "the drained job is gone, not held back";

  // Afterwards the pause works again.
  MC_DeprioritizeBackgroundWrites();
  EXPECT_EQ(MCp_LastTimePaused(), kStartMs + 10000);
  EXPECT_TRUE(Exec()->IsPaused());
}

// The flush mutex comes before the module lock: a thread holding the module lock may ask
// for a pause while a flush guard waits for that lock, because the pause never waits.
TEST_F(Throttle, PauseUnderTheModuleLockDoesNotWaitForAFlushGuard) {
  std::promise<void> guarded;
  std::thread flusher;
  host_test::AdvanceMilliseconds(777); // a time no pause has recorded yet
  {
    MCp_ScLock lock;
    flusher = std::thread([&guarded] {
      MCp_ScPauseAsyncDiskCacheAndFlushQueue const guard;
      guarded.set_value();
      MCp_ScLock inner; // waits for the test thread
    });
    guarded.get_future().wait();
    uint64_t const before = MCp_LastTimePaused();
    MC_DeprioritizeBackgroundWrites();
    MCp_MaybeReallowBackgroundWrites();
    EXPECT_EQ(MCp_LastTimePaused(), before) << "a pause under a flush guard records nothing";
    EXPECT_TRUE(Exec()->IsPaused());
  }
  flusher.join();
}

// ---- QueueOnlyOnce ---------------------------------------------------------------------

// An executor that only records what it is given; the test runs the jobs.
class RecordingExecutor : public voredod::AsyncExecutor {
public:
  void Post(boost::function<void()> fn, uint32_t delayMs) override {
    jobs.emplace_back(std::move(fn), delayMs);
  }
  void Stop() override {}
  bool IsStopped() const override { return false; }
  void Pause() override {}
  void Resume() override {}
  bool IsPaused() const override { return false; }
  void Flush() override {}
  std::vector<std::pair<boost::function<void()>, uint32_t>> jobs;
};

TEST(QueueOnlyOnce, QueuingAgainBeforeItRunsRunsTheFunctionOnce) {
  auto const pool = voredod::CreateIOBoundExecutor();
  std::atomic<int> runs{0};
  auto const once =
      boost::shared_ptr<QueueOnlyOnce>(new QueueOnlyOnce([&runs] { ++runs; }, pool, 0, 0));
  for (int round = 1; round <= 3; ++round) {
    pool->Pause();
    once->Queue();
    once->Queue();
    pool->Resume();
    pool->Flush();
    EXPECT_EQ(runs.load(), round);
  }
  pool->Stop();
}

TEST(QueueOnlyOnce, EqualDelaysAreExactAndABiggerMinimumWins) {
  auto const exec = boost::make_shared<RecordingExecutor>();
  int runs = 0;
  auto const fixed =
      boost::shared_ptr<QueueOnlyOnce>(new QueueOnlyOnce([&runs] { ++runs; }, exec, 1000, 1000));
  auto const inverted =
      boost::shared_ptr<QueueOnlyOnce>(new QueueOnlyOnce([&runs] { ++runs; }, exec, 500, 100));
  for (int i = 0; i < 5; ++i) {
    fixed->Queue();
    inverted->Queue();
    ASSERT_EQ(exec->jobs.size(), 2u);
    EXPECT_EQ(exec->jobs[0].second, 1000u);
    EXPECT_EQ(exec->jobs[1].second, 500u);
    for (auto& job : exec->jobs)
      job.first();
    exec->jobs.clear();
  }
  EXPECT_EQ(runs, 10);
}

// With a range, the delay backs off at random: the minimum times up to 2^n - 1 for the
// n-th attempt, kept within the range.
TEST(QueueOnlyOnce, RandomBackOffStaysInRangeAndGrowsToTheMaximum) {
  auto const exec = boost::make_shared<RecordingExecutor>();
  auto const once = boost::shared_ptr<QueueOnlyOnce>(new QueueOnlyOnce([] {}, exec, 10, 1000));
  std::vector<uint32_t> delays;
  for (int i = 0; i < 40; ++i) {
    once->Queue();
    ASSERT_EQ(exec->jobs.size(), 1u);
    delays.push_back(exec->jobs[0].second);
    exec->jobs[0].first();
    exec->jobs.clear();
  }
  for (uint32_t d : delays) {
    EXPECT_GE(d, 10u);
    EXPECT_LE(d, 1000u);
  }
  EXPECT_LE(delays[0], 30u); // the first attempt: at most 3 times the minimum
  EXPECT_EQ(delays.back(), 1000u);
}

TEST(QueueOnlyOnce, AJobWhoseOwnerIsGoneDoesNothing) {
  auto const exec = boost::make_shared<RecordingExecutor>();
  int runs = 0;
  auto once = boost::shared_ptr<QueueOnlyOnce>(new QueueOnlyOnce([&runs] { ++runs; }, exec, 5, 5));
  once->Queue();
  once.reset();
  ASSERT_EQ(exec->jobs.size(), 1u);
  exec->jobs[0].first();
  EXPECT_EQ(runs, 0);
}

} // namespace
