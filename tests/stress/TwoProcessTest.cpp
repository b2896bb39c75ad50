// Two host processes on one root: with the same machine name they share one folder and adopt
// each other's files while both write and read; with different machine names each keeps to
// its own folders, in its size count and in its purge.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "DiskFixture.h"
#include "PlantedFiles.h"
#include "mc_disk_worker.cpp"

namespace {

using mc_disk_worker::Child;
using mc_test::BytesPayload;
using mc_test::Served;
using voredod::Dir;
using voredod::File;
using voredod::Guid;
namespace fs = std::filesystem;

constexpr int kRequestFlags =
    MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING | MC_CheckoutFlag_WAIT_IF_PENDING;
constexpr uint32_t kSeed = 1; // this process's items; the worker's have seed 2

// What a "W <id> <size> <path>" line tells.
struct WorkerFile {
  uint32_t id;
  uint32_t size;
  std::string path;
};

std::vector<WorkerFile> WrittenBy(Child::Lines const& lines) {
  std::vector<WorkerFile> out;
  for (std::string const& line : Child::With(lines, "W ")) {
    std::istringstream in(line);
    WorkerFile w;
    in >> w.id >> w.size;
    in.ignore(1);
    std::getline(in, w.path);
    out.push_back(w);
  }
  return out;
}

class TwoProcesses : public mc_test::DiskTest {
protected:
  void SetUp() override {
    DiskTest::SetUp();
    host_test::SetVolumeFreeSpace(uint64_t{1} << 40);
    DrainDiskJobs(); // the start-up scan
  }
  void TearDown() override {
    own_.clear();
    DiskTest::TearDown();
  }

  std::vector<std::string> WorkerArgs(std::string const& machine) const {
    return {"--root",         voredod::UTF16to8(Root()),
            "--machine",      machine,
            "--version-text", kVersionText,
            "--app-version",  std::to_string(kAppVersion),
            "--seed",         "2",
            "--items",        "2000",
            "--limit-mb",     "4096",
            "--max-size",     "16384"};
  }

  // Renders one item of this process and puts it on disk: even ones written at once on this
  // thread, odd ones by the background writer.
  MC_StuffPtr RenderOwn() {
    uint32_t const index = next_++;
    uint32_t const id = (kSeed << 20) | index;
    uint32_t const size = 1000 + 997 * index % 15000;
    MC_ScCheckout receipt;
    EXPECT_EQ(
        receipt.FindAndCheckout(mc_test::BytesKey(Guid::CreateUnique(), id, size), kRequestFlags),
        MC_CheckoutResult_CREATED_NEW_PENDING);
    MC_StuffPtr const stuff = receipt.GetStuffPtr();
    bool const now = index % 2 == 0;
    stuff->SetStuffDataFromPendingRender(new BytesPayload(id, size),
                                         now ? Zero() : boost::posix_time::seconds(10));
    receipt.Checkin();
    if (now)
      WriteNow(stuff);
    own_.push_back(stuff);
    return stuff;
  }
  void RenderOwn(int n) {
    for (int i = 0; i < n; ++i)
      RenderOwn();
    DrainDiskJobs();
    for (MC_StuffPtr const& stuff : own_)
      EXPECT_TRUE(stuff->IsOnDisk());
  }

  fs::path Product() const { return root_.path() / "Nerad" / "Ostrafex"; }
  // Bytes of every file below this machine's folder of every version.
  int64_t WalkMachine(std::string const& machine) const {
    int64_t total = 0;
    for (fs::directory_entry const& version : fs::directory_iterator(Product()))
      if (fs::is_directory(version.path() / machine))
        for (fs::directory_entry const& e :
             fs::recursive_directory_iterator(version.path() / machine))
          total += e.is_regular_file() ? static_cast<int64_t>(e.file_size()) : 0;
    return total;
  }
  fs::path Plant(std::string const& version, std::string const& machine, int bytes) const {
    fs::path const file = Product() / version / machine / "ab" / "planted.kxcache";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << std::string(static_cast<size_t>(bytes), 'x');
    return file;
  }

  uint32_t next_ = 0;
  std::vector<MC_StuffPtr> own_;
};

// Both processes write and read all along; each scans by hand and must then hold every
// file the other had finished, and read it back byte for byte.
TEST_F(TwoProcesses, SameMachineAdoptsTheOthersFilesWhileBothWriteAndRead) {
  Child worker(WorkerArgs("Studio 1"));
  ASSERT_TRUE(worker.WaitForCount("W ", 4));
  for (size_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RenderOwn(4);

    std::vector<WorkerFile> const theirs = WrittenBy(worker.Snapshot());
    SortDir()->ScanDiskCacheDir();
    for (WorkerFile const& w : theirs) {
      MC_StuffPtr const stuff = ItemOfFile(w.path);
      ASSERT_TRUE(stuff) << "not adopted: " << w.path;
      EXPECT_TRUE(Served(stuff->GetGuid(), w.id, w.size)) << w.path;
    }

    worker.Send("scan");
    ASSERT_TRUE(worker.WaitForCount("SCANNED ", round));
    std::istringstream scanned(Child::With(worker.Snapshot(), "SCANNED ").at(round - 1));
    size_t peers = 0, read = 0;
    scanned >> peers >> read;
    EXPECT_EQ(peers, own_.size());
    EXPECT_EQ(read, own_.size());
  }
  worker.CloseInput();
  ASSERT_TRUE(worker.WaitForCount("DONE ", 1));
  EXPECT_EQ(worker.Wait(), 0);
  Child::Lines const lines = worker.Snapshot();
  EXPECT_EQ(Child::Count(lines, "BAD"), 0u) << Child::With(lines, "BAD").at(0);

  // Quiet again: one more scan holds every file in the folder, counted once.
  SortDir()->ScanDiskCacheDir();
  for (WorkerFile const& w : WrittenBy(lines))
    EXPECT_TRUE(ItemOfFile(w.path)) << "not adopted: " << w.path;
  for (File const& file : FilesOnDisk())
    EXPECT_TRUE(ItemOfFile(file.NativePath())) << "not adopted: " << file.NativePath();
  ExpectDiskSizeIsTheReferencedFiles();
}

// "Studio 1" (this process) and "Studio 2" (the worker) share a root and both have folders
// of an older version under it. Each counts and purges only its own, while the other writes.
TEST_F(TwoProcesses, DifferentMachinesKeepToTheirOwnFolders) {
  std::string const mine = "Disk Cache - Studio 1.noindex";
  std::string const theirs = "Disk Cache - Studio 2.noindex";
  fs::path const theirOld = Plant("16", theirs, 2000);
  Plant("16", mine, 1000);
  Child worker(WorkerArgs("Studio 2"));
  ASSERT_TRUE(worker.WaitForCount("W ", 4));

  RenderOwn(6);
  EXPECT_EQ(Bag()->FindDiskCacheSizeAcrossVersions(), WalkMachine(mine));
  SortDir()->ScanDiskCacheDir();
  EXPECT_EQ(Bag()->GetItemCount(), own_.size());

  Bag()->PurgeAllDiskCaches([](int, int) {}, /*alsoOtherVersions=*/true);
  EXPECT_EQ(WalkMachine(mine), 0);
  EXPECT_TRUE(fs::exists(theirOld));
  for (WorkerFile const& w : WrittenBy(worker.Snapshot()))
    EXPECT_TRUE(fs::exists(w.path)) << w.path;

  // The other way round: the worker's purge leaves this process's files alone.
  fs::path const myOld = Plant("16", mine, 1000);
  own_.clear();
  RenderOwn(3);
  Bag()->PurgeAllMemoryCaches();
  worker.Send("purge");
  ASSERT_TRUE(worker.WaitForCount("PURGED", 1));
  // Two more of its files after its purge, for its own count below.
  ASSERT_TRUE(worker.WaitFor([](Child::Lines const& lines) {
    auto const purged = std::find(lines.begin(), lines.end(), "PURGED");
    return Child::Count(Child::Lines(purged, lines.end()), "W ") >= 2;
  }));
  EXPECT_FALSE(fs::exists(theirOld));
  EXPECT_TRUE(fs::exists(myOld));
  for (MC_StuffPtr const& stuff : own_) {
    auto const* payload = mc_test::BytesOf(stuff.get());
    EXPECT_TRUE(Served(stuff->GetGuid(), payload->Id(), payload->GetApproximateMemorySize()));
  }
  EXPECT_EQ(Bag()->FindDiskCacheSizeAcrossVersions(), WalkMachine(mine));

  worker.CloseInput();
  ASSERT_TRUE(worker.WaitForCount("DONE ", 1));
  EXPECT_EQ(worker.Wait(), 0);
  Child::Lines const lines = worker.Snapshot();
  EXPECT_EQ(Child::Count(lines, "BAD"), 0u) << Child::With(lines, "BAD").at(0);
  std::istringstream size(Child::With(lines, "SIZE ").at(0));
  int64_t across = -1, walked = -2;
  size >> across >> walked;
  EXPECT_EQ(across, walked);
  EXPECT_GT(walked, 0);
}

// The other process's writer takes longer than the scan's margin for coarse file times
// (a large file, a slow flush): a walk of this process meets only its temporary file, and
// the file gets its finished name after the walk began. The renamed file keeps the birth
// time of its temporary file, which lies before that walk; the next walk must adopt it all
// the same.
TEST_F(TwoProcesses, AFileFinishedAfterAWalkSawItsTemporaryFileIsAdoptedByTheNext) {
  Guid const guid = Guid::CreateUnique();
  std::u16string const name = mc_test::CacheFileName(guid, 7, 5000, kAppVersion);
  File temporary = mc_test::PlantFile(Folder(), name + u".tmp", BytesPayload::Expected(7, 5000));
  // Birth times come from the kernel and cannot be set: the clock has to pass the margin.
  auto const due = temporary.Created() + std::chrono::milliseconds(1100);
  while (std::chrono::system_clock::now() < due)
    std::this_thread::sleep_for(due - std::chrono::system_clock::now());
  SortDir()->ScanDiskCacheDir();
  EXPECT_TRUE(SortDir()->GetGroup(guid).empty());

  temporary.Rename(name);
  SortDir()->ScanDiskCacheDir();
  EXPECT_EQ(SortDir()->GetGroup(guid).size(), 1u);
  EXPECT_TRUE(Served(guid, 7, 5000));
  ExpectDiskSizeIsTheReferencedFiles();
}

} // namespace
