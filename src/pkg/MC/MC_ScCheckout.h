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
  explicit MC_ScStuffSetter(MC_StuffPtr stuff) : stuff_(std::move(stuff)) {}
  ~MC_ScStuffSetter();

private:
  MC_StuffPtr stuff_;
};

class MC_API MC_ScCheckout : private boost::noncopyable {
public:
  MC_ScCheckout() = default;
  MC_ScCheckout(MC_StuffPtr const& stuff, int flags);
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

  bool IsInMemory() const;
  bool IsOnDisk() const;
  bool IsPendingRender() const;

  // Gives up the check-out without checking in; the caller now owns it.
  MC_StuffPtr Release();

  MC_Stuff* GetStuff() const { return stuff_.get(); }
  MC_StuffPtr GetStuffPtr() const { return stuff_; }
  int GetResult() const { return result_; }
  bool DidCheckout() const { return result_ != 0; }
  bool DidCreateNewPending() const { return result_ == MC_CheckoutResult_CREATED_NEW_PENDING; }
  // How the held check-out of the last FindAndCheckout was served (a later EnsureInMemory
  // that reads the payload back counts as a read-back); MC_Served_None without one, or for
  // a check-out of a given item.
  MC_CheckoutServed GetServed() const { return served_; }
  int GetCheckinFlags() const { return checkin_flags_; }
  void SetCheckinFlags(int flags) { checkin_flags_ = flags; }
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
