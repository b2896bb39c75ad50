// A module life with a real disk cache in a fresh temporary root: host state reset,
// captures on, a payload with real bytes registered, MC_Birth, SetDiskCacheInfo on the
// root, disk caching enabled. At the end: MC_StopAllAsyncWork, MC_Death, and a check that
// no item outlived the module. The steps themselves live in the support library
// (DiskModule.h); this fixture gives them a test's life.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ByteStreams.h>
#include <BytesPayload.h>
#include <DiskAccounting.h>
#include <DiskModule.h>
#include <Files.h>
#include <HostTestControls.h>
#include <MC.h>
#include <MC_ProcessState.h>
#include <Strings.h>

#include "TempDir.h"

namespace mc_test {

using mc_support::BytesPayload;

class DiskTest : public ::testing::Test {
protected:
  static constexpr unsigned kLimitMB = 64;
  // Version text "17" and an application version word that packs the number 17 the way
  // the purge reads it: bits 26-29 hold its upper four bits, bits 19-21 its lower three.
  static constexpr char const* kVersionText = mc_support::kVersionText;
  static inline uint32_t const kAppVersion = mc_support::AppVersion();

  void SetUp() override {
    mc_support::HostSetup host;
    host.versionText = kVersionText;
    host.machine = u"Studio 1";
    mc_support::PrepareHost(host);
    MCp_ResetProcessStateForTesting();
    StartModule();
  }
  void TearDown() override {
    StopModule();
    EXPECT_EQ(MC_GetStuffCount(), 0u) << "items outlived the module";
    host_test::ResetAll();
  }
  void StartModule(bool headless = true) {
    mc_support::DiskModuleOptions options;
    options.root = root_.path();
    options.limitMB = kLimitMB;
    options.appVersion = kAppVersion;
    options.headless = headless;
    options.waitForStartupScan = false; // the tests decide when the scan has to be over
    options.registerPayloads = &BytesPayload::Register;
    mc_support::StartModule(options);
  }
  static void StopModule() { mc_support::StopModule(); }
  // Waits until every queued background disk job has run (resuming the executor if a
  // foreground read or a synchronous write had paused it).
  static void DrainDiskJobs() { MC_WaitForBackgroundDiskWork(); }

  std::u16string Root() const { return voredod::UTF8to16(root_.path().string()); }
  static voredod::Dir Folder() { return Bag()->GetDiskCacheDirSpec(); }
  // Every file below the disk cache folder.
  static std::vector<voredod::File> FilesOnDisk() {
    std::vector<voredod::File> files;
    for (voredod::RecursiveFileIterator it(Folder()); !it.Done(); it.Next())
      files.push_back(it.GetFile());
    return files;
  }
  static boost::shared_ptr<MC_Bag> Bag() { return MC_GlobalBag(); }
  // The item of the bag whose disk cache file is at `path` (native form), or null.
  static MC_StuffPtr ItemOfFile(std::string const& path) {
    for (MC_StuffPtr const& stuff : Bag()->GetItems())
      if (stuff->GetDiskCacheFile().NativePath() == path)
        return stuff;
    return nullptr;
  }
  // The bag's disk size is the sum of the sizes of the files its items reference, and no
  // two items share a file (mc_support::DiskAccountingProblems).
  static void ExpectDiskSizeIsTheReferencedFiles() {
    ExpectDiskAccounting(mc_support::FolderCheck::kReferencedOnly);
  }
  // The same, and every file in the folder belongs to an item (a temporary file aside).
  static void ExpectDiskAccounting(mc_support::FolderCheck folder) {
    for (std::string const& problem : mc_support::DiskAccountingProblems(folder))
      ADD_FAILURE() << problem;
  }
  static boost::shared_ptr<MC_SortDir> SortDir() { return MC_GlobalSortDir(); }
  static boost::posix_time::time_duration Zero() { return boost::posix_time::time_duration(); }

  // A new item with real bytes, added to the cache.
  static MC_StuffPtr AddBytes(uint32_t id, uint32_t size) {
    MC_StuffPtr const stuff(new MC_Stuff(new BytesPayload(id, size)));
    stuff->AddToBagAndSortDir(Bag(), Zero());
    return stuff;
  }
  // Writes an item now, on this thread, as a synchronous check-in would.
  static void WriteNow(MC_StuffPtr const& stuff) {
    ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
    stuff->Checkin(MC_CheckinFlag_WRITE_TO_DISK_NOW | MC_CheckinFlag_NO_TOUCH, Zero());
  }
  // A new item with real bytes, added to the cache, written to disk and still in memory.
  static MC_StuffPtr Written(uint32_t id, uint32_t size) {
    MC_StuffPtr const stuff = AddBytes(id, size);
    WriteNow(stuff);
    EXPECT_TRUE(stuff->IsOnDisk());
    return stuff;
  }

  TempDir root_;
};

} // namespace mc_test
