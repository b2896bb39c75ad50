// Read-backs by several threads, each beside its floor.
//
// Throughput: W workers (1 and 2 threads) each read back 32 MiB of items of their own (32
// of 1 MiB or 4 of 8 MiB) that are only on disk, their files page-cached: a read-only
// find-and-checkout through a key item (the search, the read into a fresh vector of the
// payload's size, the check-in). The floor: W threads each reading the same files with open +
// read in 2 MiB pieces + close into fresh vectors of the same size. One operation is one
// round: the threads are started and wait, the clock starts as they are let go and stops
// when the last has finished. The payloads' memory (and the floor's vectors) is freed after
// the round, outside the measured time. Two workers scale as far as the floor does only if
// no read holds the module lock. The counter cpu_ms is the workers' CPU time per round.
//
// Latency: one thread does in-memory hits (a read-only find-and-checkout of one of
// kHotItems small items that stay in memory), one every 50 us, timing each; a second
// thread either idles, or reads back 8 MiB items without pause (check-out, check-in, purge,
// next), or plays a writer catching up: it adds 8 MiB renders while a foreground pause
// holds their writes back, then lets the writer drain them and purges them, again and
// again. The counters p50_us and p99_us are the percentiles of the hits' latencies; the
// table sets the p99 beside the p99 with the second thread idle. A hit that waited for a
// whole read would show a p99 of milliseconds.
//
// Options beside Google Benchmark's own:
//   --mc_dir=PATH   make the benchmark's folders below PATH (default: the temporary folder).
// Unless given on the command line, repetitions default to 3 and run interleaved in random
// order; the tables take the median of the repetitions.
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <ByteStreams.h>
#include <Files.h>
#include <HostTestControls.h>
#include <MC.h>
#include <MC_BackgroundThrottle.h>
#include <MC_DiskCacheFormat.h>
#include <Strings.h>

#include <BytesPayload.h>
#include <DiskModule.h>

#include "BenchSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mc_bench::TakeOption;

using mc_support::BytesPayload;
using mc_support::kVersionText;
constexpr unsigned kLimitMB = 1u << 20; // nothing is ever evicted to make room
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kSizes[] = {1 * kMiB, 8 * kMiB};
constexpr int kMaxWorkers = 2;
// Each worker reads this much per round, in items of the run's size: enough that starting
// the threads and the scheduler's whims weigh little.
constexpr int64_t kBytesPerWorker = 32 * kMiB;
constexpr int kBackgroundItems = 4;
constexpr int kHotItems = 64;
constexpr uint32_t kHotBytes = 4096;
// Hits per repetition of a latency run, one every kHitSpacing: an 8 MiB read-back (a few
// milliseconds) then spans dozens of hits, so a hit that had to wait for a whole read
// would show in the p99 as soon as more than one in a hundred met a read.
constexpr int kHits = 20000;
constexpr auto kHitSpacing = std::chrono::microseconds(50);

int ItemsPerWorker(int64_t size) {
  return static_cast<int>(kBytesPerWorker / size);
}

double ThreadCpuSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

fs::path g_base;

// An item in the bag, the key item that finds it (same GUID, same id and size) and the path
// of its disk cache file.
struct Item {
  MC_StuffPtr stuff;
  MC_StuffPtr key;
  fs::path path;
};

uint32_t g_nextId = 1;

Item AddItem(uint32_t size) {
  Item item;
  uint32_t const id = g_nextId++;
  item.stuff = new MC_Stuff(MC_StuffDataPtr(
      new BytesPayload(id, size, /*filled=*/true, 0, BytesPayload::Content::kPattern)));
  item.stuff->AddToBagAndSortDir(MC_GlobalBag(), boost::posix_time::time_duration());
  item.key = new MC_Stuff(MC_StuffDataPtr(
      new BytesPayload(id, size, /*filled=*/false, 0, BytesPayload::Content::kPattern)));
  item.key->SetGuid(item.stuff->GetGuid());
  return item;
}

// An item whose payload is written to its file and then purged: only on disk. Its file is
// read once, so that its pages are in the page cache.
Item AddItemOnDiskOnly(uint32_t size) {
  Item item = AddItem(size);
  item.stuff->PrepAndWrite(MC_GlobalBag());
  item.stuff->PurgeIfPossiblePrivate();
  MCp_DiskCacheName name;
  name.guid = item.stuff->GetGuid();
  name.matchname = BytesPayload::kPatternMatchname;
  name.version = MC_GlobalBag()->GetAppVersion();
  item.stuff->GetData()->GetHeader(name.header);
  std::u16string const fileName = name.Format();
  fs::path const folder(MC_GlobalBag()->GetDiskCacheDirSpec().NativePath());
  item.path = folder / voredod::UTF16to8(MCp_DiskCacheSubfolderName(fileName)) /
              voredod::UTF16to8(fileName);
  return item;
}

// The module's one life for the whole run, and the items every benchmark uses.
struct World {
  std::map<int64_t, std::vector<std::vector<Item>>> diskOnly; // size -> worker -> items
  std::vector<Item> hot;
  std::vector<Item> background; // 8 MiB items the latency runs' second thread reads back
};

World* g_world = nullptr;

void BuildWorld() {
  mc_support::DiskModuleOptions options;
  options.root = g_base;
  options.limitMB = kLimitMB;
  options.headless = false;
  options.waitForStartupScan = true;
  options.registerPayloads = &BytesPayload::Register;
  mc_support::StartModule(options);
  g_world = new World;
  for (int64_t const size : kSizes) {
    auto& workers = g_world->diskOnly[size];
    workers.resize(kMaxWorkers);
    for (auto& items : workers)
      for (int i = 0; i < ItemsPerWorker(size); ++i)
        items.push_back(AddItemOnDiskOnly(static_cast<uint32_t>(size)));
  }
  for (int i = 0; i < kHotItems; ++i)
    g_world->hot.push_back(AddItem(kHotBytes));
  for (int i = 0; i < kBackgroundItems; ++i)
    g_world->background.push_back(AddItemOnDiskOnly(static_cast<uint32_t>(8 * kMiB)));
}

void DestroyWorld() {
  delete g_world;
  g_world = nullptr;
  mc_support::StopModule();
}

// True when a read-only find-and-checkout of the key found its item, in memory.
bool ReadBack(Item const& item) {
  MC_ScCheckout receipt;
  return receipt.FindAndCheckout(item.key, MC_CheckoutFlag_READ_ONLY) ==
             MC_CheckoutResult_FOUND_EXACT &&
         receipt.IsInMemory();
}

// Runs work(worker) on `workers` threads at once and returns the wall time from their
// release to the end of the last one; adds the CPU time the threads spent on the work to
// *cpuSeconds. The threads are made and waiting before the clock starts.
template <class Work>
double TimeRound(int workers, Work const& work, double* cpuSeconds) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> cpu(static_cast<size_t>(workers));
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire))
        std::this_thread::yield();
      double const cpu0 = ThreadCpuSeconds();
      work(w);
      cpu[static_cast<size_t>(w)] = ThreadCpuSeconds() - cpu0;
    });
  while (ready.load() != workers)
    std::this_thread::yield();
  Clock::time_point const t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads)
    t.join();
  double const wall = std::chrono::duration<double>(Clock::now() - t0).count();
  for (double const c : cpu)
    *cpuSeconds += c;
  return wall;
}

// Runs the rounds of a throughput benchmark: one unmeasured (the first touches of the
// memory), then one per iteration, each followed by `after` outside the measured time. The
// counter cpu_ms is the workers' CPU time per round.
template <class Work, class After, class Failed>
void RunRounds(benchmark::State& state, int workers, Work const& work, After const& after,
               Failed const& failed, char const* failure) {
  double cpu = 0;
  TimeRound(workers, work, &cpu);
  after();
  cpu = 0;
  for (auto _ : state) {
    state.SetIterationTime(TimeRound(workers, work, &cpu));
    after();
    if (failed()) {
      state.SkipWithError(failure);
      return;
    }
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(state.iterations() * workers * kBytesPerWorker);
}

// ---- Throughput -------------------------------------------------------------------------

void BM_ReadBack_Cache(benchmark::State& state) {
  int64_t const size = state.range(0);
  int const workers = static_cast<int>(state.range(1));
  auto const& items = g_world->diskOnly.at(size);
  std::atomic<bool> failed{false};
  auto const round = [&](int w) {
    for (Item const& item : items[w])
      if (!ReadBack(item))
        failed = true;
  };
  auto const purge = [&] {
    for (int w = 0; w < workers; ++w)
      for (Item const& item : items[w])
        item.stuff->PurgeIfPossiblePrivate();
  };
  RunRounds(
      state, workers, round, purge, [&] { return failed.load(); },
      "a read-back did not find its item or read it");
}

void BM_ReadBack_Floor(benchmark::State& state) {
  int64_t const size = state.range(0);
  int const workers = static_cast<int>(state.range(1));
  auto const& items = g_world->diskOnly.at(size);
  std::vector<std::vector<std::vector<unsigned char>>> kept(workers);
  std::atomic<bool> failed{false};
  auto const round = [&](int w) {
    for (Item const& item : items[w]) {
      kept[w].push_back(mc_bench::ReadWholeFile(item.path.c_str(), static_cast<size_t>(size)));
      if (kept[w].back().size() != static_cast<size_t>(size))
        failed = true;
    }
  };
  auto const release = [&] {
    for (auto& vectors : kept)
      std::vector<std::vector<unsigned char>>().swap(vectors);
  };
  RunRounds(
      state, workers, round, release, [&] { return failed.load(); }, "the floor's read failed");
}

// ---- Latency of hits beside read-backs -------------------------------------------------

double Percentile(std::vector<double>& samples, double p) {
  size_t const at = std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.end());
  return samples[at];
}

// The second thread of a latency run: 8 MiB read-backs without pause.
void ReadBackWithoutPause(std::atomic<bool> const& stop, std::atomic<bool>& failed,
                          std::atomic<int64_t>& done) {
  for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
    Item const& item = g_world->background[i % g_world->background.size()];
    if (!ReadBack(item))
      failed = true;
    item.stuff->PurgeIfPossiblePrivate();
    done.fetch_add(1, std::memory_order_relaxed);
  }
}

// The second thread of a latency run: a writer catching up with a backlog of 8 MiB renders
// that a foreground pause held back.
void WriterCatchingUp(std::atomic<bool> const& stop, std::atomic<bool>& failed,
                      std::atomic<int64_t>& done) {
  constexpr int kBacklog = 4;
  while (!stop.load(std::memory_order_relaxed)) {
    MC_DeprioritizeBackgroundWrites();
    std::vector<MC_StuffPtr> renders;
    for (int i = 0; i < kBacklog; ++i) {
      renders.emplace_back(new MC_Stuff(MC_StuffDataPtr(new BytesPayload(
          g_nextId++, 8 * kMiB, /*filled=*/true, 0, BytesPayload::Content::kPattern))));
      renders.back()->AddToBagAndSortDir(MC_GlobalBag(), boost::posix_time::seconds(1));
    }
    MCp_DrainBackgroundWrites();
    MC_WaitForBackgroundDiskWork();
    for (MC_StuffPtr const& render : renders) {
      if (!render->IsOnDisk())
        failed = true;
      render->FreeUpAsMuchAsPossible(true);
    }
    done.fetch_add(kBacklog, std::memory_order_relaxed);
  }
}

void BM_HitLatency(benchmark::State& state) {
  int const second = static_cast<int>(state.range(0)); // 0 idle, 1 reader, 2 writer
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<int64_t> readBacks{0};
  std::thread background;
  if (second == 1)
    background =
        std::thread(ReadBackWithoutPause, std::cref(stop), std::ref(failed), std::ref(readBacks));
  if (second == 2)
    background =
        std::thread(WriterCatchingUp, std::cref(stop), std::ref(failed), std::ref(readBacks));
  // Hits start once the second thread is under way.
  while (second != 0 && readBacks.load() == 0 && !failed)
    std::this_thread::yield();

  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  size_t next = 0;
  Clock::time_point due = Clock::now();
  for (auto _ : state) {
    Item const& item = g_world->hot[next++ % g_world->hot.size()];
    due += kHitSpacing;
    std::this_thread::sleep_until(due);
    Clock::time_point const t0 = Clock::now();
    bool const hit = ReadBack(item);
    double const seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
    if (!hit)
      failed = true;
  }
  stop = true;
  if (background.joinable())
    background.join();
  if (failed) {
    state.SkipWithError("a hit or a read-back failed");
    return;
  }
  state.counters["read_backs"] = static_cast<double>(readBacks.load());
  state.counters["p50_us"] = Percentile(samples, 0.50);
  state.counters["p99_us"] = Percentile(samples, 0.99);
}

void RegisterBenchmarks() {
  for (auto const& [name, fn] : {std::make_pair("BM_ReadBack_Cache", BM_ReadBack_Cache),
                                 std::make_pair("BM_ReadBack_Floor", BM_ReadBack_Floor)}) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    for (int64_t const size : kSizes)
      for (int64_t workers = 1; workers <= kMaxWorkers; ++workers)
        b->Args({size, workers});
    b->ArgNames({"bytes", "workers"})->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_HitLatency", BM_HitLatency)
      ->Arg(0)
      ->Arg(1)
      ->Arg(2)
      ->ArgName("second")
      ->Iterations(kHits)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

// The most a hit's p99 may be beside a busy second thread, over the idle p99.
constexpr double kHitLatencyGoal = 5.0;

void PrintTables(mc_bench::RecordingReporter const& reporter) {
  std::vector<mc_bench::ThroughputRow> rows;
  for (int64_t const size : kSizes)
    for (int workers = 1; workers <= kMaxWorkers; ++workers) {
      std::string const arg =
          "/bytes:" + std::to_string(size) + "/workers:" + std::to_string(workers);
      rows.push_back({"read back " + std::to_string(size / kMiB) + " MiB, " +
                          std::to_string(workers) + (workers == 1 ? " thread" : " threads"),
                      "BM_ReadBack_Cache" + arg, "BM_ReadBack_Floor" + arg,
                      static_cast<double>(workers * kBytesPerWorker),
                      workers == kMaxWorkers ? 0.9 : 0.0});
    }
  mc_bench::PrintThroughputTable(reporter, rows, "MiB/s", static_cast<double>(kMiB), "cpu_ms");

  std::printf("\n%-26s %16s %16s\n", "scaling 2 over 1 thread", "cache", "floor");
  for (int64_t const size : kSizes) {
    std::string const arg = "/bytes:" + std::to_string(size) + "/workers:";
    auto const scaling = [&](char const* family) {
      double const one = reporter.RealNsOfRun(family + arg + "1");
      double const two = reporter.RealNsOfRun(family + arg + "2");
      return one > 0 && two > 0 ? 2 * one / two : -1.0;
    };
    std::printf("%-26s %16.2f %16.2f\n", (std::to_string(size / kMiB) + " MiB").c_str(),
                scaling("BM_ReadBack_Cache"), scaling("BM_ReadBack_Floor"));
  }

  double const idle = reporter.CounterOfRun("BM_HitLatency/second:0", "p99_us");
  if (idle > 0)
    std::printf("\n%-30s %12s %12s %8s %6s\n", "in-memory hit latency", "p99 us", "idle p99 us",
                "ratio", "goal");
  for (auto const& [arg, what] : {std::make_pair("1", "beside 8 MiB read-backs"),
                                  std::make_pair("2", "beside a writer catching up")}) {
    double const busy = reporter.CounterOfRun(std::string("BM_HitLatency/second:") + arg, "p99_us");
    if (idle > 0 && busy > 0)
      std::printf("%-30s %12.2f %12.2f %8.2f %6.1f %s\n", what, busy, idle, busy / idle,
                  kHitLatencyGoal, busy / idle <= kHitLatencyGoal ? "met" : "MISSED");
  }
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  std::string const dir = TakeOption(argc, argv, "mc_dir");
  if (!mc_bench::InitializeRepeated(argc, argv))
    return 1;

  std::string templ =
      ((dir.empty() ? fs::temp_directory_path() : fs::path(dir)) / "mc_readbackbench.XXXXXX")
          .string();
  if (!::mkdtemp(templ.data())) {
    std::fprintf(stderr, "cannot make a folder below %s\n", dir.c_str());
    return 1;
  }
  g_base = templ;
  // Payload-sized blocks are recycled inside the process, as in a host that has run for a
  // while, for the cache and the floor alike (see DiskBench.cpp).
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);

  host_test::SetClientInternalVersion(kVersionText);
  host_test::SetComputerName(u"Bench");
  // The user interface stays in the background: the scan the module queues walks nothing.
  host_test::SetUserInterface(true, false);

  BuildWorld();
  RegisterBenchmarks();
  mc_bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTables(reporter);
  DestroyWorld();

  std::error_code ec;
  fs::remove_all(g_base, ec);
  host_test::ResetAll();
  benchmark::Shutdown();
  return 0;
}
