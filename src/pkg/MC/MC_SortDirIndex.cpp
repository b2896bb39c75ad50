/*
 * Implements the sort directory's GUID index as a power-of-two table of slots, each holding a
 * group's hash and its first item, with the rest of the group chained through each item's
 * index_next_. InsertGuts takes a reference and links the item in, EraseGuts unlinks it and drops
 * that reference, and a group that empties frees its slot by backward shift. Grow doubles the
 * table before it would pass half full.
 */
#include "MC_SortDirIndex.h"

#include "MC_Stuff.h"

namespace {
// Must stay a power of two: mask_ is size minus one.
constexpr size_t kInitialSlots = 16;
constexpr size_t kNone = ~size_t{0};
} // namespace

MCp_GuidIndex::MCp_GuidIndex()
    : slots_(kInitialSlots, Slot{0, nullptr}), mask_(kInitialSlots - 1) {}

// Drops the one reference the index holds on each item still linked, clearing its link first.
MCp_GuidIndex::~MCp_GuidIndex() {
  for (Slot& slot : slots_) {
    for (MC_Stuff* stuff = slot.head; stuff;) {
      MC_Stuff* const next = stuff->index_next_;
      stuff->index_next_ = nullptr;
      intrusive_ptr_release(stuff);
      stuff = next;
    }
  }
}

size_t MCp_GuidIndex::SlotOf(voredod::Guid const& guid, uint64_t hash) const {
  // Ends because the table is never more than half full, so an empty slot always exists.
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    Slot const& slot = slots_[i];
    if (!slot.head)
      return kNone;
    if (slot.hash == hash && slot.head->GetGuid() == guid)
      return i;
  }
}

MC_Stuff* MCp_GuidIndex::Find(voredod::Guid const& guid, uint64_t hash) const {
  size_t const i = SlotOf(guid, hash);
  return i == kNone ? nullptr : slots_[i].head;
}

MC_Stuff* MCp_GuidIndex::NextGuts(MC_Stuff const* stuff) {
  return stuff->index_next_;
}

void MCp_GuidIndex::InsertGuts(MC_Stuff* stuff) {
  intrusive_ptr_add_ref(stuff);
  ++count_;
  uint64_t const hash = stuff->GetGuidHash();
  size_t const at = SlotOf(stuff->GetGuid(), hash);
  if (at != kNone) {
    MC_Stuff* const head = slots_[at].head;
    // A later entry goes right after the head, so the first-inserted item keeps leading its group.
    stuff->index_next_ = head->index_next_;
    head->index_next_ = stuff;
    return;
  }
  // Example: 16 slots with 8 groups gives (8 + 1) * 2 = 18 > 16, so the table grows to 32 first.
  if ((groups_ + 1) * 2 > slots_.size())
    Grow();
  size_t i = hash & mask_;
  while (slots_[i].head)
    i = (i + 1) & mask_;
  slots_[i] = Slot{hash, stuff};
  stuff->index_next_ = nullptr;
  ++groups_;
}

bool MCp_GuidIndex::EraseGuts(MC_Stuff const* stuff) {
  size_t const at = SlotOf(stuff->GetGuid(), stuff->GetGuidHash());
  if (at == kNone)
    return false;
  MC_Stuff* const head = slots_[at].head;
  // When the head leaves, the next item, the newest, becomes the slot's head.
  if (head == stuff) {
    if (head->index_next_)
      slots_[at].head = head->index_next_;
    else
      RemoveSlot(at);
  } else {
    MC_Stuff* prev = head;
    while (prev->index_next_ && prev->index_next_ != stuff)
      prev = prev->index_next_;
    if (!prev->index_next_)
      return false;
    prev->index_next_ = stuff->index_next_;
  }
  MC_Stuff* const gone = const_cast<MC_Stuff*>(stuff);
  gone->index_next_ = nullptr;
  --count_;
  intrusive_ptr_release(gone);
  return true;
}

// Linear probing without tombstones: later entries of the probe run move back into the
// hole when their home slot does not lie between the hole and where they are.
void MCp_GuidIndex::RemoveSlot(size_t hole) {
  for (size_t j = (hole + 1) & mask_; slots_[j].head; j = (j + 1) & mask_) {
    size_t const home = slots_[j].hash & mask_;
    // Example: hole 3, entry at 5 with home 4 stays, since home lies in (3, 5]; with home 2 it
    // moves back into 3.
    bool const staysPut = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (staysPut)
      continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{0, nullptr};
  --groups_;
}

void MCp_GuidIndex::Grow() {
  // Only slots move; the item chains hang off their heads unchanged.
  std::vector<Slot> old(slots_.size() * 2, Slot{0, nullptr});
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (Slot const& slot : old) {
    if (!slot.head)
      continue;
    size_t i = slot.hash & mask_;
    while (slots_[i].head)
      i = (i + 1) & mask_;
    slots_[i] = slot;
  }
}

std::vector<MC_StuffPtr> MCp_GuidIndex::AllGuts() const {
  std::vector<MC_StuffPtr> all;
  all.reserve(count_);
  for (Slot const& slot : slots_)
    for (MC_Stuff* stuff = slot.head; stuff; stuff = stuff->index_next_)
      all.push_back(stuff);
  return all;
}
