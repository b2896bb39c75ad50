// The shared tier of a build without the Redis client library: always off. Compiled in
// place of the real tier (see the module's CMakeLists.txt).
#include <Diagnostics.h>

#include "MC_SharedTier.h"

// No reply is ever made in this build, so there is nothing to free.
void MCp_SharedReplyFree::operator()(redisReply*) const {}

// The setting is still checked, so a bad value is refused here just as in a build that has the
// tier.
int32_t MCp_ConfigureSharedTier(std::string const& url, long timeoutMs, bool) {
  std::vector<MCp_SharedServerAddress> addresses;
  if (!MCp_CheckSharedTierSetting(url, timeoutMs, &addresses))
    return kPREF_ErrBadValue;
  // An empty list means the tier is off, so nothing is logged for it.
  if (!addresses.empty())
    RLOG_Log(0, "MC", "SharedTier", "This build has no shared cache tier; the setting is ignored");
  return 0;
}

void MCp_ShutdownSharedTier() {}

void MCp_FlushSharedTierWork() {}

// False: the work is not posted and never runs.
bool MCp_PostSharedTierWork(boost::function<void()>) {
  return false;
}

bool MCp_SharedTierIsOn() {
  return false;
}

bool MCp_SharedTierIsReadOnly() {
  return false;
}

// kOff tells the caller that the tier is off, which is not the same as a miss.
MCp_FetchOutcome MCp_SharedTierFetch(std::string const&, uint64_t, MCp_FetchedValue*) {
  return MCp_FetchOutcome::kOff;
}

bool MCp_SharedTierPublish(std::string const&, unsigned char const*, uint64_t) {
  return false;
}

bool MCp_SharedTierPublishEnvelope(std::string const&, unsigned char const*, size_t, bool*) {
  return false;
}

void MCp_SharedTierPublishLater(voredod::File const&, std::string) {}

bool MCp_SharedTierPublishes() {
  return false;
}

void MCp_SharedTierRenderDone(MC_StuffPtr const&, std::string) {}

// kNone: no claim is taken, so no machine waits on another.
MCp_ClaimOutcome MCp_SharedTierClaim(std::string const&, long) {
  return MCp_ClaimOutcome::kNone;
}

void MCp_SharedTierReleaseClaim(std::string const&) {}

void MCp_SharedTierLeaveClaim(std::string const&) {}

// No claim exists, so none has time left.
long MCp_SharedTierClaimLeftMs(std::string const&) {
  return 0;
}

void MCp_SharedTierNoteRefused(std::string const&, MCp_FetchedValue const&) {}

bool MCp_SharedTierReplaces(std::string const&) {
  return false;
}

void MCp_SharedTierNoteRender(std::string const&, bool) {}

std::vector<MCp_SharedServerCounts> MCp_SharedTierServerCounts() {
  return {};
}

// Never fills the pending item, and *waited is left untouched.
bool MCp_SharedTierTryFill(MC_StuffPtr const&, bool*) noexcept {
  return false;
}

MC_SharedServerFacts MC_AskSharedServer(MC_SharedServer const&) {
  MC_SharedServerFacts facts;
  // reachable keeps its default of false; only the reason is set.
  facts.not_learned = "this build has no shared cache tier";
  return facts;
}
