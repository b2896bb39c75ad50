// mccache simulate: render threads request frames the way a user scrubs and plays a
// timeline, through check-out receipts with find-or-create. A miss renders the frame for
// real and resolves the pending item; a memory budget is kept by giving memory back when
// the cache holds more than it.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include <Strings.h>

#include <MC.h>

#include "FramePayload.h"
#include "Tool.h"

namespace mccache {

namespace {

using Clock = std::chrono::steady_clock;
using mc_example::FramePayload;

// Every frame of the simulated clip shares one GUID, fixed so that runs on the same root
// ask the same questions; the payload's own tests tell frames apart.
voredod::Guid ClipGuid() {
  return voredod::Guid::StringToGUID(u"6d632d63-6c69-4d70-8000-000000000001");
}

struct Shared {
  std::atomic<unsigned> issued{0};
  std::atomic<unsigned> done{0};
  std::atomic<uint64_t> renders{0}, render_micros{0}, hits{0}, misses_failed{0};
  std::atomic<bool> stop{false};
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

void RenderThread(Options const& o, Shared& shared, unsigned index) {
  Playhead playhead(o.frames, o.seed * 7919u + index);
  voredod::Guid const clip = ClipGuid();
  uint32_t const bytes = o.frame_kb * 1024;
  uint64_t const budget = uint64_t{o.memory_mb} << 20;
  while (shared.issued.fetch_add(1) < o.requests) {
    MC_StuffPtr const key(new MC_Stuff(FramePayload::Key(playhead.Next(), bytes)));
    key->SetGuid(clip);
    {
      MC_ScCheckout receipt;
      receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING |
                                       MC_CheckoutFlag_WAIT_IF_PENDING);
      if (receipt.DidCreateNewPending()) {
        auto const start = Clock::now();
        auto const* request = static_cast<FramePayload const*>(key->GetData());
        boost::intrusive_ptr<FramePayload> const frame = FramePayload::Key(request->Frame(), bytes);
        frame->Render();
        if (o.render_ms)
          std::this_thread::sleep_for(std::chrono::milliseconds(o.render_ms));
        auto const micros =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        receipt.GetStuff()->SetStuffDataFromPendingRender(frame,
                                                          boost::posix_time::microseconds(micros));
        shared.renders += 1;
        shared.render_micros += static_cast<uint64_t>(micros);
      } else if (receipt.DidCheckout()) {
        shared.hits += 1;
      } else {
        shared.misses_failed += 1;
      }
    }
    // Keep the cache's memory within the budget, least recently used first.
    if ((shared.done.fetch_add(1) & 15) == 0) {
      unsigned long long inMemory = 0, onDisk = 0;
      MC_GlobalBag()->GetCacheSizesInBytes(inMemory, onDisk);
      if (inMemory > budget)
        MC_GlobalBag()->FreeUpSomeMemory(inMemory - budget + budget / 8);
    }
  }
}

void ProgressLine(Options const& o, Shared const& shared, Clock::time_point start) {
  unsigned long long inMemory = 0, onDisk = 0;
  MC_GlobalBag()->GetCacheSizesInBytes(inMemory, onDisk);
  unsigned const done = std::min(shared.done.load(), o.requests);
  uint64_t const hits = shared.hits.load();
  double const secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "\r%6u/%u requests  hit rate %5.1f%%  memory %-9s disk %-9s %5.1f s ", done,
               o.requests, done ? 100.0 * hits / done : 0.0, Bytes(inMemory).c_str(),
               Bytes(static_cast<uint64_t>(MC_GlobalBag()->GetCurrentDiskCacheSize())).c_str(),
               secs);
}

} // namespace

int Simulate(Options const& o) {
  // Frames are large blocks: keep them out of the heap so that freed frames return to the
  // system at once and the resident-memory figure the cache reclaims against falls.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  StartModule(o);
  MC_WaitForBackgroundDiskWork(); // the start-up scan adopts what earlier runs left
  MC_ResetStatistics();
  uint64_t const adopted = MC_GlobalBag()->GetItemCount();

  Shared shared;
  auto const start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < o.threads; ++i)
    threads.emplace_back(RenderThread, std::cref(o), std::ref(shared), i);
  bool const live = o.progress && !o.json && isatty(2);
  while (live && shared.done.load() < o.requests) {
    ProgressLine(o, shared, start);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (auto& t : threads)
    t.join();
  double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (live) {
    ProgressLine(o, shared, start);
    std::fprintf(stderr, "\n");
  }
  MC_WaitForBackgroundDiskWork(); // finish the queued writes before the report

  MC_Statistics const s = MC_GetStatistics();
  uint64_t const hits = shared.hits.load();
  uint64_t const fromShared = std::min<uint64_t>(s.shared_hits, hits);
  uint64_t const fromDisk = std::min<uint64_t>(s.disk_reads, hits - fromShared);
  double const avgRender =
      shared.renders ? double(shared.render_micros) / double(shared.renders) : 0.0;
  auto mbps = [](uint64_t bytes, uint64_t micros) {
    return micros ? (bytes / (1024.0 * 1024.0)) / (micros / 1e6) : 0.0;
  };
  Report r;
  r.Add("root", "disk cache root", o.root);
  r.Add("seconds", "run time", seconds, "s");
  r.Add("requests", "requests", static_cast<uint64_t>(o.requests));
  r.Add("hits_in_memory", "hits in memory", hits - fromDisk - fromShared);
  r.Add("hits_from_disk", "hits read back from disk", fromDisk);
  r.Add("renders", "renders", shared.renders.load());
  r.Add("waits", "waits on another thread's render", s.lookups_waited);
  r.Add("failed_reads", "failed reads", s.disk_read_failures);
  r.Add("files_written", "files written", s.disk_writes);
  r.Add("bytes_written", "bytes written", s.disk_write_bytes);
  r.Add("write_mb_per_s", "write speed", mbps(s.disk_write_bytes, s.disk_write_micros), "MB/s");
  r.Add("files_read", "files read", s.disk_reads);
  r.Add("bytes_read", "bytes read", s.disk_read_bytes);
  r.Add("read_mb_per_s", "read speed", mbps(s.disk_read_bytes, s.disk_read_micros), "MB/s");
  r.Add("files_adopted", "files adopted at start-up", adopted);
  r.Add("files_evicted", "files evicted for space", s.files_evicted);
  r.Add("memory_purges", "memory purges", s.memory_purges);
  r.Add("disk_cache_bytes", "disk cache size",
        static_cast<int64_t>(MC_GlobalBag()->GetCurrentDiskCacheSize()));
  r.Add("render_time_saved_s", "render time saved", s.render_time_saved_micros / 1e6, "s");
  r.Add("average_render_ms", "average render time", avgRender / 1000.0, "ms");
  if (!o.shared.empty()) {
    r.Add("shared_hits", "served by the shared tier", s.shared_hits);
    r.Add("shared_misses", "shared tier misses", s.shared_misses);
    r.Add("shared_rejected", "shared values refused", s.shared_rejected);
    r.Add("shared_errors", "shared tier errors", s.shared_errors);
    r.Add("shared_fetched_bytes", "bytes fetched from the shared tier", s.shared_fetched_bytes);
    r.Add("shared_published", "files published", s.shared_published);
    r.Add("shared_published_bytes", "bytes published", s.shared_published_bytes);
    r.Add("shared_s", "time asking the shared tier", s.shared_micros / 1e6, "s");
  }
  std::cout << (o.json ? r.Json() + "\n" : r.Text());
  StopModule();
  return shared.misses_failed.load() == 0 ? 0 : 1;
}

} // namespace mccache
