// Throttling of background disk work.
//
// Foreground disk work (a read, or a synchronous write at check-in) pauses the background
// disk executor; a check that runs 1000 ms later resumes it once no foreground work has
// paused it for 3000 ms. The purge drains and pauses background work with a flush guard.
//
// A pause is bounded, so that busy readers cannot keep finished renders from the disk
// (where memory reclamation would otherwise have to drop them): when the check finds
// renders still waiting for their writes, or when memory reclamation reaches such a render,
// the writer drains, and foreground pauses are ignored until no render waits for its write.
// Writes thus wait at most about one check period (1000 ms) behind the reads.
//
// Lock order: S_flush_mutex before the module lock. The pause and the re-allow check only
// try the flush mutex and skip their work when a flush guard holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <MC/host/Executors.h>

#include "MC_Export.h"
#include "MC_Module.h"
#include "MC_ThreadAnnotations.h"

namespace voredod {
namespace threads {

// Runs a function on an executor after a delay, at most once per Queue(): a Queue() while
// the function is already waiting to run does nothing. Always owned by a shared pointer.
class QueueOnlyOnce : public boost::enable_shared_from_this<QueueOnlyOnce> {
public:
  QueueOnlyOnce(boost::function<void()> fn, AsyncExecutorPtr executor, uint32_t minDelayMs,
                uint32_t maxDelayMs);
  void Queue();
  // How many times the function has run (tests and diagnostics).
  uint32_t RunCount() const { return runs_.load(); }

private:
  static void Callback(boost::weak_ptr<QueueOnlyOnce> const& weak);

  std::atomic<uint32_t> queued_{0};
  boost::function<void()> fn_;
  AsyncExecutorPtr executor_;
  uint32_t min_delay_ms_;
  uint32_t max_delay_ms_;
  std::atomic<uint32_t> attempts_{1};
  std::atomic<uint32_t> runs_{0};
};

} // namespace threads
} // namespace voredod

using voredod::threads::QueueOnlyOnce;

// MC_WaitForBackgroundDiskWork and MC_DeprioritizeBackgroundWrites, for hosts, are declared
// in MC_Module.h.

// The re-allow check: resumes background writes after 3000 ms without a pause, or at once
// when renders wait for their writes.
void MCp_MaybeReallowBackgroundWrites();

// The renders queued for a background write and not yet written (or dropped), counted by
// the write queue.
struct MCp_UnwrittenRenders {
  int64_t count = 0;
  int64_t bytes = 0;
};
MCp_UnwrittenRenders MCp_GetUnwrittenRenders();
void MCp_NoteWriteQueued(uint64_t bytes);
void MCp_NoteWriteDone(uint64_t bytes);
// Lets background writes go ahead, whatever the foreground reads, until no render waits
// for its write. Called when memory reclamation reaches a render not yet written. Never
// waits: a flush guard that holds the executor resumes it at its end.
void MCp_DrainBackgroundWrites();
// True while the writer drains.
bool MCp_DrainingBackgroundWrites();

// Drains and pauses background disk work for its lifetime; background writes and scans do
// nothing while one is active. Never with the module lock held (the work drained takes it).
class MCp_ScPauseAsyncDiskCacheAndFlushQueue {
public:
  MCp_ScPauseAsyncDiskCacheAndFlushQueue() MC_EXCLUDES(S_mutex);
  ~MCp_ScPauseAsyncDiskCacheAndFlushQueue();
  MCp_ScPauseAsyncDiskCacheAndFlushQueue(MCp_ScPauseAsyncDiskCacheAndFlushQueue const&) = delete;
  MCp_ScPauseAsyncDiskCacheAndFlushQueue&
  operator=(MCp_ScPauseAsyncDiskCacheAndFlushQueue const&) = delete;

  static std::atomic<int32_t> S_flushing;

private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// When foreground work last paused background writes (milliseconds since boot).
uint64_t MCp_LastTimePaused();
// Tests only: holds the flush mutex as a foreground pause does for a moment.
std::unique_lock<std::recursive_mutex> MCp_HoldFlushMutexForTesting();
// Tests only: no foreground pause seen yet, as in a fresh process.
void MCp_ResetThrottleForTesting();
// The re-allow check, empty before MC_Birth and after MC_StopAllAsyncWork.
boost::shared_ptr<QueueOnlyOnce> MCp_ReenableBackgroundWritesCheck();
// MC_Birth: the check that lets paused background writes go again after a quiet spell.
void MCp_StartBackgroundThrottle();
// MC_StopAllAsyncWork: the check is gone (paused writes are no longer released by it).
void MCp_StopBackgroundThrottle();
