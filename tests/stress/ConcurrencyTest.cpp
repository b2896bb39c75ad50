#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleFixture.h"
#include <MC_Statistics.h>
#include <MC_StatisticsPrivate.h>

namespace {

using mc_test::IntPayload;
using mc_test::MakeKey;

constexpr int kThreads = 8;

// Counts down from n; waiters pass when it reaches zero.
class Latch {
public:
  explicit Latch(int n) : n_(n) {}
  void CountDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--n_ == 0)
      cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return n_ <= 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int n_;
};

void RunThreads(int n, std::function<void(int)> const& body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back(body, i);
  for (auto& t : threads)
    t.join();
}

class FindOrCreate : public mc_test::ModuleTest {
protected:
  voredod::Guid const guid_ = voredod::Guid::CreateUnique();
};

// Eight threads ask for the same fresh request with read-only, create-pending and
// accept-pending: one renders, the seven others get the same pending item and wait for it.
TEST_F(FindOrCreate, OneThreadRendersWhileTheOthersWait) {
  for (bool renderSucceeds : {true, false}) {
    voredod::Guid const guid = voredod::Guid::CreateUnique();
    Latch othersHaveIt(kThreads - 1);
    std::atomic<int> created{0}, found{0}, sawPayload{0};
    std::set<MC_Stuff*> items;
    std::mutex itemsMutex;
    RunThreads(kThreads, [&](int) {
      MC_StuffPtr stuff;
      {
        MC_ScCheckout receipt;
        int const result = receipt.FindAndCheckout(MakeKey(3, guid), 0x51);
        stuff = receipt.GetStuffPtr();
        {
          std::lock_guard<std::mutex> lock(itemsMutex);
          items.insert(stuff.get());
        }
        if (result == MC_CheckoutResult_CREATED_NEW_PENDING) {
          ++created;
          othersHaveIt.Wait();
          if (renderSucceeds)
            stuff->SetStuffDataFromPendingRender(new IntPayload(3), Zero());
          return; // without a payload, the receipt's end resolves the render as failed
        }
        EXPECT_EQ(result, MC_CheckoutResult_FOUND_EXACT);
        ++found;
        othersHaveIt.CountDown();
        stuff->WaitForPendingCompletion();
        if (stuff->GetDataPtr())
          ++sawPayload;
      }
    });
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(found.load(), kThreads - 1);
    EXPECT_EQ(items.size(), 1u);
    EXPECT_EQ(sawPayload.load(), renderSucceeds ? kThreads - 1 : 0);
  }
}

// With read-only, create-pending and wait-if-pending, the waiters wait inside the search;
// when the render fails they search again and exactly one of them renders the next item.
TEST_F(FindOrCreate, AfterAFailedRenderExactlyOneWaiterRendersAgain) {
  std::atomic<int> created{0}, gotPayload{0}, gaveUp{0};
  std::atomic<MC_Stuff*> firstPending{nullptr};
  RunThreads(kThreads, [&](int) {
    MC_ScCheckout receipt;
    int const result = receipt.FindAndCheckout(MakeKey(3, guid_), 0x31);
    if (result == MC_CheckoutResult_CREATED_NEW_PENDING) {
      if (created.fetch_add(1) == 0) {
        // The first renderer fails once every other thread waits on its item.
        firstPending = receipt.GetStuff();
        while (receipt.GetStuff()->GetCheckoutCount() < kThreads)
          std::this_thread::yield();
        ++gaveUp;
        return;
      }
      receipt.GetStuff()->SetStuffDataFromPendingRender(new IntPayload(3), Zero());
      ++gotPayload;
      return;
    }
    ASSERT_EQ(result, MC_CheckoutResult_FOUND_EXACT);
    EXPECT_NE(receipt.GetStuff(), firstPending.load());
    if (receipt.GetStuff()->GetDataPtr())
      ++gotPayload;
  });
  EXPECT_EQ(created.load(), 2);
  EXPECT_EQ(gaveUp.load(), 1);
  EXPECT_EQ(gotPayload.load(), kThreads - 1);
}

// Many threads mixing searches, check-ins with every flag and removals; at the end bag and
// index agree and nothing is left checked out.
TEST_F(FindOrCreate, RandomMixLeavesBagAndIndexConsistent) {
  std::vector<voredod::Guid> guids(6);
  for (auto& g : guids)
    g = voredod::Guid::CreateUnique();
  int const checkinFlags[] = {0,
                              MC_CheckinFlag_NO_TOUCH,
                              MC_CheckinFlag_REMOVE,
                              MC_CheckinFlag_PURGE_MEMORY,
                              MC_CheckinFlag_WRITE_TO_DISK_NOW,
                              MC_CheckinFlag_NO_TOUCH | MC_CheckinFlag_PURGE_MEMORY};
  int const findFlags[] = {0x51, 0x31, 0x11, 0x01, 0x41, 0x10};
  RunThreads(kThreads, [&](int seed) {
    std::mt19937 rng(static_cast<unsigned>(seed) * 7919u + 1);
    for (int i = 0; i < 3000; ++i) {
      MC_ScCheckout receipt;
      int const value = static_cast<int>(rng() % 4);
      int const flags = findFlags[rng() % std::size(findFlags)];
      int result;
      try {
        result = receipt.FindAndCheckout(MakeKey(value, guids[rng() % guids.size()]), flags);
      } catch (int32_t code) {
        // A writeable search may meet an item others hold read-only.
        EXPECT_EQ(code, MC_Err_CheckoutConflict);
        continue;
      }
      if (result == MC_CheckoutResult_CREATED_NEW_PENDING && rng() % 5 != 0)
        receipt.GetStuff()->SetStuffDataFromPendingRender(new IntPayload(value), Zero());
      if (receipt.DidCheckout())
        receipt.SetCheckinFlags(checkinFlags[rng() % std::size(checkinFlags)]);
      if (rng() % 50 == 0)
        MC_GlobalBag()->PurgeAllMemoryCaches();
    }
  });

  std::vector<MC_StuffPtr> const inBag = MC_GlobalBag()->GetItems();
  size_t indexed = 0;
  for (auto const& g : guids) {
    for (auto const& stuff : MC_GlobalSortDir()->GetGroup(g)) {
      ++indexed;
      EXPECT_EQ(stuff->GetBag(), MC_GlobalBag());
    }
  }
  EXPECT_EQ(indexed, inBag.size());
  EXPECT_EQ(MC_GlobalSortDir()->GetItemCount(), inBag.size());
  for (auto const& stuff : inBag) {
    EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
    EXPECT_FALSE(stuff->IsCheckedOutWriteable());
    EXPECT_FALSE(stuff->IsPendingRender());
    EXPECT_EQ(stuff->GetSortDir(), MC_GlobalSortDir());
  }
}

} // namespace

namespace {

// What the lasting counters are written from (everything the process counted) stays between
// the counts made before a fold began and those made by its end, while another thread counts
// and resets the process's counters: a reset taken between a fold's reading of the counters
// and its sum counted the values before the reset twice, or left out what the reset took.
TEST(StatisticsFold, AFoldRacingResetsNeitherCountsTwiceNorLosesCounts) {
  constexpr uint64_t kCounts = 1000000;
  constexpr uint64_t kResetEvery = 16;
  uint64_t const base = MCp_FoldStatistics().renders_resolved;
  std::atomic<uint64_t> counted{0};
  std::atomic<bool> done{false};
  std::thread counter([&] {
    for (uint64_t i = 1; i <= kCounts; ++i) {
      MCp_Add(MCp_Stats().renders_resolved);
      counted.store(i, std::memory_order_release);
      if (i % kResetEvery == 0)
        MC_ResetStatistics();
    }
    done.store(true, std::memory_order_release);
  });
  uint64_t folds = 0, wrong = 0, example = 0, exampleLo = 0, exampleHi = 0;
  while (!done.load(std::memory_order_acquire)) {
    uint64_t const lo = counted.load(std::memory_order_acquire);
    uint64_t const seen = MCp_FoldStatistics().renders_resolved - base;
    uint64_t const hi = counted.load(std::memory_order_acquire) + 1; // one count under way
    ++folds;
    if (seen < lo || seen > hi) {
      if (wrong++ == 0) {
        example = seen;
        exampleLo = lo;
        exampleHi = hi;
      }
    }
  }
  counter.join();
  EXPECT_EQ(MCp_FoldStatistics().renders_resolved - base, kCounts);
  EXPECT_EQ(wrong, 0u) << "of " << folds << " folds; e.g. " << example << " outside [" << exampleLo
                       << ", " << exampleHi << "]";
}

} // namespace
