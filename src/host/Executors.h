// Executors: an I/O-bound thread pool, and sub-executors that run at most n of their own
// jobs at once on a parent's threads.
//
// Semantics every executor keeps:
//  - Post(fn, delayMs): fn joins the queue once delayMs has elapsed (0: at once).
//  - Pause(): queued jobs are held back; jobs already running finish. Resume() releases them.
//  - Flush(): returns when nothing is queued or running. Jobs whose delay has not elapsed
//    yet do not count, so a job that re-posts itself with a delay cannot hold Flush forever.
//    Flush on a paused executor with queued jobs waits until it is resumed.
//  - Stop(): from then on IsStopped() is true, queued and delayed jobs never run, new posts
//    are dropped. Jobs already running finish; Flush still waits for them.
//  - A job that throws is logged; the worker thread survives.
// All operations are thread safe; Flush must not be called from one of the executor's own
// jobs.
#pragma once

#include <cstdint>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "HostExport.h"

namespace voredod {

// An executor of background jobs (see Executors.h for what every executor keeps).
class MCHOST_API AsyncExecutor {
public:
  virtual ~AsyncExecutor() = default;
  // Queues `fn` once `delayMs` has elapsed (0: at once); dropped after Stop.
  virtual void Post(boost::function<void()> fn, uint32_t delayMs = 0) = 0;
  // Queued and delayed jobs never run, new posts are dropped; running jobs finish.
  virtual void Stop() = 0;
  virtual bool IsStopped() const = 0; // Stop was called
  // Holds queued jobs back; running jobs finish.
  virtual void Pause() = 0;
  virtual void Resume() = 0;         // releases the jobs Pause held back
  virtual bool IsPaused() const = 0; // between Pause and Resume
  // Returns when nothing is queued or running (jobs still delayed do not count). Never from
  // one of the executor's own jobs.
  virtual void Flush() = 0;
};

// A shared reference to an executor.
using AsyncExecutorPtr = boost::shared_ptr<AsyncExecutor>;

// A pool of worker threads for jobs that mostly wait on I/O.
MCHOST_API AsyncExecutorPtr CreateIOBoundExecutor();
// Runs at most maxConcurrent of its own jobs at once on the parent's threads. The
// sub-executor holds a reference to its parent.
MCHOST_API AsyncExecutorPtr CreateSubExecutor(AsyncExecutorPtr const& parent, int maxConcurrent);

} // namespace voredod
