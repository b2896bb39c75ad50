// The shared tier's paths beside their floors, against a private redis-server on a loopback
// port started by this program (and stopped by its process id at the end).
//
// Fetch: a lookup that misses locally and is served by the shared tier, end to end: the GET,
// the envelope check, the file written into the local folder by the disk writer's durable
// path (temporary file, fdatasync, rename, fsync of the folder), the payload built and read
// from the value, the pending item resolved. Beside a plain hiredis GET of the same value
// plus open + write + fdatasync + close + rename + fsync of the folder for its bytes in the
// same folder (the rename is durable only with the folder's sync). 1 MiB and 8 MiB frames. The
// local file and the item are dropped between iterations, outside the measured time.
//
// Miss: a lookup of a request that neither this machine nor the shared tier holds, the
// pending item then resolved empty; with the tier on (one round trip to the server) and
// off. The difference is the tier's added cost of a miss.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <hiredis.h>

#include <AppServices.h>
#include <ByteStreams.h>
#include <Files.h>
#include <Guid.h>
#include <HostTestControls.h>
#include <MC.h>
#include <MC_DiskCacheFormat.h>
#include <MC_ScCheckout.h>
#include <MC_SharedTier.h>
#include <Strings.h>

#include <DiskModule.h>

#include "BenchSupport.h"
#include "RedisServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using mc_support::kVersionText;
uint32_t const kAppVersion = mc_support::AppVersion();
constexpr char kMatchname[] = "BenchFrame";
// Longer than the default: on a machine loaded by other work a slow answer would otherwise
// start an outage and leave nothing to measure. The timeout plays no part in a fetch that
// succeeds.
constexpr long kTimeoutMs = 1000;

// A frame: `size` bytes; its header is its size.
class Frame : public MC_StuffData {
public:
  explicit Frame(uint32_t size) : size_(size) {}
  bool IdenticalRequest(MC_StuffData const* other) const override {
    auto const* f = dynamic_cast<Frame const*>(other);
    return f && f->size_ == size_;
  }
  bool CanSatisfyRequest(MC_StuffData const* other) const override {
    return IdenticalRequest(other);
  }
  uint32_t GetApproximateMemorySize() const override { return size_; }
  bool PurgeIfPossible() override {
    std::vector<unsigned char>().swap(bytes_);
    return true;
  }
  bool IsInMemory() const override { return bytes_.size() == size_; }
  bool CanDiskCache() const override { return true; }
  char const* GetSubclassMatchname() const override { return kMatchname; }
  void GetHeader(Header& header) const override {
    voredod::OMemoryByteStream out;
    out.WriteUInt32(size_);
    header = out.TakeBytes();
  }
  void Write(voredod::OByteStream& out) const override { out.Write(bytes_.data(), bytes_.size()); }
  void Read(voredod::IByteStream& in) override {
    std::vector<unsigned char> bytes(size_);
    in.Read(bytes.data(), bytes.size());
    bytes_.swap(bytes);
  }

private:
  uint32_t size_;
  std::vector<unsigned char> bytes_;
};

struct Setup {
  fs::path base;
  std::unique_ptr<mc_test::RedisServer> server;
  std::string url;
  int port = 0;
  voredod::Guid guid = voredod::Guid::CreateUnique(); // of every published frame
} g;

std::string KeyOf(voredod::Guid const& guid, uint32_t size) {
  MCp_DiskCacheName fields;
  fields.guid = guid;
  fields.matchname = kMatchname;
  fields.version = kAppVersion;
  Frame(size).GetHeader(fields.header);
  return MCp_SharedTierKey(fields.Format());
}

MC_StuffPtr KeyItem(voredod::Guid const& guid, uint32_t size) {
  MC_StuffPtr const key(new MC_Stuff(new Frame(size)));
  key->SetGuid(guid);
  return key;
}

constexpr int kAskFlags =
    MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING | MC_CheckoutFlag_WAIT_IF_PENDING;

void BM_Fetch_SharedTier(benchmark::State& state) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  MCp_ConfigureSharedTier(g.url, kTimeoutMs);
  for (auto _ : state) {
    MC_ScCheckout receipt;
    auto const t0 = Clock::now();
    int const result = receipt.FindAndCheckout(KeyItem(g.guid, size), kAskFlags);
    auto const t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (result != MC_CheckoutResult_FOUND_EXACT || !receipt.GetStuff()->IsOnDisk()) {
      state.SkipWithError("not served from the shared tier");
      break;
    }
    voredod::File const file = receipt.GetStuff()->GetDiskCacheFile();
    receipt.Checkin(MC_CheckinFlag_REMOVE, boost::posix_time::time_duration());
    file.Delete();
  }
}

void BM_Fetch_HiredisGetAndWrite(benchmark::State& state) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  std::string const key = KeyOf(g.guid, size);
  redisContext* const c = redisConnect("127.0.0.1", g.port);
  fs::path const folder = g.base / "floor";
  fs::create_directories(folder);
  std::string const temporary = (folder / "frame.tmp").string(),
                    finished = (folder / "frame").string();
  for (auto _ : state) {
    auto const t0 = Clock::now();
    auto* r = static_cast<redisReply*>(redisCommand(c, "GET %b", key.data(), key.size()));
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    bool const ok = r && r->type == REDIS_REPLY_STRING && fd >= 0 &&
                    ::write(fd, r->str, r->len) == static_cast<ssize_t>(r->len) &&
                    ::fdatasync(fd) == 0;
    ::close(fd);
    ::rename(temporary.c_str(), finished.c_str());
    int const dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dir);
    ::close(dir);
    if (r)
      freeReplyObject(r);
    auto const t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ::unlink(finished.c_str());
    if (!ok) {
      state.SkipWithError("GET or write failed");
      break;
    }
  }
  redisFree(c);
}

// A request nobody holds: the lookup creates a pending item, which is resolved empty.
void Miss(benchmark::State& state) {
  for (auto _ : state) {
    MC_ScCheckout receipt;
    auto const t0 = Clock::now();
    int const result =
        receipt.FindAndCheckout(KeyItem(voredod::Guid::CreateUnique(), 4096), kAskFlags);
    auto const t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (result != MC_CheckoutResult_CREATED_NEW_PENDING) {
      state.SkipWithError("not a miss");
      break;
    }
    receipt.GetStuff()->SetStuffDataFromPendingRender(nullptr, boost::posix_time::time_duration());
  }
}

void BM_Miss_TierOn(benchmark::State& state) {
  MCp_ConfigureSharedTier(g.url, kTimeoutMs);
  Miss(state);
}

void BM_Miss_TierOff(benchmark::State& state) {
  MCp_ConfigureSharedTier("");
  Miss(state);
}

void PrintTables(mc_bench::RecordingReporter const& reporter) {
  std::vector<mc_bench::ThroughputRow> rows;
  for (int mib : {1, 8})
    rows.push_back({"shared fetch " + std::to_string(mib) + " MiB",
                    "BM_Fetch_SharedTier/" + std::to_string(mib << 20),
                    "BM_Fetch_HiredisGetAndWrite/" + std::to_string(mib << 20),
                    static_cast<double>(mib << 20), 0.8});
  mc_bench::PrintThroughputTable(reporter, rows, "MiB/s", 1048576.0);
  double const on = reporter.RealNsOfRun("BM_Miss_TierOn");
  double const off = reporter.RealNsOfRun("BM_Miss_TierOff");
  if (on > 0 && off > 0)
    std::printf("\nmiss with the tier on %.1f us, off %.1f us: the tier adds %.1f us\n", on / 1e3,
                off / 1e3, (on - off) / 1e3);
  std::fflush(stdout);
}

bool PublishFrames() {
  for (uint32_t size : {1u << 20, 8u << 20}) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    if (!MCp_SharedTierPublish(KeyOf(g.guid, size), bytes.data(), bytes.size()))
      return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (mc_test::RedisServer::Binary().empty()) {
    std::fprintf(stderr, "redis-server is not installed: nothing to measure\n");
    return 0;
  }
  if (!mc_bench::InitializeRepeated(argc, argv, /*interleave=*/false))
    return 1;

  std::string templ = (fs::temp_directory_path() / "mc_shared_bench.XXXXXX").string();
  if (!::mkdtemp(templ.data()))
    return 1;
  g.base = templ;
  g.port = mc_test::RedisServer::FreeLoopbackPort();
  g.server = std::make_unique<mc_test::RedisServer>(g.base / "server", g.port);
  g.url = "redis://127.0.0.1:" + std::to_string(g.port);

  host_test::SetClientInternalVersion(kVersionText);
  host_test::SetComputerName(u"Bench");
  fs::create_directories(g.base / "root");
  mc_support::DiskModuleOptions options;
  options.root = g.base / "root";
  options.limitMB = 1024;
  options.appVersion = kAppVersion;
  options.headless = true;
  options.waitForStartupScan = false;
  options.registerPayloads = [] {
    MC_StuffData::RegisterFactory(kMatchname, [](MC_StuffData::Header const& h) -> MC_StuffDataPtr {
      voredod::IMemoryByteStream in(h);
      return new Frame(in.ReadUInt32());
    });
  };
  mc_support::StartModule(options);
  MCp_ConfigureSharedTier(g.url, kTimeoutMs);
  if (!PublishFrames()) {
    std::fprintf(stderr, "could not publish to the private server\n");
    return 1;
  }

  for (int size : {1 << 20, 8 << 20}) {
    benchmark::RegisterBenchmark("BM_Fetch_SharedTier", BM_Fetch_SharedTier)
        ->Arg(size)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Fetch_HiredisGetAndWrite", BM_Fetch_HiredisGetAndWrite)
        ->Arg(size)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_Miss_TierOn", BM_Miss_TierOn)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_Miss_TierOff", BM_Miss_TierOff)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);

  mc_bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTables(reporter);

  mc_support::StopModule();
  g.server.reset();
  std::error_code ec;
  fs::remove_all(g.base, ec);
  benchmark::Shutdown();
  return 0;
}
