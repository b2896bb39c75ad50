// Client-side sharding by rendezvous hashing. See MC_SharedTierShards.h.
#include "MC_SharedTierShards.h"

#include <xxhash.h>

uint64_t MCp_ShardSeed(std::string_view identity) {
  return XXH3_64bits(identity.data(), identity.size());
}

size_t MCp_PickShard(std::string_view key, uint64_t const* seeds, size_t n) {
  size_t best = 0;
  uint64_t bestScore = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t const score = XXH3_64bits_withSeed(key.data(), key.size(), seeds[i]);
    // A tie (one in 2^64) goes to the lower seed, so that it does not depend on the order.
    if (i == 0 || score > bestScore || (score == bestScore && seeds[i] < seeds[best])) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}
