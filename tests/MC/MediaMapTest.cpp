#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <Diagnostics.h>
#include <MC_BackgroundThrottle.h>
#include <MC_DiskTier.h>
#include <MC_MediaMapImpl.h>
#include <MC_ModuleLock.h>
#include <MC_ModulePrivate.h>
#include <MediaManager.h>
#include <Strings.h>

#include "DiskFixture.h"
#include "ModuleFixture.h"
#include "TempDir.h"

namespace {

using host_test::MediaManagerCallTexts;
using mc_test::IntPayload;
using mc_test::MakeItem;
using mc_test::MemoryMeter;
using Texts = std::vector<std::string>;

constexpr uint64_t kItemBytes = IntPayload::kBytes;

std::string AddressOf(void const* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

bool Traced(std::string const& category, std::string const& text) {
  for (auto const& line : host_test::Traces())
    if (line.category == category && line.level == 6 && line.text == text)
      return true;
  return false;
}

// A payload in memory that reports no size.
class SizelessPayload : public IntPayload {
public:
  SizelessPayload() : IntPayload(0) {}
  uint32_t GetApproximateMemorySize() const override { return 0; }
};

// The module started headless, so the bridge is in use, with the manager recording.
class MediaMapBridge : public mc_test::ModuleTest {
protected:
  void SetUp() override {
    host_test::ResetAll();
    host_test::Capture(true);
    MemoryMeter::Bytes() = 0;
    MC_Birth(/*headless=*/true);
    ASSERT_TRUE(MCp_UseMediaMap());
    host_test::RecordMediaManagerCalls(true);
  }
  void TearDown() override {
    host_test::WaitForMediaManagerIdle();
    ModuleTest::TearDown();
  }
  static kx::MC_MediaMapImplRef Map() { return GetMediaMap(); }
};

TEST_F(MediaMapBridge, ListingAnItemInMemoryCreatesOneEntry) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  EXPECT_EQ(Map()->Size(), 1u);
  EXPECT_EQ(Map()->GetMemorySizeInBytes(), kItemBytes);
  EXPECT_EQ(MC_GetMediaMapSize(), kItemBytes);
  EXPECT_EQ(stuff->GetMediaMapID(), 1u);
  EXPECT_FALSE(stuff->GetMediaMapGuid().IsNull());
  EXPECT_EQ(MediaManagerCallTexts(), (Texts{"NewMapID()", "EntryAdded(1, 1024, 1, 0)"}));
  auto const calls = host_test::MediaManagerCalls();
  EXPECT_EQ(calls[0].map_id, Map()->GetUniqueID());
  EXPECT_EQ(calls[1].map_id, Map()->GetUniqueID());
  EXPECT_EQ(host_test::MediaManagerBytes(), kItemBytes);
}

TEST_F(MediaMapBridge, ListingAgainReplacesTheEntry) {
  voredod::SetTraceLevel("KXLIB.MediaMapImpl", 6);
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  voredod::Guid const first = stuff->GetMediaMapGuid();
  host_test::ClearMediaManagerCalls();

  EXPECT_TRUE(Map()->AddStuff(stuff));
  EXPECT_EQ(MediaManagerCallTexts(),
            (Texts{"EntryUsed(1)", "EntryRemoved(1)", "EntryAdded(2, 1024, 1, 0)"}));
  EXPECT_NE(stuff->GetMediaMapGuid(), first);
  EXPECT_EQ(stuff->GetMediaMapID(), 2u);
  EXPECT_EQ(Map()->Size(), 1u);
  EXPECT_EQ(Map()->GetMemorySizeInBytes(), kItemBytes);
  EXPECT_TRUE(Traced("KXLIB.MediaMapImpl", "Purged entry 1 hash " +
                                               voredod::UTF16to8(first.AsString()) +
                                               " with 1024 bytes. Current cache size 1024\n"));
}

TEST_F(MediaMapBridge, ItemsWithoutMemoryAreNotListedButGetANewGuid) {
  struct Case {
    char const* what;
    MC_StuffPtr stuff;
  };
  MC_StuffPtr const purged = MakeItem(1);
  purged->GetData()->PurgeIfPossible();
  Case const cases[] = {{"purged", purged}, {"sizeless", new MC_Stuff(new SizelessPayload)}};
  for (Case const& c : cases) {
    EXPECT_FALSE(Map()->AddStuff(c.stuff)) << c.what;
    EXPECT_FALSE(c.stuff->GetMediaMapGuid().IsNull()) << c.what;
    EXPECT_EQ(c.stuff->GetMediaMapID(), 0u) << c.what;
  }
  EXPECT_FALSE(Map()->AddStuff(nullptr));
  EXPECT_EQ(Map()->Size(), 0u);
  EXPECT_EQ(MediaManagerCallTexts(), (Texts{"NewMapID()"}));
}

TEST_F(MediaMapBridge, FlushDropsTheEntryAndPurgesTheItem) {
  struct Case {
    bool onDisk;
    bool staysInCache; // only a disk copy can bring the payload back
  };
  mc_test::TempDir const dir;
  voredod::SetTraceLevel("MC_MediaMap", 6);
  for (Case const c : {Case{false, false}, Case{true, true}}) {
    MC_StuffPtr const stuff = AddItem(MakeItem(1));
    if (c.onDisk) {
      auto const file =
          boost::make_shared<voredod::File>(voredod::UTF8to16((dir / "item.kxcache").string()));
      file->Create();
      MCp_ScLock const lock;
      ASSERT_TRUE(MCp_DiskCache::AttachFileGuts(*stuff, file, 1, Bag(), lock));
    }
    host_test::ClearMediaManagerCalls();
    host_test::ClearCaptured();
    Map()->Flush(12345); // no such entry
    EXPECT_EQ(Map()->Size(), 1u);

    Map()->Flush(stuff->GetMediaMapID());
    EXPECT_EQ(Map()->Size(), 0u);
    EXPECT_EQ(Map()->GetMemorySizeInBytes(), 0u);
    EXPECT_EQ(MediaManagerCallTexts(), Texts{}) << "the manager asked: nothing is reported";
    EXPECT_FALSE(stuff->IsInMemory());
    EXPECT_EQ(InBag(stuff), c.staysInCache);
    EXPECT_EQ(Indexed(stuff), c.staysInCache);
    EXPECT_EQ(Traced("MC_MediaMap", "Stuff was purged from Tarvic " + AddressOf(stuff.get()) +
                                        " num entries = 0\n"),
              !c.staysInCache);
    Bag()->ClearBagAndSortDir();
  }
}

TEST_F(MediaMapBridge, FlushOfAnItemWhoseBagIsGoneOnlyTraces) {
  voredod::SetTraceLevel("MC_MediaMap", 6);
  MC_StuffPtr stuff = MakeItem(1, /*metered=*/true);
  boost::shared_ptr<MC_Bag> bag(new MC_Bag);
  bag->AddStuff(stuff);
  uint64_t const id = stuff->GetMediaMapID();
  ASSERT_NE(id, 0u);
  bag.reset();

  Map()->Flush(id);
  EXPECT_EQ(Map()->Size(), 0u);
  EXPECT_TRUE(stuff->IsInMemory());
  EXPECT_TRUE(
      Traced("MC_MediaMap", "PurgeFromMediaMap " + AddressOf(stuff.get()) +
                                " stuff ain't got no bag, this should be harmless and mem will go "
                                "away when stuff ref does.\n"));
  stuff.reset();
  EXPECT_EQ(MemoryMeter::Bytes(), 0) << "the payload goes with the last reference";
}

TEST_F(MediaMapBridge, CheckinReportsOneUse) {
  struct Case {
    int checkoutFlags;
    int checkinFlags;
    Texts expected;
  };
  Case const cases[] = {
      {MC_CheckoutFlag_READ_ONLY, 0, {"EntryUsed(1)"}},
      {0, 0, {"EntryUsed(1)"}}, // writeable
      {MC_CheckoutFlag_READ_ONLY, MC_CheckinFlag_NO_TOUCH, {}},
  };
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  for (Case const& c : cases) {
    host_test::ClearMediaManagerCalls();
    ASSERT_EQ(stuff->Checkout(c.checkoutFlags), 1);
    stuff->Checkin(c.checkinFlags, Zero());
    EXPECT_EQ(MediaManagerCallTexts(), c.expected) << c.checkoutFlags << " " << c.checkinFlags;
    for (auto const& call : host_test::MediaManagerCalls())
      EXPECT_EQ(call.map_id, Map()->GetUniqueID());
  }
}

TEST_F(MediaMapBridge, PurgeabilityCountsToOneAtMost) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  kx::MC_MediaMapDataKey const key{stuff->GetMediaMapGuid(), stuff->GetMediaMapID()};
  uint64_t const id = stuff->GetMediaMapID();
  EXPECT_FALSE(Map()->IsNonPurgeable(id));
  Map()->MakeNonPurgeable(key);
  Map()->MakeNonPurgeable(key);
  EXPECT_TRUE(Map()->IsNonPurgeable(id));
  Map()->MakePurgeable(key);
  EXPECT_FALSE(Map()->IsNonPurgeable(id));
  Map()->MakePurgeable(key);
  EXPECT_FALSE(Map()->IsNonPurgeable(id));

  kx::MC_MediaMapDataKey const missing{voredod::Guid::CreateUnique(), 99};
  Map()->MakeNonPurgeable(missing);
  EXPECT_FALSE(Map()->IsNonPurgeable(99));
}

TEST_F(MediaMapBridge, QueryMapAnswersForTheInterfacesEachClassImplements) {
  voredod::InterfaceRef<kx::MC_GenericMediaMap> const generic(new kx::MC_GenericMediaMap);
  struct Case {
    RV::IMediaMap* map;
    CFUUIDBytes iid;
    bool answers;
  };
  Case const cases[] = {
      {generic.get(), RV::kIID_IMediaMap, true},
      {generic.get(), kx::kIID_MC_MediaMapImpl, false},
      {Map().get(), RV::kIID_IMediaMap, true},
      {Map().get(), kx::kIID_MC_MediaMapImpl, true},
  };
  for (Case const& c : cases) {
    void* out = &out;
    EXPECT_EQ(c.map->QueryMap(c.iid, &out), c.answers ? 0u : RV::kQueryMapNoInterface);
    EXPECT_EQ(out, c.answers ? static_cast<void*>(c.map) : nullptr);
    auto const unknown = static_cast<voredod::InterfaceRef<voredod::classref::Unknown>>(*c.map);
    EXPECT_EQ(unknown.get(), c.map->GetUnknown());
  }
}

TEST_F(MediaMapBridge, DeathReportsEveryEntryRemovedThenShutsDown) {
  // Items of a bag that outlives the module are still listed when the map is cleared; five
  // of them make it unlikely that their GUID order happens to be their ID order.
  boost::shared_ptr<MC_Bag> other(new MC_Bag);
  for (int i = 0; i < 5; ++i)
    other->AddStuff(MakeItem(i));
  AddItem(MakeItem(9));
  CFUUIDBytes const mapID = Map()->GetUniqueID();
  host_test::ClearMediaManagerCalls();

  MC_Death();
  EXPECT_EQ(MediaManagerCallTexts(),
            (Texts{"EntryRemoved(6)", // the module's bag is emptied first
                   "EntryRemoved(1)", "EntryRemoved(2)", "EntryRemoved(3)", "EntryRemoved(4)",
                   "EntryRemoved(5)", "ClientShutdown()"}));
  for (auto const& call : host_test::MediaManagerCalls())
    if (call.kind == host_test::MediaManagerCall::kEntryRemoved) {
      EXPECT_EQ(call.map_id, mapID);
    }
  EXPECT_EQ(host_test::MediaManagerBytes(), 0u);
  other.reset();
  EXPECT_EQ(MC_GetStuffCount(), 0u) << "the map let its items go";
}

// Items still checked out when the module ends are checked in afterwards, read-only and
// writeable: the bridge ended with the module, so no map is made again (nothing would ever
// release it), and the size asked after the end makes none either.
TEST_F(MediaMapBridge, CheckinsAfterTheModuleEndedMakeNoMap) {
  MC_StuffPtr const readOnly = AddItem(MakeItem(1));
  MC_StuffPtr const writeable = AddItem(MakeItem(2));
  MC_ScCheckout first(readOnly, MC_CheckoutFlag_READ_ONLY);
  MC_ScCheckout second(writeable, 0);
  ASSERT_TRUE(first.DidCheckout() && second.DidCheckout());
  mc_support::StopModule();
  host_test::ClearMediaManagerCalls();

  first.Checkin();
  second.Checkin();
  EXPECT_EQ(MC_GetMediaMapSize(), 0u);
  EXPECT_EQ(MediaManagerCallTexts(), Texts{});
}

TEST_F(MediaMapBridge, TheManagerFlushesTheLeastRecentlyUsedPastItsBudget) {
  RV::SetMediaManagerBudget(3 * kItemBytes);
  std::vector<MC_StuffPtr> items;
  for (int i = 0; i < 3; ++i)
    items.push_back(AddItem(MakeItem(i, /*metered=*/true)));
  { MC_ScCheckout const use(items[0], MC_CheckoutFlag_READ_ONLY); } // now the most recent
  for (int i = 3; i < 5; ++i)
    items.push_back(AddItem(MakeItem(i, /*metered=*/true)));
  host_test::WaitForMediaManagerIdle();

  Texts flushes;
  for (auto const& text : MediaManagerCallTexts())
    if (text.rfind("Flush(", 0) == 0)
      flushes.push_back(text);
  EXPECT_EQ(flushes, (Texts{"Flush(2)", "Flush(3)"}));
  for (size_t i = 0; i < items.size(); ++i) {
    bool const flushed = i == 1 || i == 2;
    EXPECT_EQ(items[i]->IsInMemory(), !flushed) << i;
    EXPECT_EQ(InBag(items[i]), !flushed) << i;
  }
  EXPECT_EQ(MemoryMeter::Bytes(), int64_t(3 * kItemBytes));
  EXPECT_EQ(MC_GetMediaMapSize(), 3 * kItemBytes);
  EXPECT_EQ(host_test::MediaManagerBytes(), 3 * kItemBytes);
}

TEST_F(MediaMapBridge, ConcurrentTrafficAndFlushesKeepTheCountsAgreed) {
  host_test::RecordMediaManagerCalls(false);
  RV::SetMediaManagerBudget(8 * kItemBytes);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Check-ins that touch, purge (unlisting the item) and remove it.
      int const checkinFlags[] = {0, MC_CheckinFlag_PURGE_MEMORY, MC_CheckinFlag_REMOVE};
      for (int i = 0; i < 60; ++i) {
        MC_StuffPtr const stuff = AddItem(MakeItem(t * 100 + i));
        if (stuff->Checkout(MC_CheckoutFlag_READ_ONLY) == 1) // refused once flushed
          stuff->Checkin(checkinFlags[i % 3], Zero());
      }
    });
  for (auto& thread : threads)
    thread.join();
  host_test::WaitForMediaManagerIdle();

  EXPECT_EQ(Map()->GetMemorySizeInBytes(), Map()->Size() * kItemBytes);
  EXPECT_EQ(host_test::MediaManagerBytes(), Map()->GetMemorySizeInBytes());
  EXPECT_LE(host_test::MediaManagerBytes(), 8 * kItemBytes);
}

TEST_F(MediaMapBridge, AResolvedPendingItemIsListed) {
  voredod::Guid const guid = voredod::Guid::CreateUnique();
  MC_ScCheckout receipt;
  ASSERT_EQ(receipt.FindAndCheckout(mc_test::MakeKey(1, guid), 0x31),
            MC_CheckoutResult_CREATED_NEW_PENDING);
  EXPECT_EQ(Map()->Size(), 0u) << "nothing to list while it is pending";
  receipt.GetStuff()->SetStuffDataFromPendingRender(new IntPayload(1), Zero());
  EXPECT_EQ(Map()->Size(), 1u);
  EXPECT_EQ(receipt.GetStuff()->GetMediaMapID(), 1u);
  EXPECT_EQ(host_test::MediaManagerBytes(), kItemBytes);
  EXPECT_EQ(MediaManagerCallTexts(), (Texts{"NewMapID()", "EntryAdded(1, 1024, 1, 0)"}));
}

// The manager's flush finds the item checked out and cannot purge it: its entry is gone,
// and the check-in lists it again so that the manager goes on counting its memory.
TEST_F(MediaMapBridge, AnItemThatKeptItsMemoryThroughAFlushIsListedAtCheckin) {
  for (int const checkinFlags : {0, int(MC_CheckinFlag_NO_TOUCH)}) {
    MC_StuffPtr const stuff = AddItem(MakeItem(1));
    ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
    Map()->Flush(stuff->GetMediaMapID());
    EXPECT_TRUE(stuff->IsInMemory());
    EXPECT_EQ(Map()->Size(), 0u);
    EXPECT_EQ(stuff->GetMediaMapID(), 0u) << "marked unlisted";
    stuff->Checkin(checkinFlags, Zero());
    EXPECT_EQ(Map()->Size(), 1u) << checkinFlags;
    EXPECT_NE(stuff->GetMediaMapID(), 0u) << checkinFlags;
    EXPECT_EQ(Map()->GetMemorySizeInBytes(), kItemBytes) << checkinFlags;
    Bag()->ClearBagAndSortDir();
  }
}

// With a disk cache, headless, the manager recording.
class MediaMapWithDisk : public mc_test::DiskTest {
protected:
  static constexpr uint32_t kFrame = 64 * 1024;
  void SetUp() override {
    DiskTest::SetUp();
    ASSERT_TRUE(MCp_UseMediaMap());
    host_test::RecordMediaManagerCalls(true);
  }
  void TearDown() override {
    host_test::ReleaseFileOps(); // writers held by a test go on
    // No pass is under way, or comes, when the module ends: a pass holds the map, and the
    // map its items.
    RV::SetMediaManagerBudget(std::nullopt);
    host_test::WaitForMediaManagerIdle();
    DiskTest::TearDown();
  }
  static bool InBag(MC_StuffPtr const& stuff) { return stuff->GetBag() == Bag(); }
  static unsigned long long InMemory() {
    unsigned long long inMemory = 0, onDisk = 0;
    Bag()->GetCacheSizesInBytes(inMemory, onDisk);
    return inMemory;
  }
};

TEST_F(MediaMapWithDisk, AReadBackIsListed) {
  MC_StuffPtr const stuff = Written(1, kFrame);
  ASSERT_TRUE(stuff->FreeUpAsMuchAsPossible(true));
  EXPECT_EQ(GetMediaMap()->Size(), 0u);
  EXPECT_EQ(stuff->GetMediaMapID(), 0u);
  host_test::ClearMediaManagerCalls();

  MC_ScCheckout const receipt(stuff, MC_CheckoutFlag_READ_ONLY); // reads it back
  ASSERT_TRUE(stuff->IsInMemory());
  EXPECT_EQ(GetMediaMap()->Size(), 1u);
  EXPECT_EQ(GetMediaMap()->GetMemorySizeInBytes(), kFrame);
  EXPECT_EQ(host_test::MediaManagerBytes(), kFrame);
  EXPECT_EQ(MediaManagerCallTexts(),
            (Texts{"EntryAdded(" + std::to_string(stuff->GetMediaMapID()) + ", 65536, 1, 0)"}));
}

// The manager's flush of a render whose background write is queued (the writer paused by a
// read, and kept paused here) never writes it on the manager's thread. What it does depends
// on whether the entry was held back first:
//  - held back (IsNonPurgeable said so) and flushed all the same: the manager overrode the
//    hold, so the render is dropped, and counted as dropped unwritten;
//  - flushed without being held back (its write was queued after the manager asked): it
//    keeps its memory for the writer, unlisted, and the writer's check-in lists it again;
//  - written before the flush: purged, kept on disk.
TEST_F(MediaMapWithDisk, AFlushOfARenderAwaitingItsWriteNeverWritesIt) {
  struct Case {
    char const* what;
    bool heldBack;
    bool writtenFirst;
    bool dropped; // the render is gone, counted
    bool inMemory;
  };
  Case const cases[] = {
      {"held back, then overridden", true, false, true, false},
      {"never held back", false, false, false, true},
      {"written first", true, true, false, false},
  };
  host_test::SetMilliseconds(1000); // a still clock: the pause below lasts until drained
  uint32_t id = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    MC_ResetStatistics();
    MC_StuffPtr const stuff(new MC_Stuff(new mc_test::BytesPayload(++id, kFrame)));
    auto const* const payload = static_cast<mc_test::BytesPayload*>(stuff->GetDataPtr().get());
    {
      // Held here, the flush mutex keeps the disk executor paused: only a flush could write.
      auto const paused = MCp_HoldFlushMutexForTesting();
      MC_DeprioritizeBackgroundWrites();
      stuff->AddToBagAndSortDir(Bag(), boost::posix_time::seconds(1)); // worth writing
      uint64_t const entry = stuff->GetMediaMapID();
      ASSERT_NE(entry, 0u);
      ASSERT_TRUE(MCp_DiskCache::AwaitsWrite(*stuff));
      if (c.heldBack) { // asked on another thread, as the manager's (the mutex is held here)
        EXPECT_TRUE(std::async(std::launch::async, [entry] {
                      return GetMediaMap()->IsNonPurgeable(entry);
                    }).get());
      }
      if (c.writtenFirst) {
        MCp_DiskCache::WriteInBackground(stuff);
        ASSERT_TRUE(stuff->IsOnDisk());
      }
      GetMediaMap()->Flush(entry);
      EXPECT_EQ(payload->writes.load(), c.writtenFirst ? 1 : 0) << "the flush wrote";
      EXPECT_EQ(stuff->IsInMemory(), c.inMemory);
      EXPECT_EQ(InBag(stuff), !c.dropped);
      EXPECT_EQ(MC_GetStatistics().renders_dropped_unwritten, c.dropped ? 1u : 0u);
      EXPECT_EQ(stuff->GetMediaMapID(), 0u);
      EXPECT_EQ(GetMediaMap()->Size(), 0u);
    }
    DrainDiskJobs();
    EXPECT_EQ(stuff->IsOnDisk(), !c.dropped);
    // The render kept for the writer is listed again by the writer's check-in.
    EXPECT_EQ(GetMediaMap()->Size(), c.inMemory ? 1u : 0u);
    EXPECT_EQ(GetMediaMap()->GetMemorySizeInBytes(), c.inMemory ? kFrame : 0u);
    Bag()->ClearBagAndSortDir();
  }
}

// With renders awaiting writes that do not come (a hung disk), a budget pass walks every
// entry once at most, holding each back, however many there are; a thread that lists a
// render under the module lock walks only a few of them before it lets the lock go.
TEST_F(MediaMapWithDisk, BudgetPassesWalkEachEntryOnceAndListingThreadsOnlyAFew) {
  constexpr uint32_t kRenders = 200;
  host_test::RecordMediaManagerCalls(false);
  host_test::SetMediaManagerHoldBack(std::chrono::minutes(10)); // no hold is overridden
  host_test::HoldFileOps(host_test::FileOp::kWrite, Root());
  std::vector<MC_StuffPtr> renders;
  for (uint32_t id = 1; id <= kRenders; ++id) {
    renders.emplace_back(new MC_Stuff(new mc_test::BytesPayload(id, 1024)));
    renders.back()->AddToBagAndSortDir(Bag(), boost::posix_time::seconds(1));
  }
  RV::SetMediaManagerBudget(8 * 1024);
  host_test::WaitForMediaManagerIdle();
  {
    MCp_ScLock const lock; // a thread inside the cache lists more
    for (uint32_t id = kRenders + 1; id <= kRenders + 4; ++id) {
      renders.emplace_back(new MC_Stuff(new mc_test::BytesPayload(id, 1024)));
      renders.back()->AddToBagAndSortDir(Bag(), boost::posix_time::seconds(1));
    }
  }
  host_test::WaitForMediaManagerIdle();
  host_test::MediaManagerPassCounts const passes = host_test::MediaManagerPasses();
  EXPECT_GT(passes.most_walked_adding, 0u);
  EXPECT_LE(passes.most_walked_adding, 8u);
  EXPECT_GE(passes.most_walked, uint64_t{kRenders});
  EXPECT_LE(passes.most_walked, uint64_t{kRenders} + 4);
  EXPECT_EQ(MC_GetStatistics().renders_dropped_unwritten, 0u) << "every hold respected";
  EXPECT_EQ(host_test::MediaManagerBytes(), (kRenders + 4) * 1024u);
  host_test::ReleaseFileOps();
}

// Renders are made faster than the disk writes them: the disk is hung, or slow (one write
// finishes for every four renders of the pacing thread). Held back a short while, the
// render threads go on, and the oldest renders awaiting their writes are dropped: at no
// time does the manager count more than the budget and a quarter, and the cache's memory
// stays within that and the renders its writers hold.
TEST_F(MediaMapWithDisk, TheBudgetHoldsWhenTheDiskCannotKeepUp) {
  struct Case {
    char const* what;
    bool slow; // else hung
  };
  constexpr uint32_t kSize = 1024, kBudgetFrames = 64, kPerThread = 150, kWriters = 2;
  constexpr uint64_t kBudget = uint64_t{kBudgetFrames} * kSize;
  host_test::RecordMediaManagerCalls(false);
  host_test::SetMediaManagerHoldBack(std::chrono::milliseconds(2));
  uint32_t next = 0;
  for (Case const c : {Case{"hung", false}, Case{"slow", true}}) {
    SCOPED_TRACE(c.what);
    MC_ResetStatistics();
    host_test::HoldFileOps(host_test::FileOp::kWrite, Root());
    RV::SetMediaManagerBudget(kBudget);
    std::atomic<uint64_t> mostListed{0};
    auto const render = [&](uint32_t first, bool paces) {
      for (uint32_t i = 0; i < kPerThread; ++i) {
        MC_StuffPtr const stuff(new MC_Stuff(new mc_test::BytesPayload(first + i, kSize)));
        stuff->AddToBagAndSortDir(Bag(), boost::posix_time::seconds(1));
        // A write let through has finished once its writer is back at the hold.
        if (paces && i % 4 == 3) {
          EXPECT_TRUE(host_test::PassHeldFileOps(1));
          EXPECT_TRUE(host_test::WaitForHeldFileOps(kWriters));
        }
        uint64_t const listed = host_test::MediaManagerBytes();
        for (uint64_t most = mostListed; listed > most;) {
          if (mostListed.compare_exchange_weak(most, listed))
            break;
        }
      }
    };
    std::thread other(render, next + kPerThread, false);
    render(next, c.slow);
    other.join();
    next += 2 * kPerThread;
    EXPECT_LE(mostListed.load(), kBudget + kBudget / 4);
    EXPECT_LE(InMemory(), kBudget + kBudget / 4 + kWriters * kSize);
    MC_Statistics const stats = MC_GetStatistics();
    EXPECT_GT(stats.renders_dropped_unwritten, 0u);
    EXPECT_EQ(stats.disk_writes, c.slow ? kPerThread / 4 : 0u);
    host_test::ReleaseFileOps();
    DrainDiskJobs();
    host_test::WaitForMediaManagerIdle();
    EXPECT_LE(host_test::MediaManagerBytes(), kBudget);
    RV::SetMediaManagerBudget(std::nullopt);
    Bag()->ClearBagAndSortDir();
  }
}

// Two render threads find or create frames (some found, some waited for, some read back)
// under a budget of K frames: once all is quiet, about K frames are in memory, and what
// the manager counts is exactly what is in memory.
TEST_F(MediaMapWithDisk, ABudgetOfKFramesKeepsAboutKInMemory) {
  constexpr unsigned kBudgetFrames = 8, kFrames = 40;
  host_test::RecordMediaManagerCalls(false);
  RV::SetMediaManagerBudget(uint64_t{kBudgetFrames} * kFrame);
  voredod::Guid const clip = voredod::Guid::CreateUnique();
  std::atomic<int> wrongBytes{0};
  auto const scrub = [&](unsigned offset) {
    for (unsigned pass = 0; pass < 2; ++pass)
      for (unsigned i = 0; i < kFrames; ++i) {
        uint32_t const id = (i + offset) % kFrames;
        MC_StuffPtr key(new MC_Stuff(new mc_test::BytesPayload(id, kFrame, false)));
        key->SetGuid(clip);
        MC_ScCheckout receipt;
        int const result = receipt.FindAndCheckout(key, 0x31);
        if (result == MC_CheckoutResult_CREATED_NEW_PENDING)
          receipt.GetStuff()->SetStuffDataFromPendingRender(new mc_test::BytesPayload(id, kFrame),
                                                            boost::posix_time::seconds(1));
        else if (auto const* data =
                     dynamic_cast<mc_test::BytesPayload const*>(receipt.GetStuff()->GetData());
                 !data || !data->HoldsExpectedBytes())
          ++wrongBytes;
      }
  };
  std::thread other(scrub, kFrames / 2);
  scrub(0);
  other.join();
  DrainDiskJobs();
  host_test::WaitForMediaManagerIdle();

  EXPECT_EQ(wrongBytes.load(), 0);
  unsigned long long const inMemory = InMemory();
  EXPECT_LE(inMemory, uint64_t{kBudgetFrames} * kFrame);
  EXPECT_GT(inMemory, uint64_t{kBudgetFrames - 1} * kFrame);
  EXPECT_EQ(GetMediaMap()->GetMemorySizeInBytes(), inMemory);
  EXPECT_EQ(host_test::MediaManagerBytes(), inMemory);
}

class MediaMapBridgeOff : public mc_test::ModuleTest {};

TEST_F(MediaMapBridgeOff, NoMapIsEverBuilt) {
  ASSERT_FALSE(MCp_UseMediaMap());
  host_test::RecordMediaManagerCalls(true);
  voredod::SetTraceLevel("MC_MediaMap", 6);
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  { MC_ScCheckout const use(stuff, MC_CheckoutFlag_READ_ONLY); }
  AddItem(MakeItem(2))->FreeUpAsMuchAsPossible(true);
  stuff->RemoveFromBagAndSortDir();
  EXPECT_EQ(MC_GetMediaMapSize(), 0u);
  EXPECT_EQ(stuff->GetMediaMapID(), 0u);
  EXPECT_EQ(MediaManagerCallTexts(), Texts{});
  EXPECT_TRUE(host_test::Traces().empty());
}

} // namespace
