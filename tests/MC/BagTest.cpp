/*
 * Tests how the bag keeps its items and stays in step with the sort directory: the references the
 * bag and the index each hold, the verification failures on adding twice or removing a foreign
 * item, the last-use order with ties, the move to the recent end on check-in, and items leaving a
 * destroyed bag or a failed indexing. BagValues reads payload values front to back, least recently
 * used first; AddAtTimes builds the list with chosen times.
 */
#include <gtest/gtest.h>

#include "ModuleFixture.h"
#include "ThrownCode.h"

namespace {

using mc_test::ThrownCode;

using boost::posix_time::ptime;
using mc_test::MakeItem;
using mc_test::PayloadOf;

class BagTest : public mc_test::ModuleTest {
protected:
  static std::vector<int> BagValues() {
    std::vector<int> values;
    for (auto const& stuff : Bag()->GetItems())
      values.push_back(PayloadOf(*stuff)->Value());
    return values;
  }
  // Adds items with the given last-use times (seconds past a fixed time), in that order.
  static void AddAtTimes(std::vector<std::pair<int, int>> const& valueAndSecond) {
    ptime const base(boost::gregorian::date(2020, 1, 1));
    // One MC_LockItAll covers the whole loop, so every AddStuffGuts call runs with the lock
    // already held.
    MC_LockItAll const lock;
    for (auto const& [value, second] : valueAndSecond) {
      MC_StuffPtr const stuff = MakeItem(value);
      stuff->SetLastUseTimeForTesting(base + boost::posix_time::seconds(second));
      Bag()->AddStuffGuts(stuff, false);
    }
  }
};

TEST_F(BagTest, BagAndIndexEachHoldOneReference) {
  MC_StuffPtr const stuff = MakeItem(1);
  EXPECT_EQ(stuff->GetRefCount(), 1);
  AddItem(stuff);
  // The count is 3: the test's own pointer, plus one each for the bag and the index; the check-out
  // below adds a fourth.
  EXPECT_EQ(stuff->GetRefCount(), 3);
  {
    MC_ScCheckout const receipt(stuff, MC_CheckoutFlag_READ_ONLY);
    EXPECT_EQ(stuff->GetRefCount(), 4);
    stuff->RemoveFromBagAndSortDir(); // checked out: no effect
    EXPECT_EQ(stuff->GetRefCount(), 4);
    EXPECT_TRUE(InBag(stuff));
  }
  EXPECT_EQ(stuff->GetRefCount(), 3);
  stuff->RemoveFromBagAndSortDir();
  EXPECT_EQ(stuff->GetRefCount(), 1);
  EXPECT_FALSE(InBag(stuff));
  EXPECT_FALSE(Indexed(stuff));
}

TEST_F(BagTest, AddingTwiceOrRemovingAStrangerFailsVerification) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  // The second add is refused, so the count stays at 1.
  EXPECT_EQ(ThrownCode([&] { Bag()->AddStuff(stuff); }), MC_Err_VerificationFailed);
  EXPECT_EQ(Bag()->GetItemCount(), 1u);
  MC_StuffPtr const stranger = MakeItem(2);
  EXPECT_EQ(ThrownCode([&] { Bag()->RemoveStuff(stranger); }), MC_Err_VerificationFailed);
  auto const verifications = host_test::Verifications();
  ASSERT_EQ(verifications.size(), 2u);
  EXPECT_EQ(verifications[0].line, 442);
  EXPECT_EQ(verifications[0].message, "stuff already in a bag");
  EXPECT_EQ(verifications[1].line, 483);
  EXPECT_EQ(verifications[1].message, "stuff not in the right bag");
}

TEST_F(BagTest, KeepsLastUseOrderWithEqualTimesInInsertionOrder) {
  // Out of order and with ties: the list sorts by time, ties stay in insertion order.
  AddAtTimes({{1, 10}, {2, 5}, {3, 10}, {4, 20}, {5, 5}, {6, 0}});
  // Traced: 6 at 0, then 2 and 5 at 5 in the order added, then 1 and 3 at 10, then 4 at 20.
  EXPECT_EQ(BagValues(), (std::vector<int>{6, 2, 5, 1, 3, 4}));
}

TEST_F(BagTest, CheckinMovesTheItemToTheMostRecentEnd) {
  AddAtTimes({{1, 0}, {2, 1}, {3, 2}});
  MC_StuffPtr const first = Bag()->GetItems().front();
  first->Checkout(MC_CheckoutFlag_READ_ONLY);
  // A NO_TOUCH check-in leaves the order as it was; the plain check-in below moves item 1 to the
  // end.
  first->Checkin(MC_CheckinFlag_NO_TOUCH, Zero());
  EXPECT_EQ(BagValues(), (std::vector<int>{1, 2, 3}));
  first->Checkout(MC_CheckoutFlag_READ_ONLY);
  first->Checkin(0, Zero());
  EXPECT_EQ(BagValues(), (std::vector<int>{2, 3, 1}));
}

TEST_F(BagTest, AnItemOfADestroyedBagMayJoinANewOne) {
  MC_StuffPtr const stuff = MakeItem(1);
  {
    boost::shared_ptr<MC_Bag> const old(new MC_Bag);
    old->AddStuff(stuff);
  }
  // The destroyed bag cleared the item's bag pointer, so the add below passes verification.
  EXPECT_EQ(stuff->GetBag(), nullptr);
  Bag()->AddStuff(stuff);
  EXPECT_TRUE(InBag(stuff));
  EXPECT_TRUE(host_test::Verifications().empty());
  Bag()->RemoveStuff(stuff);
}

TEST_F(BagTest, AFailedIndexingTakesTheItemBackOutOfTheBag) {
  MC_StuffPtr const stuff = MakeItem(1);
  MC_Death(); // no global sort directory any more... but a bag of our own
  boost::shared_ptr<MC_Bag> const bag(new MC_Bag);
  MC_Birth(false);
  // An item already indexed elsewhere cannot be added: the bag keeps nothing.
  stuff->AddToBagAndSortDir(Bag(), Zero());
  // The item is already indexed by the first call, so the second add fails, and the new bag is
  // left empty.
  EXPECT_EQ(ThrownCode([&] { stuff->AddToBagAndSortDir(bag, Zero()); }), MC_Err_VerificationFailed);
  EXPECT_EQ(bag->GetItemCount(), 0u);
  stuff->RemoveFromBagAndSortDir();
}

} // namespace
