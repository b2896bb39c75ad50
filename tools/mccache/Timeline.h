// The picture of a simulate run that a host's timeline would show: one column per frame,
// rows of time slices, each cell coloured by how its requests were served; beside it the
// cache's memory (against its budget), its disk size as it grows, the files written in each
// slice and the hit rate over time. Plain SVG, no script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mccache {

// In the order a cell shows them when several meet in it: a render is what the cache is
// there to avoid, so it shows through everything else. kWaitedForMachine: fetched from the
// shared tier after waiting for another machine's render of the frame.
enum class Served : uint8_t { kRendered, kWaited, kWaitedForMachine, kShared, kReadBack, kMemory };

struct TimelineEvent {
  uint64_t micros; // since the run started
  uint32_t frame;
  Served served;
};

struct TimelineSample {
  uint64_t micros;
  uint64_t memory_bytes, disk_bytes;
  uint64_t done, hits;      // requests answered so far, and of them hits
  uint64_t files_written;   // by the disk cache since the run started
  uint64_t unwritten_bytes; // of renders waiting for their write
};

struct TimelineRun {
  std::string title;
  unsigned frames = 0;
  uint64_t micros = 0;             // the run's length
  uint64_t adopted_disk_bytes = 0; // the disk cache's size when the run started
  uint64_t final_disk_bytes = 0;   // after the writes still queued at the end have run
  uint64_t budget_bytes = 0;       // the memory budget (0: none)
  bool shared_tier = false;        // frames may come from the shared tier
  std::vector<TimelineEvent> events;
  std::vector<TimelineSample> samples;
};

// The SVG document of a run.
std::string TimelineSvg(TimelineRun const& run);

} // namespace mccache
