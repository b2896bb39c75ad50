// What the subcommands of mccache share.
#pragma once

#include <cstdint>
#include <string>

#include "Options.h"
#include "Report.h"

namespace mccache {

// Thrown when the tool cannot go on: exit code `code` (1 unless said) with its message.
// `reported`: the report printed already carries the error (with --json, no second object
// is printed).
struct Failure : std::runtime_error {
  explicit Failure(std::string const& what, bool wasReported = false, int exitCode = 1)
      : std::runtime_error(what), reported(wasReported), code(exitCode) {}
  bool reported;
  int code;
};

enum class ModuleUse {
  kRun,   // the cache at work: the start-up scan adopts (and deletes what it cannot adopt)
  kPurge, // the disk cache is set up on the folder, which it makes, but no scan runs
  kLook,  // the folder is only looked at: the disk cache is not set up, nothing is made
};

// Applies the common options to the host: preferences file, traces, version, machine, the
// shared servers. Throws Failure for a settings file that cannot be read or holds a value
// the cache refuses.
void ApplyOptions(Options const& o);
// Checks the root (it must exist unless it is made on purpose) and applies the common
// options to the host (preferences file, traces, version, machine). Throws Failure.
void PrepareHost(Options const& o);
// PrepareHost, then starts the module headless; except to look, it sets the disk cache up
// on the root. Throws Failure.
void StartModule(Options const& o, ModuleUse use);
// Sets the disk cache up on the root after StartModule(kLook): it makes the folders.
void SetUpDiskCache(Options const& o, ModuleUse use);
void StopModule();

// Where the commands look, computed without making any folder (after PrepareHost).
struct Place {
  std::u16string root;        // the root's full path
  std::u16string folder;      // this machine's folder of this version
  std::u16string machine_dir; // that folder's own name
  uint32_t app_version = 0;   // the application version word as the cache keeps it
  int64_t limit = 0;          // the size limit in bytes
};
Place PlaceOf(Options const& o);

// Asks the --shared server once; when it cannot be reached (or refused the password), one
// warning line on stderr. True when it answered, or when there is no --shared.
bool CheckSharedServer(Options const& o);

// The warnings said on stderr before the command ran, into its report: a script reading
// the JSON document sees them too (the text report leaves them out).
void AddToolWarnings(Options const& o, Report& r);

int Simulate(Options const& o);
int Purge(Options const& o);
int Config(Options const& o);

} // namespace mccache
