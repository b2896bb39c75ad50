// The shared tier: a second level below the disk cache folder that every machine of one
// application version shares, kept in a Redis server, or several: behind a sharding proxy,
// or named in a list, each key then on one of them (MC_SharedTierShards.h).
//
// A machine publishes each file its background writer finishes (unless it is a read-only
// node: it fetches and never publishes); a machine that misses a request asks the shared
// tier before it renders, and on a hit writes the file into its own
// folder and serves the payload from it, as if it had rendered it.
//
// Keys and values. The key is "MC/<host internal version>/<disk cache file name>", so
// identical requests on machines of the same version meet. The value is the file's content
// in an envelope of ours (MC_SharedTierEnvelope.h) that names the key. Nothing the server
// sends is trusted: a reply's length is checked before anything of its size is held, the
// envelope before the content is used, the checksum before a byte reaches the folder.
//
// Faults. Every connect and every command is bounded by a timeout and a size cap
// (MC_SharedTierConnection.h). One failure of the server or of the way to it is no outage:
// a fetch or a claim that fails is asked once more. After kMCp_SharedFailureLimit failures
// in a row (no command answered between them) the tier backs off that server; one log line
// marks the start of each outage. One outage doubles the back-off once: the failure that
// opens it starts it (2 s; 1 s for a server of a list), and only a failed probe after a
// pause doubles it (up to 30 s; 4 s for a server of a list); other threads' failures in the
// same outage do not. With several servers the keys of one that backs off go to their next
// server meanwhile (MC_SharedTierShards.h): their claims, values and publications; with one
// server, the cache works as without the tier. A claim is renewed and ended on the server
// that took it, whatever that server's back-off, and neither changes the back-off. A pooled
// connection that the server closed (its idle timeout) is retried once on a fresh one before
// it counts as a failure. A write or a claim's look that the server answers with an error,
// whatever the error (a read-only replica, a full server, an ACL user without the right to
// the command), is refused, not an outage: the server is up, it counts as an answer for the
// failures in a row, and fetches go on. A password in the server's address is never logged
// or traced: only the redacted form is shown.
//
// Files: MC_SharedTierAddress (the addresses), MC_SharedTierEnvelope (the envelope, pure),
// MC_SharedTierShards (a key's order of servers, pure), MC_SharedTierConnection (one bounded
// connection), MC_SharedTier.cpp (each server's pool and back-off, fetch, publish, render
// claims), MC_SharedTierCache.cpp (the cache's two calls), MC_SharedTierCommon.cpp (the
// preferences and the key), MC_SharedTierInfo.cpp (the public view: MC_SharedTierInfo.h)
// and, in a build without the client library, MC_SharedTierNull.cpp in place of the real
// tier.
//
// Threads. The tier is configured by SetDiskCacheInfo and switched off by MC_Death. Fetches
// run on the thread that created a pending item, without the module lock; publishing runs
// on the tier's own executor, never on the caller's thread, and the renewal of the claims
// this process holds on threads of their own, each server's batch apart. The claims held and the
// values refused (to be replaced) are kept under mutexes of their own, never held across I/O.
// Connections are pooled per server; the pool and the back-off state are guarded by the
// server's own mutex, the configuration (the list of servers) by the tier's; neither is held
// across network I/O nor taken with the module lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include <AppServices.h>
#include <Files.h>

#include "MC_Export.h"
#include "MC_SharedTierAddress.h"
#include "MC_SharedTierConnection.h"
#include "MC_SharedTierEnvelope.h"
#include "MC_SharedTierInfo.h"
#include "MC_Stuff.h"
#include "MC_Tiers.h"

// Timeouts, in milliseconds. One timeout (MC_Pref_SharedTimeout, 50 by default, 1 to 10000)
// bounds connecting and every wait for the server to accept or send bytes; the transfer cap
// (2 s, or the timeout if longer) bounds a whole command, so a server that trickles bytes
// cannot hold a thread either.
constexpr int kMCp_SharedDefaultTimeoutMs = MC_SharedTimeout_DefaultMs;
constexpr int kMCp_SharedLongestTimeoutMs = MC_SharedTimeout_LongestMs;
// Back-off after a failure: the first pause, and the longest.
constexpr int kMCp_SharedFirstBackoffMs = 2000;
constexpr int kMCp_SharedLongestBackoffMs = 30000;
// The same for a server of a list: shorter, since its keys go to their next server
// meanwhile, so a probe that fails costs little, while machines that still back off from a
// server that came back keep its keys' claims and values apart from those that found it back.
constexpr int kMCp_SharedFirstFailoverBackoffMs = 1000;
constexpr int kMCp_SharedLongestFailoverBackoffMs = 4000;
// Failures in a row that open an outage: fewer are taken for a slow moment (a timeout on a
// loaded machine), not for a server that is gone.
constexpr int kMCp_SharedFailureLimit = 3;
// The largest content fetched, whatever the disk cache limit: a value larger than this or
// than the local disk cache limit (the smaller of the two) is refused before anything of
// its size is held. The server's own default bulk limit is the same.
constexpr uint64_t kMCp_SharedLargestValue = uint64_t{512} << 20;

// The preferences (MC_Pref_SharedServer, MC_Pref_SharedTimeout, MC_Pref_SharedClaim,
// MC_Pref_SharedReadOnly) and their ranges are public: MC_SharedTierInfo.h.
constexpr long kMCp_SharedDefaultClaimMs = MC_SharedClaim_DefaultMs;
constexpr long kMCp_SharedLongestClaimMs = MC_SharedClaim_LongestMs;

// The key of a disk cache file's content.
std::string MCp_SharedTierKey(std::u16string const& fileName);

// ---- Configuration (SetDiskCacheInfo, MC_Death) ----
// Parses an address text (one address or a list) and checks a timeout; false, with a log
// line saying why (never the password), for a bad one.
bool MCp_CheckSharedTierSetting(std::string const& url, long timeoutMs,
                                std::vector<MCp_SharedServerAddress>* addresses);
// Applies an address text (one address, or a list to shard the keys over), a timeout and
// whether this node only fetches: 0, or the bad-value code.
int32_t MCp_ConfigureSharedTier(std::string const& url,
                                long timeoutMs = kMCp_SharedDefaultTimeoutMs,
                                bool readOnly = false);
// Switches the tier off, ends the claims this process still holds (no value of theirs will
// come; a server in an outage is not asked) and closes its connections.
void MCp_ShutdownSharedTier();
// Sets how long a render claim stands (MC_Pref_SharedClaim): 0, or the bad-value code for
// a value out of range (the former setting stays).
int32_t MCp_SetSharedTierClaimMs(long claimMs);
long MCp_SharedTierClaimMs();

bool MCp_SharedTierIsOn();
bool MCp_SharedTierIsReadOnly();

// ---- The cache's calls ----
// On a miss that created `pending`: fetches the request's file from the shared tier, and on
// a hit writes it into the local folder through the disk writer's durable path, reads it
// into a new payload and resolves the item. True when the item was resolved with a payload.
//
// Render claims. On a miss the machine claims the frame for the claim's time (a key beside
// the value's, set only if absent, that expires) and renders it; the claim is a lease that
// the tier renews while the render runs, so a render of any length keeps it, and a machine
// that crashed holds it at most one claim time. A machine that misses a frame claimed by
// another waits for the value, polling, for the claim's time in all (its round trips
// included), and longer only while the other's claim still stands (renewed by its render);
// it renders the frame itself when the claim ends without a value (the claimer crashed, or
// its render failed or was not worth publishing: such a claim is deleted, whatever the
// server's back-off). A claim whose value was stored is left to expire, so that a machine
// that missed the value a moment before finds the claim and waits, instead of claiming the
// frame anew. A value the tier refused counts as a miss here: the render that follows
// replaces it (MCp_SharedTierPublishEnvelope). A read-only node claims nothing but waits on
// others' claims. The wait ends at once when the tier is switched off; a thread that holds
// the module lock does not wait.
// Throws nothing: any failure inside is a miss.
//
// After a render, MCp_SharedTierRenderDone publishes it from memory on the tier's own
// executor, unless the writer took its publication (MCp_SharedTierItemNote), and then ends
// its claim (as above).
// The rest of the module makes these calls through the tier the core declares
// (MCp_SharedTierLink, MC_Tiers.h), which MCp_SharedTierInstance gives MC_Birth.
bool MCp_SharedTierTryFill(MC_StuffPtr const& pending, bool* waited = nullptr) noexcept;
// True when finished renders are to be published (the tier on, this node not read-only).
bool MCp_SharedTierPublishes();
// A pending render resolved: publishes `stuff` (a render whose disk write is queued; else
// null) from memory on the tier's own executor, and ends the claim `claimKey` of a render
// that is not published (else empty).
void MCp_SharedTierRenderDone(MC_StuffPtr const& stuff, std::string claimKey);
// Queues the publication of a finished disk cache file, and then the end of the render's
// claim `claimKey` (empty: none).
void MCp_SharedTierPublishLater(voredod::File const& file, std::string claimKey = std::string());
// Waits until the publications queued so far have been sent (each bounded by the timeout).
void MCp_FlushSharedTierWork();
// Reads the shared tier's preferences and applies them (SetDiskCacheInfo); 0, or the
// preference store's code for a bad value.
int32_t MCp_ReadSharedTierPreference(PREF_Helper const& prefs);
// The tier as the core sees it, for MC_Birth to install; it lives as long as the process.
// In a build without the client library its calls are those of the tier that is always off.
MCp_SharedTierLink* MCp_SharedTierInstance();
// Runs `job` on the tier's executor; false (the job dropped) when the tier has none.
bool MCp_PostSharedTierWork(boost::function<void()> job);

// ---- The time render threads wait on the tier ----
// Every lookup that asks the tier notes the time it spent there (a connect, the GET, the
// envelope's check, the payload's read) in a histogram of 1/8 precision, kept until
// reset; the tool reports its 99th percentile.
void MCp_NoteSharedWait(uint64_t micros);
// The time under which a share `q` (0 to 1) of the noted waits fell, in microseconds (the top
// of its bucket, at most 1/8 above); 0 when none was noted.
uint64_t MCp_SharedWaitQuantileMicros(double q);
void MCp_ResetSharedWaits();

// ---- Outages ----
// Counts an outage of a server as it starts (the failure that ends a healthy period); the
// count runs from the start of the process (public as MC_GetSharedOutages).
void MCp_NoteSharedOutage();
uint64_t MCp_SharedOutages();

// ---- Direct access (tool, tests, benchmarks) ----
enum class MCp_FetchOutcome { kHit, kMiss, kRejected, kFault, kOff };
struct MCp_FetchedValue {
  MCp_SharedReply reply; // holds the bytes
  unsigned char const* content = nullptr;
  uint64_t length = 0;
};
// A GET through the tier's pool: a hit only with an intact envelope of `key` whose
// content is at most `largestContent` bytes (and kMCp_SharedLargestValue). Asked of the
// key's server, or of the next one while it backs off; a failure is asked once more, and a
// miss on the key's own server looks at its next server too (where the value went while
// the own one was down). With one server, one GET (two after a failure).
MCp_FetchOutcome MCp_SharedTierFetch(std::string const& key, uint64_t largestContent,
                                     MCp_FetchedValue* out);
// One SET NX of `content` in an envelope, on the key's server or the next one while it backs
// off; true when the server took it. A read-only node sends nothing. When this machine
// refused the key's value (MCp_SharedTierFetch, or MCp_SharedTierNoteRefused), the value
// replaces that one, and only it: a value another machine stored meanwhile stays.
bool MCp_SharedTierPublish(std::string const& key, unsigned char const* content, uint64_t length);
// The same for a value already in its envelope (kMCp_EnvelopeHeaderSize bytes, then the
// content).
// `present`, when given, tells whether the server holds a value of the key afterwards (this
// one, or one that was there already).
bool MCp_SharedTierPublishEnvelope(std::string const& key, unsigned char const* value,
                                   size_t length, bool* present = nullptr);
// A value fetched intact whose payload would not read: refused as the tier refuses a damaged
// one, so that the render that follows replaces it.
void MCp_SharedTierNoteRefused(std::string const& key, MCp_FetchedValue const& value);
// True when the publication of `key` would replace a value this machine refused.
bool MCp_SharedTierReplaces(std::string const& key);

// Render claims (see MCp_SharedTierTryFill). The claim of the value `key` is
// "<key>#claim", on the server the value goes to (the key's, or its next one while the
// key's backs off).
enum class MCp_ClaimOutcome {
  kClaimed, // this machine holds the claim now
  kTaken,   // another machine holds it
  kNone,    // no claim: claims off, a read-only node and none stands, or the tier off
  kFault,   // the server failed
};
std::string MCp_SharedClaimKey(std::string const& key);
// Claims `key` for `claimMs` (SET NX PX, with a value that names this machine and this claim
// alone); a read-only node only asks whether another holds it. A claim that fails is tried
// once more, with the same value: a claim the server took before the failure (its reply
// lost) is found as this one's, not waited out as another's. A claim taken is held with the server
// that took it, and renewed there every third of `claimMs` (only while it is still this claim),
// until it is released.
MCp_ClaimOutcome MCp_SharedTierClaim(std::string const& key, long claimMs);
// Ends a claim this process holds (a compare-and-delete: only while it is still this claim),
// on the server that took it, whatever its back-off: its render brings no value. Nothing is
// sent for a claim this process does not hold, nor while the tier is off.
void MCp_SharedTierReleaseClaim(std::string const& key);
// Leaves a claim this process holds to expire: its value is on the server, and a machine that
// missed it a moment before waits on the claim rather than render. It is no longer renewed.
void MCp_SharedTierLeaveClaim(std::string const& key);
// How long the claim of `key` still stands, in milliseconds, where a claim would be taken
// (and, when none stands on the key's own server, on its next server); 0 when none does (or
// the server cannot say).
long MCp_SharedTierClaimLeftMs(std::string const& key);

// What this machine met at each server of the current setting, in the setting's order:
// its address (redacted), the misses this machine rendered whose key is on that server, and
// those of them that found the server unavailable (backing off after failures, so that
// the next server was asked, or failing then).
struct MCp_SharedServerCounts {
  std::string address;
  uint64_t renders = 0;
  uint64_t renders_unavailable = 0;
};
// Notes a miss of `key` that this machine renders.
void MCp_SharedTierNoteRender(std::string const& key, bool unavailable);
// (Public as MC_GetSharedServerRenders.)
std::vector<MCp_SharedServerCounts> MCp_SharedTierServerCounts();
