// What the core asks of the memory bridge (memory/) and the shared tier (sharedtier/); the
// disk cache is a component of its own (MCp_DiskCache, MC_DiskTier.h). The core owns these
// declarations and includes no header of those layers; each layer defines its part, and
// the shared tier's part is defined by the real tier or by the null tier of a build without
// the client library. The layers use the same declarations to reach one another (the disk
// cache publishing to the shared tier, the shared tier storing a fetched file through
// MCp_DiskCache), so that no layer includes a sibling's headers either. Not installed.
//
// Which layer includes which is checked by `scripts/check-layers`, and enforced by the
// build: each layer is compiled with its own folder and the core's on its include path,
// and nothing else (src/pkg/MC/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include <AppServices.h>
#include <Files.h>

#include "MC_Export.h"
#include "MC_Module.h"
#include "MC_Stuff.h"
#include "MC_ThreadAnnotations.h"

class MC_Bag;
class MCp_ScLock;

// ---- The memory bridge: the host's media manager may reclaim items' memory ----------
// The callers check that the bridge is on (MCp_UseMediaMap) first; MCp_ListInMediaMap
// checks it itself.

// Lists an item of a bag whose payload is now in memory (a resolved render, a read-back, a
// check-in after its entry was flushed), replacing an entry it had. Takes the module lock;
// the caller may hold it.
void MCp_ListInMediaMap(MC_Stuff& stuff);
// A thread that has just added memory to the cache (a resolved render, a new item), once it
// holds the module lock no more: while the host's media manager is far over its budget
// (its maps' renders awaiting slow or hung writes), holds the thread back for a bounded
// time, and then lets the manager drop what it must. Does nothing inside the module lock.
void MCp_MediaMapHoldBack();
// An item entered or left a bag; false from the removal when the map had no entry.
void MCp_MediaMapAdd(MC_StuffPtr const& stuff);
bool MCp_MediaMapRemove(MC_StuffPtr const& stuff);
// An item was used: it becomes the most recently used entry.
void MCp_MediaMapTouch(MC_StuffPtr const& stuff);
// The map's byte total and its count of entries (build the map if there is none).
uint64_t MCp_MediaMapSize();
uint64_t MCp_MediaMapCount();

// ---- The disk cache ------------------------------------------------------------------

// The disk cache itself is a component of its own: MCp_DiskCache (MC_DiskTier.h), which
// also stores a file fetched by the shared tier through its writer.

// ---- The shared tier of a render farm ------------------------------------------------

// On a miss that created `pending`: fills it from the shared tier (see MC_SharedTier.h).
// True when the item was resolved with a payload; *waited (when given) then tells whether
// the value came after a wait for another machine's render of it. Throws nothing.
bool MCp_SharedTierTryFill(MC_StuffPtr const& pending, bool* waited = nullptr) noexcept;
// True when finished renders are to be published (the tier on, this node not read-only).
bool MCp_SharedTierPublishes();
// A pending render resolved: publishes `stuff` (a render whose disk write is queued; else
// null) from memory on the tier's own executor, and ends the claim `claimKey` of a render
// that is not published (else empty).
void MCp_SharedTierRenderDone(MC_StuffPtr const& stuff, std::string claimKey);
// Queues the publication of a finished disk cache file, and then the end of the render's
// claim `claimKey` (empty: none).
void MCp_SharedTierPublishLater(voredod::File const& file, std::string claimKey = std::string());
// Waits until the publications queued so far have been sent (each bounded by the timeout).
void MCp_FlushSharedTierWork();
// Reads the shared tier's preferences and applies them (SetDiskCacheInfo); 0, or the
// preference store's code for a bad value.
int32_t MCp_ReadSharedTierPreference(PREF_Helper const& prefs);
