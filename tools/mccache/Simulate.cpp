// mccache simulate: render threads request frames the way a user scrubs and plays a
// timeline, through check-out receipts with find-or-create. A miss renders the frame for
// real and resolves the pending item; a memory budget is kept by giving memory back when
// the cache holds more than it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <Files.h>
#include <Strings.h>

#include <MC.h>
#include <MC_ModulePrivate.h>

#include "FramePayload.h"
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
  std::atomic<uint64_t> hits_memory{0}, hits_read_back{0}, waits{0};
  // Render time of the items found: known where the item was rendered in this process;
  // items adopted from an earlier run's files carry none, and are counted to be estimated.
  std::atomic<uint64_t> saved_known_micros{0}, hits_unknown_render_time{0};
  Clock::time_point start;
  bool record = false; // keep every request for the timeline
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

void RenderThread(Options const& o, Shared& shared, unsigned index) {
  Playhead playhead(o.frames, o.seed * 7919u + index);
  voredod::Guid const clip = ClipGuid();
  uint32_t const bytes = o.frame_kb * 1024;
  uint64_t const budget = uint64_t{o.memory_mb} << 20;
  std::vector<TimelineEvent> events;
  while (!g_interrupted.load(std::memory_order_relaxed) &&
         shared.issued.fetch_add(1) < o.requests) {
    unsigned const frameNumber = playhead.Next();
    MC_StuffPtr const key(new MC_Stuff(FramePayload::Key(frameNumber, bytes)));
    key->SetGuid(clip);
    uint64_t const at = MicrosSince(shared.start);
    {
      MC_ScCheckout receipt;
      receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING |
                                       MC_CheckoutFlag_WAIT_IF_PENDING);
      Served served = Served::kMemory;
      switch (receipt.GetServed()) {
      case MC_Served_NewPending: {
        uint64_t const micros = Render(o, receipt, key, bytes);
        shared.renders += 1;
        shared.render_micros += micros;
        served = Served::kRendered;
        break;
      }
      case MC_Served_AfterWaitingForRender:
        shared.waits += 1;
        served = Served::kWaited;
        break;
      case MC_Served_FromMemory:
      case MC_Served_ReadBackFromDisk: {
        bool const readBack = receipt.GetServed() == MC_Served_ReadBackFromDisk;
        (readBack ? shared.hits_read_back : shared.hits_memory) += 1;
        served = readBack ? Served::kReadBack : Served::kMemory;
        uint64_t const known = receipt.GetStuff()->GetRenderTimeMicros();
        if (known)
          shared.saved_known_micros += known;
        else
          shared.hits_unknown_render_time += 1;
        break;
      }
      case MC_Served_None:
        shared.misses_failed += 1;
        break;
      }
      if (shared.record && receipt.GetServed() != MC_Served_None)
        events.push_back({at, frameNumber, served});
    }
    // Keep the cache's memory within the budget, least recently used first.
    if ((shared.done.fetch_add(1) & 15) == 0) {
      unsigned long long inMemory = 0, onDisk = 0;
      MC_GlobalBag()->GetCacheSizesInBytes(inMemory, onDisk);
      if (inMemory > budget)
        MC_GlobalBag()->FreeUpSomeMemory(inMemory - budget + budget / 8);
    }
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
  uint64_t const hits = shared.hits_memory.load() + shared.hits_read_back.load();
  // Reading a frame back holds background writes off for a few seconds, so while frames
  // are read the disk figure stands still and the writes wait in the queue.
  voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor();
  return {MicrosSince(shared.start),
          inMemory,
          static_cast<uint64_t>(MC_GlobalBag()->GetCurrentDiskCacheSize()),
          shared.done.load(),
          hits,
          exec && exec->IsPaused()};
}

void ProgressLine(Options const& o, TimelineSample const& s) {
  unsigned const done = static_cast<unsigned>(std::min<uint64_t>(s.done, o.requests));
  std::fprintf(stderr,
               "\r%6u/%u requests  hit rate %5.1f%%  memory %-10s disk %-10s %-15s %5.1f s ", done,
               o.requests, done ? 100.0 * double(s.hits) / done : 0.0,
               Bytes(static_cast<int64_t>(s.memory_bytes)).c_str(),
               Bytes(static_cast<int64_t>(s.disk_bytes)).c_str(),
               s.writes_paused ? "(writes paused)" : "", double(s.micros) / 1e6);
}

void WriteFile(std::string const& path, std::string const& text, char const* what) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out)
    throw Failure(std::string("cannot write the ") + what + " to " + path);
}

} // namespace

int Simulate(Options const& o) {
  StartModule(o, ModuleUse::kRun);
  MC_WaitForBackgroundDiskWork(); // the start-up scan adopts what earlier runs left
  MC_Statistics const startup = MC_GetStatistics();
  MC_ResetStatistics();
  uint64_t const adopted = MC_GlobalBag()->GetItemCount();

  Shared shared;
  shared.record = !o.timeline.empty();
  shared.start = Clock::now();
  g_interrupted = false;
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  struct sigaction previous = {};
  sigaction(SIGINT, &action, &previous);

  std::vector<TimelineSample> samples;
  shared.threads_running = o.threads;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < o.threads; ++i)
    threads.emplace_back(RenderThread, std::cref(o), std::ref(shared), i);
  bool const live = o.progress && !o.json && isatty(2);
  if (live || shared.record) {
    for (int tick = 0; shared.threads_running.load() > 0; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      samples.push_back(Sample(shared));
      if (live && tick % 4 == 0)
        ProgressLine(o, samples.back());
    }
  }
  for (auto& t : threads)
    t.join();
  uint64_t const runMicros = MicrosSince(shared.start);
  samples.push_back(Sample(shared));
  if (live) {
    ProgressLine(o, samples.back());
    std::fprintf(stderr, " writing queued frames...");
  }
  MC_WaitForBackgroundDiskWork(); // finish the queued writes before the report
  if (live) {
    TimelineSample last = Sample(shared);
    last.micros = runMicros;
    ProgressLine(o, last); // the disk figure with the queued writes done
    std::fprintf(stderr, "%25s\n", "");
  }
  sigaction(SIGINT, &previous, nullptr);
  bool const interrupted = g_interrupted.load();

  auto const bag = MC_GlobalBag();
  MC_Statistics const s = MC_GetStatistics();
  uint64_t const done = std::min<uint64_t>(shared.done.load(), o.requests);
  uint64_t const renders = shared.renders.load();
  uint64_t const hitsMemory = shared.hits_memory.load(), hitsDisk = shared.hits_read_back.load();
  uint64_t const hits = hitsMemory + hitsDisk;
  // A frame fetched from the shared tier is received as a read-back; the tier counts its own.
  uint64_t const hitsShared = std::min<uint64_t>(s.shared_hits, hitsDisk);
  double const avgRenderMicros = renders ? double(shared.render_micros) / double(renders) : 0.0;
  // Items adopted from earlier runs' files carry no render time: their frames are taken to
  // cost what this run's renders of the same payload type cost on average.
  double const estimatedMicros = double(shared.hits_unknown_render_time.load()) * avgRenderMicros;
  double const savedMicros = double(shared.saved_known_micros.load()) + estimatedMicros;
  auto mibps = [](uint64_t bytes, uint64_t micros) {
    return micros ? (double(bytes) / (1024.0 * 1024.0)) / (double(micros) / 1e6) : 0.0;
  };
  auto share = [done](uint64_t n) { return done ? 100.0 * double(n) / double(done) : 0.0; };
  std::u16string const folder = bag->GetDiskCacheDirSpec().FullPath();
  int64_t const volumeFree = static_cast<int64_t>(voredod::FileUtils::GetVolumeFreeSpace(folder));
  int64_t const reserve = MC_Bag::GetVolumeReserve();
  uint64_t const frameBytes = uint64_t{o.frame_kb} * 1024;
  // Writes find no room when the volume's free space, less the reserve, cannot take a frame.
  bool const heldBack = volumeFree - reserve < static_cast<int64_t>(frameBytes);

  Report r;
  r.Add("root", "disk cache root", o.root);
  r.Add("seconds", "run time", double(runMicros) / 1e6, "s");
  if (interrupted)
    r.Add("interrupted", "interrupted (Ctrl-C)", true);
  r.Add("requests", "requests answered", done);
  r.Add("hits_in_memory", "hits in memory", hitsMemory);
  r.Add("hits_from_disk", "hits read back from disk", hitsDisk - hitsShared);
  if (!o.shared.empty())
    r.Add("hits_from_shared", "hits from the shared tier", hitsShared);
  r.Add("hit_rate_percent", "hit rate", share(hits), "%");
  r.Add("renders", "renders", renders);
  r.Add("waits", "waits on another thread's render", shared.waits.load());
  r.Add("renders_avoided_percent", "renders avoided", share(done - std::min(done, renders)), "%");
  r.Add("render_time_saved_s", "render time saved", savedMicros / 1e6, "s");
  r.Add("render_time_saved_estimated_s", "  of which estimated", estimatedMicros / 1e6, "s");
  r.Add("average_render_ms", "average render time", avgRenderMicros / 1000.0, "ms");
  r.Add("failed_reads", "failed reads", s.disk_read_failures);
  r.Add("files_written", "files written", s.disk_writes);
  r.AddBytes("bytes_written", "bytes written", static_cast<int64_t>(s.disk_write_bytes));
  r.Add("write_mib_per_s", "write speed", mibps(s.disk_write_bytes, s.disk_write_micros), "MiB/s");
  r.Add("files_read", "files read", s.disk_reads);
  r.AddBytes("bytes_read", "bytes read", static_cast<int64_t>(s.disk_read_bytes));
  r.Add("read_mib_per_s", "read speed", mibps(s.disk_read_bytes, s.disk_read_micros), "MiB/s");
  r.Add("files_adopted", "files adopted at start-up", adopted);
  r.Add("files_deleted_at_startup", "files deleted at start-up", startup.scan_files_deleted);
  r.Add("files_evicted", "files evicted for space", s.files_evicted + startup.files_evicted);
  r.Add("memory_purges", "memory purges", s.memory_purges);
  r.AddBytes("disk_cache_bytes", "disk cache size", bag->GetCurrentDiskCacheSize());
  r.Add("writes_held_back", "writes held back by the reserve", heldBack);
  if (!o.shared.empty()) {
    r.Add("shared_hits", "served by the shared tier", s.shared_hits);
    r.Add("shared_misses", "shared tier misses", s.shared_misses);
    r.Add("shared_rejected", "shared values refused", s.shared_rejected);
    r.Add("shared_errors", "shared tier errors", s.shared_errors);
    r.AddBytes("shared_fetched_bytes", "fetched from the shared tier",
               static_cast<int64_t>(s.shared_fetched_bytes));
    r.Add("shared_published", "files published", s.shared_published);
    r.AddBytes("shared_published_bytes", "published to the shared tier",
               static_cast<int64_t>(s.shared_published_bytes));
    r.Add("shared_s", "time asking the shared tier", double(s.shared_micros) / 1e6, "s");
  }
  r.AddNote("hits read back from disk: frames whose memory had been given back (or that an "
            "earlier run wrote) and that were read from their file instead of rendered.");
  r.AddNote("renders avoided: requests answered without rendering, as a share of all requests.");
  r.AddNote("render time saved: the render time of every frame found; for frames adopted from "
            "an earlier run's files it is estimated from this run's average render time.");
  if (!o.shared.empty())
    r.AddNote("hits from the shared tier: frames another machine rendered, fetched from the "
              "shared server instead of rendered; the timeline draws them as read-backs.");
  if (startup.scan_files_deleted)
    r.AddNote("files deleted at start-up: files of other application versions or with damaged "
              "names, which this version cannot use.");
  if (heldBack)
    r.AddNote("No room for new files: the volume has " + Bytes(volumeFree) +
              " free, and the cache leaves a reserve of " + Bytes(reserve) +
              ". Lower it with \"Minimum Volume Free Space (Gigabytes)\" in the [Additional "
              "Disk Cache Controls] section of a --prefs file.");
  if (interrupted)
    r.AddNote("Interrupted: the figures cover the requests answered before Ctrl-C.");

  if (!o.timeline.empty()) {
    TimelineRun run;
    char title[200];
    std::snprintf(title, sizeof title,
                  "mccache simulate: %llu requests, %u frames, %u threads, %.1f s, hit rate "
                  "%.1f%%, %llu renders",
                  static_cast<unsigned long long>(done), o.frames, o.threads,
                  double(runMicros) / 1e6, share(hits), static_cast<unsigned long long>(renders));
    run.title = title;
    run.frames = o.frames;
    run.micros = runMicros;
    run.final_disk_bytes = static_cast<uint64_t>(bag->GetCurrentDiskCacheSize());
    run.events = std::move(shared.events);
    run.samples = std::move(samples);
    WriteFile(o.timeline, TimelineSvg(run), "timeline");
    r.Add("timeline", "timeline picture", o.timeline);
  }
  if (!o.report_json.empty())
    WriteFile(o.report_json, r.Json() + "\n", "JSON report");
  std::cout << (o.json ? r.Json() + "\n" : r.Text());
  StopModule();
  if (interrupted)
    return 130;
  return shared.misses_failed.load() == 0 ? 0 : 1;
}

} // namespace mccache
