/*
 * Turns the raw counters the cache keeps for each machine into figures a user reads, and prints
 * them as a text report, as JSON, or as Prometheus text exposition lines. FiguresOf maps one
 * MC_Statistics to StatsFigures, and Sum adds the raw counters of all machines first, so the
 * totals are derived from summed counters. The kFigures table drives all three outputs. Each row
 * reaches a StatsFigures field through a member pointer and carries its key, label, metric name,
 * tier label and unit, so a new figure needs a row here as well as a field. In the Prometheus
 * form, rows that share a metric become one counter, told apart by their tier label.
 */
#include "Stats.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include <MC/host/Strings.h>

#include "Report.h"

namespace mccache {

namespace {

// Saturating subtraction: it gives 0 instead of wrapping when b exceeds a, so Minus(3, 5) is 0.
uint64_t Minus(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

// Picks how a value is shown: kMicros is divided by 1e6 into seconds, kBytes goes through
// Report::AddBytes in the text form, and kCount stays a plain integer.
enum class Unit { kCount, kBytes, kMicros };

// A figure in every form: its JSON key and text label, and its Prometheus counter (several
// figures may be one counter with another label).
struct FigureRow {
  char const* key;
  char const* label;
  char const* metric;
  char const* tier; // the tier label's value, or nullptr
  char const* help;
  // Read as f.*field, so one table serves any StatsFigures value.
  uint64_t StatsFigures::*field;
  Unit unit;
};

constexpr char kHitsHelp[] = "Requests served by a tier of the cache.";
constexpr char kWrittenHelp[] = "Bytes the cache wrote, by tier.";
constexpr char kReadHelp[] = "Bytes the cache read, by tier.";

// Row order sets the order of text lines and JSON keys, and the order in which each metric first
// appears in Prometheus output. Rows sharing a metric take its HELP text from the first of them,
// and they need distinct tier values, or their samples would carry identical labels.
constexpr FigureRow kFigures[] = {
    {"hits_memory", "hits in memory", "mccache_hits_total", "memory", kHitsHelp,
     &StatsFigures::hits_memory, Unit::kCount},
    {"hits_disk", "hits read back from disk", "mccache_hits_total", "disk", kHitsHelp,
     &StatsFigures::hits_disk, Unit::kCount},
    {"hits_shared", "hits from the shared tier", "mccache_hits_total", "shared", kHitsHelp,
     &StatsFigures::hits_shared, Unit::kCount},
    {"misses", "misses (no tier had it)", "mccache_misses_total", nullptr,
     "Requests no tier of the cache could serve.", &StatsFigures::misses, Unit::kCount},
    {"renders", "renders", "mccache_renders_total", nullptr, "Renders that gave a result.",
     &StatsFigures::renders, Unit::kCount},
    {"render_failures", "renders that failed", "mccache_render_failures_total", nullptr,
     "Renders that gave no result.", &StatsFigures::render_failures, Unit::kCount},
    {"waits", "waits on a render under way", "mccache_render_waits_total", nullptr,
     "Requests that waited for the same process's render of the frame.", &StatsFigures::waits,
     Unit::kCount},
    {"render_time_saved_s", "render time saved", "mccache_render_time_saved_seconds_total", nullptr,
     "Render time of the frames found, where it is known.", &StatsFigures::render_time_saved_micros,
     Unit::kMicros},
    {"disk_written_bytes", "written to disk", "mccache_written_bytes_total", "disk", kWrittenHelp,
     &StatsFigures::disk_bytes_written, Unit::kBytes},
    {"disk_read_bytes", "read back from disk", "mccache_read_bytes_total", "disk", kReadHelp,
     &StatsFigures::disk_bytes_read, Unit::kBytes},
    {"shared_published_bytes", "published to the shared tier", "mccache_written_bytes_total",
     "shared", kWrittenHelp, &StatsFigures::shared_bytes_published, Unit::kBytes},
    {"shared_fetched_bytes", "fetched from the shared tier", "mccache_read_bytes_total", "shared",
     kReadHelp, &StatsFigures::shared_bytes_fetched, Unit::kBytes},
    {"evictions", "files evicted for space", "mccache_evictions_total", nullptr,
     "Disk cache files deleted to keep the folder within its limits.", &StatsFigures::evictions,
     Unit::kCount},
    {"shared_waits", "waits for another machine's render", "mccache_shared_waits_total", nullptr,
     "Misses that waited for another machine's render of the frame.", &StatsFigures::shared_waits,
     Unit::kCount},
    {"shared_wait_hits", "  of which ended with its frame", "mccache_shared_wait_hits_total",
     nullptr, "Waits for another machine's render that ended with its frame.",
     &StatsFigures::shared_wait_hits, Unit::kCount},
    {"shared_wait_s", "  time spent waiting", "mccache_shared_wait_seconds_total", nullptr,
     "Time spent waiting for other machines' renders.", &StatsFigures::shared_wait_micros,
     Unit::kMicros},
};

// Adds raw counters rather than figures, so the Minus in FiguresOf works on the totals. This can
// differ from adding per-machine figures: machine A found 3 and waited 5 (memory hits 0), machine
// B found 10 and waited 0 (10), which sums to 10, while the totals give 13 - 5 = 8.
MC_Statistics Sum(std::vector<MachineStats> const& machines) {
  MC_Statistics s;
  for (MachineStats const& m : machines) {
    MC_Statistics const& c = m.stats.counters;
    s.lookups_exact += c.lookups_exact;
    s.lookups_satisfying += c.lookups_satisfying;
    s.lookups_created_pending += c.lookups_created_pending;
    s.lookups_waited += c.lookups_waited;
    s.lookups_read_back += c.lookups_read_back;
    s.renders_resolved += c.renders_resolved;
    s.renders_failed += c.renders_failed;
    s.render_time_saved_micros += c.render_time_saved_micros;
    s.disk_write_bytes += c.disk_write_bytes;
    s.disk_read_bytes += c.disk_read_bytes;
    s.shared_published_bytes += c.shared_published_bytes;
    s.shared_fetched_bytes += c.shared_fetched_bytes;
    s.files_evicted += c.files_evicted;
    s.shared_hits += c.shared_hits;
    s.shared_claim_waits += c.shared_claim_waits;
    s.shared_claim_wait_hits += c.shared_claim_wait_hits;
    s.shared_claim_wait_micros += c.shared_claim_wait_micros;
  }
  return s;
}

// Zero means no time was recorded and prints "never". Other values are Unix seconds shown in UTC,
// so 86400 becomes "1970-01-02 00:00:00 UTC", which is 23 characters and fits the 32-byte buffer.
std::string TimeText(int64_t seconds) {
  if (seconds == 0)
    return "never";
  std::time_t const t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Byte counts are cast to int64_t for AddBytes, microseconds become seconds with the unit "s", and
// counts are passed unchanged.
void AddFigures(Report& r, StatsFigures const& f) {
  for (FigureRow const& row : kFigures) {
    uint64_t const v = f.*row.field;
    if (row.unit == Unit::kBytes)
      r.AddBytes(row.key, row.label, static_cast<int64_t>(v));
    else if (row.unit == Unit::kMicros)
      r.Add(row.key, row.label, static_cast<double>(v) / 1e6, "s");
    else
      r.Add(row.key, row.label, v);
  }
}

// Nests one Report per machine under the machine's name. The damaged-files line appears only when
// the count is nonzero.
void AddMachine(Report& r, MachineStats const& m) {
  Report inner;
  AddFigures(inner, FiguresOf(m.stats.counters));
  inner.Add("processes", "processes not yet folded (running)",
            std::to_string(m.stats.processes) + " (" + std::to_string(m.stats.running) + ")");
  inner.Add("updated", "last written", TimeText(m.stats.updated_at));
  inner.Add("zeroed", "zeroed", TimeText(m.stats.zeroed_at));
  if (m.stats.damaged)
    inner.Add("damaged", "damaged files (not counted)", static_cast<int64_t>(m.stats.damaged));
  r.AddObject(m.machine, "machine " + m.machine, inner);
}

// ordered_json keeps the kFigures order. Bytes stay raw integers here, and only microseconds are
// turned into seconds.
nlohmann::ordered_json FiguresJson(StatsFigures const& f) {
  nlohmann::ordered_json j;
  for (FigureRow const& row : kFigures) {
    uint64_t const v = f.*row.field;
    if (row.unit == Unit::kMicros)
      j[row.key] = static_cast<double>(v) / 1e6;
    else
      j[row.key] = v;
  }
  return j;
}

// Unlike the text form, damaged_files is always written, even when it is 0, and the folder is
// converted from UTF-16 to UTF-8.
nlohmann::ordered_json MachineJson(MachineStats const& m) {
  nlohmann::ordered_json j;
  j["machine"] = m.machine;
  j["folder"] = voredod::UTF16to8(m.stats.machine_folder);
  j["figures"] = FiguresJson(FiguresOf(m.stats.counters));
  j["processes"] = m.stats.processes;
  j["running"] = m.stats.running;
  j["damaged_files"] = m.stats.damaged;
  j["updated_at"] = m.stats.updated_at;
  j["zeroed_at"] = m.stats.zeroed_at;
  return j;
}

// Counts and bytes print as integers. Microseconds print as seconds with six decimals, so 1500000
// becomes "1.500000" and every microsecond still shows.
std::string Number(uint64_t v, Unit unit) {
  if (unit != Unit::kMicros)
    return std::to_string(v);
  char text[40];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(v) / 1e6);
  return text;
}

// The samples of one counter: every row that feeds it, for every machine.
std::string MetricLines(std::string const& metric, std::vector<MachineStats> const& machines,
                        std::string const& version) {
  // Returns an empty string when no row has this metric. With no machines it still returns the
  // HELP and TYPE header.
  std::string out;
  for (FigureRow const& row : kFigures) {
    if (metric != row.metric)
      continue;
    // An empty output means this is the first matching row, so the header is written once, with
    // that row's help.
    if (out.empty())
      out = "# HELP " + metric + " " + row.help + "\n# TYPE " + metric + " counter\n";
    for (MachineStats const& m : machines) {
      std::string labels = "machine=\"" + PrometheusLabel(m.machine) + "\",version=\"" +
                           PrometheusLabel(version) + "\"";
      if (row.tier)
        labels += std::string(",tier=\"") + row.tier + "\"";
      out += metric + "{" + labels + "} " +
             Number(FiguresOf(m.stats.counters).*row.field, row.unit) + "\n";
    }
  }
  return out;
}

} // namespace

StatsFigures FiguresOf(MC_Statistics const& s) {
  StatsFigures f;
  // Disk hits are the lookups that were read back from disk.
  f.hits_disk = s.lookups_read_back;
  // Every item found is a hit in memory unless it was read back, or it was still being
  // rendered by another thread of the process (a wait, not a hit).
  f.hits_memory =
      Minus(s.lookups_exact + s.lookups_satisfying, s.lookups_waited + s.lookups_read_back);
  f.hits_shared = s.shared_hits;
  // Each local miss asked the shared tier; those it served are its hits.
  f.misses = Minus(s.lookups_created_pending, s.shared_hits);
  f.renders = s.renders_resolved;
  f.render_failures = s.renders_failed;
  f.waits = s.lookups_waited;
  f.render_time_saved_micros = s.render_time_saved_micros;
  f.disk_bytes_written = s.disk_write_bytes;
  f.disk_bytes_read = s.disk_read_bytes;
  f.shared_bytes_published = s.shared_published_bytes;
  f.shared_bytes_fetched = s.shared_fetched_bytes;
  f.evictions = s.files_evicted;
  f.shared_waits = s.shared_claim_waits;
  f.shared_wait_hits = s.shared_claim_wait_hits;
  f.shared_wait_micros = s.shared_claim_wait_micros;
  return f;
}

// Backslash and double quote get a backslash before them, and a line feed becomes the two
// characters backslash and n. For example, a"b becomes a\"b.
std::string PrometheusLabel(std::string const& value) {
  std::string out;
  // The format is UTF-8: bytes that are not become U+FFFD.
  for (char c : voredod::UTF16to8(voredod::UTF8to16(value))) {
    // The escape backslash is added before the character itself is written below.
    if (c == '\\' || c == '"')
      out += '\\';
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Writes the folder and machine count, then the totals, then one block per machine, with the notes
// last.
std::string StatsText(std::vector<MachineStats> const& machines, std::string const& folder) {
  Report r;
  r.Add("folder", "statistics folder", folder);
  r.Add("machines", "machines", static_cast<uint64_t>(machines.size()));
  AddFigures(r, FiguresOf(Sum(machines)));
  for (MachineStats const& m : machines)
    AddMachine(r, m);
  if (machines.empty())
    r.AddNote("No statistics yet: a host (or mccache simulate) writes them while it runs.");
  r.AddNote("The figures are summed over every process that used the folders since the last "
            "zero; a running process adds what it counted every few seconds.");
  return r.Text();
}

std::string StatsJson(std::vector<MachineStats> const& machines, std::string const& folder,
                      std::string const& version) {
  nlohmann::ordered_json j;
  j["folder"] = folder;
  j["version_text"] = version;
  j["figures"] = FiguresJson(FiguresOf(Sum(machines)));
  // Set to an explicit empty array so that no machines gives [] rather than null.
  j["machines"] = nlohmann::ordered_json::array();
  for (MachineStats const& m : machines)
    j["machines"].push_back(MachineJson(m));
  // Names that are not UTF-8 are written with U+FFFD rather than refused.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The set makes each metric appear once, at its first row in kFigures; MetricLines then gathers
// every row of that metric. The running-processes gauge comes after all the counters.
std::string StatsPrometheus(std::vector<MachineStats> const& machines, std::string const& version) {
  std::string out;
  std::set<std::string> done;
  for (FigureRow const& row : kFigures)
    if (done.insert(row.metric).second)
      out += MetricLines(row.metric, machines, version);
  out += "# HELP mccache_processes_running Processes counting into the folder now.\n"
         "# TYPE mccache_processes_running gauge\n";
  for (MachineStats const& m : machines)
    out += "mccache_processes_running{machine=\"" + PrometheusLabel(m.machine) + "\",version=\"" +
           PrometheusLabel(version) + "\"} " + std::to_string(m.stats.running) + "\n";
  return out;
}

} // namespace mccache
