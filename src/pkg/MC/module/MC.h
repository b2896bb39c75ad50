// The render cache, for hosts: one include for the whole public interface.
#pragma once

#include "MC_Bag.h"
#include "MC_DiskCacheInfo.h"
#include "MC_Errors.h"
#include "MC_LastingStatistics.h"
#include "MC_Module.h"
#include "MC_ScCheckout.h"
#include "MC_SharedTierInfo.h"
#include "MC_SortDir.h"
#include "MC_Statistics.h"
#include "MC_Stuff.h"
#include "MC_StuffData.h"
#include "ReadAheadInfo.h"
