// The cache's hit and miss paths, each beside its floor.
//
// Hit path: a find-and-checkout through a receipt whose end checks the item in. Its floor is
// the least any thread-safe LRU cache of ref-counted values does per hit: one std::mutex,
// an unordered_map from a 16-byte key to a list position, a splice to the most recent end,
// a copy of the intrusive_ptr out (the check-out) and the copy dropped (the check-in).
//
// Miss path: a fresh key searched with CREATE_PENDING, the pending item resolved with a
// payload, and the receipt's end. The receipt checks in with MC_CheckinFlag_REMOVE, so the
// item leaves the bag and the sort directory again: every operation pays one insertion and
// one removal and the cache keeps its 10,000 items, the same work and the same size as the
// floor's insert of a new entry plus the erase of its least recently used one. (Clearing the
// whole bag now and then instead would bill the clear to nobody and let the index sizes
// drift.) A host builds a key item and a payload for every miss, so both are built inside
// the timed loop; BM_Miss_KeyBuild times that building alone so that it can be subtracted.
//
// Both paths run on one and two threads. Times are real (wall-clock) time per operation,
// over all threads: on two threads a path that scaled perfectly would show half the time.
// Each run also counts `thread_ns`, the time one thread takes per operation: the span from
// before its loop to after the loop's closing barrier (so a thread that finishes early, as
// one favoured by an unfair lock does, is charged until the last thread ends) over its own
// operations, averaged over the threads. The second table sets it beside the floor's and
// beside the same path on one thread.
//
// Options beside Google Benchmark's own:
//   --mc_profile_hits=N    run N hits (after warm-up) and no benchmarks, for a profiler;
//   --mc_profile_misses=N  the same for misses;
//   --mc_profile_floor_hits=N  the same for the floor's hits.
// Under callgrind, collect the profiled loop alone with
//   --toggle-collect='McBenchProfileHits*' (or McBenchProfileMisses*, McBenchProfileFloorHits*).
// Instruction counts are exact; call counts also include the unprofiled warm-up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <benchmark/benchmark.h>

#include <MC.h>

#include "BenchSupport.h"

// ---- Allocation counting --------------------------------------------------------------
//
// Every allocation of the process, the cache library's included, goes through these
// replacements. They count only while counting is switched on, so that the flag, read by
// every thread, is the only shared state the timed loops touch.

namespace {

std::atomic<bool> g_countAllocations{false};
std::atomic<uint64_t> g_allocations{0};

void* CountedAlloc(std::size_t size) {
  if (g_countAllocations.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}

void* CountedAlignedAlloc(std::size_t size, std::align_val_t align) {
  if (g_countAllocations.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  std::size_t const alignment = std::max(static_cast<std::size_t>(align), sizeof(void*));
  if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0)
    return nullptr;
  return p;
}

// Out of line: a free() that the compiler saw inlined next to an operator new would be
// reported as a mismatched deallocation.
__attribute__((noinline)) void CountedFree(void* p) noexcept {
  std::free(p);
}

// Counts the allocations made between its construction and Stop().
class AllocationCount {
public:
  AllocationCount() {
    g_allocations.store(0, std::memory_order_relaxed);
    g_countAllocations.store(true, std::memory_order_seq_cst);
  }
  uint64_t Stop() {
    g_countAllocations.store(false, std::memory_order_seq_cst);
    return g_allocations.load(std::memory_order_relaxed);
  }
};

} // namespace

void* operator new(std::size_t size) {
  if (void* p = CountedAlloc(size))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
  return CountedAlloc(size);
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept {
  return CountedAlloc(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = CountedAlignedAlloc(size, align))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return operator new(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, std::nothrow_t const&) noexcept {
  return CountedAlignedAlloc(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, std::nothrow_t const&) noexcept {
  return CountedAlignedAlloc(size, align);
}
void operator delete(void* p) noexcept {
  CountedFree(p);
}
void operator delete[](void* p) noexcept {
  CountedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
  CountedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  CountedFree(p);
}
void operator delete(void* p, std::nothrow_t const&) noexcept {
  CountedFree(p);
}
void operator delete[](void* p, std::nothrow_t const&) noexcept {
  CountedFree(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  CountedFree(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  CountedFree(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  CountedFree(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  CountedFree(p);
}
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept {
  CountedFree(p);
}
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept {
  CountedFree(p);
}

namespace {

constexpr int kItems = 10000;
constexpr int kAllocationCheckOps = 10000;
boost::posix_time::time_duration const kZero(0, 0, 0);

// ---- The floor ------------------------------------------------------------------------

struct Key16 {
  uint64_t hi;
  uint64_t lo;
  bool operator==(Key16 const& o) const { return hi == o.hi && lo == o.lo; }
};

struct Key16Hash {
  size_t operator()(Key16 const& k) const {
    return static_cast<size_t>(k.hi ^ (k.lo * 0x9E3779B97F4A7C15ull));
  }
};

// A 16-byte key from a counter: the floor's stand-in for a fresh GUID.
Key16 MixKey(uint64_t n) {
  auto const mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  return Key16{mix(n), mix(n + 0x632BE59BD9B4E019ull)};
}

struct Node : boost::intrusive_ref_counter<Node, boost::thread_safe_counter> {
  explicit Node(Key16 k, int i) : key(k), id(i) {}
  Key16 key;
  int id;
};
using NodePtr = boost::intrusive_ptr<Node>;

class FloorCache {
public:
  // The hit: find, move to the most recent end, hand out a reference.
  NodePtr Checkout(Key16 const& key) {
    std::lock_guard<std::mutex> const lock(mutex_);
    auto const it = index_.find(key);
    if (it == index_.end())
      return nullptr;
    lru_.splice(lru_.end(), lru_, it->second);
    return *it->second;
  }

  // The miss: insert at the most recent end and, past `capacity`, erase the least recently
  // used entry. The victim's last reference goes after unlocking.
  void InsertAndEvict(NodePtr node, size_t capacity) {
    NodePtr victim;
    {
      std::lock_guard<std::mutex> const lock(mutex_);
      Key16 const key = node->key;
      lru_.push_back(std::move(node));
      index_.emplace(key, std::prev(lru_.end()));
      if (index_.size() > capacity) {
        victim = std::move(lru_.front());
        index_.erase(victim->key);
        lru_.pop_front();
      }
    }
  }

private:
  std::mutex mutex_;
  std::unordered_map<Key16, std::list<NodePtr>::iterator, Key16Hash> index_;
  std::list<NodePtr> lru_;
};

// ---- The cache's payload --------------------------------------------------------------

// A payload that is always in memory and costs as little as a payload can: 64 bytes inside
// the object, matching by an int id after a pointer comparison of the type tag.
class TinyPayload final : public MC_StuffData {
public:
  static constexpr char const* kMatchname = "BenchTiny";

  explicit TinyPayload(int id) : id_(id) { std::memset(bytes_, id & 0xFF, sizeof bytes_); }

  bool IdenticalRequest(MC_StuffData const* other) const override {
    return other && other->GetSubclassMatchname() == kMatchname &&
           static_cast<TinyPayload const*>(other)->id_ == id_;
  }
  bool CanSatisfyRequest(MC_StuffData const* other) const override {
    return IdenticalRequest(other);
  }
  uint32_t GetApproximateMemorySize() const override { return sizeof bytes_; }
  bool PurgeIfPossible() override { return false; }
  bool IsInMemory() const override { return true; }
  char const* GetSubclassMatchname() const override { return kMatchname; }

private:
  int const id_;
  unsigned char bytes_[64];
};

// ---- Shared state, built once before any benchmark runs ---------------------------------

struct World {
  FloorCache hitFloor;
  FloorCache missFloor; // its own, so that evictions never take the hit floor's keys
  std::vector<Key16> floorKeys;
  std::vector<MC_StuffPtr> items; // the cache's items (the bag holds them too)
  std::vector<MC_StuffPtr> keys;  // one key item per cache item: same GUID, same id
  std::vector<uint32_t> order;    // the lookup order, the same for floor and cache
};

World* g_world = nullptr;

void BuildWorld() {
  g_world = new World;
  World& w = *g_world;
  for (int i = 0; i < kItems; ++i) {
    Key16 const key = MixKey(static_cast<uint64_t>(i));
    w.floorKeys.push_back(key);
    w.hitFloor.InsertAndEvict(NodePtr(new Node(key, i)), kItems);
    w.missFloor.InsertAndEvict(NodePtr(new Node(key, i)), kItems);

    MC_StuffPtr const item(new MC_Stuff(MC_StuffDataPtr(new TinyPayload(i))));
    item->AddToBagAndSortDir(MC_GlobalBag(), kZero);
    MC_StuffPtr const keyItem(new MC_Stuff(MC_StuffDataPtr(new TinyPayload(i))));
    keyItem->SetGuid(item->GetGuid());
    w.items.push_back(item);
    w.keys.push_back(keyItem);
  }
  w.order.resize(kItems);
  for (int i = 0; i < kItems; ++i)
    w.order[i] = static_cast<uint32_t>(i);
  std::shuffle(w.order.begin(), w.order.end(), std::mt19937(20240607u));
}

void DestroyWorld() {
  delete g_world;
  g_world = nullptr;
}

// Each thread starts at its own place in the common order, so that two threads do not
// walk the same entries in lockstep.
size_t StartPosition(benchmark::State const& state) {
  return static_cast<size_t>(state.thread_index()) * kItems / state.threads();
}

// Measures one thread's span over a run (see the header comment): made before the loop,
// finished after it.
class ThreadSpan {
public:
  ThreadSpan() : start_(std::chrono::steady_clock::now()) {}
  void Finish(benchmark::State& state) const {
    double const ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
    if (state.iterations() > 0)
      state.counters["thread_ns"] = benchmark::Counter(ns / static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kAvgThreads);
  }

private:
  std::chrono::steady_clock::time_point const start_;
};

// ---- Hit path -------------------------------------------------------------------------

void BM_Hit_Floor(benchmark::State& state) {
  World& w = *g_world;
  size_t pos = StartPosition(state);
  ThreadSpan const span;
  for (auto _ : state) {
    NodePtr const node = w.hitFloor.Checkout(w.floorKeys[w.order[pos]]);
    if (!node) {
      state.SkipWithError("floor lookup missed");
      break;
    }
    benchmark::DoNotOptimize(node.get());
    if (++pos == kItems)
      pos = 0;
  }
  span.Finish(state);
}

bool CacheHit(MC_StuffPtr const& key) {
  MC_ScCheckout receipt;
  int const result = receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY);
  benchmark::DoNotOptimize(receipt.GetStuff());
  return result == MC_CheckoutResult_FOUND_EXACT;
}

void BM_Hit_Cache(benchmark::State& state) {
  World& w = *g_world;
  size_t pos = StartPosition(state);
  ThreadSpan const span;
  for (auto _ : state) {
    if (!CacheHit(w.keys[w.order[pos]])) {
      state.SkipWithError("cache lookup missed");
      break;
    }
    if (++pos == kItems)
      pos = 0;
  }
  span.Finish(state);
}

// ---- Miss path ------------------------------------------------------------------------

// Fresh keys per thread: the thread's index in the top bits, a counter below.
uint64_t FirstFreshKey(benchmark::State const& state) {
  return (uint64_t{1} << 62) | (static_cast<uint64_t>(state.thread_index()) << 48);
}

void BM_Miss_Floor(benchmark::State& state) {
  World& w = *g_world;
  uint64_t next = FirstFreshKey(state);
  ThreadSpan const span;
  for (auto _ : state) {
    NodePtr node(new Node(MixKey(next++), 0));
    w.missFloor.InsertAndEvict(std::move(node), kItems);
  }
  span.Finish(state);
}

bool CacheMiss(int id) {
  MC_StuffPtr const key(new MC_Stuff(MC_StuffDataPtr(new TinyPayload(id)))); // a fresh GUID
  MC_ScCheckout receipt;
  int const result =
      receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING);
  if (result != MC_CheckoutResult_CREATED_NEW_PENDING)
    return false;
  receipt.GetStuff()->SetStuffDataFromPendingRender(MC_StuffDataPtr(new TinyPayload(id)), kZero);
  receipt.SetCheckinFlags(MC_CheckinFlag_REMOVE);
  return true;
}

void BM_Miss_Cache(benchmark::State& state) {
  int id = 0;
  ThreadSpan const span;
  for (auto _ : state) {
    if (!CacheMiss(id++)) {
      state.SkipWithError("cache search found a fresh key");
      break;
    }
  }
  span.Finish(state);
}

// What the miss path spends on building its key item and payload, for subtraction.
void BM_Miss_KeyBuild(benchmark::State& state) {
  int id = 0;
  for (auto _ : state) {
    MC_StuffPtr const key(new MC_Stuff(MC_StuffDataPtr(new TinyPayload(id++))));
    MC_StuffDataPtr const payload(new TinyPayload(id));
    benchmark::DoNotOptimize(key.get());
    benchmark::DoNotOptimize(payload.get());
  }
}

BENCHMARK(BM_Hit_Floor)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Hit_Cache)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Miss_Floor)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Miss_Cache)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Miss_KeyBuild)->Threads(1)->UseRealTime();

// ---- Allocation check and profiling entry points --------------------------------------

// Allocations per operation of `op` over kAllocationCheckOps calls, after as many unmeasured
// calls as warm-up (first-use statics, container growth).
template <class Op>
double AllocationsPerOp(Op op) {
  for (int i = 0; i < kAllocationCheckOps; ++i)
    op(i);
  AllocationCount count;
  for (int i = 0; i < kAllocationCheckOps; ++i)
    op(i);
  return static_cast<double>(count.Stop()) / kAllocationCheckOps;
}

void PrintAllocationChecks() {
  World& w = *g_world;
  double const floorHit =
      AllocationsPerOp([&](int i) { w.hitFloor.Checkout(w.floorKeys[w.order[i]]); });
  double const cacheHit = AllocationsPerOp([&](int i) { CacheHit(w.keys[w.order[i]]); });
  uint64_t nextFloorKey = uint64_t{1} << 63;
  double const floorMiss = AllocationsPerOp([&](int) {
    w.missFloor.InsertAndEvict(NodePtr(new Node(MixKey(nextFloorKey++), 0)), kItems);
  });
  double const cacheMiss = AllocationsPerOp([](int i) { CacheMiss(i); });
  std::printf("\nallocations per hit: %g (floor: %g)\n", cacheHit, floorHit);
  std::printf("allocations per miss: %g (floor: %g; both include building the key)\n", cacheMiss,
              floorMiss);
  std::fflush(stdout);
}

// Per-thread time (thread_ns) of each path beside its floor on one and two threads, how
// much slower each thread gets with a second one, and the goals.
void PrintThreadTable(mc_bench::RecordingReporter const& reporter) {
  struct Row {
    char const* label;
    char const* path;
    char const* floor;
    double floorGoal[2]; // most x the floor's time, on 1 and 2 threads (0: none)
    double scalingGoal;  // most x the path's own time on one thread, on 2 threads (0: none)
    double nsGoal;       // most ns per operation on one thread (0: none)
  };
  Row const rows[] = {{"hit", "BM_Hit_Cache", "BM_Hit_Floor", {1.5, 2.0}, 3.0, 0},
                      {"miss", "BM_Miss_Cache", "BM_Miss_Floor", {0, 0}, 0, 600}};
  auto const ns = [&](char const* family, int threads) {
    return reporter.CounterOfRun(
        std::string(family) + "/real_time/threads:" + std::to_string(threads), "thread_ns");
  };
  auto const mark = [](double value, double goal) {
    return goal <= 0 ? "" : value <= goal ? " met" : " MISSED";
  };
  std::printf("\n== per-thread time per operation (each thread's own ns/op)\n");
  std::printf("%-6s %8s %10s %10s %8s %-10s %14s %-10s\n", "path", "threads", "ns/op", "floor",
              "ratio", "(goal)", "x own 1-thread", "(goal)");
  for (Row const& row : rows) {
    double const one = ns(row.path, 1);
    for (int threads = 1; threads <= 2; ++threads) {
      double const path = ns(row.path, threads), floor = ns(row.floor, threads);
      if (path <= 0 || floor <= 0)
        continue;
      double const ratio = path / floor, goal = row.floorGoal[threads - 1];
      char goalText[32] = "";
      if (goal > 0)
        std::snprintf(goalText, sizeof goalText, "<=%.1f%s", goal, mark(ratio, goal));
      else if (threads == 1 && row.nsGoal > 0)
        std::snprintf(goalText, sizeof goalText, "<=%.0fns%s", row.nsGoal, mark(path, row.nsGoal));
      char scaling[32] = "-", scalingGoal[32] = "";
      if (threads == 2 && one > 0) {
        std::snprintf(scaling, sizeof scaling, "%.2f", path / one);
        if (row.scalingGoal > 0)
          std::snprintf(scalingGoal, sizeof scalingGoal, "<=%.1f%s", row.scalingGoal,
                        mark(path / one, row.scalingGoal));
      }
      std::printf("%-6s %8d %10.1f %10.1f %8.2f %-10s %14s %-10s\n", row.label, threads, path,
                  floor, ratio, goalText, scaling, scalingGoal);
    }
  }
  std::fflush(stdout);
}

} // namespace

// The profiled loops, kept out of line and outside any namespace so that a profiler can name
// them; the warm-up runs the same operations outside them.
__attribute__((noinline)) void McBenchProfileHits(long count) {
  World& w = *g_world;
  for (long i = 0; i < count; ++i)
    CacheHit(w.keys[w.order[static_cast<size_t>(i % kItems)]]);
}

__attribute__((noinline)) void McBenchProfileFloorHits(long count) {
  World& w = *g_world;
  for (long i = 0; i < count; ++i)
    benchmark::DoNotOptimize(w.hitFloor.Checkout(w.floorKeys[w.order[i % kItems]]).get());
}

__attribute__((noinline)) void McBenchProfileMisses(long count) {
  for (long i = 0; i < count; ++i)
    CacheMiss(static_cast<int>(i));
}

namespace {

// Removes "--name=value" from argv and returns value, or -1 when absent.
long TakeCountOption(int& argc, char** argv, char const* name) {
  std::string const prefix = std::string("--") + name + "=";
  long value = -1;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
      value = std::strtol(argv[i] + prefix.size(), nullptr, 10);
    else
      argv[out++] = argv[i];
  }
  argc = out;
  return value;
}

} // namespace

int main(int argc, char** argv) {
  long const profileHits = TakeCountOption(argc, argv, "mc_profile_hits");
  long const profileMisses = TakeCountOption(argc, argv, "mc_profile_misses");
  long const profileFloorHits = TakeCountOption(argc, argv, "mc_profile_floor_hits");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  MC_Birth(/*headless=*/false);
  BuildWorld();

  if (profileHits >= 0 || profileMisses >= 0 || profileFloorHits >= 0) {
    World& w = *g_world;
    for (int i = 0; i < kItems; ++i) { // warm-up, outside the profiled calls
      CacheHit(w.keys[w.order[i]]);
      CacheMiss(i);
      w.hitFloor.Checkout(w.floorKeys[w.order[i]]);
    }
    if (profileHits > 0)
      McBenchProfileHits(profileHits);
    if (profileMisses > 0)
      McBenchProfileMisses(profileMisses);
    if (profileFloorHits > 0)
      McBenchProfileFloorHits(profileFloorHits);
  } else {
    mc_bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    mc_bench::PrintRatioTable(reporter,
                              {{"hit (find-and-checkout)", "BM_Hit_Cache", "BM_Hit_Floor"},
                               {"miss (create, resolve)", "BM_Miss_Cache", "BM_Miss_Floor"}},
                              {1, 2});
    PrintThreadTable(reporter);
    PrintAllocationChecks();
  }

  DestroyWorld();
  MC_StopAllAsyncWork();
  MC_Death();
  benchmark::Shutdown();
  return 0;
}
