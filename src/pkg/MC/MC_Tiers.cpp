// The tier registry, with the null tiers (MC_NullTiers.h) answering until MC_Birth installs
// the real ones.
#include "MC_Tiers.h"

#include "MC_NullTiers.h"

#include <atomic>

namespace {

// Never destroyed: a thread still running at the process's exit may call them.
MCp_MemoryBridge* const S_null_memory = new MCp_NullMemoryBridge;
MCp_DiskTier* const S_null_disk = new MCp_NullDiskTier;
MCp_SharedTierLink* const S_null_shared = new MCp_NullSharedTierLink;

std::atomic<MCp_MemoryBridge*> S_memory{S_null_memory};
std::atomic<MCp_DiskTier*> S_disk{S_null_disk};
std::atomic<MCp_SharedTierLink*> S_shared{S_null_shared};

template <class T>
T* Swap(std::atomic<T*>& slot, T* tier, T* null) {
  T* const old = slot.exchange(tier ? tier : null, std::memory_order_acq_rel);
  return old == null ? nullptr : old;
}

} // namespace

MCp_Tiers MCp_InstallTiers(MCp_Tiers const& tiers) {
  MCp_Tiers old;
  old.memory = Swap(S_memory, tiers.memory, S_null_memory);
  old.disk = Swap(S_disk, tiers.disk, S_null_disk);
  old.shared = Swap(S_shared, tiers.shared, S_null_shared);
  return old;
}

MCp_MemoryBridge& MCp_Memory() {
  return *S_memory.load(std::memory_order_acquire);
}
MCp_DiskTier& MCp_Disk() {
  return *S_disk.load(std::memory_order_acquire);
}
MCp_SharedTierLink& MCp_Shared() {
  return *S_shared.load(std::memory_order_acquire);
}
