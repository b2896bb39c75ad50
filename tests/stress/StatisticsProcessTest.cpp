// The lasting counters with real processes: a process killed with SIGKILL half-way through
// a write, or between a fold and its clean-up, leaves a readable sum that counts nothing
// twice; processes that count, end and fold at once lose nothing.
//
// Each child is a fork of this test process that runs no module: it sets its file of
// counters up on the root (as SetDiskCacheInfo does), counts, writes, and ends with _exit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Diagnostics.h>
#include <DiskModule.h>
#include <HostTestControls.h>
#include <MC.h>
#include <MC_StatisticsFiles.h>
#include <MC_StatisticsPrivate.h>
#include <Strings.h>

#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr char kVersion[] = "17";

class StatisticsProcesses : public ::testing::Test {
protected:
  void SetUp() override {
    mc_support::HostSetup host;
    host.versionText = kVersion;
    host.machine = u"Render Node";
    mc_support::PrepareHost(host);
    // The children write when the test says; the background writer stays out of the count.
    voredod::DebugDatabase::Instance().SetEntry("MC.StatisticsFlushMs", "600000");
  }
  void TearDown() override { host_test::ResetAll(); }

  std::u16string Root() const { return voredod::UTF8to16(root_.path().string()); }

  // Runs `body` in a child process; returns its wait status.
  pid_t Spawn(std::function<int()> const& body) const {
    pid_t const pid = ::fork();
    if (pid == 0) {
      int code = 99;
      try {
        MCp_AttachLastingStatistics(Root(), voredod::UTF8to16(kVersion));
        code = body();
      } catch (...) {
      }
      ::_exit(code);
    }
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  // The counts of every process under the root, by machine summed.
  MC_Statistics Sum(int* damaged = nullptr) const {
    MC_Statistics s;
    for (MC_MachineStatistics const& m :
         MC_ReadLastingStatistics(voredod::Dir(Root()), voredod::UTF8to16(kVersion))) {
      s.renders_resolved += m.counters.renders_resolved;
      if (damaged)
        *damaged += m.damaged;
    }
    return s;
  }

  mc_test::TempDir root_;
};

// Counts `n` renders, writing the file after each; ends as MC_Death does.
int CountAndEnd(int n) {
  for (int i = 0; i < n; ++i) {
    MCp_Add(MCp_Stats().renders_resolved);
    if (!MC_SaveStatistics())
      return 1;
  }
  MCp_StopLastingStatistics();
  return 0;
}

// The n-th time the named step comes, the process is killed there.
void KillAt(char const* step, int n) {
  auto count = std::make_shared<int>(0);
  std::string const name = step;
  MCp_SetStatisticsFaultForTesting([count, name, n](char const* now) {
    if (name == now && ++*count == n)
      ::raise(SIGKILL);
  });
}

TEST_F(StatisticsProcesses, AProcessKilledHalfWayThroughAWriteLeavesItsLastWholeFile) {
  pid_t const child = Spawn([] {
    KillAt("half-written", 6); // the sixth write: five were whole
    return CountAndEnd(10);
  });
  int const status = Wait(child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  int damaged = 0;
  EXPECT_EQ(Sum(&damaged).renders_resolved, 5u);
  EXPECT_EQ(damaged, 0);

  // The next process folds the killed one's file (and its half-written temporary file).
  ASSERT_EQ(Wait(Spawn([] { return CountAndEnd(1); })), 0);
  EXPECT_EQ(Sum(&damaged).renders_resolved, 6u);
  EXPECT_EQ(damaged, 0);
}

TEST_F(StatisticsProcesses, AKillBetweenAFoldAndItsCleanUpCountsNothingTwice) {
  ASSERT_EQ(Wait(Spawn([] { return CountAndEnd(3); })), 0);
  ASSERT_EQ(Wait(Spawn([] { return CountAndEnd(4); })), 0);
  // This one folds the two ended processes' files when it sets up, and is killed then.
  pid_t const folder = ::fork();
  if (folder == 0) {
    KillAt("total-committed", 1);
    MCp_AttachLastingStatistics(Root(), voredod::UTF8to16(kVersion));
    ::_exit(3);
  }
  int const status = Wait(folder);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(Sum().renders_resolved, 7u);
  ASSERT_EQ(Wait(Spawn([] { return CountAndEnd(2); })), 0);
  EXPECT_EQ(Sum().renders_resolved, 9u);
}

TEST_F(StatisticsProcesses, ProcessesThatCountEndAndFoldAtOnceLoseNothing) {
  constexpr int kProcesses = 6, kCounts = 40, kWaves = 3;
  for (int wave = 0; wave < kWaves; ++wave) {
    // Each process of a wave folds the files of the processes of the waves before while the
    // others of its wave write and fold too.
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p)
      children.push_back(Spawn([] { return CountAndEnd(kCounts); }));
    for (pid_t child : children)
      EXPECT_EQ(Wait(child), 0);
    int damaged = 0;
    EXPECT_EQ(Sum(&damaged).renders_resolved, uint64_t{kProcesses} * kCounts * (wave + 1));
    EXPECT_EQ(damaged, 0);
  }
}

} // namespace
