// The module's globals, which the core owns: the module lock, the global bag and sort
// directory, the background disk executor, the start-up settings and the live item count.
// MC_Birth and MC_Death (module/) set and clear them through MC_ModulePrivate.h.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "MC_Bag.h"
#include "MC_Module.h"
#include "MC_ModuleLock.h"
#include "MC_ModulePrivate.h"
#include "MC_SortDir.h"

MCp_ModuleMutex S_mutex;

void MCp_FutexMutex::LockContended() {
  // Spin while the holder is likely to let go soon, reading (not writing) the word.
  constexpr int kSpins = 64;
  for (int i = 0; i < kSpins; ++i) {
    if (state_.load(std::memory_order_relaxed) == 0) {
      int32_t free = 0;
      if (state_.compare_exchange_weak(free, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Mark the word "held, with sleepers" and sleep until it is free; whoever takes it from
  // here on marks it so too, so the release that follows wakes the next sleeper.
  while (state_.exchange(2, std::memory_order_acquire) != 0)
    ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
}

void MCp_FutexMutex::WakeOne() {
  ::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

namespace {

// Changed under the module lock (MC_Birth, MC_Death) and read under it.
boost::shared_ptr<MC_Bag> S_MC_global_bag MC_GUARDED_BY(S_mutex);
boost::shared_ptr<MC_SortDir> S_MC_global_sortdir MC_GUARDED_BY(S_mutex);
voredod::AsyncExecutorPtr S_MC_async_disk_subexec;
bool S_headlessB = false;
// Read without the module lock on the hit path; set by MC_Birth and cleared by MC_Death
// under it, so that nothing lists or touches items in a media map after the module ended
// (a map made then would never be released).
std::atomic<bool> S_use_media_map{false};
uint64_t S_stuff_countLLu MC_GUARDED_BY(S_mutex) = 0;

} // namespace

bool MCp_UseMediaMap() {
  return S_use_media_map.load(std::memory_order_relaxed);
}
bool MCp_IsHeadless() {
  return S_headlessB;
}
voredod::AsyncExecutorPtr MCp_AsyncDiskExecutor() {
  return boost::atomic_load(&S_MC_async_disk_subexec);
}

void MCp_AdjustStuffCountGuts(int delta, MCp_ScLock const&) {
  S_stuff_countLLu += static_cast<uint64_t>(static_cast<int64_t>(delta));
}

uint64_t MC_GetStuffCount() {
  MCp_ScLock lock;
  return S_stuff_countLLu;
}

void MCp_SetUseMediaMapForTesting(bool on) {
  S_use_media_map.store(on, std::memory_order_relaxed);
}

void MCp_StartGlobals(bool headless, voredod::AsyncExecutorPtr const& diskExecutor,
                      bool useMediaMap) {
  S_headlessB = headless;
  boost::atomic_store(&S_MC_async_disk_subexec, diskExecutor);
  {
    MCp_ScLock lock;
    S_MC_global_bag = boost::shared_ptr<MC_Bag>(new MC_Bag);
    S_MC_global_sortdir = boost::shared_ptr<MC_SortDir>(new MC_SortDir);
  }
  S_use_media_map.store(useMediaMap, std::memory_order_relaxed);
}

voredod::AsyncExecutorPtr MCp_TakeAsyncDiskExecutor() {
  // Other threads read the pointer without the module lock (a check-in queuing a write, a
  // foreground read pausing writes): it is read and cleared atomically.
  return boost::atomic_exchange(&S_MC_async_disk_subexec, voredod::AsyncExecutorPtr());
}

void MCp_EndGlobals() {
  // Under the module lock: a background scan (when MC_StopAllAsyncWork has not run yet)
  // and searches read the globals under it, and find nothing once they are gone; and
  // check-ins of items still held see the media map bridge off, so no map is made again.
  MCp_ScLock lock;
  if (S_MC_global_bag)
    S_MC_global_bag->ClearBagAndSortDir();
  S_use_media_map.store(false, std::memory_order_relaxed); // the bag told the map first
  S_MC_global_bag.reset();
  S_MC_global_sortdir.reset();
}

// The globals change under the module lock (MC_Birth, MC_Death) and are read under it.
boost::shared_ptr<MC_Bag> MC_GlobalBag() {
  MCp_ScLock lock;
  return S_MC_global_bag;
}
boost::shared_ptr<MC_SortDir> MC_GlobalSortDir() {
  MCp_ScLock lock;
  return S_MC_global_sortdir;
}
MC_SortDir* MCp_GlobalSortDirRawGuts(MCp_ScLock const&) {
  MCp_AssertLockHeld();
  return S_MC_global_sortdir.get();
}

void MCp_CheckLockHeld(char const* function) {
  if (S_mutex.HeldByThisThread())
    return;
  std::fprintf(stderr, "MC: %s requires the module lock, which this thread does not hold\n",
               function);
  std::abort();
}

MC_LockItAll::MC_LockItAll()
    : lock_(std::make_unique<std::unique_lock<MCp_ModuleMutex>>(S_mutex)) {}

MC_LockItAll::~MC_LockItAll() {
  if (lock_) {
    lock_->unlock();
    lock_.reset();
  }
}
