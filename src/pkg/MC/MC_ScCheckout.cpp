/*
 * Implements the scoped check-out receipt. Checkout and FindAndCheckout both first check in any
 * item the receipt already holds, then record the new result, disk state and serving path. A find
 * that creates a pending item also installs an MC_ScStuffSetter. The destructor checks in with the
 * stored flags and only then destroys that setter, so the receipt's own check-out has ended before
 * a still-pending item is resolved as a failed render. ForgetCheckout clears the bookkeeping but
 * not the item pointer, which lets Release hand the item back.
 */
#include "MC_ScCheckout.h"

#include <exception>

#include "MC_Bag.h"
#include "MC_Module.h"
#include "MC_Tiers.h"

using boost::posix_time::time_duration;

namespace {
// The zero render time passed to every check-in from this file and to a failed resolution.
time_duration const kZero(0, 0, 0);
}

MC_ScStuffSetter::~MC_ScStuffSetter() {
  // A holder that never supplied a payload failed its render: release the waiters.
  // Anything thrown here would leave waiters hanging, so it ends the process instead.
  if (stuff_ && stuff_->IsPendingRender()) {
    try {
      stuff_->SetStuffDataFromPendingRender(nullptr, kZero);
    } catch (...) {
      std::terminate();
    }
  }
}

MC_ScCheckout::MC_ScCheckout(MC_StuffPtr const& stuff, int flags) {
  Checkout(stuff, flags);
}

MC_ScCheckout::~MC_ScCheckout() {
  // A thrown int32_t is dropped silently, a std::exception is reported, and anything else ends the
  // process.
  if (result_ != 0) {
    try {
      stuff_->Checkin(checkin_flags_, kZero);
    } catch (int32_t) {
    } catch (std::exception const& e) {
      U_TranslateAndReportException(e);
    } catch (...) {
      std::terminate();
    }
  }
  // This reset comes after the check-in, so the pending item is resolved only once this receipt no
  // longer holds it.
  stuff_setter_.reset();
}

void MC_ScCheckout::ForgetCheckout() {
  result_ = 0;
  on_disk_ = false;
  served_ = MC_Served_None;
  checkin_flags_ = 0;
}

void MC_ScCheckout::EndHeldCheckout(int flags, time_duration const& renderTime) {
  if (result_ == 0)
    return;
  // The item is moved out and the state cleared before Checkin. If Checkin throws, the receipt
  // already holds nothing, so the destructor does not check the item in a second time.
  MC_StuffPtr const stuff = std::move(stuff_);
  stuff_.reset();
  ForgetCheckout();
  stuff->Checkin(flags, renderTime);
}

int MC_ScCheckout::Checkout(MC_StuffPtr const& stuff, int flags) {
  EndHeldCheckout(checkin_flags_, kZero);
  on_disk_ = stuff->IsOnDisk();
  result_ = stuff->Checkout(flags);
  // On 0 the receipt holds no item: EndHeldCheckout has already reset stuff_.
  if (result_ == 1)
    stuff_ = stuff;
  return result_;
}

int MC_ScCheckout::FindAndCheckout(MC_StuffPtr const& key, int flags) {
  EndHeldCheckout(checkin_flags_, kZero);
  MC_StuffPtr found;
  result_ = MC_SortDir::FindAndCheckoutInGlobal(key, flags, &found, &on_disk_, &served_);
  if (result_ != 0)
    stuff_ = std::move(found);
  if (result_ == MC_CheckoutResult_CREATED_NEW_PENDING) {
    // The old setter is destroyed first, so a pending item from an earlier find is resolved as
    // failed if still unresolved.
    stuff_setter_.reset();
    stuff_setter_ = std::make_unique<MC_ScStuffSetter>(stuff_);
  }
  // A read-back brought memory in, as a render does: the thread waits if memory is short.
  if (served_ == MC_Served_ReadBackFromDisk)
    MCp_Memory().HoldBack();
  return result_;
}

int MC_ScCheckout::AddToBagAndSortDirAndCheckout(MC_StuffPtr const& stuff,
                                                 boost::shared_ptr<MC_Bag> const& bag,
                                                 time_duration const& renderTime, int flags) {
  MC_LockItAll const lockItAll;
  stuff->AddToBagAndSortDir(bag, renderTime);
  return Checkout(stuff, flags);
}

void MC_ScCheckout::Checkin() {
  EndHeldCheckout(checkin_flags_, kZero);
}

void MC_ScCheckout::Checkin(int flags, time_duration const& renderTime) {
  EndHeldCheckout(flags, renderTime);
}

void MC_ScCheckout::EnsureInMemory() {
  if (result_ == 0)
    return;
  bool const wasInMemory = IsInMemory();
  // A failed load gives the check-out back. A payload loaded into memory now, on a check-out
  // served from memory, counts as a read-back from then on.
  if (!stuff_->EnsureInMemory())
    EndHeldCheckout(checkin_flags_, kZero);
  else if (!wasInMemory && served_ == MC_Served_FromMemory) {
    served_ = MC_Served_ReadBackFromDisk;
    MCp_Memory().HoldBack();
  }
}

bool MC_ScCheckout::IsInMemory() const {
  if (result_ == 0)
    return false;
  MC_StuffDataPtr const data = stuff_->GetDataPtr();
  return data && data->IsInMemory();
}

bool MC_ScCheckout::IsOnDisk() const {
  // on_disk_ is recorded at check-out, so this stays true after the check-out ends.
  return (result_ != 0 && stuff_->IsOnDisk()) || on_disk_;
}

bool MC_ScCheckout::IsPendingRender() const {
  return result_ != 0 && stuff_->IsPendingRender();
}

MC_StuffPtr MC_ScCheckout::Release() {
  // stuff_ is kept. With result_ at 0, the destructor skips the check-in, which is now the
  // caller's job.
  ForgetCheckout();
  return stuff_;
}

void MC_ScCheckout::Swap(MC_ScCheckout& other) {
  std::swap(result_, other.result_);
  std::swap(on_disk_, other.on_disk_);
  std::swap(served_, other.served_);
  std::swap(checkin_flags_, other.checkin_flags_);
  std::swap(stuff_setter_, other.stuff_setter_);
  stuff_.swap(other.stuff_);
}
