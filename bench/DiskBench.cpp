// The disk cache's paths, each beside its floor: the least plain POSIX code doing the same
// job on the same volume, in the same folder, with the same bytes.
//
// Write: PrepAndWrite of a payload (64 KiB to 64 MiB) held by an item in the bag, beside
// open + write + fdatasync + close + rename + fsync of the folder (which makes the rename
// durable, as the cache does) of the same bytes to the same path. The file
// is deleted between iterations, outside the measured time, for both.
//
// Read: a read-only check-out of an item whose payload was purged, so the check-out reads
// it back from its file, and the check-in; beside open + read in 2 MiB pieces + close of
// the same file into a freshly allocated, zero-filled vector of the payload's size, which
// is what the payload's Read reads into. (A floor reading into one reused 2 MiB buffer
// would never fault in or write the destination's pages, work the payload cannot avoid;
// it would measure the page cache's copy alone and be no fair floor.) Page-cached, and
// cold: before each cold iteration the file's pages are dropped with
// posix_fadvise(DONTNEED). The payload is purged (its memory freed) between iterations,
// and the floor's vector freed, outside the measured time. Every run reads the same file
// per size, and memory freed is reused by the next allocation (see main).
//
// Scan: the start-up scan of a folder of 2,000, 20,000 and 100,000 empty finished files, each
// iteration entering every file into a fresh module; beside a recursive walk of the same
// tree with one statx per file. The tree is planted once per process, with names the
// writer would give, and synced to disk; both walk it with its metadata in memory.
//
// Purge: PurgeAllDiskCaches of this version's folder holding 10,000 files, beside
// std::filesystem::remove_all of the same folder. The files are planted afresh (and synced)
// before each iteration; for the cache they are first adopted by a scan, as a host's files
// are, so the purge also takes the items that were only on disk out of the cache. A second
// cache row purges files the cache never adopted: the file deletion alone.
//
// Times are measured around the operation alone (manual time), so that preparing each
// iteration costs nothing; the thread's CPU time over the same span is the counter cpu_ms.
// The closing tables give the throughputs and the ratio of the path's time to the floor's
// (1.00: as fast as the floor; lower is better), over wall time and over CPU time.
//
// Options beside Google Benchmark's own:
//   --mc_dir=PATH   make the benchmark's folders below PATH (default: the temporary
//                   folder); PATH's volume is the one measured.
// Unless given on the command line, repetitions default to 3 and run interleaved in random
// order, so that a burst of load elsewhere on the machine falls on paths and floors alike;
// the table takes the median of the repetitions.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <ByteStreams.h>
#include <Files.h>
#include <Guid.h>
#include <HostTestControls.h>
#include <MC.h>
#include <MC_DiskCacheFormat.h>
#include <MC_DiskCachePrivate.h>
#include <Strings.h>

#include <BytesPayload.h>
#include <DiskModule.h>

#include "BenchSupport.h"

namespace {

namespace fs = std::filesystem;
using mc_bench::TakeOption;
using Clock = std::chrono::steady_clock;

using mc_support::BytesPayload;
using mc_support::kVersionText;
// The application version word that packs the number of kVersionText, as the purge checks.
uint32_t const kAppVersion = mc_support::AppVersion();
// Far above anything the benchmarks hold, so nothing is ever evicted to make room.
constexpr unsigned kLimitMB = 1u << 20;
constexpr int64_t kMiB = 1 << 20;

fs::path g_base; // the benchmark's own folder; removed at exit

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double ThreadCpuSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times the one operation of each iteration: its wall time becomes the iteration's time
// (the benchmarks use manual time) and its CPU time on this thread adds to the counter
// cpu_ms (per iteration), set when the timer ends.
class OpTimer {
public:
  explicit OpTimer(benchmark::State& state) : state_(state) {}
  ~OpTimer() {
    state_.counters["cpu_ms"] =
        benchmark::Counter(cpu_seconds_ * 1e3, benchmark::Counter::kAvgIterations);
  }
  OpTimer(OpTimer const&) = delete;
  OpTimer& operator=(OpTimer const&) = delete;

  // Runs and times op, and returns what it returns.
  template <class Op>
  auto Time(Op op) {
    double const cpu0 = ThreadCpuSeconds();
    Clock::time_point const t0 = Clock::now();
    auto result = op();
    Clock::time_point const t1 = Clock::now();
    cpu_seconds_ += ThreadCpuSeconds() - cpu0;
    state_.SetIterationTime(Seconds(t1 - t0));
    return result;
  }

private:
  benchmark::State& state_;
  double cpu_seconds_ = 0;
};

// ---- Bytes ----------------------------------------------------------------------------

// ---- Module lives and folders -----------------------------------------------------------

// One module life with its disk cache on `root`. The host's user interface is kept in the
// background (see main), so the scan that setting the folder queues walks nothing and
// nothing runs behind a measurement; it is waited for before the life is handed out.
class ModuleLife : public mc_support::ModuleLife {
public:
  explicit ModuleLife(fs::path const& root) : mc_support::ModuleLife(Options(root)) {}

  static fs::path Folder() { return mc_support::DiskCacheFolder(); }

private:
  static mc_support::DiskModuleOptions Options(fs::path const& root) {
    mc_support::DiskModuleOptions options;
    options.root = root;
    options.limitMB = kLimitMB;
    options.appVersion = kAppVersion;
    options.headless = false;
    options.waitForStartupScan = true;
    options.registerPayloads = &BytesPayload::Register;
    return options;
  }
};

// A benchmark's root folder, emptied: files of an earlier run would otherwise be adopted.
fs::path FreshRoot(char const* name) {
  fs::path const root = g_base / name;
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

// A scan with the host's user interface in front, as the start-up scan runs.
void ScanInFront() {
  host_test::SetUserInterface(true, true);
  MC_GlobalSortDir()->ScanDiskCacheDir();
  host_test::SetUserInterface(true, false);
}

void SyncVolume(fs::path const& folder) {
  int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

// Makes `count` finished files below `folder` (made if missing), named as the writer names
// them, each in the subfolder its name gives, and syncs them to disk. The files are empty
// (their payloads hold no bytes): the scan never reads a file, and on volumes that discard
// freed blocks (such as this machine's) deleting a file with data costs milliseconds of
// device time, which would hide the purge's own work per file behind the device's. Plain
// POSIX calls keep this quick for 100,000 files.
bool PlantFiles(fs::path const& folder, int count) {
  fs::create_directories(folder);
  std::set<std::string> subfolders;
  for (int i = 0; i < count; ++i) {
    MCp_DiskCacheName name;
    name.guid = voredod::Guid::CreateUnique();
    name.matchname = BytesPayload::kPatternMatchname;
    name.version = kAppVersion;
    name.header = BytesPayload::HeaderOf(static_cast<uint32_t>(i), 0);
    std::u16string const fileName = name.Format();
    std::string const sub = voredod::UTF16to8(MCp_DiskCacheSubfolderName(fileName));
    if (subfolders.insert(sub).second)
      fs::create_directories(folder / sub);
    fs::path const path = folder / sub / voredod::UTF16to8(fileName);
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
      return false;
    ::close(fd);
  }
  SyncVolume(folder);
  return true;
}

// Drops the file's pages from the page cache, so the next read comes from the device. The
// file is clean (written and synced), so every page can go.
void DropFromPageCache(fs::path const& path) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// A new item holding `size` bytes (with this GUID, or a fresh one), in the bag, and the
// path its disk cache file gets.
struct BytesItem {
  MC_StuffPtr stuff;
  fs::path path;
};

BytesItem AddBytesItem(uint32_t size, std::optional<voredod::Guid> const& guid = std::nullopt) {
  BytesItem item;
  item.stuff = new MC_Stuff(MC_StuffDataPtr(
      new BytesPayload(1, size, /*filled=*/true, 0, BytesPayload::Content::kPattern)));
  if (guid)
    item.stuff->SetGuid(*guid);
  item.stuff->AddToBagAndSortDir(MC_GlobalBag(), boost::posix_time::time_duration());
  MCp_DiskCacheName name;
  name.guid = item.stuff->GetGuid();
  name.matchname = BytesPayload::kPatternMatchname;
  name.version = MC_GlobalBag()->GetAppVersion();
  name.header = BytesPayload::HeaderOf(1, size);
  std::u16string const fileName = name.Format();
  item.path = ModuleLife::Folder() / voredod::UTF16to8(MCp_DiskCacheSubfolderName(fileName)) /
              voredod::UTF16to8(fileName);
  return item;
}

bool PayloadHoldsPattern(MC_StuffPtr const& stuff) {
  auto const* payload = dynamic_cast<BytesPayload const*>(stuff->GetDataPtr().get());
  return payload && payload->HoldsExpectedBytes();
}

// ---- Write ----------------------------------------------------------------------------

// Warm-up: each write and read benchmark runs its operation once, unmeasured, before the
// measured iterations. The first operation of a run meets memory that neither the process
// nor the page cache has used lately, and the first touch of such memory costs far more
// than later ones (on a virtual machine whose host backs guest memory lazily, many times
// more: 64 MiB took a quarter of a second on the machine these were first run on). Large
// payloads run few iterations, so without the warm-up that cost would fall on whichever
// side happened to run fewer.

void BM_Write_Cache(benchmark::State& state) {
  auto const size = static_cast<uint32_t>(state.range(0));
  ModuleLife const life(FreshRoot("write"));
  BytesItem const item = AddBytesItem(size);
  boost::shared_ptr<MC_Bag> const bag = MC_GlobalBag();
  auto const write = [&] {
    item.stuff->PrepAndWrite(bag);
    return 0;
  };
  write(); // warm-up, unmeasured (see "Warm-up" above)
  item.stuff->DeleteDiskCacheFile();
  OpTimer timer(state);
  for (auto _ : state) {
    timer.Time(write);
    if (!item.stuff->IsOnDisk() || fs::file_size(item.path) != size) {
      state.SkipWithError("PrepAndWrite wrote no file of the payload's size");
      break;
    }
    item.stuff->DeleteDiskCacheFile();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// open, write until done, fdatasync, close: a file holding `bytes`, on the device.
bool WriteAndSync(fs::path const& path, std::vector<unsigned char> const& bytes) {
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t const n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  bool const synced = ::fdatasync(fd) == 0;
  return ::close(fd) == 0 && synced && done == bytes.size();
}

// fsync of a folder: the names renamed into it survive a power cut.
bool SyncFolder(fs::path const& folder) {
  int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool const synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

void BM_Write_Floor(benchmark::State& state) {
  auto const size = static_cast<uint32_t>(state.range(0));
  ModuleLife const life(FreshRoot("write"));
  BytesItem const item = AddBytesItem(size); // for its path; never written by the cache
  fs::create_directories(item.path.parent_path());
  fs::path const temporary = item.path.string() + ".tmp";
  std::vector<unsigned char> const& bytes = BytesPayload::Pattern(size);
  auto const write = [&] {
    return WriteAndSync(temporary, bytes) && ::rename(temporary.c_str(), item.path.c_str()) == 0 &&
           SyncFolder(item.path.parent_path());
  };
  write(); // warm-up, unmeasured (see "Warm-up" above)
  ::unlink(item.path.c_str());
  OpTimer timer(state);
  for (auto _ : state) {
    bool const ok = timer.Time(write);
    if (!ok) {
      state.SkipWithError("the floor's write failed");
      break;
    }
    ::unlink(item.path.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// ---- Read -----------------------------------------------------------------------------

// The root of the read benchmarks, made once and kept: every run reads the same files.
fs::path const& ReadRoot() {
  static fs::path const root = FreshRoot("read");
  return root;
}

// An item of `size` bytes whose payload is only in its file: the next check-out reads it
// back. There is one such file per size for the whole process, so that every run, of the
// path or of the floor, reads the very same blocks (a cold read's speed depends on where
// on the device a file lies). The first run writes it; later runs give their item the same
// GUID, and PrepAndWrite adopts the finished file instead of writing it again.
BytesItem AddItemOnDiskOnly(uint32_t size) {
  static std::map<uint32_t, voredod::Guid> guids;
  voredod::Guid const guid = guids.try_emplace(size, voredod::Guid::CreateUnique()).first->second;
  BytesItem item = AddBytesItem(size, guid);
  item.stuff->PrepAndWrite(MC_GlobalBag());
  item.stuff->PurgeIfPossiblePrivate();
  return item;
}

void BM_Read_Cache(benchmark::State& state) {
  auto const size = static_cast<uint32_t>(state.range(0));
  bool const cold = state.range(1) != 0;
  ModuleLife const life(ReadRoot());
  BytesItem const item = AddItemOnDiskOnly(size);
  if (!item.stuff->IsOnDisk() || item.stuff->IsInMemory()) {
    state.SkipWithError("could not put the item on disk only");
    return;
  }
  auto const read = [&] {
    MC_ScCheckout const receipt(item.stuff, MC_CheckoutFlag_READ_ONLY);
    return receipt.IsInMemory();
  };
  read(); // warm-up, unmeasured (see "Warm-up" above)
  item.stuff->PurgeIfPossiblePrivate();
  bool checked = false;
  OpTimer timer(state);
  for (auto _ : state) {
    if (cold)
      DropFromPageCache(item.path);
    bool const inMemory = timer.Time(read);
    if (!inMemory || (!checked && !PayloadHoldsPattern(item.stuff))) {
      state.SkipWithError("the check-out did not read the payload back");
      break;
    }
    checked = true;
    item.stuff->PurgeIfPossiblePrivate();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_Read_Floor(benchmark::State& state) {
  auto const size = static_cast<uint32_t>(state.range(0));
  bool const cold = state.range(1) != 0;
  ModuleLife const life(ReadRoot());
  BytesItem const item = AddItemOnDiskOnly(size); // the very file the cache reads
  if (!item.stuff->IsOnDisk()) {
    state.SkipWithError("could not write the file");
    return;
  }
  auto const read = [&] {
    return mc_bench::ReadWholeFile(item.path.c_str(), size, /*sequential=*/true);
  };
  read(); // warm-up, unmeasured (see "Warm-up" above)
  bool checked = false;
  std::vector<unsigned char> kept; // freed outside the measured time, as the purged payload
  OpTimer timer(state);
  for (auto _ : state) {
    if (cold)
      DropFromPageCache(item.path);
    kept = timer.Time(read);
    if (kept.size() != size || (!checked && kept != BytesPayload::Pattern(size))) {
      state.SkipWithError("the floor's read failed");
      break;
    }
    checked = true;
    std::vector<unsigned char>().swap(kept);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// ---- Scan -----------------------------------------------------------------------------

// The root holding a planted tree of `count` files, planted on first use and kept for the
// rest of the process.
fs::path ScanRoot(int count) {
  static std::map<int, fs::path> roots;
  auto const found = roots.find(count);
  if (found != roots.end())
    return found->second;
  fs::path const root = FreshRoot(("scan" + std::to_string(count)).c_str());
  Clock::time_point const t0 = Clock::now();
  bool planted;
  {
    ModuleLife const life(root);
    planted = PlantFiles(ModuleLife::Folder(), count);
  }
  if (!planted)
    return {};
  std::fprintf(stderr, "planted %d files in %.1f s\n", count, Seconds(Clock::now() - t0));
  roots[count] = root;
  return root;
}

void SetFilesPerSecond(benchmark::State& state, int filesPerOp) {
  state.counters["files/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * filesPerOp, benchmark::Counter::kIsRate);
}

void BM_Scan_Cache(benchmark::State& state) {
  auto const count = static_cast<int>(state.range(0));
  fs::path const root = ScanRoot(count);
  if (root.empty()) {
    state.SkipWithError("could not plant the files");
    return;
  }
  std::optional<ModuleLife> life;
  OpTimer timer(state);
  for (auto _ : state) {
    life.reset(); // the items of the last iteration leave with their module
    life.emplace(root);
    MCp_ResetScanStateForTesting(); // as in a fresh process: no watermark, never scanned
    if (MC_GlobalBag()->GetItemCount() != 0) {
      state.SkipWithError("files were adopted before the scan");
      break;
    }
    host_test::SetUserInterface(true, true);
    timer.Time([] {
      MC_GlobalSortDir()->ScanDiskCacheDir();
      return 0;
    });
    host_test::SetUserInterface(true, false);
    if (MC_GlobalBag()->GetItemCount() != static_cast<size_t>(count)) {
      state.SkipWithError("the scan did not adopt every file");
      break;
    }
  }
  SetFilesPerSecond(state, count);
}

// Every regular file below the open folder `dirfd` (which it closes), with one statx each;
// symbolic links are not followed. Returns how many files it stat'ed.
size_t WalkWithStatx(int dirfd) {
  DIR* const dir = ::fdopendir(dirfd);
  if (!dir) {
    ::close(dirfd);
    return 0;
  }
  size_t files = 0;
  while (dirent const* const e = ::readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
      continue;
    if (e->d_type == DT_DIR) {
      int const sub = ::openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0)
        files += WalkWithStatx(sub);
      continue;
    }
    struct statx sx;
    if (e->d_type == DT_REG && ::statx(dirfd, e->d_name, AT_SYMLINK_NOFOLLOW,
                                       STATX_SIZE | STATX_BTIME | STATX_MTIME, &sx) == 0) {
      benchmark::DoNotOptimize(sx);
      ++files;
    }
  }
  ::closedir(dir);
  return files;
}

void BM_Scan_Floor(benchmark::State& state) {
  auto const count = static_cast<int>(state.range(0));
  fs::path const root = ScanRoot(count);
  if (root.empty()) {
    state.SkipWithError("could not plant the files");
    return;
  }
  fs::path folder;
  {
    ModuleLife const life(root);
    folder = ModuleLife::Folder();
  }
  OpTimer timer(state);
  for (auto _ : state) {
    size_t const files = timer.Time(
        [&] { return WalkWithStatx(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); });
    if (files != static_cast<size_t>(count)) {
      state.SkipWithError("the walk missed files");
      break;
    }
  }
  SetFilesPerSecond(state, count);
}

// ---- Purge ----------------------------------------------------------------------------

void BM_Purge_Cache(benchmark::State& state) {
  auto const count = static_cast<int>(state.range(0));
  bool const adopted = state.range(1) != 0;
  ModuleLife const life(FreshRoot("purge"));
  fs::path const folder = ModuleLife::Folder();
  boost::shared_ptr<MC_Bag> const bag = MC_GlobalBag();
  OpTimer timer(state);
  for (auto _ : state) {
    if (!PlantFiles(folder, count)) {
      state.SkipWithError("could not plant the files");
      break;
    }
    if (adopted) {
      MCp_ResetScanStateForTesting();
      ScanInFront();
      if (bag->GetItemCount() != static_cast<size_t>(count)) {
        state.SkipWithError("the scan did not adopt every file");
        break;
      }
    }
    timer.Time([&] {
      bag->PurgeAllDiskCaches([](int, int) {}, /*alsoOtherVersions=*/false);
      return 0;
    });
    std::error_code ec;
    if (bag->GetItemCount() != 0 || !fs::is_empty(folder, ec) || ec) {
      state.SkipWithError("the purge left files or items");
      break;
    }
  }
  SetFilesPerSecond(state, count);
}

void BM_Purge_Floor(benchmark::State& state) {
  auto const count = static_cast<int>(state.range(0));
  ModuleLife const life(FreshRoot("purge"));
  fs::path const folder = ModuleLife::Folder();
  OpTimer timer(state);
  for (auto _ : state) {
    if (!PlantFiles(folder, count)) {
      state.SkipWithError("could not plant the files");
      break;
    }
    std::error_code ec;
    auto const removed = timer.Time([&] { return fs::remove_all(folder, ec); });
    if (ec || removed < static_cast<uintmax_t>(count)) {
      state.SkipWithError("remove_all failed");
      break;
    }
  }
  SetFilesPerSecond(state, count);
}

// ---- Registration and the closing table -----------------------------------------------

constexpr int64_t kWriteSizes[] = {64 << 10, 1 << 20, 8 << 20, 64 << 20};
constexpr int64_t kReadSizes[] = {64 << 10, 1 << 20, 8 << 20, 64 << 20};
constexpr int kScanCounts[] = {2000, 20000, 100000};
constexpr int kPurgeCount = 10000;
// Iterations for the paths whose preparation (planting files, a module's start) costs far
// more than the measured operation, so that a run does not go on for minutes.
constexpr int kScanIterations[] = {20, 6, 3};
constexpr int kPurgeIterations = 4;

using BenchmarkFn = void (*)(benchmark::State&);

struct PathAndFloorFns {
  char const* path_name;
  BenchmarkFn path;
  char const* floor_name;
  BenchmarkFn floor;
};

// Registers a path and its floor with the same arguments and settings.
template <class Configure>
void RegisterPair(PathAndFloorFns const& fns, Configure configure) {
  configure(benchmark::RegisterBenchmark(fns.path_name, fns.path)->UseManualTime());
  configure(benchmark::RegisterBenchmark(fns.floor_name, fns.floor)->UseManualTime());
}

void RegisterBenchmarks() {
  RegisterPair({"BM_Write_Cache", BM_Write_Cache, "BM_Write_Floor", BM_Write_Floor},
               [](benchmark::internal::Benchmark* b) {
                 for (int64_t const size : kWriteSizes)
                   b->Arg(size);
                 b->ArgName("bytes")->Unit(benchmark::kMillisecond);
               });
  RegisterPair({"BM_Read_Cache", BM_Read_Cache, "BM_Read_Floor", BM_Read_Floor},
               [](benchmark::internal::Benchmark* b) {
                 for (int64_t const size : kReadSizes)
                   for (int64_t const cold : {0, 1})
                     b->Args({size, cold});
                 b->ArgNames({"bytes", "cold"})->Unit(benchmark::kMillisecond);
               });
  for (size_t i = 0; i < std::size(kScanCounts); ++i)
    RegisterPair({"BM_Scan_Cache", BM_Scan_Cache, "BM_Scan_Floor", BM_Scan_Floor},
                 [i](benchmark::internal::Benchmark* b) {
                   b->Arg(kScanCounts[i])
                       ->ArgName("files")
                       ->Iterations(kScanIterations[i])
                       ->Unit(benchmark::kMillisecond);
                 });
  benchmark::RegisterBenchmark("BM_Purge_Cache", BM_Purge_Cache)
      ->Args({kPurgeCount, 1})
      ->Args({kPurgeCount, 0})
      ->ArgNames({"files", "adopted"})
      ->Iterations(kPurgeIterations)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Purge_Floor", BM_Purge_Floor)
      ->Arg(kPurgeCount)
      ->ArgName("files")
      ->Iterations(kPurgeIterations)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

std::string SizeText(int64_t bytes) {
  return bytes >= kMiB ? std::to_string(bytes / kMiB) + " MiB"
                       : std::to_string(bytes >> 10) + " KiB";
}

void PrintTables(mc_bench::RecordingReporter const& reporter) {
  std::vector<mc_bench::ThroughputRow> bytes;
  for (int64_t const size : kWriteSizes) {
    std::string const arg = "/bytes:" + std::to_string(size);
    bytes.push_back({"write " + SizeText(size), "BM_Write_Cache" + arg, "BM_Write_Floor" + arg,
                     static_cast<double>(size), 0.95});
  }
  for (int64_t const size : kReadSizes)
    for (int const cold : {0, 1}) {
      std::string const arg = "/bytes:" + std::to_string(size) + "/cold:" + std::to_string(cold);
      bytes.push_back({"read " + SizeText(size) + (cold ? " cold" : " cached"),
                       "BM_Read_Cache" + arg, "BM_Read_Floor" + arg, static_cast<double>(size),
                       size < kMiB ? 0.8 : 0.95});
    }
  mc_bench::PrintThroughputTable(reporter, bytes, "MiB/s", static_cast<double>(kMiB), "cpu_ms");

  std::vector<mc_bench::ThroughputRow> files;
  for (int const count : kScanCounts) {
    std::string const arg = "/files:" + std::to_string(count);
    files.push_back({"scan " + std::to_string(count) + " files", "BM_Scan_Cache" + arg,
                     "BM_Scan_Floor" + arg, static_cast<double>(count), 0.8});
  }
  std::string const purgeArg = "/files:" + std::to_string(kPurgeCount);
  files.push_back({"purge " + std::to_string(kPurgeCount) + " files",
                   "BM_Purge_Cache" + purgeArg + "/adopted:1", "BM_Purge_Floor" + purgeArg,
                   static_cast<double>(kPurgeCount), 0.9});
  files.push_back({"purge, files not adopted", "BM_Purge_Cache" + purgeArg + "/adopted:0",
                   "BM_Purge_Floor" + purgeArg, static_cast<double>(kPurgeCount), 0.9});
  mc_bench::PrintThroughputTable(reporter, files, "files/s", 1.0, "cpu_ms");
}

// A fresh folder for the benchmark below `parent`; empty on failure.
fs::path MakeBaseFolder(fs::path const& parent) {
  std::string templ = (parent / "mc_diskbench.XXXXXX").string();
  char const* const made = ::mkdtemp(templ.data());
  return made ? fs::path(made) : fs::path();
}

} // namespace

int main(int argc, char** argv) {
  std::string const dir = TakeOption(argc, argv, "mc_dir");
  if (!mc_bench::InitializeRepeated(argc, argv))
    return 1;

  g_base = MakeBaseFolder(dir.empty() ? fs::temp_directory_path() : fs::path(dir));
  if (g_base.empty()) {
    std::fprintf(stderr, "cannot make a folder below %s\n", dir.c_str());
    return 1;
  }
  // Payload-sized blocks are recycled inside the process, as in a host that has run for a
  // while, instead of being mapped afresh for every read and unmapped after it: glibc maps
  // blocks above 32 MiB on their own whatever the threshold, so no mapping at all. Both
  // the payload's Read and the floor still allocate, zero and fill a vector of the
  // payload's size each time. Fresh mappings would put the cost of first touching new
  // pages into every 64 MiB read, and on a virtual machine that cost swings 40-fold (7 ms to
  // 280 ms for 64 MiB, from one repetition to the next), drowning the read itself.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);

  host_test::SetClientInternalVersion(kVersionText);
  host_test::SetComputerName(u"Bench");
  // The user interface stays in the background except around the scans measured: the
  // scans a module queues by itself then walk nothing, and never run behind a measurement.
  host_test::SetUserInterface(true, false);

  RegisterBenchmarks();
  mc_bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTables(reporter);

  std::error_code ec;
  fs::remove_all(g_base, ec);
  host_test::ResetAll();
  benchmark::Shutdown();
  return 0;
}
