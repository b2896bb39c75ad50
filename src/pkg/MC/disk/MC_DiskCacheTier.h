// The disk cache as the tier the core declares (MCp_DiskTier, MC_Tiers.h), for MC_Birth to
// install, and the start and stop of the background writes' throttle. Not installed.
#pragma once

#include "MC_Tiers.h"

// The one instance; it lives as long as the process.
MCp_DiskTier& MCp_DiskCacheTier();
// MC_Birth: the check that lets paused background writes go again after a quiet spell.
void MCp_StartBackgroundThrottle();
// MC_StopAllAsyncWork: the check is gone (paused writes are no longer released by it).
void MCp_StopBackgroundThrottle();
