// The shared tier behind the core's MCp_SharedTierLink: each call goes to the tier's own
// (MC_SharedTier.h), those of the real tier or, in a build without the client library, of
// the tier that is always off.
#include "MC_SharedTier.h"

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
  void PublishLater(voredod::File const& file, std::string claimKey) override {
    MCp_SharedTierPublishLater(file, std::move(claimKey));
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
