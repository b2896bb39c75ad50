// mccache simulate: render threads request frames the way a user scrubs and plays a
// timeline, through check-out receipts with find-or-create. A miss renders the frame for
// real and resolves the pending item; a memory budget is kept by giving memory back when
// the cache holds more than it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <MC/MC.h>
#include <MC/host/Files.h>
#include <MC/host/MediaManager.h>
#include <MC/host/Strings.h>

#include "Folder.h"
#include "FramePayload.h"
#include "Progress.h"
#include "Timeline.h"
#include "Tool.h"

namespace mccache {

namespace {

using Clock = std::chrono::steady_clock;
using mc_example::FramePayload;

// Set by Ctrl-C: the render threads stop taking requests and the report shows what was done.
std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int) {
  g_interrupted.store(true);
  // A second Ctrl-C ends the process the usual way.
  signal(SIGINT, SIG_DFL);
}

// Every frame of the simulated clip shares one GUID, fixed so that runs on the same root
// ask the same questions; the payload's own tests tell frames apart.
voredod::Guid ClipGuid() {
  return voredod::Guid::StringToGUID(u"6d632d63-6c69-4d70-8000-000000000001");
}

struct Shared {
  std::atomic<unsigned> issued{0};
  std::atomic<unsigned> done{0};
  std::atomic<unsigned> threads_running{0};
  std::atomic<uint64_t> renders{0}, render_micros{0}, misses_failed{0};
  std::atomic<uint64_t> hits_memory{0}, hits_read_back{0}, hits_shared{0}, waits{0};
  // Render time of the items found: known where the item was rendered in this process;
  // items adopted from an earlier run's files carry none, and are counted to be estimated.
  std::atomic<uint64_t> saved_known_micros{0}, hits_unknown_render_time{0};
  Clock::time_point start;
  bool record = false; // keep every request for the timeline
  // A render thread that could not go on (a frame that cannot be allocated) stops them all.
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::string failure;
  std::vector<std::atomic<bool>> requested; // per frame: asked for at least once
  std::mutex events_mutex;
  std::vector<TimelineEvent> events;
};

// A playhead: plays forward from a position, now and then jumps back or elsewhere, and
// repeats short stretches, as a user scrubbing a timeline does.
class Playhead {
public:
  Playhead(unsigned frames, unsigned seed) : frames_(frames), rng_(seed) {
    pos_ = rng_() % frames_;
  }
  unsigned Next() {
    unsigned const roll = rng_() % 100;
    if (roll < 4)
      pos_ = rng_() % frames_; // jump anywhere
    else if (roll < 12)
      pos_ = pos_ >= 24 ? pos_ - 24 : 0; // jump back a second
    else
      pos_ = (pos_ + 1) % frames_; // play on
    return pos_;
  }

private:
  unsigned const frames_;
  std::mt19937 rng_;
  unsigned pos_;
};

uint64_t MicrosSince(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// Renders the frame of a pending item and resolves it; returns the render time.
uint64_t Render(Options const& o, MC_ScCheckout& receipt, MC_StuffPtr const& key, uint32_t bytes) {
  auto const start = Clock::now();
  auto const* request = static_cast<FramePayload const*>(key->GetData());
  boost::intrusive_ptr<FramePayload> const frame = FramePayload::Key(request->Frame(), bytes);
  frame->Render();
  if (o.render_ms)
    std::this_thread::sleep_for(std::chrono::milliseconds(o.render_ms));
  uint64_t const micros = MicrosSince(start);
  receipt.GetStuff()->SetStuffDataFromPendingRender(
      frame, boost::posix_time::microseconds(static_cast<int64_t>(micros)));
  return micros;
}

// A hit: counted as found in memory, read back or fetched from the shared tier (at once or
// after waiting for another machine's render), with the render time it saved where the item
// knows it.
Served CountHit(Shared& shared, MC_ScCheckout const& receipt, Served kind) {
  (kind == Served::kMemory     ? shared.hits_memory
   : kind == Served::kReadBack ? shared.hits_read_back
                               : shared.hits_shared) += 1;
  uint64_t const known = receipt.GetStuff()->GetRenderTimeMicros();
  if (known)
    shared.saved_known_micros += known;
  else
    shared.hits_unknown_render_time += 1;
  return kind;
}

// One request through a check-out receipt: the frame is found, waited for while another
// thread renders it, or rendered here. Returns how it was served; nothing when the cache
// could not answer.
std::optional<Served> RequestFrame(Options const& o, Shared& shared, MC_StuffPtr const& key,
                                   uint32_t bytes) {
  MC_ScCheckout receipt;
  receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING |
                                   MC_CheckoutFlag_WAIT_IF_PENDING);
  switch (receipt.GetServed()) {
  case MC_Served_NewPending: {
    uint64_t const micros = Render(o, receipt, key, bytes);
    shared.renders += 1;
    shared.render_micros += micros;
    return Served::kRendered;
  }
  case MC_Served_AfterWaitingForRender:
    shared.waits += 1;
    return Served::kWaited;
  case MC_Served_FromMemory:
    return CountHit(shared, receipt, Served::kMemory);
  case MC_Served_ReadBackFromDisk:
    return CountHit(shared, receipt, Served::kReadBack);
  case MC_Served_FromSharedTier:
    return CountHit(shared, receipt, Served::kShared);
  case MC_Served_FromSharedTierAfterWaiting:
    return CountHit(shared, receipt, Served::kWaitedForMachine);
  case MC_Served_None:
    shared.misses_failed += 1;
    break;
  }
  return std::nullopt;
}

// The baseline: the same request rendered with no cache at all.
std::optional<Served> RenderUncached(Options const& o, Shared& shared, unsigned frameNumber,
                                     uint32_t bytes) {
  auto const start = Clock::now();
  FramePayload::Key(frameNumber, bytes)->Render();
  if (o.render_ms)
    std::this_thread::sleep_for(std::chrono::milliseconds(o.render_ms));
  shared.renders += 1;
  shared.render_micros += MicrosSince(start);
  return Served::kRendered;
}

// Keeps the cache's memory within the budget, least recently used first.
void KeepMemoryWithinBudget(uint64_t budget) {
  unsigned long long inMemory = 0, onDisk = 0;
  MC_GlobalBag()->GetCacheSizesInBytes(inMemory, onDisk);
  if (inMemory > budget)
    MC_GlobalBag()->FreeUpSomeMemory(inMemory - budget + budget / 8);
}

// Requests frames until the requests are answered, Ctrl-C, or another thread failed.
void PlayFrames(Options const& o, Shared& shared, unsigned index,
                std::vector<TimelineEvent>& events) {
  Playhead playhead(o.frames, o.seed * 7919u + index);
  voredod::Guid const clip = ClipGuid();
  uint32_t const bytes = o.frame_kb * 1024;
  uint64_t const budget = uint64_t{o.memory_mb} << 20;
  while (!g_interrupted.load(std::memory_order_relaxed) && !shared.failed.load() &&
         shared.issued.fetch_add(1) < o.requests) {
    unsigned const frameNumber = playhead.Next();
    shared.requested[frameNumber].store(true, std::memory_order_relaxed);
    MC_StuffPtr const key(new MC_Stuff(FramePayload::Key(frameNumber, bytes)));
    key->SetGuid(clip);
    uint64_t const at = MicrosSince(shared.start);
    std::optional<Served> const served = o.no_cache ? RenderUncached(o, shared, frameNumber, bytes)
                                                    : RequestFrame(o, shared, key, bytes);
    if (shared.record && served)
      events.push_back({at, frameNumber, *served});
    if ((shared.done.fetch_add(1) & 15) == 0 && !o.budget_by_manager)
      KeepMemoryWithinBudget(budget);
  }
}

void RenderThread(Options const& o, Shared& shared, unsigned index) {
  std::vector<TimelineEvent> events;
  try {
    PlayFrames(o, shared, index, events);
  } catch (std::bad_alloc const&) {
    // The pending item, if any, was given up by its receipt on the way out.
    std::lock_guard<std::mutex> lock(shared.failure_mutex);
    shared.failure = "cannot allocate a frame of " + Bytes(int64_t{o.frame_kb} << 10) +
                     " (out of memory); lower --frame-kb or --threads";
    shared.failed = true;
  }
  if (shared.record) {
    std::lock_guard<std::mutex> lock(shared.events_mutex);
    shared.events.insert(shared.events.end(), events.begin(), events.end());
  }
  shared.threads_running -= 1;
}

TimelineSample Sample(Shared const& shared) {
  unsigned long long inMemory = 0, onDisk = 0;
  MC_GlobalBag()->GetCacheSizesInBytes(inMemory, onDisk);
  uint64_t const hits =
      shared.hits_memory.load() + shared.hits_read_back.load() + shared.hits_shared.load();
  // Finished renders wait in memory for their background write; reads hold the writer back
  // for a moment at most.
  MC_UnwrittenRenders const unwritten = MC_GetUnwrittenRenders();
  return {MicrosSince(shared.start),
          inMemory,
          static_cast<uint64_t>(MC_GlobalBag()->GetCurrentDiskCacheSize()),
          shared.done.load(),
          hits,
          MC_GetStatistics().disk_writes,
          static_cast<uint64_t>(std::max<int64_t>(0, unwritten.bytes))};
}

// "1200/3000 40%, about 12 s left  hit rate 52.1%  memory 47.9 MiB  disk 120.0 MiB", then
// `note`, redrawn in place within the terminal's width.
void ProgressLine(Options const& o, ProgressMeter const& meter, TimelineSample const& s,
                  char const* note = "") {
  unsigned const done = static_cast<unsigned>(std::min<uint64_t>(s.done, o.requests));
  std::string const share = meter.Text(done, o.requests, ProgressMeter::Clock::now());
  char line[256];
  std::snprintf(line, sizeof line, "%u/%u %s  hit rate %.1f%%  memory %s  disk %s%s", done,
                o.requests, share.c_str(), done ? 100.0 * double(s.hits) / done : 0.0,
                Bytes(static_cast<int64_t>(s.memory_bytes)).c_str(),
                Bytes(static_cast<int64_t>(s.disk_bytes)).c_str(), note);
  std::fprintf(stderr, "\r%s", FitLine(line, TerminalColumns(2)).c_str());
}

// Writes a file; what went wrong, or "" when it was written.
std::string WriteFile(std::string const& path, std::string const& text, char const* what) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out)
    return std::string("cannot write the ") + what + " to " + path + ": " + std::strerror(errno);
  return "";
}

// Checked before the run, so that a long run is not lost to a mistyped folder: the file's
// folder exists and may be written, and the file, if there, is a file that may be written.
void CheckOutputPath(std::string const& path, char const* what) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path const file(path);
  fs::path const folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string why;
  if (fs::is_directory(file, ec))
    why = "it is a folder";
  else if (!fs::is_directory(folder, ec))
    why = "the folder " + folder.string() + " does not exist";
  else if (fs::exists(file, ec) ? ::access(file.c_str(), W_OK) != 0
                                : ::access(folder.c_str(), W_OK | X_OK) != 0)
    why = std::string(fs::exists(file, ec) ? "the file" : "the folder " + folder.string()) +
          " may not be written";
  if (!why.empty())
    throw Failure(std::string("cannot write the ") + what + " to " + path + ": " + why);
}

std::string Seconds(uint64_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", double(micros) / 1e6);
  return text;
}

double MiBPerSecond(uint64_t bytes, uint64_t micros) {
  return micros ? (double(bytes) / (1024.0 * 1024.0)) / (double(micros) / 1e6) : 0.0;
}

// What the start-up scan did with the files earlier runs left.
struct Startup {
  MC_Statistics stats;
  uint64_t shared_outages = 0; // the shared tier's outages before the run
  uint64_t adopted = 0;        // items entered from their files
  int64_t evicted_bytes = 0;   // of this version's files, those not kept to keep the limit
  int64_t disk_bytes = 0;      // the disk cache's size once the scan is done
};

// Says before the start-up scan what it will evict when the folder holds more than the
// limit; returns the bytes of this version's files there.
uint64_t WarnOfEviction(Options const& o) {
  PrepareHost(o);
  Place const place = PlaceOf(o);
  Tally const held = LookAtFolder(voredod::Dir(place.folder), place.app_version).adoptable;
  if (static_cast<int64_t>(held.bytes) > place.limit)
    std::cerr << "mccache: the folder holds " << held.files << " files ("
              << Bytes(static_cast<int64_t>(held.bytes)) << "), over the size limit of "
              << Bytes(place.limit) << ": the start-up scan evicts "
              << (place.limit == 0
                      ? std::string("them all")
                      : "the least recently used until the rest fit (at least " +
                            Bytes(static_cast<int64_t>(held.bytes) - place.limit) + ")")
              << "\n";
  return held.bytes;
}

// Starts the cache on the root and lets its start-up scan adopt what earlier runs left; the
// counters then start afresh for the run.
Startup StartCache(Options const& o) {
  uint64_t const held = WarnOfEviction(o);
  StartModule(o, ModuleUse::kRun);
  MC_WaitForBackgroundDiskWork(); // the start-up scan adopts what earlier runs left
  Startup startup;
  startup.stats = MC_GetStatistics();
  startup.shared_outages = MC_GetSharedOutages();
  MC_ResetStatistics();
  startup.adopted = MC_GlobalBag()->GetItemCount();
  startup.disk_bytes = MC_GlobalBag()->GetCurrentDiskCacheSize();
  if (startup.stats.files_evicted)
    startup.evicted_bytes = std::max<int64_t>(0, static_cast<int64_t>(held) -
                                                     MC_GlobalBag()->GetCurrentDiskCacheSize());
  return startup;
}

// What playing the requests gave, beside the counters in Shared.
struct Played {
  uint64_t micros = 0; // until the last render thread ended
  bool interrupted = false;
  std::vector<TimelineSample> samples;
};

// Samples the cache every 10 ms while the render threads run, for the timeline (a short
// run's picture has rows of a few tens of milliseconds) and the progress line.
std::vector<TimelineSample> Watch(Options const& o, Shared const& shared, bool live,
                                  ProgressMeter& meter) {
  std::vector<TimelineSample> samples;
  while (shared.threads_running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    samples.push_back(Sample(shared));
    if (live && meter.Due(Clock::now()))
      ProgressLine(o, meter, samples.back());
  }
  return samples;
}

// The last sample, then the writes still queued: the report's disk figures include them.
void FinishWrites(Options const& o, Shared const& shared, bool live, ProgressMeter const& meter,
                  Played& played) {
  played.samples.push_back(Sample(shared));
  if (live) {
    ProgressLine(o, meter, played.samples.back(), "  writing queued frames...");
  }
  MC_WaitForBackgroundDiskWork(); // finish the queued writes before the report
  if (live) {
    TimelineSample last = Sample(shared);
    last.micros = played.micros;
    ProgressLine(o, meter, last); // the disk figure with the queued writes done
    std::fprintf(stderr, "\n");
  }
}

// Runs the render threads until the requests are answered or Ctrl-C stops them.
Played PlayRequests(Options const& o, Shared& shared) {
  shared.record = !o.timeline.empty();
  shared.requested = std::vector<std::atomic<bool>>(o.frames);
  shared.start = Clock::now();
  g_interrupted = false;
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  struct sigaction previous = {};
  sigaction(SIGINT, &action, &previous);

  Played played;
  shared.threads_running = o.threads;
  if (o.budget_by_manager)
    RV::SetMediaManagerBudget(uint64_t{o.memory_mb} << 20);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < o.threads; ++i)
    threads.emplace_back(RenderThread, std::cref(o), std::ref(shared), i);
  bool const live = o.progress && !o.json && isatty(2);
  ProgressMeter meter(shared.start);
  played.samples = Watch(o, shared, live, meter); // also the peak of memory in use
  for (auto& t : threads)
    t.join();
  played.micros = MicrosSince(shared.start);
  FinishWrites(o, shared, live, meter, played);
  sigaction(SIGINT, &previous, nullptr);
  played.interrupted = g_interrupted.load();
  return played;
}

// The figures of a run, as its report and its timeline's title give them.
struct Figures {
  Startup startup;
  uint64_t run_micros = 0;
  bool interrupted = false;
  MC_Statistics stats; // the cache's counters over the run
  uint64_t shared_outages = 0;
  uint64_t done = 0, renders = 0, waits = 0, distinct_frames = 0;
  uint64_t peak_memory = 0; // the most the cache held in memory at a sample (every 10 ms)
  uint64_t hits_memory = 0, hits_disk = 0, hits = 0; // hits_disk: with the shared tier's
  uint64_t hits_shared = 0;
  double avg_render_micros = 0, estimated_micros = 0, saved_micros = 0;
  int64_t volume_free = 0, reserve = 0;
  bool held_back = false; // no room for a frame's file on the volume
  double Share(uint64_t n) const { return done ? 100.0 * double(n) / double(done) : 0.0; }
};

Figures FiguresOf(Options const& o, Shared const& shared, Startup const& startup,
                  Played const& played) {
  Figures f;
  f.startup = startup;
  f.run_micros = played.micros;
  f.interrupted = played.interrupted;
  f.stats = MC_GetStatistics();
  f.shared_outages = MC_GetSharedOutages() - startup.shared_outages;
  f.done = std::min<uint64_t>(shared.done.load(), o.requests);
  f.renders = shared.renders.load();
  for (TimelineSample const& sample : played.samples)
    f.peak_memory = std::max(f.peak_memory, sample.memory_bytes);
  for (std::atomic<bool> const& asked : shared.requested)
    f.distinct_frames += asked.load(std::memory_order_relaxed) ? 1 : 0;
  f.waits = shared.waits.load();
  f.hits_memory = shared.hits_memory.load();
  f.hits_disk = shared.hits_read_back.load();
  f.hits_shared = shared.hits_shared.load();
  f.hits = f.hits_memory + f.hits_disk + f.hits_shared;
  f.avg_render_micros = f.renders ? double(shared.render_micros) / double(f.renders) : 0.0;
  // Items adopted from earlier runs' files carry no render time: their frames are taken to
  // cost what this run's renders of the same payload type cost on average.
  // A run that rendered nothing (a warm run) takes the render time it was told to spend.
  double const perFrame = f.renders ? f.avg_render_micros : 1000.0 * o.render_ms;
  f.estimated_micros = double(shared.hits_unknown_render_time.load()) * perFrame;
  f.saved_micros = double(shared.saved_known_micros.load()) + f.estimated_micros;
  std::u16string const folder = MC_GlobalBag()->GetDiskCacheDirSpec().FullPath();
  f.volume_free = static_cast<int64_t>(voredod::FileUtils::GetVolumeFreeSpace(folder));
  f.reserve = MC_Bag::GetVolumeReserve();
  uint64_t const frameBytes = uint64_t{o.frame_kb} * 1024;
  // Writes find no room when the volume's free space, less the reserve, cannot take a frame.
  f.held_back = f.volume_free - f.reserve < static_cast<int64_t>(frameBytes);
  return f;
}

// How the requests were answered, and the render time that saved.
void AddRequestFigures(Report& r, Options const& o, Figures const& f) {
  r.Add("root", "disk cache root", o.root);
  r.Add("seconds", "run time", double(f.run_micros) / 1e6, "s");
  if (f.interrupted)
    r.Add("interrupted", "interrupted (Ctrl-C)", true);
  r.Add("requests", "requests answered", f.done);
  r.Add("hits_in_memory", "hits in memory", f.hits_memory);
  r.Add("hits_from_disk", "hits read back from disk", f.hits_disk);
  if (!o.shared.empty())
    r.Add("hits_from_shared", "hits from the shared tier", f.hits_shared);
  r.Add("hit_rate_percent", "hit rate", f.Share(f.hits), "%");
  r.Add("renders", "renders", f.renders);
  r.Add("distinct_frames", "distinct frames requested", f.distinct_frames);
  r.Add("renders_dropped_unwritten", "renders dropped before written",
        f.stats.renders_dropped_unwritten);
  r.Add("waits", "waits on another thread's render", f.waits);
  r.Add("renders_avoided_percent", "renders avoided", f.Share(f.done - std::min(f.done, f.renders)),
        "%");
  r.Add("render_time_saved_s", "render time saved", f.saved_micros / 1e6, "s");
  r.Add("render_time_saved_estimated_s", "  of which estimated", f.estimated_micros / 1e6, "s");
  r.Add("average_render_ms", "average render time", f.avg_render_micros / 1000.0, "ms");
}

// What the disk cache read, wrote, adopted and deleted.
void AddDiskFigures(Report& r, Figures const& f) {
  MC_Statistics const& s = f.stats;
  r.Add("failed_reads", "failed reads", s.disk_read_failures);
  r.Add("files_written", "files written", s.disk_writes);
  r.AddBytes("bytes_written", "bytes written", static_cast<int64_t>(s.disk_write_bytes));
  r.Add("write_mib_per_s", "write speed", MiBPerSecond(s.disk_write_bytes, s.disk_write_micros),
        "MiB/s");
  r.Add("files_read", "files read", s.disk_reads);
  r.AddBytes("bytes_read", "bytes read", static_cast<int64_t>(s.disk_read_bytes));
  r.Add("read_mib_per_s", "read speed", MiBPerSecond(s.disk_read_bytes, s.disk_read_micros),
        "MiB/s");
  r.Add("files_adopted", "files adopted at start-up", f.startup.adopted);
  r.Add("files_deleted_at_startup", "files deleted at start-up",
        f.startup.stats.scan_files_deleted);
  r.Add("files_evicted_at_startup", "files evicted at start-up (over the limit)",
        f.startup.stats.files_evicted);
  r.AddBytes("bytes_evicted_at_startup", "size evicted at start-up", f.startup.evicted_bytes);
  r.Add("files_evicted", "files evicted for space",
        s.files_evicted + f.startup.stats.files_evicted);
  r.Add("memory_purges", "memory purges", s.memory_purges);
  r.AddBytes("peak_memory_bytes", "peak memory in the cache", static_cast<int64_t>(f.peak_memory));
  r.Add("writes_brought_forward", "writes done to free memory", s.disk_writes_brought_forward);
  r.AddBytes("disk_cache_bytes", "disk cache size", MC_GlobalBag()->GetCurrentDiskCacheSize());
  r.Add("writes_held_back", "writes held back by the reserve", f.held_back);
}

void AddSharedTierFigures(Report& r, Figures const& f) {
  MC_Statistics const& s = f.stats;
  r.Add("shared_hits", "served by the shared tier", s.shared_hits);
  r.Add("shared_misses", "shared tier misses", s.shared_misses);
  r.Add("shared_rejected", "shared values refused", s.shared_rejected);
  r.Add("shared_errors", "shared tier errors", s.shared_errors);
  r.Add("shared_outages", "shared server outages", f.shared_outages);
  r.Add("shared_refused_writes", "writes the shared server refused", s.shared_refused_writes);
  r.AddBytes("shared_fetched_bytes", "fetched from the shared tier",
             static_cast<int64_t>(s.shared_fetched_bytes));
  r.Add("shared_published", "files published", s.shared_published);
  r.AddBytes("shared_published_bytes", "published to the shared tier",
             static_cast<int64_t>(s.shared_published_bytes));
  r.Add("shared_s", "time asking the shared tier", double(s.shared_micros) / 1e6, "s");
  r.Add("shared_wait_p99_ms", "a lookup's wait on the tier, p99",
        double(MC_GetSharedWaitQuantileMicros(0.99)) / 1000.0, "ms");
  r.Add("shared_claims", "frames claimed to render them", s.shared_claims);
  r.Add("shared_claim_waits", "waits for another machine's render", s.shared_claim_waits);
  r.Add("shared_claim_wait_hits", "waits that got its frame", s.shared_claim_wait_hits);
  r.Add("shared_claim_waits_without_value", "waits that ended without it",
        s.shared_claim_waits - std::min(s.shared_claim_waits, s.shared_claim_wait_hits));
  r.Add("shared_claim_wait_s", "time waiting for other machines' renders",
        double(s.shared_claim_wait_micros) / 1e6, "s");
  std::vector<MC_SharedServerRenders> const servers = MC_GetSharedServerRenders();
  for (size_t i = 0; servers.size() > 1 && i < servers.size(); ++i) {
    std::string const n = std::to_string(i + 1);
    r.Add("shared_server_" + n + "_renders", "renders of frames kept on " + servers[i].address,
          servers[i].renders);
    r.Add("shared_server_" + n + "_renders_unavailable", "of them while it was unavailable",
          servers[i].renders_unavailable);
  }
}

// What the less obvious figures mean, and what went wrong.
void AddNotes(Report& r, Options const& o, Figures const& f) {
  r.AddNote("hits read back from disk: frames whose memory had been given back (or that an "
            "earlier run wrote) and that were read from their file instead of rendered.");
  r.AddNote("renders avoided: requests answered without rendering, as a share of all requests.");
  r.AddNote("renders dropped before written: renders whose memory went before they reached "
            "the disk cache (no room on disk); each is rendered again when asked for.");
  r.AddNote("render time saved: the render time of every frame found; for frames adopted from "
            "an earlier run's files it is estimated from this run's average render time (from "
            "--render-ms when it rendered nothing).");
  if (!o.shared.empty())
    r.AddNote("hits from the shared tier: frames another machine rendered, fetched from the "
              "shared server instead of rendered.");
  if (f.startup.stats.scan_files_deleted)
    r.AddNote("files deleted at start-up: files of other application versions or with damaged "
              "names, which this version cannot use.");
  if (f.held_back)
    r.AddNote("No room for new files: the volume has " + Bytes(f.volume_free) +
              " free, and the cache leaves a reserve of " + Bytes(f.reserve) +
              ". Lower it with \"Minimum Volume Free Space (Gigabytes)\" in the [Additional "
              "Disk Cache Controls] section of a --prefs file.");
  if (f.interrupted)
    r.AddNote("Interrupted: the figures cover the requests answered before Ctrl-C.");
}

// What went wrong with the shared tier, one line on stderr each, so that a run that
// rendered what the farm should have given it says why.
void SayTierTrouble(Figures const& f) {
  MC_Statistics const& s = f.stats;
  uint64_t const unserved =
      s.shared_claim_waits - std::min(s.shared_claim_waits, s.shared_claim_wait_hits);
  auto count = [](uint64_t n, char const* one, char const* many) {
    return "mccache: shared tier: " + std::to_string(n) + " " + (n == 1 ? one : many);
  };
  if (s.shared_errors)
    std::cerr << count(s.shared_errors, "error", "errors")
              << " (a server, or the way to it, failed); those lookups rendered\n";
  if (f.shared_outages)
    std::cerr << count(f.shared_outages, "outage", "outages")
              << " (the tier worked without a server for a while)\n";
  if (unserved)
    std::cerr << count(unserved, "wait", "waits")
              << " for another machine's render ended without its frame ("
              << Seconds(s.shared_claim_wait_micros) << " waited in all); rendered here\n";
  if (s.shared_refused_writes)
    std::cerr << count(s.shared_refused_writes, "write", "writes")
              << " refused by the server (a read-only replica, a full server, a user without "
                 "the right); fetching went on\n";
}

Report SimulateReport(Options const& o, Figures const& f) {
  Report r;
  AddToolWarnings(o, r);
  AddRequestFigures(r, o, f);
  AddDiskFigures(r, f);
  if (!o.shared.empty())
    AddSharedTierFigures(r, f);
  AddNotes(r, o, f);
  return r;
}

TimelineRun RunForTimeline(Options const& o, Figures const& f, std::vector<TimelineEvent> events,
                           std::vector<TimelineSample> samples) {
  TimelineRun run;
  char title[200];
  std::snprintf(title, sizeof title,
                "mccache simulate: %llu requests, %u frames, %u threads, %.1f s, hit rate "
                "%.1f%%, %llu renders",
                static_cast<unsigned long long>(f.done), o.frames, o.threads,
                double(f.run_micros) / 1e6, f.Share(f.hits),
                static_cast<unsigned long long>(f.renders));
  run.title = title;
  run.frames = o.frames;
  run.micros = f.run_micros;
  run.adopted_disk_bytes = static_cast<uint64_t>(std::max<int64_t>(0, f.startup.disk_bytes));
  run.final_disk_bytes = static_cast<uint64_t>(MC_GlobalBag()->GetCurrentDiskCacheSize());
  run.budget_bytes = o.no_cache ? 0 : uint64_t{o.memory_mb} << 20;
  run.shared_tier = !o.shared.empty();
  run.events = std::move(events);
  run.samples = std::move(samples);
  return run;
}

} // namespace

namespace {

// Writes the picture and the JSON report the options ask for; what could not be written.
std::string WriteOutputs(Options const& o, Report& r, Figures const& f, Shared& shared,
                         Played& played) {
  std::string failure;
  if (!o.timeline.empty()) {
    TimelineRun const run =
        RunForTimeline(o, f, std::move(shared.events), std::move(played.samples));
    failure = WriteFile(o.timeline, TimelineSvg(run), "timeline");
    if (failure.empty())
      r.Add("timeline", "timeline picture", o.timeline);
  }
  if (!failure.empty())
    r.Add("error", "error", failure);
  if (!o.report_json.empty()) {
    std::string const json = WriteFile(o.report_json, r.Json() + "\n", "JSON report");
    if (failure.empty() && !json.empty())
      r.Add("error", "error", json);
    failure = failure.empty() ? json : failure;
  }
  return failure;
}

} // namespace

int Simulate(Options const& o) {
  if (!o.timeline.empty())
    CheckOutputPath(o.timeline, "timeline");
  if (!o.report_json.empty())
    CheckOutputPath(o.report_json, "JSON report");
  Startup const startup = StartCache(o);
  CheckSharedServer(o);
  Shared shared;
  Played played = PlayRequests(o, shared);
  if (shared.failed) {
    StopModule();
    throw Failure(shared.failure);
  }
  Figures const f = FiguresOf(o, shared, startup, played);
  if (!o.shared.empty())
    SayTierTrouble(f);
  Report r = SimulateReport(o, f);
  // The report is printed even when a file could not be written; the error is in it.
  std::string const failure = WriteOutputs(o, r, f, shared, played);
  std::cout << (o.json ? r.Json() + "\n" : r.Text());
  StopModule();
  if (!failure.empty())
    throw Failure(failure, /*reported=*/o.json);
  if (f.interrupted)
    return 130;
  return shared.misses_failed.load() == 0 ? 0 : 1;
}

} // namespace mccache
