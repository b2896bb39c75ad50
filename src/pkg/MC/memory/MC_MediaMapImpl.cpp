#include "MC_MediaMapImpl.h"

#include <sstream>

#include <Diagnostics.h>
#include <MediaManager.h>
#include <Strings.h>

#include "MC_ModuleLock.h"
#include "MC_ModulePrivate.h"
#include "MC_Tiers.h"

namespace {

// Guards the creation and release of S_media_map. Taken after the module lock and before
// the map's own mutex.
std::recursive_mutex S_media_map_mutex;
kx::MC_MediaMapImplRef S_media_map;

voredod::TraceCallSite s_purged_trace("KXLIB.MediaMapImpl", 6);

} // namespace

namespace kx {

uint32_t MC_MediaMapData::SizeInBytes() const {
  MC_StuffDataPtr const data = stuff ? stuff->GetDataPtr() : nullptr;
  return data ? data->GetApproximateMemorySize() : 0;
}

bool MC_MediaMapImpl::AddStuff(MC_StuffPtr const& stuff) {
  if (!stuff)
    return false;
  // The payload is read under the module lock; taking it before the map's mutex keeps the
  // lock order for a caller that does not hold it already.
  MCp_ScLock const moduleLock;
  MC_MediaMapDataKey key = KeyOf(*stuff);
  MC_MediaMapData value(stuff);
  std::lock_guard<std::recursive_mutex> lock(mutex_);

  MC_MediaMapData listed;
  if (Find(key, listed))
    Purge(stuff);

  key.guid = voredod::Guid::CreateUnique();
  stuff->SetMediaMapGuid(key.guid);
  MC_StuffDataPtr const data = stuff->GetDataPtr();
  uint32_t const size = data && data->IsInMemory() ? data->GetApproximateMemorySize() : 0;
  if (size == 0)
    return false;

  // A fresh random GUID cannot meet a listed one; should it, the item stays unlisted
  // rather than recording bytes for an entry that does not exist.
  if (!Insert(key, value))
    return false;
  stuff->SetMediaMapID(key.id);
  records_.emplace(key.id, ItemRecord{stuff, size});
  byte_total_ += size;
  return true;
}

bool MC_MediaMapImpl::RemoveStuff(MC_StuffPtr const& stuff) {
  return Purge(stuff);
}

bool MC_MediaMapImpl::Purge(MC_StuffPtr const& stuff) {
  if (!stuff)
    return false;
  MC_MediaMapDataKey const key = KeyOf(*stuff);
  MC_MediaMapSearcher searcher(key);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!Search(key, searcher))
    return false;
  Erase(searcher.position);

  auto const record = records_.find(stuff->GetMediaMapID());
  // ID 0 marks the item as unlisted, so that its next check-in in memory lists it again.
  stuff->SetMediaMapID(0);
  if (record == records_.end())
    return true;
  if (s_purged_trace.Enabled()) {
    std::ostringstream line;
    line << "Purged entry " << record->first << " hash "
         << voredod::UTF16to8(stuff->GetMediaMapGuid().AsString()) << " with "
         << record->second.size << " bytes. Current cache size " << byte_total_ << "\n";
    voredod::Trace(6, "KXLIB.MediaMapImpl", line.str());
  }
  byte_total_ -= record->second.size;
  records_.erase(record); // the caller's reference keeps the item alive
  return true;
}

void MC_MediaMapImpl::Touch(MC_StuffPtr const& stuff) {
  if (!stuff)
    return;
  MC_MediaMapDataKey const key = KeyOf(*stuff);
  MC_MediaMapSearcher searcher(key);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Search(key, searcher))
    Manager().EntryUsed(searcher.position->first.id, GetUniqueID());
}

uint64_t MC_MediaMapImpl::GetMemorySizeInBytes() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return byte_total_;
}

uint64_t MC_MediaMapImpl::Size() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return EntryCount();
}

void MC_MediaMapImpl::Clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  MC_GenericMediaMap::Clear();
}

uint32_t MC_MediaMapImpl::QueryMap(CFUUIDBytes const& iid, void** out) {
  if (iid == kIID_MC_MediaMapImpl) {
    *out = this;
    return 0;
  }
  return MC_GenericMediaMap::QueryMap(iid, out);
}

MC_StuffPtr MC_MediaMapImpl::StuffOf(unsigned long id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto const record = records_.find(id);
  return record != records_.end() ? record->second.stuff : MC_StuffPtr();
}

// A render waiting for its background write is held back: the writer is brought forward
// (it may have been paused for reads) and the manager flushes other entries meanwhile. The
// answer is remembered, so that a flush of an entry held back is known to override the hold.
bool MC_MediaMapImpl::IsNonPurgeable(unsigned long id) {
  if (MC_GenericMediaMap::IsNonPurgeable(id))
    return true;
  MC_StuffPtr const stuff = StuffOf(id);
  if (!stuff)
    return false;
  bool awaits = MCp_Disk().AwaitsWrite(*stuff);
  if (!awaits) {
    // A render is listed and its write queued under one hold of the module lock: asked in
    // between, the answer would let the manager flush a render about to await its write.
    MCp_ScLock const moduleLock;
    awaits = MCp_Disk().AwaitsWrite(*stuff);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (auto const record = records_.find(id); record != records_.end())
      record->second.held_back = awaits;
  }
  if (awaits)
    MCp_Disk().BringWritesForward();
  return awaits;
}

std::pair<MC_StuffPtr, bool> MC_MediaMapImpl::TakeRecord(unsigned long id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::pair<MC_StuffPtr, bool> taken{nullptr, false};
  if (auto const record = records_.find(id); record != records_.end()) {
    taken = {std::move(record->second.stuff), record->second.held_back};
    byte_total_ -= record->second.size;
    records_.erase(record);
  }
  MC_GenericMediaMap::Flush(id);
  return taken;
}

void MC_MediaMapImpl::Flush(unsigned long id) {
  auto const [stuff, heldBack] = TakeRecord(id);
  if (!stuff)
    return;
  // Purging takes the module lock, which comes before the map's mutex; one hold covers the
  // check, the purge and the mark below, because the render threads contend for it.
  MCp_ScLock const moduleLock;
  // A render whose write was queued after the manager last asked about it is the writer's
  // to free (the race of a render listed just before its write is queued).
  bool const keep = !heldBack && MCp_Disk().AwaitsWrite(*stuff);
  if (!keep && stuff->IsInMemory())
    stuff->PurgeFromMediaMap();
  // The entry is gone whether or not the purge could be done (a checked-out or busy item,
  // or a render whose write is still under way, keeps its memory). Marked unlisted, the
  // item is listed again at its next check-in in memory (the writer's own, for a render
  // being written), so the manager never loses sight of memory it did not get back. An item
  // listed anew meanwhile (a read-back on another thread) keeps its new ID.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (stuff->GetMediaMapID() == id)
    stuff->SetMediaMapID(0);
}

} // namespace kx

kx::MC_MediaMapImplRef GetMediaMap() {
  std::lock_guard<std::recursive_mutex> lock(S_media_map_mutex);
  if (!S_media_map)
    S_media_map = kx::MC_MediaMapImplRef(new kx::MC_MediaMapImpl);
  return S_media_map;
}

void MCp_ReleaseMediaMap() {
  // Declared first so that the map, with the items its records still hold, goes after the
  // mutex is released: an item's destructor takes the module lock.
  kx::MC_MediaMapImplRef map;
  std::lock_guard<std::recursive_mutex> lock(S_media_map_mutex);
  if (!S_media_map)
    return;
  S_media_map->Clear();
  RV::GetMediaManager()->ClientShutdown();
  map = std::move(S_media_map);
}

namespace {

// The bridge behind the core's MCp_MemoryBridge.
class MediaMapBridge final : public MCp_MemoryBridge {
public:
  void ListInMediaMap(MC_Stuff& stuff) override {
    if (!MCp_UseMediaMap() || !stuff.GetBag() || !stuff.IsInMemory())
      return;
    GetMediaMap()->AddStuff(MC_StuffPtr(&stuff));
  }
  void HoldBack() override {
    if (!MCp_UseMediaMap() || S_mutex.HeldByThisThread())
      return;
    RV::GetMediaManager()->WaitForRoom();
  }
  void Add(MC_StuffPtr const& stuff) override { GetMediaMap()->AddStuff(stuff); }
  bool Remove(MC_StuffPtr const& stuff) override { return GetMediaMap()->RemoveStuff(stuff); }
  void Touch(MC_StuffPtr const& stuff) override { GetMediaMap()->Touch(stuff); }
  uint64_t Size() override { return GetMediaMap()->GetMemorySizeInBytes(); }
  uint64_t Count() override { return GetMediaMap()->Size(); }
};

} // namespace

MCp_MemoryBridge& MCp_MediaMapBridge() {
  // Never destroyed: a thread still running at the process's exit may call it.
  static MediaMapBridge* const bridge = new MediaMapBridge;
  return *bridge;
}
