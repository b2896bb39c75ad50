/*
 * Tests an MC_SortDir, which groups items by GUID and keeps an order inside each group. They cover
 * searching with check-out, creating pending items, retiring superseded or dead items when a new
 * one is added, and verified removal. The SortDirectory fixture gives each test a fresh group
 * GUID. Its helpers add items to that group, read back the group's order, and run read-only
 * searches that check the found item back in, so no test leaves a check-out held. The final test
 * drives random adds and removals across 40 groups and compares the index against a vector model.
 */
#include <random>

#include <gtest/gtest.h>

#include "ModuleFixture.h"
#include "ThrownCode.h"

namespace {

using mc_test::ThrownCode;

using mc_test::IntPayload;
using mc_test::MakeItem;
using mc_test::MakeKey;
using mc_test::PayloadOf;

class SortDirectory : public mc_test::ModuleTest {
protected:
  // Items of one GUID group, added in the order given.
  std::vector<MC_StuffPtr> AddGroup(std::vector<int> const& values) {
    // Every item gets group_ before AddItem, so all of them land in the one group. The items
    // returned are the ones AddItem gives back, in the order given.
    std::vector<MC_StuffPtr> items;
    for (int v : values) {
      MC_StuffPtr const stuff = MakeItem(v);
      stuff->SetGuid(group_);
      items.push_back(AddItem(stuff));
    }
    return items;
  }
  std::vector<int> GroupValues() const {
    // Payload values are read in the index's order for group_, not in the order the items were
    // added.
    std::vector<int> values;
    for (auto const& stuff : SortDir()->GetGroup(group_))
      values.push_back(PayloadOf(*stuff)->Value());
    return values;
  }
  // The value of the item a search for `value` checks out, or -1.
  int Find(int value, int flags = MC_CheckoutFlag_READ_ONLY) {
    MC_StuffPtr found;
    int const result = SortDir()->FindAndCheckout(MakeKey(value, group_), flags, &found, nullptr);
    // Any result other than FAILED must be an exact find, because the key carries the same value
    // as the items it is meant to hit.
    if (result == MC_CheckoutResult_FAILED)
      return -1;
    EXPECT_EQ(result, MC_CheckoutResult_FOUND_EXACT);
    int const v = PayloadOf(*found)->Value();
    // The check-in drops the count back to zero, so later checks on retirement or check-out counts
    // see nothing held by a search.
    found->Checkin(0, Zero());
    return v;
  }
  // A unique GUID per fixture instance keeps each test's items apart from those of any other
  // group.
  voredod::Guid const group_ = voredod::Guid::CreateUnique();
};

// These fixed byte patterns pin the hash output, so any change to the order or arithmetic of the
// fold breaks the test.
TEST_F(SortDirectory, HashFoldsTheGuidBytesFirstToLast) {
  unsigned char ascending[16], ones[16];
  for (int i = 0; i < 16; ++i) {
    ascending[i] = static_cast<unsigned char>(i);
    ones[i] = 0xFF;
  }
  EXPECT_EQ(MCp_HashGuid(voredod::Guid::FromBytes(ascending)), 0xd22761ca754981b7ull);
  EXPECT_EQ(MCp_HashGuid(voredod::Guid::FromBytes(ones)), 0x19b5a22acb10c33full);
}

TEST_F(SortDirectory, AnItemFindsItselfAndAStrangerFindsNothing) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  MC_StuffPtr found;
  EXPECT_EQ(SortDir()->FindAndCheckout(stuff, MC_CheckoutFlag_READ_ONLY, &found, nullptr),
            MC_CheckoutResult_FOUND_EXACT);
  EXPECT_EQ(found, stuff);
  EXPECT_EQ(stuff->GetCheckoutCount(), 1u);
  found->Checkin(0, Zero());
  EXPECT_EQ(stuff->GetCheckoutCount(), 0u);

  // This item was never added, so the search fails, clears found and takes no check-out on it.
  MC_StuffPtr const stranger = MakeItem(1);
  bool onDisk = true;
  EXPECT_EQ(SortDir()->FindAndCheckout(stranger, MC_CheckoutFlag_READ_ONLY, &found, &onDisk),
            MC_CheckoutResult_FAILED);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(stranger->GetCheckoutCount(), 0u);
}

TEST_F(SortDirectory, ExactMatchesComeBeforeSatisfyingOnes) {
  AddGroup({7, 5, 3}); // none satisfies another's request in this order
  EXPECT_EQ(Find(5), 5);
  EXPECT_EQ(Find(3), 3);
  // 6 has no exact match, but 7 satisfies it. 8 has no match and nothing satisfies it, so the
  // search returns -1.
  EXPECT_EQ(Find(6), 7);
  EXPECT_EQ(Find(8), -1);
}

TEST_F(SortDirectory, GroupsKeepTheOldestFirstThenNewestToOldest) {
  AddGroup({9, 7, 5, 3});
  // Adding 9, 7, 5, 3 gives 9, 3, 5, 7: the first item stays in front and each later one is
  // inserted right after it.
  EXPECT_EQ(GroupValues(), (std::vector<int>{9, 3, 5, 7}));
  // Ties between satisfying candidates go to the group order.
  EXPECT_EQ(Find(2), 9);
}

TEST_F(SortDirectory, ASearchFindsTheSatisfyingItemInTheSecondPass) {
  AddGroup({10});
  // The exact pass finds no 50 and 10 cannot satisfy 50. For 5 the exact pass fails and the second
  // pass returns 10.
  EXPECT_EQ(Find(50), -1);
  EXPECT_EQ(Find(5), 10);
}

TEST_F(SortDirectory, AddingRetiresWhatTheNewItemSupersedes) {
  auto const old = AddGroup({3});
  auto const held = AddGroup({4});
  ASSERT_EQ(held[0]->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
  // Retiring needs no free item: the held item is retired although it is still checked out.
  auto const newer = AddGroup({5}); // 5 satisfies the requests of 3 and 4
  EXPECT_EQ(GroupValues(), (std::vector<int>{5}));
  EXPECT_FALSE(InBag(old[0]));
  EXPECT_FALSE(old[0]->IsInMemory()); // purged on its way out
  // The held item leaves bag and index but keeps its memory and its check-out.
  EXPECT_FALSE(InBag(held[0]));
  EXPECT_EQ(held[0]->GetSortDir(), nullptr);
  EXPECT_TRUE(held[0]->IsInMemory());
  EXPECT_EQ(held[0]->GetCheckoutCount(), 1u);
  // Checking in after retirement does not put the item back in the bag.
  held[0]->Checkin(0, Zero());
  EXPECT_FALSE(InBag(held[0]));
}

TEST_F(SortDirectory, AddingRetiresDeadItemsWhateverTheyMatch) {
  auto const items = AddGroup({9});
  // Dead items are retired on the next add even when the new item's request has nothing to do with
  // theirs.
  items[0]->GetData()->PurgeIfPossible(); // no memory, no disk file, not pending: dead
  AddGroup({1});                          // cannot satisfy 9's request
  EXPECT_EQ(GroupValues(), (std::vector<int>{1}));
  EXPECT_FALSE(InBag(items[0]));
}

TEST_F(SortDirectory, CreatePendingMakesANewItemForTheKey) {
  MC_StuffPtr const key = MakeKey(4, group_);
  MC_StuffPtr found;
  bool onDisk = true;
  EXPECT_EQ(SortDir()->FindAndCheckout(
                key, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING, &found, &onDisk),
            MC_CheckoutResult_CREATED_NEW_PENDING);
  ASSERT_TRUE(found);
  EXPECT_NE(found, key);
  EXPECT_FALSE(onDisk);
  EXPECT_TRUE(found->IsPendingRender());
  EXPECT_EQ(found->GetCheckoutCount(), 1u);
  EXPECT_EQ(found->GetGuid(), group_);
  // The pending item takes its key's identity whole: the index hash comes with the GUID.
  EXPECT_EQ(found->GetGuidHash(), MCp_HashGuid(group_));
  EXPECT_TRUE(InBag(found));
  EXPECT_TRUE(Indexed(found));
  // A second search finds the pending item through its find key.
  MC_StuffPtr again;
  // With ACCEPT_PENDING the search treats the pending item as an exact match and hands back the
  // same object.
  EXPECT_EQ(SortDir()->FindAndCheckout(
                key, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_PENDING, &again, nullptr),
            MC_CheckoutResult_FOUND_EXACT);
  EXPECT_EQ(again, found);
  again->Checkin(0, Zero());

  found->SetStuffDataFromPendingRender(new IntPayload(4), Zero());
  EXPECT_FALSE(found->IsPendingRender());
  // Once the data is set and the item checked in, an ordinary read-only search finds it.
  found->Checkin(0, Zero());
  EXPECT_EQ(found->GetCheckoutCount(), 0u);
  EXPECT_EQ(Find(4), 4);
}

TEST_F(SortDirectory, AWriteableCreatePendingIsHiddenFromOtherSearches) {
  MC_StuffPtr found;
  // Without READ_ONLY the new item is checked out writeable and kept out of the index until its
  // check-in.
  ASSERT_EQ(SortDir()->FindAndCheckout(MakeKey(1, group_), MC_CheckoutFlag_CREATE_PENDING, &found,
                                       nullptr),
            MC_CheckoutResult_CREATED_NEW_PENDING);
  EXPECT_TRUE(found->IsCheckedOutWriteable());
  EXPECT_FALSE(Indexed(found));
  found->SetStuffDataFromPendingRender(new IntPayload(1), Zero());
  found->Checkin(0, Zero());
  EXPECT_TRUE(Indexed(found));
}

TEST_F(SortDirectory, RemovingAnItemOutsideTheIndexOnlyCountsAChange) {
  MC_StuffPtr const stuff = MakeItem(1);
  uint64_t const before = SortDir()->GetLastChangeTime();
  // Even for an item never added, removal advances the change time by exactly one.
  SortDir()->RemoveStuff(stuff);
  EXPECT_EQ(SortDir()->GetLastChangeTime(), before + 1);
  EXPECT_EQ(stuff->GetSortDir(), nullptr);
}

TEST_F(SortDirectory, RemovalVerifiesOwnershipAndWriteability) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  boost::shared_ptr<MC_SortDir> const other(new MC_SortDir);
  // Each failed check throws MC_Err_VerificationFailed and is also recorded, so the two failures
  // show up in order below.
  EXPECT_EQ(ThrownCode([&] { other->RemoveStuff(stuff); }), MC_Err_VerificationFailed);
  // A check-out with flags 0 is writeable, which is what makes the second removal fail.
  ASSERT_EQ(stuff->Checkout(0), 1);
  EXPECT_EQ(ThrownCode([&] { SortDir()->RemoveStuff(stuff); }), MC_Err_VerificationFailed);
  stuff->Checkin(0, Zero());
  auto const verifications = host_test::Verifications();
  ASSERT_EQ(verifications.size(), 2u);
  EXPECT_EQ(verifications[0].line, 1507);
  EXPECT_EQ(verifications[0].message, "stuff not in the right sortdir");
  EXPECT_EQ(verifications[1].line, 1508);
  EXPECT_EQ(verifications[1].message, "can't remove a writeable stuff from sortdir");
  // Neither failed removal touched the index.
  EXPECT_TRUE(Indexed(stuff));
}

TEST_F(SortDirectory, ADirectoryNotOwnedBySharedPointerCannotIndex) {
  MC_SortDir plain;
  // AddStuff needs the directory to be held by a shared pointer, so a stack instance throws.
  EXPECT_THROW(plain.AddStuff(MakeItem(1)), boost::bad_weak_ptr);
}

} // namespace

namespace {

// A payload that neither matches nor supersedes anything, so the index keeps every entry.
class Inert : public mc_test::IntPayload {
public:
  // Value 0 is never compared, since the two overrides below refuse every match.
  Inert() : IntPayload(0) {}
  bool IdenticalRequest(MC_StuffData const*) const override { return false; }
  bool CanSatisfyRequest(MC_StuffData const*) const override { return false; }
};

// Many groups through a table that grows and shrinks, with removals from the front, the
// middle and the end of groups: the index always agrees with a plain model of the order.
TEST_F(SortDirectory, IndexKeepsGroupsAndTheirOrderThroughGrowthAndRemoval) {
  std::vector<voredod::Guid> guids(40);
  for (auto& g : guids)
    g = voredod::Guid::CreateUnique();
  std::vector<std::vector<MC_StuffPtr>> model(guids.size());
  // The fixed seed makes the sequence of operations the same on every run.
  std::mt19937 rng(7);
  for (int step = 0; step < 4000; ++step) {
    size_t const g = rng() % guids.size();
    auto& group = model[g];
    // The test adds whenever the group is empty, and otherwise about two times in three.
    if (group.empty() || rng() % 3 != 0) {
      MC_StuffPtr const stuff(new MC_Stuff(new Inert));
      stuff->SetGuid(guids[g]);
      SortDir()->AddStuff(stuff);
      // The model copies the index's order: the oldest first, and each newer item placed right
      // after it.
      group.insert(group.empty() ? group.end() : group.begin() + 1, stuff);
    } else {
      // The position is any index, so removals hit the front, the middle and the end.
      size_t const at = rng() % group.size();
      SortDir()->RemoveStuff(group[at]);
      group.erase(group.begin() + static_cast<long>(at));
    }
    // Comparing every group is costly, so the check runs every 97 steps and at the last step.
    if (step % 97 == 0 || step == 3999) {
      size_t total = 0;
      for (size_t i = 0; i < guids.size(); ++i) {
        ASSERT_EQ(SortDir()->GetGroup(guids[i]), model[i]) << "group " << i << " step " << step;
        total += model[i].size();
      }
      ASSERT_EQ(SortDir()->GetItemCount(), total);
    }
  }
  // Removing every modelled item must empty the directory completely.
  for (auto& group : model)
    for (auto const& stuff : group)
      SortDir()->RemoveStuff(stuff);
  EXPECT_EQ(SortDir()->GetItemCount(), 0u);
}

} // namespace
