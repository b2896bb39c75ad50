// mccache stats: the counters the cache keeps beside its folders across processes, of every
// machine under the root or of one, as text, JSON or the text format of a metrics collector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <MC/MC.h>

#include "Options.h"

namespace mccache {

// What a user reads from the raw counters: requests by how they were served, and the work.
struct StatsFigures {
  uint64_t hits_memory = 0, hits_disk = 0, hits_shared = 0;
  uint64_t misses = 0; // requests no tier had: rendered here (or given up)
  uint64_t renders = 0, render_failures = 0;
  uint64_t waits = 0; // requests that waited for a render of the same process
  uint64_t render_time_saved_micros = 0;
  uint64_t disk_bytes_written = 0, disk_bytes_read = 0;
  uint64_t shared_bytes_published = 0, shared_bytes_fetched = 0;
  uint64_t evictions = 0;
  uint64_t shared_waits = 0, shared_wait_hits = 0, shared_wait_micros = 0;
};
StatsFigures FiguresOf(MC_Statistics const& s);

// One machine's figures as the report shows them.
struct MachineStats {
  std::string machine; // its name ("Render Node 2")
  MC_MachineStatistics stats;
};

// The three forms of the report. `folder` is the statistics folder, `version` the host
// version text.
std::string StatsText(std::vector<MachineStats> const& machines, std::string const& folder);
std::string StatsJson(std::vector<MachineStats> const& machines, std::string const& folder,
                      std::string const& version);
std::string StatsPrometheus(std::vector<MachineStats> const& machines, std::string const& version);
// A label value of the text exposition format: backslash, double quote and line feed escaped,
// and bytes that are not UTF-8 replaced by U+FFFD.
std::string PrometheusLabel(std::string const& value);

int Stats(Options const& o);

} // namespace mccache
