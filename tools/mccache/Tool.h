// What the subcommands of mccache share.
#pragma once

#include "Options.h"
#include "Report.h"

namespace mccache {

// Thrown when the tool cannot go on: exit code 1 with its message. `reported`: the report
// printed already carries the error (with --json, no second object is printed).
struct Failure : std::runtime_error {
  explicit Failure(std::string const& what, bool wasReported = false)
      : std::runtime_error(what), reported(wasReported) {}
  bool reported;
};

enum class ModuleUse {
  kRun,  // the cache at work: the start-up scan adopts (and deletes what it cannot adopt)
  kLook, // the folder is only looked at: no scan, no writes
};

// Checks the root (it must exist unless it is made on purpose), applies the common options
// to the host (preferences file, traces, version) and starts the module headless with the
// disk cache on the root. Throws Failure.
void StartModule(Options const& o, ModuleUse use);
void StopModule();

int Simulate(Options const& o);

} // namespace mccache
