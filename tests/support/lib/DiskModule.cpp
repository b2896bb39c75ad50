/*
 * Prepares the host test controls and runs one module life. Payload factories are registered, the
 * module is born and, with a root, its disk cache is pointed there and enabled, optionally after
 * waiting for the start-up scan.
 */
#include "DiskModule.h"

#include <Files.h>
#include <HostTestControls.h>
#include <MC_DiskCacheFormat.h>
#include <Strings.h>

namespace mc_support {

uint32_t AppVersion() {
  return MCp_PackVersionNumber(17);
}

void PrepareHost(HostSetup const& setup) {
  // Reset first, so that a control from an earlier setup does not carry over where this one leaves
  // a field unset.
  host_test::ResetAll();
  host_test::Capture(setup.capture);
  if (setup.versionText)
    host_test::SetClientInternalVersion(*setup.versionText);
  if (setup.machine)
    host_test::SetComputerName(*setup.machine);
  if (setup.volumeFreeSpace)
    host_test::SetVolumeFreeSpace(*setup.volumeFreeSpace);
}

void StartModule(DiskModuleOptions const& options) {
  if (options.registerPayloads)
    options.registerPayloads();
  MC_Birth(options.headless);
  if (options.root.empty())
    return;
  MC_GlobalBag()->SetDiskCacheInfo(voredod::Dir(voredod::UTF8to16(options.root.string())),
                                   options.limitMB, options.appVersion);
  MC_GlobalBag()->EnableDiskCache(true);
  if (options.waitForStartupScan)
    MC_WaitForBackgroundDiskWork();
}

void StopModule() {
  // Asynchronous work is stopped before MC_Death, so that no job is still running when the module
  // ends.
  MC_StopAllAsyncWork();
  MC_Death();
}

std::filesystem::path DiskCacheFolder() {
  return std::filesystem::path(MC_GlobalBag()->GetDiskCacheDirSpec().NativePath());
}

} // namespace mc_support
