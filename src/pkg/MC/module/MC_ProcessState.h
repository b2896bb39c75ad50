// What the module keeps for the whole process, beyond one MC_Birth .. MC_Death: each piece
// lives beside the code that uses it (the folder scan's watermark and first-scan flags, the
// disk throughput estimate and its settings, the volume reserve, the background throttle's
// last pause). Tests start from a fresh process's state with one call. Not installed.
#pragma once

#include "MC_Export.h"

// Tests only: every piece of process state as a fresh process has it. Call it with the
// module stopped (before MC_Birth or after MC_Death).
void MCp_ResetProcessStateForTesting();
