// RV::MediaMap: a generic media map, the table of a cache's entries as the host's media
// manager sees them.
//
// Entries are kept by key in an ordered table; each gets an entry ID on insertion (1, 2, ...;
// never reused) and an entry in the ID index, so that the manager can name entries by ID.
// The map reports to the manager: entry added (after a successful Insert), entry used
// (Find that found the entry), entry removed (Erase, and every entry at Clear). Flush(id)
// is the manager's own request and sends nothing back.
//
// Template parameters:
//  - Key: has a `uint64_t id`, written by Insert; Compare orders keys without it.
//  - Data: copyable; has `std::atomic<int32_t> non_purgeable` and `SizeInBytes()`.
//  - Searcher: has `position` (an iterator of the table) and `key`.
//
// Locks: a recursive base mutex guards the table, the ID index and the last entry ID. It is
// the innermost lock of the cache: nothing here takes another lock except the manager's,
// through the notifications. The entry-added and entry-used notifications are sent after
// the base mutex is released, the entry-removed notification while it is held. Entries
// leave the table under the mutex, but their data (and the references it holds) is
// destroyed after it is released.
//
// Counting: the map starts with a count of 0 and is destroyed by the Release that takes it
// back to 0. Subclasses may keep a count of their own by overriding AddRef and Release.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <MC/host/MediaManager.h>
#include <MC/host/RV_IMediaMap.h>
#include <MC/host/Sync.h>

#include "MC_Export.h"

namespace RV {

template <class Key, class Data, class Searcher, class Compare = std::less<Key>>
class MediaMap : public IMediaMap {
public:
  using Table = std::map<Key, Data, Compare>;
  using iterator = typename Table::iterator;

  MediaMap() : manager_(GetMediaManager()), unique_id_(manager_->NewMapID()) {}
  MediaMap(MediaMap const&) = delete;
  MediaMap& operator=(MediaMap const&) = delete;

  // ---- RV::IMediaMap ----
  void AddRef() override { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
  uint32_t QueryMap(CFUUIDBytes const& iid, void** out) override {
    if (iid == kIID_IMediaMap) {
      *out = static_cast<IMediaMap*>(this);
      return 0;
    }
    *out = nullptr;
    return kQueryMapNoInterface;
  }
  voredod::classref::Unknown* GetUnknown() override { return this; }
  operator voredod::InterfaceRef<voredod::classref::Unknown>() override {
    return voredod::InterfaceRef<voredod::classref::Unknown>(GetUnknown());
  }
  CFUUIDBytes GetUniqueID() const override { return unique_id_; }

  // Drops entry `id` from the table and the index, without a notification.
  void Flush(unsigned long id) override {
    typename Table::node_type dropped;
    ScBaseLock const lock(mutex_, "MediaMap::Flush");
    auto const indexed = id_index_.find(id);
    if (indexed == id_index_.end())
      return;
    dropped = table_.extract(indexed->second);
    id_index_.erase(indexed);
  }

  bool IsNonPurgeable(unsigned long id) override {
    ScBaseLock const lock(mutex_, "MediaMap::IsNonPurgeable");
    auto const indexed = id_index_.find(id);
    if (indexed == id_index_.end())
      return false;
    auto const it = table_.find(indexed->second);
    return it != table_.end() && it->second.non_purgeable.load() > 0;
  }

  void MakePurgeable(Key const& key) {
    ScBaseLock const lock(mutex_, "MediaMap::MakePurgeable");
    if (auto const it = table_.find(key); it != table_.end() && it->second.non_purgeable > 0)
      it->second.non_purgeable.fetch_sub(1);
  }

  void MakeNonPurgeable(Key const& key) {
    ScBaseLock const lock(mutex_, "MediaMap::MakeNonPurgeable");
    if (auto const it = table_.find(key); it != table_.end() && it->second.non_purgeable < 1)
      it->second.non_purgeable.fetch_add(1);
  }

  // ---- Table operations ----

  // Gives the key the next entry ID and inserts the entry; false, with nothing sent, when
  // an entry with an equal key exists.
  bool Insert(Key& key, Data const& data) {
    bool inserted;
    {
      ScBaseLock const lock(mutex_, "MediaMap::Insert");
      key.id = ++last_id_;
      inserted = table_.emplace(key, data).second;
      if (inserted)
        id_index_.emplace(key.id, key);
    }
    if (inserted)
      manager_->EntryAdded(key.id, data.SizeInBytes(), 1, 0, IMediaMapRef(this));
    return inserted;
  }

  // Copies the entry's data out; a found entry counts as used.
  bool Find(Key const& key, Data& out) {
    uint64_t id = 0;
    {
      ScBaseLock const lock(mutex_, "MediaMap::Find");
      auto const it = table_.find(key);
      if (it == table_.end())
        return false;
      id = it->first.id;
      out = it->second;
    }
    manager_->EntryUsed(id, unique_id_);
    return true;
  }

  // Positions the searcher on the last entry not ordered after `key`; true when that
  // entry's key is equivalent to the searcher's key.
  bool Search(Key const& key, Searcher& searcher) {
    ScBaseLock const lock(mutex_, "MediaMap::Search");
    auto it = table_.upper_bound(key);
    if (it == table_.begin())
      return false;
    --it;
    Compare const less;
    if (less(it->first, searcher.key) || less(searcher.key, it->first))
      return false;
    searcher.position = it;
    return true;
  }

  // Removes the entry a Search positioned `it` on, and reports it removed.
  void Erase(iterator& it) {
    typename Table::node_type dropped;
    ScBaseLock const lock(mutex_, "MediaMap::Erase");
    uint64_t const id = it->first.id;
    id_index_.erase(id);
    dropped = table_.extract(it);
    it = table_.end();
    manager_->EntryRemoved(id, unique_id_);
  }

  // Reports every entry removed, in ascending ID order, and empties the map.
  void Clear() {
    Table dropped;
    ScBaseLock const lock(mutex_, "MediaMap::Clear");
    for (auto const& indexed : id_index_)
      manager_->EntryRemoved(indexed.first, unique_id_);
    dropped.swap(table_);
    id_index_.clear();
  }

protected:
  ~MediaMap() override = default;

  IMediaManager& Manager() const { return *manager_; }

  // The number of entries in the table.
  uint64_t EntryCount() {
    ScBaseLock const lock(mutex_, "MediaMap::Size");
    return table_.size();
  }

private:
  // Holds the base mutex for its scope under a diagnostic name.
  class ScBaseLock {
  public:
    ScBaseLock(voredod::RecursiveMutex& mutex, char const* name) : mutex_(mutex) {
      mutex_.Lock(name);
    }
    ~ScBaseLock() { mutex_.Unlock(); }
    ScBaseLock(ScBaseLock const&) = delete;
    ScBaseLock& operator=(ScBaseLock const&) = delete;

  private:
    voredod::RecursiveMutex& mutex_;
  };

  std::atomic<int32_t> ref_count_{0};
  // Guarded by mutex_.
  Table table_;
  std::map<uint64_t, Key> id_index_;
  // Constant after construction.
  IMediaManagerRef const manager_;
  // Guarded by mutex_.
  uint64_t last_id_ = 0;
  // Constant after construction.
  CFUUIDBytes const unique_id_;
  voredod::RecursiveMutex mutex_;
};

} // namespace RV
