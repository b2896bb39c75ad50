// What both fuzz targets share: one module life for the whole run, with a real disk cache
// folder in a fresh temporary root and the example frame payload registered, and a check
// that aborts (a crash libFuzzer keeps the input of) when an invariant fails.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <Files.h>
#include <HostTestControls.h>
#include <MC.h>
#include <Strings.h>

#include "FramePayload.h"

namespace mc_fuzz {

// The application version word of host version "17" (bits 26-29 and 19-21), as the purge
// and the tests pack it.
constexpr char kVersionText[] = "17";
constexpr uint32_t kAppVersion = ((17u & 0x78) << 23) | ((17u & 7) << 19);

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

  // The sum of the sizes of the files the bag's items reference.
  static int64_t ReferencedBytes() {
    int64_t total = 0;
    for (MC_StuffPtr const& stuff : MC_GlobalBag()->GetItems()) {
      voredod::File const file = stuff->GetDiskCacheFile();
      if (!file.IsEmpty())
        total += static_cast<int64_t>(file.Size());
    }
    return total;
  }
  // Empties the cache (its files stay) and checks that nothing is counted any more.
  static void Clear() {
    MC_GlobalBag()->ClearBagAndSortDir();
    Check(MC_GlobalBag()->GetCurrentDiskCacheSize() == 0, "an empty bag counts disk bytes");
    host_test::ClearCaptured(); // captured reports would pile up over millions of runs
  }

private:
  Module() {
    host_test::ResetAll();
    host_test::Capture(true);
    host_test::SetClientInternalVersion(kVersionText);
    host_test::SetComputerName(u"Fuzz");
    host_test::SetVolumeFreeSpace(uint64_t{1} << 40);
    std::string templ = (std::filesystem::temp_directory_path() / "mc-fuzz.XXXXXX").string();
    Check(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
    root_ = templ;
    mc_example::FramePayload::Register();
    MC_Birth(/*headless=*/true);
    MC_GlobalBag()->SetDiskCacheInfo(voredod::Dir(voredod::UTF8to16(root_)), 64, kAppVersion);
    MC_GlobalBag()->EnableDiskCache(true);
    MC_WaitForBackgroundDiskWork(); // the start-up scan of the empty folder
  }
  ~Module() {
    MC_StopAllAsyncWork();
    MC_Death();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

} // namespace mc_fuzz
