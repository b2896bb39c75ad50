#include <thread>

#include <gtest/gtest.h>

#include <Sync.h>

#include "DiskFixture.h"
#include "ModuleFixture.h"
#include "PlantedFiles.h"

namespace {

using mc_test::IntPayload;
using mc_test::MakeItem;
using mc_test::MakeKey;

class Receipt : public mc_test::ModuleTest {};

TEST_F(Receipt, HoldsACheckoutUntilItEnds) {
  for (int flags : {0, 1, 2, 4, 8, 0x40}) {
    MC_StuffPtr const stuff = AddItem(MakeItem(1));
    int32_t const refs = stuff->GetRefCount();
    {
      MC_ScCheckout const receipt(stuff, flags);
      EXPECT_TRUE(receipt.DidCheckout()) << flags;
      EXPECT_EQ(receipt.GetResult(), MC_CheckoutResult_FOUND_EXACT);
      EXPECT_EQ(stuff->GetCheckoutCount(), 1u);
      // The receipt holds one more reference; a writeable check-out takes the item out of
      // the index, which gives one up.
      bool const writeable = !(flags & MC_CheckoutFlag_READ_ONLY);
      EXPECT_EQ(stuff->GetRefCount(), refs + 1 - (writeable ? 1 : 0)) << flags;
      EXPECT_TRUE(receipt.IsInMemory());
    }
    EXPECT_EQ(stuff->GetCheckoutCount(), 0u) << flags;
    EXPECT_EQ(stuff->GetRefCount(), refs);
  }
}

TEST_F(Receipt, AMissWithoutCreatePendingHoldsNothing) {
  MC_ScCheckout receipt;
  EXPECT_EQ(receipt.FindAndCheckout(MakeItem(1), MC_CheckoutFlag_READ_ONLY),
            MC_CheckoutResult_FAILED);
  EXPECT_FALSE(receipt.DidCheckout());
  EXPECT_EQ(receipt.GetStuff(), nullptr);
}

TEST_F(Receipt, AnAbandonedPendingItemIsResolvedAsFailed) {
  MC_StuffPtr created;
  MC_StuffDataPtr seenByWaiter(new IntPayload(0));
  std::thread waiter;
  {
    MC_ScCheckout receipt;
    ASSERT_EQ(receipt.FindAndCheckout(MakeItem(1),
                                      MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING),
              MC_CheckoutResult_CREATED_NEW_PENDING);
    EXPECT_TRUE(receipt.DidCreateNewPending());
    EXPECT_TRUE(receipt.IsPendingRender());
    created = receipt.GetStuffPtr();
    waiter = std::thread([&] { seenByWaiter = created->GetDataPtrWaitIfPending(); });
  }
  waiter.join();
  EXPECT_EQ(seenByWaiter, nullptr);
  EXPECT_FALSE(created->IsPendingRender());
  EXPECT_EQ(created->GetCheckoutCount(), 0u);
  EXPECT_FALSE(InBag(created));
  EXPECT_FALSE(Indexed(created));
}

TEST_F(Receipt, ReleaseHandsTheCheckoutToTheCaller) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  MC_StuffPtr released;
  {
    MC_ScCheckout receipt(stuff, MC_CheckoutFlag_READ_ONLY);
    released = receipt.Release();
    EXPECT_FALSE(receipt.DidCheckout());
    EXPECT_EQ(receipt.GetStuff(), stuff.get()); // keeps the item, not the check-out
  }
  EXPECT_EQ(stuff->GetCheckoutCount(), 1u);
  released->Checkin(0, Zero());
  EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
}

TEST_F(Receipt, SwapMovesTheCheckoutAndItsCheckinFlags) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  MC_ScCheckout empty;
  {
    MC_ScCheckout holding(stuff, MC_CheckoutFlag_READ_ONLY);
    holding.SetCheckinFlags(MC_CheckinFlag_REMOVE);
    holding.Swap(empty);
    EXPECT_FALSE(holding.DidCheckout());
    EXPECT_EQ(empty.GetCheckinFlags(), MC_CheckinFlag_REMOVE);
  }
  EXPECT_EQ(stuff->GetCheckoutCount(), 1u);
  empty.Checkin();
  EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
  EXPECT_FALSE(InBag(stuff)); // the stored REMOVE flag travelled with the check-out
}

TEST_F(Receipt, CheckinWithRemoveTakesTheItemOut) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  MC_ScCheckout receipt(stuff, MC_CheckoutFlag_READ_ONLY);
  receipt.Checkin(MC_CheckinFlag_REMOVE, Zero());
  EXPECT_FALSE(receipt.DidCheckout());
  EXPECT_EQ(receipt.GetStuff(), nullptr);
  EXPECT_FALSE(InBag(stuff));
  EXPECT_FALSE(Indexed(stuff));
}

TEST_F(Receipt, ANewCheckoutChecksTheHeldOneInFirst) {
  MC_StuffPtr const a = AddItem(MakeItem(1));
  MC_StuffPtr const b = AddItem(MakeItem(2));
  MC_ScCheckout receipt(a, MC_CheckoutFlag_READ_ONLY);
  receipt.Checkout(b, MC_CheckoutFlag_READ_ONLY);
  EXPECT_EQ(a->GetCheckoutCount(), 0u);
  EXPECT_EQ(b->GetCheckoutCount(), 1u);
}

TEST_F(Receipt, AddToBagAndCheckoutIsOneStep) {
  MC_StuffPtr const stuff = MakeItem(1);
  MC_ScCheckout receipt;
  EXPECT_EQ(receipt.AddToBagAndSortDirAndCheckout(stuff, Bag(), Zero(), MC_CheckoutFlag_READ_ONLY),
            1);
  EXPECT_TRUE(InBag(stuff));
  EXPECT_TRUE(Indexed(stuff));
  EXPECT_EQ(stuff->GetCheckoutCount(), 1u);
}

// How a find-and-checkout was served: each way a host can be answered, on real files.
class ReceiptServed : public mc_test::DiskTest {
protected:
  static constexpr int kFind =
      MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING | MC_CheckoutFlag_WAIT_IF_PENDING;
  static constexpr uint32_t kSize = 4096;
};

TEST_F(ReceiptServed, SaysWhetherFromMemoryOrReadBackFromDisk) {
  MC_StuffPtr const stuff = Written(1, kSize);
  MC_StuffPtr const key = mc_test::BytesKey(stuff->GetGuid(), 1, kSize);
  {
    MC_ScCheckout receipt;
    ASSERT_EQ(receipt.FindAndCheckout(key, kFind), MC_CheckoutResult_FOUND_EXACT);
    EXPECT_EQ(receipt.GetServed(), MC_Served_FromMemory);
  }
  ASSERT_TRUE(stuff->FreeUpAsMuchAsPossible(true));
  {
    MC_ScCheckout receipt;
    ASSERT_EQ(receipt.FindAndCheckout(key, kFind), MC_CheckoutResult_FOUND_EXACT);
    EXPECT_EQ(receipt.GetServed(), MC_Served_ReadBackFromDisk);
    EXPECT_TRUE(receipt.IsInMemory());
    receipt.Checkin();
    EXPECT_EQ(receipt.GetServed(), MC_Served_None); // nothing held any more
  }
  // Accepted on disk, then loaded by the holder: that too was a read-back.
  ASSERT_TRUE(stuff->FreeUpAsMuchAsPossible(true));
  MC_ScCheckout receipt;
  ASSERT_EQ(
      receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_ON_DISK),
      MC_CheckoutResult_FOUND_EXACT);
  EXPECT_EQ(receipt.GetServed(), MC_Served_FromMemory);
  receipt.EnsureInMemory();
  EXPECT_EQ(receipt.GetServed(), MC_Served_ReadBackFromDisk);
}

TEST_F(ReceiptServed, SaysWhetherItRendersOrWaitedForAnotherThreadsRender) {
  MC_ResetStatistics();
  voredod::Guid const guid = voredod::Guid::CreateUnique();
  MC_ScCheckout renderer;
  ASSERT_EQ(renderer.FindAndCheckout(mc_test::BytesKey(guid, 2, kSize), kFind),
            MC_CheckoutResult_CREATED_NEW_PENDING);
  EXPECT_EQ(renderer.GetServed(), MC_Served_NewPending);

  voredod::Gate waiterStarted;
  MC_CheckoutServed waiterServed = MC_Served_None;
  std::thread waiter([&] {
    waiterStarted.Open();
    MC_ScCheckout receipt;
    receipt.FindAndCheckout(mc_test::BytesKey(guid, 2, kSize), kFind);
    waiterServed = receipt.GetServed();
  });
  waiterStarted.PassThrough(-1);
  // The waiter counts its wait before it blocks on the render; resolve only after that,
  // so that it cannot find the item finished instead.
  while (MC_GetStatistics().lookups_waited == 0)
    std::this_thread::yield();
  renderer.GetStuff()->SetStuffDataFromPendingRender(new mc_test::BytesPayload(2, kSize), Zero());
  waiter.join();
  EXPECT_EQ(waiterServed, MC_Served_AfterWaitingForRender);

  MC_ScCheckout missed;
  EXPECT_EQ(missed.FindAndCheckout(mc_test::BytesKey(guid, 3, kSize), MC_CheckoutFlag_READ_ONLY),
            MC_CheckoutResult_FAILED);
  EXPECT_EQ(missed.GetServed(), MC_Served_None);
}

} // namespace
