// The sort directory's index: items grouped by identity GUID, in an open-addressing hash
// table keyed by the GUID's index hash (linear probing, power-of-two size, at most half
// full, backward-shift deletion so no tombstones pile up).
//
// A slot holds the hash and the first item of its group; the group continues through the
// items themselves (an intrusive singly linked list). A search therefore reads one slot,
// usually in cache, and then only the items it looks at. Group order: the first entry ever
// inserted stays first, each later entry goes directly after it; when the first entry
// leaves, the one after it (the newest) leads.
//
// The index holds one reference to each item. Not thread safe: the module lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include <MC/host/Guid.h>

class MC_Stuff;

class MCp_GuidIndex {
public:
  MCp_GuidIndex();
  ~MCp_GuidIndex();
  MCp_GuidIndex(MCp_GuidIndex const&) = delete;
  MCp_GuidIndex& operator=(MCp_GuidIndex const&) = delete;

  // The first item of the group of `guid` (whose index hash is `hash`), or null.
  MC_Stuff* Find(voredod::Guid const& guid, uint64_t hash) const;
  // The item after `stuff` in its group, or null.
  static MC_Stuff* Next(MC_Stuff const* stuff);
  // Adds an item (the index takes a reference). The item must not be in the index.
  void Insert(MC_Stuff* stuff);
  // Removes this very item; false when it is not in the index.
  bool Erase(MC_Stuff const* stuff);
  size_t Count() const { return count_; }
  // Every item, group by group.
  std::vector<boost::intrusive_ptr<MC_Stuff>> All() const;

private:
  struct Slot {
    uint64_t hash;
    MC_Stuff* head; // null: empty
  };
  size_t SlotOf(voredod::Guid const& guid, uint64_t hash) const; // npos when absent
  void Grow();
  void RemoveSlot(size_t i);

  std::vector<Slot> slots_;
  size_t mask_;
  size_t groups_ = 0;
  size_t count_ = 0;
};
