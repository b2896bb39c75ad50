// What the real and the null shared tier share: the preferences and the key.
#include <cctype>

#include <AppServices.h>
#include <Diagnostics.h>
#include <Strings.h>
#include <Time.h>

#include "MC_SharedTier.h"

char const kMCp_SharedServerPref[] = "Shared Cache Server";
char const kMCp_SharedTimeoutPref[] = "Shared Cache Timeout (ms)";
char const kMCp_SharedReadOnlyPref[] = "Shared Cache Read Only";

namespace {

// The read-only preference's words; false for any other text.
bool ParseSwitch(std::string text, bool* on) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char const* word : {"1", "true", "yes", "on"})
    if (text == word)
      return *on = true;
  for (char const* word : {"", "0", "false", "no", "off"})
    if (text == word) {
      *on = false;
      return true;
    }
  return false;
}

} // namespace

std::string MCp_SharedTierKey(std::u16string const& fileName) {
  return "MC/" + voredod::config::GetClientInternalVersion() + "/" + voredod::UTF16to8(fileName);
}

bool MCp_CheckSharedTierSetting(std::string const& url, long timeoutMs,
                                std::vector<MCp_SharedServerAddress>* addresses) {
  std::string why;
  if (!MCp_ParseSharedServerList(url, addresses, &why))
    RLOG_Log(0, "MC", "SharedTier", ("Shared cache server refused: " + why).c_str());
  else if (timeoutMs < 1 || timeoutMs > kMCp_SharedLongestTimeoutMs)
    RLOG_Log(0, "MC", "SharedTier", "Shared cache timeout refused: not from 1 to 10000 ms");
  else
    return true;
  return false;
}

int32_t MCp_ReadSharedTierPreference(PREF_Helper const& prefs) {
  std::string url;
  if (int32_t const err =
          PREF_GetTextPref(prefs.Handle(), prefs.Section(), kMCp_SharedServerPref, "", &url))
    return err;
  long timeoutMs = kMCp_SharedDefaultTimeoutMs;
  if (int32_t const err =
          PREF_GetTextPrefLong(prefs.Handle(), prefs.Section(), kMCp_SharedTimeoutPref,
                               kMCp_SharedDefaultTimeoutMs, &timeoutMs))
    return err;
  std::string readOnlyText;
  bool readOnly = false;
  if (int32_t const err = PREF_GetTextPref(prefs.Handle(), prefs.Section(), kMCp_SharedReadOnlyPref,
                                           "", &readOnlyText))
    return err;
  if (!ParseSwitch(readOnlyText, &readOnly)) {
    RLOG_Log(0, "MC", "SharedTier",
             "Shared cache read-only setting refused: not 1, 0, true, false, yes, no, on or off");
    return kPREF_ErrBadValue;
  }
  return MCp_ConfigureSharedTier(url, timeoutMs, readOnly);
}
