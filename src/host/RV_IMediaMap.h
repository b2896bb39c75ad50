// The interface through which the host's media manager reaches the caches of the process.
//
// A cache lists its in-memory entries in a media map and tells the media manager
// (MediaManager.h) when an entry is added, used or removed. When memory runs short the
// manager picks entries by ID and asks the map that holds them to Flush them. The manager
// sees a map only through RV::IMediaMap, so that it needs nothing of the cache that
// implements it.
//
// Counting: a map is counted through AddRef/Release (or AddRefCount/ReleaseRefCount, which
// forward to them, so that voredod::InterfaceRef and boost::intrusive_ptr can hold it); the
// release that takes the count to 0 destroys the map. QueryMap takes no reference.
//
// Threads: the manager calls Flush and IsNonPurgeable on its own threads, never while it
// holds its own lock, because a map may be inside a notification to the manager while the
// map holds its own locks.
#pragma once

#include <cstdint>
#include <cstring>

#include "HostExport.h"
#include "RefCounted.h"

// A 16-byte interface or object identifier, in memory order.
struct CFUUIDBytes {
  uint8_t bytes[16];
};

inline bool operator==(CFUUIDBytes const& a, CFUUIDBytes const& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}
inline bool operator!=(CFUUIDBytes const& a, CFUUIDBytes const& b) {
  return !(a == b);
}
inline bool operator<(CFUUIDBytes const& a, CFUUIDBytes const& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
}

namespace voredod {
namespace classref {

// The counted base of interfaces handed between libraries.
class MCHOST_API Unknown : public RefCountedInterface {
public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;

  void AddRefCount() const final { const_cast<Unknown*>(this)->AddRef(); }
  void ReleaseRefCount() const final { const_cast<Unknown*>(this)->Release(); }

protected:
  ~Unknown() override = default;
};

} // namespace classref
} // namespace voredod

namespace RV {

// QueryMap's answer for an interface the object does not implement.
constexpr uint32_t kQueryMapNoInterface = 0xA00A0001u;

// The identifier of RV::IMediaMap.
constexpr CFUUIDBytes kIID_IMediaMap = {
    {30, 176, 106, 69, 206, 59, 65, 245, 191, 69, 65, 67, 241, 158, 218, 43}};

// A cache's side of the media manager: the entries it listed, which the manager may flush.
class MCHOST_API IMediaMap : public voredod::classref::Unknown {
public:
  // Stores the object, as the interface `iid` names, in *out and returns 0; for an
  // interface it does not implement stores null and returns kQueryMapNoInterface. Takes no
  // reference.
  virtual uint32_t QueryMap(CFUUIDBytes const& iid, void** out) = 0;
  // The object itself as its base interface (no reference taken).
  virtual voredod::classref::Unknown* GetUnknown() = 0;
  // Drops entry `id` and gives its memory back. No removal notification follows: the
  // manager asked for it.
  virtual void Flush(unsigned long id) = 0;
  // The ID the manager handed out when the map was built.
  virtual CFUUIDBytes GetUniqueID() const = 0;
  // True while entry `id` exists and its holder has asked the manager to leave it alone.
  virtual bool IsNonPurgeable(unsigned long id) = 0;
  // A counted reference to GetUnknown().
  virtual operator voredod::InterfaceRef<voredod::classref::Unknown>() = 0;

protected:
  ~IMediaMap() override = default;
};

// A counted reference to a media map.
using IMediaMapRef = voredod::InterfaceRef<IMediaMap>;

} // namespace RV
