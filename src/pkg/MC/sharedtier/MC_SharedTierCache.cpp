// The cache's two calls into the shared tier: filling a pending item from it on a miss,
// and publishing a finished disk cache file. See MC_SharedTier.h.
#include <algorithm>
#include <chrono>
#include <exception>

#include <ByteStreams.h>

#include "MC_Bag.h"
#include "MC_DiskCacheFormat.h"
#include "MC_DiskCacheStore.h"
#include "MC_Module.h"
#include "MC_ModuleLock.h"
#include "MC_ModulePrivate.h"
#include "MC_SharedTier.h"
#include "MC_StatisticsPrivate.h"

// The one operation of the tier that needs an item's private side: resolving a pending
// item with a payload that was fetched, not rendered.
class MCp_SharedTier {
public:
  static void Resolve(MC_StuffPtr const& stuff, MC_StuffDataPtr data) {
    stuff->ResolvePending(std::move(data), boost::posix_time::time_duration(), false);
  }
};

namespace {

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a fill needs of the pending item: its request, its file name and the bag.
struct FillRequest {
  MC_StuffDataPtr request;
  boost::shared_ptr<MC_Bag> bag;
  char const* matchname = nullptr;
  MCp_DiskCacheName fields;
  std::u16string name;
};

// False when the item's request is not one the disk cache (and so the tier) would hold.
bool DescribeRequest(MC_StuffPtr const& pending, FillRequest* r) {
  {
    MCp_ScLock lock;
    r->request = pending->GetFindKeyData(lock);
  }
  r->bag = MC_GlobalBag();
  if (!r->request || !r->bag || !r->bag->IsDiskCacheEnabled() || pending->GetGuid().IsNull() ||
      !r->request->CanDiskCache())
    return false;
  r->matchname = r->request->GetSubclassMatchname();
  if (!r->matchname || !*r->matchname)
    return false;
  r->fields.guid = pending->GetGuid();
  r->fields.matchname = r->matchname;
  r->fields.version = r->bag->GetAppVersion();
  r->request->GetHeader(r->fields.header);
  r->name = r->fields.Format();
  return true;
}

// A payload built by its factory from the request's header and read from the fetched
// content; null when it cannot be.
MC_StuffDataPtr ReadPayload(FillRequest const& r, MCp_FetchedValue const& value) {
  MC_StuffDataPtr data = MC_StuffData::CreateSubclass(r.matchname, r.fields.header);
  try {
    if (data) {
      voredod::IMemoryByteStream in(value.content, value.length);
      data->Read(in);
    }
  } catch (...) {
    data.reset();
  }
  if (data && !data->IsInMemory())
    data.reset();
  return data;
}

bool TryFill(MC_StuffPtr const& pending) {
  FillRequest r;
  if (!DescribeRequest(pending, &r))
    return false;
  int64_t const t0 = NowMicros();
  int64_t const limit = r.bag->GetDiskCacheSizeLimit();
  MCp_FetchedValue value;
  MCp_FetchOutcome const outcome = MCp_SharedTierFetch(
      MCp_SharedTierKey(r.name), static_cast<uint64_t>(std::max<int64_t>(limit, 0)), &value);
  MC_StuffDataPtr data;
  if (outcome == MCp_FetchOutcome::kHit) {
    data = ReadPayload(r, value);
    if (!data)
      MCp_Add(MCp_Stats().shared_rejected);
  }
  if (outcome != MCp_FetchOutcome::kOff) {
    auto const waited = static_cast<uint64_t>(NowMicros() - t0);
    MCp_Add(MCp_Stats().shared_micros, waited);
    MCp_NoteSharedWait(waited);
  }
  if (!data) {
    if (outcome == MCp_FetchOutcome::kMiss)
      MCp_Add(MCp_Stats().shared_misses);
    return false;
  }
  MCp_StoreFileDurably(pending, r.bag, r.name, value.content, value.length);
  MCp_SharedTier::Resolve(pending, data);
  MCp_Add(MCp_Stats().shared_hits);
  MCp_Add(MCp_Stats().shared_fetched_bytes, value.length);
  return true;
}

void PublishFile(voredod::File const& file) {
  try {
    uint64_t const size = file.Size();
    if (size > kMCp_SharedLargestValue)
      return; // no machine would take it
    std::unique_ptr<unsigned char[]> value(new unsigned char[kMCp_EnvelopeHeaderSize + size]);
    {
      voredod::IPlatformByteStream in(file, voredod::kStreamFlag_Sequential);
      in.Read(value.get() + kMCp_EnvelopeHeaderSize, size);
    }
    std::string const key = MCp_SharedTierKey(file.GetName());
    MCp_EncodeEnvelopeHeader(value.get(), key, value.get() + kMCp_EnvelopeHeaderSize, size);
    MCp_SharedTierPublishEnvelope(key, value.get(), kMCp_EnvelopeHeaderSize + size);
  } catch (...) {
    // The file went meanwhile (evicted, purged), or there is no memory for it: there is
    // nothing to share.
  }
}

} // namespace

bool MCp_SharedTierTryFill(MC_StuffPtr const& pending) noexcept {
  if (!MCp_SharedTierIsOn() || !pending || !pending->IsPendingRender())
    return false;
  // The tier's boundary: nothing it meets (no memory for a value, a payload's factory that
  // throws) leaves the lookup; the item stays pending and the caller renders.
  try {
    return TryFill(pending);
  } catch (std::exception const&) {
    return false;
  } catch (...) {
    return false;
  }
}

void MCp_SharedTierPublishLater(voredod::File const& file) {
  if (!MCp_SharedTierIsOn() || MCp_SharedTierIsReadOnly())
    return;
  if (voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor())
    exec->Post([file] { PublishFile(file); }, 0);
}
