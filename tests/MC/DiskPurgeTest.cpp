// Emptying the disk cache on request: this version's folder while the cache is live, and
// this machine's folders of other host versions; the checks that come first, progress,
// traces, and what is spared.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <Diagnostics.h>
#include <Sync.h>

#include <MC_BackgroundThrottle.h>
#include <MC_ModuleLock.h>
#include <MC_ModulePrivate.h>

#include "DiskFixture.h"
#include "PlantedFiles.h"
#include "TempDir.h"

namespace {

using mc_test::NativeOf;
using voredod::Dir;
using voredod::File;
using voredod::Guid;
using Progress = boost::function<void(int, int)>;
using Calls = std::vector<std::pair<int, int>>;

std::string Utf8(std::u16string const& text) {
  return voredod::UTF16to8(text);
}

void WriteText(std::filesystem::path const& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "keep";
}

// What the threads of a test have reported so far, and a wait for the first of several.
class Events {
public:
  void Note(int event) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_ |= event;
    changed_.notify_all();
  }
  void WaitForAny(int events) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return (seen_ & events) != 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int seen_ = 0;
};

// A payload whose Write reports that it began, then waits at a gate the test opens.
class HeldWrite : public mc_test::BytesPayload {
public:
  HeldWrite(uint32_t id, uint32_t size, Events& events, int inside)
      : BytesPayload(id, size), events_(events), inside_(inside) {}
  void Write(voredod::OByteStream& out) const override {
    events_.Note(inside_);
    gate.PassThrough(-1);
    BytesPayload::Write(out);
  }
  voredod::Gate gate;

private:
  Events& events_;
  int const inside_;
};

class DiskPurge : public mc_test::DiskTest {
protected:
  void SetUp() override {
    DiskTest::SetUp();
    DrainDiskJobs(); // the start-up scan of the empty folder
    voredod::SetTraceLevel("DiskCache", 6);
  }
  Dir Product() const { return Dir(Root() + u"/Nerad/Ostrafex"); }
  Dir MachineFolder(std::u16string const& version,
                    std::u16string const& machine = u"Studio 1") const {
    return Dir(Dir(Product(), version), u"Disk Cache - " + machine + u".noindex");
  }
  // Gives a folder `count` subfolders ("s0", "s1", ...) with a file in each.
  static void Fill(Dir const& folder, int count) {
    for (int i = 0; i < count; ++i)
      WriteText(NativeOf(folder) / ("s" + std::to_string(i)) / "f.kxcache");
  }
  static Progress Recorder(Calls& calls) {
    return [&calls](int done, int total) { calls.emplace_back(done, total); };
  }
  static Calls Slots(int slot, int count, int slotCount) {
    Calls calls;
    for (int k = 0; k < count; ++k)
      calls.emplace_back(slot * 256 + k, slotCount * 256);
    return calls;
  }
  static std::vector<std::string> DiskCacheTraces() {
    std::vector<std::string> lines;
    for (host_test::TraceLine const& line : host_test::Traces())
      if (line.category == "DiskCache")
        lines.push_back(std::to_string(line.level) + " " + line.text);
    return lines;
  }
  // An item whose payload is on disk only.
  static MC_StuffPtr OnDiskOnly(uint32_t id, uint32_t size) {
    MC_StuffPtr const stuff = Written(id, size);
    EXPECT_TRUE(stuff->FreeUpAsMuchAsPossible(true));
    return stuff;
  }
  // An on-disk item under a GUID of our choosing, so its subfolder is known.
  MC_StuffPtr EnteredUnder(char16_t const* guidText, uint32_t id, uint32_t size) {
    Guid const guid = Guid::StringToGUID(guidText);
    File file = mc_test::PlantBytesFile(Folder(), guid, id, size, kAppVersion);
    MC_ScanOneDiskCacheFile(file);
    std::vector<MC_StuffPtr> const entries = SortDir()->GetGroup(guid);
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? nullptr : entries[0];
  }
  static bool Found(MC_StuffPtr const& stuff, uint32_t id, uint32_t size) {
    MC_ScCheckout receipt;
    return receipt.FindAndCheckout(mc_test::BytesKey(stuff->GetGuid(), id, size),
                                   MC_CheckoutFlag_READ_ONLY) == MC_CheckoutResult_FOUND_EXACT;
  }
};

TEST_F(DiskPurge, ThisVersionOnlyEmptiesTheCurrentFolderAndIgnoresTheOthers) {
  MC_StuffPtr const a = Written(1, 1000);
  MC_StuffPtr const b = Written(2, 2000);
  int const subfolders = static_cast<int>(Folder().Subdirs().size());
  Fill(MachineFolder(u"16"), 2);
  Fill(MachineFolder(u"17", u"Studio 2"), 1);
  WriteText(NativeOf(Product()) / "notes.txt");
  host_test::ClearCaptured();

  Calls calls;
  Bag()->PurgeAllDiskCaches(Recorder(calls), /*alsoOtherVersions=*/false);

  EXPECT_EQ(calls, Slots(0, subfolders, 1));
  EXPECT_TRUE(Folder().Exists());
  EXPECT_TRUE(mc_test::FilesBelow(Folder()).empty());
  EXPECT_TRUE(Folder().Subdirs().empty());
  EXPECT_EQ(mc_test::FilesBelow(MachineFolder(u"16")).size(), 2u);
  EXPECT_EQ(mc_test::FilesBelow(MachineFolder(u"17", u"Studio 2")).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(NativeOf(Product()) / "notes.txt"));
  // Items in memory stay, without their files.
  EXPECT_TRUE(Found(a, 1, 1000));
  EXPECT_TRUE(Found(b, 2, 2000));
  EXPECT_FALSE(a->IsOnDisk());
  EXPECT_FALSE(b->IsOnDisk());
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
  EXPECT_EQ(DiskCacheTraces(),
            (std::vector<std::string>{
                "6 PurgeAllDiskCaches " + Utf8(Root()) + ", 17, 17\n",
                "6 PurgeAllDiskCaches: ignoring: 16\n",
                "6 PurgeAllDiskCaches: found match curr \n",
                "6 MCp_PurgeCurrentDiskCache_BagAware " + Utf8(Folder().FullPath()) + ", 0-1\n",
                "6 PurgeAllDiskCaches: Finished\n\n",
            }));
}

TEST_F(DiskPurge, AllVersionsEmptiesThisMachinesFolderOfEveryVersionAfterTheCurrentOne) {
  Written(1, 1000);
  int const subfolders = static_cast<int>(Folder().Subdirs().size());
  Fill(MachineFolder(u"16"), 2);
  Fill(MachineFolder(u"16", u"Studio 2"), 1);
  Fill(MachineFolder(u"15", u"Studio 2"), 1); // version 15 has no folder for this machine
  WriteText(NativeOf(Dir(Product(), u"16")) / "readme.txt");
  host_test::ClearCaptured();

  Calls calls;
  Bag()->PurgeAllDiskCaches(Recorder(calls), /*alsoOtherVersions=*/true);

  Calls expected = Slots(0, subfolders, 3);
  Calls const sixteen = Slots(2, 2, 3);
  expected.insert(expected.end(), sixteen.begin(), sixteen.end());
  EXPECT_EQ(calls, expected);
  for (std::u16string const version : {u"15", u"16", u"17"}) {
    SCOPED_TRACE(Utf8(version));
    EXPECT_TRUE(MachineFolder(version).Exists());
    EXPECT_TRUE(mc_test::FilesBelow(MachineFolder(version)).empty());
  }
  EXPECT_EQ(mc_test::FilesBelow(MachineFolder(u"16", u"Studio 2")).size(), 1u);
  EXPECT_EQ(mc_test::FilesBelow(MachineFolder(u"15", u"Studio 2")).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(NativeOf(Dir(Product(), u"16")) / "readme.txt"));
  EXPECT_EQ(
      DiskCacheTraces(),
      (std::vector<std::string>{
          "6 PurgeAllDiskCaches " + Utf8(Root()) + ", 17, 17\n",
          "6 PurgeAllDiskCaches: staged to clear: 15\n",
          "6 PurgeAllDiskCaches: staged to clear: 16\n",
          "6 PurgeAllDiskCaches: found match curr \n",
          "6 MCp_PurgeCurrentDiskCache_BagAware " + Utf8(Folder().FullPath()) + ", 0-3\n",
          "6 MCp_PurgeDiskCacheFiles_NoBag " + Utf8(MachineFolder(u"15").FullPath()) + ", 1-3\n",
          "6 MCp_PurgeDiskCacheFiles_NoBag " + Utf8(MachineFolder(u"16").FullPath()) + ", 2-3\n",
          "6 PurgeAllDiskCaches: Finished\n\n",
      }));
}

TEST_F(DiskPurge, AFolderOrVersionMismatchDeletesNothing) {
  struct Case {
    char const* what;
    std::function<void()> mismatch;
    std::function<void()> restore;
    std::string failure;
  };
  Case const cases[] = {
      {"an application version of another version number",
       [this] { Bag()->SetDiskCacheInfo(Dir(Root()), kLimitMB, kAppVersion + (1u << 19)); },
       [this] { Bag()->SetDiskCacheInfo(Dir(Root()), kLimitMB, kAppVersion); },
       "5 PurgeAllDiskCaches: Failed:  Expecting GetClientInternalVersion and app version to "
       "match\n"},
      {"a folder that is not the running version's",
       [] { host_test::SetClientInternalVersion("18"); },
       [] { host_test::SetClientInternalVersion(kVersionText); },
       "5 PurgeAllDiskCaches: Failed:  Unexpected mismatch of calculated disk cache from root "
       "path\n"},
  };
  MC_StuffPtr const a = Written(1, 1000);
  MC_StuffPtr const b = OnDiskOnly(2, 2000);
  Fill(MachineFolder(u"16"), 2);
  size_t const files = mc_test::FilesBelow(Product()).size();
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    c.mismatch();
    host_test::ClearCaptured();
    Calls calls;
    Bag()->PurgeAllDiskCaches(Recorder(calls), /*alsoOtherVersions=*/true);
    c.restore();

    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(mc_test::FilesBelow(Product()).size(), files);
    EXPECT_TRUE(a->IsOnDisk());
    EXPECT_TRUE(b->IsOnDisk());
    EXPECT_EQ(b->GetBag(), Bag());
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 3000);
    std::vector<std::string> const traces = DiskCacheTraces();
    ASSERT_GE(traces.size(), 2u);
    EXPECT_EQ(traces[traces.size() - 2], c.failure);
    EXPECT_EQ(traces.back(), "5 PurgeAllDiskCaches THREW\n");
  }
}

TEST_F(DiskPurge, ItemsOnDiskOnlyLeaveTheCacheAndTheRestLoseTheirFiles) {
  MC_StuffPtr const inMemory = Written(1, 1000);
  MC_StuffPtr const onDiskOnly = OnDiskOnly(2, 1000);
  MC_StuffPtr const heldOnDisk = OnDiskOnly(3, 1000);
  MC_ScCheckout held(heldOnDisk, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_ON_DISK);
  ASSERT_TRUE(held.DidCheckout());
  MC_StuffPtr const memoryOnly = AddBytes(4, 1000);
  MC_StuffPtr const adopted = EnteredUnder(u"0a000000-0000-4000-8000-000000000001", 5, 1000);
  MC_ScCheckout pending;
  ASSERT_EQ(pending.FindAndCheckout(mc_test::BytesKey(Guid::CreateUnique(), 6, 1000),
                                    MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING),
            MC_CheckoutResult_CREATED_NEW_PENDING);
  uint64_t const changes = SortDir()->GetLastChangeTime();

  Calls calls;
  Bag()->PurgeAllDiskCaches(Recorder(calls), /*alsoOtherVersions=*/false);

  EXPECT_TRUE(Found(inMemory, 1, 1000));
  EXPECT_TRUE(Found(memoryOnly, 4, 1000));
  for (MC_StuffPtr const& gone : {onDiskOnly, adopted}) {
    EXPECT_FALSE(gone->GetBag());
    EXPECT_TRUE(SortDir()->GetGroup(gone->GetGuid()).empty());
  }
  // Checked out, or waiting for its render: it stays, and nothing of it is on disk.
  EXPECT_EQ(heldOnDisk->GetBag(), Bag());
  EXPECT_EQ(pending.GetStuff()->GetBag(), Bag());
  EXPECT_TRUE(pending.IsPendingRender());
  for (MC_StuffPtr const& stuff : Bag()->GetItems())
    EXPECT_FALSE(stuff->IsOnDisk());
  EXPECT_EQ(Bag()->GetItemCount(), 4u);
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
  EXPECT_GT(SortDir()->GetLastChangeTime(), changes);
}

TEST_F(DiskPurge, QueuedWritesDrainBeforeAnythingIsDeleted) {
  Written(1, 1000); // a subfolder to delete, so progress is reported
  voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor();
  exec->Pause();
  std::vector<MC_StuffPtr> queued;
  for (uint32_t id = 2; id <= 4; ++id) {
    queued.push_back(AddBytes(id, 1000));
    queued.back()->MaybeWriteToDisk(boost::posix_time::seconds(10));
  }
  ASSERT_EQ(mc_test::FilesBelow(Folder()).size(), 1u);

  int calls = 0;
  bool pausedWhileDeleting = false;
  bool flushingWhileDeleting = false;
  bool lockedWhileDeleting = false;
  Bag()->PurgeAllDiskCaches(
      [&](int, int) {
        ++calls;
        pausedWhileDeleting = exec->IsPaused();
        flushingWhileDeleting = MCp_ScPauseAsyncDiskCacheAndFlushQueue::S_flushing.load() == 1;
        lockedWhileDeleting = !std::async(std::launch::async, [] {
                                 bool const got = S_mutex.try_lock();
                                 if (got)
                                   S_mutex.unlock();
                                 return got;
                               }).get();
      },
      /*alsoOtherVersions=*/false);

  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(pausedWhileDeleting);
  EXPECT_TRUE(flushingWhileDeleting);
  EXPECT_TRUE(lockedWhileDeleting); // no other thread touches the cache meanwhile
  EXPECT_EQ(MCp_ScPauseAsyncDiskCacheAndFlushQueue::S_flushing.load(), 0);
  EXPECT_FALSE(exec->IsPaused());
  DrainDiskJobs();
  // The queued writes ran during the drain and stood down: nothing was written, then or
  // after.
  EXPECT_TRUE(mc_test::FilesBelow(Folder()).empty());
  for (MC_StuffPtr const& stuff : queued) {
    EXPECT_FALSE(stuff->IsOnDisk());
    EXPECT_EQ(mc_test::BytesOf(stuff.get())->writes, 0);
  }
}

TEST_F(DiskPurge, AnEmptyProgressFunctionStopsItBeforeAnythingIsDeleted) {
  MC_StuffPtr const a = Written(1, 1000);
  MC_StuffPtr const b = OnDiskOnly(2, 2000);
  Fill(MachineFolder(u"16"), 2);
  size_t const files = mc_test::FilesBelow(Product()).size();
  host_test::ClearCaptured();

  Bag()->PurgeAllDiskCaches(Progress(), /*alsoOtherVersions=*/true);

  EXPECT_EQ(mc_test::FilesBelow(Product()).size(), files);
  EXPECT_TRUE(a->IsOnDisk());
  EXPECT_TRUE(b->IsOnDisk());
  EXPECT_EQ(b->GetBag(), Bag());
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 3000);
  std::vector<std::string> const traces = DiskCacheTraces();
  auto const has = [&](std::string const& line) {
    return std::find(traces.begin(), traces.end(), line) != traces.end();
  };
  EXPECT_TRUE(has("5 MCp_PurgeCurrentDiskCache_BagAware THREW\n"));
  EXPECT_TRUE(has("5 MCp_PurgeDiskCacheFiles_NoBag THREW\n"));
  EXPECT_FALSE(has("5 PurgeAllDiskCaches THREW\n"));
  EXPECT_EQ(traces.back(), "6 PurgeAllDiskCaches: Finished\n\n");
}

TEST_F(DiskPurge, AProgressFunctionThatThrowsStopsAtItsSubfolderAndLeavesTheBagAlone) {
  MC_StuffPtr const first = EnteredUnder(u"00000000-0000-4000-8000-000000000001", 1, 1000);
  MC_StuffPtr const second = EnteredUnder(u"11000000-0000-4000-8000-000000000002", 2, 2000);
  File const firstFile = first->GetDiskCacheFile();
  File const secondFile = second->GetDiskCacheFile();
  host_test::ClearCaptured();

  Calls calls;
  Bag()->PurgeAllDiskCaches(
      [&](int done, int total) {
        calls.emplace_back(done, total);
        if (calls.size() == 2)
          throw int32_t{-77};
      },
      /*alsoOtherVersions=*/false);

  EXPECT_EQ(calls, Slots(0, 2, 1));
  EXPECT_FALSE(firstFile.Exists());
  EXPECT_TRUE(secondFile.Exists());
  EXPECT_TRUE(Folder().Exists());
  // The bag was not reached: both items keep their files and sizes.
  EXPECT_EQ(first->GetDiskCacheFile(), firstFile);
  EXPECT_EQ(second->GetDiskCacheFile(), secondFile);
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 3000);
  std::vector<std::string> const traces = DiskCacheTraces();
  EXPECT_NE(std::find(traces.begin(), traces.end(), "5 MCp_PurgeCurrentDiskCache_BagAware THREW\n"),
            traces.end());
}

TEST_F(DiskPurge, NothingOutsideThisMachinesFoldersIsDeleted) {
  mc_test::TempDir const outside;
  WriteText(outside / "kept" / "f.txt");
  WriteText(outside / "Disk Cache - Studio 1.noindex" / "s0" / "f.kxcache");
  Written(1, 1000);
  Dir const sub = Folder().Subdirs().at(0);
  // Links inside this machine's folder, and a version folder that is a link.
  std::filesystem::create_directory_symlink(outside / "kept", NativeOf(sub) / "link");
  std::filesystem::create_directory_symlink(outside / "kept", NativeOf(Folder()) / "zz");
  std::filesystem::create_directory_symlink(outside.path(), NativeOf(Product()) / "99");

  Calls calls;
  Bag()->PurgeAllDiskCaches(Recorder(calls), /*alsoOtherVersions=*/true);

  EXPECT_EQ(calls, Slots(0, 1, 1));
  EXPECT_TRUE(std::filesystem::exists(outside / "kept" / "f.txt"));
  EXPECT_TRUE(
      std::filesystem::exists(outside / "Disk Cache - Studio 1.noindex" / "s0" / "f.kxcache"));
  EXPECT_TRUE(mc_test::FilesBelow(Folder()).empty());
}

// This machine's folder itself a link to a folder elsewhere: the purge with the bag, like
// the one without, removes the link only; what it leads to is not the cache's.
TEST_F(DiskPurge, AMachineFolderThatIsALinkLosesOnlyTheLink) {
  MC_StuffPtr const inMemory = Written(1, 1000);
  mc_test::TempDir const outside;
  std::filesystem::path const folder = NativeOf(Folder());
  std::filesystem::rename(folder, outside / "moved");
  std::filesystem::create_directory_symlink(outside / "moved", folder);
  WriteText(outside / "moved" / "s0" / "keep.txt");
  Dir const moved(voredod::UTF8to16((outside / "moved").string()));
  std::size_t const before = mc_test::FilesBelow(moved).size();

  Calls calls;
  Bag()->PurgeAllDiskCaches(Recorder(calls), /*alsoOtherVersions=*/false);

  EXPECT_TRUE(calls.empty()) << "subfolders were listed through the link";
  EXPECT_TRUE(std::filesystem::exists(outside / "moved" / "s0" / "keep.txt"));
  EXPECT_EQ(mc_test::FilesBelow(moved).size(), before);
  EXPECT_FALSE(std::filesystem::is_symlink(folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(inMemory->IsOnDisk());
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
}

// A subfolder that cannot be deleted fails the purge, which says so: the folder stays, the
// items whose files are still there keep them, the rest lose theirs, and the disk size is
// the files still referenced. A later purge that can delete finishes the job.
TEST_F(DiskPurge, ARemovalThatFailsIsReportedAndTheFilesLeftStayCounted) {
  MC_StuffPtr const kept = EnteredUnder(u"0a000000-0000-4000-8000-000000000001", 1, 1000);
  MC_StuffPtr const gone = EnteredUnder(u"0b000000-0000-4000-8000-000000000002", 2, 2000);
  MC_StuffPtr const inMemory = AddBytes(3, 3000);
  File const keptFile = kept->GetDiskCacheFile();
  host_test::FailFileOps({host_test::FileOp::kRemove, EACCES, keptFile.GetDir().FullPath()});

  Calls calls;
  Bag()->PurgeAllDiskCaches(Recorder(calls), /*alsoOtherVersions=*/false);

  EXPECT_EQ(host_test::PendingFileFaults(), 0);
  EXPECT_EQ(calls.size(), 2u) << "the walk goes on past the failure";
  std::vector<std::string> const traces = DiskCacheTraces();
  EXPECT_NE(std::find(traces.begin(), traces.end(), "5 MCp_PurgeCurrentDiskCache_BagAware THREW\n"),
            traces.end());
  EXPECT_TRUE(keptFile.Exists());
  EXPECT_EQ(kept->GetDiskCacheFile(), keptFile);
  EXPECT_TRUE(Found(kept, 1, 1000));
  EXPECT_FALSE(gone->GetBag()) << "on disk only, and its file is gone";
  EXPECT_TRUE(Found(inMemory, 3, 3000));
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 1000);
  ExpectDiskSizeIsTheReferencedFiles();

  Bag()->PurgeAllDiskCaches(Recorder(calls), /*alsoOtherVersions=*/false);
  EXPECT_FALSE(keptFile.Exists());
  EXPECT_FALSE(kept->IsOnDisk());
  EXPECT_TRUE(mc_test::FilesBelow(Folder()).empty());
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
}

// A purge while a write is under way on a caller's thread. Deleted under its writer, the
// temporary file could be created again by a second writer of the same name (a render of
// the same request, replacing the first), and the first writer's rename would hand that
// unfinished file to an item: counted with the size it had then (nothing), or, when the
// second write fails, a file that can't be read back. The purge waits for the write
// instead, and a write that begins meanwhile stands down.
TEST_F(DiskPurge, AWriteUnderWayKeepsItsTemporaryFileAndTheAccountsBalance) {
  enum : int {
    kFirstInside = 1,
    kSecondInside = 2,
    kSecondDone = 4,
    kPurgeWaits = 8,
    kPurged = 16
  };
  constexpr uint32_t kSize = 1000;
  host_test::Capture(false); // the trace that the purge waits goes to the sink below
  for (bool secondFails : {false, true}) {
    SCOPED_TRACE(secondFails ? "the second write fails" : "the second write completes");
    Events events;
    voredod::SetTraceSink([&events](int, char const*, char const* text) {
      if (std::strstr(text, "waiting for") != nullptr)
        events.Note(kPurgeWaits);
    });
    Guid const guid = Guid::CreateUnique();
    auto const render = [&](int inside) {
      auto* const payload = new HeldWrite(1, kSize, events, inside);
      MC_StuffPtr const stuff(new MC_Stuff(payload));
      stuff->SetGuid(guid);
      stuff->AddToBagAndSortDir(Bag(), Zero());
      return std::make_pair(stuff, payload);
    };
    auto const [first, firstPayload] = render(kFirstInside);
    std::thread firstWriter([&, stuff = first] { WriteNow(stuff); });
    events.WaitForAny(kFirstInside);
    std::future<void> purge = std::async(std::launch::async, [&events] {
      Bag()->PurgeAllDiskCaches([](int, int) {}, /*alsoOtherVersions=*/false);
      events.Note(kPurged);
    });
    events.WaitForAny(kPurgeWaits | kPurged);

    // A render of the same request replaces the first (held by its writer, that one leaves
    // the cache) and is written on another thread.
    auto const [second, secondPayload] = render(kSecondInside);
    if (secondFails)
      secondPayload->FailNextWrite(EIO);
    std::thread secondWriter([&, stuff = second] {
      WriteNow(stuff);
      events.Note(kSecondDone);
    });
    events.WaitForAny(kSecondInside | kSecondDone);
    firstPayload->gate.Open();
    firstWriter.join();
    secondPayload->gate.Open();
    secondWriter.join();
    purge.get();
    voredod::SetTraceSink({});

    ExpectDiskAccounting(mc_support::FolderCheck::kEveryFileReferenced);
    for (MC_StuffPtr const& stuff : Bag()->GetItems()) {
      if (!stuff->IsOnDisk())
        continue;
      stuff->FreeUpAsMuchAsPossible(true);
      EXPECT_TRUE(mc_test::Served(guid, 1, kSize)) << "a file on disk is read back";
    }
    first->RemoveFromBagAndSortDir();
    second->RemoveFromBagAndSortDir();
  }
}

} // namespace
