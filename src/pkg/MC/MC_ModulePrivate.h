// Module-private state and the module lock holder. Not installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <pthread.h>

#include <boost/shared_ptr.hpp>

#include <Executors.h>

#include "MC_Export.h"
#include "MC_Module.h"

// A recursive mutex for the module lock. A re-entry by the holding thread only counts
// (no atomic read-modify-write); a first entry costs one plain mutex acquisition. This is
// about half the instructions of the C library's recursive mutex on the hit path, which
// takes the module lock twice.
class MC_API MCp_ModuleMutex {
public:
  void lock() {
    uintptr_t const self = Self();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    mutex_.lock();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  bool try_lock() {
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
  void unlock() {
    if (--depth_ == 0) {
      owner_.store(0, std::memory_order_relaxed);
      mutex_.unlock();
    }
  }

private:
  // Only the holder writes owner_, so a thread that reads its own id there holds the lock.
  static uintptr_t Self() { return static_cast<uintptr_t>(pthread_self()); }

  std::mutex mutex_;
  std::atomic<uintptr_t> owner_{0};
  int32_t depth_ = 0; // guarded by mutex_
};

// The module lock.
MC_API extern MCp_ModuleMutex S_mutex;

// Holds the module lock for its scope. sLockCount is raised right after the lock is taken
// and lowered right before it is released, so the thread holding the lock reads its own
// nesting depth. An `MCp_ScLock const&` parameter is a caller's proof of holding the lock.
class MC_API MCp_ScLock {
public:
  MCp_ScLock() : lock_(S_mutex) { AdjustDepth(+1); }
  ~MCp_ScLock() { AdjustDepth(-1); }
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

// The global sort directory without a reference count: for the search of a receipt, which
// runs between MC_Birth and MC_Death (the host calls MC_Death after all other work).
MC_SortDir* MCp_GlobalSortDirRaw();

// Whether the media map bridge is in use (set by MC_Birth).
MC_API bool MCp_UseMediaMap();
// Whether the module was started headless.
bool MCp_IsHeadless();
// The background disk executor, empty before MC_Birth and after MC_StopAllAsyncWork.
MC_API voredod::AsyncExecutorPtr MCp_AsyncDiskExecutor();
// The live item count, changed under the module lock.
void MCp_AdjustStuffCount(int delta, MCp_ScLock const&);

// Running average of disk throughput in bytes per second, shared by reads and writes.
double MCp_CurrentReadPerfEstimate();
// The disk cache multiplier applied to estimated read-back times.
double MCp_DiskCacheMultiplier();

// Test hooks.
MC_API void MCp_SetUseMediaMapForTesting(bool on);
