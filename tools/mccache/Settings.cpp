/*
 * Loads the --prefs file into the host's preferences and checks each value of the cache's section
 * against what the cache takes, through a table of rules. Each rule pairs a key with a check and
 * with a way of showing its value. RefusedSetting walks that table in order and reports the first
 * refusal, showing a server value with its password redacted. Separately, the file is reread as an
 * INI tree to list its keys and to warn of unknown keys or a near-miss section name, suggesting
 * the nearest known name. The checks read the preferences, so LoadSettings must run before them
 * for the file's values to be seen.
 */
#include "Settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <MC/MC.h>
#include <MC/host/AppServices.h>

#include "Tool.h"

namespace mccache {

char const kCacheSection[] = "Additional Disk Cache Controls";

namespace {

char const kMinFreeGB[] = "Minimum Volume Free Space (Gigabytes)";

// A key of the cache's section and what the cache takes there; "" when the value is
// taken, else what it takes.
struct Rule {
  char const* key;
  std::string (*check)(char const* key);
  std::string (*shown)(std::string const& value);
};

// The bound `min` is also the fallback value, so an unset key passes; a nonzero return (a value
// that does not parse) or a value outside [min, max] yields the message instead.
std::string WholeNumber(char const* key, long min, long max) {
  long v = 0;
  if (PREF_GetTextPrefLong(PREF_GetPrefHandle(0), kCacheSection, key, min, &v) == 0 && v >= min &&
      v <= max)
    return "";
  return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

std::string CheckReserve(char const* key) {
  return WholeNumber(key, 0, 0x7FFFFFFF);
}

std::string CheckTimeout(char const* key) {
  return WholeNumber(key, MC_SharedTimeout_ShortestMs, MC_SharedTimeout_LongestMs);
}

std::string CheckFactor(char const* key) {
  double v = 0;
  // A value that reads as a number but is NaN or infinite is refused by the isfinite test.
  if (PREF_GetTextPrefFpLong(PREF_GetPrefHandle(0), kCacheSection, key, 0, &v) == 0 &&
      std::isfinite(v) && v >= 0)
    return "";
  return "a number of 0 or more";
}

// What the parser found wrong comes too: it never holds the password.
std::string CheckServer(char const* key) {
  std::string url, why;
  // An unset key reads as "", which the parser is asked to accept like any other text; only
  // whether it parses, and why not, is used here.
  PREF_GetTextPref(PREF_GetPrefHandle(0), kCacheSection, key, "", &url);
  if (MC_ParseSharedServerList(url, nullptr, &why))
    return "";
  return "a server the cache takes (" + why +
         "); it takes redis://[[user]:password@]host[:port][/db], "
         "unix://[[user]:password@]/path/to/socket[?db=N], a comma-separated list of them, or "
         "nothing";
}

// A value as a message shows it: the server's without its password.
std::string AsIs(std::string const& value) {
  return value;
}

// The order of this table decides which key RefusedSetting names when several values are wrong.
Rule const kRules[] = {
    {kMinFreeGB, CheckReserve, AsIs},
    {"Proclivity Multiplier 2", CheckFactor, AsIs},
    {"Dont Include Speeds Above This In Average (bytes/sec) 2", CheckFactor, AsIs},
    {MC_Pref_SharedServer, CheckServer, MC_RedactSharedServerText},
    {MC_Pref_SharedTimeout, CheckTimeout, AsIs},
};

} // namespace

void LoadSettings(Options const& o) {
  // With no --prefs the preferences stay as the host has them.
  if (o.prefs.empty())
    return;
  std::string why;
  if (PREF_LoadIniFile(PREF_GetPrefHandle(0), o.prefs, &why) != 0)
    throw Failure("cannot read the settings file " + o.prefs + ": " + why);
}

std::string RefusedSetting(Options const& o) {
  for (Rule const& rule : kRules) {
    std::string const takes = rule.check(rule.key);
    if (takes.empty())
      continue;
    std::string value;
    // The raw text is read again for the message, passed through rule.shown so that a server's
    // password is never printed.
    PREF_GetTextPref(PREF_GetPrefHandle(0), kCacheSection, rule.key, "", &value);
    return "the settings file " + o.prefs + ", section [" + kCacheSection + "], key \"" + rule.key +
           "\": '" + rule.shown(value) + "' is not " + takes;
  }
  return "";
}

std::vector<CacheKey> const& CacheKeys() {
  // Built once, on first call; the defaults are text, as the preferences file holds them.
  static std::vector<CacheKey> const keys = {
      {kMinFreeGB, "10"},
      {"Proclivity Multiplier 2", "1.0"},
      {"Dont Include Speeds Above This In Average (bytes/sec) 2", "2147483648"},
      {MC_Pref_SharedServer, ""},
      {MC_Pref_SharedTimeout, "50"},
      {MC_Pref_SharedClaim, "10000"},
      {MC_Pref_SharedReadOnly, "0"},
  };
  return keys;
}

namespace {

// The file as the host's preferences read it; none when it cannot be read.
boost::property_tree::ptree ReadSettingsFile(std::string const& path) {
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (boost::property_tree::ini_parser_error const&) {
    // A parse error can leave part of a tree; clearing it means an unreadable file gives no keys
    // and no warnings, leaving LoadSettings to say why.
    tree.clear();
  }
  return tree;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The known name nearest to `name`, when it is near enough to be the one meant: at most a
// third of its characters changed (letter case aside), and at least three allowed.
std::string Nearest(std::string const& name, std::vector<std::string> const& known) {
  std::string nearest;
  // Starts one above the allowance, so a distance equal to it still matches: a 9-character name
  // allows max(3, 3) = 3, so best is 4 and a distance of 3 is taken. Only a strictly smaller
  // distance replaces, so on a tie the first known name wins.
  size_t best = std::max<size_t>(3, name.size() / 3) + 1;
  for (std::string const& k : known) {
    size_t const d = EditDistance(Lower(name), Lower(k));
    if (d < best) {
      best = d;
      nearest = k;
    }
  }
  return nearest;
}

} // namespace

std::set<std::string> CacheKeysIn(std::string const& path) {
  std::set<std::string> keys;
  boost::property_tree::ptree const tree = ReadSettingsFile(path);
  if (auto const section = tree.get_child_optional(kCacheSection))
    for (auto const& entry : *section)
      keys.insert(entry.first);
  return keys;
}

std::vector<std::string> SettingsFileWarnings(std::string const& path) {
  std::vector<std::string> known;
  for (CacheKey const& k : CacheKeys())
    known.emplace_back(k.key);
  std::vector<std::string> warnings;
  std::string const file = "the settings file " + path;
  boost::property_tree::ptree const tree = ReadSettingsFile(path);
  for (auto const& [section, entries] : tree) {
    // A section is reported only when it is near the cache's; "[additional disk cache controls]"
    // has distance 0 once lowered, and gets the hint.
    if (section != kCacheSection) {
      if (!Nearest(section, {kCacheSection}).empty())
        warnings.push_back(file + ": the cache does not read the section [" + section +
                           "]; did you mean [" + kCacheSection + "]?");
      continue;
    }
    for (auto const& entry : entries) {
      // Keys match exactly, letter case included; a key differing only in case gets a suggestion.
      if (std::find(known.begin(), known.end(), entry.first) != known.end())
        continue;
      std::string const nearest = Nearest(entry.first, known);
      warnings.push_back(file + ", section [" + kCacheSection +
                         "]: the cache does not read the key \"" + entry.first +
                         "\", which is ignored" +
                         (nearest.empty() ? "; 'mccache config' lists the keys it reads"
                                          : "; did you mean \"" + nearest + "\"?"));
    }
  }
  return warnings;
}

int64_t VolumeReserveSetting() {
  long gb = 10;
  PREF_GetTextPrefLong(PREF_GetPrefHandle(0), kCacheSection, kMinFreeGB, 10, &gb);
  // The cast comes before the shift so gigabytes become bytes in 64 bits: 10 << 30 = 10737418240.
  return static_cast<int64_t>(gb) << 30;
}

} // namespace mccache
