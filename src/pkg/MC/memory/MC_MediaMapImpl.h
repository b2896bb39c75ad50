// The media map bridge: lists the cache's in-memory items as entries of a media map, so
// that the host's media manager counts their memory and can ask for it back.
//
// Used only while the module runs with the bridge switched on (headless start-up, unless a
// developer setting turns it off). Every payload in memory is listed: the bag lists an item
// when it enters the cache with its payload in memory, a pending item is listed when its
// render resolves it, a purged item when a read-back brings it in, and an item whose entry
// was flushed while it kept its memory at its next check-in. An item is unlisted (media map
// ID 0) when it leaves the cache or reclamation purges it; check-in reports a use (Touch). When the
// manager flushes an entry, the bridge drops it and purges the item through the ordinary
// reclamation path (MC_Stuff::PurgeFromMediaMap). Every listing gives the item a fresh media map
// GUID and a fresh entry ID.
//
// There is one map per process, built on first use by GetMediaMap() and released by
// MC_Death. The manager holds references of its own while it has entries listed.
//
// Locks, always in this order: the module lock, S_media_map_mutex (creation and release of
// the map, in MC_MediaMapImpl.cpp), the map's own mutex (byte total and item records), the
// generic map's base mutex (entry table and ID index). AddStuff takes the module lock itself
// (it reads the payload); the cache calls RemoveStuff and Touch with it held. Flush comes
// from the manager's threads holding nothing, and releases the map's own mutex before it
// purges, because purging takes the module lock.
//
// Ownership: each entry and each item record holds a reference to its item; the records go
// with the map object.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <MC/host/Guid.h>
#include <MC/host/RV_IMediaMap.h>

#include "MC_Export.h"
#include "MC_Stuff.h"
#include "MC_Tiers.h"
#include "RV_MediaMap.h"

namespace kx {

// The identifier of the interface only kx::MC_MediaMapImpl answers to.
constexpr CFUUIDBytes kIID_MC_MediaMapImpl = {
    {53, 228, 203, 64, 135, 67, 66, 163, 141, 69, 4, 109, 142, 107, 75, 174}};

// An entry's key: the item's media map GUID and the entry ID the map gave it.
struct MC_MediaMapDataKey {
  voredod::Guid guid;
  uint64_t id = 0;
};

// Keys order by the GUID's two 64-bit halves (as stored), each compared as signed; the ID
// takes no part, so two keys with the same GUID are the same key.
inline bool operator<(MC_MediaMapDataKey const& a, MC_MediaMapDataKey const& b) {
  unsigned char ab[16], bb[16];
  voredod::Guid::GuidToBytes(a.guid, ab);
  voredod::Guid::GuidToBytes(b.guid, bb);
  int64_t ah[2], bh[2];
  std::memcpy(ah, ab, sizeof ah);
  std::memcpy(bh, bb, sizeof bh);
  return ah[0] < bh[0] || (ah[0] == bh[0] && ah[1] < bh[1]);
}

// An entry's value: the item, and the manager's non-purgeable count (0 or 1).
struct MC_MediaMapData {
  MC_MediaMapData() = default;
  explicit MC_MediaMapData(MC_StuffPtr s) : stuff(std::move(s)) {}
  MC_MediaMapData(MC_MediaMapData const& o)
      : stuff(o.stuff), non_purgeable(o.non_purgeable.load()) {}
  MC_MediaMapData& operator=(MC_MediaMapData const& o) {
    stuff = o.stuff;
    non_purgeable.store(o.non_purgeable.load());
    return *this;
  }
  // The payload's approximate size, as listed.
  uint32_t SizeInBytes() const;

  MC_StuffPtr stuff;
  std::atomic<int32_t> non_purgeable{0};
};

using MC_MediaMapTable = std::map<MC_MediaMapDataKey, MC_MediaMapData>;

// A search cursor: where the entry was found, and the key looked for.
struct MC_MediaMapSearcher {
  explicit MC_MediaMapSearcher(MC_MediaMapDataKey const& k) : key(k) {}
  MC_MediaMapTable::iterator position;
  MC_MediaMapDataKey key;
};

using MC_GenericMediaMap = RV::MediaMap<MC_MediaMapDataKey, MC_MediaMapData, MC_MediaMapSearcher,
                                        std::less<MC_MediaMapDataKey>>;

class MC_MediaMapImpl : public MC_GenericMediaMap {
public:
  MC_MediaMapImpl() = default;

  // ---- Called by the cache ----
  // Lists the item under a fresh GUID; true when an entry was created (the payload is in
  // memory and reports a size). An entry the item had is removed first.
  bool AddStuff(MC_StuffPtr const& stuff);
  // The same as Purge.
  bool RemoveStuff(MC_StuffPtr const& stuff);
  // Removes the item's entry and its record; true when there was one.
  bool Purge(MC_StuffPtr const& stuff);
  // Reports the item's entry as used to the manager.
  void Touch(MC_StuffPtr const& stuff);
  // The sum of the sizes of the item records.
  uint64_t GetMemorySizeInBytes();
  // The number of entries.
  uint64_t Size();
  // Reports every entry removed and empties the table. The records stay with the object.
  void Clear();

  // ---- Called by the media manager ----
  void AddRef() override { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
  uint32_t QueryMap(CFUUIDBytes const& iid, void** out) override;
  voredod::classref::Unknown* GetUnknown() override { return this; }
  operator voredod::InterfaceRef<voredod::classref::Unknown>() override {
    return voredod::InterfaceRef<voredod::classref::Unknown>(GetUnknown());
  }
  // Drops entry `id` and purges its item's memory. A render still awaiting its background
  // write is dropped with it (counted as dropped unwritten) when its entry was held back
  // and the manager overrode the hold; one whose write was queued after the manager asked
  // keeps its memory for the writer, whose check-in lists it again. Never writes: a write
  // for the budget would hold the manager's thread for as long as the disk takes.
  void Flush(unsigned long id) override;
  // True when the manager made the entry non-purgeable, and also while its item awaits a
  // background write: flushed then, a render the cache chose to keep would be lost before
  // it reached the disk. The writer is told to catch up, and the manager flushes another
  // entry meanwhile; it holds the entry back only for a while (see MediaManager.h).
  bool IsNonPurgeable(unsigned long id) override;
  // The item of an entry, or null.
  MC_StuffPtr StuffOf(unsigned long id);

protected:
  ~MC_MediaMapImpl() override = default;

private:
  struct ItemRecord {
    MC_StuffPtr stuff;
    uint64_t size;
    bool held_back = false; // last reported non-purgeable for its awaited write
  };
  // Takes the record of entry `id` out: its item (null when there is none) and whether the
  // entry was held back.
  std::pair<MC_StuffPtr, bool> TakeRecord(unsigned long id);
  static MC_MediaMapDataKey KeyOf(MC_Stuff const& stuff) {
    return {stuff.GetMediaMapGuid(), stuff.GetMediaMapID()};
  }

  std::atomic<int32_t> ref_count_{0};
  std::recursive_mutex mutex_;
  // Guarded by mutex_.
  uint64_t byte_total_ = 0;
  std::map<uint64_t, ItemRecord> records_;
};

using MC_MediaMapImplRef = voredod::InterfaceRef<MC_MediaMapImpl>;

} // namespace kx

// The process's media map, built on first use.
kx::MC_MediaMapImplRef GetMediaMap();
// Module stop: empties the map, makes the manager's final call and releases the map.
void MCp_ReleaseMediaMap();
// The bridge as the tier the core declares (MCp_MemoryBridge, MC_Tiers.h), for MC_Birth to
// install. It lives as long as the process.
MCp_MemoryBridge& MCp_MediaMapBridge();
