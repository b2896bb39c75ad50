#include "MC_BackgroundThrottle.h"

#include <algorithm>
#include <cstdlib>

#include <AppServices.h>
#include <Time.h>

#include "MC_ModulePrivate.h"
#include "MC_Tiers.h"

namespace {

std::recursive_mutex S_flush_mutex;
std::atomic<uint64_t> S_last_time_paused{0};

// Renders queued for a background write whose job has not run yet, and their bytes.
std::atomic<int64_t> S_unwritten_count{0};
std::atomic<int64_t> S_unwritten_bytes{0};
// Set while background writes go ahead whatever the foreground does; cleared once no
// write waits.
std::atomic<bool> S_draining{false};

constexpr uint64_t kQuietBeforeResumeMs = 3000;
// The longest that foreground reads hold back a render's write: one period of the check.
constexpr uint64_t kMaxHoldMs = 1000;
// When foreground work paused the running executor (milliseconds since boot).
std::atomic<uint64_t> S_paused_since{0};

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
  S_paused_since = 0;
  S_draining = false;
}

void MCp_NoteWriteQueued(uint64_t bytes) {
  S_unwritten_bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  S_unwritten_count.fetch_add(1, std::memory_order_acq_rel);
}

void MCp_NoteWriteDone(uint64_t bytes) {
  S_unwritten_bytes.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  if (S_unwritten_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
    S_draining.store(false);
}

MCp_UnwrittenRenders MCp_GetUnwrittenRenders() {
  return {std::max<int64_t>(0, S_unwritten_count.load(std::memory_order_acquire)),
          std::max<int64_t>(0, S_unwritten_bytes.load(std::memory_order_relaxed))};
}

bool MCp_DrainingBackgroundWrites() {
  return S_draining.load();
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
  // While the writer catches up, reads share the disk with it rather than stop it.
  if (S_draining.load())
    return;
  if (auto const exec = MCp_AsyncDiskExecutor()) {
    if (!exec->IsPaused())
      S_paused_since.store(S_last_time_paused.load());
    exec->Pause();
    if (auto const check = MCp_ReenableBackgroundWritesCheck())
      check->Queue();
  }
}

// Starts draining and lets the paused writes go, unless a flush guard holds the executor
// (its end resumes it).
void MCp_DrainBackgroundWrites() {
  if (S_unwritten_count.load(std::memory_order_acquire) <= 0)
    return;
  S_draining.store(true);
  // The last write may have ended in between, and with it the drain: none is left to end it.
  if (S_unwritten_count.load(std::memory_order_acquire) <= 0)
    S_draining.store(false);
  std::unique_lock<std::recursive_mutex> lock(S_flush_mutex, std::try_to_lock);
  if (!lock.owns_lock())
    return;
  if (auto const exec = MCp_AsyncDiskExecutor())
    exec->Resume();
}

void MCp_MaybeReallowBackgroundWrites() {
  std::unique_lock<std::recursive_mutex> lock(S_flush_mutex, std::try_to_lock);
  auto const exec = MCp_AsyncDiskExecutor();
  if (!exec)
    return;
  // Held by a foreground pause (whose own queueing may have found this check still
  // queued) or by a flush guard: the check comes again later, or nothing would ever resume
  // the writes that pause held back.
  bool const quiet =
      lock.owns_lock() && NowMs() - S_last_time_paused.load() >= kQuietBeforeResumeMs;
  if (quiet) {
    exec->Resume();
    return;
  }
  // Renders have waited for their writes through a whole check period: however busy the
  // reads, the writer gets its turn now, until it has caught up. Unwritten renders must
  // not pile up in memory, where the budget would have to drop them.
  if (lock.owns_lock() && S_unwritten_count.load(std::memory_order_acquire) > 0 &&
      NowMs() - S_paused_since.load() >= kMaxHoldMs) {
    S_draining.store(true);
    exec->Resume();
    return;
  }
  if (auto const check = MCp_ReenableBackgroundWritesCheck())
    check->Queue();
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
  // The writes' publications to the shared tier, and those of renders just resolved.
  MCp_Shared().FlushWork();
}

// ---- Start and stop (MC_Birth, MC_StopAllAsyncWork) ----

namespace {

constexpr uint32_t kReallowDelayMs = 1000;

boost::shared_ptr<QueueOnlyOnce> S_reenable_background_writes_check;

} // namespace

boost::shared_ptr<QueueOnlyOnce> MCp_ReenableBackgroundWritesCheck() {
  return boost::atomic_load(&S_reenable_background_writes_check);
}

void MCp_StartBackgroundThrottle() {
  auto const reallow_io = voredod::CreateIOBoundExecutor();
  boost::atomic_store(&S_reenable_background_writes_check,
                      boost::shared_ptr<QueueOnlyOnce>(new QueueOnlyOnce(
                          &MCp_MaybeReallowBackgroundWrites, reallow_io, kReallowDelayMs, 0)));
}

void MCp_StopBackgroundThrottle() {
  boost::atomic_store(&S_reenable_background_writes_check, boost::shared_ptr<QueueOnlyOnce>());
}
