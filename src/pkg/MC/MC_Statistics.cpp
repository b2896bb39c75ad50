#include "MC_Statistics.h"
#include "MC_ModuleLock.h"

#include "MC_StatisticsPrivate.h"

MCp_Counters g_mcp_counters;
MCp_HitStripe g_mcp_hit_stripes[kMCp_HitStripes];

#define MC_STAT_FIELDS(X)                                                                          \
  X(lookups_created_pending)                                                                       \
  X(lookups_waited)                                                                                \
  X(lookups_failed)                                                                                \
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

MC_Statistics MC_GetStatistics() {
  MCp_Counters const& c = MCp_Stats();
  MC_Statistics s;
#define MC_STAT_COPY(name) s.name = c.name.load(std::memory_order_relaxed);
  MC_STAT_FIELDS(MC_STAT_COPY)
#undef MC_STAT_COPY
  for (MCp_HitStripe const& stripe : g_mcp_hit_stripes) {
    s.lookups_exact += stripe.exact.load(std::memory_order_relaxed);
    s.lookups_satisfying += stripe.satisfying.load(std::memory_order_relaxed);
  }
  return s;
}

void MC_ResetStatistics() {
  // Under the module lock, so no locked counter is half-updated meanwhile.
  MCp_ScLock lock;
  MCp_Counters& c = MCp_Stats();
#define MC_STAT_ZERO(name) c.name.store(0, std::memory_order_relaxed);
  MC_STAT_FIELDS(MC_STAT_ZERO)
#undef MC_STAT_ZERO
  for (MCp_HitStripe& stripe : g_mcp_hit_stripes) {
    stripe.exact.store(0, std::memory_order_relaxed);
    stripe.satisfying.store(0, std::memory_order_relaxed);
  }
}
