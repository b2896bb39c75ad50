#include "MC_BackgroundThrottle.h"

#include <algorithm>
#include <cstdlib>

#include <AppServices.h>
#include <Time.h>

#include "MC_ModulePrivate.h"

namespace {

std::recursive_mutex S_flush_mutex;
std::atomic<uint64_t> S_last_time_paused{0};

constexpr uint64_t kQuietBeforeResumeMs = 3000;

uint64_t NowMs() {
  uint64_t ms = 0;
  U_MillisecondsSinceBoot(&ms);
  return ms;
}

} // namespace

std::atomic<int32_t> MCp_ScPauseAsyncDiskCacheAndFlushQueue::S_flushing{0};

uint64_t MCp_LastTimePaused() {
  return S_last_time_paused.load();
}

void MCp_ResetThrottleForTesting() {
  S_last_time_paused = 0;
}

namespace voredod {
namespace threads {

QueueOnlyOnce::QueueOnlyOnce(boost::function<void()> fn, AsyncExecutorPtr executor,
                             uint32_t minDelayMs, uint32_t maxDelayMs)
    : fn_(std::move(fn)), executor_(std::move(executor)), min_delay_ms_(minDelayMs),
      max_delay_ms_(std::max(maxDelayMs, minDelayMs)) {
  std::srand(static_cast<unsigned>(
      HighPrecisionTime::ConvertToNanos(HighPrecisionTime::GetCurrentTimeStamp())));
}

void QueueOnlyOnce::Queue() {
  uint32_t expected = 0;
  if (!queued_.compare_exchange_strong(expected, 1))
    return;
  uint32_t delay = min_delay_ms_;
  if (min_delay_ms_ != max_delay_ms_) {
    uint32_t const n = std::min<uint32_t>(attempts_.fetch_add(1) + 1, 31);
    double const factor = double((1u << n) - 1) * std::rand() / 2147483647.0;
    double const scaled = double(min_delay_ms_) * factor;
    delay =
        scaled >= double(max_delay_ms_) ? max_delay_ms_ : std::max(min_delay_ms_, uint32_t(scaled));
  }
  boost::shared_ptr<QueueOnlyOnce> const self = shared_from_this();
  boost::weak_ptr<QueueOnlyOnce> const weak = self;
  executor_->Post([weak] { Callback(weak); }, delay);
}

void QueueOnlyOnce::Callback(boost::weak_ptr<QueueOnlyOnce> const& weak) {
  boost::shared_ptr<QueueOnlyOnce> const self = weak.lock();
  if (!self)
    return;
  uint32_t expected = 1;
  if (self->queued_.compare_exchange_strong(expected, 0)) {
    self->fn_();
    ++self->runs_;
  }
}

} // namespace threads
} // namespace voredod

void MC_DeprioritizeBackgroundWrites() {
  std::unique_lock<std::recursive_mutex> lock(S_flush_mutex, std::try_to_lock);
  if (!lock.owns_lock())
    return;
  S_last_time_paused.store(NowMs());
  if (auto const exec = MCp_AsyncDiskExecutor()) {
    exec->Pause();
    if (auto const check = MCp_ReenableBackgroundWritesCheck())
      check->Queue();
  }
}

void MCp_MaybeReallowBackgroundWrites() {
  std::unique_lock<std::recursive_mutex> lock(S_flush_mutex, std::try_to_lock);
  auto const exec = MCp_AsyncDiskExecutor();
  if (!exec)
    return;
  // Held by a foreground pause (whose own queueing may have found this check still
  // queued) or by a flush guard: the check comes again later, or nothing would ever resume
  // the writes that pause held back.
  if (!lock.owns_lock() || NowMs() - S_last_time_paused.load() < kQuietBeforeResumeMs) {
    if (auto const check = MCp_ReenableBackgroundWritesCheck())
      check->Queue();
    return;
  }
  exec->Resume();
}

std::unique_lock<std::recursive_mutex> MCp_HoldFlushMutexForTesting() {
  return std::unique_lock<std::recursive_mutex>(S_flush_mutex);
}

MCp_ScPauseAsyncDiskCacheAndFlushQueue::MCp_ScPauseAsyncDiskCacheAndFlushQueue() {
  auto const exec = MCp_AsyncDiskExecutor();
  if (!exec)
    return;
  lock_ = std::unique_lock<std::recursive_mutex>(S_flush_mutex);
  S_flushing.store(1);
  exec->Resume();
  exec->Flush();
  exec->Pause();
}

MCp_ScPauseAsyncDiskCacheAndFlushQueue::~MCp_ScPauseAsyncDiskCacheAndFlushQueue() {
  if (auto const exec = MCp_AsyncDiskExecutor())
    exec->Resume();
  S_flushing.store(0);
}

void MC_WaitForBackgroundDiskWork() {
  if (auto const exec = MCp_AsyncDiskExecutor()) {
    exec->Resume();
    exec->Flush();
  }
}
