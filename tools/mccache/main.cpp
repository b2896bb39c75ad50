// mccache: a command-line host for the render cache. It plays a render workload through
// the cache, and inspects and empties a disk cache folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include <AppServices.h>
#include <Diagnostics.h>
#include <Files.h>
#include <HostTestControls.h>
#include <Strings.h>
#include <Time.h>

#include <MC.h>
#include <MC_DiskCachePrivate.h>
#include <MC_SharedTier.h>

#include "Folder.h"
#include "FramePayload.h"
#include "Tool.h"

namespace mccache {

namespace {

char const kToolVersion[] = "0.1.0";

voredod::Dir RootDir(Options const& o) {
  return voredod::Dir(voredod::UTF8to16(o.root));
}

void Print(Options const& o, Report const& r) {
  std::cout << (o.json ? r.Json() + "\n" : r.Text());
}

std::string FolderOf(boost::shared_ptr<MC_Bag> const& bag) {
  return voredod::UTF16to8(bag->GetDiskCacheDirSpec().FullPath());
}

void AddTally(Report& r, std::string const& key, std::string const& label, Tally const& t) {
  Report inner;
  inner.Add("files", "files", t.files);
  inner.AddBytes("bytes", "size", static_cast<int64_t>(t.bytes));
  r.AddObject(key, label, inner);
}

// What the folder holds, as info and scan show it.
void AddContents(Report& r, FolderContents const& c) {
  r.Add("files", "files (this version)", c.adoptable.files);
  r.AddBytes("size_bytes", "size (this version)", static_cast<int64_t>(c.adoptable.bytes));
  r.Add("other_app_version_files", "files of other application versions", c.otherAppVersions.files);
  r.AddBytes("other_app_version_bytes", "size of other application versions",
             static_cast<int64_t>(c.otherAppVersions.bytes));
  r.Add("damaged_files", "files with damaged names", c.damaged.files);
  r.Add("unfinished_files", "unfinished writes (.tmp)", c.unfinished.files);
}

// A byte count as the server gives it: a number, or "?" when it did not say.
void AddServerBytes(Report& r, std::string const& key, std::string const& label,
                    std::string const& value) {
  char* rest = nullptr;
  long long const bytes = std::strtoll(value.c_str(), &rest, 10);
  if (rest != value.c_str() && *rest == 0)
    r.AddBytes(key + "_bytes", label, static_cast<int64_t>(bytes));
  else
    r.Add(key, label, value);
}

// A shared tier's server, for info --shared: what it holds and whether it evicts; through
// a proxy that does not pass INFO, that it answers and what could not be learned. `n` tells
// the servers of a list apart in the report ("" for a single server).
void AddSharedServerInfo(MCp_SharedServerAddress const& address, std::string const& n, Report& r) {
  MCp_SharedServerFacts const facts = MCp_SharedTierServerFacts(address);
  std::string const label = n.empty() ? "shared server" : "shared server " + n;
  std::string const key = n.empty() ? "" : "_" + n;
  r.Add("shared_server" + key, label, address.Redacted());
  if (!facts.memory_known) {
    r.Add("shared_server_state" + key, label + " state",
          std::string(facts.reachable ? "reachable" : "unreachable"));
    if (!facts.not_learned.empty())
      r.Add("shared_not_learned" + key, "not learned (memory, limit, policy)", facts.not_learned);
    return;
  }
  AddServerBytes(r, "shared_used_memory" + key, "used memory", facts.used_memory);
  AddServerBytes(r, "shared_maxmemory" + key, "maxmemory", facts.maxmemory);
  r.Add("shared_eviction_policy" + key, "eviction policy", facts.policy);
  if (facts.maxmemory == "0")
    r.Add("shared_warning_1" + key, "warning",
          std::string("maxmemory is unset: the server grows until its machine runs out of "
                      "memory"));
  if (facts.policy.rfind("allkeys-", 0) != 0)
    r.Add("shared_warning_2" + key, "warning",
          "the eviction policy " + facts.policy +
              " does not evict every key: a full server refuses new frames (use allkeys-lru)");
}

void AddSharedServerInfo(Options const& o, Report& r) {
  std::vector<MCp_SharedServerAddress> servers;
  if (o.shared.empty() || !MCp_ParseSharedServerList(o.shared, &servers))
    return;
  for (size_t i = 0; i < servers.size(); ++i)
    AddSharedServerInfo(servers[i], servers.size() == 1 ? "" : std::to_string(i + 1), r);
}

int Info(Options const& o) {
  StartModule(o, ModuleUse::kLook);
  auto const bag = MC_GlobalBag();
  std::u16string const folder = bag->GetDiskCacheDirSpec().FullPath();
  FolderContents const c = LookAtFolder(bag->GetDiskCacheDirSpec(), bag->GetAppVersion());
  int64_t const volumeFree = static_cast<int64_t>(voredod::FileUtils::GetVolumeFreeSpace(folder));
  int64_t const reserve = MC_Bag::GetVolumeReserve();
  int64_t const limit = bag->GetDiskCacheSizeLimit();
  int64_t const size = static_cast<int64_t>(c.adoptable.bytes);
  int64_t const room = std::min(limit - size, volumeFree - reserve);
  Report r;
  r.Add("folder", "disk cache folder", voredod::UTF16to8(folder));
  r.Add("version_text", "version", o.version_text);
  char word[16];
  std::snprintf(word, sizeof word, "0x%08X", bag->GetAppVersion());
  r.Add("app_version", "application version word", std::string(word));
  AddContents(r, c);
  r.AddBytes("size_all_versions_bytes", "size (all versions)",
             static_cast<int64_t>(bag->FindDiskCacheSizeAcrossVersions()));
  r.AddBytes("limit_bytes", "size limit", limit);
  r.AddBytes("volume_free_bytes", "volume free space", volumeFree);
  r.AddBytes("volume_reserve_bytes", "volume reserve", reserve);
  r.AddBytes("room_bytes", "room for new files", std::max<int64_t>(room, 0));
  r.Add("limited_by_drive", "held back by the drive", volumeFree - reserve < limit - size);
  AddSharedServerInfo(o, r);
  r.AddNote("size (this version): the files a host of this version adopts at start-up.");
  if (c.otherAppVersions.files)
    r.AddNote("files of other application versions: kept here; a host (or a simulate) of this "
              "version deletes them at start-up, and purge removes them.");
  r.AddNote("room for new files: the smaller of (limit - size) and (free space - reserve).");
  if (volumeFree < reserve)
    r.AddNote("The volume has less free space than the reserve, so no file is written. The "
              "reserve is \"Minimum Volume Free Space (Gigabytes)\" in the [Additional Disk "
              "Cache Controls] section of a --prefs file.");
  Print(o, r);
  StopModule();
  return 0;
}

int Scan(Options const& o) {
  StartModule(o, ModuleUse::kLook);
  auto const bag = MC_GlobalBag();
  FolderContents const c = LookAtFolder(bag->GetDiskCacheDirSpec(), bag->GetAppVersion());
  Report types;
  for (auto const& [name, t] : c.byType)
    AddTally(types, name, name, t);
  Report r;
  r.Add("folder", "disk cache folder", FolderOf(bag));
  AddContents(r, c);
  r.Add("files_without_factory", "files of no registered type", c.noFactory.files);
  r.AddObject("by_type", "files by type", types);
  int64_t const over = static_cast<int64_t>(c.adoptable.bytes) - bag->GetDiskCacheSizeLimit();
  r.AddBytes("over_limit_bytes", "over the size limit by", std::max<int64_t>(over, 0));
  r.AddNote("A host of this version adopts the files of this version at start-up, deletes the "
            "files of other application versions and damaged names, and then evicts the least "
            "recently used files while the folder is over its size limit. This scan deleted "
            "nothing.");
  Print(o, r);
  StopModule();
  return 0;
}

// A bar on the terminal while the purge deletes files.
void ShowPurgeProgress(int done, int total) {
  int const width = 40;
  int const filled = std::min(width, done * width / total);
  std::fprintf(stderr, "\rpurging [%s%s] %3d%%", std::string(filled, '#').c_str(),
               std::string(width - filled, ' ').c_str(), done * 100 / total);
}

// What a purge removed and left: the folder of this version, and the other versions'.
struct PurgeTally {
  Tally before, beforeOthers, after, afterOthers;
};

void AddPurgeFigures(Report& r, Options const& o, std::string const& folder, PurgeTally const& t) {
  r.Add("folder", "disk cache folder", folder);
  r.Add("all_versions", "all versions", o.all_versions);
  r.Add("removed_files", "files removed",
        (t.before.files - std::min(t.before.files, t.after.files)) +
            (t.beforeOthers.files - t.afterOthers.files));
  r.AddBytes("removed_bytes", "size removed",
             static_cast<int64_t>(t.before.bytes + t.beforeOthers.bytes) -
                 static_cast<int64_t>(t.after.bytes + t.afterOthers.bytes));
  r.Add("left_files", "files left (this version)", t.after.files);
  r.AddBytes("left_bytes", "size left (this version)", static_cast<int64_t>(t.after.bytes));
  r.AddBytes("left_other_versions_bytes", "size left (other versions)",
             static_cast<int64_t>(t.afterOthers.bytes));
}

// Why the purge did not empty the folders, or "" when it did. The module never reports a
// failed purge; what is still on disk tells.
std::string PurgeFailure(Options const& o, uint32_t appVersion, std::string const& folder,
                         PurgeTally const& t) {
  uint32_t const packed = UnpackVersionNumber(appVersion);
  if (std::to_string(packed) != o.version_text) {
    char word[16];
    std::snprintf(word, sizeof word, "0x%08X", appVersion);
    return "purge refused: the application version word " + std::string(word) +
           " packs the version number " + std::to_string(packed) + ", not the version " +
           o.version_text + ", and the cache purges only when they agree (a version " +
           "above 127 cannot be packed; pass a matching --app-version)";
  }
  if (t.after.files > 0 || (o.all_versions && t.afterOthers.files > 0))
    return "purge failed: " +
           std::to_string(t.after.files + (o.all_versions ? t.afterOthers.files : 0)) +
           " files are still in " + folder +
           (o.all_versions ? " and the other versions' folders" : "") +
           "; check that you may delete files there";
  return "";
}

int Purge(Options const& o) {
  StartModule(o, ModuleUse::kLook);
  auto const bag = MC_GlobalBag();
  voredod::Dir const folder = bag->GetDiskCacheDirSpec();
  std::u16string const version = voredod::UTF8to16(o.version_text);
  std::u16string const root = bag->GetDiskCacheRootPath();
  PurgeTally t;
  t.before = LookAtFolder(folder, bag->GetAppVersion()).all;
  t.beforeOthers = OtherVersionFolders(root, version);
  bool const bar = !o.json && isatty(2);
  bag->PurgeAllDiskCaches(
      [bar](int done, int total) {
        if (bar && total > 0)
          ShowPurgeProgress(done, total);
      },
      o.all_versions);
  if (bar)
    std::fprintf(stderr, "\r%60s\r", "");
  t.after = LookAtFolder(folder, bag->GetAppVersion()).all;
  t.afterOthers = OtherVersionFolders(root, version);
  Report r;
  AddPurgeFigures(r, o, FolderOf(bag), t);
  std::string const failure = PurgeFailure(o, bag->GetAppVersion(), FolderOf(bag), t);
  r.Add("ok", "purged", failure.empty());
  if (!failure.empty())
    r.Add("error", "error", failure);
  Print(o, r);
  StopModule();
  if (!failure.empty())
    throw Failure(failure, /*reported=*/true);
  return 0;
}

// A root that does not exist is a mistake to report, not a folder to make: a mistyped path
// would otherwise become a new, empty cache. Only the default root, which a first simulate
// is expected to make, and a root given with --create are made.
void EnsureRoot(Options const& o) {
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

void StartModule(Options const& o, ModuleUse use) {
  EnsureRoot(o);
  voredod::config::SetClientInternalVersion(o.version_text);
  for (std::string const& t : o.traces) {
    size_t const colon = t.rfind(':');
    if (colon == std::string::npos || colon == 0)
      throw UsageError("--trace takes CATEGORY:LEVEL, not '" + t + "'");
    voredod::SetTraceLevel(t.substr(0, colon), std::atoi(t.c_str() + colon + 1));
  }
  if (!o.prefs.empty() && PREF_LoadIniFile(PREF_GetPrefHandle(0), o.prefs) != 0)
    throw Failure("cannot read the settings file " + o.prefs);
  if (!o.machine.empty()) // the machine folder's name comes from the computer's name
    host_test::SetComputerName(voredod::UTF8to16(o.machine));
  if (!o.shared.empty())
    PREF_SetTextPref(PREF_GetPrefHandle(0), "Additional Disk Cache Controls", kMCp_SharedServerPref,
                     o.shared);
  if (o.shared_read_only)
    PREF_SetTextPref(PREF_GetPrefHandle(0), "Additional Disk Cache Controls",
                     kMCp_SharedReadOnlyPref, "1");
  mc_example::FramePayload::Register();
  MC_Birth(/*headless=*/true);
  // Looking at a folder must not change it: without the background executor the module's
  // start-up scan, which deletes the files of other application versions, never runs.
  if (use == ModuleUse::kLook)
    MC_StopAllAsyncWork();
  try {
    // The module's alerts are written for a host's dialog; this tool says what failed itself.
    U_ScQuietErrors const quiet;
    MC_GlobalBag()->SetDiskCacheInfo(RootDir(o), o.limit_mb, o.app_version);
  } catch (int32_t code) {
    StopModule();
    if (code == MC_Err_DiskCacheFolder)
      throw Failure("cannot make or write the disk cache folder under " + o.root + " (error " +
                    std::to_string(code) +
                    "); check that the folder exists and that you may write there, or pick "
                    "another with --root");
    throw Failure("cannot use the settings" + (o.prefs.empty() ? std::string() : " in " + o.prefs) +
                  " (error " + std::to_string(code) +
                  "); check the [Additional Disk Cache "
                  "Controls] values");
  }
  MC_GlobalBag()->EnableDiskCache(use == ModuleUse::kRun);
}

void StopModule() {
  MC_StopAllAsyncWork();
  MC_Death();
}

} // namespace mccache

namespace {

// An error: the message on stderr, and with --json also as an object on stdout, so that a
// script reading stdout sees the failure too.
int Fail(bool json, int code, std::string const& message, bool reported = false) {
  std::cerr << "mccache: " << message << "\n";
  if (json && !reported)
    std::cout << "{\"error\":" << mccache::JsonString(message) << ",\"exit_code\":" << code
              << "}\n";
  return code;
}

} // namespace

int main(int argc, char** argv) {
  using namespace mccache;
  voredod::LoadDiagnosticsFromEnvironment();
  bool const json = WantsJson(argc, argv);
  Options o;
  try {
    o = ParseOptions(argc, argv);
  } catch (UsageError const& e) {
    int const code = Fail(json, 2, e.what());
    if (!json)
      std::cerr << "\n" << UsageText(argc > 1 ? argv[1] : "");
    return code;
  }
  if (o.version) {
    std::cout << "mccache " << kToolVersion << "\n";
    return 0;
  }
  if (o.help) {
    std::cout << UsageText(o.command);
    return 0;
  }
  try {
    if (o.command == "simulate")
      return Simulate(o);
    if (o.command == "info")
      return Info(o);
    if (o.command == "scan")
      return Scan(o);
    return Purge(o);
  } catch (UsageError const& e) {
    return Fail(json, 2, e.what());
  } catch (Failure const& e) {
    return Fail(json, 1, e.what(), e.reported);
  } catch (int32_t code) {
    return Fail(json, 1, "failed with error " + std::to_string(code));
  } catch (std::exception const& e) {
    return Fail(json, 1, e.what());
  }
}
