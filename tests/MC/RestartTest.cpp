// A restarted host reads its results back instead of rendering them again: one module life
#include <MC_ModulePrivate.h>
#include <MC_ProcessState.h>
// renders and writes, the next adopts the files left behind and serves them from disk.
#include <future>
#include <utility>
#include <vector>

#include "DiskFixture.h"
#include "PlantedFiles.h"

namespace {

using mc_test::BytesPayload;
using voredod::Guid;

constexpr int kRequestFlags =
    MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING | MC_CheckoutFlag_WAIT_IF_PENDING;

class Restart : public mc_test::DiskTest {
protected:
  struct Rendered {
    Guid guid;
    uint32_t id;
    uint32_t size;
  };

  void SetUp() override {
    DiskTest::SetUp();
    DrainDiskJobs(); // the start-up scan of the empty folder
  }
  // Asks for each (id, size) as a render thread does: the lookup misses, the thread
  // renders, and the background writer puts the slow result on disk.
  static std::vector<Rendered> Render(std::vector<std::pair<uint32_t, uint32_t>> const& requests) {
    std::vector<Rendered> rendered;
    for (auto const& [id, size] : requests) {
      Guid const guid = Guid::CreateUnique();
      MC_ScCheckout receipt;
      EXPECT_EQ(receipt.FindAndCheckout(mc_test::BytesKey(guid, id, size), kRequestFlags),
                MC_CheckoutResult_CREATED_NEW_PENDING);
      receipt.GetStuff()->SetStuffDataFromPendingRender(new BytesPayload(id, size),
                                                        boost::posix_time::seconds(10));
      rendered.push_back({guid, id, size});
    }
    DrainDiskJobs();
    for (Rendered const& r : rendered)
      EXPECT_EQ(mc_test::BytesOf(SortDir()->GetGroup(r.guid).at(0).get())->writes, 1);
    return rendered;
  }
  // Ends this module life and starts the next on the same root, as a new process would,
  // and waits for its start-up scan.
  void NextLife() {
    StopModule();
    MCp_ResetProcessStateForTesting();
    StartModule();
    DrainDiskJobs();
  }
  // Asks for a rendered result again; true when it came from the cache, byte for byte, read
  // from its file and not written again.
  static bool ServedFromDisk(Rendered const& r) {
    MC_ScCheckout receipt;
    if (receipt.FindAndCheckout(mc_test::BytesKey(r.guid, r.id, r.size), kRequestFlags) !=
        MC_CheckoutResult_FOUND_EXACT)
      return false;
    BytesPayload const* const payload = mc_test::BytesOf(receipt.GetStuff());
    return payload && payload->HoldsExpectedBytes() && payload->reads == 1 &&
           payload->writes == 0 && receipt.IsOnDisk();
  }
};

TEST_F(Restart, ANewLifeAdoptsEveryFileAndServesItWithoutRendering) {
  std::vector<Rendered> const rendered =
      Render({{1, 0}, {2, 1}, {3, 4096}, {4, 100000}, {5, 3 * 1024 * 1024 + 5}});
  int64_t total = 0;
  for (Rendered const& r : rendered)
    total += r.size;
  ASSERT_EQ(Bag()->GetCurrentDiskCacheSize(), total);

  NextLife();
  EXPECT_EQ(Bag()->GetItemCount(), rendered.size());
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), total);
  for (Rendered const& r : rendered) {
    SCOPED_TRACE(r.id);
    EXPECT_TRUE(ServedFromDisk(r));
  }
  EXPECT_EQ(mc_test::FilesBelow(Folder()).size(), rendered.size());
}

TEST_F(Restart, TwoMachinesSharingARootKeepTheirCachesApart) {
  Rendered const first = Render({{1, 1000}}).at(0);
  voredod::Dir const firstFolder = Folder();

  host_test::SetComputerName(u"Studio 2");
  NextLife();
  EXPECT_NE(Folder(), firstFolder);
  EXPECT_EQ(Bag()->GetItemCount(), 0u);
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
  Rendered const second = Render({{2, 2000}}).at(0);
  voredod::Dir const secondFolder = Folder();

  host_test::SetComputerName(u"Studio 1");
  NextLife();
  EXPECT_EQ(Folder(), firstFolder);
  EXPECT_EQ(Bag()->GetItemCount(), 1u);
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 1000);
  EXPECT_TRUE(ServedFromDisk(first));
  EXPECT_TRUE(SortDir()->GetGroup(second.guid).empty());
  EXPECT_EQ(mc_test::FilesBelow(secondFolder).size(), 1u);
}

TEST_F(Restart, RequestsRacingTheStartUpScanAllGetTheirResults) {
  std::vector<std::pair<uint32_t, uint32_t>> requests;
  for (uint32_t id = 1; id <= 24; ++id)
    requests.emplace_back(id, 4096 + id);
  std::vector<Rendered> const rendered = Render(requests);

  // The next life's scan runs on the disk executor while render threads ask for the same
  // results: each is read from its file, or rendered again when the lookup comes first.
  StopModule();
  MCp_ResetProcessStateForTesting();
  StartModule();
  constexpr int kThreads = 4;
  std::vector<std::future<int>> served;
  for (int t = 0; t < kThreads; ++t) {
    served.push_back(std::async(std::launch::async, [&rendered, t] {
      int good = 0;
      for (size_t i = 0; i < rendered.size(); ++i) {
        Rendered const& r = rendered[(i * 7 + t * 5) % rendered.size()];
        MC_ScCheckout receipt;
        int const result =
            receipt.FindAndCheckout(mc_test::BytesKey(r.guid, r.id, r.size), kRequestFlags);
        if (result == MC_CheckoutResult_CREATED_NEW_PENDING)
          receipt.GetStuff()->SetStuffDataFromPendingRender(new BytesPayload(r.id, r.size),
                                                            boost::posix_time::seconds(10));
        BytesPayload const* const payload =
            receipt.DidCheckout() ? mc_test::BytesOf(receipt.GetStuff()) : nullptr;
        good += payload && payload->HoldsExpectedBytes();
      }
      return good;
    }));
  }
  for (auto& f : served)
    EXPECT_EQ(f.get(), static_cast<int>(rendered.size()));
  MCp_AsyncDiskExecutor()->Resume(); // reads paused background writes
  DrainDiskJobs();
  // One finished file per result, none left half written.
  EXPECT_EQ(mc_test::FilesBelow(Folder()).size(), rendered.size());
  for (Rendered const& r : rendered) {
    MC_ScCheckout receipt;
    EXPECT_EQ(
        receipt.FindAndCheckout(mc_test::BytesKey(r.guid, r.id, r.size), MC_CheckoutFlag_READ_ONLY),
        MC_CheckoutResult_FOUND_EXACT);
  }
}

} // namespace
