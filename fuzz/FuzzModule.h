// What both fuzz targets share: one module life for the whole run, with a real disk cache
// folder in a fresh temporary root and the example frame payload registered, and a check
// that aborts (a crash libFuzzer keeps the input of) when an invariant fails.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <DiskAccounting.h>
#include <DiskModule.h>
#include <Files.h>
#include <HostTestControls.h>
#include <MC.h>
#include <Strings.h>

#include "FramePayload.h"

namespace mc_fuzz {

// The host version and its application version word, as the tests run.
using mc_support::kVersionText;
inline uint32_t const kAppVersion = mc_support::AppVersion();

inline void Check(bool ok, char const* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

// Starts the module on first use; stops it and removes the root when the process exits
// (the static's destructor).
class Module {
public:
  static Module& Get() {
    static Module module;
    return module;
  }
  voredod::Dir Folder() const { return MC_GlobalBag()->GetDiskCacheDirSpec(); }

  // Checks that the bag's disk size is the sum of the sizes of the files its items
  // reference (files it rejected may stay in the folder), printing what is wrong.
  static void CheckDiskAccounting() {
    auto const problems =
        mc_support::DiskAccountingProblems(mc_support::FolderCheck::kReferencedOnly);
    for (std::string const& problem : problems)
      std::fprintf(stderr, "%s\n", problem.c_str());
    Check(problems.empty(), "the disk size is not the sum of the referenced files");
  }
  // Empties the cache (its files stay) and checks that nothing is counted any more.
  static void Clear() {
    MC_GlobalBag()->ClearBagAndSortDir();
    Check(MC_GlobalBag()->GetCurrentDiskCacheSize() == 0, "an empty bag counts disk bytes");
    host_test::ClearCaptured(); // captured reports would pile up over millions of runs
  }

private:
  Module() {
    mc_support::HostSetup host;
    host.versionText = kVersionText;
    host.machine = u"Fuzz";
    host.volumeFreeSpace = uint64_t{1} << 40;
    mc_support::PrepareHost(host);
    std::string templ = (std::filesystem::temp_directory_path() / "mc-fuzz.XXXXXX").string();
    Check(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
    root_ = templ;
    mc_support::DiskModuleOptions options;
    options.root = root_;
    options.limitMB = 64;
    options.appVersion = kAppVersion;
    options.waitForStartupScan = true; // the start-up scan of the empty folder
    options.registerPayloads = &mc_example::FramePayload::Register;
    life_.emplace(options);
  }
  ~Module() {
    life_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
  std::optional<mc_support::ModuleLife> life_;
};

} // namespace mc_fuzz
