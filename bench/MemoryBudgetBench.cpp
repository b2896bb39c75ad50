// A memory budget in real use: four render threads scrub a timeline with find-or-create
// (read-only, create pending, wait if pending), each render taking milliseconds and making
// a frame of hundreds of KiB, with the allocator left at its default settings. The budget,
// a few dozen frames, is kept one of two ways:
//   - media manager: the host gives its media manager the budget, and the manager flushes
//     the least recently used entries on its own thread;
//   - FreeUpSomeMemory: after every frame the render thread asks the cache for its memory
//     figure and, when over the budget, calls FreeUpSomeMemory(inMemory - budget).
//   - media manager, slow disk: as the media manager way, on a disk that finishes one write
//     every 30 ms (the host's file-operation hold, paced by a thread): renders come faster
//     than the disk takes them, so the budget holds only by dropping the oldest renders
//     still awaiting their writes (counted in "dropped"), never by letting memory grow.
// The floor is the same workload with no budget at all.
//
// A second benchmark measures what a thread listing a render holds the module lock for
// while a thousand renders await writes that do not come (a hung disk) and the media
// manager is far over its budget, beside the same listing with no budget (its floor).
//
// Each way runs a cold pass (an empty disk cache) and a warm pass (a new module life that
// adopts the files the cold pass wrote). What to watch, per way:
//   renders: every distinct frame rendered once in the cold pass, none in the warm one;
//   lost: frames whose memory went before they were written (they would be rendered again);
//     the cache's own count of them (renders_dropped_unwritten) is shown beside it;
//   peak: the most memory the cache held, in frames and as a share of the budget (goal:
//     at most 1.25); xlisted: the most the media manager counted, as a share of the budget;
//   FreeUpSomeMemory(N): the payload bytes each call freed, over N (goal: 1 to 2).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <ByteStreams.h>
#include <Files.h>
#include <HostTestControls.h>
#include <MC.h>
#include <MC_DiskCachePrivate.h>
#include <MC_ModuleLock.h>
#include <MediaManager.h>
#include <Strings.h>

#include <DiskModule.h>

#include "BenchSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFrameBytes = 640 * 360 * 3; // an RGB frame of 640x360, 675 KiB
constexpr unsigned kFrames = 240;               // the timeline
constexpr unsigned kBudgetFrames = 32;
constexpr uint64_t kBudget = uint64_t{kBudgetFrames} * kFrameBytes;
constexpr auto kRenderTime = std::chrono::milliseconds(20);
constexpr unsigned kThreads = 4;
constexpr int kFindOrCreate = 0x31; // read-only, create pending, wait if pending

using mc_support::kVersionText;
constexpr unsigned kLimitMB = 4096;

enum Way { kNoBudget, kMediaManager, kFreeUpSomeMemory, kSlowDisk };
constexpr int kWays = 4;
char const* const kWayNames[] = {"no budget (floor)", "media manager", "FreeUpSomeMemory",
                                 "mm, slow disk"};
constexpr auto kSlowWrite = std::chrono::milliseconds(30);

// What a pass saw.
struct Tally {
  std::atomic<uint64_t> renders{0};
  std::atomic<uint64_t> lost{0};        // memory gone before the frame was written
  std::atomic<uint64_t> wrong_bytes{0}; // a frame served with other bytes than its own
  std::atomic<uint64_t> peak_bytes{0};  // the cache's in-memory sum, sampled per frame
  std::atomic<uint64_t> peak_listed{0}; // the bytes the media manager counts, likewise
  std::mutex freeup_mutex;
  std::vector<double> freeup_ratios; // payload bytes freed over bytes asked, per call
};

Tally* g_tally = nullptr; // the pass being counted; null between passes

// Payload bytes purged by this thread: FreeUpSomeMemory purges on its caller's thread.
thread_local uint64_t tl_purged_bytes = 0;

uint8_t PixelOf(uint32_t id, uint32_t i) {
  return static_cast<uint8_t>((id * 131u + i * 7u) >> 2);
}

// A rendered frame: its bytes, written to and read back from the disk cache.
class Frame final : public MC_StuffData {
public:
  static constexpr char const* kMatchname = "BudgetFrame";

  Frame(uint32_t id, bool render) : id_(id) {
    if (!render)
      return;
    std::this_thread::sleep_for(kRenderTime); // the decode
    bytes_.resize(kFrameBytes);
    for (uint32_t i = 0; i < kFrameBytes; i += 4096)
      bytes_[i] = PixelOf(id, i);
    in_memory_ = true;
  }
  ~Frame() override {
    if (in_memory_)
      NoteMemoryGone();
  }
  static void Register() {
    MC_StuffData::RegisterFactory(kMatchname, [](Header const& h) -> MC_StuffDataPtr {
      voredod::IMemoryByteStream in(h);
      return new Frame(in.ReadUInt32(), false);
    });
  }
  bool HoldsItsBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!in_memory_ || bytes_.size() != kFrameBytes)
      return false;
    for (uint32_t i = 0; i < kFrameBytes; i += 4096)
      if (bytes_[i] != PixelOf(id_, i))
        return false;
    return true;
  }

  bool IdenticalRequest(MC_StuffData const* other) const override {
    auto const* key = dynamic_cast<Frame const*>(other);
    return key && key->id_ == id_;
  }
  bool CanSatisfyRequest(MC_StuffData const* other) const override {
    return IdenticalRequest(other);
  }
  uint32_t GetApproximateMemorySize() const override { return kFrameBytes; }
  bool PurgeIfPossible() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!in_memory_)
      return false;
    in_memory_ = false;
    std::vector<uint8_t>().swap(bytes_);
    tl_purged_bytes += kFrameBytes;
    NoteMemoryGone();
    return true;
  }
  bool IsInMemory() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_memory_;
  }
  bool CanDiskCache() const override { return true; }
  char const* GetSubclassMatchname() const override { return kMatchname; }
  void GetHeader(Header& header) const override {
    voredod::OMemoryByteStream out;
    out.WriteUInt32(id_);
    header = out.TakeBytes();
  }
  void Write(voredod::OByteStream& out) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    out.Write(bytes_.data(), bytes_.size());
    written_ = true;
  }
  void Read(voredod::IByteStream& in) override {
    std::vector<uint8_t> bytes(kFrameBytes);
    in.Read(bytes.data(), bytes.size());
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = std::move(bytes);
    in_memory_ = true;
    written_ = true; // it came from its file
  }

private:
  void NoteMemoryGone() const {
    if (g_tally && !written_)
      ++g_tally->lost;
  }

  uint32_t const id_;
  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  bool in_memory_ = false;
  mutable bool written_ = false;
};

unsigned long long CacheBytesInMemory() {
  unsigned long long inMemory = 0, onDisk = 0;
  MC_GlobalBag()->GetCacheSizesInBytes(inMemory, onDisk);
  return inMemory;
}

void KeepBudgetByFreeing(Tally& tally) {
  unsigned long long const inMemory = CacheBytesInMemory();
  if (inMemory <= kBudget)
    return;
  unsigned long long const asked = inMemory - kBudget;
  tl_purged_bytes = 0;
  MC_GlobalBag()->FreeUpSomeMemory(asked);
  std::lock_guard<std::mutex> lock(tally.freeup_mutex);
  tally.freeup_ratios.push_back(double(tl_purged_bytes) / double(asked));
}

void RaisePeak(std::atomic<uint64_t>& peak, uint64_t value) {
  uint64_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

void Serve(uint32_t frame, voredod::Guid const& clip, Way way, Tally& tally) {
  MC_StuffPtr key(new MC_Stuff(new Frame(frame, false)));
  key->SetGuid(clip);
  {
    MC_ScCheckout receipt;
    int const result = receipt.FindAndCheckout(key, kFindOrCreate);
    if (result == MC_CheckoutResult_CREATED_NEW_PENDING) {
      auto const t0 = std::chrono::steady_clock::now();
      MC_StuffDataPtr const data(new Frame(frame, true));
      ++tally.renders;
      receipt.GetStuff()->SetStuffDataFromPendingRender(
          data,
          boost::posix_time::microseconds(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - t0)
                                              .count()));
    } else {
      auto const* data = dynamic_cast<Frame const*>(receipt.GetStuff()->GetData());
      if (!data || !data->HoldsItsBytes())
        ++tally.wrong_bytes;
    }
  }
  if (way == kFreeUpSomeMemory)
    KeepBudgetByFreeing(tally);
  unsigned long long const inMemory = CacheBytesInMemory();
  RaisePeak(tally.peak_bytes, inMemory);
  RaisePeak(tally.peak_listed, host_test::MediaManagerBytes());
}

// Thread t starts at its share of the timeline and plays all of it, stepping back two
// frames after each one, as a scrubbing editor does.
void Scrub(unsigned t, voredod::Guid const& clip, Way way, Tally& tally) {
  unsigned const start = t * kFrames / kThreads;
  for (unsigned i = 0; i < kFrames; ++i) {
    unsigned const frame = (start + i) % kFrames;
    Serve(frame, clip, way, tally);
    if (i >= 2)
      Serve((frame + kFrames - 2) % kFrames, clip, way, tally);
  }
}

struct PassResult {
  double seconds = 0;
  uint64_t renders = 0, lost = 0, wrong_bytes = 0, peak_bytes = 0, peak_listed = 0;
  MC_Statistics stats;
  std::vector<double> freeup_ratios;
};

// A disk that finishes one write every kSlowWrite: writes wait at the host's hold, and this
// thread lets them through one at a time.
class SlowDisk {
public:
  explicit SlowDisk(fs::path const& root) {
    host_test::HoldFileOps(host_test::FileOp::kWrite, voredod::UTF8to16(root.string()));
    pacer_ = std::thread([this] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(kSlowWrite);
        host_test::PassHeldFileOps(1);
      }
    });
  }
  ~SlowDisk() {
    stop_ = true;
    host_test::ReleaseFileOps();
    pacer_.join();
  }
  SlowDisk(SlowDisk const&) = delete;
  SlowDisk& operator=(SlowDisk const&) = delete;

private:
  std::atomic<bool> stop_{false};
  std::thread pacer_;
};

PassResult RunPass(fs::path const& root, voredod::Guid const& clip, Way way) {
  MCp_ResetScanStateForTesting(); // as in a new process: every file is adopted
  mc_support::DiskModuleOptions options;
  options.root = root;
  options.limitMB = kLimitMB;
  bool const manager = way == kMediaManager || way == kSlowDisk;
  options.headless = manager;
  options.waitForStartupScan = true; // the start-up scan adopts what the cold pass wrote
  options.registerPayloads = &Frame::Register;
  mc_support::StartModule(options);
  RV::SetMediaManagerBudget(manager ? std::optional<uint64_t>(kBudget) : std::nullopt);
  MC_ResetStatistics();

  Tally tally;
  g_tally = &tally;
  auto const t0 = std::chrono::steady_clock::now();
  {
    std::optional<SlowDisk> slow;
    if (way == kSlowDisk)
      slow.emplace(root);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
      threads.emplace_back(Scrub, t, std::cref(clip), way, std::ref(tally));
    for (auto& thread : threads)
      thread.join();
  }
  PassResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  MC_WaitForBackgroundDiskWork(); // frames still queued are written, not lost
  g_tally = nullptr;

  r.renders = tally.renders;
  r.lost = tally.lost;
  r.wrong_bytes = tally.wrong_bytes;
  r.peak_bytes = tally.peak_bytes;
  r.peak_listed = tally.peak_listed;
  r.stats = MC_GetStatistics();
  r.freeup_ratios = tally.freeup_ratios;
  mc_support::StopModule();
  RV::SetMediaManagerBudget(std::nullopt);
  return r;
}

struct WayResult {
  PassResult cold, warm;
};
WayResult g_results[kWays];
bool g_ran[kWays] = {false, false, false, false};
fs::path g_base;

void BM_Budget(benchmark::State& state) {
  Way const way = static_cast<Way>(state.range(0));
  for (auto _ : state) {
    fs::path const root = g_base / ("way" + std::to_string(int(way)));
    fs::remove_all(root);
    fs::create_directories(root);
    voredod::Guid const clip = voredod::Guid::CreateUnique();
    WayResult& w = g_results[way];
    w.cold = RunPass(root, clip, way);
    w.warm = RunPass(root, clip, way);
    g_ran[way] = true;
    state.SetIterationTime(w.cold.seconds + w.warm.seconds);
    state.counters["renders_cold"] = double(w.cold.renders);
    state.counters["renders_warm"] = double(w.warm.renders);
    state.counters["lost"] = double(w.cold.lost + w.warm.lost);
    state.counters["peak_frames"] =
        double(std::max(w.cold.peak_bytes, w.warm.peak_bytes)) / kFrameBytes;
  }
}
BENCHMARK(BM_Budget)
    ->ArgName("way")
    ->DenseRange(kNoBudget, kSlowDisk)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void PrintTable() {
  std::printf("\nMemory budget of %u frames of %u bytes, %u-frame timeline, %u render threads, "
              "renders of %lld ms\n",
              kBudgetFrames, kFrameBytes, kFrames, kThreads,
              static_cast<long long>(kRenderTime.count()));
  std::printf("%-18s %5s %7s %7s %7s %5s %7s %6s %7s %7s %7s %7s %8s %8s %9s\n", "way", "pass",
              "secs", "renders", "written", "lost", "dropped", "wrong", "peak", "xbudget",
              "xlisted", "reads", "waited", "freeups", "freed/N");
  for (int way = kNoBudget; way <= kSlowDisk; ++way) {
    if (!g_ran[way])
      continue;
    for (int warm = 0; warm < 2; ++warm) {
      PassResult const& p = warm ? g_results[way].warm : g_results[way].cold;
      double const peakFrames = double(p.peak_bytes) / kFrameBytes;
      char ratios[48] = "-";
      if (!p.freeup_ratios.empty()) {
        auto const [lo, hi] = std::minmax_element(p.freeup_ratios.begin(), p.freeup_ratios.end());
        std::snprintf(ratios, sizeof ratios, "%.2f-%.2f", *lo, *hi);
      }
      std::printf("%-18s %5s %7.2f %7llu %7llu %5llu %7llu %6llu %7.1f %7.2f %7.2f %7llu %8llu "
                  "%8zu %9s\n",
                  kWayNames[way], warm ? "warm" : "cold", p.seconds,
                  static_cast<unsigned long long>(p.renders),
                  static_cast<unsigned long long>(p.stats.disk_writes),
                  static_cast<unsigned long long>(p.lost),
                  static_cast<unsigned long long>(p.stats.renders_dropped_unwritten),
                  static_cast<unsigned long long>(p.wrong_bytes), peakFrames,
                  peakFrames / kBudgetFrames, double(p.peak_listed) / double(kBudget),
                  static_cast<unsigned long long>(p.stats.disk_reads),
                  static_cast<unsigned long long>(p.stats.lookups_waited), p.freeup_ratios.size(),
                  ratios);
    }
  }
  if (g_ran[kNoBudget])
    for (int way = kMediaManager; way <= kSlowDisk; ++way)
      if (g_ran[way])
        std::printf("%s: cold pass %.2fx, warm pass %.2fx the floor's time\n", kWayNames[way],
                    g_results[way].cold.seconds / g_results[kNoBudget].cold.seconds,
                    g_results[way].warm.seconds / g_results[kNoBudget].warm.seconds);
  std::printf("goals: cold renders = %u, warm renders = 0, lost = 0, wrong = 0, xbudget <= 1.25 "
              "(with a budget), freed/N within 1-2; on the slow disk: xbudget <= 1.25, and "
              "lost = dropped\n",
              kFrames);
}

// ---- The module lock while renders await their writes ---------------------------------

constexpr unsigned kWaiting = 1000;
constexpr uint32_t kSmallBytes = 64 * 1024;

// A render that reports its size and writes one byte: only its listing matters here.
class Small final : public MC_StuffData {
public:
  uint32_t GetApproximateMemorySize() const override { return kSmallBytes; }
  bool PurgeIfPossible() override { return in_memory_.exchange(false); }
  bool IsInMemory() const override { return in_memory_.load(); }
  bool CanDiskCache() const override { return true; }
  char const* GetSubclassMatchname() const override { return "BudgetSmall"; }
  void GetHeader(Header& header) const override { header.assign(1, 0); }
  void Write(voredod::OByteStream& out) const override {
    uint8_t const byte = 0;
    out.Write(&byte, 1);
  }
  void Read(voredod::IByteStream&) override {}

private:
  std::atomic<bool> in_memory_{true};
};

// Lists one render under the module lock per iteration, as a render thread inside the cache
// does, with kWaiting renders awaiting writes held at the disk; arg 1: the manager far over
// its budget, holding them all back; arg 0: no budget (the floor).
void BM_ListWhileRendersAwaitWrites(benchmark::State& state) {
  bool const budget = state.range(0) != 0;
  fs::path const root = g_base / (budget ? "list1" : "list0");
  fs::create_directories(root);
  mc_support::DiskModuleOptions options;
  options.root = root;
  options.limitMB = kLimitMB;
  options.headless = true;
  options.waitForStartupScan = true;
  options.registerPayloads = &Frame::Register;
  mc_support::StartModule(options);
  host_test::HoldFileOps(host_test::FileOp::kWrite, voredod::UTF8to16(root.string()));
  host_test::SetMediaManagerHoldBack(std::chrono::minutes(10)); // nothing is dropped
  auto const add = [] {
    MC_StuffPtr const stuff(new MC_Stuff(new Small));
    stuff->AddToBagAndSortDir(MC_GlobalBag(), boost::posix_time::seconds(1));
  };
  for (unsigned i = 0; i < kWaiting; ++i)
    add();
  if (budget) {
    RV::SetMediaManagerBudget(kSmallBytes);
    host_test::WaitForMediaManagerIdle();
  }
  for (auto _ : state) {
    MCp_ScLock const lock;
    add();
  }
  host_test::ReleaseFileOps();
  RV::SetMediaManagerBudget(std::nullopt);
  host_test::WaitForMediaManagerIdle();
  mc_support::StopModule();
  host_test::ResetMediaManager();
}
BENCHMARK(BM_ListWhileRendersAwaitWrites)
    ->ArgName("budget")
    ->DenseRange(0, 1)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

void PrintListingTable(mc_bench::RecordingReporter const& reporter) {
  double const floor = reporter.RealNsOfRun("BM_ListWhileRendersAwaitWrites/budget:0");
  double const path = reporter.RealNsOfRun("BM_ListWhileRendersAwaitWrites/budget:1");
  if (floor <= 0 || path <= 0)
    return;
  std::printf("\nListing a render under the module lock, %u renders awaiting their writes: "
              "%.1f us with the manager far over its budget, %.1f us without a budget "
              "(floor), ratio %.2f\n",
              kWaiting, path / 1000, floor / 1000, path / floor);
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  std::string templ = (fs::temp_directory_path() / "mc_budgetbench.XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_base = templ;
  host_test::SetClientInternalVersion(kVersionText);
  host_test::SetComputerName(u"Bench");
  host_test::SetUserInterface(true, true);

  mc_bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable();
  PrintListingTable(reporter);

  std::error_code ec;
  fs::remove_all(g_base, ec);
  host_test::ResetAll();
  benchmark::Shutdown();
  return 0;
}
