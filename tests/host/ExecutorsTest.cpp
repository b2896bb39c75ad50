// Executors: the limit of a sub-executor, pause and resume, flush, stop, throwing jobs and
// destruction. The behaviours every executor keeps run against the pool, a sub-executor
// and a sub-executor of a sub-executor. Jobs are held at gates, never by sleeping; where a
// test must show that something does NOT happen it gives it a short quiet spell or orders
// it before a later delayed job, and never asserts how fast anything is.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "AppServices.h"
#include "Executors.h"
#include "HostTestControls.h"
#include "Sync.h"

namespace {

using voredod::AsyncExecutorPtr;
using voredod::CreateIOBoundExecutor;
using voredod::CreateSubExecutor;
using voredod::Gate;

// Long enough for anything that must happen; a test only waits this long when it fails.
constexpr int32_t kMustHappenMs = 20000;
// A spell in which something that must not happen gets its chance to.
constexpr int32_t kQuietMs = 100;

// Counts events and lets a test wait for a number of them.
class Counter {
public:
  void Add() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++value_;
    }
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kMustHappenMs),
                        [&] { return value_ >= n; });
  }
  int Value() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int value_ = 0;
};

// Records the most jobs seen running at once.
class ConcurrencyMeter {
public:
  void Enter() {
    int const now = ++current_;
    int seen = max_.load();
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { --current_; }
  int Max() const { return max_.load(); }

private:
  std::atomic<int> current_{0};
  std::atomic<int> max_{0};
};

// A job that says it started, then waits at `release` until the test lets it finish.
// A job may still be inside Gate::Open when the test passes that gate, so every test lets
// its jobs return (Flush, or destroying the executor) before their gates go.
struct HeldJob {
  Gate started;
  Gate release;
  Gate done;
  std::atomic<bool> finished{false};

  boost::function<void()> Job() {
    return [this] {
      started.Open();
      release.PassThrough(kMustHappenMs);
      finished = true;
      done.Open();
    };
  }
};

// Returns once `ms` have surely passed since the call, by running a job that long delayed
// on an executor of its own: a delayed job due earlier has had its turn by then.
void WaitPastDelay(uint32_t ms) {
  Gate done;
  AsyncExecutorPtr const clock = CreateIOBoundExecutor(); // goes before the gate
  clock->Post([&done] { done.Open(); }, ms);
  ASSERT_TRUE(done.PassThrough(kMustHappenMs));
}

struct ExecutorKind {
  char const* name;
  AsyncExecutorPtr (*make)();
};

ExecutorKind const kKinds[] = {
    {"Pool", [] { return CreateIOBoundExecutor(); }},
    // Only the sub-executor keeps its parent alive, as the cache sets them up.
    {"Sub", [] { return CreateSubExecutor(CreateIOBoundExecutor(), 2); }},
    {"SubOfSub",
     [] { return CreateSubExecutor(CreateSubExecutor(CreateIOBoundExecutor(), 3), 2); }},
};

class ExecutorBehaviour : public ::testing::TestWithParam<ExecutorKind> {
protected:
  void SetUp() override {
    host_test::ResetAll();
    host_test::Capture(true);
    executor_ = GetParam().make();
  }
  void TearDown() override {
    executor_.reset();
    host_test::ResetAll();
  }

  AsyncExecutorPtr executor_;
};

TEST_P(ExecutorBehaviour, DelayedJobRunsOnceDue) {
  Gate ran;
  executor_->Post([&ran] { ran.Open(); }, 50);
  EXPECT_TRUE(ran.PassThrough(kMustHappenMs));
  executor_->Flush();
}

TEST_P(ExecutorBehaviour, PauseHoldsQueuedJobsWhileTheRunningOneFinishes) {
  HeldJob running;
  executor_->Post(running.Job());
  ASSERT_TRUE(running.started.PassThrough(kMustHappenMs));

  executor_->Pause();
  EXPECT_TRUE(executor_->IsPaused());
  Gate queuedRan;
  std::atomic<bool> ranWhilePaused{false};
  executor_->Post([&] {
    ranWhilePaused = executor_->IsPaused();
    queuedRan.Open();
  });
  // A delayed job that falls due while paused is held as well.
  Gate delayedRan;
  executor_->Post([&delayedRan] { delayedRan.Open(); }, 1);
  running.release.Open();
  ASSERT_TRUE(running.done.PassThrough(kMustHappenMs));
  EXPECT_FALSE(queuedRan.PassThrough(kQuietMs));
  EXPECT_FALSE(delayedRan.IsOpen());

  executor_->Resume();
  EXPECT_FALSE(executor_->IsPaused());
  EXPECT_TRUE(queuedRan.PassThrough(kMustHappenMs));
  EXPECT_TRUE(delayedRan.PassThrough(kMustHappenMs));
  EXPECT_FALSE(ranWhilePaused);
  executor_->Flush();
}

TEST_P(ExecutorBehaviour, FlushWaitsForQueuedAndRunningJobsButNotForDelayedOnes) {
  // A job that re-posts itself with a delay, as periodic checks do; it must not hold Flush.
  std::atomic<int> periodicRuns{0};
  boost::weak_ptr<voredod::AsyncExecutor> const weak = executor_;
  std::function<void()> periodic;
  periodic = [&] {
    ++periodicRuns;
    if (auto const self = weak.lock())
      self->Post(periodic, 60000);
  };
  executor_->Post(periodic);
  std::atomic<int> quickRuns{0};
  for (int i = 0; i < 20; ++i)
    executor_->Post([&] { ++quickRuns; });

  executor_->Flush();
  EXPECT_EQ(quickRuns, 20);
  EXPECT_EQ(periodicRuns, 1);
  executor_.reset(); // with the periodic job still delayed: must not wait for it
  EXPECT_EQ(periodicRuns, 1);
}

TEST_P(ExecutorBehaviour, StopDropsDelayedJobsAndLaterPosts) {
  std::atomic<bool> delayedRan{false};
  std::atomic<bool> postedLaterRan{false};
  executor_->Post([&] { delayedRan = true; }, 20);
  executor_->Stop();
  EXPECT_TRUE(executor_->IsStopped());
  executor_->Post([&] { postedLaterRan = true; });
  executor_->Post([&] { postedLaterRan = true; }, 1);
  executor_->Flush();

  WaitPastDelay(60);
  EXPECT_FALSE(delayedRan);
  EXPECT_FALSE(postedLaterRan);
  EXPECT_TRUE(executor_->IsStopped());
}

// The cache's shutdown: Stop(), Resume(), Flush() on a paused executor with a running job
// and queued ones. Flush returns once the running job is done, and nothing queued ever runs.
TEST_P(ExecutorBehaviour, StopResumeFlushOnPausedExecutorRunsNothingQueued) {
  HeldJob running;
  executor_->Post(running.Job());
  ASSERT_TRUE(running.started.PassThrough(kMustHappenMs));
  executor_->Pause();
  Gate queuedRan;
  for (int i = 0; i < 5; ++i)
    executor_->Post([&queuedRan] { queuedRan.Open(); });

  executor_->Stop();
  executor_->Resume();
  Gate flushed;
  std::atomic<bool> runningDoneAtFlush{false};
  std::thread flusher([&] {
    executor_->Flush();
    runningDoneAtFlush = running.finished.load();
    flushed.Open();
  });
  EXPECT_FALSE(flushed.PassThrough(kQuietMs)); // the running job still holds it
  running.release.Open();
  flusher.join();
  EXPECT_TRUE(runningDoneAtFlush);
  EXPECT_FALSE(queuedRan.PassThrough(kQuietMs));
}

TEST_P(ExecutorBehaviour, ThrowingJobsAreLoggedAndWorkersSurvive) {
  struct Thrower {
    std::function<void()> job;
    char const* logged; // part of the log message
  };
  struct NotAnException {};
  Thrower const throwers[] = {
      {[] { throw int32_t{kU_ErrIO}; }, "-36"},
      {[] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {[] { throw NotAnException{}; }, "unknown"},
  };
  // More throwing jobs of each kind than the pool has threads.
  constexpr int kEach = 9;
  for (auto const& thrower : throwers)
    for (int i = 0; i < kEach; ++i)
      executor_->Post(thrower.job);
  Gate afterwards;
  executor_->Post([&afterwards] { afterwards.Open(); });
  ASSERT_TRUE(afterwards.PassThrough(kMustHappenMs));
  executor_->Flush();

  std::vector<host_test::LogLine> lines;
  for (auto const& line : host_test::Logs())
    if (line.tag == "Host" && line.context == "Executor")
      lines.push_back(line);
  EXPECT_EQ(lines.size(), std::size(throwers) * kEach);
  for (auto const& thrower : throwers) {
    auto const mentions = std::count_if(lines.begin(), lines.end(), [&](auto const& line) {
      return line.message.find(thrower.logged) != std::string::npos;
    });
    EXPECT_EQ(mentions, kEach) << thrower.logged;
  }
}

TEST_P(ExecutorBehaviour, DestructionDropsPendingJobsAndWaitsForTheRunningOne) {
  HeldJob running;
  executor_->Post(running.Job());
  ASSERT_TRUE(running.started.PassThrough(kMustHappenMs));
  executor_->Pause();
  std::atomic<bool> pendingRan{false};
  executor_->Post([&] { pendingRan = true; });
  executor_->Post([&] { pendingRan = true; }, 20);

  std::thread releaser([&] { running.release.Open(); });
  executor_.reset();
  EXPECT_TRUE(running.finished);
  releaser.join();
  WaitPastDelay(60);
  EXPECT_FALSE(pendingRan);
}

// The last reference may go away inside one of the executor's own jobs: the executor must
// neither wait for that job nor join the thread it runs on.
TEST_P(ExecutorBehaviour, LastReferenceDroppedFromItsOwnJob) {
  // The job keeps the gates alive: nothing can wait for it to return.
  auto testLetGo = std::make_shared<Gate>();
  auto done = std::make_shared<Gate>();
  auto holder = std::make_shared<AsyncExecutorPtr>(executor_);
  executor_->Post([holder, testLetGo, done] {
    testLetGo->PassThrough(kMustHappenMs);
    holder->reset();
    done->Open();
  });
  executor_.reset();
  testLetGo->Open();
  EXPECT_TRUE(done->PassThrough(kMustHappenMs));
}

INSTANTIATE_TEST_SUITE_P(Executor, ExecutorBehaviour, ::testing::ValuesIn(kKinds),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- Sub-executors --------------------------------------------------------------------

TEST(ExecutorSub, NeverRunsMoreThanItsLimitAtOnce) {
  AsyncExecutorPtr const parent = CreateIOBoundExecutor();
  AsyncExecutorPtr const sub = CreateSubExecutor(parent, 2);
  ConcurrencyMeter meter;
  Counter started;
  Gate release;
  constexpr int kJobs = 6;
  for (int i = 0; i < kJobs; ++i)
    sub->Post([&] {
      meter.Enter();
      started.Add();
      release.PassThrough(kMustHappenMs);
      meter.Leave();
    });
  ASSERT_TRUE(started.WaitFor(2));
  // The parent still has idle threads: a job posted to it now runs, and had the
  // sub-executor handed over a third job, that one would have started before it.
  Gate parentJobRan;
  parent->Post([&parentJobRan] { parentJobRan.Open(); });
  ASSERT_TRUE(parentJobRan.PassThrough(kMustHappenMs));
  EXPECT_EQ(started.Value(), 2);

  release.Open();
  sub->Flush();
  EXPECT_EQ(started.Value(), kJobs);
  EXPECT_EQ(meter.Max(), 2);
  parent->Flush();
}

TEST(ExecutorSub, FlushConcernsItsOwnJobsOnly) {
  AsyncExecutorPtr const parent = CreateIOBoundExecutor();
  AsyncExecutorPtr const sub = CreateSubExecutor(parent, 2);
  HeldJob parentJob;
  parent->Post(parentJob.Job());
  ASSERT_TRUE(parentJob.started.PassThrough(kMustHappenMs));
  std::atomic<bool> subJobRan{false};
  sub->Post([&] { subJobRan = true; });

  Gate flushed;
  std::thread flusher([&] {
    sub->Flush();
    flushed.Open();
  });
  EXPECT_TRUE(flushed.PassThrough(kMustHappenMs));
  EXPECT_TRUE(subJobRan);
  EXPECT_FALSE(parentJob.finished);
  parentJob.release.Open();
  flusher.join();
  parent->Flush();
}

// A sub-executor's jobs wait in its parent; when the parent drops them unrun, the
// sub-executor must get its slots back rather than wait for them forever.
TEST(ExecutorSub, JobsDroppedByAStoppedParentFreeTheirSlots) {
  AsyncExecutorPtr const parent = CreateIOBoundExecutor();
  AsyncExecutorPtr const sub = CreateSubExecutor(parent, 2);
  parent->Pause();
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i)
    sub->Post([&] { ++ran; });
  parent->Stop();
  sub->Flush();
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(sub->IsStopped());
}

TEST(ExecutorSub, ConcurrentPostsPausesAndFlushes) {
  AsyncExecutorPtr const sub = CreateSubExecutor(CreateIOBoundExecutor(), 2);
  ConcurrencyMeter meter;
  std::atomic<int> ran{0};
  constexpr int kPosters = 4;
  constexpr int kJobsEach = 250;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPosters; ++p)
    threads.emplace_back([&] {
      for (int i = 0; i < kJobsEach; ++i)
        sub->Post([&] {
          meter.Enter();
          ++ran;
          meter.Leave();
        });
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      sub->Pause();
      sub->Resume();
    }
  });
  for (auto& thread : threads)
    thread.join();
  sub->Flush();
  EXPECT_EQ(ran, kPosters * kJobsEach);
  EXPECT_LE(meter.Max(), 2);
}

} // namespace
