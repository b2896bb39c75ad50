// mccache config: every setting in effect, and where each came from (its default, the
// settings file, the environment or an option). It makes nothing, and the root need not
// exist.
#include <iostream>
#include <map>

#include <MC/MC.h>
#include <MC/host/AppServices.h>
#include <MC/host/Strings.h>

#include "Folder.h"
#include "Settings.h"
#include "Tool.h"

namespace mccache {

namespace {

struct Setting {
  std::string name;
  Json value;         // null: none
  std::string source; // "default", "prefs", "environment" or "option"
  std::string origin; // the option, the variable, the file; for a default, what made it
};

// Where a setting given by option or environment came from, else its default.
Setting Given(Options const& o, std::string const& option, Json value,
              std::string const& defaultOrigin = "") {
  auto const it = o.from.find(option);
  if (it == o.from.end())
    return {option.substr(2), std::move(value), "default", defaultOrigin};
  bool const byOption = it->second.rfind("--", 0) == 0;
  return {option.substr(2), std::move(value), byOption ? "option" : "environment", it->second};
}

std::vector<Setting> ToolSettings(Options const& o) {
  std::vector<Setting> s;
  Json const root = o.root.empty() ? Json() : Json(o.root);
  s.push_back(Given(o, "--root", root, o.root.empty() ? o.root_problem : o.root_default_from));
  s.push_back(Given(o, "--create", o.create_root));
  s.push_back(Given(o, "--prefs", o.prefs.empty() ? Json() : Json(o.prefs)));
  s.push_back(Given(o, "--limit-mb", o.limit_mb));
  std::string const machine = MachineName(MC_GetMachineFolderName());
  s.push_back(Given(o, "--machine", machine, "this computer's name"));
  s.push_back(Given(o, "--version-text", o.version_text));
  s.push_back(Given(o, "--app-version", o.app_version, "packed from the version text"));
  Json traces = Json::array();
  for (auto const& [category, level] : o.traces)
    traces.push_back(category + ":" + std::to_string(level));
  s.push_back(Given(o, "--trace", traces));
  return s;
}

// The keys of the cache's section, as the cache will read them: from an option or the
// environment (the shared servers, read-only), the settings file, or the cache's default.
std::vector<Setting> CacheSettings(Options const& o) {
  std::set<std::string> const inFile =
      o.prefs.empty() ? std::set<std::string>() : CacheKeysIn(o.prefs);
  std::vector<Setting> s;
  for (CacheKey const& k : CacheKeys()) {
    std::string value;
    PREF_GetTextPref(PREF_GetPrefHandle(0), kCacheSection, k.key, k.default_value, &value);
    Setting setting{k.key, value, "default", ""};
    if (k.key == std::string(MC_Pref_SharedServer)) {
      setting.value = value.empty() ? Json() : Json(MC_RedactSharedServerText(value));
      if (!o.shared_from.empty())
        setting.source = o.shared_from == "MCCACHE_SHARED" ? "environment" : "option";
      setting.origin = o.shared_from;
    }
    if (k.key == std::string(MC_Pref_SharedReadOnly) && o.shared_read_only)
      setting = {k.key, value, "option", "--shared-read-only"};
    if (setting.source == "default" && inFile.count(k.key)) {
      setting.source = "prefs";
      setting.origin = o.prefs;
    }
    s.push_back(std::move(setting));
  }
  return s;
}

std::string ValueText(Json const& value) {
  if (value.is_null() || (value.is_array() && value.empty()))
    return "none";
  if (value.is_string())
    return value.get<std::string>();
  if (value.is_boolean())
    return value.get<bool>() ? "yes" : "no";
  return Dump(value);
}

// Three columns: the setting, its value, where it came from.
std::string ConfigText(std::vector<Setting> const& settings) {
  size_t name = 0, value = 0;
  for (Setting const& s : settings) {
    name = std::max(name, s.name.size());
    value = std::max(value, ValueText(s.value).size());
  }
  name = std::max(name, std::string("setting").size());
  value = std::max(value, std::string("value").size());
  std::string out =
      "setting" + std::string(name - 5, ' ') + "value" + std::string(value - 3, ' ') + "from\n";
  for (Setting const& s : settings) {
    std::string const v = ValueText(s.value);
    out += s.name + std::string(name - s.name.size() + 2, ' ') + v +
           std::string(value - v.size() + 2, ' ') + s.source +
           (s.origin.empty() ? "" : " (" + s.origin + ")") + "\n";
  }
  return out;
}

} // namespace

int Config(Options const& o) {
  ApplyOptions(o);
  std::vector<Setting> settings = ToolSettings(o);
  for (Setting& s : CacheSettings(o))
    settings.push_back(std::move(s));
  if (!o.json) {
    std::cout << ConfigText(settings);
    return 0;
  }
  Json doc = Json::object();
  Json& out = doc["settings"] = Json::object();
  for (Setting const& s : settings)
    out[s.name] = {{"value", s.value}, {"source", s.source}, {"origin", s.origin}};
  doc["warnings"] = o.warnings;
  std::cout << Dump(doc) << "\n";
  return 0;
}

} // namespace mccache
