// What the core asks of the layers above it: the memory bridge (memory/), the disk cache
// (disk/) and the shared tier (sharedtier/). The core owns these declarations and includes
// no header of those layers; each layer defines its part, and the shared tier's part is
// defined by the real tier or by the null tier of a build without the client library. The
// layers use the same declarations to reach one another (the disk cache publishing to the
// shared tier, the shared tier storing a fetched file through the disk writer), so that no
// layer includes a sibling's headers either. Not installed.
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
// An item entered or left a bag; false from the removal when the map had no entry.
void MCp_MediaMapAdd(MC_StuffPtr const& stuff);
bool MCp_MediaMapRemove(MC_StuffPtr const& stuff);
// An item was used: it becomes the most recently used entry.
void MCp_MediaMapTouch(MC_StuffPtr const& stuff);
// The map's byte total and its count of entries (build the map if there is none).
uint64_t MCp_MediaMapSize();
uint64_t MCp_MediaMapCount();

// ---- The disk cache ------------------------------------------------------------------

// Pauses background disk writes because foreground disk work is waiting (also declared for
// hosts, in MC_BackgroundThrottle.h).
MC_API void MC_DeprioritizeBackgroundWrites();
// The disk cache files attached to items: a file belongs to one item at most, whether that
// item is in the index or checked out writeable outside it. Claimed when an item gets the
// file, released when it loses it. Require: the module lock.
bool MCp_ClaimAttachedFileGuts(voredod::File const& file, MCp_ScLock const&) MC_REQUIRES(S_mutex);
void MCp_ReleaseAttachedFileGuts(voredod::File const& file, MCp_ScLock const&) MC_REQUIRES(S_mutex);
bool MCp_IsAttachedFileGuts(voredod::File const& file, MCp_ScLock const&) MC_REQUIRES(S_mutex);
// Stores `bytes` as the disk cache file `name` of `stuff` (a pending item of `bag`) through
// the writer's durable path: room made within the limit, a temporary file flushed to the
// disk, the rename and the folder's sync; then gives the file to the item. False, with
// nothing left on disk, when any of it fails.
bool MCp_StoreFileDurably(MC_StuffPtr const& stuff, boost::shared_ptr<MC_Bag> const& bag,
                          std::u16string const& name, unsigned char const* bytes,
                          uint64_t length) noexcept;

// ---- The shared tier of a render farm ------------------------------------------------

// On a miss that created `pending`: fills it from the shared tier (see MC_SharedTier.h).
// True when the item was resolved with a payload. Throws nothing.
MC_API bool MCp_SharedTierTryFill(MC_StuffPtr const& pending) noexcept;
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
MC_API void MCp_FlushSharedTierWork();
// Reads the shared tier's preferences and applies them (SetDiskCacheInfo); 0, or the
// preference store's code for a bad value.
int32_t MCp_ReadSharedTierPreference(PREF_Helper const& prefs);
