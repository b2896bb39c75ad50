/*
 * Exercises check-out and check-in on items added through the module fixture. Read-only check-outs
 * share an item, while a writeable one excludes every other check-out and takes the item out of
 * the sort directory's index until check-in. Misuse throws a code on every thread, but an error
 * report appears on the main thread only. The tests also cover pending items resolved by a
 * renderer, purged items, the touch, remove and purge check-in flags, and the comparison of render
 * time with read-back time behind disk-cache writes.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <MC_DiskThroughput.h>

#include "ModuleFixture.h"
#include "ThrownCode.h"

namespace {

using mc_test::ThrownCode;

using mc_test::IntPayload;
using mc_test::MakeItem;
using mc_test::MakeKey;

class Stuff : public mc_test::ModuleTest {};

// Spliced into the expected report text, so the comparison uses the same bytes as the module's
// message.
std::string const kRsquo = "\xE2\x80\x99";

TEST_F(Stuff, EveryCheckoutFlagSucceedsOnAnItemInMemory) {
  // Each of these flag values, including 0x40, must give a plain success on an item whose data is
  // in memory.
  for (int flags : {0, 1, 2, 4, 8, 0x40}) {
    MC_StuffPtr const stuff = AddItem(MakeItem(1));
    EXPECT_EQ(stuff->Checkout(flags), 1) << flags;
    EXPECT_EQ(stuff->GetCheckoutCount(), 1u) << flags;
    stuff->Checkin(0, Zero());
    EXPECT_EQ(stuff->GetCheckoutCount(), 0u) << flags;
    EXPECT_FALSE(stuff->IsCheckedOutWriteable()) << flags;
  }
}

TEST_F(Stuff, ReadOnlyCheckoutsShareAndExcludeWriteable) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
  ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
  EXPECT_EQ(stuff->GetCheckoutCount(), 2u);
  // ThrownCode returns the code of the exception the lambda throws. The refused writeable request
  // must leave the count untouched.
  EXPECT_EQ(ThrownCode([&] { stuff->Checkout(0); }), MC_Err_CheckoutConflict);
  EXPECT_EQ(stuff->GetCheckoutCount(), 2u); // nothing changed
  stuff->Checkin(0, Zero());
  stuff->Checkin(0, Zero());
  EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
}

TEST_F(Stuff, WriteableItemConflictsAndIsInvisibleToSearchesUntilCheckin) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  ASSERT_EQ(stuff->Checkout(0), 1);
  EXPECT_TRUE(stuff->IsCheckedOutWriteable());
  for (int flags : {0, 1, 0x41})
    EXPECT_EQ(ThrownCode([&] { stuff->Checkout(flags); }), MC_Err_CheckoutConflict) << flags;
  // Indexed reports whether the sort directory's index holds the item, which is what searches go
  // through.
  EXPECT_FALSE(Indexed(stuff));
  EXPECT_EQ(stuff->GetSortDir(), SortDir()); // keeps its directory while out of the index

  MC_StuffPtr found;
  // While the only matching item is out writeable, a search for its own key fails. Once it is
  // checked in, the same search finds it exactly.
  EXPECT_EQ(SortDir()->FindAndCheckout(stuff, MC_CheckoutFlag_READ_ONLY, &found, nullptr),
            MC_CheckoutResult_FAILED);
  stuff->Checkin(0, Zero());
  EXPECT_TRUE(Indexed(stuff));
  EXPECT_EQ(SortDir()->FindAndCheckout(stuff, MC_CheckoutFlag_READ_ONLY, &found, nullptr),
            MC_CheckoutResult_FOUND_EXACT);
  found->Checkin(0, Zero());
}

TEST_F(Stuff, MisuseIsReportedOnTheMainThreadOnlyAndThrownEverywhere) {
  struct Case {
    char const* name;
    int initialReadOnly; // read-only check-outs held first
    bool writeableFirst;
    std::function<void(MC_Stuff&)> misuse;
    int32_t code;
    std::string text;
  };
  // Each case sets up its holders first and then runs the misuse twice, once on the main thread
  // and once on a fresh thread. Both runs must throw the same code, but only the main thread
  // produces an error report.
  Case const cases[] = {
      {"writeable over read-only", 1, false, [](MC_Stuff& s) { s.Checkout(0); },
       MC_Err_CheckoutConflict, "cannot check-out read/write already checked-out item"},
      {"any over writeable", 0, true, [](MC_Stuff& s) { s.Checkout(1); }, MC_Err_CheckoutConflict,
       "cached item already checked-out read/write"},
      {"convert without check-out", 0, false, [](MC_Stuff& s) { s.ConvertToWriteable(); },
       MC_Err_NotCheckedOut, "can" + kRsquo + "t convert to writeable when not checked out"},
      {"convert shared", 2, false, [](MC_Stuff& s) { s.ConvertToWriteable(); },
       MC_Err_CheckoutConflict, "cannot check-out read/write already checked-out item"},
  };
  for (Case const& c : cases) {
    for (bool onMain : {true, false}) {
      MC_StuffPtr const stuff = AddItem(MakeItem(1));
      for (int i = 0; i < c.initialReadOnly; ++i)
        stuff->Checkout(MC_CheckoutFlag_READ_ONLY);
      if (c.writeableFirst)
        stuff->Checkout(0);
      // Clears reports left by setup, so that only the report from the misuse is counted.
      host_test::ClearCaptured();
      int32_t code = 0;
      // Joining the thread before the checks ensures that code is written before it is read.
      auto const run = [&] { code = ThrownCode([&] { c.misuse(*stuff); }); };
      if (onMain)
        run();
      else
        std::thread(run).join();
      EXPECT_EQ(code, c.code) << c.name;
      auto const reports = host_test::ErrorReports();
      if (onMain) {
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].text, c.text);
        EXPECT_EQ(reports[0].package, 0x3A0000);
        EXPECT_EQ(reports[0].kind, 2);
      } else {
        EXPECT_TRUE(reports.empty()) << c.name;
      }
      // Drops every remaining check-out, read-only or writeable, so that nothing stays held when
      // the next item is made.
      while (stuff->GetCheckoutCount())
        stuff->Checkin(0, Zero());
    }
  }
}

TEST_F(Stuff, ConvertToWriteableTakesTheOnlyCheckoutOutOfTheIndex) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
  // With exactly one read-only check-out the conversion succeeds. The item then leaves the index,
  // and IsOnDisk is false because it was never written.
  stuff->ConvertToWriteable();
  EXPECT_TRUE(stuff->IsCheckedOutWriteable());
  EXPECT_FALSE(stuff->IsOnDisk());
  EXPECT_FALSE(Indexed(stuff));
  stuff->Checkin(0, Zero());
  EXPECT_TRUE(Indexed(stuff));
  EXPECT_FALSE(stuff->IsCheckedOutWriteable());
}

TEST_F(Stuff, PendingItemNeedsAPendingFlag) {
  // An item built with no payload starts out pending render.
  MC_StuffPtr const pending(new MC_Stuff(nullptr));
  EXPECT_TRUE(pending->IsPendingRender());
  // Without ACCEPT_PENDING or WAIT_IF_PENDING, a check-out of a pending item returns 0 and takes
  // nothing. The three successes that follow bring the count to 3.
  EXPECT_EQ(pending->Checkout(MC_CheckoutFlag_READ_ONLY), 0);
  EXPECT_EQ(pending->Checkout(MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_PENDING), 1);
  EXPECT_EQ(pending->Checkout(MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_WAIT_IF_PENDING), 1);
  // A pending item passes the in-memory requirement: its renderer will fill it.
  EXPECT_EQ(pending->Checkout(MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_PENDING |
                              MC_CheckoutFlag_MUST_BE_IN_MEMORY),
            1);
  EXPECT_EQ(pending->GetCheckoutCount(), 3u);
  // Resolving with null ends the pending state before the three matching check-ins.
  pending->SetStuffDataFromPendingRender(nullptr, Zero());
  for (int i = 0; i < 3; ++i)
    pending->Checkin(0, Zero());
}

TEST_F(Stuff, ResolvingWithAPayloadReleasesWaitersOnce) {
  MC_StuffPtr const pending = AddItem(new MC_Stuff(nullptr));
  MC_StuffDataPtr seen;
  // The waiter blocks in GetDataPtrWaitIfPending until the render is resolved on this thread.
  std::thread waiter([&] { seen = pending->GetDataPtrWaitIfPending(); });
  MC_StuffDataPtr const payload(new IntPayload(5));
  pending->SetStuffDataFromPendingRender(payload, Zero());
  waiter.join();
  EXPECT_FALSE(pending->IsPendingRender());
  EXPECT_EQ(seen, payload);
  // A second resolve is ignored, so the first payload stays.
  pending->SetStuffDataFromPendingRender(new IntPayload(6), Zero());
  EXPECT_EQ(pending->GetDataPtr(), payload);
}

TEST_F(Stuff, FailedRenderLeavesTheCacheUnlessSomeoneHoldsIt) {
  for (bool held : {false, true}) {
    MC_StuffPtr const pending = AddItem(new MC_Stuff(nullptr));
    if (held) {
      ASSERT_EQ(pending->Checkout(MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_PENDING), 1);
    }
    // Seeded with a non-null payload so that the later check, that the waiter received null, means
    // something.
    MC_StuffDataPtr seen(new IntPayload(0));
    std::thread waiter([&] { seen = pending->GetDataPtrWaitIfPending(); });
    pending->SetStuffDataFromPendingRender(nullptr, Zero());
    waiter.join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_FALSE(pending->IsPendingRender());
    // A failed render takes an unheld item out of both the bag and the index. A held item stays
    // until its holder checks in and removes it explicitly.
    EXPECT_EQ(InBag(pending), held);
    EXPECT_EQ(Indexed(pending), held);
    if (held) {
      // Still there, but no check-out takes it: it has nothing to give.
      EXPECT_EQ(pending->Checkout(MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_PENDING), 0);
      pending->Checkin(0, Zero());
      pending->RemoveFromBagAndSortDir();
    }
  }
}

TEST_F(Stuff, PurgedItemWithoutDiskFileNeedsAcceptNotInMemory) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  // Purging drops the in-memory data, and the item has no disk file. A plain read-only check-out
  // therefore returns 0 and takes nothing, while ACCEPT_NOT_IN_MEMORY lets it through.
  ASSERT_TRUE(stuff->GetData()->PurgeIfPossible());
  EXPECT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 0);
  EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
  EXPECT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_NOT_IN_MEMORY), 1);
  stuff->Checkin(0, Zero());
}

TEST_F(Stuff, RefusedWriteableCheckoutStaysFindable) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  stuff->GetData()->PurgeIfPossible();
  // A refused writeable check-out must leave the item indexed and in its directory, because it
  // never became writeable.
  EXPECT_EQ(stuff->Checkout(0), 0);
  EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
  EXPECT_TRUE(Indexed(stuff));
  EXPECT_EQ(stuff->GetSortDir(), SortDir());
}

TEST_F(Stuff, CheckinRefreshesTheLastUseTimeUnlessNoTouch) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  boost::posix_time::ptime const old(boost::gregorian::date(2001, 1, 1));
  for (int flags : {0, int(MC_CheckinFlag_NO_TOUCH)}) {
    {
      // Removes the item from the bag, back-dates its last-use time and adds it back, all while
      // holding MC_LockItAll.
      MC_LockItAll const lock;
      Bag()->RemoveStuff(stuff);
      stuff->SetLastUseTimeForTesting(old);
      Bag()->AddStuffGuts(stuff, false);
    }
    stuff->Checkin(flags, Zero()); // not checked out: the count stays 0
    EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
    // A check-in with flags 0 sets a new time. With NO_TOUCH, the back-dated time remains.
    EXPECT_EQ(stuff->GetLastUseTime() == old, flags == MC_CheckinFlag_NO_TOUCH) << flags;
  }
}

TEST_F(Stuff, CheckinRemoveAndPurgeFlags) {
  MC_StuffPtr const removed = AddItem(MakeItem(1));
  removed->Checkout(MC_CheckoutFlag_READ_ONLY);
  // REMOVE takes the item out of both the bag and the index.
  removed->Checkin(MC_CheckinFlag_REMOVE | MC_CheckinFlag_PURGE_MEMORY, Zero());
  EXPECT_FALSE(InBag(removed));
  EXPECT_FALSE(Indexed(removed));

  MC_StuffPtr const purged = AddItem(MakeItem(2));
  purged->Checkout(MC_CheckoutFlag_READ_ONLY);
  purged->Checkin(MC_CheckinFlag_PURGE_MEMORY, Zero());
  // With its data purged and no disk file, the item cannot be brought back, so purging on check-in
  // also drops it from the bag.
  EXPECT_FALSE(purged->IsInMemory());
  EXPECT_FALSE(InBag(purged)); // nothing could bring it back
}

TEST_F(Stuff, WorthWritingComparesRenderTimeWithReadBackTime) {
  using boost::posix_time::microseconds;
  using boost::posix_time::milliseconds;
  struct SizedPayload : IntPayload {
    explicit SizedPayload(uint32_t bytes) : IntPayload(0), bytes(bytes) {}
    uint32_t GetApproximateMemorySize() const override { return bytes; }
    uint32_t bytes;
  };
  struct Case {
    uint32_t bytes;
    boost::posix_time::time_duration render;
    bool worth;
  };
  // The estimate starts at 2^29 bytes per second; at least 1 ms is always assumed.
  MCp_SetThroughputEstimateForTesting();
  // Each case sits just on either side of the threshold. For 0 bytes the 1 ms floor decides. For
  // 2^29 bytes, the read-back at 2^29 bytes per second takes 1000 ms, so a render of 1000 ms is
  // not worth writing and one of 1001 ms is.
  Case const cases[] = {
      {0, microseconds(999), false},        {0, milliseconds(1), false},
      {0, milliseconds(2), true},           {1u << 29, milliseconds(1000), false},
      {1u << 29, milliseconds(1001), true}, {1u << 20, microseconds(1999), false},
      {1u << 20, microseconds(2999), true},
  };
  for (Case const& c : cases) {
    // The item's payload reports the case's byte count as its memory size.
    MC_StuffPtr const stuff(new MC_Stuff(new SizedPayload(c.bytes)));
    EXPECT_EQ(stuff->WorthWritingToDiskCache(c.render), c.worth)
        << c.bytes << " bytes in " << c.render.total_microseconds() << " us";
  }
}

} // namespace
