// MC_StuffData: the payload of a cached item.
//
// The host subclasses it once per kind of rendered result (frame, layer, buffer). The cache
// never looks inside a payload: every decision that depends on the content goes through the
// virtual operations below. A payload serves in two roles: as the data of an item, and as a
// description of a request (the payload of a key item passed to a search).
//
// Matching is always asked of the candidate: candidate->IdenticalRequest(searchKey) and
// candidate->CanSatisfyRequest(searchKey). The search key may be of another subclass or
// null; check the type first and answer false for a foreign or null key.
//
// Threads: payload operations are called from render threads, the main thread and the disk
// cache's executor, several with the module lock held (the matching tests, IsInMemory in a
// check-out). A subclass makes IsInMemory, PurgeIfPossible, GetApproximateMemorySize and
// the matching tests safe to call concurrently with each other and with Read/Write of the
// same payload, and never waits for another thread that may need the module lock.
//
// Factories: each subclass registers one factory under its matchname before the disk cache
// folder is first scanned, so that payloads can be rebuilt from disk cache files. The
// registry has no lock: register during start-up, before any scan can run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>

#include <MC/host/RefCounted.h>

#include "MC_Export.h"

namespace voredod {
class OByteStream;
class IByteStream;
} // namespace voredod

// A payload: the host's own object around one rendered result, subclassed once per kind of
// result. Each instance is the data of a cached item and the description of a request (the
// payload of a search key); the cache never looks inside it.
class MC_API MC_StuffData : public voredod::RefCountedObject, private boost::noncopyable {
public:
  // The bytes that describe a request: GetHeader fills them, they go into the disk cache
  // file's name, and the factory rebuilds the request from them.
  using Header = std::vector<unsigned char>;
  // Rebuilds an empty payload for the request a header describes (RegisterFactory).
  using Factory = boost::function<boost::intrusive_ptr<MC_StuffData>(Header const&)>;
  using FactoryMap = std::map<std::u16string, Factory>;

  MC_StuffData() = default;
  ~MC_StuffData() override = default;

  // True when this payload is the result of exactly the request `other` describes.
  virtual bool IdenticalRequest(MC_StuffData const* other) const;
  // True when this payload can serve the request `other` describes, identical or not.
  virtual bool CanSatisfyRequest(MC_StuffData const* other) const;
  // Bytes this payload holds in memory.
  virtual uint32_t GetApproximateMemorySize() const = 0;
  // Frees the in-memory data if possible; true when something was freed.
  virtual bool PurgeIfPossible() = 0;
  // True while the payload holds its data in memory.
  virtual bool IsInMemory() const = 0;
  // Whether this payload may be written to the disk cache (the base answers false).
  virtual bool CanDiskCache() const;
  // The ASCII name the subclass registered its factory under (no "."); null by default.
  virtual char const* GetSubclassMatchname() const;
  // Fills `header` (given empty) with what the factory needs to rebuild this request.
  virtual void GetHeader(Header& header) const;
  // Writes the data; Read reads back exactly what Write wrote.
  virtual void Write(voredod::OByteStream& out) const;
  // Reads back what Write wrote; throws an int32_t code when the data fails its check (the
  // cache then deletes the file and the request is rendered again).
  virtual void Read(voredod::IByteStream& in);
  // Notification after the item's disk cache file was deleted.
  virtual void YourDiskCacheFileWasDeleted() const;

  // State for the subclass, which answers CanDiskCache(); the module never reads it.
  void SetNoDiskCache() { no_disk_cache_ = true; }
  // True once SetNoDiskCache was called.
  bool GetNoDiskCache() const { return no_disk_cache_; }

  // Registry of payload factories by matchname. A second registration under the same name
  // replaces the first.
  static void RegisterFactory(char const* matchname, Factory const& factory);
  // Null when no factory is registered under `matchname` (or the registry is gone).
  static boost::intrusive_ptr<MC_StuffData> CreateSubclass(char const* matchname,
                                                           Header const& header);
  // Frees the registry; a later RegisterFactory starts a new one.
  static void Death();

  static FactoryMap* S_factory_funcsP;

private:
  bool no_disk_cache_ = false;
};

// A counted reference to a payload.
using MC_StuffDataPtr = boost::intrusive_ptr<MC_StuffData>;
