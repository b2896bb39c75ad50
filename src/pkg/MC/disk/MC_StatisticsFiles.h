// The files of the lasting counters (MC_LastingStatistics.h) in one machine's folder, and the
// rules that sum, fold and zero them. Not installed. docs/statistics.md describes the format.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "MC_Statistics.h"

using MCp_CounterMap = std::map<std::string, uint64_t>;

// One file's content.
struct MCp_StatisticsFile {
  MCp_CounterMap counters;
  int64_t updated = 0;          // seconds since 1970
  std::set<std::string> folded; // total only: the process files counted in it
  int64_t zeroed = 0;           // the zero only: when it was taken
};

// The file names in a machine's folder.
extern char const MCp_kStatsTotal[];  // "total.stats"
extern char const MCp_kStatsZero[];   // "zero.stats"
extern char const MCp_kStatsLock[];   // "folder.lock": held to fold and to zero
extern char const MCp_kStatsSuffix[]; // ".stats": a process's counters ("P-PID-RANDOM.stats")
extern char const MCp_kLockSuffix[];  // ".lock": held while that process runs

// The text of a file, with its checksum line; and a text parsed (false: damaged).
std::string MCp_FormatStatisticsFile(MCp_StatisticsFile const& f);
bool MCp_ParseStatisticsFile(std::string const& text, MCp_StatisticsFile* out);

// Replaces `path` whole: a temporary file beside it, flushed to the disk, then renamed over
// it. False when it could not be written (no temporary file is left).
bool MCp_ReplaceFile(std::string const& path, std::string const& text);

MCp_CounterMap MCp_CountersOf(MC_Statistics const& s);
MC_Statistics MCp_StatisticsOf(MCp_CounterMap const& m);
// a - b, each counter at least 0.
MCp_CounterMap MCp_Subtract(MCp_CounterMap const& a, MCp_CounterMap const& b);

// The sum of a machine's folder as a reader sees it: the total and every process file it
// does not hold yet. Takes the folder's lock shared, when the lock file is there.
struct MCp_MachineSum {
  MCp_CounterMap counters;
  int64_t updated = 0;
  int processes = 0, running = 0, damaged = 0;
  MCp_StatisticsFile zero; // the zero taken last (empty: none)
};
MCp_MachineSum MCp_SumMachineFolder(std::string const& folder);

// Folds the files of the ended processes into the total, under the folder's lock. False
// when the lock or the total could not be had (nothing changed then). `waitForLock` false:
// a lock another process holds is not waited for (that process, or a later one, folds).
bool MCp_FoldEndedProcesses(std::string const& folder, bool waitForLock = true);

// Takes the sum of now as the zero, under the folder's lock. False when it was not written.
bool MCp_ZeroMachineFolder(std::string const& folder);

// This process's file: set up on the folder of `root` and `version` for this machine (the
// counts from then on go to a new file; the ended processes' files there are folded), and
// written a last time and let go at MC_Death. Never with the module lock held.
void MCp_AttachLastingStatistics(std::u16string const& root, std::u16string const& version);
void MCp_StopLastingStatistics();

// Tests only: called at the named steps of the writes ("half-written": a replacement has
// written half of its bytes; "total-committed": a fold's total is
// renamed, the files it took in not yet removed), so that a test can stop a process there.
void MCp_SetStatisticsFaultForTesting(std::function<void(char const* step)> hook);
void MCp_StatisticsFaultPoint(char const* step);
