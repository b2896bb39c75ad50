// Counters of what the cache did, for hosts and tools. Counting costs nothing measurable on
// the hot path: counters changed under the module lock are relaxed loads and stores, the
// others relaxed increments on disk paths that take milliseconds anyway.
#pragma once

#include <cstdint>

#include "MC_Export.h"

// The cache's counters, as MC_GetStatistics() returns them.
struct MC_Statistics {
  // Find-and-checkout outcomes.
  uint64_t lookups_exact = 0;           // found by the exact pass
  uint64_t lookups_satisfying = 0;      // found by the satisfying pass
  uint64_t lookups_created_pending = 0; // missed and created a pending item
  uint64_t lookups_waited = 0;          // found a pending item and waited for its render
  uint64_t lookups_failed = 0;          // nothing checked out
  // Of the items found, those read back from their disk cache file for the check-out (or
  // whose read by another thread the check-out waited for and shared).
  uint64_t lookups_read_back = 0;
  // Pending renders resolved with a payload, and without one.
  uint64_t renders_resolved = 0;
  uint64_t renders_failed = 0;
  // Disk cache files written and read back, with bytes and time.
  uint64_t disk_writes = 0;
  uint64_t disk_write_bytes = 0;
  uint64_t disk_write_micros = 0;
  uint64_t disk_reads = 0;
  uint64_t disk_read_bytes = 0;
  uint64_t disk_read_micros = 0;
  uint64_t disk_read_failures = 0;
  // Check-outs that waited for another thread's read-back of the same item (and shared it).
  uint64_t disk_read_waits = 0;
  // The folder scan: files entered, and files deleted because they could not be entered.
  uint64_t scan_files_adopted = 0;
  uint64_t scan_files_deleted = 0;
  // Files deleted to keep the disk cache within its limits.
  uint64_t files_evicted = 0;
  // Payloads that gave their memory back.
  uint64_t memory_purges = 0;
  // Renders queued for a disk write whose memory went before they had a disk copy (the
  // disk was full, or the disk cache turned off): they are rendered again when asked for.
  uint64_t renders_dropped_unwritten = 0;
  // Background writes that memory reclamation did itself, so as to give the render's memory
  // back without losing it: each counted once, when the write gave the render its file.
  uint64_t disk_writes_brought_forward = 0;
  // The render time of every item found (the time it took to render when it was made).
  uint64_t render_time_saved_micros = 0;
  // The shared tier: requests it served (the receipt says MC_Served_FromSharedTier, or
  // MC_Served_FromSharedTierAfterWaiting after a wait for another machine's render; each is
  // also one of lookups_created_pending, the local miss that asked the tier), requests
  // it did not have, values refused (damaged, stored under another key, too large, or not
  // readable by their payload), failures of the server or the way to it, content bytes
  // fetched, files published and their bytes, and the time spent asking it.
  uint64_t shared_hits = 0;
  uint64_t shared_misses = 0;
  uint64_t shared_rejected = 0;
  uint64_t shared_errors = 0;
  uint64_t shared_fetched_bytes = 0;
  uint64_t shared_published = 0;
  uint64_t shared_published_bytes = 0;
  uint64_t shared_micros = 0;
  // Publications the server refused (a read-only replica, a full server): not an outage,
  // fetching goes on.
  uint64_t shared_refused_writes = 0;
  // Render claims: frames this machine claimed to render them; misses that found another
  // machine's claim and waited for its render, those waits that ended with its value, and
  // the time spent waiting (apart from shared_micros, the tier's own time).
  uint64_t shared_claims = 0;
  uint64_t shared_claim_waits = 0;
  uint64_t shared_claim_wait_hits = 0;
  uint64_t shared_claim_wait_micros = 0;
};

// A snapshot of the counters since the process started (or the last reset).
MC_API MC_Statistics MC_GetStatistics();
// Zeroes the counters MC_GetStatistics shows. The counters kept in the disk cache folder
// (MC_LastingStatistics.h) lose nothing by it: what was counted before is kept for them first.
MC_API void MC_ResetStatistics();
