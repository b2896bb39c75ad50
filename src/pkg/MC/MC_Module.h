// Module start and stop, the global bag and sort directory, and the module lock.
//
// Lifecycle: loaded (no globals) -> MC_Birth -> running -> MC_StopAllAsyncWork (background
// disk executors gone; bag and sort directory still work) -> MC_Death (globals empty; shared
// pointers callers still hold keep their objects alive). MC_StopAllAsyncWork and MC_Death
// are independent, may come in either order, and are safe to call twice or before MC_Birth.
//
// The module lock (S_mutex) is one process-wide recursive mutex guarding items, the bag, the
// sort directory and the live item count. Lock order, always: the flush mutex (background
// disk work), the module lock, the media map mutex, the media map's own mutexes. Never wait
// for a pending render while holding the module lock. The headers state which fields it
// guards and which functions need it held as attributes that Clang checks
// (MC_ThreadAnnotations.h); MC_LockItAll is a scoped holder of it to that check.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "MC_Export.h"
#include "MC_ThreadAnnotations.h"

class MC_Bag;
class MC_SortDir;

// The module lock (its type is the module's own, MC_ModuleLock.h). Named here so that the
// lock contracts of the public headers (MC_GUARDED_BY, MC_REQUIRES) can refer to it.
class MC_CAPABILITY("module lock") MCp_ModuleMutex;
extern MCp_ModuleMutex S_mutex;

// Starts the module; `headless` is true when the host runs without its user interface.
MC_API void MC_Birth(bool headless);
// Stops the background disk executors and releases them, waiting for their running jobs,
// which take the module lock.
MC_API void MC_StopAllAsyncWork() MC_EXCLUDES(S_mutex);
// Empties and releases the global bag and sort directory, the media map bridge and the
// payload factory registry.
MC_API void MC_Death();

// Copies of the global pointers (empty before MC_Birth and after MC_Death). No lock.
MC_API boost::shared_ptr<MC_Bag> MC_GlobalBag();
// The global sort directory (see MC_GlobalBag).
MC_API boost::shared_ptr<MC_SortDir> MC_GlobalSortDir();

// Waits until the background disk work queued so far (writes, the folder scan, and the
// publications to the shared tier of finished renders) has run, resuming it first if
// foreground reads had paused it. For hosts and tools that are about to stop, or that want
// to measure; never call it from a payload operation, nor with the module lock held (the
// work waited for takes it).
MC_API void MC_WaitForBackgroundDiskWork() MC_EXCLUDES(S_mutex);
// Pauses background disk writes because foreground disk work (a read the user waits for)
// is under way; they resume after a quiet spell.
MC_API void MC_DeprioritizeBackgroundWrites();

// Bytes the media map bridge holds; 0 when the bridge is not in use.
MC_API uint64_t MC_GetMediaMapSize();
// Number of live cached items in the process.
MC_API uint64_t MC_GetStuffCount();

// Holds the module lock for the host around sequences that must look atomic to other
// threads. Not copyable.
class MC_SCOPED_CAPABILITY MC_API MC_LockItAll {
public:
  MC_LockItAll() MC_ACQUIRE(S_mutex);
  ~MC_LockItAll() MC_RELEASE();
  MC_LockItAll(MC_LockItAll const&) = delete;
  MC_LockItAll& operator=(MC_LockItAll const&) = delete;

private:
  std::unique_ptr<std::unique_lock<MCp_ModuleMutex>> lock_;
};
