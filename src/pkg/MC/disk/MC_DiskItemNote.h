// What the disk writer keeps on an item (its tier note, MC_TierNotes.h): its queued
// background writes, whether the render is awaited on disk, and its write jobs running now.
#pragma once

#include <atomic>
#include <cstdint>

#include "MC_Stuff.h"
#include "MC_TierNotes.h"

class MCp_DiskItemNote final : public MCp_TierNote {
public:
  // The item's note, made when it has none.
  static MCp_DiskItemNote& Of(MC_Stuff& stuff);
  // The item's note, or null when the writer has kept nothing on it.
  static MCp_DiskItemNote* Find(MC_Stuff const& stuff);
  // A background write job of the item runs now.
  static bool WriteJobRunning(MC_Stuff const& stuff) {
    MCp_DiskItemNote const* const note = Find(stuff);
    return note && note->write_jobs_running.load(std::memory_order_acquire) > 0;
  }

  // Background writes queued and not yet run (or dropped).
  std::atomic<int32_t> writes_queued{0};
  // A background write was queued for the render and it has had no disk copy since: its
  // memory going now is a render dropped unwritten.
  std::atomic<bool> wanted_on_disk{false};
  // Background write jobs of the item running now (on the disk threads).
  std::atomic<int32_t> write_jobs_running{0};

  // Marks a background write job of the item as running for its scope; its end wakes the
  // threads that wait for the item's write jobs. The job holds a reference to the item, so
  // the note outlives the scope.
  class ScWriteJob {
  public:
    explicit ScWriteJob(MC_Stuff& stuff);
    ~ScWriteJob();
    ScWriteJob(ScWriteJob const&) = delete;
    ScWriteJob& operator=(ScWriteJob const&) = delete;

  private:
    MCp_DiskItemNote& note_;
  };
};
