// What the disk writer keeps on an item.
#include "MC_DiskItemNote.h"

#include <memory>

#include "MC_ItemDoor.h"

MCp_DiskItemNote& MCp_DiskItemNote::Of(MC_Stuff& stuff) {
  // The factory runs only when the item has no kDisk note yet; the cast takes the kDisk slot to
  // hold an MCp_DiskItemNote.
  MCp_TierNote& note = MCp_ItemDoor::Notes(stuff).Get(
      MCp_TierNotes::kDisk, [] { return std::make_unique<MCp_DiskItemNote>(); });
  return static_cast<MCp_DiskItemNote&>(note);
}

MCp_DiskItemNote* MCp_DiskItemNote::Find(MC_Stuff const& stuff) {
  MCp_TierNotes* const notes = MCp_ItemDoor::FindNotes(stuff);
  return notes ? static_cast<MCp_DiskItemNote*>(notes->Find(MCp_TierNotes::kDisk)) : nullptr;
}

MCp_DiskItemNote::ScWriteJob::ScWriteJob(MC_Stuff& stuff) : note_(Of(stuff)) {
  note_.write_jobs_running.fetch_add(1, std::memory_order_acq_rel);
}

MCp_DiskItemNote::ScWriteJob::~ScWriteJob() {
  // Decremented before the wake-up, so a waiter woken by WriteJobEnded already sees this job gone
  // from WriteJobRunning.
  note_.write_jobs_running.fetch_sub(1, std::memory_order_acq_rel);
  MCp_ItemDoor::WriteJobEnded(); // a reclamation may wait for this write
}
