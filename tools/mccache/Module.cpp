// Starting and stopping the module for a command, and where the commands look.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include <MC/MC.h>
#include <MC/host/AppServices.h>
#include <MC/host/Diagnostics.h>
#include <MC/host/Files.h>
#include <MC/host/Strings.h>
#include <MC/host/Time.h>

#include "FramePayload.h"
#include "ServerReport.h"
#include "Settings.h"
#include "Tool.h"

namespace mccache {

namespace {

// Run as root with another user's HOME (sudo keeping the user's environment), the default
// root lies in that user's home: the folders made there, or in the user's own cache folder,
// would belong to root, and the user could no longer write them (nor, when .cache was made
// too, anything under it). Such a root is refused; a root given with --root or MCCACHE_ROOT
// is used.
void RefuseOtherUsersDefaultRoot(Options const& o) {
  if (!o.root_is_default || geteuid() != 0)
    return;
  // The root, or the nearest folder of its path that exists: the one the new folders go in.
  std::filesystem::path folder(o.root);
  struct stat st = {};
  while (lstat(folder.c_str(), &st) != 0 && folder.has_relative_path())
    folder = folder.parent_path();
  if (st.st_uid == 0)
    return;
  throw Failure("the default disk cache root " + o.root + " is, or would be made in, " +
                folder.string() + ", which belongs to another user (uid " +
                std::to_string(st.st_uid) +
                "), as when sudo keeps that user's HOME; the folders made as root would keep "
                "that user out of their own cache. Give a root with --root DIR or "
                "MCCACHE_ROOT, or run with sudo -H");
}

// A root that does not exist is a mistake to report, not a folder to make: a mistyped path
// would otherwise become a new, empty cache. Only the default root, which a first simulate
// is expected to make, and a root given with --create are made. The cache keeps its paths
// as Unicode text, so a root whose name is not UTF-8 could not be found again: refused.
void EnsureRoot(Options const& o) {
  if (o.root.empty())
    throw Failure(o.root_problem);
  if (!IsUtf8(o.root))
    throw Failure("the disk cache root " + o.root +
                  " has a name that is not UTF-8 text, which the cache cannot keep; pick a "
                  "folder whose path is UTF-8 with --root");
  if (o.create_root || o.command == "simulate") // it makes the root, or writes in it
    RefuseOtherUsersDefaultRoot(o);
  std::error_code ec;
  std::filesystem::path const root(o.root);
  if (std::filesystem::is_directory(root, ec))
    return;
  if (std::filesystem::exists(root, ec))
    throw Failure("the disk cache root " + o.root + " is not a folder; pick a folder with --root");
  if (o.create_root || (o.root_is_default && o.command == "simulate")) {
    std::filesystem::create_directories(root, ec);
    if (ec)
      throw Failure("cannot create the disk cache root " + o.root + ": " + ec.message());
    return;
  }
  throw Failure("the disk cache root " + o.root +
                " does not exist; check the path, or add --create to make it");
}

} // namespace

void ApplyOptions(Options const& o) {
  voredod::config::SetClientInternalVersion(o.version_text);
  for (auto const& [category, level] : o.traces)
    voredod::SetTraceLevel(category, level);
  LoadSettings(o);
  // The machine folder's name comes from the computer's name.
  U_SetComputerName(voredod::UTF8to16(o.machine));
  if (!o.shared.empty())
    PREF_SetTextPref(PREF_GetPrefHandle(0), kCacheSection, MC_Pref_SharedServer, o.shared);
  if (o.shared_read_only)
    PREF_SetTextPref(PREF_GetPrefHandle(0), kCacheSection, MC_Pref_SharedReadOnly, "1");
  if (std::string const refused = RefusedSetting(o); !refused.empty())
    throw Failure(refused);
}

void PrepareHost(Options const& o) {
  EnsureRoot(o);
  ApplyOptions(o);
}

void StartModule(Options const& o, ModuleUse use) {
  PrepareHost(o);
  mc_example::FramePayload::Register();
  MC_Birth(/*headless=*/true);
  // Looking at a folder must not change it: without the background executor the module's
  // start-up scan, which deletes the files of other application versions, never runs.
  if (use != ModuleUse::kRun)
    MC_StopAllAsyncWork();
  if (use != ModuleUse::kLook)
    SetUpDiskCache(o, use);
}

void SetUpDiskCache(Options const& o, ModuleUse use) {
  try {
    // The module's alerts are written for a host's dialog; this tool says what failed itself.
    U_ScQuietErrors const quiet;
    MC_GlobalBag()->SetDiskCacheInfo(voredod::Dir(voredod::UTF8to16(o.root)), o.limit_mb,
                                     o.app_version);
  } catch (int32_t code) {
    StopModule();
    if (code == MC_Err_DiskCacheFolder)
      throw Failure("cannot make or write the disk cache folder under " + o.root + " (error " +
                    std::to_string(code) +
                    "); check that the folder exists and that you may write there, or pick "
                    "another with --root");
    throw Failure("cannot use the settings" + (o.prefs.empty() ? std::string() : " in " + o.prefs) +
                  " (error " + std::to_string(code) + "); check the [" + kCacheSection +
                  "] values");
  }
  MC_GlobalBag()->EnableDiskCache(use == ModuleUse::kRun);
}

void AddToolWarnings(Options const& o, Report& r) {
  for (std::string const& warning : o.warnings)
    r.AddWarning(warning, /*inText=*/false);
}

void StopModule() {
  MC_StopAllAsyncWork();
  MC_Death();
}

Place PlaceOf(Options const& o) {
  Place p;
  p.root = voredod::Dir(voredod::UTF8to16(o.root)).FullPath();
  p.machine_dir = MC_GetMachineFolderName();
  p.folder =
      MC_GetDiskCacheFolder(voredod::Dir(p.root), voredod::UTF8to16(o.version_text)).FullPath();
  p.app_version = o.app_version & 0x7FFFFFFFu;
  p.limit = static_cast<int64_t>(uint64_t{o.limit_mb} << 20);
  return p;
}

bool CheckSharedServer(Options const& o) {
  std::vector<MC_SharedServer> servers;
  if (o.shared.empty() || !MC_ParseSharedServerList(o.shared, &servers))
    return true;
#if MCCACHE_SHARED_TIER
  bool reached = true;
  for (MC_SharedServer const& server : servers) {
    if (AskServer(server).reachable)
      continue;
    reached = false;
    std::cerr << "mccache: warning: the shared server " << server.redacted
              << " cannot be reached or refused the password"
              << (o.command == "simulate" ? "; the run goes on, rendering what it cannot fetch\n"
                                          : "\n");
  }
  return reached;
#else
  std::string list;
  for (MC_SharedServer const& server : servers)
    list += (list.empty() ? "" : ", ") + server.redacted;
  std::cerr << "mccache: warning: this build has no shared tier; --shared " << list
            << " is ignored\n";
  return false;
#endif
}

} // namespace mccache
