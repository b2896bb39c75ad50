// The bridge that lists the cache's in-memory items with the host's media manager.
// Used only while the module runs with the bridge switched on (headless start-up).
#pragma once

#include <cstdint>

#include "MC_Export.h"
#include "MC_Stuff.h"

namespace kx {

class MC_API MC_MediaMapImpl {
public:
  bool AddStuff(MC_StuffPtr const& stuff);
  bool RemoveStuff(MC_StuffPtr const& stuff);
  bool Purge(MC_StuffPtr const& stuff);
  void Touch(MC_StuffPtr const& stuff);
  uint64_t GetMemorySizeInBytes() const;
  uint64_t Size() const;
  void Clear();
};

} // namespace kx

// The process's media map, built on first use.
MC_API kx::MC_MediaMapImpl* GetMediaMap();
// Empties and releases the media map (module stop).
void MCp_ReleaseMediaMap();
uint64_t MCp_MediaMapSize();
