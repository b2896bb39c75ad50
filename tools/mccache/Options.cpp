#include "Options.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include <MC/MC.h>
#include <MC/host/Strings.h>

namespace mccache {

namespace {

// This user's home folder from the password database, when it is a folder; "" otherwise.
std::string PasswordHome() {
  long const size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry = {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/')
    return "";
  struct stat st = {};
  if (stat(found->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode) || std::strcmp(found->pw_dir, "/") == 0)
    return "";
  return found->pw_dir;
}

// Whole numbers in [min, max]; anything else names the allowed range, so that a number
// that would wrap (a frame of 4 GiB that becomes 0 bytes) or exhaust the machine (a
// hundred thousand threads) is refused before it does harm.
unsigned ParseUnsigned(std::string const& option, std::string const& text, unsigned long min,
                       unsigned long max) {
  char* end = nullptr;
  errno = 0;
  unsigned long long const v = std::strtoull(text.c_str(), &end, 10);
  bool const number = !text.empty() && *end == 0 && text[0] != '-' && text[0] != '+' &&
                      !std::isspace(static_cast<unsigned char>(text[0]));
  if (!number || errno == ERANGE || v < min || v > max)
    throw UsageError(option + " takes a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not '" + text + "'");
  return static_cast<unsigned>(v);
}

// The default root: the user's cache folder. Without XDG_CACHE_HOME and HOME, the home
// folder the password database gives; without that either, none: a shared folder such as
// /tmp would let another user take the name first, and a tmp cleaner empty the cache.
// A relative XDG_CACHE_HOME or HOME counts as unset: the root would be a folder under
// wherever the tool happens to run. `from` says where it came from; `problem` why there is
// none.
std::string DefaultRoot(std::string& from, std::string& problem) {
  if (char const* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    from = "XDG_CACHE_HOME";
    return std::string(xdg) + "/mccache";
  }
  if (char const* home = std::getenv("HOME"); home && home[0] == '/') {
    from = "HOME";
    return std::string(home) + "/.cache/mccache";
  }
  std::string const home = PasswordHome();
  if (!home.empty()) {
    from = "the password database's home folder";
    return home + "/.cache/mccache";
  }
  problem = "there is no default disk cache root: neither XDG_CACHE_HOME nor HOME is set to a full "
            "path, and "
            "the password database gives no home folder for this user; give a root with --root "
            "DIR or MCCACHE_ROOT";
  return "";
}

constexpr unsigned long kMaxU32 = 0xFFFFFFFFul;

// The commands, as bits of the set of commands that take an option.
constexpr unsigned kSimulate = 1u << 0;
constexpr unsigned kInfo = 1u << 1;
constexpr unsigned kScan = 1u << 2;
constexpr unsigned kPurge = 1u << 3;
constexpr unsigned kConfig = 1u << 4;
// Not a command: the options given before the command ("mccache --trace list").
constexpr unsigned kLeading = 1u << 5;
constexpr unsigned kStats = 1u << 6;
constexpr unsigned kEveryCommand = kSimulate | kInfo | kScan | kPurge | kConfig | kLeading | kStats;

struct Command {
  char const* name;
  unsigned bit;
  char const* usage; // what its --help prints before its options
};

constexpr Command kCommands[] = {
    {"simulate", kSimulate,
     "usage: mccache simulate [options]\n"
     "Plays a host: render threads request frames the way a user scrubs and plays a\n"
     "timeline, through the cache. Run it twice on one root: the second run reads frames\n"
     "back from disk instead of rendering them. Ctrl-C stops it and prints what was done.\n"},
    {"info", kInfo,
     "usage: mccache info [options]\n"
     "Shows this machine's disk cache folder for this version, what is in it (files\n"
     "of other application versions counted apart), the size across versions, the\n"
     "limit, the volume's free space and reserve, and the other machines' folders\n"
     "under the root. Reads only: deletes nothing, and makes nothing but a missing\n"
     "root folder when --create asks for it.\n"},
    {"scan", kScan,
     "usage: mccache scan [options]\n"
     "Lists what a host's start-up scan of the folder would adopt, by type, and what\n"
     "it would delete (other application versions, damaged names). Reads only:\n"
     "deletes nothing, and makes nothing but a missing root folder with --create.\n"},
    {"purge", kPurge,
     "usage: mccache purge [--all-versions] [options]\n"
     "Empties this version's disk cache folder (and, with --all-versions, this\n"
     "machine's folders of every other version under the root); with --machine NAME,\n"
     "that machine's. Ctrl-C stops it and says what is left.\n"},
    {"config", kConfig,
     "usage: mccache config [options]\n"
     "Prints every setting in effect, and where each came from: its default, the\n"
     "--prefs file, the environment (MCCACHE_ROOT, MCCACHE_PREFS, MCCACHE_SHARED) or\n"
     "an option. Makes nothing; the root need not exist.\n"},
    {"stats", kStats,
     "usage: mccache stats [--zero] [--json | --prometheus] [options]\n"
     "Shows what the cache did with the folders under the root, summed over every\n"
     "process on every machine since the last zero (or one machine with --machine):\n"
     "hits by tier, misses, renders, render time saved, bytes written and read,\n"
     "evictions, waits for other machines. --zero starts the counts again; hosts that\n"
     "run meanwhile go on counting.\n"},
};

char const kCommandList[] =
    "the commands are simulate, info, scan, purge, config and stats ('mccache -h')";

// What the options before a command are parsed for.
constexpr Command kLeadingOptions = {"mccache", kLeading, ""};

char const kGeneralUsage[] =
    "usage: mccache COMMAND [options]\n"
    "Commands:\n"
    "  simulate   play a render workload through the cache\n"
    "  info       show the disk cache folder, sizes and limits (read only)\n"
    "  scan       summarise what the folder holds by type (read only)\n"
    "  purge      empty the disk cache\n"
    "  config     show every setting in effect and where it came from\n"
    "  stats      show the counters kept across processes and machines\n"
    "Run 'mccache COMMAND --help' for a command's options; 'mccache --version'.\n"
    "The common options may come before the command too: 'mccache --trace list'.\n";

Command const* FindCommand(std::string const& name) {
  for (Command const& c : kCommands)
    if (name == c.name)
      return &c;
  return nullptr;
}

// How an option lands in the options: `option` is its name as typed (for messages), `value`
// its value ("" for a switch). Throws UsageError for a value it refuses.
using Store = void (*)(Options& o, std::string const& option, std::string const& value);

template <auto Field, unsigned long Min, unsigned long Max>
void StoreNumber(Options& o, std::string const& option, std::string const& value) {
  o.*Field = ParseUnsigned(option, value, Min, Max);
}

template <auto Field, bool Value>
void StoreSwitch(Options& o, std::string const&, std::string const&) {
  o.*Field = Value;
}

void StoreRoot(Options& o, std::string const&, std::string const& value) {
  // An empty value must not fall back to the default folder: a purge would empty the
  // user's real cache.
  if (value.empty())
    throw UsageError("--root needs a folder; an empty value is not allowed");
  o.root = value;
}

void StoreVersionText(Options& o, std::string const& option, std::string const& value) {
  o.version_text = std::to_string(ParseUnsigned(option, value, 0, kMaxU32));
}

// The categories the cache traces to, with what each shows (a line shows when its level is
// at most the category's).
std::vector<std::pair<char const*, char const*>> const kTraceCategories = {
    {"MC_MediaMap", "items touched, written and freed (level 6)"},
    {"KXLIB.MediaMapImpl", "items whose memory was given back (level 6)"},
    {"MC_Stuff", "the steps of reading a file back (level 10)"},
    {"DiskCache", "purges, and failures sizing the folders (levels 5 and 6)"},
};
constexpr int kMaxTraceLevel = 10;

std::string TraceCategoryNames() {
  std::string names;
  for (auto const& [name, what] : kTraceCategories)
    names += std::string(names.empty() ? "" : ", ") + name;
  return names;
}

void StoreTrace(Options& o, std::string const& option, std::string const& value) {
  if (value == "list") {
    o.trace_list = true;
    return;
  }
  size_t const colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw UsageError(option + " takes CATEGORY:LEVEL or list, not '" + value + "'");
  std::string const category = value.substr(0, colon);
  bool known = false;
  for (auto const& [name, what] : kTraceCategories)
    known = known || category == name;
  if (!known)
    throw UsageError("unknown trace category '" + category + "'; the cache traces to " +
                     TraceCategoryNames() + " ('--trace list' says what each shows)");
  int const level = static_cast<int>(ParseUnsigned(option + " " + category + ": the level",
                                                   value.substr(colon + 1), 0, kMaxTraceLevel));
  o.traces.emplace_back(category, level);
}

// A file the tool reads or writes: an empty name would silently do nothing.
template <auto Field>
void StorePath(Options& o, std::string const& option, std::string const& value) {
  if (value.empty())
    throw UsageError(option + " needs a file name; an empty value is not allowed");
  o.*Field = value;
}

// The server list from `from` (an option, or the environment variable): it must parse, and
// only one place may give it.
void SetShared(Options& o, std::string const& from, std::string const& value) {
  if (!o.shared_from.empty())
    throw UsageError(from + ": the shared servers are given by " + o.shared_from +
                     " already; give them once");
  std::string why = "no address";
  std::vector<MC_SharedServer> servers;
  if (value.empty() || !MC_ParseSharedServerList(value, &servers, &why))
    throw UsageError(from + ": " + why +
                     "; it takes redis://[[user]:password@]host[:port][/db] or "
                     "unix://[[user]:password@]/path/to/socket[?db=N], or a comma-separated "
                     "list of them");
  o.shared = value;
  o.shared_from = from;
  bool const password = std::any_of(servers.begin(), servers.end(),
                                    [](MC_SharedServer const& s) { return !s.password.empty(); });
  if (password && from == "--shared")
    o.warnings.push_back("--shared holds a password, which every user of this machine can read "
                         "in the process list; give the servers in the environment variable "
                         "MCCACHE_SHARED or with --shared-file FILE instead");
}

void StoreShared(Options& o, std::string const& option, std::string const& value) {
  SetShared(o, option, value);
}

// The list from a file that only its owner need read: its lines that are neither empty nor
// comments ("#"), joined as one list, so that a file may name one server per line.
void StoreSharedFile(Options& o, std::string const& option, std::string const& value) {
  if (value.empty())
    throw UsageError(option + " needs a file name; an empty value is not allowed");
  std::ifstream in(value);
  if (!in)
    throw UsageError(option + ": cannot read " + value + ": " + std::strerror(errno));
  std::string list, line;
  while (std::getline(in, line)) {
    line.erase(0, std::min(line.find_first_not_of(" \t"), line.size()));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (!line.empty() && line[0] != '#')
      list += (list.empty() ? "" : ",") + line;
  }
  SetShared(o, option + " " + value, list);
}

void StoreBudget(Options& o, std::string const& option, std::string const& value) {
  if (value != "free-up" && value != "manager")
    throw UsageError(option + " takes 'free-up' or 'manager', not '" + value + "'");
  o.budget_by_manager = value == "manager";
}

// The machine folder's name is made from it, and the host keeps at most 64 characters.
void StoreMachine(Options& o, std::string const&, std::string const& value) {
  size_t const units = voredod::UTF8to16(value).size();
  if (units < 1 || units > 64)
    throw UsageError("--machine takes a name of 1 to 64 characters, not '" + value + "'");
  o.machine = value;
}

struct OptionRow {
  char const* name;  // as typed: "--frames"
  char const* alias; // another spelling, or nullptr
  char const* value; // its value's name in the usage text; nullptr: a switch, which takes none
  unsigned commands; // the commands that take it
  char const* help;  // its usage text, each '\n' starting an indented line; nullptr: unlisted
  Store store;
};

// Every option, in the order the usage text lists them: each command's own, then those of
// every command (the common options). --shared is two rows, as it says different things
// to simulate and info.
constexpr OptionRow kOptions[] = {
    {"--frames", nullptr, "N", kSimulate, "frames on the timeline, 1-1000000 (default 240)",
     StoreNumber<&Options::frames, 1, 1000000>},
    {"--frame-kb", nullptr, "N", kSimulate, "size of one frame in KiB, 1-1048576 (default 512)",
     StoreNumber<&Options::frame_kb, 1, 1048576>},
    {"--threads", nullptr, "N", kSimulate, "render threads, 1-256 (default 4)",
     StoreNumber<&Options::threads, 1, 256>},
    {"--requests", nullptr, "N", kSimulate, "frame requests in all, 0-1000000000 (default 3000)",
     StoreNumber<&Options::requests, 0, 1000000000>},
    {"--memory-mb", nullptr, "N", kSimulate,
     "memory budget of the cache in MiB, 1-1048576 (default 48)",
     StoreNumber<&Options::memory_mb, 1, 1048576>},
    {"--render-ms", nullptr, "N", kSimulate, "extra render time per frame, 0-60000 (default 20)",
     StoreNumber<&Options::render_ms, 0, 60000>},
    {"--budget", nullptr, "WAY", kSimulate,
     "how the memory budget is kept: 'free-up' (the render threads call\n"
     "FreeUpSomeMemory, the default) or 'manager' (the media manager flushes)",
     StoreBudget},
    {"--no-cache", nullptr, nullptr, kSimulate,
     "render every request, bypassing the cache: the baseline to compare with",
     StoreSwitch<&Options::no_cache, true>},
    {"--seed", nullptr, "N", kSimulate, "seed of the playback pattern (default 1)",
     StoreNumber<&Options::seed, 0, kMaxU32>},
    {"--timeline", nullptr, "FILE.svg", kSimulate, "draw how each frame was served over the run",
     StorePath<&Options::timeline>},
    {"--report-json", nullptr, "FILE", kSimulate, "also write the report as JSON to FILE",
     StorePath<&Options::report_json>},
    {"--no-progress", nullptr, nullptr, kSimulate, "no live progress line",
     StoreSwitch<&Options::progress, false>},
    {"--shared", nullptr, "URL", kSimulate,
     "share results through a Redis server: redis://[[user]:pw@]host[:port][/db]\n"
     "or unix://[[user]:pw@]/path/to/socket[?db=N]; a comma-separated list\n"
     "shards the frames over several servers",
     StoreShared},
    {"--shared-file", nullptr, "FILE", kSimulate | kInfo | kConfig,
     "the --shared servers from a file (one or more a line), kept out of the\n"
     "process list; MCCACHE_SHARED in the environment gives them too",
     StoreSharedFile},
    {"--shared-read-only", nullptr, nullptr, kSimulate | kConfig,
     "with --shared: fetch the farm's frames, never publish this run's",
     StoreSwitch<&Options::shared_read_only, true>},
    // Named in purge's usage line.
    {"--all-versions", nullptr, nullptr, kPurge, nullptr,
     StoreSwitch<&Options::all_versions, true>},
    {"--zero", nullptr, nullptr, kStats,
     "zero the counters (of every machine, or of --machine NAME's)",
     StoreSwitch<&Options::zero_stats, true>},
    {"--prometheus", nullptr, nullptr, kStats,
     "print them in the text format of a metrics collector's\ntextfile directory (Prometheus)",
     StoreSwitch<&Options::prometheus, true>},
    {"--machine", nullptr, "NAME", kStats, "only that machine's counters (default: every machine)",
     StoreMachine},
    {"--shared", nullptr, "URL", kInfo,
     "also the shared tier's server (or each of a list): its used memory,\n"
     "limit and eviction policy, with a warning when it would not evict",
     StoreShared},
    {"--shared", nullptr, "URL", kConfig,
     "the shared tier's server or servers (shown without passwords)", StoreShared},
    {"--root", nullptr, "DIR", kEveryCommand,
     "disk cache root folder; it must exist (default $MCCACHE_ROOT, else\n"
     "${XDG_CACHE_HOME:-$HOME/.cache}/mccache, which simulate creates)",
     StoreRoot},
    {"--create", nullptr, nullptr, kEveryCommand, "create the --root folder if it does not exist",
     StoreSwitch<&Options::create_root, true>},
    {"--limit-mb", nullptr, "N", kEveryCommand,
     "disk cache size limit in MiB, 0-4194304 (default 2048)",
     StoreNumber<&Options::limit_mb, 0, 4194304>},
    {"--machine", nullptr, "NAME", kEveryCommand & ~kStats,
     "another machine's folder under the same root (1-64 characters;\n"
     "default: this computer's name)",
     StoreMachine},
    {"--prefs", nullptr, "FILE", kEveryCommand,
     "INI file whose [Additional Disk Cache Controls] section is read\n"
     "(default $MCCACHE_PREFS)",
     StorePath<&Options::prefs>},
    {"--version-text", nullptr, "N", kEveryCommand,
     "the host's internal version, a decimal number (default 1)", StoreVersionText},
    {"--app-version", nullptr, "WORD", kEveryCommand,
     "application version word (default: packs --version-text)",
     StoreNumber<&Options::app_version, 1, kMaxU32>},
    {"--trace", nullptr, "CAT:LEVEL", kEveryCommand,
     "show a trace category's lines up to LEVEL (0-10) on stderr\n"
     "(repeatable; '--trace list' lists the categories)",
     StoreTrace},
    {"--json", nullptr, nullptr, kEveryCommand, "print the result (or the error) as JSON",
     StoreSwitch<&Options::json, true>},
    {"--help", "-h", nullptr, kEveryCommand, "this text", StoreSwitch<&Options::help, true>},
    // Named in the general usage text.
    {"--version", nullptr, nullptr, kLeading, nullptr, StoreSwitch<&Options::version, true>},
};

OptionRow const* FindOption(std::string const& name, unsigned command) {
  for (OptionRow const& row : kOptions)
    if ((row.commands & command) && (name == row.name || (row.alias && name == row.alias)))
      return &row;
  return nullptr;
}

} // namespace

size_t EditDistance(std::string const& a, std::string const& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

namespace {

// One line for an option the command does not take: the nearest it does take, when one is
// near enough to be the one meant; or the command that takes it; or where the list is.
std::string UnknownOptionText(std::string const& name, Command const& command) {
  std::string const head = "unknown option '" + name + "' for " + command.name;
  for (Command const& other : kCommands)
    if (FindOption(name, other.bit))
      return head + "; it is an option of " + other.name;
  char const* nearest = nullptr;
  size_t best = 3; // two edits at most make a typo
  for (OptionRow const& row : kOptions) {
    if (!(row.commands & command.bit))
      continue;
    // A prefix of an option ("--frame" for "--frames") is one step away, whatever is missing.
    std::string const full = row.name;
    size_t const d = full.rfind(name, 0) == 0 && name.size() > 2 ? 1 : EditDistance(name, full);
    if (d < best) {
      best = d;
      nearest = row.name;
    }
  }
  if (nearest)
    return head + "; did you mean " + nearest + "?";
  if (command.bit == kLeading)
    return head + "; 'mccache -h' lists the commands";
  return head + "; 'mccache " + command.name + " -h' lists its options";
}

// "  --frames N            frames on the timeline, ...", wrapped lines under the text.
std::string UsageLine(OptionRow const& row) {
  constexpr size_t kTextColumn = 24;
  std::string line = "  ";
  if (row.alias)
    line += std::string(row.alias) + ", ";
  line += row.name;
  if (row.value)
    line += std::string(" ") + row.value;
  line.resize(std::max(kTextColumn, line.size() + 2), ' ');
  for (char const* c = row.help; *c; ++c)
    line += *c == '\n' ? "\n" + std::string(kTextColumn, ' ') : std::string(1, *c);
  return line + "\n";
}

// The listed options of a command: its own, or those every command takes.
std::string UsageLines(unsigned command, bool common) {
  std::string text;
  for (OptionRow const& row : kOptions)
    if (row.help && (row.commands & command) && (row.commands == kEveryCommand) == common)
      text += UsageLine(row);
  return text;
}

// Reads the option at args[i] into `o`, with its value (inline as --option=value, or the
// next argument); returns the index of the last argument it used.
size_t ParseOption(std::vector<std::string> const& args, size_t i, Command const& command,
                   Options& o) {
  std::string name = args[i];
  std::optional<std::string> value;
  if (size_t const eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.erase(eq);
  }
  OptionRow const* row = FindOption(name, command.bit);
  if (!row)
    throw UsageError(UnknownOptionText(name, command));
  if (!row->value && value)
    throw UsageError(name + " takes no value");
  if (row->value && !value) {
    if (i + 1 >= args.size())
      throw UsageError(name + " needs a value");
    value = args[++i];
  }
  row->store(o, name, value.value_or(""));
  if (row->name != std::string("--shared") && row->name != std::string("--shared-file"))
    o.from[row->name] = row->name;
  return i;
}

// The root from MCCACHE_ROOT, or the default one.
void FillRoot(Options& o) {
  if (!o.root.empty()) // --root refuses an empty folder, so it was given
    return;
  if (char const* const root = std::getenv("MCCACHE_ROOT")) {
    // Like an empty --root: falling back to the default folder would let a script whose
    // variable is empty purge the user's real cache.
    if (!*root)
      throw UsageError("MCCACHE_ROOT is set but empty; unset it, or set it to a folder");
    o.root = root;
    o.from["--root"] = "MCCACHE_ROOT";
    return;
  }
  o.root = DefaultRoot(o.root_default_from, o.root_problem);
  o.root_is_default = true;
}

// What was not given: the root, the preferences file and the shared servers from the
// environment, version 1 packed into the word.
void FillDefaults(Options& o, Command const& command) {
  char const* const shared = std::getenv("MCCACHE_SHARED");
  if (o.shared_from.empty() && shared && *shared && (command.bit & (kSimulate | kInfo | kConfig)))
    SetShared(o, "MCCACHE_SHARED", shared);
  if (char const* const prefs = std::getenv("MCCACHE_PREFS"); o.prefs.empty() && prefs && *prefs) {
    o.prefs = prefs;
    o.from["--prefs"] = "MCCACHE_PREFS";
  }
  FillRoot(o);
  if (o.version_text.empty())
    o.version_text = "1";
  if (o.app_version == 0)
    o.app_version = MC_PackVersionNumber(static_cast<uint32_t>(std::stoul(o.version_text)));
}

} // namespace

std::vector<std::pair<char const*, char const*>> const& TraceCategories() {
  return kTraceCategories;
}

std::string UsageText(std::string const& command) {
  Command const* const c = FindCommand(command);
  if (!c)
    return kGeneralUsage;
  return c->usage + UsageLines(c->bit, false) + "Common options (also as --option=value):\n" +
         UsageLines(c->bit, true);
}

bool WantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0)
      return true;
  return false;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> const args(argv + 1, argv + argc);
  // The common options may come before the command as well as after it.
  size_t i = 0;
  std::string swallowed; // a command name an option before the command took for its value
  try {
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
      size_t const last = ParseOption(args, i, kLeadingOptions, o);
      if (last > i && FindCommand(args[last]))
        swallowed = "; '" + args[last] + "' was taken as the value of " + args[i];
      i = last;
    }
  } catch (UsageError const& e) {
    throw UsageError(e.what() + swallowed);
  }
  if (i < args.size())
    o.command = args[i];
  if (o.command == "help") { // "mccache help [COMMAND]"
    o.help = true;
    o.command = i + 1 < args.size() ? args[i + 1] : "";
    if (!o.command.empty() && !FindCommand(o.command))
      throw UsageError("unknown command '" + o.command + "'; " + kCommandList);
    if (!o.command.empty())
      return o;
  }
  if (o.command.empty()) {
    if (o.help || o.version || o.trace_list)
      return o;
    throw UsageError("a command is needed" + swallowed);
  }
  Command const* const command = FindCommand(o.command);
  if (!command)
    throw UsageError("unknown command '" + o.command + "'; " + kCommandList);
  for (++i; i < args.size(); ++i)
    i = ParseOption(args, i, *command, o);
  FillDefaults(o, *command);
  if (o.prometheus && o.json)
    throw UsageError("--json and --prometheus are two forms of the report; give one");
  return o;
}

} // namespace mccache
