// MC_ScCheckout: the scoped receipt through which the host holds a check-out of a cached
// item. It performs a check-out or a find-and-checkout, remembers the result and the
// check-in flags, and checks the item in when it ends.
//
// When its find-and-checkout created a pending item, the receipt also guarantees the
// pending state is resolved: if the holder never supplies a payload, the receipt's end
// resolves the item as failed (after its own check-in), so waiting threads are released
// and the empty item leaves the cache.
//
// A receipt belongs to one thread at a time; it has no lock of its own. Move-free and
// non-copyable; use Swap to hand a check-out to another receipt.
#pragma once

#include <memory>

#include <boost/core/noncopyable.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "MC_Export.h"
#include "MC_SortDir.h"
#include "MC_Stuff.h"

class MC_Bag;

// Resolves its item as a failed render at its end if the item is still pending.
class MC_API MC_ScStuffSetter : private boost::noncopyable {
public:
  // Takes on the item (null: nothing to resolve).
  explicit MC_ScStuffSetter(MC_StuffPtr stuff) : stuff_(std::move(stuff)) {}
  ~MC_ScStuffSetter();

private:
  MC_StuffPtr stuff_;
};

// The receipt for a check-out: FindAndCheckout (or Checkout) takes the check-out, the
// accessors say what it holds, and the receipt's end checks the item in with the flags of
// SetCheckinFlags (and resolves a pending item it created that was never resolved, as a
// failed render). Use the item's payload only while the receipt holds the check-out.
class MC_API MC_ScCheckout : private boost::noncopyable {
public:
  // A receipt that holds nothing yet.
  MC_ScCheckout() = default;
  // Checks out a given item with these flags, as Checkout does.
  MC_ScCheckout(MC_StuffPtr const& stuff, int flags);
  // Checks the held item in with the flags of SetCheckinFlags, then resolves a pending item
  // this receipt created and nobody resolved, as a failed render.
  virtual ~MC_ScCheckout();

  // Checks out a given item; 0 or 1. A held check-out is checked in first.
  int Checkout(MC_StuffPtr const& stuff, int flags);
  // Find-and-checkout in the global sort directory; an MC_CheckoutResult.
  int FindAndCheckout(MC_StuffPtr const& key, int flags);
  // Adds the item to the bag and sort directory and checks it out, under one hold of the
  // module lock: other threads only ever see it checked out.
  int AddToBagAndSortDirAndCheckout(MC_StuffPtr const& stuff, boost::shared_ptr<MC_Bag> const& bag,
                                    boost::posix_time::time_duration const& renderTime, int flags);
  // Checks in with the stored flags and a zero render time.
  void Checkin();
  // Checks in with these flags and render time (the stored flags are not used).
  void Checkin(int flags, boost::posix_time::time_duration const& renderTime);
  // Loads the payload back from disk; on failure the check-out ends (see DidCheckout()).
  void EnsureInMemory();

  // The held item's payload is in memory (false without a check-out).
  bool IsInMemory() const;
  // The item has a disk cache file, now or when the last check-out found it.
  bool IsOnDisk() const;
  // The held item is still waiting for its render: this thread created it (see
  // DidCreateNewPending) or, with MC_CheckoutFlag_ACCEPT_PENDING, another thread renders it
  // (then GetStuff()->GetDataWaitIfPending() waits for it). False without a check-out.
  bool IsPendingRender() const;

  // Gives up the check-out without checking in; the caller now owns it.
  MC_StuffPtr Release();

  // The item checked out (null when no check-out was taken): its payload (GetData) is the
  // cached result, and a pending item this thread created is resolved through it
  // (SetStuffDataFromPendingRender).
  MC_Stuff* GetStuff() const { return stuff_.get(); }
  // The same item, with a reference of its own.
  MC_StuffPtr GetStuffPtr() const { return stuff_; }
  // The last check-out's result: an MC_CheckoutResult for FindAndCheckout, 0 or 1 for
  // Checkout; 0 once the check-out ended.
  int GetResult() const { return result_; }
  // The receipt holds a check-out (the result was not 0).
  bool DidCheckout() const { return result_ != 0; }
  // The last FindAndCheckout created a pending item, which this thread must render and
  // resolve.
  bool DidCreateNewPending() const { return result_ == MC_CheckoutResult_CREATED_NEW_PENDING; }
  // How the held check-out of the last FindAndCheckout was served (a later EnsureInMemory
  // that reads the payload back counts as a read-back); MC_Served_None without one, or for
  // a check-out of a given item.
  MC_CheckoutServed GetServed() const { return served_; }
  // The check-in flags (MC_CheckinFlag_...) the receipt's end and Checkin() use.
  int GetCheckinFlags() const { return checkin_flags_; }
  // Sets the check-in flags (MC_CheckinFlag_...) of the held check-out, for the receipt's
  // end and Checkin(). They go back to 0 (refresh the item's recency, nothing else) when a
  // check-out ends, so set them after the check-out is taken.
  void SetCheckinFlags(int flags) { checkin_flags_ = flags; }
  // Exchanges everything the two receipts hold (check-outs, results, flags and the duty to
  // resolve a pending item), so a check-out can move to another receipt.
  void Swap(MC_ScCheckout& other);

private:
  void EndHeldCheckout(int flags, boost::posix_time::time_duration const& renderTime);
  void ForgetCheckout();

  MC_StuffPtr stuff_;
  int result_ = 0;
  bool on_disk_ = false;
  MC_CheckoutServed served_ = MC_Served_None;
  int checkin_flags_ = 0;
  std::unique_ptr<MC_ScStuffSetter> stuff_setter_;
};
