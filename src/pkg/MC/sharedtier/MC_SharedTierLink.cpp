// The shared tier behind the core's MCp_SharedTierLink: each call goes to the tier's own
// (MC_SharedTier.h), those of the real tier or, in a build without the client library, of
// the tier that is always off.
#include "MC_SharedTier.h"
#include "MC_SharedTierItemNote.h"

namespace {

class SharedTierLink final : public MCp_SharedTierLink {
public:
  bool TryFill(MC_StuffPtr const& pending, bool* waited) noexcept override {
    return MCp_SharedTierTryFill(pending, waited);
  }
  bool Publishes() override { return MCp_SharedTierPublishes(); }
  void RenderDone(MC_StuffPtr const& stuff, std::string claimKey) override {
    MCp_SharedTierRenderDone(stuff, std::move(claimKey));
  }
  void FileWritten(MC_Stuff& stuff, voredod::File const& file) override {
    // After the item holds its file: a tier job that could not take the render from memory
    // gives the publication back and then looks for the file (see MCp_SharedTierRenderDone).
    if (MCp_SharedTierItemNote::TakePublication(stuff))
      MCp_SharedTierPublishLater(file, MCp_SharedTierItemNote::TakeClaim(stuff));
  }
  std::string TakeClaimGuts(MC_Stuff& stuff, MCp_ScLock const& lock) override MC_REQUIRES(S_mutex) {
    return MCp_SharedTierItemNote::TakeClaimGuts(stuff, lock);
  }
  void FlushWork() override { MCp_FlushSharedTierWork(); }
  int32_t ReadPreference(PREF_Helper const& prefs) override {
    return MCp_ReadSharedTierPreference(prefs);
  }
};

} // namespace

MCp_SharedTierLink* MCp_SharedTierInstance() {
  // Never destroyed: a thread still running at the process's exit may call it.
  static SharedTierLink* const link = new SharedTierLink;
  return link;
}
