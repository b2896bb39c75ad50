// Host set-up and module lives with a real disk cache, as the tests, the stress worker, the
// benchmarks and the fuzz targets start them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <MC.h>

namespace mc_support {

// The host version the tests and benchmarks run as, and the application version word that
// packs its number the way the purge reads it.
inline constexpr char kVersionText[] = "17";
uint32_t AppVersion();

// The host test controls a process (or a test) starts from. Unset fields keep the host's
// default.
struct HostSetup {
  bool capture = true; // keep the cache's reports in memory instead of printing them
  std::optional<std::string> versionText;
  std::optional<std::u16string> machine;
  std::optional<uint64_t> volumeFreeSpace;
};

// Resets every host test control, then applies `setup`.
void PrepareHost(HostSetup const& setup);

struct DiskModuleOptions {
  std::filesystem::path root; // the disk cache root; empty: no disk cache
  unsigned limitMB = 64;
  uint32_t appVersion = AppVersion();
  bool headless = true;
  // Waits for the start-up scan that setting the folder queues before returning.
  bool waitForStartupScan = true;
  // Registers the payload factories before the module starts (none when empty).
  std::function<void()> registerPayloads;
};

// Registers the payloads, starts the module and, with a root, sets its disk cache there
// and enables it.
void StartModule(DiskModuleOptions const& options);
// Stops every asynchronous job and ends the module.
void StopModule();
// The disk cache folder of the running module.
std::filesystem::path DiskCacheFolder();

// One module life: StartModule on construction, StopModule at the end.
class ModuleLife {
public:
  explicit ModuleLife(DiskModuleOptions const& options) { StartModule(options); }
  ~ModuleLife() { StopModule(); }
  ModuleLife(ModuleLife const&) = delete;
  ModuleLife& operator=(ModuleLife const&) = delete;
};

} // namespace mc_support
