// The --prefs file: loaded into the host's preferences and checked the way the cache reads
// its section, so that a value the cache would refuse is named by file, section and key.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Options.h"

namespace mccache {

// The section of the preferences the cache reads.
extern char const kCacheSection[];

// Loads o.prefs (when given) into the preferences. Throws Failure naming the file and what
// is wrong with it: missing, a line that does not parse, or a value of the cache's section
// that the cache refuses (its key and the value, and what it takes).
void LoadSettings(Options const& o);

// The first value in the preferences that the cache would refuse, described with the file
// it came from; "" when every value is one the cache takes.
std::string RefusedSetting(Options const& o);

// The volume reserve the preferences ask for, in bytes (10 GiB unless set).
int64_t VolumeReserveSetting();

// A key of the cache's section that the cache reads, with the value it takes when unset.
struct CacheKey {
  char const* key;
  char const* default_value;
};
std::vector<CacheKey> const& CacheKeys();

// The keys of the cache's section in the settings file at `path` (none when it cannot be
// read: LoadSettings says why).
std::set<std::string> CacheKeysIn(std::string const& path);

// What the settings file at `path` holds that the cache does not read: each key of its
// section the cache does not know, with the nearest it knows; a section whose name is near
// the cache's (other sections are the host's own). One warning each.
std::vector<std::string> SettingsFileWarnings(std::string const& path);

} // namespace mccache
