// mccache: a command-line host for the render cache. It plays a render workload through
// the cache, and inspects and empties a disk cache folder.
#include <cstdio>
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
#include <MC_SharedTier.h>

#include "FramePayload.h"
#include "Tool.h"

namespace mccache {

namespace {

voredod::Dir RootDir(Options const& o) {
  return voredod::Dir(voredod::UTF8to16(o.root));
}

void Print(Options const& o, Report const& r) {
  std::cout << (o.json ? r.Json() + "\n" : r.Text());
}

// The shared tier's server, for info --shared: what it holds and whether it evicts.
void AddSharedServerInfo(Options const& o, Report& r) {
  if (o.shared.empty())
    return;
  std::string const report = MCp_SharedTierServerReport(o.shared);
  MCp_SharedServerAddress address;
  MCp_SharedServerAddress::Parse(o.shared, &address);
  r.Add("shared_server", "shared server", address.Redacted());
  if (report.empty())
    r.Add("shared_server_state", "shared server state", std::string("unreachable"));
  // One row per "label: value" line of the server's report (warnings included).
  size_t line = 0;
  for (size_t from = 0, end; (end = report.find('\n', from)) != std::string::npos; from = end + 1) {
    std::string const text = report.substr(from, end - from);
    size_t const colon = text.find(": ");
    if (colon == std::string::npos || line++ == 0)
      continue; // the first line names the server, already shown
    std::string key = "shared_" + text.substr(0, colon);
    for (char& c : key)
      c = c == ' ' ? '_' : c;
    if (key == "shared_warning")
      key += "_" + std::to_string(line);
    r.Add(key, text.substr(0, colon), text.substr(colon + 2));
  }
}

int Info(Options const& o) {
  StartModule(o);
  MC_WaitForBackgroundDiskWork(); // the start-up scan counts the files of this version
  auto const bag = MC_GlobalBag();
  std::u16string const folder = bag->GetDiskCacheDirSpec().FullPath();
  uint64_t const volumeFree = voredod::FileUtils::GetVolumeFreeSpace(folder);
  Report r;
  r.Add("folder", "disk cache folder", voredod::UTF16to8(folder));
  r.Add("version_text", "version", o.version_text);
  r.Add("size_bytes", "size (this version)", static_cast<int64_t>(bag->GetCurrentDiskCacheSize()));
  r.Add("size_all_versions_bytes", "size (all versions)",
        static_cast<int64_t>(bag->FindDiskCacheSizeAcrossVersions()));
  r.Add("limit_bytes", "size limit", static_cast<int64_t>(bag->GetDiskCacheSizeLimit()));
  r.Add("volume_free_bytes", "volume free space", volumeFree);
  r.Add("volume_reserve_bytes", "volume reserve", static_cast<int64_t>(MC_Bag::GetVolumeReserve()));
  r.Add("room_bytes", "room for new files", static_cast<int64_t>(bag->GetCurFreeSpace()));
  r.Add("limited_by_drive", "held back by the drive", bag->IsDiskCacheLimitedDueToDriveSpace());
  AddSharedServerInfo(o, r);
  Print(o, r);
  StopModule();
  return 0;
}

int Scan(Options const& o) {
  StartModule(o);
  MC_WaitForBackgroundDiskWork();
  struct Tally {
    uint64_t items = 0, bytes = 0;
  };
  std::map<std::string, Tally> byType;
  for (MC_StuffPtr const& stuff : MC_GlobalBag()->GetItems()) {
    MC_StuffData const* const data = stuff->GetData();
    char const* const name = data ? data->GetSubclassMatchname() : nullptr;
    Tally& t = byType[name ? name : "(no factory)"];
    ++t.items;
    voredod::File const file = stuff->GetDiskCacheFile();
    if (!file.IsEmpty())
      t.bytes += file.Exists() ? file.Size() : 0;
  }
  MC_Statistics const stats = MC_GetStatistics();
  Report types;
  for (auto const& [name, t] : byType) {
    Report one;
    one.Add("items", "items", t.items);
    one.Add("bytes", "bytes", t.bytes);
    types.AddObject(name, name, one);
  }
  Report r;
  r.Add("folder", "disk cache folder",
        voredod::UTF16to8(MC_GlobalBag()->GetDiskCacheDirSpec().FullPath()));
  r.Add("files_adopted", "files adopted", stats.scan_files_adopted);
  r.Add("files_deleted", "files deleted (foreign or damaged)", stats.scan_files_deleted);
  r.Add("size_bytes", "size", static_cast<int64_t>(MC_GlobalBag()->GetCurrentDiskCacheSize()));
  r.AddObject("by_type", "items by type", types);
  Print(o, r);
  StopModule();
  return 0;
}

int Purge(Options const& o) {
  StartModule(o);
  MC_WaitForBackgroundDiskWork();
  auto const bag = MC_GlobalBag();
  int64_t const before = bag->FindDiskCacheSizeAcrossVersions();
  int64_t const beforeThis = bag->GetCurrentDiskCacheSize();
  bool const bar = !o.json && isatty(2);
  bag->PurgeAllDiskCaches(
      [bar](int done, int total) {
        if (!bar || total <= 0)
          return;
        int const width = 40;
        int const filled = std::min(width, done * width / total);
        std::fprintf(stderr, "\rpurging [%s%s] %3d%%", std::string(filled, '#').c_str(),
                     std::string(width - filled, ' ').c_str(), done * 100 / total);
      },
      o.all_versions);
  if (bar)
    std::fprintf(stderr, "\r%60s\r", "");
  int64_t const after = bag->FindDiskCacheSizeAcrossVersions();
  Report r;
  r.Add("folder", "disk cache folder", voredod::UTF16to8(bag->GetDiskCacheDirSpec().FullPath()));
  r.Add("all_versions", "all versions", o.all_versions);
  r.Add("removed_bytes", "removed", static_cast<int64_t>(before - after));
  r.Add("removed_this_version_bytes", "removed (this version)", static_cast<int64_t>(beforeThis));
  r.Add("left_bytes", "left (all versions)", static_cast<int64_t>(after));
  Print(o, r);
  StopModule();
  return 0;
}

} // namespace

void StartModule(Options const& o) {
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
  std::error_code ec;
  std::filesystem::create_directories(o.root, ec); // the default root may not exist yet
  mc_example::FramePayload::Register();
  MC_Birth(/*headless=*/true);
  try {
    MC_GlobalBag()->SetDiskCacheInfo(RootDir(o), o.limit_mb, o.app_version);
  } catch (int32_t code) {
    StopModule();
    // The module has shown its own alert on this (main) thread.
    throw Failure("cannot use the disk cache root " + o.root + " (error " + std::to_string(code) +
                  ")");
  }
  MC_GlobalBag()->EnableDiskCache(true);
}

void StopModule() {
  MC_StopAllAsyncWork();
  MC_Death();
}

} // namespace mccache

int main(int argc, char** argv) {
  using namespace mccache;
  voredod::LoadDiagnosticsFromEnvironment();
  Options o;
  try {
    o = ParseOptions(argc, argv);
  } catch (UsageError const& e) {
    std::cerr << "mccache: " << e.what() << "\n\n" << UsageText(argc > 1 ? argv[1] : "");
    return 2;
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
    std::cerr << "mccache: " << e.what() << "\n";
    return 2;
  } catch (Failure const& e) {
    std::cerr << "mccache: " << e.what() << "\n";
    return 1;
  } catch (int32_t code) {
    std::cerr << "mccache: failed with error " << code << "\n";
    return 1;
  } catch (std::exception const& e) {
    std::cerr << "mccache: " << e.what() << "\n";
    return 1;
  }
}
