// A randomised workload checked against an expected state, as a key-value store's stress tool
// checks its store. Several threads draw operations from a mix: find-or-create and render,
// a render checked in without a search, a writeable check-in, a read back after a memory
// purge, FreeUpSomeMemory, PurgeAllMemoryCaches, media manager budget changes,
// PurgeAllDiskCaches, disk faults (a full volume, a slow disk, reads and writes that fail
// through the host's controls, reads of damaged files) and a module restart.
// A restart and the full check run alone: every other operation holds a shared pass that
// they wait for.
//
// The expected state: each frame (GUID, id, level) has one content, so a payload holds the
// bytes of its frame or it is wrong; a model per frame notes what was last seen of it
// (rendered, in memory, on disk, gone) and how often it was rendered. What the threads check
// as they go:
//  - every payload served answers its request (same id, level at least the one asked for)
//    and holds exactly its frame's bytes;
//  - rendered once: a render that a thread holds in memory (or pending, while it renders
//    it) can't be purged or dropped, and a search for its frame must find it; it leaves the
//    index only when a render that satisfies its request is inserted. A hold whose render
//    left the index is judged at the next full check: it is a fault unless an operation that
//    inserts such a render (a search of a higher level that rendered, a render added
//    without a search, a writeable check-in) ran during the hold, or a written file was
//    entered as an item of its own (its item left the cache while it was written; the
//    model sees those in the adoption count). What remains is a second render of the same
//    frame, by a search that missed the one held, retiring it;
// and what the full check finds with nothing running:
//  - nothing left checked out, busy or pending; bag and index agree;
//  - the disk accounts balance (DiskAccountingProblems), with every file of the folder
//    belonging to an item;
//  - the media manager's bytes within 1.25 times its budget;
//  - every frame the cache holds (in memory or on disk) is served again without a render,
//    with its bytes.
//
// MC_STRESS_SEED replays the operations each thread draws (the threads' interleaving is the
// machine's); MC_STRESS_SECONDS bounds the run (a few seconds by default). A failure prints
// both, and each thread's last operations.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <MC_ModulePrivate.h>
#include <MC_ProcessState.h>
#include <MediaManager.h>

#include "DiskFixture.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using mc_test::BytesPayload;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 6;
constexpr size_t kGuids = 2;
constexpr uint32_t kIds = 6;
constexpr uint32_t kLevels = 2; // a level-1 render serves a level-0 request
constexpr size_t kFrames = kGuids * kIds * kLevels;
constexpr uint64_t kPlentyOfSpace = uint64_t{1} << 40;
// Small enough that writes keep evicting older files.
constexpr unsigned kLimitMB = 1;
constexpr double kDefaultSeconds = 3;

// ---- The run's settings ---------------------------------------------------------------

struct RunSettings {
  uint64_t seed;
  double seconds;
  static RunSettings FromEnvironment() {
    RunSettings s{std::random_device{}(), kDefaultSeconds};
    if (char const* text = std::getenv("MC_STRESS_SEED"))
      s.seed = std::strtoull(text, nullptr, 10);
    if (char const* text = std::getenv("MC_STRESS_SECONDS"))
      s.seconds = std::max(0.1, std::strtod(text, nullptr));
    return s;
  }
  std::string Replay() const {
    return "MC_STRESS_SEED=" + std::to_string(seed) +
           " MC_STRESS_SECONDS=" + std::to_string(seconds);
  }
};

// ---- Frames and their payload -----------------------------------------------------------

struct Frame {
  size_t guid;
  uint32_t id;
  uint32_t level;
  size_t Index() const { return (guid * kIds + id) * kLevels + level; }
  uint32_t Size() const { return 8192u * (1 + id % 3) + 53u * id; }
  std::string Text() const {
    return "frame(g" + std::to_string(guid) + " id" + std::to_string(id) + " L" +
           std::to_string(level) + ")";
  }
};

// How slow the disk is: payload reads and writes give up the processor this many times
// first, so that other threads run inside their window.
std::atomic<int> g_slow_disk{0};
// Reads still to fail in the payload, after the disk's slowness, as a file damaged on the
// disk fails: the host's read faults fail a read at its first steps, this one at its end.
std::atomic<int> g_damaged_reads{0};

// A payload of its frame's bytes whose reads and writes the disk's slowness holds back, and
// whose reads fail while the disk has damaged reads to give.
class FramePayload : public BytesPayload {
public:
  FramePayload(Frame const& f, bool filled) : BytesPayload(f.id, f.Size(), filled, f.level) {}
  void Write(voredod::OByteStream& out) const override {
    Stall();
    BytesPayload::Write(out);
  }
  void Read(voredod::IByteStream& in) override {
    Stall();
    for (int left = g_damaged_reads.load(); left > 0;)
      if (g_damaged_reads.compare_exchange_weak(left, left - 1))
        throw int32_t{kErrShort};
    BytesPayload::Read(in);
  }

private:
  static void Stall() {
    for (int i = g_slow_disk.load(); i > 0; --i)
      std::this_thread::yield();
  }
};

// ---- Pass for the operations, taken alone by a restart and the full check -----------------

// A readers-writer gate that lets a waiting writer in before new readers, so that a restart
// is never starved by the stream of operations.
class OperationGate {
public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--readers_ == 0)
      cv_.notify_all();
  }
  void EnterAlone() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++writers_waiting_;
    cv_.wait(lock, [this] { return !writing_ && readers_ == 0; });
    --writers_waiting_;
    writing_ = true;
  }
  void LeaveAlone() {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
    cv_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writing_ = false;
};

// ---- The expected state -----------------------------------------------------------------

enum class Seen { kNever, kRendering, kInMemory, kOnDisk, kGone };

char const* SeenText(Seen s) {
  static char const* const kText[] = {"never seen", "being rendered", "in memory", "on disk",
                                      "gone"};
  return kText[static_cast<int>(s)];
}

// What the model keeps of one frame: how often it was rendered, what was last seen of it,
// and when operations that may supersede a held render of it ran (the span, on the model's
// clock, of each such operation that did insert a render).
struct FrameModel {
  std::atomic<int> renders{0};
  std::atomic<Seen> seen{Seen::kNever};
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> superseders; // guarded by mutex
};

// A thread's hold of a render that was in the index when the hold began.
struct Hold {
  MC_StuffPtr stuff;
  Frame frame;
  uint64_t begin;   // the model's clock before the index was looked at
  uint64_t adopted; // files adopted as items of their own so far
};

// A hold whose render left the index: a fault unless an operation that may supersede it
// ran meanwhile, which is judged when nothing runs (FullCheck).
struct Suspect {
  Frame frame;
  uint64_t begin, end;
  int thread;
  std::string history;
};

// Each thread's recent operations, for the report of a failure.
class History {
public:
  void Note(std::string text) {
    lines_.push_back(std::move(text));
    if (lines_.size() > 16)
      lines_.pop_front();
  }
  std::string Text() const {
    std::ostringstream out;
    for (auto const& line : lines_)
      out << "      " << line << "\n";
    return out.str();
  }

private:
  std::deque<std::string> lines_;
};

// The disk faults injected so far, and the budget in force.
struct Environment {
  std::atomic<bool> volumeFull{false};
  std::atomic<uint64_t> budget{0}; // 0: none
  std::atomic<int> faultsInjected{0};
};

class ExpectedState : public mc_test::DiskTest {
protected:
  void SetUp() override {
    settings_ = RunSettings::FromEnvironment();
    DiskTest::SetUp();
    MC_WaitForBackgroundDiskWork();
    ConfigureModule();
    MC_ResetStatistics();
    for (auto& g : guids_)
      g = voredod::Guid::CreateUnique();
  }
  void TearDown() override {
    g_slow_disk = 0;
    g_damaged_reads = 0;
    RV::SetMediaManagerBudget(std::nullopt);
    DiskTest::TearDown();
  }

  void ConfigureModule() {
    host_test::SetVolumeFreeSpace(kPlentyOfSpace);
    Bag()->SetDiskCacheInfo(voredod::Dir(Root()), kLimitMB, kAppVersion);
  }

  // ---- The run ----------------------------------------------------------------------------

  void Run() {
    Clock::time_point const end =
        Clock::now() + std::chrono::microseconds(static_cast<int64_t>(settings_.seconds * 1e6));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([this, t, end] { ThreadBody(t, end); });
    for (auto& t : threads)
      t.join();
    gate_.EnterAlone();
    FullCheck(0, "at the end");
    gate_.LeaveAlone();
  }

  void ThreadBody(int t, Clock::time_point end) {
    std::mt19937_64 rng(settings_.seed * 1000003u + static_cast<uint64_t>(t));
    while (Clock::now() < end && !failed_.load()) {
      unsigned const dice = static_cast<unsigned>(rng() % 1000);
      if (dice < 3) {
        gate_.EnterAlone();
        Alone(t, rng);
        gate_.LeaveAlone();
        continue;
      }
      gate_.Enter();
      OneOperation(t, dice, rng);
      gate_.Leave();
      ops_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Drawn per thousand: find-or-create 260, read back after a purge 250, a render checked in
  // without a search 150, a writeable check-in 50, FreeUpSomeMemory 50, a disk fault 120,
  // PurgeAllMemoryCaches 20, a budget change 30, background writes resumed 50,
  // PurgeAllDiskCaches 17; and, alone, the full check or a restart 3.
  void OneOperation(int t, unsigned dice, std::mt19937_64& rng) {
    if (dice < 263)
      FindOrCreate(t, RandomFrame(rng), rng);
    else if (dice < 513)
      ReadBackAfterPurge(t, rng);
    else if (dice < 663)
      RenderAndCheckIn(t, rng);
    else if (dice < 713)
      CheckInWriteable(t, rng);
    else if (dice < 763)
      FreeUpSomeMemory(t, rng);
    else if (dice < 883)
      InjectDiskFault(t, rng);
    else if (dice < 903)
      PurgeMemory(t);
    else if (dice < 933)
      ChangeBudget(t, rng);
    else if (dice < 983)
      ResumeBackgroundWrites();
    else
      PurgeDisk(t);
  }

  void Alone(int t, std::mt19937_64& rng) {
    if (rng() % 3 == 0) {
      Note(t, "restart");
      FullCheck(t, "before a restart");
      Restart(t);
      FullCheck(t, "after a restart");
    } else {
      Note(t, "full check");
      FullCheck(t, "full check");
    }
  }

  // ---- Frames -----------------------------------------------------------------------------

  // One draw in two is the first frame id (at either level): threads meet on it often.
  static Frame RandomFrame(std::mt19937_64& rng) {
    if (rng() % 2 == 0)
      return Frame{0, 0, static_cast<uint32_t>(rng() % kLevels)};
    return Frame{static_cast<size_t>(rng() % kGuids), static_cast<uint32_t>(rng() % kIds),
                 static_cast<uint32_t>(rng() % kLevels)};
  }
  MC_StuffPtr Key(Frame const& f) const {
    MC_StuffPtr const key(new MC_Stuff(new FramePayload(f, /*filled=*/false)));
    key->SetGuid(guids_[f.guid]);
    return key;
  }
  // The frame an item holds, from its payload (or its find key while pending).
  std::optional<Frame> FrameOf(MC_Stuff* stuff) const {
    auto const* bytes = mc_support::BytesOf(stuff);
    if (!bytes)
      return std::nullopt;
    size_t g = 0;
    while (g < kGuids && !(guids_[g] == stuff->GetGuid()))
      ++g;
    if (g == kGuids)
      return std::nullopt;
    return Frame{g, bytes->Id(), bytes->Level()};
  }
  FrameModel& Model(Frame const& f) { return frames_[f.Index()]; }

  // An operation that may supersede renders of this frame's id at `upTo` and below (it
  // inserts a render that satisfies them). When it did insert one (Inserted()), its span on
  // the model's clock is kept with those frames.
  class ScSuperseding {
  public:
    ScSuperseding(ExpectedState& s, Frame const& f, uint32_t upTo)
        : s_(s), f_(f), up_to_(upTo), begin_(s.clock_.fetch_add(1)) {}
    ~ScSuperseding() {
      if (!inserted_)
        return;
      uint64_t const end = s_.clock_.fetch_add(1);
      for (uint32_t l = 0; l <= up_to_ && l < kLevels; ++l) {
        FrameModel& m = s_.Model(Frame{f_.guid, f_.id, l});
        std::lock_guard<std::mutex> lock(m.mutex);
        m.superseders.emplace_back(begin_, end);
      }
    }
    ScSuperseding(ScSuperseding const&) = delete;
    ScSuperseding& operator=(ScSuperseding const&) = delete;
    void Inserted() { inserted_ = true; }

  private:
    ExpectedState& s_;
    Frame f_;
    uint32_t up_to_;
    uint64_t begin_;
    bool inserted_ = false;
  };

  // ---- Checks as the threads go -------------------------------------------------------------

  // Notes a failure with thread t's last operations (unless the text brings its own).
  void Fail(int t, std::string const& what, bool withHistory = true) {
    std::lock_guard<std::mutex> lock(failures_mutex_);
    if (failures_.size() < 8) {
      Note(t, "FAILED: " + what.substr(0, what.find('\n')));
      failures_.push_back(withHistory ? "thread " + std::to_string(t) + ": " + what +
                                            "\n    its last operations:\n" + histories_[t].Text()
                                      : what + "\n");
    }
    failed_ = true;
  }
  void Note(int t, std::string text) { histories_[t].Note(std::move(text)); }

  // A payload served for `asked` answers it and holds its frame's bytes.
  void CheckServed(int t, MC_Stuff* stuff, Frame const& asked, char const* where) {
    auto const* bytes = mc_support::BytesOf(stuff);
    if (!bytes) {
      Fail(t, std::string(where) + ": no payload served for " + asked.Text());
      return;
    }
    if (bytes->Id() != asked.id || bytes->Level() < asked.level ||
        !(stuff->GetGuid() == guids_[asked.guid]))
      Fail(t, std::string(where) + ": " + asked.Text() + " answered with id " +
                  std::to_string(bytes->Id()) + " level " + std::to_string(bytes->Level()));
    else if (!bytes->HoldsExpectedBytes())
      Fail(t, std::string(where) + ": " + asked.Text() + " served " +
                  (bytes->IsInMemory() ? "other bytes" : "a payload not in memory"));
  }

  // Begins a hold of a render (pending, or in memory) that is in the index now.
  std::optional<Hold> BeginHold(MC_StuffPtr const& stuff, Frame const& f) {
    uint64_t const begin = clock_.fetch_add(1);
    uint64_t const adopted = MC_GetStatistics().scan_files_adopted;
    if (!stuff->GetSortDir())
      return std::nullopt; // already superseded: nothing to count on
    return Hold{stuff, f, begin, adopted};
  }
  // Ends a hold. A render held in memory (or pending) can't be purged or dropped: it leaves
  // the index only when a render that satisfies its request is inserted. A file entered as an
  // item of its own (its item left the cache while it was written) is one; the others are
  // judged at the next full check.
  void EndHold(int t, std::optional<Hold> const& hold) {
    if (!hold)
      return;
    // The index first: whatever took the render out began before.
    bool const indexed = hold->stuff->GetSortDir() != nullptr;
    uint64_t const end = clock_.fetch_add(1);
    if (indexed || MC_GetStatistics().scan_files_adopted != hold->adopted)
      return;
    std::lock_guard<std::mutex> lock(failures_mutex_);
    suspects_.push_back(Suspect{hold->frame, hold->begin, end, t, histories_[t].Text()});
  }

  // The suspects that no superseding operation explains: a second render of the frame, by a
  // search that should have found the one held, retired it.
  void JudgeSuspects(int t, std::string const& when) {
    std::vector<Suspect> suspects;
    {
      std::lock_guard<std::mutex> lock(failures_mutex_);
      suspects.swap(suspects_);
    }
    for (Suspect const& suspect : suspects) {
      FrameModel& m = Model(suspect.frame);
      std::lock_guard<std::mutex> lock(m.mutex);
      bool const explained =
          std::any_of(m.superseders.begin(), m.superseders.end(), [&](auto const& span) {
            return span.first < suspect.end && span.second > suspect.begin;
          });
      if (!explained)
        Fail(t,
             when + ": thread " + std::to_string(suspect.thread) + " held a render of " +
                 suspect.frame.Text() +
                 " in memory, and it left the index under it with no render of a higher "
                 "level, writeable check-in or added render of the frame meanwhile: a second "
                 "render of the frame retired the one in use (the frame was rendered " +
                 std::to_string(m.renders.load()) + " times). That thread's last operations:\n" +
                 suspect.history,
             /*withHistory=*/false);
    }
    for (auto& m : frames_) {
      std::lock_guard<std::mutex> lock(m.mutex);
      m.superseders.clear();
    }
  }

  // ---- Operations ---------------------------------------------------------------------------

  // Checks in with random flags. A check-in that removes the item takes it from the other
  // threads that hold it too: it supersedes their hold.
  void CheckIn(MC_ScCheckout& receipt, std::mt19937_64& rng) {
    int const flags = RandomCheckinFlags(rng);
    receipt.Checkin(flags, RenderTime(rng));
  }

  static int ReadOnlyFindFlags(std::mt19937_64& rng) {
    // Read-only, create a pending item on a miss, and wait for (or accept) another's render.
    return rng() % 2 ? 0x31 : 0x51;
  }

  // Finds a frame, rendering it on a miss, and checks in with random flags.
  void FindOrCreate(int t, Frame const& f, std::mt19937_64& rng) {
    // A search of a higher level renders over the frames below it on a miss.
    std::optional<ScSuperseding> superseding;
    if (f.level > 0)
      superseding.emplace(*this, Frame{f.guid, f.id, f.level - 1}, f.level - 1);
    int const flags = ReadOnlyFindFlags(rng);
    MC_ScCheckout receipt;
    int result;
    try {
      result = receipt.FindAndCheckout(Key(f), flags);
    } catch (int32_t code) {
      Fail(t, "a read-only find of " + f.Text() + " threw " + std::to_string(code));
      return;
    }
    // A search inserts only the pending item it creates: the span ends with it.
    if (superseding && result == MC_CheckoutResult_CREATED_NEW_PENDING)
      superseding->Inserted();
    superseding.reset();
    if (result == MC_CheckoutResult_CREATED_NEW_PENDING) {
      Render(t, receipt, f, rng);
      return;
    }
    if (result != MC_CheckoutResult_FOUND_EXACT) {
      Fail(t,
           "a find that creates on a miss of " + f.Text() + " returned " + std::to_string(result));
      return;
    }
    if (receipt.IsPendingRender())
      receipt.GetStuff()->WaitForPendingCompletion();
    if (!receipt.GetStuff()->GetData()) {
      Note(t, "find " + f.Text() + ": accepted a render that failed");
      return; // accepted pending, and its render failed
    }
    Note(t, "find " + f.Text() +
                (receipt.GetServed() == MC_Served_ReadBackFromDisk ? ": read back" : ": found"));
    Model(f).seen = Seen::kInMemory;
    UseAndCheckIn(t, receipt, f, "find", rng);
  }

  // The thread whose search created a pending item renders it (one render in ten fails).
  void Render(int t, MC_ScCheckout& receipt, Frame const& f, std::mt19937_64& rng) {
    FrameModel& m = Model(f);
    int const nth = ++m.renders;
    m.seen = Seen::kRendering;
    Note(t, "render " + f.Text() + " (render " + std::to_string(nth) + ")");
    std::optional<Hold> const hold = BeginHold(receipt.GetStuffPtr(), f);
    if (rng() % 10 == 0) {
      EndHold(t, hold);
      m.seen = Seen::kGone;
      Note(t, "render " + f.Text() + " failed");
      return; // the receipt's end resolves the item without a payload
    }
    receipt.GetStuff()->SetStuffDataFromPendingRender(new FramePayload(f, true), RenderTime(rng));
    m.seen = Seen::kInMemory;
    CheckServed(t, receipt.GetStuff(), f, "render");
    UseForAWhile(rng);
    EndHold(t, hold);
    CheckIn(receipt, rng);
  }

  // Holds a served render while checking it, then checks it in.
  void UseAndCheckIn(int t, MC_ScCheckout& receipt, Frame const& asked, char const* where,
                     std::mt19937_64& rng, bool longWhile = false) {
    std::optional<Frame> const held = FrameOf(receipt.GetStuff());
    std::optional<Hold> hold;
    if (held)
      hold = BeginHold(receipt.GetStuffPtr(), *held);
    CheckServed(t, receipt.GetStuff(), asked, where);
    UseForAWhile(rng, longWhile);
    if (held)
      EndHold(t, hold);
    CheckIn(receipt, rng);
  }

  // Takes the memory of a frame's renders that have a disk copy, then asks for the frame.
  void ReadBackAfterPurge(int t, std::mt19937_64& rng) {
    Frame const f = RandomFrame(rng);
    bool purged = false;
    for (MC_StuffPtr const& stuff : SortDir()->GetGroup(guids_[f.guid])) {
      std::optional<Frame> const of = FrameOf(stuff.get());
      if (of && of->id == f.id && stuff->IsOnDisk() && stuff->FreeUpAsMuchAsPossible(true)) {
        purged = true;
        Model(*of).seen = Seen::kOnDisk;
      }
    }
    Note(t, "purge memory of " + f.Text() + (purged ? " (had a disk copy)" : " (none purged)"));
    FindOrCreate(t, f, rng);
  }

  // A render the host made without a search, added and checked out in one step; it
  // supersedes the renders of its frame and of the levels below.
  void RenderAndCheckIn(int t, std::mt19937_64& rng) {
    Frame const f = RandomFrame(rng);
    MC_StuffPtr const stuff(new MC_Stuff(new FramePayload(f, true)));
    stuff->SetGuid(guids_[f.guid]);
    MC_ScCheckout receipt;
    {
      ScSuperseding superseding(*this, f, f.level);
      superseding.Inserted();
      ++Model(f).renders;
      receipt.AddToBagAndSortDirAndCheckout(stuff, Bag(), RenderTime(rng),
                                            MC_CheckoutFlag_READ_ONLY);
    }
    Note(t, "render and add " + f.Text());
    if (!receipt.DidCheckout()) {
      Fail(t, "a render just added of " + f.Text() + " could not be checked out");
      return;
    }
    Model(f).seen = Seen::kInMemory;
    UseAndCheckIn(t, receipt, f, "added render", rng, /*longWhile=*/true);
  }

  // A read-only check-out turned writeable, or a writeable find, checked in with a render
  // time. Back in the index, the item supersedes renders of its id.
  void CheckInWriteable(int t, std::mt19937_64& rng) {
    Frame const f = RandomFrame(rng);
    ScSuperseding superseding(*this, f, kLevels - 1);
    superseding.Inserted();
    MC_ScCheckout receipt;
    try {
      if (rng() % 2) {
        if (receipt.FindAndCheckout(Key(f), MC_CheckoutFlag_READ_ONLY) !=
            MC_CheckoutResult_FOUND_EXACT)
          return;
        receipt.GetStuff()->ConvertToWriteable();
      } else if (receipt.FindAndCheckout(Key(f), MC_CheckoutFlag_CREATE_PENDING |
                                                     MC_CheckoutFlag_WAIT_IF_PENDING) ==
                 MC_CheckoutResult_CREATED_NEW_PENDING) {
        ++Model(f).renders;
        receipt.GetStuff()->SetStuffDataFromPendingRender(new FramePayload(f, true),
                                                          RenderTime(rng));
      }
    } catch (int32_t code) {
      if (code != MC_Err_CheckoutConflict)
        Fail(t, "a writeable check-out of " + f.Text() + " threw " + std::to_string(code));
      return;
    }
    if (!receipt.DidCheckout() || !receipt.GetStuff()->GetData())
      return;
    Note(t, "writeable " + f.Text());
    if (receipt.GetStuff()->GetCheckoutCount() != 1)
      Fail(t, "a writeable check-out of " + f.Text() + " is held by another thread too");
    receipt.EnsureInMemory();
    if (receipt.DidCheckout()) {
      CheckServed(t, receipt.GetStuff(), f, "writeable");
      CheckIn(receipt, rng);
    }
  }

  void FreeUpSomeMemory(int t, std::mt19937_64& rng) {
    unsigned long long const amount = rng() % (256u << 10);
    int32_t const result = Bag()->FreeUpSomeMemory(amount);
    Note(t, "FreeUpSomeMemory(" + std::to_string(amount) + ") = " + std::to_string(result));
    if (result < 0 || result > 2)
      Fail(t, "FreeUpSomeMemory returned " + std::to_string(result));
  }

  void PurgeMemory(int t) {
    Note(t, "PurgeAllMemoryCaches");
    Bag()->PurgeAllMemoryCaches();
  }

  void PurgeDisk(int t) {
    Note(t, "PurgeAllDiskCaches");
    Bag()->PurgeAllDiskCaches([](int, int) {}, /*alsoOtherVersions=*/false);
  }

  void ChangeBudget(int t, std::mt19937_64& rng) {
    static uint64_t const kBudgets[] = {0, 64u << 10, 256u << 10, 1u << 20};
    uint64_t const budget = kBudgets[rng() % std::size(kBudgets)];
    env_.budget = budget;
    Note(t, "budget " + std::to_string(budget));
    RV::SetMediaManagerBudget(budget ? std::optional<uint64_t>(budget) : std::nullopt);
  }

  // Foreground reads hold background writes back for a while; this lets them run now.
  static void ResumeBackgroundWrites() {
    if (voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor())
      exec->Resume();
  }

  // One disk fault: a full volume (or room again), writes or reads that fail (at their start
  // through the host, or at their end as a damaged file), or a slower (or quick again) disk.
  void InjectDiskFault(int t, std::mt19937_64& rng) {
    ++env_.faultsInjected;
    switch (rng() % 6) {
    case 0: {
      bool const full = !env_.volumeFull.load();
      env_.volumeFull = full;
      host_test::SetVolumeFreeSpace(full ? 0 : kPlentyOfSpace);
      Note(t, full ? "fault: volume full" : "fault: volume has room again");
      break;
    }
    case 1:
      FailOps(t, host_test::FileOp::kWrite, rng() % 2 ? ENOSPC : EIO, rng);
      break;
    case 2:
      FailOps(t, host_test::FileOp::kRead, EIO, rng);
      break;
    case 3:
    case 4:
      g_damaged_reads = static_cast<int>(1 + rng() % 8);
      Note(t, "fault: damaged reads (" + std::to_string(g_damaged_reads.load()) + ")");
      break;
    default:
      g_slow_disk = g_slow_disk.load() ? 0 : 2000;
      Note(t, g_slow_disk.load() ? "fault: slow disk" : "fault: quick disk");
      break;
    }
  }
  void FailOps(int t, host_test::FileOp op, int err, std::mt19937_64& rng) {
    if (host_test::PendingFileFaults() > 8)
      return; // enough failures still to come
    host_test::FileFault fault{op, err, u"", static_cast<int>(1 + rng() % 3),
                               static_cast<int>(rng() % 4)};
    host_test::FailFileOps(fault);
    Note(t, std::string("fault: ") + (op == host_test::FileOp::kRead ? "reads" : "writes") +
                " fail (" + std::to_string(fault.count) + " after " + std::to_string(fault.skip) +
                ")");
  }

  // ---- Alone: the full check and a restart ---------------------------------------------------

  // The disk as it is without faults: room, quick, and no failing operation left (those
  // still to fail are spent on a scratch file outside the cache's folder).
  bool ClearFaults() {
    host_test::SetVolumeFreeSpace(kPlentyOfSpace);
    env_.volumeFull = false;
    g_slow_disk = 0;
    g_damaged_reads = 0;
    voredod::File const scratch(voredod::UTF8to16((root_ / "scratch").string()));
    for (int i = 0; i < 100000 && host_test::PendingFileFaults() > 0; ++i) {
      try {
        voredod::OPlatformByteStream out(scratch);
        out.Write("x", 1);
        out.Close();
      } catch (int32_t) {
      }
      try {
        char c;
        voredod::IPlatformByteStream in(scratch);
        in.ReadSome(&c, 1);
      } catch (int32_t) {
      }
    }
    return host_test::PendingFileFaults() == 0;
  }

  void FullCheck(int t, std::string const& when) {
    JudgeSuspects(t, when);
    if (!ClearFaults())
      Fail(t, when + ": file faults could not be cleared");
    MC_WaitForBackgroundDiskWork();
    CheckBudget(t, when); // and then no budget: nothing flushes under the checks below
    std::vector<MC_StuffPtr> const items = Bag()->GetItems();
    CheckNothingHeld(t, when, items);
    for (std::string const& problem :
         mc_support::DiskAccountingProblems(mc_support::FolderCheck::kEveryFileReferenced))
      Fail(t, when + ": " + problem);
    CheckEveryFrameServedWithoutRender(t, when, items);
    uint64_t const budget = env_.budget.load();
    RV::SetMediaManagerBudget(budget ? std::optional<uint64_t>(budget) : std::nullopt);
  }

  void CheckNothingHeld(int t, std::string const& when, std::vector<MC_StuffPtr> const& items) {
    std::set<MC_Stuff const*> inBag;
    for (auto const& stuff : items) {
      inBag.insert(stuff.get());
      if (stuff->GetCheckoutCount() != 0 || stuff->BusyState().load() != MC_Stuff::kIdle ||
          stuff->IsCheckedOutWriteable() || stuff->IsPendingRender())
        Fail(t, when + ": an item is left checked out (" +
                    std::to_string(stuff->GetCheckoutCount()) +
                    (stuff->IsCheckedOutWriteable() ? ", writeable" : "") + "), busy (" +
                    std::to_string(stuff->BusyState().load()) + ") or pending (" +
                    std::to_string(stuff->IsPendingRender()) + ")");
    }
    size_t indexed = 0;
    for (auto const& guid : guids_)
      for (auto const& stuff : SortDir()->GetGroup(guid)) {
        ++indexed;
        if (!inBag.count(stuff.get()))
          Fail(t, when + ": an indexed item is not in the bag");
      }
    if (indexed != items.size())
      Fail(t, when + ": bag and index disagree");
  }

  // Budget passes that are due have run; the manager holds at most 1.25 times its budget.
  // Then the budget is lifted for the other checks, which nothing may flush under.
  void CheckBudget(int t, std::string const& when) {
    uint64_t const budget = env_.budget.load();
    host_test::WaitForMediaManagerIdle();
    if (budget) {
      uint64_t const held = host_test::MediaManagerBytes();
      if (held > budget + budget / 4)
        Fail(t, when + ": the media manager holds " + std::to_string(held) +
                    " bytes over a budget of " + std::to_string(budget));
    }
    RV::SetMediaManagerBudget(std::nullopt);
    host_test::WaitForMediaManagerIdle();
  }

  // Every frame the cache holds is served again, with its bytes, without a render.
  void CheckEveryFrameServedWithoutRender(int t, std::string const& when,
                                          std::vector<MC_StuffPtr> const& items) {
    for (auto const& stuff : items) {
      std::optional<Frame> const f = FrameOf(stuff.get());
      if (!f || !stuff->GetData() || (!stuff->IsInMemory() && !stuff->IsOnDisk()))
        continue;
      bool const wasInMemory = stuff->IsInMemory();
      uint64_t const readFailures = MC_GetStatistics().disk_read_failures;
      MC_ScCheckout receipt;
      int const result = receipt.FindAndCheckout(Key(*f), MC_CheckoutFlag_READ_ONLY);
      if (result != MC_CheckoutResult_FOUND_EXACT) {
        Fail(t, when + ": " + f->Text() + ", held " + (wasInMemory ? "in memory" : "on disk") +
                    ", was not served (" + std::to_string(result) + "); afterwards it is " +
                    (stuff->GetSortDir() ? "indexed" : "not indexed") + ", " +
                    (stuff->IsOnDisk() ? "on disk" : "not on disk") + ", and reads failed " +
                    std::to_string(MC_GetStatistics().disk_read_failures - readFailures) +
                    " times");
        continue;
      }
      CheckServed(t, receipt.GetStuff(), *f, (when + ": served again").c_str());
      Model(*f).seen = stuff->IsInMemory() ? Seen::kInMemory : Seen::kOnDisk;
    }
  }

  // The module ends, nothing outlives it, and the next life adopts the files left.
  void Restart(int t) {
    MC_WaitForBackgroundDiskWork();
    StopModule();
    if (uint64_t const left = MC_GetStuffCount())
      Fail(t, std::to_string(left) + " items outlived the module");
    for (auto& m : frames_)
      if (m.seen.load() == Seen::kInMemory)
        m.seen = Seen::kOnDisk; // at best
    MCp_ResetProcessStateForTesting();
    StartModule();
    MC_WaitForBackgroundDiskWork(); // the start-up scan
    ConfigureModule();
    restarts_.fetch_add(1);
  }

  // ---- Random parts -----------------------------------------------------------------------

  // The host shows a frame for a while before it checks it in; now and then a long while.
  static void UseForAWhile(std::mt19937_64& rng, bool longWhile = false) {
    int const most = longWhile || rng() % 4 == 0 ? 1024 : 32;
    for (int i = static_cast<int>(rng() % most); i > 0; --i)
      std::this_thread::yield();
  }

  // Every combination of the four check-in flags; removing and purging less often.
  static int RandomCheckinFlags(std::mt19937_64& rng) {
    int flags = static_cast<int>(rng() % 16);
    if (rng() % 4 != 0)
      flags &= ~(MC_CheckinFlag_REMOVE | MC_CheckinFlag_PURGE_MEMORY);
    return flags;
  }
  // Below, around and above what a disk write is worth.
  static time_duration RenderTime(std::mt19937_64& rng) {
    static int const kMillis[] = {0, 1, 30, 80};
    return milliseconds(kMillis[rng() % std::size(kMillis)]);
  }

  std::string Summary() const {
    MC_Statistics const s = MC_GetStatistics();
    int renders = 0;
    for (auto const& m : frames_)
      renders += m.renders.load();
    std::ostringstream out;
    out << settings_.Replay() << ": " << ops_.load() << " operations, " << restarts_.load()
        << " restarts, " << env_.faultsInjected.load() << " disk faults, " << renders
        << " renders; disk writes " << s.disk_writes << ", reads " << s.disk_reads << " (failed "
        << s.disk_read_failures << "), dropped unwritten " << s.renders_dropped_unwritten
        << ", evicted " << s.files_evicted;
    return out.str();
  }
  std::string FailureReport() const {
    std::ostringstream out;
    out << "Replay with " << settings_.Replay() << "\n";
    for (auto const& f : failures_)
      out << f;
    out << "Frames as last seen:\n";
    for (size_t g = 0; g < kGuids; ++g)
      for (uint32_t id = 0; id < kIds; ++id)
        for (uint32_t l = 0; l < kLevels; ++l) {
          FrameModel const& m = frames_[Frame{g, id, l}.Index()];
          out << "  " << Frame{g, id, l}.Text() << ": " << SeenText(m.seen.load()) << ", rendered "
              << m.renders.load() << "x\n";
        }
    return out.str();
  }

  RunSettings settings_{};
  voredod::Guid guids_[kGuids];
  std::array<FrameModel, kFrames> frames_;
  std::array<History, kThreads> histories_;
  Environment env_;
  OperationGate gate_;
  std::mutex failures_mutex_;
  std::vector<std::string> failures_;
  std::vector<Suspect> suspects_; // guarded by failures_mutex_
  std::atomic<uint64_t> clock_{0};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> ops_{0};
  std::atomic<int> restarts_{0};
};

TEST_F(ExpectedState, RandomOperationsAndFaultsMatchTheModel) {
  Run();
  std::cout << "[ stress ] " << Summary() << std::endl;
  EXPECT_FALSE(failed_.load()) << FailureReport();
}

} // namespace
