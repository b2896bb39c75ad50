// The module's counters. Not installed.
#pragma once

#include <atomic>
#include <cstdint>

#include "MC_Module.h"
#include "MC_Statistics.h"
#include "MC_ThreadAnnotations.h"

class MCp_ScLock;

struct MCp_Counters {
  std::atomic<uint64_t> lookups_exact{0}, lookups_satisfying{0}, lookups_created_pending{0},
      lookups_waited{0}, lookups_failed{0}, lookups_read_back{0}, renders_resolved{0},
      renders_failed{0}, disk_writes{0}, disk_write_bytes{0}, disk_write_micros{0}, disk_reads{0},
      disk_read_bytes{0}, disk_read_micros{0}, disk_read_failures{0}, disk_read_waits{0},
      scan_files_adopted{0}, scan_files_deleted{0}, files_evicted{0}, memory_purges{0},
      render_time_saved_micros{0}, renders_dropped_unwritten{0}, disk_writes_brought_forward{0};
  // The shared tier.
  std::atomic<uint64_t> shared_hits{0}, shared_misses{0}, shared_rejected{0}, shared_errors{0},
      shared_fetched_bytes{0}, shared_published{0}, shared_published_bytes{0}, shared_micros{0},
      shared_refused_writes{0}, shared_claims{0}, shared_claim_waits{0}, shared_claim_wait_hits{0},
      shared_claim_wait_micros{0};
};

// Every counter, by name: MC_Statistics and MCp_Counters have a field of each.
#define MC_STAT_FIELDS(X)                                                                          \
  X(lookups_exact)                                                                                 \
  X(lookups_satisfying)                                                                            \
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
