// What the subcommands of mccache share.
#pragma once

#include "Options.h"
#include "Report.h"

namespace mccache {

// Thrown when the tool cannot go on: exit code 1 with its message.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Applies the common options to the host (preferences file, traces, version) and starts
// the module headless with the disk cache on the root, enabled. Throws Failure.
void StartModule(Options const& o);
void StopModule();

int Simulate(Options const& o);

} // namespace mccache
