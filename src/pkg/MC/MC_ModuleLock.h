// The module lock: one process-wide recursive mutex guarding items, the bag and the sort
// directory, its scoped holders and the check of a function's "lock held" precondition.
// To Clang's thread-safety analysis the mutex is a capability, the holders are scoped
// capabilities and the check asserts the capability (MC_ThreadAnnotations.h).
// Not installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <pthread.h>

#include "MC_Export.h"
#include "MC_Module.h"
#include "MC_ThreadAnnotations.h"
#include "MC_ThreadId.h"

#if defined(__SANITIZE_THREAD__)
#define MCp_TSAN_LOCK_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MCp_TSAN_LOCK_ANNOTATIONS 1
#endif
#endif
#if defined(MCp_TSAN_LOCK_ANNOTATIONS)
#include <sanitizer/tsan_interface.h>
#endif

// The mutex under the module lock: a word that is 0 when free, 1 when held and 2 when held
// with threads asleep on it. Taking it free costs one compare-and-swap and letting it go one
// exchange, with no call into the C library; a thread that finds it held spins a moment
// (critical sections are a few hundred instructions, and a handover through the kernel costs
// microseconds) and then sleeps on the word (futex), woken by the holder's release. Under
// ThreadSanitizer the operations are announced to it, so it sees the lock as a mutex.
class MCp_FutexMutex {
public:
  void lock() {
    AnnouncePreLock(0);
    int32_t free = 0;
    if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
      LockContended();
    AnnouncePostLock(0);
  }
  bool try_lock() {
    AnnouncePreLock(kTryLock);
    int32_t free = 0;
    bool const taken = state_.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                                      std::memory_order_relaxed);
    AnnouncePostLock(taken ? kTryLock : kTryLock | kTryLockFailed);
    return taken;
  }
  void unlock() {
    AnnouncePreUnlock();
    if (state_.exchange(0, std::memory_order_release) == 2)
      WakeOne();
    AnnouncePostUnlock();
  }
  // Tests only: whether a thread sleeps on the word, waiting for the holder's release.
  bool HasSleeperForTesting() const { return state_.load(std::memory_order_relaxed) == 2; }

private:
  // Out of line (MC_Globals.cpp, beside S_mutex): the spin, then sleeping on the word.
  MC_LOCAL void LockContended();
  MC_LOCAL void WakeOne();

#if defined(MCp_TSAN_LOCK_ANNOTATIONS)
  static constexpr unsigned kTryLock = __tsan_mutex_try_lock;
  static constexpr unsigned kTryLockFailed = __tsan_mutex_try_lock_failed;
  void AnnouncePreLock(unsigned flags) {
    __tsan_mutex_pre_lock(this, flags);
  }
  void AnnouncePostLock(unsigned flags) {
    __tsan_mutex_post_lock(this, flags, 0);
  }
  void AnnouncePreUnlock() {
    __tsan_mutex_pre_unlock(this, 0);
  }
  void AnnouncePostUnlock() {
    __tsan_mutex_post_unlock(this, 0);
  }
#else
  static constexpr unsigned kTryLock = 0;
  static constexpr unsigned kTryLockFailed = 0;
  void AnnouncePreLock(unsigned) {}
  void AnnouncePostLock(unsigned) {}
  void AnnouncePreUnlock() {}
  void AnnouncePostUnlock() {}
#endif

  std::atomic<int32_t> state_{0};
};

// A recursive mutex for the module lock. A re-entry by the holding thread only counts
// (no atomic read-modify-write); a first entry costs one acquisition of the futex mutex
// above. For the compiler's lock analysis it is the capability "module lock" (it does not
// model the re-entry: see MC_ThreadAnnotations.h).
class MC_CAPABILITY("module lock") MCp_ModuleMutex {
public:
  void lock() MC_ACQUIRE() {
    uintptr_t const self = Self();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    mutex_.lock();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  bool try_lock() MC_TRY_ACQUIRE(true) {
    uintptr_t const self = Self();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    if (!mutex_.try_lock())
      return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  void unlock() MC_RELEASE() {
    if (--depth_ == 0) {
      owner_.store(0, std::memory_order_relaxed);
      mutex_.unlock();
    }
  }
  // True on the thread that holds the lock (and only there).
  bool HeldByThisThread() const { return owner_.load(std::memory_order_relaxed) == Self(); }
  // How many times the holding thread has entered the lock. Only for that thread.
  int32_t DepthForHolder() const { return depth_; }
  // Tests only: whether another thread sleeps waiting for the lock.
  bool HasSleeperForTesting() const { return mutex_.HasSleeperForTesting(); }

private:
  // Only the holder writes owner_, so a thread that reads its own id there holds the lock.
  static uintptr_t Self() { return MCp_ThisThreadId(); }

  MCp_FutexMutex mutex_;
  std::atomic<uintptr_t> owner_{0};
  int32_t depth_ = 0; // guarded by mutex_
};

// The module lock, S_mutex, is declared in MC_Module.h, where the public headers' lock
// contracts can name it.

// Holds the module lock for its scope. The thread holding the lock reads its own nesting
// depth with Depth(). An `MCp_ScLock const&` parameter is a caller's proof of holding the
// lock; the compiler checks the proof through the function's MC_REQUIRES(S_mutex).
class MC_SCOPED_CAPABILITY MCp_ScLock {
public:
  MCp_ScLock() MC_ACQUIRE(S_mutex) : lock_(S_mutex) {}
  ~MCp_ScLock() MC_RELEASE() {}
  MCp_ScLock(MCp_ScLock const&) = delete;
  MCp_ScLock& operator=(MCp_ScLock const&) = delete;

  // How many holds of the module lock this thread has (0 when it holds none). The mutex
  // keeps the count itself, beside its word: a hold writes no other shared line.
  static int32_t Depth() { return S_mutex.HeldByThisThread() ? S_mutex.DepthForHolder() : 0; }

private:
  std::unique_lock<MCp_ModuleMutex> lock_;
};

// Lets go of the module lock for its scope and takes it back at its end, for work that
// must not hold it (a payload's read from disk). Only where the thread holds the lock
// exactly once (`CanLetGo`): a caller further up that holds it too relies on it staying
// held.
class MC_SCOPED_CAPABILITY MCp_ScUnlock {
public:
  explicit MCp_ScUnlock(MCp_ScLock const&) MC_RELEASE(S_mutex) { S_mutex.unlock(); }
  ~MCp_ScUnlock() MC_RELEASE() { S_mutex.lock(); }
  MCp_ScUnlock(MCp_ScUnlock const&) = delete;
  MCp_ScUnlock& operator=(MCp_ScUnlock const&) = delete;
  static bool CanLetGo(MCp_ScLock const&) { return S_mutex.DepthForHolder() == 1; }
};

// Functions whose contract needs the module lock held check it at their top in Debug and
// sanitizer builds; in other builds the check costs nothing. Either way the compiler's lock
// analysis takes the lock as held after the check.
void MCp_CheckLockHeld(char const* function) MC_ASSERT_CAPABILITY(S_mutex);
inline void MCp_AssumeLockHeld() MC_ASSERT_CAPABILITY(S_mutex) {}
#if defined(MC_CHECK_LOCK_HELD)
#define MCp_AssertLockHeld() MCp_CheckLockHeld(__func__)
#else
#define MCp_AssertLockHeld() MCp_AssumeLockHeld()
#endif
