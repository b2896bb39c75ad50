// What the shared tier keeps on an item.
#include "MC_SharedTierItemNote.h"

#include "MC_ItemDoor.h"
#include "MC_Tiers.h"

MCp_SharedTierItemNote::~MCp_SharedTierItemNote() {
  // Only a claim still held is ended here; no item is passed, since this note's item is being
  // destroyed.
  if (claim_)
    MCp_Shared().RenderDone(nullptr, std::move(*claim_));
}

MCp_SharedTierItemNote& MCp_SharedTierItemNote::Of(MC_Stuff& stuff) {
  MCp_TierNote& note = MCp_ItemDoor::Notes(stuff).Get(
      MCp_TierNotes::kShared, [] { return std::make_unique<MCp_SharedTierItemNote>(); });
  return static_cast<MCp_SharedTierItemNote&>(note);
}

bool MCp_SharedTierItemNote::TakePublication(MC_Stuff& stuff) {
  // exchange returns the old flag, so only the first caller sees false and gets true; later
  // callers get false until GiveBackPublication clears it.
  return !Of(stuff).publication_taken_.exchange(true);
}

void MCp_SharedTierItemNote::GiveBackPublication(MC_Stuff& stuff) {
  Of(stuff).publication_taken_.store(false);
}

std::string MCp_SharedTierItemNote::TakeClaim(MC_Stuff& stuff) {
  MCp_ScLock lock;
  return TakeClaimGuts(stuff, lock);
}

std::string MCp_SharedTierItemNote::TakeClaimGuts(MC_Stuff& stuff, MCp_ScLock const&) {
  // Uses Find rather than Of, so taking a claim from an item that has no note does not create one.
  MCp_TierNotes* const notes = MCp_ItemDoor::FindNotes(stuff);
  MCp_TierNote* const note = notes ? notes->Find(MCp_TierNotes::kShared) : nullptr;
  if (!note)
    return std::string();
  // Moving out leaves claim_ null, so a claim is taken once and a second take returns empty.
  std::unique_ptr<std::string> const claim =
      std::move(static_cast<MCp_SharedTierItemNote*>(note)->claim_);
  return claim ? *claim : std::string();
}

bool MCp_SharedTierItemNote::HoldClaim(MC_Stuff& stuff, std::string const& key) {
  MCp_ScLock lock;
  // The check and the store happen under one lock, so a claim is never stored on an item that has
  // already stopped being pending.
  if (!stuff.IsPendingRender())
    return false;
  Of(stuff).claim_ = std::make_unique<std::string>(key);
  return true;
}
