// The disk cache's folder and settings for a bag, kept on the bag behind one pointer
// (MC_Bag::DiskSettingsGuts) so that they change no public class. Guarded by the module lock.
#pragma once

#include <cstdint>
#include <string>

#include <Files.h>

#include "MC_Bag.h"
#include "MC_ModuleLock.h"
#include "MC_ThreadAnnotations.h"
#include "MC_TierNotes.h"

class MCp_BagDiskSettings final : public MCp_TierNote {
public:
  // The bag's settings, made (with their defaults) when it has none.
  static MCp_BagDiskSettings& OfGuts(MC_Bag& bag, MCp_ScLock const& lock) MC_REQUIRES(S_mutex);
  // The bag's settings, or the defaults when it has none.
  static MCp_BagDiskSettings const& FindGuts(MC_Bag const& bag, MCp_ScLock const& lock)
      MC_REQUIRES(S_mutex);

  // The folder that SetFolder made, and the root it was given.
  voredod::Dir folder MC_GUARDED_BY(S_mutex);
  std::u16string root_path MC_GUARDED_BY(S_mutex);
  // The size limit in bytes.
  int64_t size_limit MC_GUARDED_BY(S_mutex) = 0;
  // The application version word given to SetFolder.
  uint32_t app_version MC_GUARDED_BY(S_mutex) = 0;
};
