// Reading a payload back from disk happens without the module lock: other threads' hits go
// on meanwhile, threads that want the item being read wait for that one read and share its
// result, and a read that fails lets them go on as after any failed read.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "DiskFixture.h"
#include "PlantedFiles.h"

namespace {

using mc_test::BytesKey;
using mc_test::BytesOf;
using mc_test::BytesPayload;

constexpr auto kBound = std::chrono::seconds(60); // a fault fails the test instead of hanging it

// A Bytes payload whose Read waits at a gate the test opens, and then fails if told to.
class GatedRead : public BytesPayload {
public:
  using BytesPayload::BytesPayload;
  void Read(voredod::IByteStream& in) override {
    if (!entered_once.exchange(true))
      entered.set_value();
    if (opened.wait_for(kBound) != std::future_status::ready)
      throw int32_t(-1);
    if (fail) {
      ++reads;
      throw int32_t(kErrShort);
    }
    BytesPayload::Read(in);
    if (after_read)
      after_read();
  }
  void Open() { gate.set_value(); }

  std::function<void()> after_read; // on the reading thread, once the bytes are in

  std::atomic<bool> entered_once{false};
  std::promise<void> entered;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> fail{false};
};

class ReadBack : public mc_test::DiskTest {
protected:
  static constexpr uint32_t kSize = 300000;

  void SetUp() override {
    DiskTest::SetUp();
    DrainDiskJobs(); // the start-up scan
    guid_ = voredod::Guid::CreateUnique();
  }
  // An item whose only copy is its disk file, read back through `payload`.
  MC_StuffPtr OnDiskOnly(boost::intrusive_ptr<GatedRead> const& payload) {
    MC_StuffPtr const stuff(new MC_Stuff(payload));
    stuff->SetGuid(guid_);
    stuff->AddToBagAndSortDir(Bag(), Zero());
    WriteNow(stuff);
    EXPECT_TRUE(stuff->IsOnDisk());
    EXPECT_TRUE(stuff->FreeUpAsMuchAsPossible(true));
    return stuff;
  }
  // A search for the gated item's request on another thread; its result and whether the
  // payload it got holds the expected bytes.
  std::future<std::pair<int, bool>> SearchOnAnotherThread(int flags, uint32_t id = 1) {
    return std::async(std::launch::async, [this, flags, id] {
      MC_ScCheckout receipt;
      int const result = receipt.FindAndCheckout(BytesKey(guid_, id, kSize), flags);
      bool const bytes = receipt.DidCheckout() && BytesOf(receipt.GetStuff()) &&
                         BytesOf(receipt.GetStuff())->HoldsExpectedBytes();
      return std::make_pair(result, bytes);
    });
  }
  static void WaitForEntry(GatedRead& payload) {
    ASSERT_EQ(payload.entered.get_future().wait_for(kBound), std::future_status::ready)
        << "the read never started";
  }
  // Waits until `n` check-outs wait for another thread's read.
  static bool WaitersReach(uint64_t n) {
    auto const deadline = std::chrono::steady_clock::now() + kBound;
    while (MC_GetStatistics().disk_read_waits < n) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The body of ASearchThatLetGoOfTheLockSeesARenderEnteredMeanwhile for one case.
  void SearchMeetsARenderEnteredDuringARead(int flags, uint32_t level, bool waits);

  voredod::Guid guid_;
};

// While one thread reads an item back, another completes a hit on another item: the read
// does not hold the module lock.
TEST_F(ReadBack, AHitOnAnotherItemCompletesWhileAnItemIsReadBack) {
  boost::intrusive_ptr<GatedRead> const gated(new GatedRead(1, kSize));
  MC_StuffPtr const read = OnDiskOnly(gated);
  MC_StuffPtr const other = AddBytes(2, 1000);
  auto const reader = SearchOnAnotherThread(MC_CheckoutFlag_READ_ONLY);
  WaitForEntry(*gated);

  auto hit = std::async(std::launch::async, [&other] {
    MC_ScCheckout receipt(other, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_MUST_BE_IN_MEMORY);
    return receipt.DidCheckout();
  });
  bool const hitDuringRead = hit.wait_for(kBound) == std::future_status::ready;
  gated->Open();
  EXPECT_TRUE(hitDuringRead) << "the hit waited for the read";
  EXPECT_TRUE(hit.get());
  EXPECT_EQ(reader.wait_for(kBound), std::future_status::ready);
}

// Threads that want the item being read wait for that read and get its payload: the file
// is read once. The second thread comes by a search or through its receipt.
TEST_F(ReadBack, ThreadsWantingAnItemBeingReadShareTheOneRead) {
  boost::intrusive_ptr<GatedRead> const gated(new GatedRead(1, kSize));
  MC_StuffPtr const stuff = OnDiskOnly(gated);
  uint64_t const waitsBefore = MC_GetStatistics().disk_read_waits;
  auto first = SearchOnAnotherThread(MC_CheckoutFlag_READ_ONLY);
  WaitForEntry(*gated);
  auto second = SearchOnAnotherThread(MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING);
  auto third = std::async(std::launch::async, [&stuff] {
    MC_ScCheckout receipt(stuff, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_ON_DISK);
    receipt.EnsureInMemory();
    return receipt.DidCheckout() && BytesOf(stuff.get())->HoldsExpectedBytes();
  });
  ASSERT_TRUE(WaitersReach(waitsBefore + 2));
  gated->Open();
  for (auto* search : {&first, &second}) {
    ASSERT_EQ(search->wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(search->get(), std::make_pair(int(MC_CheckoutResult_FOUND_EXACT), true));
  }
  EXPECT_TRUE(third.get());
  EXPECT_EQ(gated->reads.load(), 1);
  EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
  EXPECT_EQ(stuff->BusyState().load(), MC_Stuff::kIdle);
}

// A search that waited for another thread's read decides again with the item as it is
// then. The reader here takes the item writeable before the search gets the lock back (it
// keeps the module lock from the end of its read): the item has left the index, and the
// search goes on without it instead of failing with a conflict.
TEST_F(ReadBack, ASearchThatWaitedGoesOnWithoutAnItemTakenWriteableMeanwhile) {
  boost::intrusive_ptr<GatedRead> const gated(new GatedRead(1, kSize));
  MC_StuffPtr const stuff = OnDiskOnly(gated);
  std::unique_ptr<MC_LockItAll> keep;
  gated->after_read = [&keep] { keep = std::make_unique<MC_LockItAll>(); };
  std::promise<void> searchDone;
  uint64_t const waitsBefore = MC_GetStatistics().disk_read_waits;
  auto reader = std::async(std::launch::async, [&] {
    MC_ScCheckout receipt(stuff, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_ON_DISK);
    receipt.EnsureInMemory();
    receipt.GetStuff()->ConvertToWriteable();
    bool const writeable = stuff->IsCheckedOutWriteable();
    keep.reset(); // the waiting search decides now
    searchDone.get_future().wait_for(kBound);
    return writeable;
  });
  WaitForEntry(*gated);
  auto search = SearchOnAnotherThread(MC_CheckoutFlag_READ_ONLY);
  ASSERT_TRUE(WaitersReach(waitsBefore + 1));
  gated->Open();
  ASSERT_EQ(search.wait_for(kBound), std::future_status::ready);
  searchDone.set_value();
  EXPECT_TRUE(reader.get());
  EXPECT_EQ(search.get(), std::make_pair(int(MC_CheckoutResult_FAILED), false));
  EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
}

void ReadBack::SearchMeetsARenderEnteredDuringARead(int flags, uint32_t level, bool waits) {
  guid_ = voredod::Guid::CreateUnique();
  MC_StuffPtr const other(new MC_Stuff(new BytesPayload(99, kSize)));
  other->SetGuid(guid_);
  other->AddToBagAndSortDir(Bag(), Zero());
  boost::intrusive_ptr<GatedRead> const gated(new GatedRead(1, kSize, true, 3));
  MC_StuffPtr const read = OnDiskOnly(gated);
  gated->fail = true;
  uint64_t const waitsBefore = MC_GetStatistics().disk_read_waits;
  uint64_t const pendingBefore = MC_GetStatistics().lookups_created_pending;
  auto const search = [this](uint32_t wanted, int searchFlags) {
    return std::async(std::launch::async, [this, wanted, searchFlags] {
      MC_ScCheckout receipt;
      int const result = receipt.FindAndCheckout(BytesKey(guid_, 1, kSize, wanted), searchFlags);
      return std::make_pair(result, receipt.GetStuffPtr());
    });
  };
  // The reader asks for the level read; the search for level 1 then waits for its read.
  auto reader = search(waits ? 3 : 1, waits ? int(MC_CheckoutFlag_READ_ONLY) : flags);
  WaitForEntry(*gated);
  auto waiter = waits ? search(1, flags) : std::future<std::pair<int, MC_StuffPtr>>();
  if (waits) {
    ASSERT_TRUE(WaitersReach(waitsBefore + 1));
  }
  MC_StuffPtr const render(new MC_Stuff(new BytesPayload(1, kSize, true, level)));
  render->SetGuid(guid_);
  render->AddToBagAndSortDir(Bag(), Zero());
  gated->Open();

  auto& asking = waits ? waiter : reader;
  ASSERT_EQ(asking.wait_for(kBound), std::future_status::ready);
  auto const [result, found] = asking.get();
  EXPECT_EQ(result, MC_CheckoutResult_FOUND_EXACT);
  EXPECT_EQ(found, render) << "the render entered during the read was passed over";
  EXPECT_EQ(MC_GetStatistics().lookups_created_pending, pendingBefore);
  EXPECT_TRUE(render->GetBag() == Bag() && render->GetSortDir()) << "the render was retired";
  if (waits) {
    ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(reader.get().first, MC_CheckoutResult_FAILED);
  }
  EXPECT_EQ(read->GetCheckoutCount(), 0u);
}

// A search that let go of the lock sees every entry made meanwhile. New entries go right
// after the group's first, before the item the search was reading: here the group's first is
// another frame of the GUID, the item read is a higher level of the request (its only copy
// on disk, and its read fails), and during the read a render that answers the request
// arrives, identical or of a higher level (below the one read, so it does not retire it). The
// read is the search's own or another thread's that it waits for. The search finds the
// render: it neither has the request rendered again nor retires the render.
TEST_F(ReadBack, ASearchThatLetGoOfTheLockSeesARenderEnteredMeanwhile) {
  struct Case {
    char const* what;
    uint32_t level; // of the render entered during the read; the request is level 1
    bool waits;     // for another thread's read
  };
  // Read-only with create pending, and with each flag that changes what a search takes.
  for (int const flags : {0x11, 0x15, 0x31, 0x51}) {
    for (Case const c : {Case{"identical, own read", 1, false}, Case{"identical, waited", 1, true},
                         Case{"higher, own read", 2, false}, Case{"higher, waited", 2, true}}) {
      // Accepting an item not in memory, a search that waited takes the item whose read
      // failed, as after any failed read.
      if (c.waits && (flags & MC_CheckoutFlag_ACCEPT_NOT_IN_MEMORY))
        continue;
      SCOPED_TRACE(testing::Message() << c.what << ", flags 0x" << std::hex << flags);
      SearchMeetsARenderEnteredDuringARead(flags, c.level, c.waits);
    }
  }
}

// A read that fails while others wait for it deletes the file; the waiters then go on as
// after any failed read: the item is no longer on disk, and a search that may create does.
TEST_F(ReadBack, AFailedReadLetsItsWaitersGoOn) {
  boost::intrusive_ptr<GatedRead> const gated(new GatedRead(1, kSize));
  MC_StuffPtr const stuff = OnDiskOnly(gated);
  voredod::File const file = stuff->GetDiskCacheFile();
  gated->fail = true;
  uint64_t const waitsBefore = MC_GetStatistics().disk_read_waits;
  auto first = SearchOnAnotherThread(MC_CheckoutFlag_READ_ONLY);
  WaitForEntry(*gated);
  auto second = std::async(std::launch::async, [this] {
    MC_ScCheckout receipt;
    int const result = receipt.FindAndCheckout(
        BytesKey(guid_, 1, kSize), MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING);
    if (result == MC_CheckoutResult_CREATED_NEW_PENDING)
      receipt.GetStuff()->SetStuffDataFromPendingRender(new BytesPayload(1, kSize), Zero());
    return result;
  });
  ASSERT_TRUE(WaitersReach(waitsBefore + 1));
  gated->Open();
  EXPECT_EQ(first.get().first, MC_CheckoutResult_FAILED);
  EXPECT_EQ(second.get(), MC_CheckoutResult_CREATED_NEW_PENDING);
  EXPECT_EQ(gated->reads.load(), 1);
  EXPECT_FALSE(file.Exists());
  EXPECT_FALSE(stuff->IsOnDisk());
  EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
  EXPECT_EQ(stuff->BusyState().load(), MC_Stuff::kIdle);
  ExpectDiskSizeIsTheReferencedFiles();
}

// The module may end (MC_StopAllAsyncWork, MC_Death) while a search reads an item back
// without the module lock, and while another search waits for that read. Both go on with
// the index they walked kept alive, and end with nothing found, nothing held and nothing
// created, whether the read succeeds or fails; the index goes when they are done. (Under
// AddressSanitizer: the searches walked the index that MC_Death released.)
TEST_F(ReadBack, SearchesEndWithNothingWhenTheModuleEndsDuringTheirRead) {
  int const flags = MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING;
  for (bool const fail : {true, false}) {
    SCOPED_TRACE(fail ? "the read fails" : "the read succeeds");
    boost::intrusive_ptr<GatedRead> const gated(new GatedRead(1, kSize));
    MC_StuffPtr const stuff = OnDiskOnly(gated);
    gated->fail = fail;
    uint64_t const waitsBefore = MC_GetStatistics().disk_read_waits;
    auto reader = SearchOnAnotherThread(flags);
    WaitForEntry(*gated);
    auto waiter = SearchOnAnotherThread(flags);
    ASSERT_TRUE(WaitersReach(waitsBefore + 1));
    StopModule();
    gated->Open();
    for (auto* search : {&reader, &waiter}) {
      ASSERT_EQ(search->wait_for(kBound), std::future_status::ready);
      EXPECT_EQ(search->get(), std::make_pair(int(MC_CheckoutResult_FAILED), false));
    }
    EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
    EXPECT_EQ(stuff->BusyState().load(), MC_Stuff::kIdle);
    EXPECT_EQ(MC_GetStuffCount(), 1u) << "only the test's own reference is left";
    StartModule();
    DrainDiskJobs();
  }
}

// A search that waited for another thread's read was served by that read only when it
// succeeded: when it failed, and the search took the item not in memory, its receipt says
// that nothing was read back.
TEST_F(ReadBack, AReceiptSaysReadBackOnlyWhenTheReadItWaitedForSucceeded) {
  struct Case {
    bool fail;
    MC_CheckoutServed served;
    bool inMemory;
  };
  for (Case const c :
       {Case{false, MC_Served_ReadBackFromDisk, true}, Case{true, MC_Served_FromMemory, false}}) {
    SCOPED_TRACE(c.fail ? "the read fails" : "the read succeeds");
    boost::intrusive_ptr<GatedRead> const gated(new GatedRead(1, kSize));
    MC_StuffPtr const stuff = OnDiskOnly(gated);
    gated->fail = c.fail;
    uint64_t const waitsBefore = MC_GetStatistics().disk_read_waits;
    auto reader = SearchOnAnotherThread(MC_CheckoutFlag_READ_ONLY);
    WaitForEntry(*gated);
    auto waiter = std::async(std::launch::async, [this] {
      MC_ScCheckout receipt;
      receipt.FindAndCheckout(BytesKey(guid_, 1, kSize),
                              MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_NOT_IN_MEMORY);
      return std::make_tuple(receipt.GetResult(), receipt.GetServed(), receipt.IsInMemory());
    });
    ASSERT_TRUE(WaitersReach(waitsBefore + 1));
    gated->Open();
    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(),
              std::make_tuple(int(MC_CheckoutResult_FOUND_EXACT), c.served, c.inMemory));
    ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
    stuff->RemoveFromBagAndSortDir();
  }
}

// A thread that holds the module lock more than once (inside MC_LockItAll) cannot wait for
// another thread's read: that read needs the lock to end. Its search is refused the item
// being read, or takes it not in memory when its flags accept that; it never makes a second
// item for the request, which would retire the item being read and take its file at the
// reader's check-in. A writeable search conflicts with the reader's check-out, as on any
// thread. Must-be-in-memory with create-pending asks for a render rather than a read, as on
// any thread: the new render replaces the item and is written once the file's name is free.
// Either way the request ends with one item, on disk.
TEST_F(ReadBack, AThreadThatCannotWaitForAReadNeitherDuplicatesTheItemNorLosesItsFile) {
  constexpr int kConflict = -1; // the search throws the check-out conflict
  struct Case {
    int flags;
    int result;
  };
  Case const cases[] = {
      {0x01, MC_CheckoutResult_FAILED},              // read-only
      {0x11, MC_CheckoutResult_FAILED},              // + create pending
      {0x31, MC_CheckoutResult_FAILED},              // + wait if pending
      {0x51, MC_CheckoutResult_FAILED},              // + accept pending
      {0x03, MC_CheckoutResult_FAILED},              // must be in memory
      {0x13, MC_CheckoutResult_CREATED_NEW_PENDING}, // must be in memory + create pending
      {0x05, MC_CheckoutResult_FOUND_EXACT},         // accept not in memory
      {0x15, MC_CheckoutResult_FOUND_EXACT},
      {0x09, MC_CheckoutResult_FOUND_EXACT}, // accept on disk
      {0x19, MC_CheckoutResult_FOUND_EXACT},
      {0x00, kConflict}, // writeable
      {0x10, kConflict},
      {0x04, kConflict},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    boost::intrusive_ptr<GatedRead> const gated(new GatedRead(1, kSize));
    MC_StuffPtr const stuff = OnDiskOnly(gated);
    auto reader = SearchOnAnotherThread(MC_CheckoutFlag_READ_ONLY);
    WaitForEntry(*gated);
    int result = kConflict;
    MC_StuffPtr rendered;
    {
      MC_LockItAll const outer;
      MC_ScCheckout receipt;
      try {
        result = receipt.FindAndCheckout(BytesKey(guid_, 1, kSize), c.flags);
      } catch (int32_t code) {
        EXPECT_EQ(code, MC_Err_CheckoutConflict);
      }
      if (result == MC_CheckoutResult_FOUND_EXACT) {
        EXPECT_EQ(receipt.GetStuff(), stuff.get());
        EXPECT_FALSE(receipt.IsInMemory());
      }
      if (result == MC_CheckoutResult_CREATED_NEW_PENDING) {
        rendered = receipt.GetStuffPtr();
        rendered->SetStuffDataFromPendingRender(new BytesPayload(1, kSize),
                                                boost::posix_time::seconds(10));
      }
    }
    EXPECT_EQ(result, c.result);
    DrainDiskJobs(); // a new render's write meets the name of the item being read
    gated->Open();
    ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(reader.get(), std::make_pair(int(MC_CheckoutResult_FOUND_EXACT), true));
    DrainDiskJobs();

    std::vector<MC_StuffPtr> const group = SortDir()->GetGroup(guid_);
    ASSERT_EQ(group.size(), 1u) << "a second item for the request";
    EXPECT_EQ(group[0], rendered ? rendered : stuff);
    EXPECT_TRUE(group[0]->IsOnDisk()) << "the request's file was lost";
    EXPECT_TRUE(group[0]->GetDiskCacheFile().Exists());
    ExpectDiskSizeIsTheReferencedFiles();
    group[0]->RemoveFromBagAndSortDir();
  }
}

// A render that replaces an item while the item is held (checked out with its data on
// disk only, or being read back) can't be written at once: the file's name belongs to the
// held item. It is written once the name is free: at the holder's check-in, where the held
// item's file goes, or when the read fails and deletes the file.
TEST_F(ReadBack, ARenderThatReplacesAHeldItemIsWrittenOnceTheNameIsFree) {
  enum class Holder { kCheckedOutOnDisk, kReading, kReadingFails };
  for (Holder const holder : {Holder::kCheckedOutOnDisk, Holder::kReading, Holder::kReadingFails}) {
    SCOPED_TRACE(testing::Message() << "holder " << static_cast<int>(holder));
    boost::intrusive_ptr<GatedRead> const gated(new GatedRead(1, kSize));
    MC_StuffPtr const held = OnDiskOnly(gated);
    voredod::File const heldFile = held->GetDiskCacheFile();
    gated->fail = holder == Holder::kReadingFails;
    std::future<std::pair<int, bool>> reader;
    MC_ScCheckout onDisk;
    if (holder == Holder::kCheckedOutOnDisk) {
      ASSERT_EQ(onDisk.Checkout(held, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_ON_DISK),
                1);
    } else {
      reader = SearchOnAnotherThread(MC_CheckoutFlag_READ_ONLY);
      WaitForEntry(*gated);
    }

    MC_StuffPtr const render(new MC_Stuff(new BytesPayload(1, kSize)));
    render->SetGuid(guid_);
    render->AddToBagAndSortDir(Bag(), boost::posix_time::seconds(10)); // worth writing
    DrainDiskJobs();
    EXPECT_FALSE(render->IsOnDisk()) << "written over the held item's file";
    EXPECT_TRUE(heldFile.Exists());

    if (holder == Holder::kCheckedOutOnDisk) {
      onDisk.Checkin();
    } else {
      gated->Open();
      ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
      EXPECT_EQ(reader.get(), std::make_pair(int(MC_CheckoutResult_FOUND_EXACT), true));
    }
    DrainDiskJobs();
    EXPECT_FALSE(held->IsOnDisk());
    EXPECT_TRUE(render->IsOnDisk()) << "the new render never reached the disk";
    EXPECT_TRUE(render->GetDiskCacheFile().Exists());
    ExpectDiskSizeIsTheReferencedFiles();
    render->RemoveFromBagAndSortDir();
  }
}

} // namespace
