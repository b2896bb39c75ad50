// Test controls: every piece of host state that changes what the cache does, with a plain
// setter whose default is the real behaviour, and sinks that capture what the host would
// show. Tests call ResetAll() in their fixture.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostExport.h"
#include "MediaManager.h"

namespace host_test {

// Back to real behaviour: real memory statistic, volume free space, computer name, clock;
// the process's first thread is the main thread and no thread is the render thread; a user
// interface is present and frontmost; no file system faults; empty preferences and debug
// database; no traces enabled, profiling off and every profile log's counts zero; no log
// or trace sink; nothing captured.
MCHOST_API void ResetAll();

MCHOST_API void SetMemoryStat(std::optional<int64_t> bytes);
// A code that U_GetMemoryStat returns instead of a figure (0: none).
MCHOST_API void SetMemoryStatError(int32_t code);
MCHOST_API void SetVolumeFreeSpace(std::optional<uint64_t> bytes);
// The name U_SetComputerName sets; here an empty name is kept as a machine that reports
// none, and nullopt gives the system's.
MCHOST_API void SetComputerName(std::optional<std::u16string> name);
MCHOST_API void SetMainThread(std::thread::id id);
MCHOST_API void SetRenderThread(std::optional<std::thread::id> id);
// A controlled millisecond clock (U_MillisecondsSinceBoot); nullopt: the real one.
MCHOST_API void SetMilliseconds(std::optional<uint64_t> ms);
MCHOST_API void AdvanceMilliseconds(uint64_t ms);
MCHOST_API void SetUserInterface(bool present, bool frontmost);
MCHOST_API void SetClientInternalVersion(std::string const& text);

// ---- File system faults ----------------------------------------------------------------
// The file operations of the host (Files.h, ByteStreams.h) that a test can make fail as the
// OS would fail them, to reach the failure paths that a real disk reaches only when full,
// read-only or broken:
//   kCreate  making a file (File::Create, opening an output stream) or a folder (each
//            folder Dir::Create makes)
//   kWrite   each write(2) of an output stream
//   kSync    fdatasync of an output stream (OSFlush), the sync of a folder (Dir::Sync, and
//            the one after Dir::Create makes a folder)
//   kRename  File::Rename (the path is the file's name before the rename)
//   kList    opening a folder to list it (Dir::Subdirs, RecursiveFileIterator: the root
//            throws, a folder below it is skipped)
//   kRemove  File::Delete, and each file or folder that Dir::Delete removes
//   kRead    opening an input stream and each read(2) of it
enum class FileOp { kCreate, kWrite, kSync, kRename, kList, kRemove, kRead };

// A fault: the operations of kind `op` on a path under `folder` (the folder itself or
// anything below it; "" for any path) fail with errno value `err` (ENOSPC for a full disk,
// EACCES, EIO, ...): the first `skip` of them go through, the `count` after them fail. A
// failing operation does nothing and fails exactly as the OS's failure with that errno would
// make it fail (the same thrown code, the same false result).
struct FileFault {
  FileOp op;
  int err;
  std::u16string folder;
  int count = 1;
  int skip = 0;
};
// Faults add up; an operation meets the oldest one that matches it. With none set, each
// operation pays one relaxed atomic load.
MCHOST_API void FailFileOps(FileFault const& fault);
// Operations still to fail, over all faults set (0 when every one has been met).
MCHOST_API int PendingFileFaults();

// A slow or hung disk: from HoldFileOps on, the operations of kind `op` on a path under
// `folder` ("" for any path) wait at a hold before they start, as on a disk that does not
// answer, until they are let through: PassHeldFileOps(n) lets the next n of them go (a
// slow disk, paced by the test), ReleaseFileOps (and ResetAll) lets every one go and ends
// the hold. One hold at a time; a new one replaces it. A held operation then meets the
// faults as any other.
MCHOST_API void HoldFileOps(FileOp op, std::u16string const& folder);
// Returns once the n have gone through the hold (they may be waiting there already, or come
// later); false when they have not within 10 seconds.
MCHOST_API bool PassHeldFileOps(int n);
MCHOST_API void ReleaseFileOps();
// Waits until `n` operations wait at the hold; false when they do not within 10 seconds.
MCHOST_API bool WaitForHeldFileOps(int n);

struct TraceLine {
  int level;
  std::string category;
  std::string text;
};
struct LogLine {
  int level;
  std::string tag;
  std::string context;
  std::string message;
};
struct ErrorReport {
  int32_t package;
  int kind;
  std::string text;
  bool quiet;
};
struct Verification {
  int line;
  std::string message;
};

// While capturing, lines and reports are kept for the test instead of printed.
MCHOST_API void Capture(bool on);
MCHOST_API std::vector<TraceLine> Traces();
MCHOST_API std::vector<LogLine> Logs();
MCHOST_API std::vector<ErrorReport> ErrorReports();
MCHOST_API std::vector<Verification> Verifications();
MCHOST_API void ClearCaptured();

} // namespace host_test

namespace host_test {

// ---- Media manager test controls ------------------------------------------------------

// One call the manager received (or, for kFlush, made), with its arguments.
struct MCHOST_API MediaManagerCall {
  enum Kind { kNewMapID, kEntryAdded, kEntryUsed, kEntryRemoved, kClientShutdown, kFlush };
  Kind kind;
  uint64_t entry_id = 0;
  uint32_t size = 0;
  int32_t flushable = 0;
  int32_t flags = 0;
  // The map's unique ID: the ID handed out (kNewMapID), the ID the added map reports
  // (kEntryAdded), the ID passed in, or the flushed map's ID (kFlush).
  CFUUIDBytes map_id{};

  // The call without the map ID, e.g. "EntryAdded(1, 1024, 1, 0)".
  std::string Text() const;
};

// The bytes of the entries the manager currently counts.
MCHOST_API uint64_t MediaManagerBytes();
// While recording, every call is kept for MediaManagerCalls().
MCHOST_API void RecordMediaManagerCalls(bool on);
MCHOST_API std::vector<MediaManagerCall> MediaManagerCalls();
// The calls' Text(), in order.
MCHOST_API std::vector<std::string> MediaManagerCallTexts();
MCHOST_API void ClearMediaManagerCalls();
// Returns when no budget pass is wanted or running, and, while a retry is due, once the
// next pass has run.
MCHOST_API void WaitForMediaManagerIdle();
// Stops the manager's thread, forgets every entry, no budget, recording off, no calls kept,
// the hold-back time and the pass counts back to their start.
MCHOST_API void ResetMediaManager();
// How long the manager lets its maps hold entries back (250 ms unless set).
MCHOST_API void SetMediaManagerHoldBack(std::chrono::milliseconds time);

// The budget passes run since the reset, and the most entries any one of them walked: all
// passes, and those run by an adding thread within its notification.
struct MediaManagerPassCounts {
  uint64_t passes = 0;
  uint64_t most_walked = 0;
  uint64_t most_walked_adding = 0;
};
MCHOST_API MediaManagerPassCounts MediaManagerPasses();

} // namespace host_test
