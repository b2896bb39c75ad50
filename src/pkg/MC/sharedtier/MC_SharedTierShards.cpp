// Client-side sharding by rendezvous hashing. See MC_SharedTierShards.h.
#include "MC_SharedTierShards.h"

#include <algorithm>
#include <vector>

#include <xxhash.h>

namespace {

uint64_t Score(std::string_view key, uint64_t seed) {
  return XXH3_64bits_withSeed(key.data(), key.size(), seed);
}

// True when the server of (score a, seed a) ranks before that of (score b, seed b). A tie
// (one in 2^64) goes to the lower seed, so that the order does not depend on the list's.
bool RanksBefore(uint64_t scoreA, uint64_t seedA, uint64_t scoreB, uint64_t seedB) {
  return scoreA > scoreB || (scoreA == scoreB && seedA < seedB);
}

} // namespace

uint64_t MCp_ShardSeed(std::string_view identity) {
  return XXH3_64bits(identity.data(), identity.size());
}

size_t MCp_PickShard(std::string_view key, uint64_t const* seeds, size_t n) {
  size_t best = 0;
  uint64_t bestScore = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t const score = Score(key, seeds[i]);
    if (i == 0 || RanksBefore(score, seeds[i], bestScore, seeds[best])) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}

void MCp_RankShards(std::string_view key, uint64_t const* seeds, size_t n, size_t* order) {
  std::vector<uint64_t> scores(n);
  for (size_t i = 0; i < n; ++i) {
    scores[i] = Score(key, seeds[i]);
    order[i] = i;
  }
  std::sort(order, order + n, [&](size_t a, size_t b) {
    return RanksBefore(scores[a], seeds[a], scores[b], seeds[b]);
  });
}
