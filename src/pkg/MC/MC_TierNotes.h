// What the tiers keep on an item, off the item's public class: MC_Stuff holds one pointer
// to an MCp_TierNotes, made the first time a tier keeps something on the item (most items
// never have one), and freed with the item. Each tier extends MCp_TierNote with its own
// fields in its own layer, so a change to them changes neither MC_Stuff nor any installed
// header. Not installed.
//
// Lifetime: the notes live exactly as long as the item. Whoever uses a note holds a
// reference to the item (a write job holds its MC_StuffPtr), so no note is freed under its
// user. A note's destructor runs in the item's, under the module lock.
#pragma once

#include <atomic>
#include <memory>

// One tier's notes on an item; the tier's class derives from it.
class MCp_TierNote {
public:
  virtual ~MCp_TierNote() = default;
};

// The notes of every tier on one item, one slot per tier. A slot is filled once, by the
// first caller (lock-free), and keeps its note until the item dies.
class MCp_TierNotes {
public:
  enum Slot { kDisk, kShared, kSlotCount };
  MCp_TierNotes() = default;
  ~MCp_TierNotes() {
    for (std::atomic<MCp_TierNote*>& n : notes_)
      delete n.load(std::memory_order_acquire);
  }
  MCp_TierNotes(MCp_TierNotes const&) = delete;
  MCp_TierNotes& operator=(MCp_TierNotes const&) = delete;

  // The slot's note, or null when the tier has kept nothing on the item.
  MCp_TierNote* Find(Slot slot) const { return notes_[slot].load(std::memory_order_acquire); }
  // The slot's note, made with `make()` when there is none; a note made by a caller that
  // lost the race is dropped.
  template <class Make>
  MCp_TierNote& Get(Slot slot, Make const& make) {
    MCp_TierNote* note = Find(slot);
    if (note)
      return *note;
    std::unique_ptr<MCp_TierNote> fresh = make();
    if (notes_[slot].compare_exchange_strong(note, fresh.get(), std::memory_order_acq_rel,
                                             std::memory_order_acquire))
      return *fresh.release();
    return *note;
  }

private:
  std::atomic<MCp_TierNote*> notes_[kSlotCount] = {};
};
