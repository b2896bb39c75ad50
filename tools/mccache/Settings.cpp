#include "Settings.h"

#include <cmath>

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
  if (PREF_GetTextPrefFpLong(PREF_GetPrefHandle(0), kCacheSection, key, 0, &v) == 0 &&
      std::isfinite(v) && v >= 0)
    return "";
  return "a number of 0 or more";
}

// What the parser found wrong comes too: it never holds the password.
std::string CheckServer(char const* key) {
  std::string url, why;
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

Rule const kRules[] = {
    {kMinFreeGB, CheckReserve, AsIs},
    {"Proclivity Multiplier 2", CheckFactor, AsIs},
    {"Dont Include Speeds Above This In Average (bytes/sec) 2", CheckFactor, AsIs},
    {MC_Pref_SharedServer, CheckServer, MC_RedactSharedServerText},
    {MC_Pref_SharedTimeout, CheckTimeout, AsIs},
};

} // namespace

void LoadSettings(Options const& o) {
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
    PREF_GetTextPref(PREF_GetPrefHandle(0), kCacheSection, rule.key, "", &value);
    return "the settings file " + o.prefs + ", section [" + kCacheSection + "], key \"" + rule.key +
           "\": '" + rule.shown(value) + "' is not " + takes;
  }
  return "";
}

int64_t VolumeReserveSetting() {
  long gb = 10;
  PREF_GetTextPrefLong(PREF_GetPrefHandle(0), kCacheSection, kMinFreeGB, 10, &gb);
  return static_cast<int64_t>(gb) << 30;
}

} // namespace mccache
