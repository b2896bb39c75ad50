// What the real and the null shared tier share: the preferences and the key.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>

#include <AppServices.h>
#include <Diagnostics.h>
#include <Strings.h>
#include <Time.h>

#include "MC_SharedTier.h"

namespace {

// The claim time that every lookup reads and the claim preference sets; relaxed order is enough,
// as no other data is published along with it.
std::atomic<long> g_claim_ms{kMCp_SharedDefaultClaimMs};

// The read-only preference's words; false for any other text.
bool ParseSwitch(std::string text, bool* on) {
  // Lower case first, so that "TRUE" or "On" match; the cast to unsigned char keeps tolower
  // defined for bytes above 127.
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char const* word : {"1", "true", "yes", "on"})
    if (text == word)
      return *on = true;
  // The empty text is among the off words, so an unset preference (read with the default "") means
  // not read-only.
  for (char const* word : {"", "0", "false", "no", "off"})
    if (text == word) {
      *on = false;
      return true;
    }
  return false;
}

} // namespace

std::string MCp_SharedTierKey(std::u16string const& fileName) {
  // The client's internal version is part of every key, so a value that one version publishes is
  // never found by another: the file name "a.bin" gives "MC/", then the version, then "/a.bin".
  return "MC/" + voredod::config::GetClientInternalVersion() + "/" + voredod::UTF16to8(fileName);
}

std::string MCp_SharedClaimKey(std::string const& key) {
  // The claim lives beside the value under a key of its own: "MC/x/a.bin" is claimed under
  // "MC/x/a.bin#claim".
  return key + "#claim";
}

int32_t MCp_SetSharedTierClaimMs(long claimMs) {
  // A refused value leaves the claim time already in force unchanged, and the preference read
  // fails with kPREF_ErrBadValue.
  if (claimMs < 0 || claimMs > kMCp_SharedLongestClaimMs) {
    RLOG_Log(0, "MC", "SharedTier", "Shared cache claim refused: not from 0 to 3600000 ms");
    return kPREF_ErrBadValue;
  }
  g_claim_ms.store(claimMs, std::memory_order_relaxed);
  return 0;
}

long MCp_SharedTierClaimMs() {
  return g_claim_ms.load(std::memory_order_relaxed);
}

bool MCp_CheckSharedTierSetting(std::string const& url, long timeoutMs,
                                std::vector<MCp_SharedServerAddress>* addresses) {
  std::string why;
  // The timeout is judged only once the list parses, so each refusal logs one reason; true only
  // when both checks pass.
  if (!MCp_ParseSharedServerList(url, addresses, &why))
    RLOG_Log(0, "MC", "SharedTier", ("Shared cache server refused: " + why).c_str());
  else if (timeoutMs < 1 || timeoutMs > kMCp_SharedLongestTimeoutMs)
    RLOG_Log(0, "MC", "SharedTier", "Shared cache timeout refused: not from 1 to 10000 ms");
  else
    return true;
  return false;
}

// ---- Outages --------------------------------------------------------------------------

namespace {

std::atomic<uint64_t> g_outages{0};

} // namespace

void MCp_NoteSharedOutage() {
  g_outages.fetch_add(1, std::memory_order_relaxed);
}

uint64_t MCp_SharedOutages() {
  return g_outages.load(std::memory_order_relaxed);
}

// ---- The wait histogram: 8 buckets per power of two, exact below 16 us ----------------

namespace {

constexpr int kWaitBuckets = 8 * 40;
// One counter per bucket, each bumped atomically, so any thread may note a wait without a lock.
std::atomic<uint64_t> g_waits[kWaitBuckets];

int WaitBucket(uint64_t micros) {
  if (micros < 8)
    return static_cast<int>(micros);
  // micros is at least 8 here, so __builtin_clzll never sees 0. Example: 100 (binary 1100100) has
  // top 6, and its next three bits, (100 >> 3) & 7, are 4, which gives bucket (6 - 2) * 8 + 4 =
  // 36. That bucket holds 96 to 103; from 8 to 15 the bucket is the value itself.
  int const top = 63 - __builtin_clzll(micros);
  int const bucket = (top - 2) * 8 + static_cast<int>((micros >> (top - 3)) & 7);
  // Waits of 2^42 us or more all fall into the last bucket.
  return std::min(bucket, kWaitBuckets - 1);
}

uint64_t WaitBucketTop(int bucket) {
  if (bucket < 8)
    return static_cast<uint64_t>(bucket);
  // The bucket's largest value, inclusive: bucket 36 gives shift 3 and ((8 + 4 + 1) << 3) - 1 =
  // 103.
  int const shift = bucket / 8 - 1;
  return ((uint64_t{8} + static_cast<uint64_t>(bucket % 8) + 1) << shift) - 1;
}

} // namespace

void MCp_NoteSharedWait(uint64_t micros) {
  g_waits[WaitBucket(micros)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t MCp_SharedWaitQuantileMicros(double q) {
  uint64_t counts[kWaitBuckets], total = 0;
  // Each bucket is read once into counts, so the total and the walk below agree while other
  // threads keep noting waits.
  for (int b = 0; b < kWaitBuckets; ++b)
    total += counts[b] = g_waits[b].load(std::memory_order_relaxed);
  if (total == 0)
    return 0;
  // The rank of the wanted wait, counting from 1: with 10 waits and q = 0.5 it is the 5th; q = 0
  // is raised to the 1st, the smallest.
  auto const wanted = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
  uint64_t seen = 0;
  for (int b = 0; b < kWaitBuckets; ++b)
    if ((seen += counts[b]) >= std::max<uint64_t>(wanted, 1))
      return WaitBucketTop(b);
  // Reached only when q asks for more waits than were noted (q above 1).
  return WaitBucketTop(kWaitBuckets - 1);
}

void MCp_ResetSharedWaits() {
  for (std::atomic<uint64_t>& n : g_waits)
    n.store(0, std::memory_order_relaxed);
}

int32_t MCp_ReadSharedTierPreference(PREF_Helper const& prefs) {
  std::string url;
  if (int32_t const err =
          PREF_GetTextPref(prefs.Handle(), prefs.Section(), MC_Pref_SharedServer, "", &url))
    return err;
  long timeoutMs = kMCp_SharedDefaultTimeoutMs;
  if (int32_t const err =
          PREF_GetTextPrefLong(prefs.Handle(), prefs.Section(), MC_Pref_SharedTimeout,
                               kMCp_SharedDefaultTimeoutMs, &timeoutMs))
    return err;
  std::string readOnlyText;
  bool readOnly = false;
  if (int32_t const err = PREF_GetTextPref(prefs.Handle(), prefs.Section(), MC_Pref_SharedReadOnly,
                                           "", &readOnlyText))
    return err;
  if (!ParseSwitch(readOnlyText, &readOnly)) {
    RLOG_Log(0, "MC", "SharedTier",
             "Shared cache read-only setting refused: not 1, 0, true, false, yes, no, on or off");
    return kPREF_ErrBadValue;
  }
  long claimMs = kMCp_SharedDefaultClaimMs;
  if (int32_t const err = PREF_GetTextPrefLong(prefs.Handle(), prefs.Section(), MC_Pref_SharedClaim,
                                               kMCp_SharedDefaultClaimMs, &claimMs))
    return err;
  // The claim time is stored before the server list and the timeout are checked, so it stays set
  // even when the call below fails.
  if (int32_t const err = MCp_SetSharedTierClaimMs(claimMs))
    return err;
  return MCp_ConfigureSharedTier(url, timeoutMs, readOnly);
}
