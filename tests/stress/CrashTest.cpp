// A host process killed at any moment leaves a disk cache folder that the next process can
#include <MC_ProcessState.h>
// adopt: a worker writing items is killed with SIGKILL again and again over one root, and
// after each kill a fresh module adopts the folder and reads every item back.
#include <csignal>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DiskFixture.h"
#include "PlantedFiles.h"
#include "mc_disk_worker.cpp"

namespace {

using mc_disk_worker::Child;
using voredod::File;

constexpr int kKills = 32;

class Crash : public mc_test::DiskTest {
protected:
  void SetUp() override {
    DiskTest::SetUp();
    DrainDiskJobs();
    StopModule(); // the worker works alone on the root; each check starts a module of its own
  }

  std::vector<std::string> WorkerArgs(uint32_t seed, std::vector<std::string> const& more) const {
    std::vector<std::string> args = {"--root",         voredod::UTF16to8(Root()),
                                     "--machine",      "Studio 1",
                                     "--version-text", kVersionText,
                                     "--app-version",  std::to_string(kAppVersion),
                                     "--seed",         std::to_string(seed),
                                     "--limit-mb",     "4",
                                     "--min-size",     "1",
                                     "--max-size",     "131072",
                                     "--levels",       "1"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  struct Found {
    int temporaries = 0; // leftover temporary files in the folder
    int failedReads = 0; // adopted items whose file did not read back
    size_t adopted = 0;  // items entered by the start-up scan
  };

  // A fresh module adopts the folder as a restarted host would, and everything it adopted
  // is checked.
  Found AdoptAndCheck() {
    Found found;
    MCp_ResetProcessStateForTesting();
    StartModule();
    host_test::SetVolumeFreeSpace(uint64_t{1} << 40);
    DrainDiskJobs(); // the start-up scan
    std::vector<MC_StuffPtr> const items = Bag()->GetItems();
    found.adopted = items.size();

    // Every finished file is some item's, once; no temporary file is anyone's.
    std::set<std::string> referenced;
    for (MC_StuffPtr const& stuff : items) {
      File const file = stuff->GetDiskCacheFile();
      EXPECT_EQ(file.GetExtension(true), u".kxcache") << file.NativePath();
      EXPECT_TRUE(referenced.insert(file.NativePath()).second) << file.NativePath();
    }
    for (File const& file : FilesOnDisk()) {
      if (file.GetExtension(true) == u".tmp")
        ++found.temporaries;
      else
        EXPECT_EQ(referenced.count(file.NativePath()), 1u) << "not adopted: " << file.NativePath();
    }
    ExpectDiskSizeIsTheReferencedFiles();

    // A killed writer never leaves a partial file under a finished name (it renames only
    // after flushing, and a kill loses nothing the kernel has): every item reads back byte
    // for byte. Were a file damaged, its failed read would have to delete it.
    for (MC_StuffPtr const& stuff : items) {
      File const file = stuff->GetDiskCacheFile();
      EXPECT_FALSE(stuff->IsInMemory());
      if (stuff->Checkout(MC_CheckoutFlag_READ_ONLY) == 1) {
        auto const* payload = mc_test::BytesOf(stuff.get());
        EXPECT_TRUE(payload && payload->HoldsExpectedBytes()) << file.NativePath();
        stuff->Checkin(0, Zero());
      } else {
        ++found.failedReads;
        EXPECT_FALSE(stuff->IsOnDisk()) << file.NativePath();
        EXPECT_FALSE(file.Exists()) << file.NativePath();
      }
    }
    EXPECT_EQ(found.failedReads, 0);
    ExpectDiskSizeIsTheReferencedFiles();
    StopModule();
    return found;
  }
};

// The worker is killed at a random point of its run: as soon as it starts, after a random
// number of its items are on disk, or in the middle of the bytes of a random item, while
// it goes on writing (on its own thread and two background threads), evicting to keep
// within its limit, and reading back. Most writes spend their time in the flush, where
// the file is whole already; holding one write part of the way makes sure kills also land
// while a file is incomplete.
TEST_F(Crash, EveryKillLeavesAFolderThatAFreshModuleAdoptsWhole) {
  unsigned const seed = std::random_device()();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto const upTo = [&](int n) { return std::uniform_int_distribution<int>(0, n)(random); };
  enum When { kAtOnce, kAfterWrites, kInsideAWrite };
  int killsDuringAWrite = 0; // kills that left a new temporary file behind
  int temporaries = 0;
  size_t mostAdopted = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    When const when = upTo(5) == 0 ? kAtOnce : upTo(1) == 0 ? kAfterWrites : kInsideAWrite;
    int const items = upTo(10);
    std::vector<std::string> hold;
    if (when == kInsideAWrite)
      hold = {"--hold-at", std::to_string(items), "--hold-permille", std::to_string(upTo(1000))};
    {
      Child worker(WorkerArgs(static_cast<uint32_t>(kill + 1), hold));
      if (when == kAfterWrites) {
        ASSERT_TRUE(worker.WaitForCount("READY", 1) &&
                    worker.WaitForCount("W ", static_cast<size_t>(items)))
            << "the worker ended early";
      }
      if (when == kInsideAWrite) {
        ASSERT_TRUE(worker.WaitForCount("HELD", 1)) << "the worker ended early";
      }
      worker.Kill();
      ASSERT_EQ(worker.Wait(), 128 + SIGKILL);
      EXPECT_EQ(Child::Count(worker.Snapshot(), "BAD"), 0u);
    }
    Found const found = AdoptAndCheck();
    if (HasFailure())
      return;
    killsDuringAWrite += found.temporaries > temporaries ? 1 : 0;
    temporaries = found.temporaries;
    mostAdopted = std::max(mostAdopted, found.adopted);
  }
  RecordProperty("kills_during_a_write", killsDuringAWrite);
  RecordProperty("most_items_adopted", static_cast<int>(mostAdopted));
}

} // namespace
