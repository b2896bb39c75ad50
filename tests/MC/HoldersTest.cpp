// No holder, flag or payload loses or mixes up a cached result: files join only the item
// whose request they answer exactly, a check-out never deletes the only disk copy, an item
// left by its cache keeps its file for its holder, a payload that throws leaves nothing
// held or busy, and a refused check-out changes nothing.
#include <atomic>
#include <thread>

#include "DiskFixture.h"
#include "PlantedFiles.h"

namespace {

using boost::posix_time::time_duration;
using mc_test::BytesKey;
using mc_test::BytesOf;
using mc_test::BytesPayload;
using voredod::Guid;

// A Bytes payload whose hooks throw on demand.
class ThrowingPayload : public BytesPayload {
public:
  using BytesPayload::BytesPayload;
  static std::atomic<bool> throw_in_identical, throw_in_satisfy, throw_in_deleted, throw_in_purge;
  bool IdenticalRequest(MC_StuffData const* other) const override {
    if (throw_in_identical.load())
      throw std::runtime_error("identical");
    return BytesPayload::IdenticalRequest(other);
  }
  bool CanSatisfyRequest(MC_StuffData const* other) const override {
    if (throw_in_satisfy.load())
      throw std::runtime_error("satisfy");
    return BytesPayload::CanSatisfyRequest(other);
  }
  void YourDiskCacheFileWasDeleted() const override {
    if (throw_in_deleted.load())
      throw std::runtime_error("deleted");
  }
  bool PurgeIfPossible() override {
    if (throw_in_purge.load())
      throw std::runtime_error("purge");
    return BytesPayload::PurgeIfPossible();
  }
};
std::atomic<bool> ThrowingPayload::throw_in_identical{false};
std::atomic<bool> ThrowingPayload::throw_in_satisfy{false};
std::atomic<bool> ThrowingPayload::throw_in_deleted{false};
std::atomic<bool> ThrowingPayload::throw_in_purge{false};

class Holders : public mc_test::DiskTest {
protected:
  static constexpr uint32_t kSize = 4000;

  void SetUp() override {
    DiskTest::SetUp();
    DrainDiskJobs(); // the start-up scan
    guid_ = Guid::CreateUnique();
  }
  void TearDown() override {
    ThrowingPayload::throw_in_identical = false;
    ThrowingPayload::throw_in_satisfy = false;
    ThrowingPayload::throw_in_deleted = false;
    ThrowingPayload::throw_in_purge = false;
    DiskTest::TearDown();
  }
  // An item of this test's GUID, added to the cache.
  MC_StuffPtr Add(MC_StuffData* payload) {
    MC_StuffPtr const stuff(new MC_Stuff(payload));
    stuff->SetGuid(guid_);
    stuff->AddToBagAndSortDir(Bag(), Zero());
    return stuff;
  }
  MC_StuffPtr Add(uint32_t id, uint32_t level = 0) {
    return Add(new BytesPayload(id, kSize, true, level));
  }
  // An item written to disk and then purged from memory: its file is its only copy.
  MC_StuffPtr OnDiskOnly(uint32_t id) {
    MC_StuffPtr const stuff = Add(id);
    WriteNow(stuff);
    EXPECT_TRUE(stuff->IsOnDisk());
    EXPECT_TRUE(stuff->FreeUpAsMuchAsPossible(true));
    return stuff;
  }
  std::vector<uint32_t> GroupIds() const {
    std::vector<uint32_t> ids;
    for (MC_StuffPtr const& stuff : SortDir()->GetGroup(guid_))
      ids.push_back(BytesOf(stuff.get())->Id());
    return ids;
  }
  static void ExpectFreeAndIndexed(MC_StuffPtr const& stuff) {
    EXPECT_EQ(stuff->GetCheckoutCount(), 0u);
    EXPECT_FALSE(stuff->IsCheckedOutWriteable());
    EXPECT_EQ(stuff->BusyState().load(), MC_Stuff::kIdle);
    EXPECT_EQ(stuff->GetSortDir(), SortDir());
    EXPECT_EQ(stuff->Checkout(0), 1) << "no longer free for a writeable check-out";
    stuff->Checkin(0, Zero());
  }

  Guid guid_;
};

// The check-out decision as a table: flags and the item's state to what the check-out does.
TEST(CheckoutDecision, EveryFlagAgainstEveryState) {
  using D = MCp_CheckoutDecision;
  struct Case {
    int flags;
    MCp_CheckoutFacts facts; // pending, data, in memory, on disk, being read
    D expected;
  };
  MCp_CheckoutFacts const inMemory{false, true, true, false, false};
  MCp_CheckoutFacts const both{false, true, true, true, false};
  MCp_CheckoutFacts const onDisk{false, true, false, true, false};
  MCp_CheckoutFacts const beingRead{false, true, false, true, true};
  MCp_CheckoutFacts const readNearlyDone{false, true, true, true, true};
  MCp_CheckoutFacts const gone{false, true, false, false, false};
  MCp_CheckoutFacts const pending{true, false, false, false, false};
  MCp_CheckoutFacts const noPayload{false, false, false, true, false};
  Case const cases[] = {
      {0x01, inMemory, D::kAccept},
      {0x00, inMemory, D::kAccept},
      {0x01, both, D::kAccept},
      {0x01, onDisk, D::kReadBackFirst},
      {0x05, onDisk, D::kReadBackFirst},
      {0x09, onDisk, D::kAccept},
      {0x03, onDisk, D::kRefuse},
      {0x00, onDisk, D::kRefuse},
      {0x04, onDisk, D::kAccept},
      {0x08, onDisk, D::kAccept},
      {0x0C, onDisk, D::kAccept},
      {0x01, beingRead, D::kWaitForRead},
      {0x01, readNearlyDone, D::kWaitForRead},
      {0x09, beingRead, D::kAccept},
      {0x03, beingRead, D::kRefuse},
      {0x01, gone, D::kRefuse},
      {0x05, gone, D::kAccept},
      {0x09, gone, D::kRefuse},
      {0x01, pending, D::kRefuse},
      {0x21, pending, D::kAccept},
      {0x41, pending, D::kAccept},
      {0x23, pending, D::kAccept},
      {0x05, noPayload, D::kRefuse},
      {0x09, noPayload, D::kRefuse},
  };
  for (Case const& c : cases)
    EXPECT_EQ(MCp_DecideCheckout(c.flags, c.facts), c.expected)
        << "flags 0x" << std::hex << c.flags << " pending " << c.facts.pending << " data "
        << c.facts.hasData << " memory " << c.facts.inMemory << " disk " << c.facts.onDisk
        << " read " << c.facts.beingRead;
}

// A file joins only an item whose request is identical to its own. Here the item in the
// cache is a higher level of the file's request: it could serve the file's request, but
// the file's bytes are not its own.
TEST_F(Holders, AFileJoinsOnlyAnItemWhoseRequestIsIdenticalToItsOwn) {
  voredod::File file;
  {
    MC_StuffPtr const low = Add(1, 1);
    WriteNow(low);
    file = low->GetDiskCacheFile();
    Bag()->ClearBagAndSortDir(); // out of the cache, its file left for a later run
  }
  MC_StuffPtr const high = Add(1, 2);

  MC_ScanOneDiskCacheFile(file);
  EXPECT_FALSE(high->IsOnDisk()) << "the higher level took the lower level's file";
  MC_StuffPtr const adopted = ItemOfFile(file.NativePath());
  ASSERT_TRUE(adopted);
  EXPECT_EQ(BytesOf(adopted.get())->Level(), 1u);
  ExpectDiskSizeIsTheReferencedFiles();

  Bag()->PurgeAllMemoryCaches();
  for (uint32_t level : {1u, 2u}) {
    MC_ScCheckout receipt;
    int const result =
        receipt.FindAndCheckout(BytesKey(guid_, 1, kSize, level), MC_CheckoutFlag_READ_ONLY);
    if (result == MC_CheckoutResult_FOUND_EXACT) {
      EXPECT_TRUE(BytesOf(receipt.GetStuff())->HoldsExpectedBytes()) << "level " << level;
    }
  }
}

// A second copy of an item's file (the same name in another subfolder) is deleted by the
// scan: every finished file belongs to exactly one item.
TEST_F(Holders, ASecondCopyOfAnItemsFileIsDeleted) {
  MC_StuffPtr const stuff = Add(3);
  WriteNow(stuff);
  voredod::File const file = stuff->GetDiskCacheFile();
  voredod::File copy = mc_test::PlantFile(voredod::Dir(Folder(), u"zz"), file.GetName(),
                                          BytesPayload::Expected(3, kSize));
  MC_ScanOneDiskCacheFile(copy);
  EXPECT_FALSE(copy.Exists());
  voredod::File again(file);
  MC_ScanOneDiskCacheFile(again); // the item's own file, entered again: nothing changes
  EXPECT_TRUE(again.Exists());
  EXPECT_EQ(stuff->GetDiskCacheFile().NativePath(), file.NativePath());
  ExpectDiskSizeIsTheReferencedFiles();
}

// The scan deletes only files that no item holds. Entering a file can fail while the file
// belongs to an item: here the item's payload throws when the scan compares requests; in a
// busy cache, a name's file can vanish and come back from the writer between two looks. The
// item's file stays.
TEST_F(Holders, AFailureWhileEnteringAFileLeavesAnItemsFileAlone) {
  MC_StuffPtr const stuff = Add(new ThrowingPayload(40, kSize));
  WriteNow(stuff);
  voredod::File file = stuff->GetDiskCacheFile();
  ThrowingPayload::throw_in_identical = true;
  MC_ScanOneDiskCacheFile(file);
  ThrowingPayload::throw_in_identical = false;
  EXPECT_TRUE(file.Exists());
  EXPECT_TRUE(stuff->IsOnDisk());
  ExpectDiskSizeIsTheReferencedFiles();
}

// A writeable check-out of an item that is only on disk, with every flag that accepts it:
// the file stays while the holder has the item, the holder can read it back, and the copy
// goes at the check-in only when the payload is in memory (the holder may have changed it).
TEST_F(Holders, AWriteableCheckoutNeverDeletesTheOnlyDiskCopy) {
  for (int flags : {0x04, 0x08, 0x0C}) {
    for (bool readBack : {false, true}) {
      SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags << " read " << readBack);
      MC_StuffPtr const stuff = OnDiskOnly(10);
      {
        MC_ScCheckout receipt(stuff, flags);
        ASSERT_TRUE(receipt.DidCheckout());
        EXPECT_TRUE(stuff->IsOnDisk());
        if (readBack) {
          receipt.EnsureInMemory();
          ASSERT_TRUE(receipt.DidCheckout());
          EXPECT_TRUE(BytesOf(stuff.get())->HoldsExpectedBytes());
        }
      }
      EXPECT_EQ(stuff->IsOnDisk(), !readBack);
      EXPECT_TRUE(mc_test::Served(guid_, 10, kSize)) << "the cached result was lost";
      ExpectDiskSizeIsTheReferencedFiles();
      stuff->RemoveFromBagAndSortDir();
    }
  }
}

// The same through a conversion of a read-only check-out that took the disk copy.
TEST_F(Holders, AConversionKeepsTheDiskCopyUntilTheCheckin) {
  MC_StuffPtr const stuff = OnDiskOnly(11);
  MC_ScCheckout receipt(stuff, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_ON_DISK);
  stuff->ConvertToWriteable();
  EXPECT_TRUE(stuff->IsOnDisk());
  receipt.EnsureInMemory();
  ASSERT_TRUE(receipt.DidCheckout());
  EXPECT_TRUE(BytesOf(stuff.get())->HoldsExpectedBytes());
  receipt.Checkin();
  EXPECT_FALSE(stuff->IsOnDisk());
  ExpectDiskSizeIsTheReferencedFiles();
}

// A read-only holder of an item that is superseded keeps the file to read the payload
// back; the file goes when the holder checks in.
TEST_F(Holders, AnItemLeftByTheCacheKeepsItsFileForItsHolder) {
  MC_StuffPtr const old = OnDiskOnly(12);
  voredod::File const file = old->GetDiskCacheFile();
  MC_ScCheckout receipt(old, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_ON_DISK);
  Add(12); // supersedes the held item
  EXPECT_FALSE(old->GetBag());
  EXPECT_TRUE(old->IsOnDisk());
  receipt.EnsureInMemory();
  ASSERT_TRUE(receipt.DidCheckout());
  EXPECT_TRUE(BytesOf(old.get())->HoldsExpectedBytes());
  voredod::File scanned(file);
  MC_ScanOneDiskCacheFile(scanned); // still the held item's: no other item takes it
  EXPECT_TRUE(old->IsOnDisk());
  receipt.Checkin();
  EXPECT_FALSE(old->IsOnDisk());
  EXPECT_FALSE(file.Exists());
  ExpectDiskSizeIsTheReferencedFiles();
}

// A payload that throws while its writeable item goes back into the index, or while the
// item's stale disk copy is deleted at that check-in, leaves the item checked in, indexed
// and idle.
TEST_F(Holders, APayloadThrowingAtAWriteableCheckinLeavesNothingHeld) {
  struct Case {
    char const* what;
    std::atomic<bool>& flag;
  };
  host_test::SetMainThread(std::this_thread::get_id()); // the deletion tells the payload
  for (Case const& c : {Case{"satisfy", ThrowingPayload::throw_in_satisfy},
                        Case{"file deleted", ThrowingPayload::throw_in_deleted}}) {
    SCOPED_TRACE(c.what);
    Add(20); // another of the group, which the check-in weighs
    MC_StuffPtr const stuff = Add(new ThrowingPayload(21, kSize));
    WriteNow(stuff);
    ASSERT_EQ(stuff->Checkout(0), 1);
    c.flag = true;
    EXPECT_THROW(stuff->Checkin(0, Zero()), std::runtime_error);
    c.flag = false;
    ExpectFreeAndIndexed(stuff);
    Bag()->ClearBagAndSortDir();
  }
}

// A payload whose purge throws while its item leaves the bag, or is purged: the busy state
// goes back to idle, so later purges and writes can claim the item.
TEST_F(Holders, APayloadThrowingInItsPurgeLeavesTheItemIdle) {
  MC_StuffPtr const purged = Add(new ThrowingPayload(30, kSize));
  MC_StuffPtr const removed = Add(new ThrowingPayload(31, kSize));
  ThrowingPayload::throw_in_purge = true;
  EXPECT_THROW(purged->FreeUpAsMuchAsPossible(true), std::runtime_error);
  EXPECT_THROW(removed->RemoveFromBagAndSortDir(), std::runtime_error);
  ThrowingPayload::throw_in_purge = false;
  EXPECT_EQ(purged->BusyState().load(), MC_Stuff::kIdle);
  EXPECT_EQ(removed->BusyState().load(), MC_Stuff::kIdle);
  EXPECT_TRUE(purged->FreeUpAsMuchAsPossible(true));
}

// A refused writeable check-out leaves its GUID group in the order it had, so that later
// searches meet the same candidates first.
TEST_F(Holders, ARefusedWriteableCheckoutLeavesTheGroupAsItWas) {
  OnDiskOnly(7);
  Add(5);
  std::vector<uint32_t> const before = GroupIds();
  ASSERT_EQ(before, (std::vector<uint32_t>{7, 5}));
  MC_ScCheckout receipt;
  EXPECT_EQ(receipt.FindAndCheckout(BytesKey(guid_, 7, kSize), 0x00), MC_CheckoutResult_FAILED);
  EXPECT_EQ(GroupIds(), before);
}

// MC_Death may come before MC_StopAllAsyncWork, while background work (the scan entering a
// file) still searches through a receipt: a search after MC_Death finds nothing, whatever
// its flags, and creates nothing.
TEST_F(Holders, ASearchAfterTheModuleEndedFindsNothing) {
  Add(40);
  MC_Death();
  for (int flags : {0x31, 0x11, 0x01, 0x09}) {
    MC_ScCheckout receipt;
    EXPECT_EQ(receipt.FindAndCheckout(BytesKey(guid_, 40, kSize), flags), MC_CheckoutResult_FAILED);
  }
  EXPECT_EQ(MC_GetStuffCount(), 0u);
}

} // namespace
