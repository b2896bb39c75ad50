#include "Options.h"

#include <cstdlib>
#include <map>

#include <MC_SharedTier.h>

namespace mccache {

namespace {

unsigned ParseUnsigned(std::string const& option, std::string const& text) {
  char* end = nullptr;
  unsigned long const v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || v > 0xFFFFFFFFul || text[0] == '-')
    throw UsageError(option + " takes a whole number, not '" + text + "'");
  return static_cast<unsigned>(v);
}

std::string SharedUrl(std::string const& text) {
  MCp_SharedServerAddress address;
  if (text.empty() || !MCp_SharedServerAddress::Parse(text, &address))
    throw UsageError("--shared takes redis://[:password@]host[:port][/db] or "
                     "unix:///path/to/socket");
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
    "Common options:\n"
    "  --root DIR            disk cache root folder (default "
    "${XDG_CACHE_HOME:-$HOME/.cache}/mccache)\n"
    "  --limit-mb N          disk cache size limit in megabytes (default 2048)\n"
    "  --prefs FILE          INI file whose [Additional Disk Cache Controls] section is read\n"
    "  --version-text N      the host's internal version, a decimal number (default 1)\n"
    "  --app-version WORD    application version word (default: packs --version-text)\n"
    "  --trace CAT:LEVEL     enable a trace category (repeatable)\n"
    "  --json                print the result as JSON\n"
    "  --help                this text\n";

} // namespace

uint32_t PackVersionNumber(uint32_t number) {
  return ((number & 0x78u) << 23) | ((number & 7u) << 19);
}

std::string UsageText(std::string const& command) {
  static std::map<std::string, std::string> const kText = {
      {"simulate",
       "usage: mccache simulate [options]\n"
       "Plays a host: render threads request frames the way a user scrubs and plays a\n"
       "timeline, through the cache. Run it twice on one root: the second run reads frames\n"
       "back from disk instead of rendering them.\n"
       "  --frames N            frames on the timeline (default 240)\n"
       "  --frame-kb N          size of one frame in KiB (default 512)\n"
       "  --threads N           render threads (default 4)\n"
       "  --requests N          frame requests in all (default 3000)\n"
       "  --memory-mb N         memory budget of the cache (default 48)\n"
       "  --render-ms N         extra render time per frame (default 0)\n"
       "  --seed N              seed of the playback pattern (default 1)\n"
       "  --no-progress         no live progress line\n"
       "  --shared URL          share results through a Redis server: "
       "redis://[:pw@]host[:port][/db]\n"
       "                        or unix:///path/to/socket\n"
       "  --machine NAME        play another machine: its own folder under the same root\n"},
      {"info", "usage: mccache info [options]\n"
               "Shows this machine's disk cache folder for this version, its size, the size\n"
               "across versions, the limit, the volume's free space and reserve.\n"
               "  --shared URL          also the shared tier's server: its used memory, limit and\n"
               "                        eviction policy, with a warning when it would not evict\n"},
      {"scan", "usage: mccache scan [options]\n"
               "Adopts the disk cache folder (one scan) and summarises the items by type.\n"},
      {"purge", "usage: mccache purge [--all-versions] [options]\n"
                "Empties this version's disk cache folder (and, with --all-versions, this\n"
                "machine's folders of every other version under the root).\n"},
  };
  auto const it = kText.find(command);
  if (it == kText.end())
    return "usage: mccache COMMAND [options]\n"
           "Commands:\n"
           "  simulate   play a render workload through the cache\n"
           "  info       show the disk cache folder, sizes and limits\n"
           "  scan       adopt the disk cache folder and summarise it\n"
           "  purge      empty the disk cache\n"
           "Run 'mccache COMMAND --help' for a command's options.\n";
  return it->second + kCommon;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty())
    throw UsageError("a command is needed");
  o.command = args[0];
  if (o.command == "--help" || o.command == "help") {
    o.help = true;
    o.command.clear();
    return o;
  }
  if (o.command != "simulate" && o.command != "info" && o.command != "scan" && o.command != "purge")
    throw UsageError("unknown command '" + o.command + "'");
  for (size_t i = 1; i < args.size(); ++i) {
    std::string const& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size())
        throw UsageError(a + " needs a value");
      return args[++i];
    };
    if (a == "--help")
      o.help = true;
    else if (a == "--json")
      o.json = true;
    else if (a == "--root")
      o.root = value();
    else if (a == "--prefs")
      o.prefs = value();
    else if (a == "--version-text")
      o.version_text = std::to_string(ParseUnsigned(a, value()));
    else if (a == "--app-version")
      o.app_version = ParseUnsigned(a, value());
    else if (a == "--limit-mb")
      o.limit_mb = ParseUnsigned(a, value());
    else if (a == "--trace")
      o.traces.push_back(value());
    else if (a == "--all-versions" && o.command == "purge")
      o.all_versions = true;
    else if (o.command == "simulate" && a == "--frames")
      o.frames = ParseUnsigned(a, value());
    else if (o.command == "simulate" && a == "--frame-kb")
      o.frame_kb = ParseUnsigned(a, value());
    else if (o.command == "simulate" && a == "--threads")
      o.threads = ParseUnsigned(a, value());
    else if (o.command == "simulate" && a == "--requests")
      o.requests = ParseUnsigned(a, value());
    else if (o.command == "simulate" && a == "--memory-mb")
      o.memory_mb = ParseUnsigned(a, value());
    else if (o.command == "simulate" && a == "--render-ms")
      o.render_ms = ParseUnsigned(a, value());
    else if (o.command == "simulate" && a == "--seed")
      o.seed = ParseUnsigned(a, value());
    else if (o.command == "simulate" && a == "--no-progress")
      o.progress = false;
    else if ((o.command == "simulate" || o.command == "info") && a == "--shared")
      o.shared = SharedUrl(value());
    else if (o.command == "simulate" && a == "--machine")
      o.machine = value();
    else
      throw UsageError("unknown option '" + a + "' for " + o.command);
  }
  if (o.command == "simulate" && (o.frames == 0 || o.threads == 0 || o.frame_kb == 0))
    throw UsageError("--frames, --threads and --frame-kb must be at least 1");
  if (o.root.empty())
    o.root = DefaultRoot();
  if (o.version_text.empty())
    o.version_text = "1";
  if (o.app_version == 0)
    o.app_version = PackVersionNumber(static_cast<uint32_t>(std::stoul(o.version_text)));
  return o;
}

} // namespace mccache
