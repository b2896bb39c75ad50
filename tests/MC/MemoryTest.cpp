#include <MC_DiskTier.h>
#include <MC_ModuleLock.h>
#include <functional>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <Files.h>
#include <Strings.h>

#include "ModuleFixture.h"
#include "TempDir.h"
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
      {5, 4096, 1}, // and it is enough: the fifth item stays
      {5, 3500, 2},
  };
  for (Case const& c : cases) {
    Bag()->ClearBagAndSortDir();
    MemoryMeter::Bytes() = 0;
    AddMetered(c.items);
    EXPECT_EQ(Bag()->FreeUpSomeMemory(c.amount), c.result) << c.items << " " << c.amount;
  }
}

// The host's memory figure as a function of the number of payloads purged so far. The
// allocator decides when freed blocks show in it: at once, late and in bulk, or never.
using Figure = std::function<int64_t(int purges)>;

class FigurePayload : public IntPayload {
public:
  FigurePayload(int value, Figure const& figure, int& purges)
      : IntPayload(value), figure_(figure), purges_(purges) {}
  bool PurgeIfPossible() override {
    if (!IntPayload::PurgeIfPossible())
      return false;
    host_test::SetMemoryStat(figure_(++purges_));
    return true;
  }

private:
  Figure const& figure_;
  int& purges_;
};

TEST_F(Reclamation, FreeUpSomeMemoryCountsThePayloadsItFrees) {
  constexpr int64_t kStart = 1 << 30;
  constexpr int64_t kItem = IntPayload::kBytes;
  Figure const atOnce = [](int n) { return kStart - n * kItem; };
  Figure const late = [](int n) { return n < 2 ? kStart : kStart - 6 * kItem; };
  Figure const never = [](int) { return kStart; };
  Figure const rising = [](int n) { return kStart + n * 4 * kItem; }; // others allocate
  struct Case {
    char const* what;
    Figure const& figure;
    unsigned long long amount;
    int purged;  // of the four items with a disk copy
    int removed; // of the four that exist in memory alone
    int32_t result;
  };
  Case const cases[] = {
      {"at once", atOnce, 5 * kItem / 2, 3, 0, 2},
      {"late", late, 5 * kItem / 2, 2, 0, 2}, // the figure's fall of six items ends it
      {"never", never, 5 * kItem / 2, 3, 0, 2},
      {"rising", rising, 5 * kItem / 2, 3, 0, 2},
      {"never, more than the disk copies", never, 11 * kItem / 2, 4, 2, 2},
      {"never, more than everything", never, 100 * kItem, 4, 4, 1},
      {"never, zero", never, 0, 1, 0, 2},
  };
  mc_test::TempDir const dir;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Oldest first: a disk copy, a memory-only item, a disk copy, ...
    int purges = 0;
    host_test::SetMemoryStat(kStart);
    std::vector<MC_StuffPtr> onDisk, memoryOnly;
    for (int i = 0; i < 8; ++i) {
      MC_StuffPtr const stuff = AddItem(new MC_Stuff(new FigurePayload(i, c.figure, purges)));
      if (i % 2 == 0) {
        auto const file = boost::make_shared<voredod::File>(
            voredod::UTF8to16((dir / ("item" + std::to_string(i))).string()));
        file->Create();
        MCp_ScLock const lock;
        ASSERT_TRUE(MCp_DiskCache::AttachFileGuts(*stuff, file, 1, Bag(), lock));
      }
      (i % 2 == 0 ? onDisk : memoryOnly).push_back(stuff);
    }
    unsigned long long before = 0, after = 0, unused = 0;
    Bag()->GetCacheSizesInBytes(before, unused);

    EXPECT_EQ(Bag()->FreeUpSomeMemory(c.amount), c.result);
    int purged = 0, removed = 0;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(InBag(onDisk[i]));
      purged += !onDisk[i]->IsInMemory();
      removed += !InBag(memoryOnly[i]);
      // Least recently used first, in both passes.
      EXPECT_EQ(!onDisk[i]->IsInMemory(), int(i) < c.purged) << i;
      EXPECT_EQ(!InBag(memoryOnly[i]), int(i) < c.removed) << i;
    }
    EXPECT_EQ(purged, c.purged);
    EXPECT_EQ(removed, c.removed);
    Bag()->GetCacheSizesInBytes(after, unused);
    EXPECT_EQ(before - after, static_cast<unsigned long long>((c.purged + c.removed) * kItem));
    Bag()->ClearBagAndSortDir();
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
