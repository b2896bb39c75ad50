// Intrusive reference counting for host and cache objects.
//
// RefCountedInterface is the abstract counted interface; RefCountedObject implements it
// with a 32-bit atomic count and deletes itself when the count reaches zero. Objects are
// held through boost::intrusive_ptr (the two free functions below), or, for interfaces
// handed across library boundaries, through InterfaceRef.
//
// Thread safety: AddRefCount/ReleaseRefCount may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "HostExport.h"

namespace voredod {

// The abstract counted interface.
class MCHOST_API RefCountedInterface {
public:
  virtual void AddRefCount() const = 0;     // one reference more
  virtual void ReleaseRefCount() const = 0; // one reference less

protected:
  virtual ~RefCountedInterface() = default;
};

// A counted object: a 32-bit atomic count, and it deletes itself when the count reaches 0.
// Held through boost::intrusive_ptr.
class MCHOST_API RefCountedObject : public virtual RefCountedInterface {
public:
  RefCountedObject() = default;
  RefCountedObject(RefCountedObject const&) = delete;
  RefCountedObject& operator=(RefCountedObject const&) = delete;

  void AddRefCount() const override { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void ReleaseRefCount() const override {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
  // The current count; only meaningful while no other thread changes it.
  int32_t GetRefCount() const { return ref_count_.load(std::memory_order_relaxed); }

protected:
  ~RefCountedObject() override = default;

private:
  mutable std::atomic<int32_t> ref_count_{0};
};

// boost::intrusive_ptr's reference counting for every counted object.
inline void intrusive_ptr_add_ref(RefCountedInterface const* p) {
  p->AddRefCount();
}
inline void intrusive_ptr_release(RefCountedInterface const* p) {
  p->ReleaseRefCount();
}

// Thrown when an empty InterfaceRef is used.
class MCHOST_API NullInterfaceException : public std::logic_error {
public:
  NullInterfaceException() : std::logic_error("use of an empty interface reference") {}
};

// A counted reference to an interface; dereferencing an empty one throws.
template <class T>
class InterfaceRef {
public:
  InterfaceRef() = default;
  explicit InterfaceRef(T* p) : p_(p) {
    if (p_)
      p_->AddRefCount();
  }
  InterfaceRef(InterfaceRef const& o) : InterfaceRef(o.p_) {}
  InterfaceRef(InterfaceRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  InterfaceRef& operator=(InterfaceRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~InterfaceRef() {
    if (p_)
      p_->ReleaseRefCount();
  }
  T* operator->() const { return &Deref(); }
  T& operator*() const { return Deref(); }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

private:
  T& Deref() const {
    if (!p_)
      throw NullInterfaceException();
    return *p_;
  }
  T* p_ = nullptr;
};

} // namespace voredod
