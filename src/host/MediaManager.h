// The host's media manager: one per process, it watches the memory of every cache that
// lists its entries in a media map (RV_IMediaMap.h) and takes memory back when the caches
// together hold more than its budget.
//
// What it keeps: for every entry it has been told of, the entry's size, the map that holds
// it, and the entry's place in use order (least recently used first). EntryAdded puts an
// entry at the most recently used end, EntryUsed moves it there, EntryRemoved forgets it.
//
// The budget: none by default; the host sets it with SetMediaManagerBudget. While the
// bytes it has been told of exceed the budget, the manager flushes the least recently used
// entries that were added as flushable and that their map does not report as
// non-purgeable: it forgets the entry and calls the map's Flush(id), until it is back
// within the budget or has nothing left to flush. This runs on the manager's own thread,
// started the first time the budget is exceeded: a notification arrives while the map
// holds its own locks, and in the middle of listing the very entry it reports, so the
// manager never calls a map from inside a notification. A pass that leaves the budget
// exceeded because its map reported entries non-purgeable is tried again 20 ms later, and
// so on while the budget stays exceeded.
//
// A pass walks the entries once, in use order, and never starts over: an entry held back
// is skipped for the rest of the pass. Every pass is linear in the entries it walks.
//
// Holding back: a map may hold an entry back only for a while (the hold-back time, 250 ms
// unless a test sets another). Once passes have been held back for that long, the manager
// flushes the least recently used entries whatever their maps report (asking them all the
// same, so that a map knows its hold was overridden), until the budget holds; the holds
// count again once a pass meets none.
//
// Threads that add entries: when the bytes pass the budget by more than an eighth, the
// worker has fallen behind them. The adding thread then flushes for itself within the
// notification, its own new entry spared, but never more than a few entries' worth of work
// (it may hold its map's locks, and everyone waits for those). Outside its maps' locks,
// the adding thread calls WaitForRoom, which holds it back, for at most the hold-back time,
// until the bytes are back within an eighth of the budget, and then flushes for itself,
// overriding holds. So memory stays within the budget and an eighth, plus an entry per
// adding thread, however slow the maps are to give entries up.
//
// Locks: one mutex guards everything above. The manager never calls a map, and never
// releases a reference to one, while it holds that mutex; so maps may notify it while they
// hold their own locks.
#pragma once

#include <cstdint>
#include <optional>

#include "HostExport.h"
#include "RV_IMediaMap.h"
#include "RefCounted.h"

namespace RV {

// The media manager: it counts the memory every cache in the process lists with it and,
// over the budget (SetMediaManagerBudget), flushes the least recently used entries on its
// own thread.
class MCHOST_API IMediaManager : public virtual voredod::RefCountedInterface {
public:
  // A new map's unique ID; no two calls in a process return the same one.
  virtual CFUUIDBytes NewMapID() = 0;
  // Entry `entryID` of `map`, holding `sizeInBytes`, was listed. `flushable` 0 keeps the
  // manager from ever flushing it (its bytes still count); `flags` is reserved and 0.
  virtual void EntryAdded(uint64_t entryID, uint32_t sizeInBytes, int32_t flushable, int32_t flags,
                          IMediaMapRef const& map) = 0;
  // The entry was used: it moves to the most recently used end.
  virtual void EntryUsed(uint64_t entryID, CFUUIDBytes const& mapID) = 0;
  // The entry is gone; its bytes stop counting.
  virtual void EntryRemoved(uint64_t entryID, CFUUIDBytes const& mapID) = 0;
  // A client has removed all its entries and is going away.
  virtual void ClientShutdown() = 0;
  // Holds an adding thread back while the bytes exceed the budget by more than an eighth
  // (see above); returns at once otherwise. The caller holds none of its maps' locks.
  virtual void WaitForRoom() = 0;

protected:
  ~IMediaManager() override = default;
};

// A counted reference to the media manager.
using IMediaManagerRef = voredod::InterfaceRef<IMediaManager>;

// The process's media manager, built on first use and kept for the life of the process.
MCHOST_API IMediaManagerRef GetMediaManager();

// The host's memory budget for every cache that lists its entries with the manager, in
// bytes; nullopt (the default) is no budget. A lower budget than the bytes already counted
// starts flushing at once, on the manager's own thread; the call itself does not wait.
MCHOST_API void SetMediaManagerBudget(std::optional<uint64_t> bytes);
// The budget SetMediaManagerBudget last set; nullopt for none.
MCHOST_API std::optional<uint64_t> GetMediaManagerBudget();

} // namespace RV
