// The shared tier: the server's connection pool with its back-off, fetch, publish and
// render claims. See MC_SharedTier.h.
#include "MC_SharedTier.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <hiredis.h>

#include <AppServices.h>
#include <Diagnostics.h>
#include <Executors.h>
#include <Strings.h>
#include <Time.h>

#include "MC_SharedTierShards.h"
#include "MC_StatisticsPrivate.h"

namespace {

constexpr size_t kMaxIdleConnections = 4;
// A reply's framing around a bulk value: "$<up to 20 digits>\r\n" and "\r\n".
constexpr uint64_t kBulkFraming = 32;

// The back-off runs on the host's millisecond clock, which tests can steer.
uint64_t NowMs() {
  uint64_t ms = 0;
  U_MillisecondsSinceBoot(&ms);
  return ms;
}

void Log(std::string const& message) {
  RLOG_Log(0, "MC", "SharedTier", message.c_str());
}

using ConnectionPtr = std::unique_ptr<MCp_SharedConnection>;

// One server: its address, its pool of idle connections and its back-off. A new setting
// makes new ones, so whatever is still under way with a former server lands on that one.
// With a list of servers each has its own pool and back-off: one that is down costs only
// the keys it holds.
struct Server {
  Server(MCp_SharedServerAddress a, int timeoutMs) : address(std::move(a)), timeout_ms(timeoutMs) {}

  MCp_SharedServerAddress const address;
  int const timeout_ms;
  std::mutex mutex;
  std::vector<ConnectionPtr> idle;           // guarded by mutex
  bool down = false;                         // guarded by mutex: an outage is under way
  int backoff_ms = 0;                        // guarded by mutex
  uint64_t retry_at_ms = 0;                  // guarded by mutex; on the host's millisecond clock
  std::atomic<bool> outage{false};           // mirrors `down` for a lock-free check
  std::atomic<bool> rejection_logged{false}; // one log line for refused values
  std::atomic<bool> write_refusal_logged{false}; // one log line for refused writes
  std::atomic<uint64_t> renders{0};              // misses of its keys this machine rendered
  std::atomic<uint64_t> renders_unavailable{0};  // those that found it unavailable
};
using ServerPtr = std::shared_ptr<Server>;

// The servers of one setting, fixed once made, with their seeds for picking a key's server.
struct Shards {
  std::vector<ServerPtr> servers;
  std::vector<uint64_t> seeds; // one per server
};
using ShardsPtr = std::shared_ptr<Shards const>;

// The tier's state. Allocated once and never freed: a publish job or a render thread may
// still reach it while the process's statics are destroyed.
struct Tier {
  std::mutex mutex;
  std::string url;                              // guarded by mutex
  int timeout_ms = kMCp_SharedDefaultTimeoutMs; // guarded by mutex
  bool read_only_setting = false;               // guarded by mutex
  ShardsPtr shards;                             // guarded by mutex; null when off
  std::atomic<bool> on{false};
  std::atomic<bool> read_only{false}; // this node fetches and never publishes
  // Publications and claim releases run here, not on the disk executor, whose jobs wait
  // behind foreground reads: another machine may be waiting for the value. Made when the
  // tier is first switched on; lives as long as the tier.
  voredod::AsyncExecutorPtr publisher; // guarded by mutex
};

Tier& TheTier() {
  static Tier* tier = new Tier;
  return *tier;
}

// The server of the current setting that holds `key`; null when the tier is off.
ServerPtr ServerFor(std::string_view key) {
  ShardsPtr shards;
  {
    Tier& t = TheTier();
    std::lock_guard<std::mutex> lock(t.mutex);
    shards = t.shards;
  }
  if (!shards)
    return nullptr;
  size_t const n = shards->servers.size();
  return shards->servers[n == 1 ? 0 : MCp_PickShard(key, shards->seeds.data(), n)];
}

ShardsPtr MakeShards(std::vector<MCp_SharedServerAddress> const& addresses, int timeoutMs) {
  auto shards = std::make_shared<Shards>();
  for (MCp_SharedServerAddress const& a : addresses) {
    shards->servers.push_back(std::make_shared<Server>(a, timeoutMs));
    shards->seeds.push_back(MCp_ShardSeed(a.Identity()));
  }
  return shards;
}

// A failure of the server or of the way to it. The failure that ends a healthy period
// starts the outage and its first pause; a failed probe after a pause doubles it. Other
// failures of the same outage (threads that were already talking to the server when it
// went) change nothing: one outage, one doubling per pause.
void NoteFault(Server& s, bool probe, std::string const& what) {
  MCp_Add(MCp_Stats().shared_errors);
  std::vector<ConnectionPtr> stale;
  std::lock_guard<std::mutex> lock(s.mutex);
  stale.swap(s.idle); // the pooled connections went the same way
  if (!s.down) {
    MCp_NoteSharedOutage();
    s.down = true;
    s.outage = true;
    s.backoff_ms = kMCp_SharedFirstBackoffMs;
    s.retry_at_ms = NowMs() + static_cast<uint64_t>(s.backoff_ms);
    Log("Shared cache server " + s.address.Redacted() + " unavailable (" + what +
        "); working without it");
  } else if (probe) {
    s.backoff_ms = std::min(s.backoff_ms * 2, kMCp_SharedLongestBackoffMs);
    s.retry_at_ms = NowMs() + static_cast<uint64_t>(s.backoff_ms);
  }
}

void NoteSuccess(Server& s) {
  if (!s.outage.load(std::memory_order_relaxed))
    return;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.down = false;
  s.outage = false;
  s.backoff_ms = 0;
}

void NoteRejection(Server& s, char const* why) {
  MCp_Add(MCp_Stats().shared_rejected);
  if (!s.rejection_logged.exchange(true))
    Log(std::string("Shared cache value refused (") + why + "); rendering instead");
}

// A connection to the server of a key for one operation. Given back to the pool only when
// the operation marked it good; a connection left in an unknown state (a timeout, a reply
// abandoned half read) is closed.
class Lease {
public:
  explicit Lease(std::string_view key) : server_(ServerFor(key)) {
    if (!server_)
      return;
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      uint64_t const now = NowMs();
      if (server_->down && now < server_->retry_at_ms)
        return;
      probe_ = server_->down;
      if (probe_) // this thread probes; the others go on without the tier meanwhile
        server_->retry_at_ms = now + static_cast<uint64_t>(server_->backoff_ms);
      if (!server_->idle.empty()) {
        connection_ = std::move(server_->idle.back());
        server_->idle.pop_back();
        pooled_ = true;
        return;
      }
    }
    Open();
  }
  ~Lease() {
    if (!connection_ || !good_)
      return;
    std::lock_guard<std::mutex> lock(server_->mutex);
    if (server_->idle.size() < kMaxIdleConnections)
      server_->idle.push_back(std::move(connection_));
  }
  Lease(Lease const&) = delete;
  Lease& operator=(Lease const&) = delete;

  explicit operator bool() const { return connection_ != nullptr; }
  Server& server() const { return *server_; }

  // One command. A pooled connection that the server closed while it sat idle is retried
  // once on a fresh one: that is the server's idle timeout, not an outage.
  MCp_SharedReply Command(std::initializer_list<std::string_view> args, uint64_t largestReply) {
    MCp_SharedReply reply = connection_->Command(args, largestReply);
    if (!reply && pooled_ && connection_->ClosedBeforeReply()) {
      pooled_ = false;
      if (!Open())
        return nullptr;
      reply = connection_->Command(args, largestReply);
    }
    if (!reply)
      error_ = connection_->Error();
    return reply;
  }
  bool TooLarge() const { return connection_ && connection_->TooLarge(); }
  std::string const& Error() const { return error_; }

  void Good() {
    good_ = true;
    NoteSuccess(*server_);
  }
  // Once per operation: a retry that could not connect has noted its failure already.
  void Fault(std::string const& what) {
    if (!faulted_)
      NoteFault(*server_, probe_, what);
    faulted_ = true;
  }

private:
  bool Open() {
    connection_ = MCp_SharedConnection::Open(server_->address, server_->timeout_ms, &error_);
    if (!connection_)
      Fault(error_);
    return connection_ != nullptr;
  }

  ServerPtr const server_;
  ConnectionPtr connection_;
  std::string error_;
  bool pooled_ = false;
  bool probe_ = false;
  bool good_ = false;
  bool faulted_ = false;
};

std::string ErrorText(redisReply const& r) {
  return std::string(r.str, r.len);
}

// A reply that is neither of the two a command may give is the server's failure.
bool Unexpected(Lease& lease, MCp_SharedReply const& reply, int okType, int otherType) {
  if (reply && (reply->type == okType || reply->type == otherType))
    return false;
  lease.Fault(!reply                             ? lease.Error()
              : reply->type == REDIS_REPLY_ERROR ? "server error: " + ErrorText(*reply)
                                                 : "bad reply");
  return true;
}

void NoteRefusedWrite(Server& s, std::string const& error) {
  MCp_Add(MCp_Stats().shared_refused_writes);
  if (!s.write_refusal_logged.exchange(true))
    Log("Shared cache server " + s.address.Redacted() + " refuses writes (" + error +
        "); fetching goes on");
}

// What became of a write (a publication, a claim, a claim's end).
enum class WriteOutcome { kTaken, kRefused, kFailed };

// A server that answered a write with an error refused that write and is up: a read-only
// replica (READONLY), a full server under noeviction (OOM), one that cannot persist
// (MISCONF), an ACL user without the right to the command or the key (NOPERM), a proxy
// that does not pass the command. That is no outage: reads go on. Only no answer, or an
// answer no write gives, is the server's failure.
WriteOutcome CheckWrite(Lease& lease, MCp_SharedReply const& reply, int okType, int otherType) {
  if (reply && reply->type == REDIS_REPLY_ERROR) {
    lease.Good();
    NoteRefusedWrite(lease.server(), ErrorText(*reply));
    return WriteOutcome::kRefused;
  }
  if (Unexpected(lease, reply, okType, otherType))
    return WriteOutcome::kFailed;
  lease.Good();
  return WriteOutcome::kTaken;
}

MCp_FetchOutcome Rejected(Server& s, MCp_EnvelopeCheck check) {
  switch (check) {
  case MCp_EnvelopeCheck::kTooLarge:
    NoteRejection(s, "too large");
    break;
  case MCp_EnvelopeCheck::kOtherKey:
    NoteRejection(s, "stored under another key");
    break;
  default:
    NoteRejection(s, "damaged");
    break;
  }
  return MCp_FetchOutcome::kRejected;
}

} // namespace

// ---- Configuration ----------------------------------------------------------------------

int32_t MCp_ConfigureSharedTier(std::string const& url, long timeoutMs, bool readOnly) {
  std::vector<MCp_SharedServerAddress> addresses;
  if (!MCp_CheckSharedTierSetting(url, timeoutMs, &addresses))
    return kPREF_ErrBadValue;
  Tier& t = TheTier();
  ShardsPtr former; // their connections close outside the lock
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (url == t.url && timeoutMs == t.timeout_ms && readOnly == t.read_only_setting)
      return 0;
    t.url = url;
    t.timeout_ms = static_cast<int>(timeoutMs);
    t.read_only_setting = readOnly;
    t.read_only = readOnly;
    former = std::move(t.shards);
    if (!addresses.empty())
      t.shards = MakeShards(addresses, static_cast<int>(timeoutMs));
    if (!addresses.empty() && !t.publisher)
      t.publisher = voredod::CreateSubExecutor(voredod::CreateIOBoundExecutor(), 2);
    t.on = !addresses.empty();
  }
  std::string const timeout = "timeout " + std::to_string(timeoutMs) + " ms" +
                              (readOnly && !addresses.empty() ? "; read-only: fetches only" : "");
  Log(addresses.size() > 1
          ? "Shared cache servers: " + MCp_RedactedServerList(addresses) + " (" + timeout +
                "; each key on one of them)"
          : "Shared cache server: " + MCp_RedactedServerList(addresses) + " (" + timeout + ")");
  return 0;
}

void MCp_ShutdownSharedTier() {
  MCp_ConfigureSharedTier("");
  MCp_FlushSharedTierWork(); // what is still queued finds the tier off, and ends
}

void MCp_FlushSharedTierWork() {
  voredod::AsyncExecutorPtr publisher;
  {
    Tier& t = TheTier();
    std::lock_guard<std::mutex> lock(t.mutex);
    publisher = t.publisher;
  }
  if (publisher)
    publisher->Flush();
}

bool MCp_PostSharedTierWork(boost::function<void()> job) {
  voredod::AsyncExecutorPtr publisher;
  {
    Tier& t = TheTier();
    std::lock_guard<std::mutex> lock(t.mutex);
    publisher = t.publisher;
  }
  if (!publisher)
    return false;
  publisher->Post(std::move(job), 0);
  return true;
}

bool MCp_SharedTierIsOn() {
  return TheTier().on.load(std::memory_order_relaxed);
}

bool MCp_SharedTierIsReadOnly() {
  return TheTier().read_only.load(std::memory_order_relaxed);
}

// ---- Fetching and publishing ------------------------------------------------------------

MCp_FetchOutcome MCp_SharedTierFetch(std::string const& key, uint64_t largestContent,
                                     MCp_FetchedValue* out) {
  Lease lease(key);
  if (!lease)
    return MCp_FetchOutcome::kOff;
  uint64_t const largest = std::min(largestContent, kMCp_SharedLargestValue);
  MCp_SharedReply reply =
      lease.Command({"GET", key}, kMCp_EnvelopeHeaderSize + largest + kBulkFraming);
  if (!reply && lease.TooLarge()) // the connection, with the value unread, is closed
    return Rejected(lease.server(), MCp_EnvelopeCheck::kTooLarge);
  if (Unexpected(lease, reply, REDIS_REPLY_NIL, REDIS_REPLY_STRING))
    return MCp_FetchOutcome::kFault;
  lease.Good();
  if (reply->type == REDIS_REPLY_NIL)
    return MCp_FetchOutcome::kMiss;
  auto const* const value = reinterpret_cast<unsigned char const*>(reply->str);
  MCp_EnvelopeCheck const check =
      MCp_OpenEnvelope(value, reply->len, largest, key, &out->content, &out->length);
  if (check != MCp_EnvelopeCheck::kOk)
    return Rejected(lease.server(), check);
  out->reply = std::move(reply);
  return MCp_FetchOutcome::kHit;
}

// Sends a value that is already in its envelope; true when the server took it.
bool MCp_SharedTierPublishEnvelope(std::string const& key, unsigned char const* value,
                                   size_t length, bool* present) {
  bool unused = false;
  bool& there = present ? *present : unused;
  there = false;
  if (MCp_SharedTierIsReadOnly())
    return false;
  Lease lease(key);
  if (!lease)
    return false;
  MCp_SharedReply const reply = lease.Command(
      {"SET", key, std::string_view(reinterpret_cast<char const*>(value), length), "NX"},
      kMCp_SharedLargestStatusReply);
  if (CheckWrite(lease, reply, REDIS_REPLY_STATUS, REDIS_REPLY_NIL) != WriteOutcome::kTaken)
    return false;
  bool const stored = reply->type == REDIS_REPLY_STATUS;
  there = stored || reply->type == REDIS_REPLY_NIL; // NX: a value was there already
  if (stored) {
    MCp_Add(MCp_Stats().shared_published);
    MCp_Add(MCp_Stats().shared_published_bytes, length - kMCp_EnvelopeHeaderSize);
  }
  return stored;
}

bool MCp_SharedTierPublish(std::string const& key, unsigned char const* content, uint64_t length) {
  std::unique_ptr<unsigned char[]> value(new unsigned char[kMCp_EnvelopeHeaderSize + length]);
  MCp_EncodeEnvelopeHeader(value.get(), key, content, length);
  std::memcpy(value.get() + kMCp_EnvelopeHeaderSize, content, length);
  return MCp_SharedTierPublishEnvelope(key, value.get(), kMCp_EnvelopeHeaderSize + length);
}

// ---- Render claims -----------------------------------------------------------------------

namespace {

std::string ThisMachine() {
  char16_t name[256] = {};
  if (U_GetComputerName(sizeof name / sizeof name[0], name) != 0)
    return "?";
  return voredod::UTF16to8(name);
}

// A read-only node writes nothing: it only asks whether another machine holds the claim.
// A server that refuses the question (a user without the right to it) is up: no claim is
// known, and this machine renders.
MCp_ClaimOutcome ClaimStands(Lease& lease, std::string const& claim) {
  MCp_SharedReply const reply = lease.Command({"EXISTS", claim}, kMCp_SharedLargestStatusReply);
  bool const refused = reply && reply->type == REDIS_REPLY_ERROR;
  if (!refused && Unexpected(lease, reply, REDIS_REPLY_INTEGER, REDIS_REPLY_INTEGER))
    return MCp_ClaimOutcome::kFault;
  lease.Good();
  if (refused)
    return MCp_ClaimOutcome::kNone;
  return reply->integer > 0 ? MCp_ClaimOutcome::kTaken : MCp_ClaimOutcome::kNone;
}

} // namespace

MCp_ClaimOutcome MCp_SharedTierClaim(std::string const& key, long claimMs) {
  if (claimMs <= 0)
    return MCp_ClaimOutcome::kNone;
  Lease lease(key); // the claim lives on the value's server
  if (!lease)
    return MCp_ClaimOutcome::kNone;
  std::string const claim = MCp_SharedClaimKey(key);
  if (MCp_SharedTierIsReadOnly())
    return ClaimStands(lease, claim);
  static std::string const machine = ThisMachine();
  std::string const ms = std::to_string(claimMs);
  MCp_SharedReply const reply =
      lease.Command({"SET", claim, machine, "NX", "PX", ms}, kMCp_SharedLargestStatusReply);
  switch (CheckWrite(lease, reply, REDIS_REPLY_STATUS, REDIS_REPLY_NIL)) {
  case WriteOutcome::kRefused: // this machine may not claim: it waits on others' claims, as a
    return ClaimStands(lease, claim); // read-only node does
  case WriteOutcome::kFailed:
    return MCp_ClaimOutcome::kFault;
  case WriteOutcome::kTaken:
    break;
  }
  return reply->type == REDIS_REPLY_STATUS ? MCp_ClaimOutcome::kClaimed : MCp_ClaimOutcome::kTaken;
}

void MCp_SharedTierReleaseClaim(std::string const& key) {
  Lease lease(key);
  if (!lease)
    return;
  MCp_SharedReply const reply =
      lease.Command({"DEL", MCp_SharedClaimKey(key)}, kMCp_SharedLargestStatusReply);
  CheckWrite(lease, reply, REDIS_REPLY_INTEGER, REDIS_REPLY_INTEGER);
}

void MCp_SharedTierNoteRender(std::string const& key, bool unavailable) {
  if (ServerPtr const s = ServerFor(key)) {
    s->renders.fetch_add(1, std::memory_order_relaxed);
    if (unavailable)
      s->renders_unavailable.fetch_add(1, std::memory_order_relaxed);
  }
}

std::vector<MCp_SharedServerCounts> MCp_SharedTierServerCounts() {
  ShardsPtr shards;
  {
    Tier& t = TheTier();
    std::lock_guard<std::mutex> lock(t.mutex);
    shards = t.shards;
  }
  std::vector<MCp_SharedServerCounts> counts;
  for (ServerPtr const& s : shards ? shards->servers : std::vector<ServerPtr>()) {
    counts.push_back({s->address.Redacted(), s->renders.load(std::memory_order_relaxed),
                      s->renders_unavailable.load(std::memory_order_relaxed)});
  }
  return counts;
}
