#include "MC_SortDir.h"

#include <Diagnostics.h>

#include "MC_Bag.h"
#include "MC_Errors.h"
#include "MC_ModulePrivate.h"
#include "MC_SharedTier.h"
#include "MC_StatisticsPrivate.h"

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
    for (MC_StuffPtr const& stuff : index_.All()) {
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
  index_.Insert(stuff.get());
}

bool MC_SortDir::EraseGuts(MC_Stuff const* stuff) {
  return index_.Erase(stuff);
}

void MC_SortDir::ReinsertGuts(MC_StuffPtr const& stuff, MCp_ScLock const&) {
  InsertGuts(stuff);
  NoteChange();
}

std::vector<MC_StuffPtr> MC_SortDir::GetGroup(voredod::Guid const& guid) const {
  MCp_ScLock lock;
  std::vector<MC_StuffPtr> group;
  for (MC_Stuff* stuff = index_.Find(guid, MCp_HashGuid(guid)); stuff;
       stuff = MCp_GuidIndex::Next(stuff))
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
  MC_StuffData const* const newKey = newStuff->GetFindKeyData(lock);
  // Retiring erases entries from the group, so walk a copy in group order.
  std::vector<MC_StuffPtr> const group = GetGroup(newStuff->GetGuid());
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

int MC_SortDir::SearchGuts(MC_Stuff const& key, int flags, MC_StuffPtr* outStuff, bool* outOnDisk,
                           MCp_ScLock const& lock) {
  MC_Stuff* const head = index_.Find(key.GetGuid(), key.GetGuidHash());
  if (!head)
    return MC_CheckoutResult_FAILED;
  // A writeable attempt takes its candidate out of the index, and puts it back when it is
  // refused: walk a copy of the group then. Read-only check-outs leave the group alone.
  std::vector<MC_StuffPtr> snapshot;
  bool const writeable = !(flags & MC_CheckoutFlag_READ_ONLY);
  if (writeable)
    snapshot = GetGroup(key.GetGuid());
  MC_StuffData const* const searchKey = key.GetFindKeyData(lock);
  for (int pass = 0; pass < 2; ++pass) {
    size_t i = 0;
    for (MC_Stuff* candidate = writeable ? snapshot[0].get() : head; candidate;
         candidate = writeable ? (++i < snapshot.size() ? snapshot[i].get() : nullptr)
                               : MCp_GuidIndex::Next(candidate)) {
      MC_StuffData const* const candidateKey = candidate->GetFindKeyData(lock);
      if (!candidateKey)
        continue;
      bool const matches = pass == 0 ? candidateKey->IdenticalRequest(searchKey)
                                     : candidateKey->CanSatisfyRequest(searchKey);
      if (!matches)
        continue;
      if (outOnDisk)
        *outOnDisk = candidate->disk_file_ != nullptr;
      if (candidate->CheckoutGuts(flags, lock) == 1) {
        *outStuff = candidate;
        MCp_Counters& stats = MCp_Stats();
        MCp_AddLocked(pass == 0 ? stats.lookups_exact : stats.lookups_satisfying, 1, lock);
        MCp_AddLocked(stats.render_time_saved_micros, candidate->GetRenderTimeMicros(), lock);
        return MC_CheckoutResult_FOUND_EXACT;
      }
    }
  }
  return MC_CheckoutResult_FAILED;
}

int MC_SortDir::CreatePendingGuts(MC_Stuff const& key, int flags, MC_StuffPtr* outStuff,
                                  bool* outOnDisk, MCp_ScLock const& lock) {
  CodeProfiler profile(kCreatePendingLog, 6);
  MC_StuffPtr const pending(new MC_Stuff(nullptr));
  pending->SetGuid(key.GetGuid());
  pending->SetFindKeyData(key.data_, lock);
  pending->AddToBagAndSortDir(MC_GlobalBag(), boost::posix_time::time_duration(0, 0, 0));
  pending->CheckoutGuts(flags | MC_CheckoutFlag_ACCEPT_PENDING, lock);
  *outStuff = pending;
  if (outOnDisk)
    *outOnDisk = false;
  MCp_AddLocked(MCp_Stats().lookups_created_pending, 1, lock);
  return MC_CheckoutResult_CREATED_NEW_PENDING;
}

int MC_SortDir::FindAndCheckout(MC_StuffPtr const& key, int flags, MC_StuffPtr* outStuff,
                                bool* outOnDisk) {
  CodeProfiler profile(kFindLog, 7);
  for (;;) {
    int result;
    {
      MCp_ScLock lock;
      outStuff->reset();
      result = SearchGuts(*key, flags, outStuff, outOnDisk, lock);
      if (result == MC_CheckoutResult_FAILED && (flags & MC_CheckoutFlag_CREATE_PENDING))
        result = CreatePendingGuts(*key, flags, outStuff, outOnDisk, lock);
      if (result == MC_CheckoutResult_FAILED)
        MCp_AddLocked(MCp_Stats().lookups_failed, 1, lock);
    }
    if (result == MC_CheckoutResult_CREATED_NEW_PENDING && MCp_SharedTierTryFill(*outStuff))
      result = MC_CheckoutResult_FOUND_EXACT; // another machine rendered it
    if (result != MC_CheckoutResult_FOUND_EXACT)
      return result;
    MC_Stuff* const found = outStuff->get();
    if (!(flags & MC_CheckoutFlag_WAIT_IF_PENDING) || !found->IsPendingRender())
      return result;
    MCp_Add(MCp_Stats().lookups_waited);
    if (found->GetDataPtrWaitIfPending())
      return result;
    // The render failed: give back this check-out, and search again if asked to create.
    found->Checkin(0, boost::posix_time::time_duration(0, 0, 0));
    if (!(flags & MC_CheckoutFlag_CREATE_PENDING))
      return MC_CheckoutResult_FAILED;
  }
}
