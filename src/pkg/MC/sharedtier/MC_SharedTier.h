// The shared tier: a second level below the disk cache folder that every machine of one
// application version shares, kept in a Redis server (or several behind a sharding proxy).
//
// A machine publishes each file its background writer finishes; a machine that misses a
// request asks the shared tier before it renders, and on a hit writes the file into its own
// folder and serves the payload from it, as if it had rendered it.
//
// Keys and values. The key is "MC/<host internal version>/<disk cache file name>", so
// identical requests on machines of the same version meet. The value is the file's content
// in an envelope of ours: 8 bytes of magic, the content length (64-bit little-endian) and
// the XXH3-64 of the content (64-bit little-endian), then the content. Nothing the server
// sends is trusted: lengths are checked before anything is allocated, the checksum before
// a byte reaches the folder.
//
// Faults. Every connect and every wait for the server is bounded by a timeout (constants
// below). After a failure the tier backs off (2 s, doubling up to 30 s) and the cache works
// as without it; one log line marks the start of each outage. A password in the server's
// address is never logged or traced: only the redacted form is shown.
//
// Threads. The tier is configured by SetDiskCacheInfo and switched off by MC_Death. Fetches
// run on the thread that created a pending item, without the module lock; publishing runs
// on the background disk executor, never on the caller's thread. Connections are pooled;
// the pool, the configuration and the back-off state are guarded by the tier's own mutex,
// which is never held across network I/O and never taken with the module lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <AppServices.h>
#include <Files.h>

#include "MC_Export.h"
#include "MC_Stuff.h"

// Timeouts, in milliseconds. One timeout (the preference "Shared Cache Timeout (ms)", 50 by
// default, 1 to 10000) bounds connecting and every wait for the server to accept or send
// bytes; the transfer cap (or the timeout, if longer) bounds a whole value (a large frame on
// a busy network), so a server that trickles bytes cannot hold a thread either.
constexpr int kMCp_SharedDefaultTimeoutMs = 50;
constexpr int kMCp_SharedLongestTimeoutMs = 10000;
constexpr int kMCp_SharedTransferCapMs = 2000;
// Back-off after a failure: the first pause, and the longest.
constexpr int kMCp_SharedFirstBackoffMs = 2000;
constexpr int kMCp_SharedLongestBackoffMs = 30000;

// The preference that names the server: empty (off), "redis://[:password@]host[:port][/db]"
// or "unix:///path/to/socket".
extern MC_API char const kMCp_SharedServerPref[];  // "Shared Cache Server"
extern MC_API char const kMCp_SharedTimeoutPref[]; // "Shared Cache Timeout (ms)"

struct MC_API MCp_SharedServerAddress {
  enum Kind { kOff, kTcp, kUnix } kind = kOff;
  std::string host; // kTcp
  int port = 6379;  // kTcp
  std::string path; // kUnix
  std::string password;
  int db = 0;

  // False for a text that is none of the three forms (the address is then unchanged).
  static bool Parse(std::string const& url, MCp_SharedServerAddress* out);
  // The address without its password, for logs, traces and reports.
  std::string Redacted() const;
};

// ---- Envelope ----
constexpr size_t kMCp_EnvelopeHeaderSize = 24;
enum class MCp_EnvelopeCheck { kOk, kDamaged, kTooLarge };
// Writes the header of an envelope around `content` into `out`.
MC_API void MCp_EncodeEnvelopeHeader(unsigned char out[kMCp_EnvelopeHeaderSize],
                                     unsigned char const* content, uint64_t length);
// Checks an envelope's header against the value's total length and the largest content
// accepted, before the content is read; gives the content length.
MC_API MCp_EnvelopeCheck MCp_CheckEnvelopeHeader(unsigned char const* header, uint64_t valueLength,
                                                 uint64_t largestContent, uint64_t* contentLength);
// Checks the content against the header's checksum.
MC_API bool MCp_CheckEnvelopeContent(unsigned char const* header, unsigned char const* content,
                                     uint64_t length);

// The key of a disk cache file's content.
MC_API std::string MCp_SharedTierKey(std::u16string const& fileName);

// ---- Configuration (SetDiskCacheInfo, MC_Death) ----
// Reads the server and timeout preferences and applies them; the preference store's code
// for a value that does not parse, a text that is not an address or a timeout out of range
// (the tier then keeps its former setting).
int32_t MCp_ReadSharedTierPreference(PREF_Helper const& prefs);
// Applies an address text and a timeout: 0, or the bad-value code.
MC_API int32_t MCp_ConfigureSharedTier(std::string const& url,
                                       long timeoutMs = kMCp_SharedDefaultTimeoutMs);
// Switches the tier off and closes its connections.
MC_API void MCp_ShutdownSharedTier();
MC_API bool MCp_SharedTierIsOn();

// ---- The cache's two calls ----
// On a miss that created `pending`: fetches the request's file from the shared tier, and on
// a hit writes it into the local folder, reads it into a new payload and resolves the item.
// True when the item was resolved with a payload.
MC_API bool MCp_SharedTierTryFill(MC_StuffPtr const& pending);
// Queues the publication of a finished disk cache file on the background disk executor.
void MCp_SharedTierPublishLater(voredod::File const& file);

// ---- Direct access (tool, tests, benchmarks) ----
enum class MCp_FetchOutcome { kHit, kMiss, kRejected, kFault, kOff };
struct MC_API MCp_FetchedValue {
  std::unique_ptr<unsigned char[]> content;
  uint64_t length = 0;
};
// One GET through the tier's pool: a hit only with an intact envelope whose content is at
// most `largestContent` bytes.
MC_API MCp_FetchOutcome MCp_SharedTierFetch(std::string const& key, uint64_t largestContent,
                                            MCp_FetchedValue* out);
// One SET NX of `content` in an envelope; true when the server took it.
MC_API bool MCp_SharedTierPublish(std::string const& key, unsigned char const* content,
                                  uint64_t length);
// The server's used memory, its limit and eviction policy, with a warning when the server
// would grow without bound or refuse writes when full. Empty text when it cannot be asked.
MC_API std::string MCp_SharedTierServerReport(std::string const& url);
