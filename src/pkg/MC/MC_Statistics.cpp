#include "MC_Statistics.h"

#include <mutex>

#include "MC_ModuleLock.h"
#include "MC_StatisticsPrivate.h"

MCp_Counters g_mcp_counters;
MCp_HitStripe g_mcp_hit_stripes[kMCp_HitStripes];

namespace {

// What the process counted before the counters were last read for the lasting counters
// (`folded`), and the counters' values then (`seen`); a reset hands its values over first.
struct Folds {
  std::mutex mutex;
  MC_Statistics folded;
  MC_Statistics seen;
};

Folds& TheFolds() {
  static Folds* const folds = new Folds; // used until the process ends
  return *folds;
}

} // namespace

MC_Statistics MC_GetStatistics() {
  MCp_Counters const& c = MCp_Stats();
  MC_Statistics s;
#define MC_STAT_COPY(name) s.name = c.name.load(std::memory_order_relaxed);
  MC_STAT_COUNTER_FIELDS(MC_STAT_COPY)
#undef MC_STAT_COPY
  for (MCp_HitStripe const& stripe : g_mcp_hit_stripes) {
    s.lookups_exact += stripe.exact.load(std::memory_order_relaxed);
    s.lookups_satisfying += stripe.satisfying.load(std::memory_order_relaxed);
  }
  return s;
}

MC_Statistics MCp_FoldStatistics() {
  Folds& f = TheFolds();
  // The counters are read under the folds' lock: a reset (which takes and hands over its
  // values under it) comes wholly before the reading or wholly after the sum.
  std::lock_guard<std::mutex> lock(f.mutex);
  MC_Statistics const now = MC_GetStatistics();
#define MC_STAT_FOLD(name)                                                                         \
  f.folded.name += now.name - f.seen.name;                                                         \
  f.seen.name = now.name;
  MC_STAT_FIELDS(MC_STAT_FOLD)
#undef MC_STAT_FOLD
  return f.folded;
}

void MC_ResetStatistics() {
  // Under the module lock, so no locked counter is half-updated meanwhile.
  // Each value is taken and zeroed in one step and handed to the lasting counters, so that a
  // count made meanwhile on another thread is lost to neither.
  MCp_ScLock lock;
  Folds& f = TheFolds();
  std::lock_guard<std::mutex> folds(f.mutex);
  MCp_Counters& c = MCp_Stats();
  MC_Statistics taken;
#define MC_STAT_TAKE(name) taken.name = c.name.exchange(0, std::memory_order_relaxed);
  MC_STAT_COUNTER_FIELDS(MC_STAT_TAKE)
#undef MC_STAT_TAKE
  for (MCp_HitStripe& stripe : g_mcp_hit_stripes) {
    taken.lookups_exact += stripe.exact.exchange(0, std::memory_order_relaxed);
    taken.lookups_satisfying += stripe.satisfying.exchange(0, std::memory_order_relaxed);
  }
#define MC_STAT_HAND_OVER(name)                                                                    \
  f.folded.name += taken.name - f.seen.name;                                                       \
  f.seen.name = 0;
  MC_STAT_FIELDS(MC_STAT_HAND_OVER)
#undef MC_STAT_HAND_OVER
}
