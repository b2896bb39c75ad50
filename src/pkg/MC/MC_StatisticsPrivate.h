// The module's counters. Not installed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "MC_Module.h"
#include "MC_ThreadAnnotations.h"
#include "MC_ThreadId.h"

class MCp_ScLock;

struct MCp_Counters {
  // lookups_exact and lookups_satisfying are counted in the hit stripes below.
  std::atomic<uint64_t> lookups_created_pending{0}, lookups_waited{0}, lookups_failed{0},
      renders_resolved{0}, renders_failed{0}, disk_writes{0}, disk_write_bytes{0},
      disk_write_micros{0}, disk_reads{0}, disk_read_bytes{0}, disk_read_micros{0},
      disk_read_failures{0}, disk_read_waits{0}, scan_files_adopted{0}, scan_files_deleted{0},
      files_evicted{0}, memory_purges{0}, render_time_saved_micros{0}, renders_dropped_unwritten{0},
      disk_writes_brought_forward{0};
  // The shared tier.
  std::atomic<uint64_t> shared_hits{0}, shared_misses{0}, shared_rejected{0}, shared_errors{0},
      shared_fetched_bytes{0}, shared_published{0}, shared_published_bytes{0}, shared_micros{0},
      shared_refused_writes{0}, shared_claims{0}, shared_claim_waits{0}, shared_claim_wait_hits{0},
      shared_claim_wait_micros{0};
};

extern MCp_Counters g_mcp_counters;
inline MCp_Counters& MCp_Stats() {
  return g_mcp_counters;
}

// The hit counters, striped by thread: a hit adds to its thread's stripe, a cache line of
// its own, so that two threads' hits do not hand one counters' line back and forth between
// their cores inside the lock. Threads that share a stripe are still counted exactly: every
// change is under the module lock. A snapshot sums the stripes.
struct alignas(64) MCp_HitStripe {
  std::atomic<uint64_t> exact{0};
  std::atomic<uint64_t> satisfying{0};
};
constexpr size_t kMCp_HitStripes = 8;
extern MCp_HitStripe g_mcp_hit_stripes[kMCp_HitStripes];
// This thread's stripe: the top bits of a multiplicative hash of its id.
inline MCp_HitStripe& MCp_HitStripeOfThisThread() {
  uint64_t const self = MCp_ThisThreadId();
  return g_mcp_hit_stripes[(self * 0x9E3779B97F4A7C15ull) >> 61];
}
static_assert(kMCp_HitStripes == 8, "the stripe index takes the hash's top three bits");

// For counters changed only under the module lock: no read-modify-write needed.
inline void MCp_AddGuts(std::atomic<uint64_t>& counter, uint64_t n, MCp_ScLock const&)
    MC_REQUIRES(S_mutex) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
// For counters changed on any thread.
inline void MCp_Add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}
