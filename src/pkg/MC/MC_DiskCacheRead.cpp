// The disk cache read path: bringing a purged payload back from its disk cache file.
#include "MC_ModulePrivate.h"
#include "MC_Stuff.h"

// No item has a disk cache file yet, so there is nothing to read back.
bool MC_Stuff::EnsureInMemory() { return false; }

boost::shared_ptr<voredod::File> MC_Stuff::GetDiskCacheFile() const {
  MCp_ScLock lock;
  return disk_file_;
}

void MC_Stuff::DeleteDiskCacheFile() {}
