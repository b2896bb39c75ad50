// MCp_ItemDoor: the one door through which the layers above the core (the disk cache and
// the shared tier) reach an item's private side. Everything else they do with an item goes
// through its public interface (check-outs, the payload getters, the busy-state claim).
// The door is narrow on purpose: the item's file, its bag, the steps of the core that a
// tier must take on an item (resolving a pending item with a fetched payload, offering a
// freed file name, waking the waiters for its write jobs), and the one pointer to what the
// tiers keep on it, which each tier's layer defines (MC_TierNotes.h). A change to the
// item's fields shows here, and nowhere in the tiers. Not installed.
//
// Each call keeps the item's own synchronisation: ...Guts calls require the module lock
// (checked by Clang), the others take what they need themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include <Files.h>

#include "MC_Module.h"
#include "MC_Stuff.h"
#include "MC_ThreadAnnotations.h"
#include "MC_TierNotes.h"

class MC_Bag;
class MCp_ScLock;

class MCp_ItemDoor {
public:
  // ---- The item's disk cache file ----
  static boost::shared_ptr<voredod::File> const& FileGuts(MC_Stuff const& stuff, MCp_ScLock const&)
      MC_REQUIRES(S_mutex) {
    return stuff.disk_file_;
  }
  // The size the item counted when it got its file.
  static uint64_t FileSizeGuts(MC_Stuff const& stuff, MCp_ScLock const&) MC_REQUIRES(S_mutex) {
    return stuff.disk_file_size_;
  }
  // Gives the item `file` of `size` bytes. The caller has claimed the file and counts its
  // size in the bag.
  static void SetFileGuts(MC_Stuff& stuff, boost::shared_ptr<voredod::File> const& file,
                          uint64_t size, MCp_ScLock const&) MC_REQUIRES(S_mutex) {
    stuff.disk_file_ = file;
    stuff.disk_file_size_ = size;
  }
  // Forgets the file (the caller deleted it or is about to); returns the size it counted.
  static uint64_t ClearFileGuts(MC_Stuff& stuff, MCp_ScLock const&) MC_REQUIRES(S_mutex) {
    stuff.disk_file_.reset();
    return std::exchange(stuff.disk_file_size_, 0);
  }

  // ---- Payload and membership ----
  static MC_StuffData* DataGuts(MC_Stuff const& stuff, MCp_ScLock const&) MC_REQUIRES(S_mutex) {
    return stuff.data_.get();
  }
  // The bag whose list holds the item, or null.
  static MC_Bag* BagGuts(MC_Stuff const& stuff, MCp_ScLock const&) MC_REQUIRES(S_mutex) {
    return stuff.bag_raw_;
  }
  // The busy state now (MC_Stuff::kIdle, kReading, ...); claims go through ScBusyClaim.
  static int32_t BusyState(MC_Stuff const& stuff) { return stuff.busy_.load(); }
  // No data to serve and nothing to bring it back.
  static bool IsDeadGuts(MC_Stuff const& stuff, MCp_ScLock const&) MC_REQUIRES(S_mutex) {
    return stuff.IsDeadGuts();
  }

  // ---- Core steps a tier takes on an item ----
  // The item's file is gone: renders of the same request that waited for its name are
  // offered to the writer again. Never throws.
  static void OfferFreedNameGuts(MC_Stuff& stuff, MCp_ScLock const& lock) noexcept
      MC_REQUIRES(S_mutex) {
    stuff.OfferFreedNameGuts(lock);
  }
  // Resolves a pending item with a payload that was fetched, not rendered.
  static void ResolveFetched(MC_Stuff& stuff, MC_StuffDataPtr data) {
    stuff.ResolvePending(std::move(data), boost::posix_time::time_duration(), false);
  }

  // ---- What the tiers keep on an item (MC_TierNotes.h) ----
  // The item's tier notes, or null when no tier has kept anything on it.
  static MCp_TierNotes* FindNotes(MC_Stuff const& stuff) {
    return stuff.tier_notes_.load(std::memory_order_acquire);
  }
  // The item's tier notes, made when there are none. They live as long as the item.
  static MCp_TierNotes& Notes(MC_Stuff& stuff);
  // A background write job of the item ended: wakes the threads that wait for the item's
  // write jobs (MC_Stuff::WaitForWriteJobs).
  static void WriteJobEnded();
};
