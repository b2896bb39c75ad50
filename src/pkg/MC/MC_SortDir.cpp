#include "MC_SortDir.h"
#include "MC_Module.h"
#include "MC_ModuleLock.h"

#include <Diagnostics.h>

#include "MC_Bag.h"
#include "MC_Errors.h"
#include "MC_ModulePrivate.h"
#include "MC_StatisticsPrivate.h"
#include "MC_Tiers.h"

using voredod::CodeProfiler;

namespace {

voredod::ProfileLog& kAddStuffLog =
    voredod::CodeProfilerManager::Instance().GetLog("KX.render.MC_SortDir::AddStuff");
voredod::ProfileLog& kRemoveStuffLog =
    voredod::CodeProfilerManager::Instance().GetLog("KX.render.MC_SortDir::RemoveStuff");
voredod::ProfileLog& kFindLog =
    voredod::CodeProfilerManager::Instance().GetLog("KX.render.MC_SortDir::FindAndCheckout");
voredod::ProfileLog& kCreatePendingLog =
    voredod::CodeProfilerManager::Instance().GetLog("KX.render.MC_SortDir.CreatePending");

} // namespace

MC_SortDir::MC_SortDir() = default;

MC_SortDir::~MC_SortDir() {
  try {
    MCp_ScLock lock;
    for (MC_StuffPtr const& stuff : index_.AllGuts()) {
      try {
        RemoveStuff(stuff);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

// ---- Index ----------------------------------------------------------------------------

void MC_SortDir::InsertGuts(MC_StuffPtr const& stuff) {
  MCp_AssertLockHeld();
  index_.InsertGuts(stuff.get());
}

bool MC_SortDir::EraseGuts(MC_Stuff const* stuff) {
  MCp_AssertLockHeld();
  return index_.EraseGuts(stuff);
}

void MC_SortDir::ReinsertGuts(MC_StuffPtr const& stuff, MCp_ScLock const&) {
  InsertGuts(stuff);
  NoteChange();
}

std::vector<MC_StuffPtr> MC_SortDir::GetGroup(voredod::Guid const& guid) const {
  MCp_ScLock lock;
  return GroupGuts(guid, MCp_HashGuid(guid));
}

std::vector<MC_StuffPtr> MC_SortDir::GroupGuts(voredod::Guid const& guid, uint64_t hash) const {
  MCp_AssertLockHeld();
  std::vector<MC_StuffPtr> group;
  for (MC_Stuff* stuff = index_.Find(guid, hash); stuff; stuff = MCp_GuidIndex::NextGuts(stuff))
    group.emplace_back(stuff);
  return group;
}

size_t MC_SortDir::GetItemCount() const {
  MCp_ScLock lock;
  return index_.Count();
}

// ---- Adding and removing --------------------------------------------------------------

void MC_SortDir::AddStuff(MC_StuffPtr const& stuff) {
  CodeProfiler profile(kAddStuffLog, 6);
  MCp_ScLock lock;
  RemoveAnyMatches(stuff, lock);
  boost::weak_ptr<MC_SortDir> self = shared_from_this(); // bad_weak_ptr when not shared
  InsertGuts(stuff);
  stuff->sortdir_ = std::move(self);
  NoteChange();
}

void MC_SortDir::RemoveAnyMatches(MC_StuffPtr newStuff, MCp_ScLock const& lock) {
  MCp_AssertLockHeld();
  MC_StuffData const* const newKey = newStuff->GetFindKeyData(lock);
  // Retiring erases entries from the group, so walk a copy in group order.
  std::vector<MC_StuffPtr> const group = GroupGuts(newStuff->GetGuid(), newStuff->GetGuidHash());
  for (MC_StuffPtr const& old : group) {
    bool retire;
    if (old->IsDeadGuts()) {
      retire = true;
    } else {
      MC_StuffData const* const oldKey = old->GetFindKeyData(lock);
      retire = newKey && oldKey && newKey->CanSatisfyRequest(oldKey);
    }
    if (!retire)
      continue;
    // Retired, a render awaiting its write is not one dropped unwritten: the new item
    // stands in for it, and nothing is rendered again for its sake.
    old->DropWantedOnDisk();
    if (old->GetCheckoutCount() == 0) {
      old->RemoveFromBagAndSortDir();
      continue;
    }
    // Checked out: it can't be purged under its user. It leaves bag and index now and goes
    // away with its last reference after check-in.
    if (auto const bag = old->bag_.lock())
      bag->RemoveStuff(old);
    old->sortdir_.reset();
    EraseGuts(old.get());
  }
}

bool MC_SortDir::SupersededGuts(MC_Stuff const& stuff, MCp_ScLock const& lock) const {
  MCp_AssertLockHeld();
  MC_StuffData const* const key = stuff.GetFindKeyData(lock);
  if (!key)
    return false;
  for (MC_Stuff* other = index_.Find(stuff.GetGuid(), stuff.GetGuidHash()); other;
       other = MCp_GuidIndex::NextGuts(other)) {
    MC_StuffData const* const otherKey = other->GetFindKeyData(lock);
    if (other != &stuff && otherKey && !otherKey->IdenticalRequest(key) &&
        otherKey->CanSatisfyRequest(key))
      return true;
  }
  return false;
}

void MC_SortDir::RemoveStuff(MC_StuffPtr const& stuff) {
  CodeProfiler profile(kRemoveStuffLog, 6);
  MCp_ScLock lock;
  boost::shared_ptr<MC_SortDir> const owner = stuff->sortdir_.lock();
  if (owner && owner.get() != this)
    MCp_ThrowFailedVerification(1507, "stuff not in the right sortdir");
  if (stuff->IsCheckedOutWriteable())
    MCp_ThrowFailedVerification(1508, "can't remove a writeable stuff from sortdir");
  stuff->sortdir_.reset();
  EraseGuts(stuff.get());
  NoteChange();
}

// ---- Find and check out ---------------------------------------------------------------

namespace {
// A pass's answer when a refused check-out let go of the lock.
constexpr int kSearchAgain = -1;
} // namespace

int MC_SortDir::SearchGuts(MC_Stuff const& key, int flags, MC_StuffPtr* outStuff, bool* outOnDisk,
                           MC_Stuff::SearchNotes& notes, MCp_ScLock const& lock) {
  MCp_AssertLockHeld();
  // A check-out that let go of the lock (a read that failed, another thread's read waited
  // for) and was refused: entries may have come and gone meanwhile, and new ones sit right
  // after the group's first, before the candidate. The search starts again from the first
  // pass, passing over the items refused that way; so the walk that ends it ran under one
  // hold of the lock and saw every entry, as the pending item made on a miss requires.
  for (;;) {
    int result = SearchPassGuts(key, /*exact=*/true, flags, outStuff, outOnDisk, notes, lock);
    if (result == MC_CheckoutResult_FAILED)
      result = SearchPassGuts(key, /*exact=*/false, flags, outStuff, outOnDisk, notes, lock);
    if (result != kSearchAgain)
      return result;
  }
}

int MC_SortDir::SearchPassGuts(MC_Stuff const& key, bool exact, int flags, MC_StuffPtr* outStuff,
                               bool* outOnDisk, MC_Stuff::SearchNotes& notes,
                               MCp_ScLock const& lock) {
  MCp_AssertLockHeld();
  MC_StuffData const* const searchKey = key.GetFindKeyData(lock);
  for (MC_Stuff* candidate = index_.Find(key.GetGuid(), key.GetGuidHash()); candidate;
       candidate = MCp_GuidIndex::NextGuts(candidate)) {
    MC_StuffData const* const candidateKey = candidate->GetFindKeyData(lock);
    bool const matches = candidateKey && (exact ? candidateKey->IdenticalRequest(searchKey)
                                                : candidateKey->CanSatisfyRequest(searchKey));
    if (!matches || notes.Tried(candidate))
      continue;
    if (outOnDisk)
      *outOnDisk = candidate->disk_file_ != nullptr;
    notes.ForgetHeldGuts(); // set when the check-out lets go of the lock for a read
    if (candidate->CheckoutGuts(flags, lock, &notes) == 1) {
      *outStuff = candidate;
      if (!(flags & MCp_CheckoutFlag_UNCOUNTED)) {
        MCp_HitStripe& stripe = MCp_HitStripeOfThisThread();
        MCp_AddGuts(exact ? stripe.exact : stripe.satisfying, 1, lock);
        if (uint64_t const saved = candidate->GetRenderTimeMicros())
          MCp_AddGuts(MCp_Stats().render_time_saved_micros, saved, lock);
      }
      return MC_CheckoutResult_FOUND_EXACT;
    }
    // A refused check-out that kept the lock left the group as it was: the walk goes on.
    if (notes.NoteRefusedGuts())
      return kSearchAgain;
  }
  return MC_CheckoutResult_FAILED;
}

int MC_SortDir::CreatePendingGuts(MC_Stuff const& key, int flags, MC_StuffPtr* outStuff,
                                  bool* outOnDisk, MCp_ScLock const& lock) {
  MCp_AssertLockHeld();
  CodeProfiler profile(kCreatePendingLog, 6);
  boost::shared_ptr<MC_Bag> const bag = MC_GlobalBag();
  if (!bag)
    return MC_CheckoutResult_FAILED; // the module has ended: nothing is cached any more
  MC_StuffPtr const pending(new MC_Stuff(key.GetGuid(), key.GetGuidHash()));
  pending->SetFindKeyData(key.data_, lock);
  pending->AddToBagAndSortDir(bag, boost::posix_time::time_duration(0, 0, 0));
  pending->CheckoutGuts(flags | MC_CheckoutFlag_ACCEPT_PENDING, lock);
  *outStuff = pending;
  if (outOnDisk)
    *outOnDisk = false;
  MCp_AddGuts(MCp_Stats().lookups_created_pending, 1, lock);
  return MC_CheckoutResult_CREATED_NEW_PENDING;
}

template <class DirOf>
int MC_SortDir::SearchOrCreateOnce(DirOf dirOf, MC_Stuff const& key, int flags,
                                   MC_StuffPtr* outStuff, bool* outOnDisk, bool* outReadBack) {
  MCp_ScLock lock;
  // After the lock: a directory the module released while the lock was let go goes (with
  // the items it still holds) under the lock, when the search is over.
  MC_Stuff::SearchNotes notes;
  outStuff->reset();
  int result = MC_CheckoutResult_FAILED;
  // Looked up under the lock: the directory lives while it is held, and the notes keep it
  // when a check-out lets go of the lock.
  if (MC_SortDir* const dir = dirOf(lock)) {
    result = dir->SearchGuts(key, flags, outStuff, outOnDisk, notes, lock);
    if (notes.KeepsWalked() && dirOf(lock) != dir) {
      // The module ended while the lock was let go: nothing is cached any more.
      if (result != MC_CheckoutResult_FAILED)
        (*outStuff)->EndCheckoutGuts(lock);
      outStuff->reset();
      result = MC_CheckoutResult_FAILED;
      notes.readBack = false;
    } else if (result == MC_CheckoutResult_FAILED && (flags & MC_CheckoutFlag_CREATE_PENDING) &&
               !notes.unwaitableRead) {
      result = dir->CreatePendingGuts(key, flags, outStuff, outOnDisk, lock);
    }
  }
  if (result == MC_CheckoutResult_FAILED && !(flags & MCp_CheckoutFlag_UNCOUNTED))
    MCp_AddGuts(MCp_Stats().lookups_failed, 1, lock);
  // Set only by the check-out of the item found (FOUND_EXACT), and cleared above if it was
  // given back.
  *outReadBack = notes.readBack;
  return result;
}

namespace {

// A found item still pending, for a search that waits: waits for its render. True when the
// check-out stands (no wait asked, or the render gave a payload); after a failed render the
// check-out is given back. Inlined: every hit passes here.
[[gnu::always_inline]] inline bool CheckoutStandsAfterRender(MC_Stuff* found, int flags,
                                                             MC_CheckoutServed* served) {
  if (!(flags & MC_CheckoutFlag_WAIT_IF_PENDING) || !found->IsPendingRender())
    return true;
  MCp_Add(MCp_Stats().lookups_waited);
  *served = MC_Served_AfterWaitingForRender;
  if (found->GetDataPtrWaitIfPending())
    return true;
  *served = MC_Served_None;
  found->Checkin(0, boost::posix_time::time_duration(0, 0, 0));
  return false;
}

} // namespace

template <class DirOf>
int MC_SortDir::FindAndCheckoutIn(DirOf dirOf, MC_StuffPtr const& key, int flags,
                                  MC_StuffPtr* outStuff, bool* outOnDisk,
                                  MC_CheckoutServed* outServed) {
  CodeProfiler profile(kFindLog, 7);
  MC_CheckoutServed unused = MC_Served_None;
  MC_CheckoutServed& served = outServed ? *outServed : unused;
  served = MC_Served_None;
  for (;;) {
    bool readBack = false, waited = false;
    int result = SearchOrCreateOnce(dirOf, *key, flags, outStuff, outOnDisk, &readBack);
    // A miss that another machine has rendered is served from the shared tier.
    bool const fetched =
        result == MC_CheckoutResult_CREATED_NEW_PENDING && MCp_Shared().TryFill(*outStuff, &waited);
    if (fetched)
      result = MC_CheckoutResult_FOUND_EXACT;
    if (result == MC_CheckoutResult_CREATED_NEW_PENDING)
      served = MC_Served_NewPending;
    if (result != MC_CheckoutResult_FOUND_EXACT)
      return result;
    served = fetched && waited ? MC_Served_FromSharedTierAfterWaiting
             : fetched         ? MC_Served_FromSharedTier
             : readBack        ? MC_Served_ReadBackFromDisk
                               : MC_Served_FromMemory;
    if (CheckoutStandsAfterRender(outStuff->get(), flags, &served))
      return result;
    // The render failed: search again if asked to create.
    if (!(flags & MC_CheckoutFlag_CREATE_PENDING))
      return MC_CheckoutResult_FAILED;
  }
}

int MC_SortDir::FindAndCheckout(MC_StuffPtr const& key, int flags, MC_StuffPtr* outStuff,
                                bool* outOnDisk, MC_CheckoutServed* outServed) {
  // The caller's reference keeps this directory alive.
  return FindAndCheckoutIn([this](MCp_ScLock const&) { return this; }, key, flags, outStuff,
                           outOnDisk, outServed);
}

int MC_SortDir::FindAndCheckoutInGlobal(MC_StuffPtr const& key, int flags, MC_StuffPtr* outStuff,
                                        bool* outOnDisk, MC_CheckoutServed* outServed) {
  // No reference is taken on the hot path: the global directory lives while the module
  // lock is held, and after MC_Death there is none, so nothing is found.
  return FindAndCheckoutIn([](MCp_ScLock const& lock)
                               MC_REQUIRES(S_mutex) { return MCp_GlobalSortDirRawGuts(lock); },
                           key, flags, outStuff, outOnDisk, outServed);
}
