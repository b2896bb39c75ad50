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
// The index holds one reference to each item. Not thread safe: the module lock guards it
// (its sort directory's field), and the group links in the items are guarded by the module
// lock, so the operations that follow them require it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include <MC/host/Guid.h>

#include "MC_Module.h"
#include "MC_ThreadAnnotations.h"

class MC_Stuff;

class MCp_GuidIndex {
public:
  MCp_GuidIndex();
  // Runs as its sort directory goes, after the directory emptied it under the module lock.
  ~MCp_GuidIndex() MC_NO_THREAD_SAFETY_ANALYSIS;
  MCp_GuidIndex(MCp_GuidIndex const&) = delete;
  MCp_GuidIndex& operator=(MCp_GuidIndex const&) = delete;

  // The first item of the group of `guid` (whose index hash is `hash`), or null.
  MC_Stuff* Find(voredod::Guid const& guid, uint64_t hash) const;
  // The item after `stuff` in its group, or null.
  static MC_Stuff* NextGuts(MC_Stuff const* stuff) MC_REQUIRES(S_mutex);
  // Adds an item (the index takes a reference). The item must not be in the index.
  void InsertGuts(MC_Stuff* stuff) MC_REQUIRES(S_mutex);
  // Removes this very item; false when it is not in the index.
  bool EraseGuts(MC_Stuff const* stuff) MC_REQUIRES(S_mutex);
  size_t Count() const { return count_; }
  // Every item, group by group.
  std::vector<boost::intrusive_ptr<MC_Stuff>> AllGuts() const MC_REQUIRES(S_mutex);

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
