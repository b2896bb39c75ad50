// What `info --shared` reports of a shared tier's server, and whether `simulate --shared`
// can reach it: asked through the library (MC_AskSharedServer), on a connection of the
// tier's own kind, not through the running tier and not on a client of the tool's own.
#pragma once

#include <MC/MC_SharedTierInfo.h>

namespace mccache {

// What a server said of itself; see MC_SharedServerFacts.
using ServerFacts = MC_SharedServerFacts;

// Connects to `server` (authenticating and selecting its database as the cache does) and
// asks it. Never throws; in a build without the shared tier, reachable is false and
// not_learned says so.
ServerFacts AskServer(MC_SharedServer const& server);

} // namespace mccache
