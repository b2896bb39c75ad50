// Module-private state and the module lock holder. Not installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include <Executors.h>

#include "MC_Export.h"
#include "MC_Module.h"

// The module lock.
MC_API extern std::recursive_mutex S_mutex;

// Holds the module lock for its scope. sLockCount is raised right after the lock is taken
// and lowered right before it is released, so the thread holding the lock reads its own
// nesting depth. An `MCp_ScLock const&` parameter is a caller's proof of holding the lock.
class MC_API MCp_ScLock {
public:
  MCp_ScLock() : lock_(S_mutex) { sLockCount.fetch_add(1, std::memory_order_relaxed); }
  ~MCp_ScLock() { sLockCount.fetch_sub(1, std::memory_order_relaxed); }
  MCp_ScLock(MCp_ScLock const&) = delete;
  MCp_ScLock& operator=(MCp_ScLock const&) = delete;

  static std::atomic<int32_t> sLockCount;

private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// Whether the media map bridge is in use (set by MC_Birth).
MC_API bool MCp_UseMediaMap();
// Whether the module was started headless.
bool MCp_IsHeadless();
// The background disk executor, empty before MC_Birth and after MC_StopAllAsyncWork.
voredod::AsyncExecutorPtr MCp_AsyncDiskExecutor();
// The live item count, changed under the module lock.
void MCp_AdjustStuffCount(int delta, MCp_ScLock const&);

// Running average of disk throughput in bytes per second, shared by reads and writes.
double MCp_CurrentReadPerfEstimate();
// The disk cache multiplier applied to estimated read-back times.
double MCp_DiskCacheMultiplier();

// Test hooks.
MC_API void MCp_SetUseMediaMapForTesting(bool on);
