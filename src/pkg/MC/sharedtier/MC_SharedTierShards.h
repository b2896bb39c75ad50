// Client-side sharding: which server of a list holds a key. Pure functions, no I/O.
//
// Rendezvous hashing (highest random weight): each server scores each key with the XXH3-64 of
// the key seeded with the hash of the server's identity (its address without user and
// password, MCp_SharedServerAddress::Identity), and the key goes to the highest score. Keys
// spread evenly, every machine with the same list picks the same server, and adding or
// removing a server moves only the keys it wins or held (about 1/N of them): the others keep
// their server. A server's place in the list does not matter.
//
// The scores also rank every server for each key: the second highest is the key's next
// server, which takes the key (its claims, its value, its publication) while the first is
// down. Every machine ranks alike, so the machines that find a server down meet on the same
// next server, and a server's outage spreads its keys evenly over the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "MC_Export.h"

// The seed of a server's scores, from its identity.
uint64_t MCp_ShardSeed(std::string_view identity);
// The index of the server (among `n` seeds, n >= 1) that holds `key`.
size_t MCp_PickShard(std::string_view key, uint64_t const* seeds, size_t n);
// The `n` server indexes in `key`'s order, best first, into `order` (room for n): order[0] is
// MCp_PickShard's choice, order[1] the server that takes the key while it is down, and so on.
void MCp_RankShards(std::string_view key, uint64_t const* seeds, size_t n, size_t* order);
