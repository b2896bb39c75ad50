// What `info --shared` reports of a shared tier's server, and whether `simulate --shared`
// can reach it: asked on a connection of the tool's own, not through the cache's tier.
//
// Bounds. Connecting and every wait for the server last at most half a second, a whole
// command at most two; a reply longer than the command can need (64 KiB for a status, 1 MiB
// for INFO) is cut off there. A server that trickles or streams its reply holds the tool no
// longer, and fills no memory.
#pragma once

#include <string>

#include <MC/MC_SharedTierInfo.h>

namespace mccache {

// What a server said of itself. A proxy in front of the servers may refuse INFO: the server
// is then still reachable when it answered PING, or a GET of a key that does not exist.
struct ServerFacts {
  bool reachable = false;    // the server, or a proxy in front of it, answered
  bool memory_known = false; // INFO answered: the three fields below are the server's
  std::string used_memory, maxmemory, policy;
  std::string not_learned; // why something could not be learned (the error met)
};

// Connects to `server` (authenticating and selecting its database as the cache does) and
// asks it. Never throws; in a build without the shared tier, reachable is false and
// not_learned says so.
ServerFacts AskServer(MC_SharedServer const& server);

} // namespace mccache
