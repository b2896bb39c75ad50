// mccache purge: empties this machine's folder of this version (and with --all-versions its
// folders of the other versions), says what it removed and what is left, and stops cleanly
// at Ctrl-C between two of the folder's subfolders.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include <MC/MC.h>
#include <MC/host/Files.h>
#include <MC/host/Strings.h>

#include "Folder.h"
#include "Progress.h"
#include "Tool.h"

namespace mccache {

namespace {

std::atomic<bool> g_purge_interrupted{false};

extern "C" void OnPurgeInterrupt(int) {
  g_purge_interrupted.store(true);
  signal(SIGINT, SIG_DFL); // a second Ctrl-C ends the process the usual way
}

// What the purge's progress function throws to stop the purge before the next subfolder;
// the cache passes it on to its purge, which stops there.
constexpr int32_t kStopped = -128;

// A bar on the terminal while the purge deletes files, with the share of the folder's
// subfolders done and the time left at the pace so far; redrawn a few times a second.
void ShowPurgeProgress(ProgressMeter& meter, int done, int total) {
  auto const now = ProgressMeter::Clock::now();
  if (!meter.Due(now) && done < total)
    return;
  int const width = 30;
  int const filled = std::min(width, done * width / total);
  std::fprintf(stderr, "\rpurging [%s%s] %-26s", std::string(filled, '#').c_str(),
               std::string(width - filled, ' ').c_str(),
               meter.Text(static_cast<uint64_t>(done), static_cast<uint64_t>(total), now).c_str());
}

// What a purge removed and left: the folder of this version, and the other versions'.
struct PurgeTally {
  Tally before, beforeOthers, after, afterOthers;
  bool interrupted = false;
  uint64_t RemovedFiles() const {
    return (before.files - std::min(before.files, after.files)) +
           (beforeOthers.files - std::min(beforeOthers.files, afterOthers.files));
  }
  int64_t RemovedBytes() const {
    return static_cast<int64_t>(before.bytes + beforeOthers.bytes) -
           static_cast<int64_t>(after.bytes + afterOthers.bytes);
  }
};

void AddPurgeFigures(Report& r, Options const& o, std::string const& folder, PurgeTally const& t) {
  r.Add("folder", "disk cache folder", folder);
  r.Add("all_versions", "all versions", o.all_versions);
  if (t.interrupted)
    r.Add("interrupted", "interrupted (Ctrl-C)", true);
  r.Add("removed_files", "files removed", t.RemovedFiles());
  r.AddBytes("removed_bytes", "size removed", t.RemovedBytes());
  r.Add("left_files", "files left (this version)", t.after.files);
  r.AddBytes("left_bytes", "size left (this version)", static_cast<int64_t>(t.after.bytes));
  r.AddBytes("left_other_versions_bytes", "size left (other versions)",
             static_cast<int64_t>(t.afterOthers.bytes));
}

// Why the purge did not empty the folders, or "" when it did. The module never reports a
// failed purge; what is still on disk tells.
std::string PurgeFailure(Options const& o, uint32_t appVersion, std::string const& folder,
                         PurgeTally const& t) {
  uint64_t const left = t.after.files + (o.all_versions ? t.afterOthers.files : 0);
  if (t.interrupted)
    return "purge interrupted (Ctrl-C): " + std::to_string(t.RemovedFiles()) + " files (" +
           Bytes(t.RemovedBytes()) + ") removed, " + std::to_string(left) + " files (" +
           Bytes(static_cast<int64_t>(t.after.bytes + t.afterOthers.bytes)) + ") left in " +
           folder + (o.all_versions ? " and the other versions' folders" : "");
  uint32_t const packed = MC_UnpackVersionNumber(appVersion);
  if (std::to_string(packed) != o.version_text) {
    char word[16];
    std::snprintf(word, sizeof word, "0x%08X", appVersion);
    return "purge refused: the application version word " + std::string(word) +
           " packs the version number " + std::to_string(packed) + ", not the version " +
           o.version_text + ", and the cache purges only when they agree (a version " +
           "above 127 cannot be packed; pass a matching --app-version)";
  }
  if (left > 0)
    return "purge failed: " + std::to_string(left) + " files are still in " + folder +
           (o.all_versions ? " and the other versions' folders" : "") +
           "; check that you may delete files there";
  return "";
}

// Runs the cache's purge; Ctrl-C stops it before the next subfolder. True when stopped.
bool RunPurge(Options const& o, PurgeTally const& t, std::string const& folder) {
  bool const bar = !o.json && isatty(2);
  g_purge_interrupted = false;
  struct sigaction action = {};
  action.sa_handler = OnPurgeInterrupt;
  struct sigaction previous = {};
  sigaction(SIGINT, &action, &previous);
  // Said before the first file goes, so that what follows can be told apart.
  std::fprintf(stderr, "mccache: purging %llu files (%s) in %s%s; Ctrl-C stops\n",
               static_cast<unsigned long long>(t.before.files + t.beforeOthers.files),
               Bytes(static_cast<int64_t>(t.before.bytes + t.beforeOthers.bytes)).c_str(),
               folder.c_str(), o.all_versions ? " and the other versions' folders" : "");
  ProgressMeter meter(ProgressMeter::Clock::now());
  MC_GlobalBag()->PurgeAllDiskCaches(
      [bar, &meter](int done, int total) {
        if (g_purge_interrupted.load())
          throw kStopped;
        if (bar && total > 0)
          ShowPurgeProgress(meter, done, total);
      },
      o.all_versions);
  if (bar)
    std::fprintf(stderr, "\r%70s\r", "");
  sigaction(SIGINT, &previous, nullptr);
  return g_purge_interrupted.load();
}

} // namespace

int Purge(Options const& o) {
  StartModule(o, ModuleUse::kLook);
  Place const place = PlaceOf(o);
  std::string const folder = voredod::UTF16to8(place.folder);
  std::u16string const version = voredod::UTF8to16(o.version_text);
  PurgeTally t;
  t.before = LookAtFolder(voredod::Dir(place.folder), place.app_version).all;
  t.beforeOthers = OtherVersionFolders(place.root, version);
  // Nothing there: nothing is made either (setting the cache up would make the folders).
  bool const work =
      voredod::Dir(place.folder).Exists() || (o.all_versions && t.beforeOthers.files > 0);
  if (work) {
    SetUpDiskCache(o, ModuleUse::kPurge);
    t.interrupted = RunPurge(o, t, folder);
    t.after = LookAtFolder(voredod::Dir(place.folder), place.app_version).all;
    t.afterOthers = OtherVersionFolders(place.root, version);
  } else {
    t.afterOthers = t.beforeOthers;
  }
  Report r;
  AddToolWarnings(o, r);
  AddPurgeFigures(r, o, folder, t);
  std::string const failure = PurgeFailure(o, place.app_version, folder, t);
  r.Add("ok", "purged", failure.empty());
  if (!failure.empty())
    r.Add("error", "error", failure);
  if (!work)
    r.AddNote("Nothing to purge: there is no folder " + folder + ".");
  std::cout << (o.json ? r.Json() + "\n" : r.Text());
  StopModule();
  if (!failure.empty())
    throw Failure(failure, /*reported=*/true, t.interrupted ? 130 : 1);
  return 0;
}

} // namespace mccache
