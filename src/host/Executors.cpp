// Executors on plain threads.
//
// Every executor is a facade over a Core: the core keeps the executor's own jobs (queued,
// and delayed until due), its pause and stop flags, and how many of its jobs it has handed
// over ("dispatched") and how many of those are running user code ("executing"). The core
// hands at most `limit` jobs at once to a lane: the pool's worker threads for an I/O-bound
// executor, the parent's Post for a sub-executor. A sub-executor is therefore a throttle in
// front of its parent: its jobs also wait while the parent is paused, and nesting composes.
//
// A handed-over job travels inside a Ticket. The ticket tells the core when the job comes
// back: it ran, it found the executor paused (the job goes back to the front of the queue,
// so nothing starts after Pause() returns), or it was dropped by the lane unrun (the
// ticket's destructor frees the slot). The core never calls a lane or destroys a user's
// function while it holds its own mutex: those can run arbitrary code, including dropping
// the last reference to an executor.
//
// Delayed jobs wait in the core; a timer thread per pool (shared with the pool's
// sub-executors) only remembers when to move which job id into the queue, through a weak
// reference, so stopping or destroying an executor with delayed jobs never waits for them.
//
// Destruction stops the executor, drops what it still holds and waits for its running jobs
// unless it is destroyed from one of them. Thread owners join their threads, or detach them
// when the last reference goes away on one of those threads.
#include "Executors.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "AppServices.h"

namespace voredod {
namespace {

using Job = boost::function<void()>;
using Clock = std::chrono::steady_clock;

constexpr int kIOBoundThreads = 4;
constexpr int kJobFailedLogLevel = 0;

void LogJobFailure(char const* what) {
  std::string const message = std::string("A job threw ") + what + "; the worker goes on.";
  RLOG_Log(kJobFailedLogLevel, "Host", "Executor", message.c_str());
}

// Runs a user's job; whatever it throws is logged and swallowed so that the worker thread
// and the executor's accounting survive it.
void RunGuarded(Job& job) {
  try {
    job();
  } catch (int code) {
    LogJobFailure(("the host error " + std::to_string(code)).c_str());
  } catch (std::exception const& e) {
    LogJobFailure((std::string("an exception: ") + e.what()).c_str());
  } catch (...) {
    LogJobFailure("an unknown exception");
  }
}

void NameThisThread(char const* name) {
  pthread_setname_np(pthread_self(), name);
}

// Joins a thread, or detaches it when we are that thread (its last owner went away from
// inside it; it finishes on its own, keeping its shared state alive).
void JoinOrDetach(std::thread& thread) {
  if (!thread.joinable())
    return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

// ---- Timer ----------------------------------------------------------------------------

class Core;

// One thread that calls Core::OnDue(id) on each core when the delay of job `id` elapses.
class Timer {
public:
  Timer() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { Loop(*state); });
  }
  ~Timer() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stop = true;
    }
    state_->cv.notify_all();
    JoinOrDetach(thread_);
  }
  Timer(Timer const&) = delete;
  Timer& operator=(Timer const&) = delete;

  void Schedule(Clock::time_point due, std::weak_ptr<Core> core, uint64_t id);

private:
  struct Entry {
    Clock::time_point due;
    uint64_t seq;
    std::weak_ptr<Core> core;
    uint64_t id;
  };
  struct Later {
    bool operator()(Entry const& a, Entry const& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    uint64_t next_seq = 0;
    std::priority_queue<Entry, std::vector<Entry>, Later> entries;
  };

  static void Loop(State& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// ---- Worker threads -------------------------------------------------------------------

// The pool's threads and the work handed to them. The pool's core never hands over more
// work than there are threads, so this queue stays short.
class Workers {
public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    std::deque<Job> work;

    // Work handed over after Stop is dropped (outside the lock: dropping runs destructors).
    void Push(Job work_item) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop)
          return;
        work.push_back(std::move(work_item));
      }
      cv.notify_one();
    }
  };

  explicit Workers(int count) : state_(std::make_shared<State>()) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([state = state_] { Loop(state); });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stop = true;
    }
    state_->cv.notify_all();
    if (t_workers == state_.get()) {
      for (auto& thread : threads_)
        thread.detach();
      return;
    }
    for (auto& thread : threads_)
      thread.join();
  }
  Workers(Workers const&) = delete;
  Workers& operator=(Workers const&) = delete;

  std::shared_ptr<State> const& state() const { return state_; }

private:
  static void Loop(std::shared_ptr<State> const& state) {
    NameThisThread("mc-io");
    t_workers = state.get();
    for (;;) {
      Job item;
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->cv.wait(lock, [&] { return state->stop || !state->work.empty(); });
        if (state->stop)
          break;
        item = std::move(state->work.front());
        state->work.pop_front();
      }
      RunGuarded(item); // the core's wrapper already catches; this is a last line
    }
    // Work left behind belongs to cores that were shut down; drop it outside the lock.
    std::deque<Job> left;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      left.swap(state->work);
    }
  }

  static thread_local State const* t_workers;

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

thread_local Workers::State const* Workers::t_workers = nullptr;

// ---- Core -----------------------------------------------------------------------------

// The cores whose jobs are running on this thread, innermost first: a sub-executor's job
// runs inside its parent's job.
struct RunFrame {
  Core const* core;
  RunFrame const* outer;
};
thread_local RunFrame const* t_running = nullptr;

bool RunningJobOf(Core const* core) {
  for (RunFrame const* frame = t_running; frame; frame = frame->outer)
    if (frame->core == core)
      return true;
  return false;
}

class Core : public std::enable_shared_from_this<Core> {
public:
  // `lane` hands one job wrapper to threads and must not block; `timer` runs delays.
  Core(int limit, std::function<void(Job)> lane, std::shared_ptr<Timer> timer)
      : limit_(limit < 1 ? 1 : limit), lane_(std::move(lane)), timer_(std::move(timer)) {}

  void Post(Job fn, uint32_t delayMs);
  void Stop();
  bool IsStopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }
  void Pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paused_ = false;
    }
    Pump();
  }
  bool IsPaused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
  }
  void Flush();
  // Stops for good, drops everything held, lets go of the lane and the timer, and waits for
  // running jobs unless called from one of them. For the facade's destructor; idempotent.
  void Shutdown();

  void OnDue(uint64_t id);
  std::shared_ptr<Timer> GetTimer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timer_;
  }

private:
  // A job handed to the lane. Whoever ends up with it either runs it through Run() or drops
  // it; dropping an unconsumed ticket gives its slot back.
  struct Ticket {
    Ticket(std::weak_ptr<Core> c, Job j) : core(std::move(c)), job(std::move(j)) {}
    ~Ticket() {
      if (consumed)
        return;
      if (auto const owner = core.lock())
        owner->ReleaseSlot();
    }
    Ticket(Ticket const&) = delete;
    Ticket& operator=(Ticket const&) = delete;

    std::weak_ptr<Core> core;
    Job job;
    bool consumed = false; // set under the core's mutex by Run
  };

  void Pump();
  void Run(Ticket& ticket);
  void ReleaseSlot();
  bool DrainedLocked() const {
    return stopped_ ? executing_ == 0 : queue_.empty() && dispatched_ == 0;
  }

  mutable std::mutex mutex_;
  std::condition_variable drained_; // signalled when dispatched_ or executing_ falls, or on Stop

  // Guarded by mutex_.
  int const limit_;
  std::function<void(Job)> lane_;
  std::shared_ptr<Timer> timer_;
  std::deque<Job> queue_;
  std::map<uint64_t, Job> delayed_;
  uint64_t next_delayed_id_ = 0;
  int dispatched_ = 0; // handed to the lane and not back yet
  int executing_ = 0;  // running user code now
  bool paused_ = false;
  bool stopped_ = false;
  bool pumping_ = false;
};

void Core::Post(Job fn, uint32_t delayMs) {
  if (delayMs == 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_)
        return; // fn is destroyed on the way out, unlocked
      queue_.push_back(std::move(fn));
    }
    Pump();
    return;
  }
  std::shared_ptr<Timer> timer;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_)
      return;
    id = ++next_delayed_id_;
    delayed_.emplace(id, std::move(fn));
    timer = timer_;
  }
  timer->Schedule(Clock::now() + std::chrono::milliseconds(delayMs), weak_from_this(), id);
}

void Core::OnDue(uint64_t id) {
  {
    // Stop empties delayed_, so a job found here may still run.
    std::lock_guard<std::mutex> lock(mutex_);
    auto const it = delayed_.find(id);
    if (it == delayed_.end())
      return;
    queue_.push_back(std::move(it->second));
    delayed_.erase(it);
  }
  Pump();
}

// Hands queued jobs to the lane while there is room. One thread pumps at a time; the lane
// is called unlocked, and anything that changes the state meanwhile (a post, a slot given
// back, even from inside the lane call) is seen when the loop re-checks under the lock.
void Core::Pump() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (pumping_)
    return;
  pumping_ = true;
  while (!stopped_ && !paused_ && !queue_.empty() && dispatched_ < limit_) {
    auto ticket = std::make_shared<Ticket>(weak_from_this(), std::move(queue_.front()));
    queue_.pop_front();
    ++dispatched_;
    // A copy keeps the lane (for a sub-executor: the parent) alive through the call even if
    // the executor is shut down meanwhile.
    std::function<void(Job)> lane = lane_;
    lock.unlock();
    {
      Job wrapper = [ticket] {
        if (auto const core = ticket->core.lock())
          core->Run(*ticket);
      };
      ticket.reset();
      lane(std::move(wrapper));
      // wrapper, if the lane dropped it, and lane go away here, before relocking
    }
    lane = nullptr;
    lock.lock();
  }
  pumping_ = false;
}

void Core::Run(Ticket& ticket) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_)
      return; // the ticket, unconsumed, gives its slot back when dropped
    ticket.consumed = true;
    if (paused_) {
      queue_.push_front(std::move(ticket.job));
      --dispatched_;
      drained_.notify_all();
      return;
    }
    ++executing_;
  }
  {
    RunFrame const frame{this, t_running};
    t_running = &frame;
    RunGuarded(ticket.job);
    t_running = frame.outer;
  }
  // What the job captured is released before anyone waiting in Flush sees it done.
  ticket.job.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --executing_;
    --dispatched_;
  }
  drained_.notify_all();
  Pump();
}

void Core::ReleaseSlot() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --dispatched_;
  }
  drained_.notify_all();
  Pump();
}

void Core::Flush() {
  if (RunningJobOf(this)) {
    // It would wait for itself forever.
    RLOG_Log(kJobFailedLogLevel, "Host", "Executor",
             "Flush called from one of the executor's own jobs; ignored.");
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  drained_.wait(lock, [this] { return DrainedLocked(); });
}

void Core::Stop() {
  std::deque<Job> queued;
  std::map<uint64_t, Job> delayed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    queued.swap(queue_);
    delayed.swap(delayed_);
  }
  drained_.notify_all();
}

void Core::Shutdown() {
  // Destroyed in reverse order, unlocked: the held jobs, then the lane (perhaps the last
  // reference to the parent executor) and the timer.
  std::shared_ptr<Timer> timer;
  std::function<void(Job)> lane;
  std::map<uint64_t, Job> delayed;
  std::deque<Job> queued;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    queued.swap(queue_);
    delayed.swap(delayed_);
    lane.swap(lane_);
    timer.swap(timer_);
    drained_.notify_all();
    if (!RunningJobOf(this))
      drained_.wait(lock, [this] { return executing_ == 0; });
  }
}

void Timer::Schedule(Clock::time_point due, std::weak_ptr<Core> core, uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->entries.push(Entry{due, state_->next_seq++, std::move(core), id});
  }
  state_->cv.notify_one(); // the new entry may be the earliest
}

void Timer::Loop(State& state) {
  NameThisThread("mc-timer");
  std::unique_lock<std::mutex> lock(state.mutex);
  while (!state.stop) {
    if (state.entries.empty()) {
      state.cv.wait(lock);
      continue;
    }
    Clock::time_point const due = state.entries.top().due;
    if (Clock::now() < due) {
      state.cv.wait_until(lock, due);
      continue;
    }
    Entry entry = state.entries.top();
    state.entries.pop();
    lock.unlock();
    if (auto const core = entry.core.lock())
      core->OnDue(entry.id);
    entry.core.reset();
    lock.lock();
  }
}

// ---- Facades --------------------------------------------------------------------------

class ExecutorBase : public AsyncExecutor {
public:
  explicit ExecutorBase(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~ExecutorBase() override { ShutdownCore(); }

  void Post(boost::function<void()> fn, uint32_t delayMs) override {
    core_->Post(std::move(fn), delayMs);
  }
  void Stop() override { core_->Stop(); }
  bool IsStopped() const override { return core_->IsStopped(); }
  void Pause() override { core_->Pause(); }
  void Resume() override { core_->Resume(); }
  bool IsPaused() const override { return core_->IsPaused(); }
  void Flush() override { core_->Flush(); }

  // The timer this executor's sub-executors share (null once shut down).
  std::shared_ptr<Timer> GetTimer() const { return core_->GetTimer(); }

protected:
  // Idempotent; a subclass that owns threads calls it before they go.
  void ShutdownCore() { core_->Shutdown(); }

private:
  std::shared_ptr<Core> core_;
};

class IOBoundExecutor final : public ExecutorBase {
public:
  IOBoundExecutor(std::unique_ptr<Workers> workers, std::shared_ptr<Core> core)
      : ExecutorBase(std::move(core)), workers_(std::move(workers)) {}
  // The core lets go of its jobs before workers_ joins (or detaches) the threads; otherwise
  // stopping the threads would drop queued jobs one by one as the core hands them over.
  ~IOBoundExecutor() override { ShutdownCore(); }

private:
  std::unique_ptr<Workers> workers_;
};

} // namespace

AsyncExecutorPtr CreateIOBoundExecutor() {
  auto workers = std::make_unique<Workers>(kIOBoundThreads);
  std::shared_ptr<Workers::State> state = workers->state();
  auto core = std::make_shared<Core>(
      kIOBoundThreads, [state](Job work) { state->Push(std::move(work)); },
      std::make_shared<Timer>());
  return boost::make_shared<IOBoundExecutor>(std::move(workers), std::move(core));
}

AsyncExecutorPtr CreateSubExecutor(AsyncExecutorPtr const& parent, int maxConcurrent) {
  if (!parent)
    throw kU_ErrGeneric;
  std::shared_ptr<Timer> timer;
  if (auto const* ours = dynamic_cast<ExecutorBase const*>(parent.get()))
    timer = ours->GetTimer();
  if (!timer)
    timer = std::make_shared<Timer>();
  auto core = std::make_shared<Core>(
      maxConcurrent, [parent](Job work) { parent->Post(std::move(work), 0); }, std::move(timer));
  return boost::make_shared<ExecutorBase>(std::move(core));
}

} // namespace voredod
