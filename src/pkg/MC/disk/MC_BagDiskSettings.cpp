// The disk cache's folder and settings for a bag.
#include "MC_BagDiskSettings.h"

#include <memory>

MCp_BagDiskSettings& MCp_BagDiskSettings::OfGuts(MC_Bag& bag, MCp_ScLock const& lock) {
  // A reference to the bag's own slot, so the assignment below stores the new settings on the bag
  // itself.
  std::unique_ptr<MCp_TierNote>& settings = bag.DiskSettingsGuts(lock);
  if (!settings)
    settings = std::make_unique<MCp_BagDiskSettings>();
  return static_cast<MCp_BagDiskSettings&>(*settings);
}

MCp_BagDiskSettings const& MCp_BagDiskSettings::FindGuts(MC_Bag const& bag,
                                                         MCp_ScLock const& lock) {
  // Made once and never deleted; it answers for every bag without settings, so a read never
  // creates any.
  static MCp_BagDiskSettings const* const defaults = new MCp_BagDiskSettings;
  MCp_TierNote const* const settings = bag.DiskSettingsGuts(lock);
  return settings ? static_cast<MCp_BagDiskSettings const&>(*settings) : *defaults;
}
