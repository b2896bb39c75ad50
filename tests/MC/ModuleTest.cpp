#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Diagnostics.h>
#include <HostTestControls.h>
#include <MC.h>
#include <MC_ModuleLock.h>
#include <MC_ModulePrivate.h>

#include "IntPayload.h"

namespace {

class ModuleLifecycle : public ::testing::Test {
protected:
  void SetUp() override {
    host_test::ResetAll();
    host_test::Capture(true);
  }
  void TearDown() override {
    MC_StopAllAsyncWork();
    MC_Death();
    host_test::ResetAll();
  }
  static std::vector<std::string> LoggedContexts() {
    std::vector<std::string> out;
    for (auto const& line : host_test::Logs())
      out.push_back(line.context + ": " + line.message);
    return out;
  }
};

TEST_F(ModuleLifecycle, GlobalsLiveFromBirthToDeathAndHeldPointersOutliveIt) {
  EXPECT_FALSE(MC_GlobalBag());
  EXPECT_FALSE(MC_GlobalSortDir());
  MC_Birth(false);
  boost::shared_ptr<MC_Bag> const bag = MC_GlobalBag();
  ASSERT_TRUE(bag);
  ASSERT_TRUE(MC_GlobalSortDir());
  MC_Death();
  EXPECT_FALSE(MC_GlobalBag());
  EXPECT_FALSE(MC_GlobalSortDir());
  EXPECT_EQ(bag->GetItemCount(), 0u); // still a valid object
}

TEST_F(ModuleLifecycle, StartAndStopLogTheirLinesInOrder) {
  MC_Birth(false);
  MC_StopAllAsyncWork();
  MC_StopAllAsyncWork(); // the second call only logs
  MC_Death();
  MC_Death(); // and so does a second death
  EXPECT_EQ(LoggedContexts(),
            (std::vector<std::string>{"Birth: MC Birth", "MC_StopAllAsyncWork: MC_StopAllAsyncWork",
                                      "MC_StopAllAsyncWork: MC_StopAllAsyncWork", "Death: MC Death",
                                      "Death: MC Death"}));
}

TEST_F(ModuleLifecycle, StopAndDeathBeforeBirthAreHarmless) {
  MC_StopAllAsyncWork();
  MC_Death();
  MC_Birth(false);
  EXPECT_TRUE(MC_GlobalBag());
}

TEST_F(ModuleLifecycle, MediaMapBridgeIsUsedOnlyHeadlessUnlessTurnedOff) {
  struct Case {
    bool headless;
    char const* setting; // null: no entry in the debug database
    bool expected;
  };
  Case const cases[] = {
      {false, nullptr, false}, {false, "true", false}, {true, nullptr, true},
      {true, "true", true},    {true, "false", false}, {true, "yes", false},
  };
  for (Case const& c : cases) {
    voredod::DebugDatabase::Instance().Clear();
    if (c.setting)
      voredod::DebugDatabase::Instance().SetEntry("MC.UseMediaMap1", c.setting);
    MC_Birth(c.headless);
    EXPECT_EQ(MCp_UseMediaMap(), c.expected)
        << "headless " << c.headless << " setting " << (c.setting ? c.setting : "(none)");
    if (!c.expected) {
      EXPECT_EQ(MC_GetMediaMapSize(), 0u);
    }
    MC_StopAllAsyncWork();
    MC_Death();
  }
}

TEST_F(ModuleLifecycle, NestedHoldsCountDepthAndReleaseOtherThreads) {
  MC_Birth(false);
  std::atomic<bool> otherGotLock{false};
  std::thread other;
  {
    MC_LockItAll const outer;
    MCp_ScLock const inner;
    EXPECT_EQ(MCp_ScLock::Depth(), 2);
    other = std::thread([&] {
      MCp_ScLock const lock;
      otherGotLock = true;
    });
    EXPECT_FALSE(otherGotLock.load()); // blocked while we hold the lock
  }
  other.join();
  EXPECT_TRUE(otherGotLock.load());
  EXPECT_EQ(MCp_ScLock::Depth(), 0);
}

// Threads that keep taking the module lock, some holding it long enough for the others to
// go to sleep on it, each change a plain counter: every change lands (no two holders at once)
// and every sleeper is woken (the threads all finish).
TEST_F(ModuleLifecycle, ContendedHoldsExcludeEachOtherAndWakeEverySleeper) {
  constexpr int kThreads = 4;
  constexpr int kHolds = 20000;
  int64_t counter = 0; // changed only under the module lock
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kHolds; ++i) {
        MCp_ScLock const lock;
        int64_t const seen = counter;
        // Every 64th hold works a while, past the waiters' spin.
        for (int spin = (i + t) % 64 == 0 ? 20000 : 0; spin > 0; --spin)
          std::atomic_signal_fence(std::memory_order_seq_cst);
        counter = seen + 1;
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  MCp_ScLock const lock;
  EXPECT_EQ(counter, int64_t{kThreads} * kHolds);
}

// MC_LockItAll holds off a hit: the searching thread sleeps on the lock, the item stays
// checked in meanwhile, and the release lets the hit through.
TEST_F(ModuleLifecycle, LockItAllHoldsOffAHitUntilItEnds) {
  MC_Birth(false);
  MC_StuffPtr const stuff = mc_test::MakeItem(7);
  stuff->AddToBagAndSortDir(MC_GlobalBag(), {});
  std::atomic<int> result{-1};
  std::thread searcher;
  {
    MC_LockItAll const all;
    searcher = std::thread([&] {
      MC_ScCheckout receipt;
      result = receipt.FindAndCheckout(stuff, MC_CheckoutFlag_READ_ONLY);
    });
    while (!S_mutex.HasSleeperForTesting())
      std::this_thread::yield();
    EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
    EXPECT_EQ(result.load(), -1);
  }
  searcher.join();
  EXPECT_EQ(result.load(), MC_CheckoutResult_FOUND_EXACT);
  EXPECT_EQ(stuff->GetCheckoutCount(), 0u); // the receipt checked it in again
}

// Hits on several threads at once are counted exactly, by the pass that found them, and a
// reset clears every thread's count.
TEST_F(ModuleLifecycle, HitsOnManyThreadsAreCountedExactlyByPass) {
  MC_Birth(false);
  MC_StuffPtr const stuff = mc_test::MakeItem(5);
  stuff->AddToBagAndSortDir(MC_GlobalBag(), {});
  MC_StuffPtr const exactKey = mc_test::MakeKey(5, stuff->GetGuid());
  MC_StuffPtr const lesserKey = mc_test::MakeKey(3, stuff->GetGuid()); // satisfied by 5
  MC_ResetStatistics();
  constexpr int kThreads = 4;
  constexpr int kHits = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kHits; ++i) {
        MC_ScCheckout receipt;
        MC_StuffPtr const& key = i % 4 == 0 ? lesserKey : exactKey;
        EXPECT_EQ(receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY),
                  MC_CheckoutResult_FOUND_EXACT);
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  MC_Statistics const counted = MC_GetStatistics();
  EXPECT_EQ(counted.lookups_exact, uint64_t{kThreads} * kHits * 3 / 4);
  EXPECT_EQ(counted.lookups_satisfying, uint64_t{kThreads} * kHits / 4);
  MC_ResetStatistics();
  EXPECT_EQ(MC_GetStatistics().lookups_exact, 0u);
  EXPECT_EQ(MC_GetStatistics().lookups_satisfying, 0u);
}

TEST_F(ModuleLifecycle, DeathEmptiesTheCacheAndFreesTheRegistry) {
  MC_Birth(false);
  MC_StuffData::RegisterFactory("Int", [](MC_StuffData::Header const&) -> MC_StuffDataPtr {
    return new mc_test::IntPayload(1);
  });
  {
    MC_StuffPtr const stuff = mc_test::MakeItem(1);
    stuff->AddToBagAndSortDir(MC_GlobalBag(), {});
    EXPECT_EQ(MC_GetStuffCount(), 1u);
  }
  MC_Death();
  EXPECT_EQ(MC_GetStuffCount(), 0u);
  EXPECT_EQ(MC_StuffData::S_factory_funcsP, nullptr);
}

} // namespace
