// The shared tier of a render farm as a host sets it up and reads its figures: the
// preferences that turn it on, the check of a server list before it is set, and what the
// tier counted beyond MC_Statistics (the time lookups waited on it, the renders per server).
//
// The tier reads its preferences from the section "Additional Disk Cache Controls" when
// SetDiskCacheInfo runs, as the disk cache reads its own. In a build without the shared tier
// (no Redis client library) the preferences are read and checked, and the tier stays off.
//
// Every function here may be called on any thread; none takes the module lock, and none
// talks to a server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MC_Export.h"

// ---- Preferences -----------------------------------------------------------------------

// The server: empty (the tier off), one address, or a comma-separated list of them (each key
// then lives on one of the servers). The address forms:
//   redis://[[user]:password@]host[:port][/db]
//   unix://[[user]:password@]/path/to/socket[?db=N]
// A user and a password are percent-decoded ("%40" is "@", "%25" is "%"). Every machine of a
// farm must give each server by the same address: host names are compared without regard
// to case, but a name and an IP address of one server count as two servers. A list that
// names one server twice, in any spelling, is refused.
inline constexpr char MC_Pref_SharedServer[] = "Shared Cache Server";
// How long one connect, or one wait for the server to take or send bytes, may last, in
// milliseconds: from MC_SharedTimeout_ShortestMs to MC_SharedTimeout_LongestMs.
inline constexpr char MC_Pref_SharedTimeout[] = "Shared Cache Timeout (ms)";
// How long a machine's claim on a frame it renders stands unless renewed, in milliseconds:
// other machines that miss the frame meanwhile wait for its value instead of rendering it
// too. The render renews its claim every third of this while it runs, so it need not exceed
// the longest render; it is what a crashed machine's claims cost the others. 0 turns claims
// off; at most MC_SharedClaim_LongestMs.
inline constexpr char MC_Pref_SharedClaim[] = "Shared Cache Claim (ms)";
// A read-only node fetches and never publishes: "1", "true", "yes" or "on" (any case); "",
// "0", "false", "no" or "off" for a node that also publishes.
inline constexpr char MC_Pref_SharedReadOnly[] = "Shared Cache Read Only";

constexpr long MC_SharedTimeout_DefaultMs = 50;        // MC_Pref_SharedTimeout when unset
constexpr long MC_SharedTimeout_ShortestMs = 1;        // its smallest value taken
constexpr long MC_SharedTimeout_LongestMs = 10000;     // its largest value taken
constexpr long MC_SharedClaim_DefaultMs = 10000;       // MC_Pref_SharedClaim when unset
constexpr long MC_SharedClaim_LongestMs = 3600 * 1000; // its largest value taken (one hour)

// ---- Server addresses ------------------------------------------------------------------

// One server of the setting, in its parts.
struct MC_SharedServer {
  enum Kind : int { kTcp, kUnix } kind = kTcp; // redis:// (TCP) or unix:// (a socket)
  std::string host;                            // kTcp
  int port = 6379;                             // kTcp
  std::string path;                            // kUnix: the socket's path
  std::string user;                            // empty: the server's default user
  std::string password;                        // empty: no AUTH
  int db = 0;                                  // the database SELECTed (0: none sent)
  std::string redacted; // the address without its password, as logs and reports show it
};

// Checks the text of MC_Pref_SharedServer as the tier does when it is set. True, with
// *servers (when given) the servers in the text's order (none for the empty text), for a
// text the tier takes; false for one it refuses (a bad address, an empty entry, the off
// address among others, one server named twice), with *why (when given) saying what is
// wrong, never with the password.
MC_API bool MC_ParseSharedServerList(std::string const& text,
                                     std::vector<MC_SharedServer>* servers = nullptr,
                                     std::string* why = nullptr);

// What a server says of itself (MC_AskSharedServer). A proxy in front of the servers may
// refuse INFO: the server is then still reachable when it answered PING, or a GET of a key
// that does not exist.
struct MC_SharedServerFacts {
  bool reachable = false;    // the server, or a proxy in front of it, answered
  bool memory_known = false; // INFO answered: the three fields below are the server's
  std::string used_memory, maxmemory, policy;
  std::string not_learned; // why something could not be learned (the error met)
};
// Connects to `server` on a connection of the tier's own kind (authenticating and selecting
// its database as the tier does) and asks it for its memory figures and eviction policy.
// Connecting and every wait last at most half a second, a whole command at most two; a
// reply longer than 1 MiB is cut off there. Never throws; in a build without the shared
// tier, reachable is false and not_learned says so. Needs no MC_Birth.
MC_API MC_SharedServerFacts MC_AskSharedServer(MC_SharedServer const& server);
// The text of MC_Pref_SharedServer as a message may show it, taken or refused: each address
// that parses in its redacted form; in one that does not, whatever may be a password
// (everything before the last "@" after the scheme, or else the text after a ":" that is no
// port) as "***".
MC_API std::string MC_RedactSharedServerText(std::string const& text);

// ---- Figures ---------------------------------------------------------------------------

// Every lookup that asks the tier notes the time it spent there (a connect, the fetch, the
// value's checks, the payload's read), from the start of the process on. The time under which a
// share `q` (0 to 1) of those waits fell, in microseconds, at most 1/8 above the true figure; 0
// when none was noted.
MC_API uint64_t MC_GetSharedWaitQuantileMicros(double q);

// The outages of the tier's servers this process met, from its start on: each began with a
// failure of a server (or of the way to it) after a healthy period, and made the tier work
// without that server for a while (MC_Statistics::shared_errors counts every failure, one
// outage may hold several). Each start is also one log line.
MC_API uint64_t MC_GetSharedOutages();

// What this machine met at one server of the current setting: the misses it rendered whose
// key lives on that server, and those of them that found the server unavailable (backing
// off after a failure, or failing then).
struct MC_SharedServerRenders {
  std::string address;              // redacted
  uint64_t renders = 0;             // misses rendered whose key lives on this server
  uint64_t renders_unavailable = 0; // those that found the server unavailable
};
// One entry per server of the current setting, in the setting's order; none while the tier
// is off.
MC_API std::vector<MC_SharedServerRenders> MC_GetSharedServerRenders();
