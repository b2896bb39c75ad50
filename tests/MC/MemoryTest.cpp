#include <gtest/gtest.h>

#include "ModuleFixture.h"
#include "ThrownCode.h"

namespace {

using mc_test::ThrownCode;

using mc_test::IntPayload;
using mc_test::MakeItem;
using mc_test::MemoryMeter;

class Reclamation : public mc_test::ModuleTest {
protected:
  // n metered items, all in memory, none on disk, oldest first.
  std::vector<MC_StuffPtr> AddMetered(int n) {
    std::vector<MC_StuffPtr> items;
    for (int i = 0; i < n; ++i)
      items.push_back(AddItem(MakeItem(i, /*metered=*/true)));
    MemoryMeter::Publish();
    return items;
  }
  static std::string PurgeStats() {
    for (auto const& line : host_test::Logs())
      if (line.context == "PURGE_STATS")
        return line.message;
    return "(none)";
  }
};

TEST_F(Reclamation, SizesCountPayloadsInMemory) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  unsigned long long inMemory = 1, onDisk = 1;
  Bag()->GetCacheSizesInBytes(inMemory, onDisk);
  EXPECT_EQ(inMemory, IntPayload::kBytes);
  EXPECT_EQ(onDisk, 0u);
  stuff->GetData()->PurgeIfPossible();
  Bag()->GetCacheSizesInBytes(inMemory, onDisk);
  EXPECT_EQ(inMemory, 0u);
}

TEST_F(Reclamation, FreeUpSomeMemoryStopsOnceEnoughHasFallen) {
  AddMetered(10);
  // Three 1024-byte items exceed 2500 bytes: the first pass (disk copies only) walks all
  // ten and frees nothing, the second drops the three least recently used.
  EXPECT_EQ(Bag()->FreeUpSomeMemory(2500), 2);
  EXPECT_EQ(PurgeStats(), "numFreed:3, numWalked:13, Total: 7");
  EXPECT_EQ(Bag()->GetItemCount(), 7u);
  auto const left = Bag()->GetItems();
  EXPECT_EQ(mc_test::PayloadOf(*left.front())->Value(), 3);
}

TEST_F(Reclamation, FreeUpSomeMemoryResults) {
  struct Case {
    int items;
    unsigned long long amount;
    int32_t result;
  };
  Case const cases[] = {
      {0, 0, 0},    // nothing to free: the figure does not fall
      {2, 0, 2},    // any fall is above 0
      {2, 4096, 1}, // fell, but not by more than asked
      {4, 4096, 1}, // exactly the amount is not more than it
      {5, 4096, 2},
  };
  for (Case const& c : cases) {
    Bag()->ClearBagAndSortDir();
    MemoryMeter::Bytes() = 0;
    AddMetered(c.items);
    EXPECT_EQ(Bag()->FreeUpSomeMemory(c.amount), c.result) << c.items << " " << c.amount;
  }
}

TEST_F(Reclamation, FreeUpSomeMemoryInsideTheModuleLockDoesNothing) {
  AddMetered(3);
  {
    MC_LockItAll const lock;
    EXPECT_EQ(Bag()->FreeUpSomeMemory(1), 0);
  }
  EXPECT_EQ(Bag()->GetItemCount(), 3u);
  EXPECT_EQ(PurgeStats(), "(none)");
}

TEST_F(Reclamation, AnUnreadableMemoryFigureIsThrown) {
  AddMetered(1);
  host_test::SetMemoryStatError(-108);
  EXPECT_EQ(ThrownCode([] { Bag()->FreeUpSomeMemory(1); }), -108);
  host_test::SetMemoryStatError(0);
  MC_LockItAll const lock; // the lock was released: this does not deadlock
}

TEST_F(Reclamation, PurgeAllLeavesCheckedOutItemsAlone) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  {
    MC_ScCheckout const receipt(stuff, MC_CheckoutFlag_READ_ONLY);
    EXPECT_EQ(stuff->GetRefCount(), 4);
    Bag()->PurgeAllMemoryCaches();
    EXPECT_TRUE(stuff->IsInMemory());
    EXPECT_EQ(stuff->GetRefCount(), 4);
    EXPECT_FALSE(stuff->FreeUpAsMuchAsPossible(true));
  }
  EXPECT_EQ(stuff->GetRefCount(), 3);
  Bag()->PurgeAllMemoryCaches();
  EXPECT_FALSE(stuff->IsInMemory());
  EXPECT_EQ(stuff->GetRefCount(), 1); // nothing could bring it back: it left the cache
}

TEST_F(Reclamation, APurgedPendingItemStays) {
  MC_StuffPtr const pending = AddItem(new MC_Stuff(nullptr));
  EXPECT_FALSE(pending->FreeUpAsMuchAsPossible(true));
  EXPECT_TRUE(InBag(pending));
  pending->SetStuffDataFromPendingRender(new IntPayload(1), Zero());
}

TEST_F(Reclamation, ABusyItemIsNotPurged) {
  MC_StuffPtr const stuff = AddItem(MakeItem(1));
  stuff->BusyState() = MC_Stuff::kWritingToDisk;
  EXPECT_FALSE(stuff->FreeUpAsMuchAsPossible(true));
  EXPECT_FALSE(stuff->PurgeIfPossiblePrivate());
  EXPECT_TRUE(stuff->IsInMemory());
  stuff->BusyState() = MC_Stuff::kIdle;
  EXPECT_TRUE(stuff->PurgeIfPossiblePrivate());
}

TEST_F(Reclamation, ClearingEmptiesBagAndIndexButKeepsCheckedOutItems) {
  MC_StuffPtr const held = AddItem(MakeItem(1));
  AddItem(MakeItem(2));
  MC_ScCheckout const receipt(held, MC_CheckoutFlag_READ_ONLY);
  Bag()->ClearBagAndSortDir();
  EXPECT_EQ(Bag()->GetItemCount(), 1u);
  EXPECT_EQ(SortDir()->GetItemCount(), 1u);
}

} // namespace
