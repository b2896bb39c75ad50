// The disk cache folder and its settings: where the folder lies, the alerts when it can't
// be made, the size limit (and the shrink when it falls), the tuning preferences and the
// first folder scan.
#include <fstream>
#include <string>
#include <thread>

#include <AppServices.h>
#include <MC_DiskCacheFormat.h>
#include <MC_DiskCachePrivate.h>
#include <MC_DiskThroughput.h>

#include "DiskFixture.h"
#include "ThrownCode.h"

namespace {

using mc_test::ThrownCode;

using mc_test::BytesPayload;
using voredod::Dir;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;

char const kNonexistentText[] =
    "Disk Cache folder doesn't exist (or isn't a directory), so it will be reset to the "
    "system temporary directory. Please check your settings in Media and Disk Cache "
    "Preferences.";
char const kCantWriteText[] = "Unable to write to Disk Cache folder, so disk caching will be "
                              "disabled. Please check your settings in Media and Disk Cache "
                              "Preferences.";

void WriteTextFile(std::string const& path, std::string const& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class DiskFolder : public mc_test::DiskTest {
protected:
  void TearDown() override {
    // The settings are process statics: leave the defaults for the tests that follow.
    PREF_ClearAll(PREF_GetPrefHandle(0));
    host_test::SetComputerName(u"Studio 1");
    host_test::SetClientInternalVersion(kVersionText);
    Bag()->SetDiskCacheInfo(Dir(Root()), kLimitMB, kAppVersion);
    DiskTest::TearDown();
  }
  std::string RootUtf8() const { return root_.path().string(); }
  // A fresh folder below the test's root, to serve as another disk cache root.
  std::u16string NewRoot(std::string const& name) const {
    std::filesystem::create_directories(root_ / name);
    return voredod::UTF8to16((root_ / name).string());
  }
  static void LoadPreferences(std::string const& path, std::string const& ini) {
    WriteTextFile(path, ini);
    PREF_ClearAll(PREF_GetPrefHandle(0));
    ASSERT_EQ(PREF_LoadIniFile(PREF_GetPrefHandle(0), path), 0);
  }
};

TEST_F(DiskFolder, FolderIsNamedByRootVersionTextAndMachineName) {
  struct Case {
    char const* version_text;
    std::u16string computer;
    std::u16string machine_folder;
  };
  // The longest name the system reports has 64 characters.
  std::u16string const longest(64, u'n');
  Case const cases[] = {
      {"17", u"Studio 1", u"Disk Cache - Studio 1.noindex"},
      {"2300", u"", u"Disk Cache - This Computer.noindex"},
      {"17", u"a/b:c", u"Disk Cache - a-b-c.noindex"},
      {"17", longest, u"Disk Cache - " + longest + u".noindex"},
  };
  int n = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.version_text);
    host_test::SetClientInternalVersion(c.version_text);
    host_test::SetComputerName(c.computer);
    std::u16string const root = NewRoot("root" + std::to_string(n++));
    Bag()->SetDiskCacheInfo(Dir(root), kLimitMB, kAppVersion);
    std::u16string const expected = root + u"/Nerad/Ostrafex/" +
                                    voredod::AsciiToUTF16(c.version_text) + u"/" + c.machine_folder;
    EXPECT_EQ(voredod::UTF16to8(Folder().FullPath()), voredod::UTF16to8(expected));
    EXPECT_TRUE(Folder().Exists());
    EXPECT_EQ(Bag()->GetDiskCacheRootPath(), root);
    EXPECT_EQ(MCp_GetDiskCacheDirFromRootDir(Dir(root), voredod::AsciiToUTF16(c.version_text)),
              Folder());
  }
}

// A folder that can't be used throws 14855 on every thread and alerts only on the main
// thread; nothing but the application version has changed.
TEST_F(DiskFolder, UnusableRootThrowsAndAlertsOnTheMainThreadOnly) {
  enum Setup { kMissing, kRootIsAFile, kProductPathBlocked, kMachineNameTaken };
  struct Case {
    Setup setup;
    char const* alert;
  };
  Case const cases[] = {
      {kMissing, kNonexistentText},
      {kRootIsAFile, kNonexistentText},
      {kProductPathBlocked, kCantWriteText},
      {kMachineNameTaken, kCantWriteText},
  };
  host_test::SetMainThread(std::this_thread::get_id());
  Dir const before = Folder();
  int n = 0;
  for (Case const& c : cases) {
    for (bool onMain : {true, false}) {
      SCOPED_TRACE(testing::Message() << "setup " << c.setup << (onMain ? " main" : " other"));
      std::string const root = (root_ / ("bad" + std::to_string(n++))).string();
      switch (c.setup) {
      case kMissing:
        break;
      case kRootIsAFile:
        WriteTextFile(root, "x");
        break;
      case kProductPathBlocked:
        std::filesystem::create_directories(root);
        WriteTextFile(root + "/Nerad", "x");
        break;
      case kMachineNameTaken:
        std::filesystem::create_directories(root + "/Nerad/Ostrafex/17");
        WriteTextFile(root + "/Nerad/Ostrafex/17/Disk Cache - Studio 1.noindex", "x");
        break;
      }
      host_test::ClearCaptured();
      unsigned const version = 0x80000000u | static_cast<unsigned>(n);
      int32_t code = 0;
      auto const call = [&] {
        code =
            ThrownCode([&] { Bag()->SetDiskCacheInfo(Dir(voredod::UTF8to16(root)), 1, version); });
      };
      if (onMain)
        call();
      else
        std::thread(call).join();

      EXPECT_EQ(code, MC_Err_DiskCacheFolder);
      auto const reports = host_test::ErrorReports();
      if (onMain) {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].package, MC_ErrorPackage);
        EXPECT_EQ(reports[0].kind, MC_ErrKind_DiskCacheAlert);
        EXPECT_EQ(reports[0].text, c.alert);
      } else {
        EXPECT_TRUE(reports.empty());
      }
      EXPECT_EQ(Bag()->GetAppVersion(), version & 0x7FFFFFFFu);
      EXPECT_EQ(Folder(), before);
      EXPECT_EQ(Bag()->GetDiskCacheRootPath(), Root());
      EXPECT_EQ(Bag()->GetDiskCacheSizeLimit(), int64_t{kLimitMB} << 20);
    }
  }
}

TEST_F(DiskFolder, MachineNameThatCannotBeReadPassesTheHostCodeOn) {
  host_test::SetComputerName(std::u16string(100, u'x')); // longer than any the system reports
  Dir const before = Folder();
  int32_t const code =
      ThrownCode([&] { Bag()->SetDiskCacheInfo(Dir(NewRoot("other")), 1, 0x1234); });
  EXPECT_NE(code, 0);
  EXPECT_NE(code, MC_Err_DiskCacheFolder);
  EXPECT_TRUE(host_test::ErrorReports().empty());
  EXPECT_EQ(Bag()->GetAppVersion(), 0x1234u);
  EXPECT_EQ(Folder(), before);
  EXPECT_EQ(Bag()->GetDiskCacheSizeLimit(), int64_t{kLimitMB} << 20);
}

// What each preference governs, seen through what it changes: the reserve directly, the
// multiplier through the worth-writing rule, the speed threshold through the estimate.
struct Governed {
  int64_t reserve;
  bool worth_1MiB_in_3ms; // the multiplier: 1 MiB reads back in 1.95 ms at 1.0, 3.9 ms at 2.0
  double exclude_above;
};

void ExpectGoverned(Governed const& g) {
  EXPECT_EQ(MCp_MinVolumeFreeSpace(), g.reserve);
  MCp_SetThroughputEstimateForTesting();
  MC_StuffPtr const stuff(new MC_Stuff(new BytesPayload(1, 1u << 20)));
  EXPECT_EQ(stuff->WorthWritingToDiskCache(boost::posix_time::milliseconds(3)),
            g.worth_1MiB_in_3ms);
  // A speed just below the threshold is folded in; one at the threshold is not.
  MCp_FoldThroughputSample(static_cast<uint64_t>(g.exclude_above) - 1, 1000000, false);
  EXPECT_EQ(MCp_ThroughputSampleCount(), 1);
  MCp_FoldThroughputSample(static_cast<uint64_t>(g.exclude_above), 1000000, false);
  EXPECT_EQ(MCp_ThroughputSampleCount(), 1);
  MCp_SetThroughputEstimateForTesting();
}

TEST_F(DiskFolder, EmptyPreferenceStoreGivesTheDefaults) {
  ExpectGoverned({10 * kGiB, true, 2147483648.0});
}

TEST_F(DiskFolder, PreferencesAreReadInOrderAndABadOneStopsTheRest) {
  char const kSection[] = "[Additional Disk Cache Controls]\n";
  struct Case {
    char const* ini;
    int32_t code;
    Governed after;
  };
  Case const cases[] = {
      {"Minimum Volume Free Space (Gigabytes) = 3\nProclivity Multiplier 2 = 2.0\n"
       "Dont Include Speeds Above This In Average (bytes/sec) 2 = 1000\n",
       0,
       {3 * kGiB, false, 1000.0}},
      // A negative reserve, a negative, NaN or infinite multiplier or speed threshold is
      // refused as a value that does not parse is.
      {"Minimum Volume Free Space (Gigabytes) = -1\n",
       kPREF_ErrBadValue,
       {10 * kGiB, true, 2147483648.0}},
      {"Minimum Volume Free Space (Gigabytes) = 0\nProclivity Multiplier 2 = -2\n",
       kPREF_ErrBadValue,
       {0, true, 2147483648.0}},
      {"Minimum Volume Free Space (Gigabytes) = 4\nProclivity Multiplier 2 = nan\n",
       kPREF_ErrBadValue,
       {4 * kGiB, true, 2147483648.0}},
      {"Proclivity Multiplier 2 = inf\n", kPREF_ErrBadValue, {10 * kGiB, true, 2147483648.0}},
      {"Proclivity Multiplier 2 = 2.0\n"
       "Dont Include Speeds Above This In Average (bytes/sec) 2 = -1000\n",
       kPREF_ErrBadValue,
       {10 * kGiB, false, 2147483648.0}},
      {"Dont Include Speeds Above This In Average (bytes/sec) 2 = NAN\n",
       kPREF_ErrBadValue,
       {10 * kGiB, true, 2147483648.0}},
      {"Dont Include Speeds Above This In Average (bytes/sec) 2 = -infinity\n",
       kPREF_ErrBadValue,
       {10 * kGiB, true, 2147483648.0}},
      {"Dont Include Speeds Above This In Average (bytes/sec) 2 = inf\n",
       kPREF_ErrBadValue,
       {10 * kGiB, true, 2147483648.0}},
      {"Minimum Volume Free Space (Gigabytes) = 7\nProclivity Multiplier 2 = lots\n"
       "Dont Include Speeds Above This In Average (bytes/sec) 2 = 1000\n",
       kPREF_ErrBadValue,
       {7 * kGiB, true, 2147483648.0}},
      {"Minimum Volume Free Space (Gigabytes) = ten\nProclivity Multiplier 2 = 2.0\n",
       kPREF_ErrBadValue,
       {10 * kGiB, true, 2147483648.0}},
  };
  int n = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.ini);
    // Back to the defaults first: each row starts from an empty store.
    PREF_ClearAll(PREF_GetPrefHandle(0));
    Bag()->SetDiskCacheInfo(Dir(Root()), kLimitMB, kAppVersion);
    LoadPreferences(RootUtf8() + "/prefs" + std::to_string(n++) + ".ini",
                    std::string(kSection) + c.ini);
    EXPECT_EQ(ThrownCode([&] { Bag()->SetDiskCacheInfo(Dir(Root()), 32, kAppVersion); }), c.code);
    // The folder and the limit were applied before the preferences were read.
    EXPECT_EQ(Bag()->GetDiskCacheSizeLimit(), 32 * kMiB);
    ExpectGoverned(c.after);
  }
}

// A refused reserve leaves the one in force: writes that fit go on, and none of them evicts
// the files already written.
TEST_F(DiskFolder, ARefusedReserveDeletesNothing) {
  host_test::SetVolumeFreeSpace(uint64_t{1} << 40);
  MC_StuffPtr const first = Written(1, 10000);
  MC_StuffPtr const second = Written(2, 10000);
  LoadPreferences(RootUtf8() + "/prefs.ini",
                  "[Additional Disk Cache Controls]\nMinimum Volume Free Space (Gigabytes) = -1\n");
  EXPECT_EQ(ThrownCode([&] { Bag()->SetDiskCacheInfo(Dir(Root()), kLimitMB, kAppVersion); }),
            kPREF_ErrBadValue);
  MC_StuffPtr const third = Written(3, 10000);
  EXPECT_TRUE(first->IsOnDisk());
  EXPECT_TRUE(second->IsOnDisk());
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 30000);
  EXPECT_EQ(FilesOnDisk().size(), 3u);
}

// A file of this version in the disk cache folder, named for a payload whose factory
// counts how often the scan makes one.
std::atomic<int> s_counted_creations{0};

void PlaceCountedFile(Dir const& folder, uint32_t appVersion) {
  MC_StuffData::RegisterFactory("Counted", [](MC_StuffData::Header const&) -> MC_StuffDataPtr {
    ++s_counted_creations;
    return new BytesPayload(0, 0, /*filled=*/false);
  });
  MCp_DiskCacheName name;
  name.guid = voredod::Guid::CreateUnique();
  name.matchname = "Counted";
  name.version = appVersion;
  std::u16string const file = name.Format();
  Dir const sub(folder, MCp_DiskCacheSubfolderName(file));
  sub.Create();
  voredod::File(sub, file).Create();
}

TEST_F(DiskFolder, RepeatingTheSameSettingsChangesNothingAndScansOnlyOnce) {
  MC_StuffPtr const stuff(new MC_Stuff(new BytesPayload(1, 1000)));
  stuff->AddToBagAndSortDir(Bag(), boost::posix_time::seconds(1)); // worth a background write
  DrainDiskJobs(); // the start-up scan and the write
  ASSERT_TRUE(stuff->IsOnDisk());

  // As in a fresh process: the next SetDiskCacheInfo queues the first scan, and only it.
  MCp_ResetScanStateForTesting();
  s_counted_creations = 0;
  PlaceCountedFile(Folder(), kAppVersion);
  Dir const folder = Folder();
  for (int i = 0; i < 2; ++i)
    Bag()->SetDiskCacheInfo(Dir(Root()), kLimitMB, kAppVersion);
  DrainDiskJobs();
  EXPECT_EQ(s_counted_creations.load(), 1);
  EXPECT_EQ(Folder(), folder);
  EXPECT_EQ(Bag()->GetDiskCacheSizeLimit(), int64_t{kLimitMB} << 20);
  EXPECT_TRUE(stuff->IsOnDisk());
  EXPECT_EQ(Bag()->GetAppVersion(), kAppVersion);
}

// Lowering the limit deletes the files of the least recently used items that are not
// checked out until the cache fits the new limit and the volume has the difference free
// above the reserve; raising or keeping it deletes nothing.
TEST_F(DiskFolder, LoweringTheLimitDeletesLeastRecentlyUsedFiles) {
  constexpr uint32_t kItemBytes = 400000; // four fit in 2 MiB, two in 1 MiB
  struct Case {
    unsigned new_limit_mb;
    int checked_out; // index of an item held during the change, or -1
    uint64_t volume_above_reserve;
    char const* kept; // which of the four items still have a file, oldest first
  };
  uint64_t const kPlenty = uint64_t{1} << 40;
  Case const cases[] = {
      {1, -1, kPlenty, "..CD"},    {1, 0, kPlenty, "A..D"},  {0, -1, kPlenty, "...."},
      {0, 2, kPlenty, "..C."},     {2, -1, kPlenty, "ABCD"}, {3, -1, kPlenty, "ABCD"},
      {1, -1, 512 * 1024, "...."}, // the volume, not the limit, is short of the difference
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.new_limit_mb << " MB, held " << c.checked_out
                                    << ", above reserve " << c.volume_above_reserve);
    host_test::SetVolumeFreeSpace(kPlenty);
    Bag()->SetDiskCacheInfo(Dir(Root()), 2, kAppVersion);
    std::vector<MC_StuffPtr> items;
    for (uint32_t i = 0; i < 4; ++i) {
      items.push_back(AddBytes(i, kItemBytes));
      WriteNow(items.back());
      ASSERT_TRUE(items.back()->IsOnDisk());
    }
    if (c.checked_out >= 0) {
      ASSERT_EQ(items[c.checked_out]->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
    }

    host_test::SetVolumeFreeSpace(static_cast<uint64_t>(10 * kGiB) + c.volume_above_reserve);
    Bag()->SetDiskCacheInfo(Dir(Root()), c.new_limit_mb, kAppVersion);

    std::string kept;
    int64_t keptBytes = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      bool const onDisk = items[i]->IsOnDisk();
      kept += onDisk ? char('A' + i) : '.';
      keptBytes += onDisk ? kItemBytes : 0;
      EXPECT_TRUE(items[i]->IsInMemory()) << "only files go";
      EXPECT_EQ(items[i]->GetBag(), Bag()) << "items stay in the cache";
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), keptBytes);
    EXPECT_EQ(static_cast<int64_t>(FilesOnDisk().size()), keptBytes / kItemBytes);
    EXPECT_EQ(Bag()->GetDiskCacheSizeLimit(), int64_t{c.new_limit_mb} << 20);

    if (c.checked_out >= 0)
      items[c.checked_out]->Checkin(MC_CheckinFlag_NO_TOUCH, Zero());
    for (MC_StuffPtr const& stuff : items) {
      stuff->DeleteDiskCacheFile();
      stuff->RemoveFromBagAndSortDir();
    }
  }
}

} // namespace
