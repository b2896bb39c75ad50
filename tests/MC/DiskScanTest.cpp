// The folder scan: which files become on-disk items, which are deleted or left alone, when
// a run walks the folder at all, and when it queues the next one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include <MC_BackgroundThrottle.h>
#include <MC_ModulePrivate.h>
#include <MC_ProcessState.h>

#include "DiskFixture.h"
#include "PlantedFiles.h"
#include "TempDir.h"

namespace {

using mc_test::BytesPayload;
using voredod::Dir;
using voredod::File;
using voredod::Guid;

std::u16string HexText(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return voredod::AsciiToUTF16(text);
}

// A file name from its five parts, any of which may be malformed.
std::u16string JoinName(std::u16string const& guid, std::u16string const& matchname,
                        std::u16string const& version, std::u16string const& header,
                        std::u16string const& extension) {
  return guid + u"." + matchname + u"." + version + u"." + header + extension;
}

// The header field of a BytesPayload's file name.
std::u16string HeaderText(uint32_t id, uint32_t size) {
  std::u16string const name = mc_test::CacheFileName(Guid::CreateUnique(), id, size, 1);
  size_t const third = name.find(u'.', name.find(u'.', name.find(u'.') + 1) + 1);
  return name.substr(third + 1, name.rfind(u'.') - third - 1);
}

MC_StuffDataPtr BytesFromHeader(MC_StuffData::Header const& header) {
  voredod::IMemoryByteStream in(header);
  uint32_t const id = in.ReadUInt32();
  uint32_t const size = in.ReadUInt32();
  return new BytesPayload(id, size, /*filled=*/false);
}

class DiskScan : public mc_test::DiskTest {
protected:
  void SetUp() override {
    DiskTest::SetUp();
    DrainDiskJobs(); // the start-up scan of the empty folder
  }
  // Ends this module life; `betweenLives` may change the folder; then a new life, as in a
  // fresh process, whose first scan has run when this returns.
  void Restart(std::function<void()> const& betweenLives) {
    StopModule();
    betweenLives();
    MCp_ResetProcessStateForTesting();
    StartModule();
    DrainDiskJobs();
  }
  // A new life, as in a fresh process, whose first scan stays queued in the paused disk
  // executor: the test runs the scans itself.
  void RestartWithScanHeld(bool headless) {
    StopModule();
    MCp_ResetProcessStateForTesting();
    BytesPayload::Register();
    MC_Birth(headless);
    MCp_AsyncDiskExecutor()->Pause();
    Bag()->SetDiskCacheInfo(Dir(Root()), kLimitMB, kAppVersion);
    Bag()->EnableDiskCache(true);
  }
  static std::vector<MC_StuffPtr> Entries(Guid const& guid) { return SortDir()->GetGroup(guid); }
  // How many holders the sort directory has; a queued scan run is one of them.
  static long SortDirHolders() { return MC_GlobalSortDir().use_count(); }
};

TEST_F(DiskScan, TheFirstRunEntersEveryCacheFileAndDeletesWhatItCannotEnter) {
  enum Outcome { kEntered, kDeleted, kIgnored };
  struct Planted {
    char const* what;
    Outcome outcome;
    uint32_t size;
    Guid guid;
    std::u16string name;
    File file;
  };
  std::u16string const version = HexText(kAppVersion);
  auto const named = [&](char const* what, Outcome outcome, uint32_t size,
                         std::u16string const& matchname, std::u16string const& versionText,
                         std::u16string const& extension = u".kxcache") {
    Planted p{what, outcome, size, Guid::CreateUnique(), u"", File()};
    p.name = JoinName(p.guid.AsString(), matchname, versionText, HeaderText(1, size), extension);
    return p;
  };
  std::u16string const otherVersion = HexText(kAppVersion ^ (1u << 19));
  std::vector<Planted> planted = {
      named("a payload", kEntered, 1000, u"Bytes", version),
      named("an empty payload", kEntered, 0, u"Bytes", version),
      named("a matchname without factory", kEntered, 500, u"Nope", version),
      named("another application version", kDeleted, 100, u"Bytes", otherVersion),
      named("a version that is not hexadecimal", kDeleted, 100, u"Bytes", u"XYZ"),
      named("a factory that throws a code", kDeleted, 100, u"ThrowsCode", version),
      named("a factory that throws a standard exception", kDeleted, 100, u"ThrowsStd", version),
      named("a temporary file", kIgnored, 100, u"Bytes", version, u".kxcache.tmp"),
      named("the extension in capitals", kIgnored, 100, u"Bytes", version, u".KXCACHE"),
      named("another extension", kIgnored, 100, u"Bytes", version, u".txt"),
      named("the extension alone, a name with none", kIgnored, 100, u"Bytes", version),
      named("a GUID that does not parse", kDeleted, 100, u"Bytes", version),
      named("a header that does not decode", kDeleted, 100, u"Bytes", version),
  };
  planted[planted.size() - 3].name = u".kxcache";
  Planted& badGuid = planted[planted.size() - 2];
  badGuid.name = JoinName(u"not-a-guid", u"Bytes", version, HeaderText(1, 100), u".kxcache");
  Planted& badHeader = planted.back();
  badHeader.name = JoinName(badHeader.guid.AsString(), u"Bytes", version, u"@@@", u".kxcache");

  Dir const folder = Folder();
  Restart([&] {
    for (Planted& p : planted)
      p.file = mc_test::PlantFile(folder, p.name, BytesPayload::Expected(1, p.size));
    MC_StuffData::RegisterFactory(
        "ThrowsCode", [](MC_StuffData::Header const&) -> MC_StuffDataPtr { throw int32_t{42}; });
    MC_StuffData::RegisterFactory("ThrowsStd", [](MC_StuffData::Header const&) -> MC_StuffDataPtr {
      throw std::runtime_error("no such format");
    });
  });

  int64_t enteredBytes = 0;
  for (Planted const& p : planted) {
    SCOPED_TRACE(p.what);
    std::vector<MC_StuffPtr> const entries = Entries(p.guid);
    switch (p.outcome) {
    case kEntered:
      enteredBytes += p.size;
      EXPECT_TRUE(p.file.Exists());
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0]->GetDiskCacheFile(), p.file);
      EXPECT_FALSE(entries[0]->IsInMemory());
      EXPECT_EQ(entries[0]->GetDataPtr() == nullptr,
                p.name.find(u".Nope.") != std::u16string::npos);
      break;
    case kDeleted:
      EXPECT_FALSE(p.file.Exists());
      EXPECT_TRUE(entries.empty());
      break;
    case kIgnored:
      EXPECT_TRUE(p.file.Exists());
      EXPECT_TRUE(entries.empty());
      break;
    }
  }
  EXPECT_EQ(Bag()->GetItemCount(), 3u);
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), enteredBytes);

  // Handed to the one-file scan directly, a file that is no finished cache file is left
  // alone as well: a temporary file may be another process's write under way.
  for (Planted& p : planted) {
    if (p.outcome != kIgnored)
      continue;
    SCOPED_TRACE(p.what);
    MC_ScanOneDiskCacheFile(p.file);
    EXPECT_TRUE(p.file.Exists());
    EXPECT_TRUE(Entries(p.guid).empty());
  }
  EXPECT_EQ(Bag()->GetItemCount(), 3u);
  for (host_test::ErrorReport const& report : host_test::ErrorReports())
    EXPECT_TRUE(report.quiet) << report.text;
}

TEST_F(DiskScan, AnItemWithoutFactoryIsNeverFoundAndItsFirstReadDropsTheFile) {
  Guid const guid = Guid::CreateUnique();
  Dir const folder = Folder();
  File file;
  Restart([&] {
    file = mc_test::PlantFile(folder, mc_test::CacheFileName(guid, 1, 800, kAppVersion, "Nope"),
                              BytesPayload::Expected(1, 800));
  });
  std::vector<MC_StuffPtr> const entries = Entries(guid);
  ASSERT_EQ(entries.size(), 1u);
  MC_StuffPtr const stuff = entries[0];
  EXPECT_FALSE(stuff->GetDataPtr());
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 800);

  MC_ScCheckout receipt;
  EXPECT_EQ(receipt.FindAndCheckout(mc_test::BytesKey(guid, 1, 800),
                                    MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_ON_DISK),
            MC_CheckoutResult_FAILED);

  host_test::ClearCaptured();
  EXPECT_FALSE(stuff->EnsureInMemory());
  EXPECT_FALSE(file.Exists());
  EXPECT_FALSE(stuff->IsOnDisk());
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
  std::vector<host_test::Verification> const verifications = host_test::Verifications();
  ASSERT_EQ(verifications.size(), 1u);
  EXPECT_EQ(verifications[0].message, "PrepAndRead() called on stuff with no data");
}

TEST_F(DiskScan, ALaterRunEntersOnlyFilesCreatedSinceTheLastWalkBegan) {
  Dir const folder = Folder();
  Guid const older = Guid::CreateUnique();
  File olderFile;
  Restart([&] {
    olderFile = mc_test::PlantBytesFile(folder, older, 1, 1000, kAppVersion);
    // File times come from the kernel and a birth time cannot be set. For a file to lie
    // before the next walk's watermark (its start, less a second of margin for the
    // kernel's coarse clock), the clock has to pass it.
    voredod::FileStat const stat = olderFile.Stat();
    auto const due = std::max(stat.created, stat.changed) + std::chrono::milliseconds(1100);
    while (std::chrono::system_clock::now() < due)
      std::this_thread::sleep_for(due - std::chrono::system_clock::now());
  });
  ASSERT_EQ(Entries(older).size(), 1u);
  // The cache forgets its items, as at the module's end; their files stay.
  Bag()->ClearBagAndSortDir();
  ASSERT_TRUE(Entries(older).empty());
  ASSERT_TRUE(olderFile.Exists());

  Guid const newer = Guid::CreateUnique();
  mc_test::PlantBytesFile(folder, newer, 2, 2000, kAppVersion);
  int64_t const counted = Bag()->GetCurrentDiskCacheSize();
  SortDir()->ScanDiskCacheDir();
  EXPECT_EQ(Entries(newer).size(), 1u);
  EXPECT_TRUE(Entries(older).empty());
  EXPECT_TRUE(olderFile.Exists());
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), counted + 2000);

  // The next run may meet the newer file again (it lies within the margin): nothing changes.
  SortDir()->ScanDiskCacheDir();
  EXPECT_EQ(Entries(newer).size(), 1u);
  EXPECT_EQ(Bag()->GetItemCount(), 1u);
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), counted + 2000);
}

TEST_F(DiskScan, AfterTheWalkTheFolderKeepsToALimitLoweredSinceTheFilesWereWritten) {
  constexpr uint32_t kFileSize = 1 << 20;
  constexpr int kFiles = 6;
  struct Case {
    unsigned limitMB;
    int filesLeft;
  } const cases[] = {{kLimitMB, kFiles}, {kFiles, kFiles}, {2, 2}, {0, 0}};
  // Plenty of room above the reserve: only the limit decides.
  host_test::SetVolumeFreeSpace(uint64_t{1} << 40);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.limitMB);
    Dir const folder = Folder();
    StopModule();
    std::filesystem::remove_all(mc_test::NativeOf(folder));
    for (int i = 0; i < kFiles; ++i)
      mc_test::PlantBytesFile(folder, Guid::CreateUnique(), i, kFileSize, kAppVersion);
    MCp_ResetProcessStateForTesting();
    BytesPayload::Register();
    MC_Birth(true);
    Bag()->SetDiskCacheInfo(Dir(Root()), c.limitMB, kAppVersion);
    Bag()->EnableDiskCache(true);
    DrainDiskJobs();

    EXPECT_EQ(mc_test::FilesBelow(Folder()).size(), static_cast<size_t>(c.filesLeft));
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), int64_t{c.filesLeft} * kFileSize);
    EXPECT_LE(Bag()->GetCurrentDiskCacheSize(), Bag()->GetDiskCacheSizeLimit());
    ExpectDiskSizeIsTheReferencedFiles();
    // The files that stay are those of the most recently used items.
    std::vector<MC_StuffPtr> const items = Bag()->GetItems();
    size_t onDisk = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      bool const has = items[i]->IsOnDisk();
      onDisk += has ? 1 : 0;
      if (!has) {
        EXPECT_EQ(onDisk, 0u) << "a file of a less recently used item stayed";
      }
    }
  }
}

TEST_F(DiskScan, TheFileOfAKnownItemIsAttachedOnlyWhenTheItemHasNone) {
  // Already the item's file: nothing changes.
  MC_StuffPtr const written = AddBytes(1, 1000);
  WriteNow(written);
  File file = written->GetDiskCacheFile();
  MC_ScanOneDiskCacheFile(file);
  EXPECT_EQ(Entries(written->GetGuid()), std::vector<MC_StuffPtr>{written});
  EXPECT_EQ(written->GetDiskCacheFile(), file);
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 1000);

  // Known without a file, as when another process of this version wrote it: the item
  // gains the file, and the bag counts it.
  MC_StuffPtr const unwritten = AddBytes(2, 2000);
  File planted = mc_test::PlantBytesFile(Folder(), unwritten->GetGuid(), 2, 2000, kAppVersion);
  MC_ScanOneDiskCacheFile(planted);
  EXPECT_EQ(Entries(unwritten->GetGuid()), std::vector<MC_StuffPtr>{unwritten});
  EXPECT_EQ(unwritten->GetDiskCacheFile(), planted);
  EXPECT_EQ(Bag()->GetItemCount(), 2u);
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 3000);

  ASSERT_TRUE(unwritten->FreeUpAsMuchAsPossible(true));
  ASSERT_EQ(unwritten->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
  EXPECT_TRUE(mc_test::BytesOf(unwritten.get())->HoldsExpectedBytes());
  unwritten->Checkin(0, Zero());
}

// A file the walk listed may lose its item, and with it the file, before the scan enters
// it: it must not come back as an item for a file that is gone. Entering either file first
// removes the other item (from inside the payload factory, which the scan calls for each
// file it enters).
TEST_F(DiskScan, AFileDeletedWithItsItemAfterTheWalkListedItIsNotEntered) {
  MC_StuffPtr const items[] = {AddBytes(1, 1000), AddBytes(2, 2000)};
  for (MC_StuffPtr const& stuff : items)
    WriteNow(stuff);
  ASSERT_EQ(FilesOnDisk().size(), 2u);
  MC_StuffPtr removed;
  MC_StuffData::RegisterFactory(BytesPayload::kMatchname, [&](MC_StuffData::Header const& h) {
    MC_StuffDataPtr const payload = BytesFromHeader(h);
    if (!removed) {
      uint32_t const id = static_cast<BytesPayload const&>(*payload).Id();
      removed = items[id == 1 ? 1 : 0];
      EXPECT_EQ(removed->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
      removed->Checkin(MC_CheckinFlag_REMOVE, Zero());
    }
    return payload;
  });
  SortDir()->ScanDiskCacheDir();
  BytesPayload::Register();

  ASSERT_TRUE(removed);
  EXPECT_TRUE(Entries(removed->GetGuid()).empty());
  MC_StuffPtr const kept = removed == items[0] ? items[1] : items[0];
  EXPECT_EQ(Bag()->GetItems(), std::vector<MC_StuffPtr>{kept});
  EXPECT_EQ(FilesOnDisk(), std::vector<File>{kept->GetDiskCacheFile()});
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), kept == items[0] ? 1000 : 2000);
}

TEST_F(DiskScan, TheWriterAdoptsAFinishedFileInsteadOfWritingIt) {
  MC_StuffPtr const stuff = AddBytes(3, 5000);
  File const planted = mc_test::PlantBytesFile(Folder(), stuff->GetGuid(), 3, 5000, kAppVersion);
  WriteNow(stuff);
  EXPECT_EQ(stuff->GetDiskCacheFile(), planted);
  EXPECT_EQ(mc_test::BytesOf(stuff.get())->writes, 0);
  EXPECT_EQ(mc_test::FilesBelow(Folder()), std::vector<File>{planted});
  EXPECT_EQ(Bag()->GetItemCount(), 1u);
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 5000);
}

TEST_F(DiskScan, ARunWalksOnlyWhenItsGatesAllowAndQueuesTheNextUnlessHeadless) {
  struct Case {
    char const* what;
    bool headless;
    bool uiPresent, frontmost;
    bool walkedBefore, diskCacheOn;
    bool insideFlushGuard, executorStopped;
    bool walks, queuesNext;
  };
  Case const cases[] = {
      {"headless without user interface", true, false, false, false, true, false, false, true,
       false},
      {"headless in the background", true, true, false, false, true, false, false, true, false},
      {"frontmost", false, true, true, false, true, false, false, true, true},
      {"in the background", false, true, false, false, true, false, false, false, true},
      {"without user interface, not headless", false, false, false, false, true, false, false,
       false, true},
      {"disk caching off before the first walk", true, true, true, false, false, false, false, true,
       false},
      {"disk caching off after a walk", true, true, true, true, false, false, false, false, false},
      {"while the purge drains the executor", false, true, true, false, true, true, false, false,
       true},
      {"executor stopped", false, true, true, false, true, false, true, false, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    RestartWithScanHeld(c.headless);
    host_test::SetUserInterface(c.uiPresent, c.frontmost);
    if (c.walkedBefore)
      SortDir()->ScanDiskCacheDir();
    Bag()->EnableDiskCache(c.diskCacheOn);
    Guid const guid = Guid::CreateUnique();
    mc_test::PlantBytesFile(Folder(), guid, 1, 100, kAppVersion);
    std::optional<MCp_ScPauseAsyncDiskCacheAndFlushQueue> guard;
    if (c.insideFlushGuard)
      guard.emplace();
    if (c.executorStopped)
      MCp_AsyncDiskExecutor()->Stop();

    long const holders = SortDirHolders();
    SortDir()->ScanDiskCacheDir();
    EXPECT_EQ(SortDirHolders() - holders, c.queuesNext ? 1 : 0);
    guard.reset();
    EXPECT_EQ(Entries(guid).size(), c.walks ? 1u : 0u);
    host_test::SetUserInterface(true, true);
  }
}

TEST_F(DiskScan, TheWalkNeverFollowsSymbolicLinks) {
  mc_test::TempDir const outside;
  Dir const elsewhere(voredod::UTF8to16(outside.path().string()));
  Guid const linkedGood = Guid::CreateUnique();
  File const good = mc_test::PlantBytesFile(elsewhere, linkedGood, 1, 100, kAppVersion);
  // Another version's file: entered through a link, the scan would delete it.
  File const foreign =
      mc_test::PlantBytesFile(elsewhere, Guid::CreateUnique(), 2, 100, kAppVersion ^ (1u << 19));
  Dir const folder = Folder();
  Restart([&] {
    std::filesystem::create_directory_symlink(outside.path(), mc_test::NativeOf(folder) / "ln");
    std::filesystem::path const sub = mc_test::NativeOf(folder) / "ff";
    std::filesystem::create_directories(sub);
    std::filesystem::create_symlink(mc_test::NativeOf(foreign),
                                    sub / voredod::UTF16to8(foreign.GetName()));
  });
  EXPECT_TRUE(good.Exists());
  EXPECT_TRUE(foreign.Exists());
  EXPECT_TRUE(Entries(linkedGood).empty());
  EXPECT_EQ(Bag()->GetItemCount(), 0u);
}

TEST_F(DiskScan, AStopEndsTheRunAndDropsTheNextOne) {
  RestartWithScanHeld(/*headless=*/false);
  for (uint32_t id = 1; id <= 3; ++id)
    mc_test::PlantBytesFile(Folder(), Guid::CreateUnique(), id, 100, kAppVersion);
  // The first file entered stops the executor, as MC_StopAllAsyncWork would meanwhile.
  MC_StuffData::RegisterFactory(BytesPayload::kMatchname, [](MC_StuffData::Header const& h) {
    MCp_AsyncDiskExecutor()->Stop();
    return BytesFromHeader(h);
  });
  SortDir()->ScanDiskCacheDir();
  EXPECT_EQ(Bag()->GetItemCount(), 1u);

  // A run that completes queues the next; stopping the module drops it with the folder's
  // sort directory.
  RestartWithScanHeld(/*headless=*/false);
  long const holders = SortDirHolders();
  SortDir()->ScanDiskCacheDir();
  ASSERT_EQ(SortDirHolders(), holders + 1);
  boost::weak_ptr<MC_SortDir> const sortdir = SortDir();
  StopModule();
  EXPECT_TRUE(sortdir.expired());
}

} // namespace
