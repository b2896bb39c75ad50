// The counters kept beside the disk cache folders across processes: the files' text and its
// checksum, the sum a reader sees, the fold of ended processes, the zero, and what this
// process hands to its file. (Processes killed or running at once: tests/stress.)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/crc.hpp>

#include <MC_LastingStatistics.h>
#include <MC_StatisticsFiles.h>
#include <MC_StatisticsPrivate.h>
#include <Sync.h>

#include "DiskFixture.h"
#include "PlantedFiles.h"

namespace {

namespace fs = std::filesystem;

MCp_StatisticsFile Counting(uint64_t renders, uint64_t hits) {
  MCp_StatisticsFile f;
  f.counters["renders_resolved"] = renders;
  f.counters["lookups_exact"] = hits;
  f.updated = 1700000000;
  return f;
}

void Plant(fs::path const& path, MCp_StatisticsFile const& f) {
  std::ofstream(path, std::ios::binary) << MCp_FormatStatisticsFile(f);
}

TEST(LastingStatisticsFile, TheTextRoundTripsAndAnyDamageIsCaught) {
  MCp_StatisticsFile f = Counting(7, 12);
  f.counters["a_later_versions_counter"] = 3; // kept, though this version shows no such field
  f.folded = {"P-1-00.stats", "P-2-00.stats"};
  f.zeroed = 1700000001;
  std::string const text = MCp_FormatStatisticsFile(f);
  MCp_StatisticsFile back;
  ASSERT_TRUE(MCp_ParseStatisticsFile(text, &back));
  EXPECT_EQ(back.counters, f.counters);
  EXPECT_EQ(back.folded, f.folded);
  EXPECT_EQ(back.updated, f.updated);
  EXPECT_EQ(back.zeroed, f.zeroed);

  std::string flipped = text;
  flipped[flipped.find("12")] = '9';
  struct Case {
    char const* what;
    std::string text;
  } const cases[] = {
      {"a digit changed", flipped},
      {"cut at the half (a torn write)", text.substr(0, text.size() / 2)},
      {"the last byte missing", text.substr(0, text.size() - 1)},
      {"no checksum line", text.substr(0, text.rfind("crc32"))},
      {"a line after the checksum", text + "counter lookups_exact 1\n"},
      {"another magic", "MC statistics 9" + text.substr(text.find('\n'))},
      {"empty", ""},
  };
  for (Case const& c : cases)
    EXPECT_FALSE(MCp_ParseStatisticsFile(c.text, &back)) << c.what;
}

class LastingStatistics : public mc_test::DiskTest {
protected:
  voredod::Dir RootDir() const { return voredod::Dir(Root()); }
  std::vector<MC_MachineStatistics> Read() const {
    return MC_ReadLastingStatistics(RootDir(), voredod::AsciiToUTF16(kVersionText));
  }
  // This machine's folder of counters.
  fs::path MachineFolder() const {
    return fs::path(voredod::UTF16to8(
               MC_GetStatisticsFolder(RootDir(), voredod::AsciiToUTF16(kVersionText)).FullPath())) /
           voredod::UTF16to8(MC_GetMachineFolderName());
  }
  MC_Statistics Counters() const {
    std::vector<MC_MachineStatistics> const all = Read();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? MC_Statistics() : all[0].counters;
  }
  void TearDown() override {
    MCp_SetStatisticsFaultForTesting(nullptr);
    DiskTest::TearDown();
  }
  // This module life ends, and a new one begins as in a fresh process.
  void Restart() {
    StopModule();
    MCp_ResetProcessStateForTesting();
    StartModule();
  }
};

TEST_F(LastingStatistics, AResetOfTheProcessCountersLosesNothingThatLasts) {
  MCp_Add(MCp_Stats().renders_resolved, 3);
  MC_ResetStatistics();
  MCp_Add(MCp_Stats().renders_resolved, 2);
  ASSERT_TRUE(MC_SaveStatistics());
  EXPECT_EQ(MC_GetStatistics().renders_resolved, 2u);
  EXPECT_EQ(Counters().renders_resolved, 5u);
}

TEST_F(LastingStatistics, TheFolderScansOwnSearchesAreNoLookUps) {
  MC_StuffPtr const written = AddBytes(1, 1000);
  WriteNow(written);
  voredod::File file = written->GetDiskCacheFile();
  voredod::File stray =
      mc_test::PlantBytesFile(Folder(), voredod::Guid::CreateUnique(), 2, 500, kAppVersion);
  MC_ResetStatistics();
  MC_ScanOneDiskCacheFile(file);  // found: its own item
  MC_ScanOneDiskCacheFile(stray); // not found: adopted as a new item
  MC_Statistics const s = MC_GetStatistics();
  EXPECT_EQ(s.lookups_exact + s.lookups_satisfying, 0u);
  EXPECT_EQ(s.lookups_failed, 0u);
  EXPECT_EQ(s.render_time_saved_micros, 0u);
}

TEST_F(LastingStatistics, AFoldCutShortAfterItsTotalCountsNothingTwice) {
  fs::path const folder = MachineFolder();
  fs::create_directories(folder);
  // Two ended processes (no lock file is held for them).
  Plant(folder / "P-101-aa.stats", Counting(4, 10));
  Plant(folder / "P-102-bb.stats", Counting(1, 2));
  MCp_SetStatisticsFaultForTesting([](char const* step) {
    if (std::string(step) == "total-committed")
      throw std::runtime_error("stopped");
  });
  EXPECT_THROW(MCp_FoldEndedProcesses(folder.string()), std::runtime_error);
  MCp_SetStatisticsFaultForTesting(nullptr);
  ASSERT_TRUE(fs::exists(folder / "P-101-aa.stats")); // the fold stopped before its clean-up
  EXPECT_EQ(Counters().renders_resolved, 5u);
  EXPECT_EQ(Counters().lookups_exact, 12u);

  // The next fold takes nothing in twice and clears what the cut one left.
  ASSERT_TRUE(MCp_FoldEndedProcesses(folder.string()));
  EXPECT_EQ(Counters().renders_resolved, 5u);
  EXPECT_FALSE(fs::exists(folder / "P-101-aa.stats"));
  ASSERT_TRUE(MCp_FoldEndedProcesses(folder.string()));
  EXPECT_EQ(Counters().renders_resolved, 5u);
}

TEST_F(LastingStatistics, ADamagedFileIsReportedAndNeitherCountedNorFolded) {
  fs::path const folder = MachineFolder();
  fs::create_directories(folder);
  Plant(folder / "P-101-aa.stats", Counting(4, 10));
  std::string const whole = MCp_FormatStatisticsFile(Counting(50, 50));
  std::ofstream(folder / "P-102-bb.stats", std::ios::binary) << whole.substr(0, whole.size() / 2);
  ASSERT_TRUE(MCp_FoldEndedProcesses(folder.string()));
  std::vector<MC_MachineStatistics> const all = Read();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].counters.renders_resolved, 4u);
  EXPECT_EQ(all[0].damaged, 1);
  EXPECT_TRUE(fs::exists(folder / "P-102-bb.stats"));
}

TEST_F(LastingStatistics, AZeroShowsWhatCameAfterItWhileProcessesGoOnAndFold) {
  MCp_Add(MCp_Stats().renders_resolved, 5);
  ASSERT_TRUE(MC_SaveStatistics());
  // Another machine's counters under the same root.
  fs::path const other = MachineFolder().parent_path() / "Disk Cache - Studio 2.noindex";
  fs::create_directories(other);
  Plant(other / "P-7-cc.stats", Counting(9, 9));
  ASSERT_EQ(Read().size(), 2u);

  // One machine only: the other keeps its counts.
  EXPECT_EQ(MC_ZeroLastingStatistics(RootDir(), voredod::AsciiToUTF16(kVersionText),
                                     MC_GetMachineFolderName()),
            1);
  std::vector<MC_MachineStatistics> all = Read();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].counters.renders_resolved + all[1].counters.renders_resolved, 9u);

  // This process goes on counting into the same file: only the new counts show.
  MCp_Add(MCp_Stats().renders_resolved, 3);
  ASSERT_TRUE(MC_SaveStatistics());
  all = MC_ReadLastingStatistics(RootDir(), voredod::AsciiToUTF16(kVersionText),
                                 MC_GetMachineFolderName());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].counters.renders_resolved, 3u);
  EXPECT_NE(all[0].zeroed_at, 0);

  // The process ends and the next one folds its file: the sum and the zero still hold.
  Restart();
  all = MC_ReadLastingStatistics(RootDir(), voredod::AsciiToUTF16(kVersionText),
                                 MC_GetMachineFolderName());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].counters.renders_resolved, 3u);
  EXPECT_EQ(all[0].processes, 0) << "the ended process's file was folded";
}

TEST_F(LastingStatistics, CountsNearTheTopAddUpToTheTopAndNeverWrapAround) {
  fs::path const folder = MachineFolder();
  fs::create_directories(folder);
  uint64_t const top = std::numeric_limits<uint64_t>::max();
  // Two ended processes whose counts together pass what a counter holds (a damaged or
  // planted file with a good checksum): the sum stops at the top instead of wrapping to 3.
  Plant(folder / "P-101-aa.stats", Counting(top - 1, 1));
  Plant(folder / "P-102-bb.stats", Counting(5, 1));
  EXPECT_EQ(Counters().renders_resolved, top) << "read before the fold";
  ASSERT_TRUE(MCp_FoldEndedProcesses(folder.string()));
  EXPECT_EQ(Counters().renders_resolved, top) << "read after the fold";
  EXPECT_EQ(Counters().lookups_exact, 2u);

  // One file naming a counter twice adds up the same way.
  MCp_StatisticsFile twice;
  std::string const line = "counter renders_resolved " + std::to_string(top - 1) + "\n";
  std::string const text = MCp_FormatStatisticsFile(Counting(top - 1, 0));
  std::string const body = text.substr(0, text.rfind("crc32"));
  std::string doubled = body + line;
  boost::crc_32_type crc;
  crc.process_bytes(doubled.data(), doubled.size());
  char sum[32];
  std::snprintf(sum, sizeof sum, "crc32 %08x\n", static_cast<unsigned>(crc.checksum()));
  ASSERT_TRUE(MCp_ParseStatisticsFile(doubled + sum, &twice));
  EXPECT_EQ(twice.counters["renders_resolved"], top);
}

TEST_F(LastingStatistics, ALinkAtATemporaryNameIsReplacedNotWrittenThrough) {
  fs::path const folder = MachineFolder();
  fs::create_directories(folder);
  fs::path const victim = fs::path(Root()) / "not-the-caches.txt";
  std::ofstream(victim, std::ios::binary) << "keep";
  Plant(folder / "P-101-aa.stats", Counting(4, 10));
  // A link left (or planted) at the names the fold's and the zero's files are written under.
  fs::create_symlink(victim, folder / "total.stats.tmp");
  fs::create_symlink(victim, folder / "zero.stats.tmp");
  ASSERT_TRUE(MCp_FoldEndedProcesses(folder.string()));
  EXPECT_EQ(MC_ZeroLastingStatistics(RootDir(), voredod::AsciiToUTF16(kVersionText),
                                     MC_GetMachineFolderName()),
            1);
  std::ifstream in(victim, std::ios::binary);
  std::string const content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
  for (char const* name : {"total.stats", "zero.stats"}) {
    EXPECT_FALSE(fs::is_symlink(folder / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
  }
  MCp_StatisticsFile total;
  std::ifstream totalIn(folder / "total.stats", std::ios::binary);
  std::string const totalText((std::istreambuf_iterator<char>(totalIn)),
                              std::istreambuf_iterator<char>());
  ASSERT_TRUE(MCp_ParseStatisticsFile(totalText, &total));
  EXPECT_EQ(total.counters["renders_resolved"], 4u);
}

TEST_F(LastingStatistics, SettingUpTheFolderDoesNotWaitForAnotherProcesssFold) {
  fs::path const folder = MachineFolder();
  fs::create_directories(folder);
  Plant(folder / "P-101-aa.stats", Counting(4, 10)); // an ended process, for a fold to take in
  MCp_StopLastingStatistics();
  // Another process holds the folder's lock (a fold or a zero stopped half-way: a process
  // suspended, a disk that does not answer). A lock is held per open file, as between
  // processes.
  int const other = ::open((folder / "folder.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  voredod::Gate attached;
  std::thread host([&] {
    MCp_AttachLastingStatistics(RootDir().FullPath(), voredod::AsciiToUTF16(kVersionText));
    attached.Open();
  });
  // Not a measure of speed: a bound on how long a set-up that waits for the lock is given
  // before the test lets the lock go (so the test ends either way).
  bool const returned = attached.PassThrough(20000);
  ::close(other);
  host.join();
  EXPECT_TRUE(returned) << "setting up the folder waited for another process's lock";
  // The fold left for later loses nothing: the next one takes the file in.
  EXPECT_EQ(Counters().renders_resolved, 4u);
  ASSERT_TRUE(MCp_FoldEndedProcesses(folder.string()));
  EXPECT_FALSE(fs::exists(folder / "P-101-aa.stats"));
  EXPECT_EQ(Counters().renders_resolved, 4u);
}

TEST_F(LastingStatistics, AChildForkedDuringAWriteDoesNotWaitForTheParentsWriter) {
  MCp_Add(MCp_Stats().renders_resolved, 1); // something for the parent's file
  // On the heap: the sanitizer forgets a freed mutex, not one on a reused stack.
  auto const gates = std::make_unique<voredod::Gate[]>(2);
  voredod::Gate& inWrite = gates[0];
  voredod::Gate& finishWrite = gates[1];
  // Only the writer below stops in its write (not the child, which runs the same hook).
  static thread_local bool t_stopsInWrite = false;
  MCp_SetStatisticsFaultForTesting([&](char const* step) {
    if (std::string(step) == "half-written" && t_stopsInWrite) {
      inWrite.Open();
      finishWrite.PassThrough(-1);
    }
  });
  std::thread writer([] {
    t_stopsInWrite = true;
    MC_SaveStatistics();
  });
  ASSERT_TRUE(inWrite.PassThrough(20000));
  // The parent's writer is half-way through its file. A child forked now saves and stops
  // the counters, as a forked worker that uses the cache and ends does: it has no file of
  // its own (none was set up in it), and the parent's is not its to write.
  pid_t const child = ::fork();
  if (child == 0) {
    bool const saved = MC_SaveStatistics();
    MCp_StopLastingStatistics();
    ::_exit(saved ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  voredod::Gate exited;
  int status = 0;
  std::thread reaper([&] {
    ::waitpid(child, &status, 0);
    exited.Open();
  });
  // Not a measure of speed: a bound on how long a child that waits for a lock the parent's
  // writer held at the fork (and never lets go of, in the child) is given before it is killed.
  bool const ended = exited.PassThrough(20000);
  if (!ended)
    ::kill(child, SIGKILL);
  reaper.join();
  finishWrite.Open();
  writer.join();
  MCp_SetStatisticsFaultForTesting(nullptr);
  EXPECT_TRUE(ended) << "the child waited for its parent's writer";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The parent's file holds the parent's count, untouched by the child.
  ASSERT_TRUE(MC_SaveStatistics());
  EXPECT_EQ(Counters().renders_resolved, 1u);
}

} // namespace
