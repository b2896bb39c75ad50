// The core against fake tiers: the item, the bag and the sort directory with a disk tier
// and a shared tier that the test steers (a read that fails, a write that hangs, a tier
// that answers late), installed in place of the real ones as a fault-injecting
// environment would be. Nothing touches a disk or a server; the gates order the threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <MC_Bag.h>
#include <MC_ItemDoor.h>
#include <MC_ModuleLock.h>
#include <MC_NullTiers.h>
#include <MC_SortDir.h>
#include <MC_Tiers.h>

#include "ModuleFixture.h"

namespace {

using mc_test::IntPayload;

// A payload the disk cache may keep.
class DiskablePayload : public IntPayload {
public:
  using IntPayload::IntPayload;
  bool CanDiskCache() const override { return true; }
};

// A gate a fake tier's call waits at until the test opens it; `reached` tells the test the
// call is there.
class Gate {
public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void PassThrough() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++reached_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    reached_ = 0;
  }
  // False when no call came within a bound far beyond any run's need.
  bool AwaitReached(int n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_ >= n; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int reached_ = 0;
};

// A disk tier whose reads fail and whose writes hang, each at a gate; the rest is the null
// tier's.
class FakeDiskTier final : public MCp_NullDiskTier {
public:
  Gate read_gate, write_gate;
  std::atomic<int> reads{0}, writes{0};
  std::atomic<bool> awaits_write{false};

  bool ReadQuietly(MC_Stuff& stuff) override {
    ++reads;
    read_gate.PassThrough();
    // The file could not be read: as the disk cache does, it deletes the file.
    MCp_ScLock lock;
    MCp_ItemDoor::ClearFileGuts(stuff, lock);
    return false;
  }
  bool WorthWriting(MC_Stuff const&, boost::posix_time::time_duration const&) override {
    return true;
  }
  // The write of a check-in that asks for it now, on the checking-in thread.
  void WriteInBackground(MC_StuffPtr const&) override {
    ++writes;
    write_gate.PassThrough(); // hangs until the test lets it go
  }
  bool AwaitsWrite(MC_Stuff const&) override { return awaits_write.load(); }
  MC_Stuff::ReclaimWrite WriteHereBeforeReclaim(MC_Stuff&) override {
    return MC_Stuff::ReclaimWrite::kLater; // under way elsewhere, and hung there
  }
};

// A shared tier that answers a miss late: at a gate, then with `value` (or with nothing
// when `value` is 0).
class FakeSharedTier final : public MCp_NullSharedTierLink {
public:
  Gate fill_gate;
  std::atomic<int> fills{0};
  int value = 0;

  bool TryFill(MC_StuffPtr const& pending, bool* waited) noexcept override {
    ++fills;
    fill_gate.PassThrough();
    if (waited)
      *waited = true;
    if (value == 0)
      return false;
    MCp_ItemDoor::ResolveFetched(*pending, new IntPayload(value));
    return true;
  }
};

class CoreAlone : public mc_test::ModuleTest {
protected:
  void SetUp() override {
    ModuleTest::SetUp();
    MCp_Tiers fakes;
    fakes.disk = &disk_;
    fakes.shared = &shared_;
    real_ = MCp_InstallTiers(fakes);
  }
  void TearDown() override {
    // Every gate open, so no thread stays behind; then the real tiers back.
    OpenAllGates();
    MCp_InstallTiers(real_);
    ModuleTest::TearDown();
  }
  // An item of the bag whose payload left memory and that has a file on disk.
  static MC_StuffPtr OnDiskOnly(int value) {
    MC_StuffPtr const stuff = AddItem(new MC_Stuff(new IntPayload(value)));
    stuff->GetData()->PurgeIfPossible();
    MCp_ScLock lock;
    MCp_ItemDoor::SetFileGuts(*stuff, boost::shared_ptr<voredod::File>(new voredod::File), 1, lock);
    return stuff;
  }
  // Runs `f` on another thread; a call that never ends fails the test instead of hanging it.
  template <class F>
  auto Bounded(std::future<F>& f) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end";
      OpenAllGates();
    }
    return f.get();
  }
  void OpenAllGates() {
    disk_.read_gate.Open();
    disk_.write_gate.Open();
    shared_.fill_gate.Open();
  }

  FakeDiskTier disk_;
  FakeSharedTier shared_;
  MCp_Tiers real_;
};

// A read back that fails: two check-outs of the same item at once read it once (the second
// waits for the first's read), neither is served a payload that is not there, and the
// item is idle again afterwards, without its file: a later check-out reads nothing.
TEST_F(CoreAlone, ReadThatFailsIsReadOnceForConcurrentCheckoutsAndLeavesTheItemIdle) {
  MC_StuffPtr const stuff = OnDiskOnly(1);
  int const flags = MC_CheckoutFlag_READ_ONLY;
  auto first = std::async(std::launch::async, [&] { return stuff->Checkout(flags); });
  ASSERT_TRUE(disk_.read_gate.AwaitReached()) << "no read";
  auto second = std::async(std::launch::async, [&] { return stuff->Checkout(flags); });
  // The second check-out waits for the read under way rather than starting one.
  while (MC_GetStatistics().disk_read_waits == 0)
    std::this_thread::yield();
  disk_.read_gate.Open();
  int const served = Bounded(first) + Bounded(second);

  EXPECT_EQ(disk_.reads.load(), 1);
  EXPECT_FALSE(stuff->IsInMemory());
  EXPECT_EQ(stuff->GetCheckoutCount(), static_cast<uint32_t>(served));
  EXPECT_EQ(MCp_ItemDoor::BusyState(*stuff), MC_Stuff::kIdle);
  for (int i = 0; i < served; ++i)
    stuff->Checkin(0, Zero());
  EXPECT_FALSE(stuff->IsOnDisk());
  EXPECT_EQ(stuff->Checkout(flags), 0);
  EXPECT_EQ(disk_.reads.load(), 1);
}

// A write on the checking-in thread that hangs holds no lock another thread needs: other
// items are checked out and in, and found, while it hangs.
TEST_F(CoreAlone, WriteThatHangsBlocksOnlyItsOwnThread) {
  MC_StuffPtr const writing = AddItem(new MC_Stuff(new DiskablePayload(1)));
  MC_StuffPtr const other = AddItem(new MC_Stuff(new IntPayload(2)));
  ASSERT_EQ(writing->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
  auto hung = std::async(std::launch::async, [&] {
    writing->Checkin(MC_CheckinFlag_WRITE_TO_DISK_NOW, Zero());
    return true;
  });
  ASSERT_TRUE(disk_.write_gate.AwaitReached()) << "no write";

  auto meanwhile = std::async(std::launch::async, [&] {
    bool ok = other->Checkout(MC_CheckoutFlag_READ_ONLY) == 1;
    other->Checkin(0, Zero());
    MC_StuffPtr found;
    MC_StuffPtr const key(new MC_Stuff(new IntPayload(2)));
    key->SetGuid(other->GetGuid());
    ok = ok && SortDir()->FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY, &found, nullptr) ==
                   MC_CheckoutResult_FOUND_EXACT;
    if (found)
      found->Checkin(0, Zero());
    return ok && found == other;
  });
  EXPECT_TRUE(Bounded(meanwhile));
  disk_.write_gate.Open();
  EXPECT_TRUE(Bounded(hung));
  EXPECT_EQ(disk_.writes.load(), 1);
}

// Reclaiming memory while a render's write hangs elsewhere: the render keeps its memory
// (it would be lost, never written) and the reclamation returns instead of waiting.
TEST_F(CoreAlone, ReclamationKeepsARenderWhoseWriteHangsAndDoesNotWait) {
  disk_.awaits_write = true;
  MC_StuffPtr const render = AddItem(new MC_Stuff(new IntPayload(1)));
  auto freed =
      std::async(std::launch::async, [&] { return Bag()->FreeUpSomeMemory(IntPayload::kBytes); });
  Bounded(freed);
  EXPECT_TRUE(render->IsInMemory());
  EXPECT_TRUE(InBag(render));
}

// A shared tier that answers late: the searcher that created the pending item waits for it,
// and every other searcher of the same request waits on the pending item; when the tier's
// value comes, all are served it, and nothing is rendered. When the late answer is a miss,
// the creator renders.
TEST_F(CoreAlone, SharedTierThatAnswersLateServesEveryWaiterOrLeavesTheRenderToTheCreator) {
  for (int value : {7, 0}) {
    SCOPED_TRACE(value);
    shared_.value = value;
    shared_.fills = 0;
    shared_.fill_gate.Reset();
    int const request = value == 0 ? 8 : value;
    voredod::Guid const group = voredod::Guid::CreateUnique();
    auto search = [this, request, group] {
      MC_StuffPtr found;
      MC_StuffPtr const key(new MC_Stuff(new IntPayload(request)));
      key->SetGuid(group);
      int const flags = MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING |
                        MC_CheckoutFlag_WAIT_IF_PENDING;
      int const result = SortDir()->FindAndCheckout(key, flags, &found, nullptr);
      return std::make_pair(result, found);
    };
    auto creator = std::async(std::launch::async, search);
    ASSERT_TRUE(shared_.fill_gate.AwaitReached()) << "the tier was not asked";
    auto waiter = std::async(std::launch::async, search);
    shared_.fill_gate.Open();
    auto const [created, mine] = Bounded(creator);
    if (value == 0) {
      // The creator renders what the tier did not have; the waiter is served the render.
      ASSERT_EQ(created, MC_CheckoutResult_CREATED_NEW_PENDING);
      mine->SetStuffDataFromPendingRender(new IntPayload(request), Zero());
    }
    auto const [waited, theirs] = Bounded(waiter);
    EXPECT_EQ(waited, MC_CheckoutResult_FOUND_EXACT);
    if (value != 0) {
      EXPECT_EQ(created, MC_CheckoutResult_FOUND_EXACT);
    }
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(static_cast<IntPayload const*>(theirs->GetData())->Value(), request);
    EXPECT_EQ(shared_.fills.load(), 1) << "the tier is asked once per miss";
    mine->Checkin(0, Zero());
    theirs->Checkin(0, Zero());
  }
}

} // namespace
