// The module's globals, which the core owns (MC_Globals.cpp): the global sort directory
// under the lock, the background disk executor, the start-up settings. MC_Birth and MC_Death
// set and clear them. Not installed.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include <Executors.h>

#include "MC_Export.h"
#include "MC_Module.h"
#include "MC_ThreadAnnotations.h"

class MC_SortDir;
class MCp_ScLock;

// The global sort directory without a reference count, for the search of a receipt: it
// lives as long as the caller holds the module lock. Null before MC_Birth and after
// MC_Death.
MC_SortDir* MCp_GlobalSortDirRawGuts(MCp_ScLock const&) MC_REQUIRES(S_mutex);

// Whether the media map bridge is in use (set by MC_Birth).
bool MCp_UseMediaMap();
// Whether the module was started headless.
bool MCp_IsHeadless();
// The background disk executor, empty before MC_Birth and after MC_StopAllAsyncWork.
voredod::AsyncExecutorPtr MCp_AsyncDiskExecutor();
// The live item count, changed under the module lock.
void MCp_AdjustStuffCountGuts(int delta, MCp_ScLock const&) MC_REQUIRES(S_mutex);

// MC_Birth: the settings, the background disk executor, a new global bag and sort
// directory, and then the media map bridge on or off.
void MCp_StartGlobals(bool headless, voredod::AsyncExecutorPtr const& diskExecutor,
                      bool useMediaMap);
// MC_StopAllAsyncWork: takes the background disk executor away (empty from now on).
voredod::AsyncExecutorPtr MCp_TakeAsyncDiskExecutor();
// MC_Death: empties the global bag and sort directory and releases them, with the media map
// bridge off, under the module lock.
void MCp_EndGlobals();

// Test hooks.
void MCp_SetUseMediaMapForTesting(bool on);
