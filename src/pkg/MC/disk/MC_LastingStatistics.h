// Counters that outlive the process: what the cache did with a disk cache folder, summed over
// every process that used it, as a farm's administrator reads them (mccache stats).
//
// Each process that sets a disk cache folder up (SetDiskCacheInfo) keeps what it counts
// (MC_Statistics, whatever MC_ResetStatistics zeroes meanwhile) in a file of its own, in a
// folder beside the disk cache folders that no purge touches:
//
//   `ROOT/Nerad/Ostrafex Statistics/VERSION/MACHINE/`
//
// with VERSION and MACHINE as in the disk cache folder (MC_DiskCacheInfo.h). A background
// thread writes the file every few seconds (the debug database's "MC.StatisticsFlushMs",
// 5000 by default), and MC_Death, a purge and MC_SaveStatistics write it at once; the hit
// path only bumps the in-process counters. A file is replaced whole (a temporary file,
// flushed, then renamed) and carries a checksum, so a process killed at any moment leaves
// the file as it was or as it became, never a torn one; what it counted after its last
// write is lost. A process that sets the folder up folds the files of the ended processes
// of its machine into one total. The reader sums the total and the files of the processes
// (running or not yet folded). docs/statistics.md gives the files' format and the rules.
//
// Every function may be called on any thread, before MC_Birth as after; none takes the
// module lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <MC/host/Files.h>

#include "MC_Export.h"
#include "MC_Statistics.h"

// What one machine's processes counted in one version's folder.
struct MC_MachineStatistics {
  std::u16string machine_folder; // the machine's folder name: "Disk Cache - NAME.noindex"
  MC_Statistics counters;        // since the last zero (or since the first process)
  int64_t zeroed_at = 0;         // when it was last zeroed, seconds since 1970; 0: never
  int64_t updated_at = 0;        // the latest write of any of its files, seconds since 1970
  int processes = 0;             // files of processes not yet folded into the total
  int running = 0;               // of those, the processes still running
  int damaged = 0;               // files whose checksum or form is wrong: not counted
};

// The folder that holds one folder per machine for the host's internal version `version`:
// `ROOT/Nerad/Ostrafex Statistics/VERSION`. Nothing is made.
MC_API voredod::Dir MC_GetStatisticsFolder(voredod::Dir const& root, std::u16string const& version);

// The counters of every machine under `root` for `version`, by machine folder name, or of
// the one machine folder `machineFolder` names (none when it has no counters). Reads only.
MC_API std::vector<MC_MachineStatistics>
MC_ReadLastingStatistics(voredod::Dir const& root, std::u16string const& version,
                         std::u16string const& machineFolder = std::u16string());

// Zeroes the counters MC_ReadLastingStatistics shows, of every machine or of one, while the
// processes that count go on: the sums of now are kept as the zero they are shown from. The
// machines zeroed. Throws the host's int code when a folder cannot be written.
MC_API int MC_ZeroLastingStatistics(voredod::Dir const& root, std::u16string const& version,
                                    std::u16string const& machineFolder = std::u16string());

// Writes this process's counters to its file now (nothing when no disk cache folder is set
// up, or nothing was counted). Returns false when the file could not be written.
MC_API bool MC_SaveStatistics();
