// The cache's two calls into the shared tier: filling a pending item from it on a miss,
// and publishing a finished disk cache file. See MC_SharedTier.h.
#include <algorithm>
#include <chrono>
#include <exception>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ByteStreams.h>

#include "MC_ItemDoor.h"
#include "MC_Module.h"
#include "MC_ModuleLock.h"
#include "MC_ModulePrivate.h"
#include "MC_ScCheckout.h"
#include "MC_SharedTier.h"
#include "MC_SharedTierItemNote.h"
#include "MC_StatisticsPrivate.h"
#include "MC_Tiers.h"

namespace {

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a fill needs of the pending item: its request and its file name.
struct FillRequest {
  MC_StuffDataPtr request;
  char const* matchname = nullptr;
  MC_StuffData::Header header;
  std::u16string name;
};

// False when the item's request is not one the disk cache (and so the tier) would hold.
bool DescribeRequest(MC_StuffPtr const& pending, FillRequest* r) {
  {
    MCp_ScLock lock;
    r->request = pending->GetFindKeyData(lock);
  }
  if (!r->request || !MCp_Disk().TakesFiles() || pending->GetGuid().IsNull() ||
      !r->request->CanDiskCache())
    return false;
  r->matchname = r->request->GetSubclassMatchname();
  if (!r->matchname || !*r->matchname)
    return false;
  r->name = MCp_Disk().FileNameOf(pending->GetGuid(), *r->request);
  r->request->GetHeader(r->header);
  return true;
}

// A payload built by its factory from the request's header and read from the fetched
// content; null when it cannot be.
MC_StuffDataPtr ReadPayload(FillRequest const& r, MCp_FetchedValue const& value) {
  MC_StuffDataPtr data = MC_StuffData::CreateSubclass(r.matchname, r.header);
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

// One lookup: the value, its payload and the time the thread spent on it.
struct Lookup {
  MCp_FetchOutcome outcome = MCp_FetchOutcome::kOff;
  MCp_FetchedValue value;
  MC_StuffDataPtr data;
};

Lookup Fetch(FillRequest const& r, std::string const& key) {
  Lookup l;
  int64_t const limit = MCp_Disk().SizeLimit();
  l.outcome =
      MCp_SharedTierFetch(key, static_cast<uint64_t>(std::max<int64_t>(limit, 0)), &l.value);
  if (l.outcome == MCp_FetchOutcome::kHit) {
    l.data = ReadPayload(r, l.value);
    if (!l.data) {
      MCp_Add(MCp_Stats().shared_rejected);
      MCp_SharedTierNoteRefused(key, l.value);
    }
  }
  return l;
}

// No value to use: none there, or one refused that the render will replace. (A value refused
// only for its size may serve other machines; it is not waited for, nor claimed.)
bool Missing(Lookup const& l, std::string const& key) {
  return l.outcome == MCp_FetchOutcome::kMiss ||
         (!l.data &&
          (l.outcome == MCp_FetchOutcome::kHit || l.outcome == MCp_FetchOutcome::kRejected) &&
          MCp_SharedTierReplaces(key));
}

void NoteWait(int64_t since) {
  auto const waited = static_cast<uint64_t>(NowMicros() - since);
  MCp_Add(MCp_Stats().shared_micros, waited);
  MCp_NoteSharedWait(waited);
}

MCp_ClaimOutcome ClaimAfterMiss(MC_StuffPtr const& pending, std::string const& key);

// How long a wait for another machine's render may still go on: the claim time from its
// start, every round trip included, on the steady clock (no clock a test steers can stretch
// it); at that deadline, as long again as the other's claim still stands (its render renews
// it), and never more than the longest claim time in all.
class WaitBudget {
public:
  explicit WaitBudget(long claimMs)
      : deadline_us_(NowMicros() + claimMs * 1000),
        limit_us_(NowMicros() + kMCp_SharedLongestClaimMs * 1000) {}
  // The milliseconds left, at least 1; 0 when the wait is over.
  long LeftMs(std::string const& key) {
    if (NowMicros() >= deadline_us_) {
      long const standing = MCp_SharedTierClaimLeftMs(key);
      deadline_us_ = std::min(NowMicros() + int64_t{standing} * 1000, limit_us_);
    }
    int64_t const left = deadline_us_ - NowMicros();
    return left <= 0 ? 0 : static_cast<long>(std::max<int64_t>(left / 1000, 1));
  }

private:
  int64_t deadline_us_;
  int64_t const limit_us_;
};

// Another machine renders the frame: polls for its value while the claim stands, within the
// budget above. Ends with the value, or with the claim this machine took over when the
// other's ended without one (then it renders), or with nothing after a failure.
Lookup AwaitOtherMachine(FillRequest const& r, MC_StuffPtr const& pending, std::string const& key,
                         long claimMs) {
  MCp_Add(MCp_Stats().shared_claim_waits);
  int64_t const t0 = NowMicros();
  WaitBudget budget(claimMs);
  Lookup l;
  long pauseMs = 1;
  for (long left = budget.LeftMs(key); left > 0 && MCp_SharedTierIsOn();
       left = budget.LeftMs(key)) {
    pauseMs = std::min({pauseMs * 2, 50L, left});
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    l = Fetch(r, key);
    if (!Missing(l, key))
      break;
    MCp_ClaimOutcome const claim = ClaimAfterMiss(pending, key);
    if (claim == MCp_ClaimOutcome::kClaimed) {
      l = Fetch(r, key); // the claim expired just as its value came: look once more
      break;
    }
    if (claim != MCp_ClaimOutcome::kTaken)
      break;
  }
  MCp_Add(MCp_Stats().shared_claim_wait_micros, static_cast<uint64_t>(NowMicros() - t0));
  if (l.data)
    MCp_Add(MCp_Stats().shared_claim_wait_hits);
  return l;
}

// A miss: this machine claims the frame to render it, unless another machine holds the
// claim (then this one waits for it).
MCp_ClaimOutcome ClaimAfterMiss(MC_StuffPtr const& pending, std::string const& key) {
  MCp_ClaimOutcome const claim = MCp_SharedTierClaim(key, MCp_SharedTierClaimMs());
  if (claim == MCp_ClaimOutcome::kClaimed) {
    MCp_Add(MCp_Stats().shared_claims);
    if (!MCp_SharedTierItemNote::HoldClaim(*pending, key))
      MCp_SharedTierReleaseClaim(key);
  }
  return claim;
}

bool TryFill(MC_StuffPtr const& pending, bool* waited) {
  FillRequest r;
  if (!DescribeRequest(pending, &r))
    return false;
  std::string const key = MCp_SharedTierKey(r.name);
  int64_t const t0 = NowMicros();
  Lookup l = Fetch(r, key);
  MCp_ClaimOutcome claim = MCp_ClaimOutcome::kNone;
  if (l.outcome == MCp_FetchOutcome::kMiss)
    MCp_Add(MCp_Stats().shared_misses);
  if (Missing(l, key))
    claim = ClaimAfterMiss(pending, key);
  if (l.outcome != MCp_FetchOutcome::kOff)
    NoteWait(t0); // the tier's own time; a wait for another machine's render is counted apart
  // A thread that holds the module lock (a caller further up took it) renders rather than
  // wait: every other thread of the process would wait with it.
  if (claim == MCp_ClaimOutcome::kTaken && !S_mutex.HeldByThisThread()) {
    l = AwaitOtherMachine(r, pending, key, MCp_SharedTierClaimMs());
    *waited = true;
  }
  if (!l.data) {
    bool const unavailable =
        l.outcome == MCp_FetchOutcome::kOff || l.outcome == MCp_FetchOutcome::kFault;
    MCp_SharedTierNoteRender(key, unavailable);
    return false;
  }
  MCp_Disk().StoreFileDurably(pending, r.name, l.value.content, l.value.length);
  MCp_ItemDoor::ResolveFetched(*pending, l.data);
  MCp_Add(MCp_Stats().shared_hits);
  MCp_Add(MCp_Stats().shared_fetched_bytes, l.value.length);
  return true;
}

// The envelope's bytes kept in front of the content, filled in once the content is known.
// The key when the server holds a value of it afterwards; else empty.
std::string SendEnvelope(std::string const& key, std::vector<unsigned char>& value) {
  size_t const size = value.size() - kMCp_EnvelopeHeaderSize;
  MCp_EncodeEnvelopeHeader(value.data(), key, value.data() + kMCp_EnvelopeHeaderSize, size);
  bool present = false;
  MCp_SharedTierPublishEnvelope(key, value.data(), value.size(), &present);
  return present ? key : std::string();
}

// The file's key when the server holds its value afterwards; else empty.
std::string PublishFile(voredod::File const& file) {
  try {
    uint64_t const size = file.Size();
    if (size > kMCp_SharedLargestValue)
      return std::string(); // no machine would take it
    std::vector<unsigned char> value(kMCp_EnvelopeHeaderSize + size);
    {
      voredod::IPlatformByteStream in(file, voredod::kStreamFlag_Sequential);
      in.Read(value.data() + kMCp_EnvelopeHeaderSize, size);
    }
    return SendEnvelope(MCp_SharedTierKey(file.GetName()), value);
  } catch (...) {
    // The file went meanwhile (evicted, purged), or there is no memory for it: there is
    // nothing to share.
    return std::string();
  }
}

// The disk cache file name the writer gives the payload (its own header, which may differ
// from the request's).
std::u16string FileNameOf(MC_Stuff const& stuff, MC_StuffData const& data) {
  return MCp_Disk().FileNameOf(stuff.GetGuid(), data);
}

// The payload's bytes as its file would hold them, after room for the envelope, and their
// key; false when it has none to give (no memory for the copy, a payload that cannot write
// itself).
bool CopyContent(MC_Stuff const& stuff, std::vector<unsigned char>* value, std::string* key) {
  try {
    MC_StuffDataPtr const data = stuff.GetDataPtr();
    if (!data || !data->IsInMemory())
      return false;
    voredod::OMemoryByteStream out;
    unsigned char const room[kMCp_EnvelopeHeaderSize] = {};
    out.Write(room, sizeof room);
    data->Write(out);
    *value = out.TakeBytes();
    *key = MCp_SharedTierKey(FileNameOf(stuff, *data));
    return value->size() - kMCp_EnvelopeHeaderSize <= kMCp_SharedLargestValue;
  } catch (...) {
    return false;
  }
}

// Publishes the render from memory, read under a read-only check-out (as the writer reads
// it) so that no writeable check-out changes it meanwhile. Empty when the payload is not in
// memory any more, or is checked out writeable; else the key whose value the server holds
// (empty when it holds none).
std::optional<std::string> PublishFromMemory(MC_StuffPtr const& stuff) {
  std::vector<unsigned char> value;
  std::string key;
  {
    MC_ScCheckout receipt;
    try {
      MCp_ScLock lock;
      receipt.Checkout(stuff, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_MUST_BE_IN_MEMORY);
    } catch (...) {
      return std::nullopt;
    }
    bool const copied = CopyContent(*stuff, &value, &key);
    MCp_ScLock lock;
    if (receipt.DidCheckout())
      receipt.Checkin(MC_CheckinFlag_NO_TOUCH, boost::posix_time::time_duration());
    if (!copied)
      return std::nullopt;
  }
  return SendEnvelope(key, value);
}

// Ends a render's claim once its fate is known. A claim whose value is on the server
// (`presentKey`, the key the render was published under) is left to expire: a machine that
// missed the value a moment before finds the claim still there and waits, finding the value
// at its next look, where a deleted claim would let it claim the frame and render it again.
// It is no longer renewed: renewed, it would outlive its value once the server evicts it.
// A claim without a value is deleted at once, so nobody waits for it; so is the claim of a
// request that the render satisfies under another key (a payload whose header differs from
// the request's): the machines waiting for the request's key would wait in vain.
void EndClaim(std::string const& claimKey, std::string const& presentKey) {
  if (claimKey.empty())
    return;
  if (claimKey == presentKey)
    MCp_SharedTierLeaveClaim(claimKey);
  else
    MCp_SharedTierReleaseClaim(claimKey);
}

void AfterRender(MC_StuffPtr const& stuff, std::string const& claimKey) {
  EndClaim(claimKey, std::string());
  if (!stuff || !MCp_SharedTierItemNote::TakePublication(*stuff))
    return; // the writer took the publication, and the claim with it
  if (std::optional<std::string> const present = PublishFromMemory(stuff)) {
    EndClaim(MCp_SharedTierItemNote::TakeClaim(*stuff), *present);
    return;
  }
  // Its memory went first, or another thread holds it writeable: the writer publishes the
  // file. It may have written it already and found the publication taken; then the file is
  // published here.
  MCp_SharedTierItemNote::GiveBackPublication(*stuff);
  if (stuff->IsOnDisk() && MCp_SharedTierItemNote::TakePublication(*stuff)) {
    std::string const present = PublishFile(stuff->GetDiskCacheFile());
    EndClaim(MCp_SharedTierItemNote::TakeClaim(*stuff), present);
    return;
  }
  // No value is on its way now (another thread holds the item writeable, or its write is yet
  // to come): the claim ends, so that no machine waits for it.
  EndClaim(MCp_SharedTierItemNote::TakeClaim(*stuff), std::string());
}

} // namespace

bool MCp_SharedTierTryFill(MC_StuffPtr const& pending, bool* waited) noexcept {
  bool unused = false;
  bool& waitedForOther = waited ? *waited : unused;
  waitedForOther = false;
  if (!MCp_SharedTierIsOn() || !pending || !pending->IsPendingRender())
    return false;
  // The tier's boundary: nothing it meets (no memory for a value, a payload's factory that
  // throws) leaves the lookup; the item stays pending and the caller renders.
  try {
    return TryFill(pending, &waitedForOther);
  } catch (std::exception const&) {
    return false;
  } catch (...) {
    return false;
  }
}

bool MCp_SharedTierPublishes() {
  return MCp_SharedTierIsOn() && !MCp_SharedTierIsReadOnly();
}

void MCp_SharedTierRenderDone(MC_StuffPtr const& stuff, std::string claimKey) {
  MCp_PostSharedTierWork([stuff, claimKey] { AfterRender(stuff, claimKey); });
}

void MCp_SharedTierPublishLater(voredod::File const& file, std::string claimKey) {
  if (!MCp_SharedTierPublishes()) {
    EndClaim(claimKey, std::string());
    return;
  }
  MCp_PostSharedTierWork([file, claimKey] { EndClaim(claimKey, PublishFile(file)); });
}
