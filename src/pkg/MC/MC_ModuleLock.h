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

// A recursive mutex for the module lock. A re-entry by the holding thread only counts
// (no atomic read-modify-write); a first entry costs one plain mutex acquisition. This is
// about half the instructions of the C library's recursive mutex on the hit path, which
// takes the module lock twice. For the compiler's lock analysis it is the capability
// "module lock" (it does not model the re-entry: see MC_ThreadAnnotations.h).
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

private:
  // Only the holder writes owner_, so a thread that reads its own id there holds the lock.
  static uintptr_t Self() { return static_cast<uintptr_t>(pthread_self()); }

  std::mutex mutex_;
  std::atomic<uintptr_t> owner_{0};
  int32_t depth_ = 0; // guarded by mutex_
};

// The module lock, S_mutex, is declared in MC_Module.h, where the public headers' lock
// contracts can name it.

// Holds the module lock for its scope. sLockCount is raised right after the lock is taken
// and lowered right before it is released, so the thread holding the lock reads its own
// nesting depth. An `MCp_ScLock const&` parameter is a caller's proof of holding the lock;
// the compiler checks the proof through the function's MC_REQUIRES(S_mutex).
class MC_SCOPED_CAPABILITY MCp_ScLock {
public:
  MCp_ScLock() MC_ACQUIRE(S_mutex) : lock_(S_mutex) { AdjustDepth(+1); }
  ~MCp_ScLock() MC_RELEASE() { AdjustDepth(-1); }
  MCp_ScLock(MCp_ScLock const&) = delete;
  MCp_ScLock& operator=(MCp_ScLock const&) = delete;

  static std::atomic<int32_t> sLockCount;
  // Only the thread holding the lock changes the count, so a plain load and store suffice
  // (no locked read-modify-write on the hot path).
  static void AdjustDepth(int32_t delta) {
    sLockCount.store(sLockCount.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }

private:
  std::unique_lock<MCp_ModuleMutex> lock_;
};

// Lets go of the module lock for its scope and takes it back at its end, for work that
// must not hold it (a payload's read from disk). Only where the thread holds the lock
// exactly once (`CanLetGo`): a caller further up that holds it too relies on it staying
// held.
class MC_SCOPED_CAPABILITY MCp_ScUnlock {
public:
  explicit MCp_ScUnlock(MCp_ScLock const&) MC_RELEASE(S_mutex) {
    MCp_ScLock::AdjustDepth(-1);
    S_mutex.unlock();
  }
  ~MCp_ScUnlock() MC_RELEASE() {
    S_mutex.lock();
    MCp_ScLock::AdjustDepth(+1);
  }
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
