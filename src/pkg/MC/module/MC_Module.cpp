// Module start and stop: the layers wired together. The globals and the module lock are the
// core's (MC_Globals.cpp); MC_Birth installs the tiers the core declares (MC_Tiers.h).
#include "MC_Module.h"

#include <AppServices.h>
#include <Diagnostics.h>

#include "MC_BackgroundThrottle.h"
#include "MC_DiskCacheTier.h"
#include "MC_MediaMapImpl.h"
#include "MC_ModuleLock.h"
#include "MC_ModulePrivate.h"
#include "MC_SharedTier.h"
#include "MC_StatisticsFiles.h"
#include "MC_StuffData.h"
#include "MC_Tiers.h"

namespace {

constexpr int kDiskWriteConcurrency = 2;

} // namespace

void MC_Birth(bool headless) {
  RLOG_Log(10, "MC", "Birth", "MC Birth");
  MCp_Tiers tiers;
  tiers.memory = &MCp_MediaMapBridge();
  tiers.disk = &MCp_DiskCacheTier();
  tiers.shared = MCp_SharedTierInstance(); // null when the tier is not built
  MCp_InstallTiers(tiers);

  auto const io = voredod::CreateIOBoundExecutor();
  MCp_StartBackgroundThrottle();
  bool const setting =
      voredod::DebugDatabase::Instance().GetEntry("MC.UseMediaMap1", "true") == "true";
  MCp_StartGlobals(headless, voredod::CreateSubExecutor(io, kDiskWriteConcurrency),
                   setting && headless);
}

void MC_StopAllAsyncWork() {
  RLOG_Log(10, "MC", "MC_StopAllAsyncWork", "MC_StopAllAsyncWork");
  MCp_Shared().FlushWork(); // publications of finished renders, each bounded by the timeout
  if (voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor()) {
    exec->Stop();
    exec->Resume();
    exec->Flush();
    MCp_TakeAsyncDiskExecutor();
  }
  MCp_StopBackgroundThrottle();
}

void MC_Death() {
  RLOG_Log(10, "MC", "Death", "MC Death");
  MCp_StopLastingStatistics(); // what this process counted, kept in its file
  MCp_EndGlobals();
  MCp_ReleaseMediaMap();
  MC_StuffData::Death();
  MCp_ShutdownSharedTier();
}

uint64_t MC_GetMediaMapSize() {
  // Under the module lock, as MC_Death turns the bridge off: no map is made after it.
  MCp_ScLock lock;
  if (!MCp_UseMediaMap())
    return 0;
  return MCp_Memory().Size();
}
