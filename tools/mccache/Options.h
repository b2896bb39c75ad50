// Command-line options of mccache, shared by its subcommands.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mccache {

// A usage error: exit code 2 with its message.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string command;
  std::string root;             // the disk cache root folder
  bool root_is_default = false; // no --root given
  bool create_root = false;     // --create: make a missing root folder
  std::string prefs;            // an INI file with the "Additional Disk Cache Controls" section
  std::string version_text;     // the host's internal version (decimal)
  uint32_t app_version = 0;     // 0: packed from version_text
  unsigned limit_mb = 2048;     // disk cache size limit
  std::vector<std::pair<std::string, int>> traces; // category and level
  bool trace_list = false;                         // --trace list: print the categories
  bool json = false;
  bool help = false;
  bool version = false;          // --version: print the tool's version
  bool all_versions = false;     // purge
  bool zero_stats = false;       // stats --zero
  bool prometheus = false;       // stats --prometheus
  std::string shared;            // simulate, info: the shared tier's server or servers ("": off)
  std::string shared_from;       // where `shared` came from: --shared, --shared-file or
                                 // MCCACHE_SHARED ("" when it is off)
  bool shared_read_only = false; // simulate: fetch from the shared tier, never publish
  std::string machine;           // the machine whose folder is used ("": this computer's)
  // simulate
  unsigned frames = 240;
  unsigned frame_kb = 512;
  unsigned threads = 4;
  unsigned requests = 3000;
  unsigned memory_mb = 48;
  unsigned render_ms = 20;
  bool budget_by_manager = false; // --budget manager: the media manager keeps the budget
  bool no_cache = false;          // --no-cache: render every request (the baseline)
  unsigned seed = 1;
  bool progress = true;
  std::string timeline;    // --timeline FILE.svg
  std::string report_json; // --report-json FILE: the JSON report, also written there
  // Said on stderr before the command runs ("mccache: warning: ..." each).
  std::vector<std::string> warnings;
  // Where the settings given came from, by option name ("--root"): the option itself, or
  // the environment variable (MCCACHE_ROOT, MCCACHE_PREFS). The shared servers' is in
  // shared_from. A setting not in it has its default.
  std::map<std::string, std::string> from;
  std::string root_default_from; // what the default root was made from (XDG_CACHE_HOME, HOME)
  std::string root_problem;      // why there is no root (none given, no default): "" if there is
};

// The number of single-character edits (insert, delete, replace, swap two neighbours) that
// turn `a` into `b`.
size_t EditDistance(std::string const& a, std::string const& b);

// Parses argv; throws UsageError. Fills defaults (root from XDG_CACHE_HOME or HOME).
Options ParseOptions(int argc, char** argv);
std::string UsageText(std::string const& command);
// The trace categories the cache writes to, each with what it traces.
std::vector<std::pair<char const*, char const*>> const& TraceCategories();
// Whether --json appears among the arguments (for reporting a usage error as JSON).
bool WantsJson(int argc, char** argv);

} // namespace mccache
