#include "Options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include <Strings.h>

#include <MC_DiskCacheFormat.h>
#include <MC_SharedTier.h>

namespace mccache {

namespace {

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

std::string SharedUrl(std::string const& text) {
  MCp_SharedServerAddress address;
  if (text.empty() || !MCp_SharedServerAddress::Parse(text, &address))
    throw UsageError("--shared takes redis://[:password@]host[:port][/db] or "
                     "unix:///path/to/socket");
  return text;
}

// The machine folder's name is made from it, and the host keeps at most 64 characters.
std::string MachineName(std::string const& text) {
  size_t const units = voredod::UTF8to16(text).size();
  if (units < 1 || units > 64)
    throw UsageError("--machine takes a name of 1 to 64 characters, not '" + text + "'");
  return text;
}

std::string DefaultRoot() {
  if (char const* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
    return std::string(xdg) + "/mccache";
  if (char const* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.cache/mccache";
  return "/tmp/mccache";
}

char const kCommon[] =
    "Common options (also as --option=value):\n"
    "  --root DIR            disk cache root folder; it must exist (default "
    "${XDG_CACHE_HOME:-$HOME/.cache}/mccache,\n"
    "                        which simulate creates)\n"
    "  --create              create the --root folder if it does not exist\n"
    "  --limit-mb N          disk cache size limit in MiB, 0-4194304 (default 2048)\n"
    "  --prefs FILE          INI file whose [Additional Disk Cache Controls] section is read\n"
    "  --version-text N      the host's internal version, a decimal number (default 1)\n"
    "  --app-version WORD    application version word (default: packs --version-text)\n"
    "  --trace CAT:LEVEL     enable a trace category (repeatable)\n"
    "  --json                print the result (or the error) as JSON\n"
    "  -h, --help            this text\n";

constexpr unsigned long kMaxU32 = 0xFFFFFFFFul;

} // namespace

uint32_t PackVersionNumber(uint32_t number) {
  return MCp_PackVersionNumber(number);
}

uint32_t UnpackVersionNumber(uint32_t word) {
  return MCp_UnpackVersionNumber(word);
}

std::string UsageText(std::string const& command) {
  static std::map<std::string, std::string> const kText = {
      {"simulate",
       "usage: mccache simulate [options]\n"
       "Plays a host: render threads request frames the way a user scrubs and plays a\n"
       "timeline, through the cache. Run it twice on one root: the second run reads frames\n"
       "back from disk instead of rendering them. Ctrl-C stops it and prints what was done.\n"
       "  --frames N            frames on the timeline, 1-1000000 (default 240)\n"
       "  --frame-kb N          size of one frame in KiB, 1-1048576 (default 512)\n"
       "  --threads N           render threads, 1-256 (default 4)\n"
       "  --requests N          frame requests in all, 0-1000000000 (default 3000)\n"
       "  --memory-mb N         memory budget of the cache in MiB, 1-1048576 (default 48)\n"
       "  --render-ms N         extra render time per frame, 0-60000 (default 0)\n"
       "  --seed N              seed of the playback pattern (default 1)\n"
       "  --timeline FILE.svg   draw how each frame was served over the run\n"
       "  --report-json FILE    also write the report as JSON to FILE\n"
       "  --no-progress         no live progress line\n"
       "  --shared URL          share results through a Redis server: "
       "redis://[:pw@]host[:port][/db]\n"
       "                        or unix:///path/to/socket\n"
       "  --machine NAME        play another machine (1-64 characters): its own folder under\n"
       "                        the same root\n"},
      {"info", "usage: mccache info [options]\n"
               "Shows this machine's disk cache folder for this version, what is in it (files\n"
               "of other application versions counted apart), the size across versions, the\n"
               "limit, the volume's free space and reserve. Deletes nothing.\n"
               "  --shared URL          also the shared tier's server: its used memory, limit and\n"
               "                        eviction policy, with a warning when it would not evict\n"},
      {"scan", "usage: mccache scan [options]\n"
               "Lists what a host's start-up scan of the folder would adopt, by type, and what\n"
               "it would delete (other application versions, damaged names). Deletes nothing.\n"},
      {"purge", "usage: mccache purge [--all-versions] [options]\n"
                "Empties this version's disk cache folder (and, with --all-versions, this\n"
                "machine's folders of every other version under the root).\n"},
  };
  auto const it = kText.find(command);
  if (it == kText.end())
    return "usage: mccache COMMAND [options]\n"
           "Commands:\n"
           "  simulate   play a render workload through the cache\n"
           "  info       show the disk cache folder, sizes and limits (read only)\n"
           "  scan       summarise what the folder holds by type (read only)\n"
           "  purge      empty the disk cache\n"
           "Run 'mccache COMMAND --help' for a command's options; 'mccache --version'.\n";
  return it->second + kCommon;
}

bool WantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0)
      return true;
  return false;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty())
    throw UsageError("a command is needed");
  o.command = args[0];
  if (o.command == "--help" || o.command == "-h" || o.command == "help") {
    o.help = true;
    o.command.clear();
    return o;
  }
  if (o.command == "--version") {
    o.version = true;
    return o;
  }
  if (o.command != "simulate" && o.command != "info" && o.command != "scan" && o.command != "purge")
    throw UsageError("unknown command '" + o.command + "'");
  bool const simulate = o.command == "simulate";
  bool rootGiven = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    // --option=value is the same as --option value.
    std::optional<std::string> inlineValue;
    if (size_t const eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = a.substr(eq + 1);
      a.erase(eq);
    }
    bool takesValue = false;
    auto value = [&]() -> std::string {
      takesValue = true;
      if (inlineValue)
        return *inlineValue;
      if (i + 1 >= args.size())
        throw UsageError(a + " needs a value");
      return args[++i];
    };
    auto number = [&](unsigned long min, unsigned long max) {
      return ParseUnsigned(a, value(), min, max);
    };
    if (a == "--help" || a == "-h")
      o.help = true;
    else if (a == "--json")
      o.json = true;
    else if (a == "--root") {
      o.root = value();
      rootGiven = true;
      // An empty value must not fall back to the default folder: a purge would empty the
      // user's real cache.
      if (o.root.empty())
        throw UsageError("--root needs a folder; an empty value is not allowed");
    } else if (a == "--create")
      o.create_root = true;
    else if (a == "--prefs")
      o.prefs = value();
    else if (a == "--version-text")
      o.version_text = std::to_string(number(0, kMaxU32));
    else if (a == "--app-version")
      o.app_version = number(1, kMaxU32);
    else if (a == "--limit-mb")
      o.limit_mb = number(0, 4194304);
    else if (a == "--trace")
      o.traces.push_back(value());
    else if (a == "--all-versions" && o.command == "purge")
      o.all_versions = true;
    else if (simulate && a == "--frames")
      o.frames = number(1, 1000000);
    else if (simulate && a == "--frame-kb")
      o.frame_kb = number(1, 1048576);
    else if (simulate && a == "--threads")
      o.threads = number(1, 256);
    else if (simulate && a == "--requests")
      o.requests = number(0, 1000000000);
    else if (simulate && a == "--memory-mb")
      o.memory_mb = number(1, 1048576);
    else if (simulate && a == "--render-ms")
      o.render_ms = number(0, 60000);
    else if (simulate && a == "--seed")
      o.seed = number(0, kMaxU32);
    else if (simulate && a == "--timeline")
      o.timeline = value();
    else if (simulate && a == "--report-json")
      o.report_json = value();
    else if (simulate && a == "--no-progress")
      o.progress = false;
    else if ((simulate || o.command == "info") && a == "--shared")
      o.shared = SharedUrl(value());
    else if (simulate && a == "--machine")
      o.machine = MachineName(value());
    else
      throw UsageError("unknown option '" + a + "' for " + o.command);
    if (inlineValue && !takesValue)
      throw UsageError(a + " takes no value");
  }
  if (!rootGiven) {
    o.root = DefaultRoot();
    o.root_is_default = true;
  }
  if (o.version_text.empty())
    o.version_text = "1";
  if (o.app_version == 0)
    o.app_version = PackVersionNumber(static_cast<uint32_t>(std::stoul(o.version_text)));
  return o;
}

} // namespace mccache
