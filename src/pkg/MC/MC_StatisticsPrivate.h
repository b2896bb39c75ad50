// The module's counters. Not installed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "MC_Module.h"
#include "MC_Statistics.h"
#include "MC_ThreadAnnotations.h"
#include "MC_ThreadId.h"

class MCp_ScLock;

struct MCp_Counters {
  // lookups_exact and lookups_satisfying are counted in the hit stripes below.
  std::atomic<uint64_t> lookups_created_pending{0}, lookups_waited{0}, lookups_failed{0},
      lookups_read_back{0}, renders_resolved{0}, renders_failed{0}, disk_writes{0},
      disk_write_bytes{0}, disk_write_micros{0}, disk_reads{0}, disk_read_bytes{0},
      disk_read_micros{0}, disk_read_failures{0}, disk_read_waits{0}, scan_files_adopted{0},
      scan_files_deleted{0}, files_evicted{0}, memory_purges{0}, render_time_saved_micros{0},
      renders_dropped_unwritten{0}, disk_writes_brought_forward{0};
  // The shared tier.
  std::atomic<uint64_t> shared_hits{0}, shared_misses{0}, shared_rejected{0}, shared_errors{0},
      shared_fetched_bytes{0}, shared_published{0}, shared_published_bytes{0}, shared_micros{0},
      shared_refused_writes{0}, shared_claims{0}, shared_claim_waits{0}, shared_claim_wait_hits{0},
      shared_claim_wait_micros{0};
};

// Every field of MC_Statistics; the counters of MCp_Counters are MC_STAT_COUNTER_FIELDS, the
// other two are the hit stripes'.
#define MC_STAT_FIELDS(X)                                                                          \
  X(lookups_exact)                                                                                 \
  X(lookups_satisfying)                                                                            \
  MC_STAT_COUNTER_FIELDS(X)
#define MC_STAT_COUNTER_FIELDS(X)                                                                  \
  X(lookups_created_pending)                                                                       \
  X(lookups_waited)                                                                                \
  X(lookups_failed)                                                                                \
  X(lookups_read_back)                                                                             \
  X(renders_resolved)                                                                              \
  X(renders_failed)                                                                                \
  X(disk_writes)                                                                                   \
  X(disk_write_bytes)                                                                              \
  X(disk_write_micros)                                                                             \
  X(disk_reads)                                                                                    \
  X(disk_read_bytes)                                                                               \
  X(disk_read_micros)                                                                              \
  X(disk_read_failures)                                                                            \
  X(disk_read_waits)                                                                               \
  X(scan_files_adopted)                                                                            \
  X(scan_files_deleted)                                                                            \
  X(files_evicted)                                                                                 \
  X(memory_purges)                                                                                 \
  X(render_time_saved_micros)                                                                      \
  X(renders_dropped_unwritten)                                                                     \
  X(disk_writes_brought_forward)                                                                   \
  X(shared_hits)                                                                                   \
  X(shared_misses)                                                                                 \
  X(shared_rejected)                                                                               \
  X(shared_errors)                                                                                 \
  X(shared_fetched_bytes)                                                                          \
  X(shared_published)                                                                              \
  X(shared_published_bytes)                                                                        \
  X(shared_micros)                                                                                 \
  X(shared_refused_writes)                                                                         \
  X(shared_claims)                                                                                 \
  X(shared_claim_waits)                                                                            \
  X(shared_claim_wait_hits)                                                                        \
  X(shared_claim_wait_micros)

extern MCp_Counters g_mcp_counters;

// A check-out flag of the module's own: the search is the cache's (the folder scan looking
// for the item a file belongs to), not a host's request, and is not counted as a look-up.
constexpr int MCp_CheckoutFlag_UNCOUNTED = 0x40000000;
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

// Everything this process counted since it started, whatever MC_ResetStatistics zeroed
// meanwhile: the counters kept in the disk cache folder are written from it. Any thread; it
// takes a small lock of its own (after the module lock when both are held).
MC_Statistics MCp_FoldStatistics();
