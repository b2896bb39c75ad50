// What the shared tier keeps on an item (its tier note, MC_TierNotes.h): who publishes the
// render, and the key of the render's claim while the pending render holds one.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "MC_ModuleLock.h"
#include "MC_Stuff.h"
#include "MC_ThreadAnnotations.h"
#include "MC_TierNotes.h"

class MCp_SharedTierItemNote final : public MCp_TierNote {
public:
  // A claim left over when the item dies (its write failed, its memory was dropped) ends
  // here, so other machines need not wait for the claim to expire. Runs under the module
  // lock, in the item's destructor.
  ~MCp_SharedTierItemNote() override;

  // Who publishes the render: the tier from memory right after it, or the writer from its
  // file. True for the one caller that takes the publication; the tier gives it back when
  // the memory went first.
  static bool TakePublication(MC_Stuff& stuff);
  static void GiveBackPublication(MC_Stuff& stuff);
  // The key of the render's claim (other machines wait for its value), taken by whoever
  // ends it; empty when it holds none.
  static std::string TakeClaim(MC_Stuff& stuff);
  static std::string TakeClaimGuts(MC_Stuff& stuff, MCp_ScLock const&) MC_REQUIRES(S_mutex);
  // Holds `key` as the pending render's claim; false when the item is no longer pending
  // (its claim would never end), and the caller ends the claim itself.
  static bool HoldClaim(MC_Stuff& stuff, std::string const& key);

private:
  static MCp_SharedTierItemNote& Of(MC_Stuff& stuff);

  // The claim's key while the pending render holds one; null otherwise.
  std::unique_ptr<std::string> claim_ MC_GUARDED_BY(S_mutex);
  std::atomic<bool> publication_taken_{false};
};
