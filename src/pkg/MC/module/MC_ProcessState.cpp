/*
 * Resets the folder scan, folder, disk throughput and background throttle state, so tests start as
 * a fresh process would.
 */
#include "MC_ProcessState.h"

#include "MC_BackgroundThrottle.h"
#include "MC_DiskCachePrivate.h"
#include "MC_DiskThroughput.h"

void MCp_ResetProcessStateForTesting() {
  MCp_ResetScanStateForTesting();
  MCp_ResetFolderStateForTesting();
  MCp_ResetThroughputForTesting();
  MCp_ResetThrottleForTesting();
}
