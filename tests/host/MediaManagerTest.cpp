#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <HostTestControls.h>
#include <MediaManager.h>

namespace {

using Texts = std::vector<std::string>;

// A map that remembers what the manager flushed. Like a real map, a flush sends nothing
// back to the manager.
class FakeMap : public RV::IMediaMap {
public:
  FakeMap() : id_(RV::GetMediaManager()->NewMapID()) {}

  void AddRef() override { ++count_; }
  void Release() override { --count_; } // owned by the test
  uint32_t QueryMap(CFUUIDBytes const& iid, void** out) override {
    *out = iid == RV::kIID_IMediaMap ? this : nullptr;
    return *out ? 0 : RV::kQueryMapNoInterface;
  }
  voredod::classref::Unknown* GetUnknown() override { return this; }
  operator voredod::InterfaceRef<voredod::classref::Unknown>() override {
    return voredod::InterfaceRef<voredod::classref::Unknown>(this);
  }
  CFUUIDBytes GetUniqueID() const override { return id_; }
  void Flush(unsigned long id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    flushed_.push_back(id);
  }
  bool IsNonPurgeable(unsigned long id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return pinned_.count(id) != 0;
  }

  void Pin(unsigned long id) {
    std::lock_guard<std::mutex> lock(mutex_);
    pinned_.insert(id);
  }
  void Unpin(unsigned long id) {
    std::lock_guard<std::mutex> lock(mutex_);
    pinned_.erase(id);
  }
  std::vector<unsigned long> Flushed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushed_;
  }
  int Count() const { return count_; }

  // Lists entry `id` with the manager.
  void Add(uint64_t id, uint32_t size, int32_t flushable = 1) {
    RV::GetMediaManager()->EntryAdded(id, size, flushable, 0, RV::IMediaMapRef(this));
  }
  void Use(uint64_t id) { RV::GetMediaManager()->EntryUsed(id, id_); }
  void Remove(uint64_t id) { RV::GetMediaManager()->EntryRemoved(id, id_); }

private:
  CFUUIDBytes const id_;
  std::atomic<int> count_{0};
  std::mutex mutex_;
  std::vector<unsigned long> flushed_;
  std::set<unsigned long> pinned_;
};

class MediaManager : public ::testing::Test {
protected:
  void SetUp() override { host_test::ResetAll(); }
  void TearDown() override { host_test::ResetAll(); }
  FakeMap map_; // outlives the manager's references, which TearDown lets go
};

TEST_F(MediaManager, FlushesTheLeastRecentlyUsedUntilWithinBudget) {
  RV::SetMediaManagerBudget(300);
  map_.Add(1, 100);
  map_.Add(2, 100);
  map_.Add(3, 100);
  map_.Use(1);
  map_.Add(4, 100); // 400: entry 2 is the least recently used
  host_test::WaitForMediaManagerIdle();
  EXPECT_EQ(map_.Flushed(), (std::vector<unsigned long>{2}));
  EXPECT_EQ(host_test::MediaManagerBytes(), 300u);

  map_.Remove(3);
  map_.Add(5, 250); // 450: order 1, 4, 5
  host_test::WaitForMediaManagerIdle();
  EXPECT_EQ(map_.Flushed(), (std::vector<unsigned long>{2, 1, 4}));
  EXPECT_EQ(host_test::MediaManagerBytes(), 250u);
}

TEST_F(MediaManager, PassesOverEntriesItMayNotFlush) {
  map_.Add(1, 100, /*flushable=*/0);
  map_.Add(2, 100);
  map_.Pin(2);
  map_.Add(3, 100);
  map_.Add(4, 100);
  host_test::WaitForMediaManagerIdle();
  EXPECT_TRUE(map_.Flushed().empty()) << "no budget, no flushing";

  RV::SetMediaManagerBudget(150);
  host_test::WaitForMediaManagerIdle();
  EXPECT_EQ(map_.Flushed(), (std::vector<unsigned long>{3, 4}));
  EXPECT_EQ(host_test::MediaManagerBytes(), 200u) << "over budget with nothing left to flush";

  // Without any notification, the manager tries again and flushes what its map no longer
  // holds back.
  map_.Unpin(2);
  host_test::WaitForMediaManagerIdle();
  EXPECT_EQ(map_.Flushed(), (std::vector<unsigned long>{3, 4, 2}));
  EXPECT_EQ(host_test::MediaManagerBytes(), 100u);
}

TEST_F(MediaManager, RecordsEveryCallAndHoldsAMapReferencePerEntry) {
  host_test::RecordMediaManagerCalls(true);
  CFUUIDBytes const fresh = RV::GetMediaManager()->NewMapID();
  EXPECT_NE(fresh, map_.GetUniqueID());
  map_.Add(7, 64);
  map_.Add(8, 32);
  EXPECT_EQ(map_.Count(), 2);
  map_.Use(7);
  map_.Use(42); // unknown entries are ignored
  map_.Remove(7);
  map_.Remove(7);
  EXPECT_EQ(map_.Count(), 1);
  RV::GetMediaManager()->ClientShutdown();
  EXPECT_EQ(
      host_test::MediaManagerCallTexts(),
      (Texts{"NewMapID()", "EntryAdded(7, 64, 1, 0)", "EntryAdded(8, 32, 1, 0)", "EntryUsed(7)",
             "EntryUsed(42)", "EntryRemoved(7)", "EntryRemoved(7)", "ClientShutdown()"}));
  auto const calls = host_test::MediaManagerCalls();
  EXPECT_EQ(calls.front().map_id, fresh);
  for (size_t i = 1; i + 1 < calls.size(); ++i)
    EXPECT_EQ(calls[i].map_id, map_.GetUniqueID()) << calls[i].Text();
  EXPECT_EQ(host_test::MediaManagerBytes(), 32u);

  host_test::ResetMediaManager();
  EXPECT_EQ(map_.Count(), 0) << "a reset lets go of the maps";
  EXPECT_EQ(host_test::MediaManagerBytes(), 0u);
}

} // namespace

namespace {

// A map whose flush of one entry waits at a gate the test opens, and says when it is there;
// it records which thread flushed each entry.
class GatedMap : public FakeMap {
public:
  explicit GatedMap(unsigned long gated) : gated_(gated), open_(gate_.get_future().share()) {}
  void Flush(unsigned long id) override {
    if (id == gated_) {
      inside_.set_value();
      open_.wait();
    }
    {
      std::lock_guard<std::mutex> lock(threads_mutex_);
      threads_[id] = std::this_thread::get_id();
    }
    FakeMap::Flush(id);
  }
  void WaitUntilInside() { inside_.get_future().wait(); }
  void Open() { gate_.set_value(); }
  std::thread::id FlushedOn(unsigned long id) {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    return threads_.count(id) ? threads_[id] : std::thread::id();
  }

private:
  unsigned long const gated_;
  std::promise<void> gate_, inside_;
  std::shared_future<void> open_;
  std::mutex threads_mutex_;
  std::map<unsigned long, std::thread::id> threads_;
};

// The worker is held up (here inside a slow flush): once the listed bytes pass the budget by
// more than an eighth, the thread that adds an entry flushes the least recently used ones
// itself, back to the budget, and never the entry it adds.
TEST(MediaManagerBehind, AddersFlushForThemselvesWhenTheWorkerFallsBehind) {
  host_test::ResetAll();
  {
    GatedMap map(1);
    RV::SetMediaManagerBudget(800);
    for (uint64_t id = 1; id <= 9; ++id)
      map.Add(id, 100); // 900 bytes: the worker flushes entry 1, and waits at its gate
    map.WaitUntilInside();
    map.Add(10, 100); // 900: over the budget, not far over
    EXPECT_EQ(map.Flushed(), std::vector<unsigned long>{});
    map.Add(11, 100); // 1000: more than an eighth over
    EXPECT_EQ(map.Flushed(), (std::vector<unsigned long>{2, 3}));
    EXPECT_EQ(map.FlushedOn(2), std::this_thread::get_id());
    EXPECT_EQ(host_test::MediaManagerBytes(), 800u);
    map.Open();
    host_test::WaitForMediaManagerIdle();
    host_test::ResetAll();
  }
}

} // namespace

namespace {

// Entries its map holds back, as renders whose writes have not come: a pass walks each
// entry once, never starting over after one held back; a pass run by an adding thread
// inside its notification walks a few entries only.
TEST_F(MediaManager, PassesWalkEachEntryOnce) {
  constexpr uint64_t kHeld = 100;
  host_test::SetMediaManagerHoldBack(std::chrono::minutes(10)); // holds are respected
  for (uint64_t id = 1; id <= kHeld; ++id) {
    map_.Pin(id);
    map_.Add(id, 100);
  }
  RV::SetMediaManagerBudget(800);
  host_test::WaitForMediaManagerIdle();
  EXPECT_TRUE(map_.Flushed().empty());
  host_test::MediaManagerPassCounts passes = host_test::MediaManagerPasses();
  EXPECT_EQ(passes.most_walked, kHeld);
  EXPECT_EQ(passes.most_walked_adding, 0u);

  map_.Add(kHeld + 1, 100); // far over the budget: the adding thread helps
  passes = host_test::MediaManagerPasses();
  EXPECT_GT(passes.most_walked_adding, 0u);
  EXPECT_LE(passes.most_walked_adding, 8u);
  host_test::WaitForMediaManagerIdle();
  EXPECT_LE(host_test::MediaManagerPasses().most_walked, kHeld + 1);
  EXPECT_EQ(map_.Flushed(), (std::vector<unsigned long>{kHeld + 1}));
}

// A map holds entries back only for the hold-back time: then the worker flushes them all
// the same, least recently used first, until the budget holds.
TEST_F(MediaManager, HoldsAreOverriddenAfterTheHoldBackTime) {
  host_test::SetMediaManagerHoldBack(std::chrono::milliseconds(0));
  for (uint64_t id = 1; id <= 4; ++id) {
    map_.Pin(id);
    map_.Add(id, 100);
  }
  RV::SetMediaManagerBudget(250);
  host_test::WaitForMediaManagerIdle(); // the first pass respects the holds
  host_test::WaitForMediaManagerIdle(); // the next overrides them
  EXPECT_EQ(map_.Flushed(), (std::vector<unsigned long>{1, 2}));
  EXPECT_EQ(host_test::MediaManagerBytes(), 200u);
}

// An adding thread far over the budget waits: until the worker makes room, or, with the
// entries held back, for the hold-back time, after which it flushes them itself.
TEST_F(MediaManager, WaitForRoomHoldsAnAddingThreadBackABoundedTime) {
  struct Case {
    char const* what;
    bool held;
    std::chrono::milliseconds holdBack;
  };
  Case const cases[] = {
      {"the worker makes room", false, std::chrono::minutes(10)},
      {"held back, then overridden", true, std::chrono::milliseconds(20)},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    host_test::ResetAll();
    FakeMap map;
    host_test::SetMediaManagerHoldBack(c.holdBack);
    for (uint64_t id = 1; id <= 10; ++id) {
      if (c.held)
        map.Pin(id);
      map.Add(id, 100);
    }
    RV::SetMediaManagerBudget(500); // far over: 1000 bytes
    RV::GetMediaManager()->WaitForRoom();
    EXPECT_LE(host_test::MediaManagerBytes(), 500u + 500u / 8);
    host_test::WaitForMediaManagerIdle(); // the flush whose entry it forgot is under way
    EXPECT_GE(map.Flushed().size(), 5u);
    host_test::ResetAll();
  }
}

} // namespace
