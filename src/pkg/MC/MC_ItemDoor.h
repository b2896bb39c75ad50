// MCp_ItemDoor: the one door through which the layers above the core (the disk cache and
// the shared tier) reach an item's private side. Everything else they do with an item goes
// through its public interface (check-outs, the payload getters, the busy-state claim).
// The door is narrow on purpose: the item's file and what the writer keeps on it, its bag,
// the steps of the core that a tier must take on an item (resolving a pending item with a
// fetched payload, offering a freed file name), and who publishes a render and ends its
// claim. A change to the item's fields shows here, and nowhere in the tiers. Not installed.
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
  // Gives the item `file` of `size` bytes: it is on disk now, no longer a render awaiting
  // its write. The caller has claimed the file and counts its size in the bag.
  static void SetFileGuts(MC_Stuff& stuff, boost::shared_ptr<voredod::File> const& file,
                          uint64_t size, MCp_ScLock const&) MC_REQUIRES(S_mutex) {
    stuff.disk_file_ = file;
    stuff.disk_file_size_ = size;
    stuff.wanted_on_disk_.store(false, std::memory_order_relaxed);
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

  // ---- What the writer keeps on an item ----
  // Background writes queued and not yet run (or dropped).
  static std::atomic<int32_t>& QueuedWrites(MC_Stuff& stuff) { return stuff.disk_writes_queued_; }
  static int32_t QueuedWrites(MC_Stuff const& stuff) {
    return stuff.disk_writes_queued_.load(std::memory_order_relaxed);
  }
  // A write was queued and the item has had no disk copy since.
  static void NoteWantedOnDisk(MC_Stuff& stuff) {
    stuff.wanted_on_disk_.store(true, std::memory_order_relaxed);
  }
  // Background write jobs of the item running now.
  static bool WriteJobRunning(MC_Stuff const& stuff) { return stuff.DiskWriteJobRunning(); }
  // Waits a bounded time, without the module lock, until no write job of the item runs.
  static void WaitForWriteJobs(MC_Stuff const& stuff) MC_EXCLUDES(S_mutex) {
    stuff.WaitForWriteJobs();
  }
  // Marks a background write job of the item as running for its scope.
  using ScWriteJob = MC_Stuff::ScWriteJob;

  // ---- The shared tier's turn ----
  // Who publishes the render: the tier from memory right after it, or the writer from its
  // file. True for the one caller that takes the publication; the tier gives it back when
  // the memory went first.
  static bool TakePublication(MC_Stuff& stuff) {
    return !stuff.shared_publication_taken_.exchange(true);
  }
  static void GiveBackPublication(MC_Stuff& stuff) { stuff.shared_publication_taken_.store(false); }
  // The key of the render's claim (other machines wait for its value), taken by whoever
  // ends it; empty when it holds none.
  static std::string TakeClaim(MC_Stuff& stuff);
  // Holds `key` as the pending render's claim; false when the item is no longer pending
  // (its claim would never end), and the caller ends the claim itself.
  static bool HoldClaim(MC_Stuff& stuff, std::string const& key);
};
