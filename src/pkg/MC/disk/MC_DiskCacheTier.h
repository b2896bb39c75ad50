// The disk cache as the tier the core declares (MCp_DiskTier, MC_Tiers.h), for MC_Birth to
// install. Not installed.
#pragma once

#include "MC_Tiers.h"

// The one instance; it lives as long as the process.
MCp_DiskTier& MCp_DiskCacheTier();
