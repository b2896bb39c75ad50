/*
 * Tests the process-wide ReadAheadInfo settings object. Read-ahead counts as on only when it is
 * switched on and the caller is the render thread, and switching it either way resets the skip
 * interval to 1. Switching off runs the registered cancel callbacks in order of their key
 * pointers, one callback per key. The fixture restores the shared object after each test, and a
 * separate test checks that threads calling Get at once all get the same object.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <HostTestControls.h>
#include <MC_MediaMapImpl.h>
#include <Sync.h>

#include <ReadAheadInfo.h>

namespace {

using kx::mc::ReadAheadInfo;

// The settings object lives for the whole process: each test leaves it off, with the skip
// interval at 1 and none of its callbacks registered.
class ReadAhead : public ::testing::Test {
protected:
  void SetUp() override { host_test::ResetAll(); }
  void TearDown() override {
    // Unregistering a key that has no callback is ignored, so every key can be cleared without
    // tracking which ones were registered.
    for (int& key : keys_)
      info_->UnRegisterCancelOutstandingRequestsCallback(&key);
    // The callbacks are unregistered first, so switching off here runs none of them. It also puts
    // the skip interval back to 1.
    info_->SetDoReadAhead(false);
    host_test::ResetAll();
  }
  // Registers a callback under keys_[key] that notes `mark` in called_.
  void Register(int key, int mark) {
    // The key is the address of keys_[key]. Since the array's addresses rise with the index, key
    // order matches index order.
    info_->RegisterCancelOutstandingRequestsCallback(&keys_[key],
                                                     [this, mark] { called_.push_back(mark); });
  }
  bool DoReadAheadOnAnotherThread() {
    // Starting at true means an expected false can only come from the other thread's DoReadAhead.
    bool answer = true;
    std::thread([&] { answer = info_->DoReadAhead(); }).join();
    return answer;
  }

  boost::shared_ptr<ReadAheadInfo> const info_ = ReadAheadInfo::Get();
  // Only the addresses of these ints are used, as callback keys; their values are never read.
  int keys_[3] = {};
  std::vector<int> called_;
};

TEST_F(ReadAhead, IsOnOnlyForTheRenderThread) {
  host_test::SetRenderThread(std::this_thread::get_id());
  EXPECT_FALSE(info_->DoReadAhead());
  EXPECT_FALSE(DoReadAheadOnAnotherThread());
  info_->SetDoReadAhead(true);
  EXPECT_TRUE(info_->DoReadAhead());
  EXPECT_FALSE(DoReadAheadOnAnotherThread());
  // With no render thread set, read-ahead is off on every thread, even while it is switched on.
  host_test::SetRenderThread(std::nullopt);
  EXPECT_FALSE(info_->DoReadAhead());
}

TEST_F(ReadAhead, SwitchingEitherWayResetsTheSkipInterval) {
  for (bool const on : {true, false}) {
    info_->SetReadAheadSkipInterval(4);
    EXPECT_EQ(info_->GetReadAheadSkipInterval(), 4);
    info_->SetDoReadAhead(on);
    EXPECT_EQ(info_->GetReadAheadSkipInterval(), 1) << on;
  }
}

TEST_F(ReadAhead, SwitchingOffCallsEachCancelCallbackInKeyOrder) {
  // Registration order is 2, 0, 1, but the calls at switch-off below come back as 0, 1, 2.
  Register(2, 2);
  Register(0, 0);
  Register(1, 1);
  info_->SetDoReadAhead(true);
  EXPECT_TRUE(called_.empty());
  info_->SetDoReadAhead(false);
  EXPECT_EQ(called_, (std::vector<int>{0, 1, 2}));
  info_->SetDoReadAhead(false); // already off: called again
  EXPECT_EQ(called_, (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

TEST_F(ReadAhead, OneCallbackPerKeyAndNullKeysAreIgnored) {
  Register(0, 10);
  Register(0, 11); // replaces
  info_->RegisterCancelOutstandingRequestsCallback(nullptr, [this] { called_.push_back(99); });
  info_->UnRegisterCancelOutstandingRequestsCallback(&keys_[1]); // never registered
  info_->UnRegisterCancelOutstandingRequestsCallback(nullptr);
  info_->SetDoReadAhead(false);
  EXPECT_EQ(called_, (std::vector<int>{11}));

  info_->UnRegisterCancelOutstandingRequestsCallback(&keys_[0]);
  info_->SetDoReadAhead(false);
  EXPECT_EQ(called_, (std::vector<int>{11}));
}

TEST_F(ReadAhead, AnEmptyCallbackThrowsAndStopsTheRun) {
  Register(0, 0);
  info_->RegisterCancelOutstandingRequestsCallback(&keys_[1], boost::function<void()>());
  Register(2, 2);
  // The callbacks run in key order, so key 0 runs, key 1's empty function throws, and key 2 is
  // never reached.
  EXPECT_THROW(info_->SetDoReadAhead(false), boost::bad_function_call);
  EXPECT_EQ(called_, (std::vector<int>{0}));
  // The lock was released: another thread can change the callbacks.
  std::thread([this] { info_->UnRegisterCancelOutstandingRequestsCallback(&keys_[1]); }).join();
  info_->SetDoReadAhead(false);
  EXPECT_EQ(called_, (std::vector<int>{0, 0, 2}));
}

TEST_F(ReadAhead, DisplayTimeComesBackUnchanged) {
  EXPECT_FALSE(info_->GetActualDisplayTime(nullptr));
  T_Time set{{0x01020304u, 0xA0B0C0D0u}};
  info_->SetActualDisplayTime(&set);
  T_Time got{{0, 0}};
  EXPECT_TRUE(info_->GetActualDisplayTime(&got));
  EXPECT_EQ(got.words[0], 0x01020304u);
  EXPECT_EQ(got.words[1], 0xA0B0C0D0u);
}

// Not in the fixture, so that when it runs first the threads race to create the object.
TEST(ReadAheadSingleton, ThreadsAskingAtOnceGetTheSameObject) {
  voredod::Gate start(false);
  ReadAheadInfo* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&start, &slot] {
      // Each thread waits here until Open lets them all through together, so their Get calls
      // overlap.
      start.PassThrough(-1);
      slot = ReadAheadInfo::Get().get();
    });
  start.Open();
  for (auto& thread : threads)
    thread.join();
  for (ReadAheadInfo* p : seen)
    EXPECT_EQ(p, ReadAheadInfo::Get().get());
}

} // namespace
