// mccache: a command-line host for the render cache. It plays a render workload through
// the cache, and inspects and empties a disk cache folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <new>

#include <MC/MC.h>
#include <MC/host/Diagnostics.h>
#include <MC/host/Files.h>
#include <MC/host/Strings.h>

#include "Folder.h"
#include "ServerReport.h"
#include "Settings.h"
#include "Stats.h"
#include "Tool.h"

namespace mccache {

namespace {

// The project version, from CMakeLists.txt.
char const kToolVersion[] = MCCACHE_VERSION;

void Print(Options const& o, Report r) {
  AddToolWarnings(o, r);
  std::cout << (o.json ? r.Json() + "\n" : r.Text());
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
// the servers of a list apart in the report ("" for a single server). False when the server
// could not be reached.
bool AddSharedServerInfo(MC_SharedServer const& server, std::string const& n, Report& r) {
  ServerFacts const facts = AskServer(server);
  std::string const label = n.empty() ? "shared server" : "shared server " + n;
  std::string const key = n.empty() ? "" : "_" + n;
  r.Add("shared_server" + key, label, server.redacted);
  if (!facts.memory_known) {
    r.Add("shared_server_state" + key, label + " state",
          std::string(facts.reachable ? "reachable" : "unreachable"));
    if (!facts.not_learned.empty())
      r.Add("shared_not_learned" + key, "not learned (memory, limit, policy)", facts.not_learned);
    return facts.reachable;
  }
  AddServerBytes(r, "shared_used_memory" + key, "used memory", facts.used_memory);
  AddServerBytes(r, "shared_maxmemory" + key, "maxmemory", facts.maxmemory);
  r.Add("shared_eviction_policy" + key, "eviction policy", facts.policy);
  if (facts.maxmemory == "0")
    r.AddWarning(server.redacted + ": maxmemory is unset: the server grows until its machine "
                                   "runs out of memory");
  if (facts.policy.rfind("allkeys-", 0) != 0)
    r.AddWarning(server.redacted + ": the eviction policy " + facts.policy +
                 " does not evict every key: a full server refuses new frames (use allkeys-lru)");
  return true;
}

// Every server of --shared, each apart. The redacted addresses of those that could not be
// reached.
std::vector<std::string> AddSharedServerInfo(Options const& o, Report& r) {
  std::vector<MC_SharedServer> servers;
  std::vector<std::string> unreachable;
  if (o.shared.empty() || !MC_ParseSharedServerList(o.shared, &servers))
    return unreachable;
  for (size_t i = 0; i < servers.size(); ++i)
    if (!AddSharedServerInfo(servers[i], servers.size() == 1 ? "" : std::to_string(i + 1), r))
      unreachable.push_back(servers[i].redacted);
  return unreachable;
}

// The other machines' folders under the root, by machine, with their sizes.
void AddOtherMachines(Report& r, Place const& place) {
  Report machines;
  for (auto const& [name, t] : OtherMachineFolders(place.root, place.machine_dir))
    AddTally(machines, name, name, t);
  r.AddObject("other_machines", "other machines' folders (all versions)", machines);
}

// The figures of info: where the folder is, what it holds, and the room left for files.
void AddInfoFigures(Report& r, Options const& o, Place const& place, FolderContents const& c) {
  int64_t const volumeFree =
      static_cast<int64_t>(voredod::FileUtils::GetVolumeFreeSpace(place.root));
  int64_t const reserve = VolumeReserveSetting();
  int64_t const size = static_cast<int64_t>(c.adoptable.bytes);
  int64_t const room = std::min(place.limit - size, volumeFree - reserve);
  r.Add("folder", "disk cache folder", voredod::UTF16to8(place.folder));
  r.Add("machine", "machine", MachineName(place.machine_dir));
  r.Add("version_text", "version", o.version_text);
  char word[16];
  std::snprintf(word, sizeof word, "0x%08X", place.app_version);
  r.Add("app_version", "application version word", std::string(word));
  AddContents(r, c);
  Tally const others = OtherVersionFolders(place.root, voredod::UTF8to16(o.version_text));
  r.AddBytes("size_all_versions_bytes", "size (all versions)",
             static_cast<int64_t>(c.all.bytes + others.bytes));
  r.AddBytes("limit_bytes", "size limit", place.limit);
  r.AddBytes("volume_free_bytes", "volume free space", volumeFree);
  r.AddBytes("volume_reserve_bytes", "volume reserve", reserve);
  r.AddBytes("room_bytes", "room for new files", std::max<int64_t>(room, 0));
  r.Add("limited_by_drive", "held back by the drive", volumeFree - reserve < place.limit - size);
  if (volumeFree < reserve)
    r.AddNote("The volume has less free space than the reserve, so no file is written. The "
              "reserve is \"Minimum Volume Free Space (Gigabytes)\" in the [Additional Disk "
              "Cache Controls] section of a --prefs file.");
}

int Info(Options const& o) {
  StartModule(o, ModuleUse::kLook);
  Place const place = PlaceOf(o);
  FolderContents const c = LookAtFolder(voredod::Dir(place.folder), place.app_version);
  Report r;
  AddInfoFigures(r, o, place, c);
  AddOtherMachines(r, place);
  std::vector<std::string> const unreachable = AddSharedServerInfo(o, r);
  r.AddNote("size (this version): the files a host of this version adopts at start-up.");
  if (c.otherAppVersions.files)
    r.AddNote("files of other application versions: kept here; a host (or a simulate) of this "
              "version deletes them at start-up, and purge removes them.");
  r.AddNote("size (all versions): this machine's folders of every version under the root; "
            "other machines' folders are listed apart (purge them with --machine NAME).");
  r.AddNote("room for new files: the smaller of (limit - size) and (free space - reserve).");
  Print(o, r);
  StopModule();
  // A health check: any server that cannot be reached makes the exit code 1.
  for (std::string const& server : unreachable)
    std::cerr << "mccache: the shared server " << server
              << " cannot be reached, or refused the password\n";
  return unreachable.empty() ? 0 : 1;
}

int Scan(Options const& o) {
  StartModule(o, ModuleUse::kLook);
  Place const place = PlaceOf(o);
  FolderContents const c = LookAtFolder(voredod::Dir(place.folder), place.app_version);
  Report types;
  for (auto const& [name, t] : c.byType)
    AddTally(types, name, name, t);
  Report r;
  r.Add("folder", "disk cache folder", voredod::UTF16to8(place.folder));
  AddContents(r, c);
  r.Add("files_without_factory", "files of no registered type", c.noFactory.files);
  r.AddObject("by_type", "files by type", types);
  int64_t const over = static_cast<int64_t>(c.adoptable.bytes) - place.limit;
  r.AddBytes("over_limit_bytes", "over the size limit by", std::max<int64_t>(over, 0));
  r.AddNote("A host of this version adopts the files of this version at start-up, deletes the "
            "files of other application versions and damaged names, and then evicts the least "
            "recently used files while the folder is over its size limit. This scan deleted "
            "nothing.");
  Print(o, r);
  StopModule();
  return 0;
}

} // namespace

} // namespace mccache

namespace {

using namespace mccache;

std::string VersionText(bool json) {
  if (json)
    return Dump({{"name", "mccache"},
                 {"version", kToolVersion},
                 {"shared_tier", MCCACHE_SHARED_TIER != 0}}) +
           "\n";
  return std::string("mccache ") + kToolVersion + "\n" +
         (MCCACHE_SHARED_TIER ? "shared tier: built in (--shared)\n"
                              : "shared tier: not built (this build has no Redis client "
                                "library; --shared is ignored)\n");
}

std::string TraceListText() {
  std::string text = "Trace categories (--trace CATEGORY:LEVEL, LEVEL 0-10; lines on stderr):\n";
  for (auto const& [name, what] : TraceCategories())
    text += "  " + std::string(name) + std::string(20 - std::strlen(name), ' ') + what + "\n";
  return text;
}

int RunCommand(Options const& o) {
  if (o.command == "simulate")
    return Simulate(o);
  if (o.command == "info")
    return Info(o);
  if (o.command == "scan")
    return Scan(o);
  if (o.command == "config")
    return Config(o);
  if (o.command == "stats")
    return Stats(o);
  return Purge(o);
}

// An error: the message on stderr, and with --json also as an object on stdout, so that a
// script reading stdout sees the failure too.
int Fail(bool json, int code, std::string const& message, bool reported = false) {
  std::cerr << "mccache: " << message << "\n";
  if (json && !reported)
    std::cout << Dump({{"error", message}, {"exit_code", code}}) << "\n";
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
    // One line that stays on screen; the whole usage only when there is no command to go by.
    int const code = Fail(json, 2, e.what());
    if (!json && argc < 2)
      std::cerr << "\n" << UsageText("");
    return code;
  }
  if (!o.prefs.empty())
    for (std::string& warning : SettingsFileWarnings(o.prefs))
      o.warnings.push_back(std::move(warning));
  for (std::string const& warning : o.warnings)
    std::cerr << "mccache: warning: " << warning << "\n";
  if (o.version || o.help || o.trace_list) {
    std::cout << (o.version ? VersionText(o.json)
                  : o.help  ? UsageText(o.command)
                            : TraceListText());
    return 0;
  }
  try {
    return RunCommand(o);
  } catch (UsageError const& e) {
    return Fail(json, 2, e.what());
  } catch (Failure const& e) {
    return Fail(json, e.code, e.what(), e.reported);
  } catch (int32_t code) {
    return Fail(json, 1, "failed with error " + std::to_string(code));
  } catch (std::bad_alloc const&) {
    return Fail(json, 1, "out of memory; ask for less (--frame-kb, --threads, --memory-mb)");
  } catch (std::exception const& e) {
    return Fail(json, 1, e.what());
  }
}
