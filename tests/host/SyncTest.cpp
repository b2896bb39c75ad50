// Gate and RecursiveMutex: waiting at a closed gate, opening it for every waiter, and a
// recursive lock that stays held until its outermost Unlock.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sync.h"

namespace {

using voredod::Gate;
using voredod::RecursiveMutex;

// Long enough for anything that must happen; a test only waits this long when it fails.
constexpr int32_t kMustHappenMs = 20000;
// A spell in which something that must not happen gets its chance to.
constexpr int32_t kQuietMs = 50;

TEST(Gate, ClosedGateTimesOutOpenGateLetsThroughAtOnce) {
  Gate gate;
  EXPECT_FALSE(gate.PassThrough(0));
  EXPECT_FALSE(gate.PassThrough(kQuietMs));
  gate.Open();
  EXPECT_TRUE(gate.PassThrough(-1));
  EXPECT_TRUE(gate.PassThrough(0));
  gate.Close();
  EXPECT_FALSE(gate.PassThrough(0));
  EXPECT_TRUE(Gate(true).PassThrough(-1));
}

TEST(Gate, OpenReleasesEveryWaiter) {
  Gate gate;
  constexpr int32_t kWaits[] = {-1, -1, kMustHappenMs, kMustHappenMs};
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int32_t const ms : kWaits)
    waiters.emplace_back([&gate, &passed, ms] {
      if (gate.PassThrough(ms))
        ++passed;
    });
  gate.Open();
  for (auto& waiter : waiters)
    waiter.join();
  EXPECT_EQ(passed, static_cast<int>(std::size(kWaits)));
}

TEST(RecursiveMutex, HeldUntilOutermostUnlock) {
  RecursiveMutex mutex;
  mutex.Lock("outer");
  mutex.Lock("inner");
  EXPECT_STREQ(mutex.HolderName(), "outer");

  Gate otherHolds;
  char const* otherSaw = nullptr;
  std::thread other([&] {
    mutex.Lock("other");
    otherSaw = mutex.HolderName();
    otherHolds.Open();
    mutex.Unlock();
  });
  mutex.Unlock();
  EXPECT_STREQ(mutex.HolderName(), "outer");
  EXPECT_FALSE(otherHolds.PassThrough(kQuietMs));
  mutex.Unlock();
  EXPECT_TRUE(otherHolds.PassThrough(kMustHappenMs));
  other.join();
  EXPECT_STREQ(otherSaw, "other");

  mutex.Lock();
  EXPECT_EQ(mutex.HolderName(), nullptr);
  mutex.Unlock();
}

} // namespace
