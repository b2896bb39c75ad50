// The shared tier: the server's connection pool with its back-off, fetch, publish and
// render claims. See MC_SharedTier.h.
#include "MC_SharedTier.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/uuid/detail/sha1.hpp>
#include <hiredis.h>

#include <AppServices.h>
#include <Diagnostics.h>
#include <Executors.h>
#include <Guid.h>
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
  // `failover`: a server of a list, whose keys go to their next server while it is down.
  Server(MCp_SharedServerAddress a, int timeoutMs, bool failover)
      : address(std::move(a)), timeout_ms(timeoutMs), failover(failover),
        first_backoff_ms(failover ? kMCp_SharedFirstFailoverBackoffMs : kMCp_SharedFirstBackoffMs),
        longest_backoff_ms(failover ? kMCp_SharedLongestFailoverBackoffMs
                                    : kMCp_SharedLongestBackoffMs) {}

  MCp_SharedServerAddress const address;
  int const timeout_ms;
  bool const failover;
  int const first_backoff_ms;
  int const longest_backoff_ms;
  std::mutex mutex;
  std::vector<ConnectionPtr> idle;           // guarded by mutex
  bool down = false;                         // guarded by mutex: an outage is under way
  std::atomic<int> failures_in_row{0};       // written under mutex; read without it
  int backoff_ms = 0;                        // guarded by mutex
  uint64_t retry_at_ms = 0;                  // guarded by mutex; on the host's millisecond clock
  std::atomic<bool> outage{false};           // mirrors `down` for a lock-free check
  std::atomic<bool> rejection_logged{false}; // one log line for refused values
  std::atomic<bool> write_refusal_logged{false}; // one log line for refused writes
  std::atomic<uint64_t> renders{0};              // misses of its keys this machine rendered
  std::atomic<uint64_t> renders_unavailable{0};  // those that found it unavailable
  std::atomic<bool> renewing{false};             // a renewal of its claims is under way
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
  // The renewal of the claims this process holds, on a pool of its own, so that publications
  // never hold it back: `renewer` runs the rounds, `renewals` each server's batch of a round,
  // so that a server that does not answer holds back no other's. Made with the publisher.
  voredod::AsyncExecutorPtr renewer;  // guarded by mutex
  voredod::AsyncExecutorPtr renewals; // guarded by mutex
};

Tier& TheTier() {
  static Tier* tier = new Tier;
  return *tier;
}

ShardsPtr CurrentShards() {
  Tier& t = TheTier();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.shards;
}

// The server of the current setting that holds `key`; null when the tier is off.
ServerPtr ServerFor(std::string_view key) {
  ShardsPtr const shards = CurrentShards();
  if (!shards)
    return nullptr;
  size_t const n = shards->servers.size();
  return shards->servers[n == 1 ? 0 : MCp_PickShard(key, shards->seeds.data(), n)];
}

// The servers of the current setting in `key`'s order (MC_SharedTierShards.h): the one that
// holds it first, then the one that takes it while the first is down, and so on. Empty when
// the tier is off.
std::vector<ServerPtr> ServersFor(std::string_view key) {
  ShardsPtr const shards = CurrentShards();
  if (!shards)
    return {};
  size_t const n = shards->servers.size();
  std::vector<size_t> order(n, 0);
  if (n > 1)
    MCp_RankShards(key, shards->seeds.data(), n, order.data());
  std::vector<ServerPtr> servers;
  servers.reserve(n);
  for (size_t const i : order)
    servers.push_back(shards->servers[i]);
  return servers;
}

ShardsPtr MakeShards(std::vector<MCp_SharedServerAddress> const& addresses, int timeoutMs) {
  auto shards = std::make_shared<Shards>();
  for (MCp_SharedServerAddress const& a : addresses) {
    shards->servers.push_back(std::make_shared<Server>(a, timeoutMs, addresses.size() > 1));
    shards->seeds.push_back(MCp_ShardSeed(a.Identity()));
  }
  return shards;
}

// A failure of the server or of the way to it. One failure is no outage: a command that
// timed out on a loaded machine says little of the server, and the operation asks once more
// (MCp_SharedTierFetch). kMCp_SharedFailureLimit failures in a row, with no success between
// them, start the outage and its first pause; a failed probe after a pause doubles it. Other
// failures of the same outage (threads that were already talking to the server when it
// went) change nothing: one outage, one doubling per pause.
void NoteFault(Server& s, bool probe, std::string const& what) {
  MCp_Add(MCp_Stats().shared_errors);
  std::vector<ConnectionPtr> stale;
  std::lock_guard<std::mutex> lock(s.mutex);
  stale.swap(s.idle); // the pooled connections may have gone the same way
  int const inRow = s.failures_in_row.load(std::memory_order_relaxed) + 1;
  s.failures_in_row.store(inRow, std::memory_order_relaxed);
  if (!s.down && inRow >= kMCp_SharedFailureLimit) {
    MCp_NoteSharedOutage();
    s.down = true;
    s.outage = true;
    s.backoff_ms = s.first_backoff_ms;
    s.retry_at_ms = NowMs() + static_cast<uint64_t>(s.backoff_ms);
    Log("Shared cache server " + s.address.Redacted() + " unavailable (" + what + "; " +
        std::to_string(inRow) + " failures in a row); " +
        (s.failover ? "its keys go to their next server meanwhile" : "working without it"));
  } else if (s.down && probe) {
    s.backoff_ms = std::min(s.backoff_ms * 2, s.longest_backoff_ms);
    s.retry_at_ms = NowMs() + static_cast<uint64_t>(s.backoff_ms);
  }
}

// A command the server answered: the failures in a row, and any outage, end.
void NoteSuccess(Server& s) {
  if (!s.outage.load(std::memory_order_relaxed) &&
      s.failures_in_row.load(std::memory_order_relaxed) == 0)
    return;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures_in_row.store(0, std::memory_order_relaxed);
  s.down = false;
  s.outage = false;
  s.backoff_ms = 0;
}

void NoteRejection(Server& s, char const* why) {
  MCp_Add(MCp_Stats().shared_rejected);
  if (!s.rejection_logged.exchange(true))
    Log(std::string("Shared cache value refused (") + why + "); rendering instead");
}

// A connection for one operation on a key, to the first server of the key's order, from
// place `from` on, that is not backing off: the key's own server while it answers, the next
// one while it is down (MC_SharedTierShards.h). Given back to the pool only when the
// operation marked it good; a connection left in an unknown state (a timeout, a reply
// abandoned half read) is closed.
//
// A lease on a given server, outside the key's order: a claim is ended and renewed on the
// server that took it, which may be the key's next server while its own one answers again.
// One whatever its back-off (the end of a claim) is tried during an outage too, and then
// changes nothing of it: its success does not end the outage, its failure is not counted. A
// background lease (the renewal of claims) never changes it.
class Lease {
public:
  enum Backoff { kHeeded, kIgnored, kBackground };
  // From place `from` > 0 (a look at the key's next server), that server only: one further
  // on holds none of the key's values or claims while the key's own server answers.
  explicit Lease(std::string_view key, size_t from = 0) {
    std::vector<ServerPtr> const order = ServersFor(key);
    size_t const end = from == 0 ? order.size() : std::min(from + 1, order.size());
    for (place_ = from; place_ < end; ++place_)
      if (Take(order[place_], kHeeded))
        return;
    server_ = nullptr; // every one is backing off
  }
  // A lease on `server` itself, outside any key's order.
  Lease(ServerPtr server, Backoff backoff) {
    if (server)
      Take(std::move(server), backoff);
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
  ServerPtr const& serverPtr() const { return server_; }
  // The server's place in the key's order: 0 for the key's own server.
  size_t place() const { return place_; }
  // No connection because the server failed (not because every one was backing off).
  bool Failed() const { return faulted_; }

  // One command. A pooled connection that the server closed while it sat idle is retried
  // once on a fresh one: that is the server's idle timeout, not an outage.
  MCp_SharedReply Command(std::initializer_list<std::string_view> args, uint64_t largestReply) {
    MCp_SharedReply reply = connection_->Command(args, largestReply);
    if (!reply && pooled_ && connection_->ClosedBeforeReply()) {
      pooled_ = false;
      resent_ = true;
      if (!Open())
        return nullptr;
      reply = connection_->Command(args, largestReply);
    }
    if (!reply)
      error_ = connection_->Error();
    return reply;
  }
  // A batch of commands sent at once, retried as one command is.
  bool Pipeline(std::vector<MCp_SharedConnection::Args> const& commands, uint64_t largestReplies,
                std::vector<MCp_SharedReply>* replies) {
    bool ok = connection_->Pipeline(commands, largestReplies, replies);
    if (!ok && pooled_ && replies->empty() && connection_->ClosedBeforeReply()) {
      pooled_ = false;
      if (!Open())
        return false;
      ok = connection_->Pipeline(commands, largestReplies, replies);
    }
    if (!ok)
      error_ = connection_->Error();
    return ok;
  }
  bool TooLarge() const { return connection_ && connection_->TooLarge(); }
  // A command was sent again on a fresh connection: the server may have run it the first time
  // (a proxy that closed the connection after passing the command on).
  bool Resent() const { return resent_; }
  std::string const& Error() const { return error_; }

  void Good() {
    good_ = true;
    if (!neutral_)
      NoteSuccess(*server_);
  }
  // Once per operation: a retry that could not connect has noted its failure already.
  void Fault(std::string const& what) {
    if (!faulted_ && !neutral_)
      NoteFault(*server_, probe_, what);
    faulted_ = true;
    good_ = false; // a connection in an unknown state is never pooled
  }

private:
  // Leases a connection to `server` unless its back-off is heeded and it is backing off
  // (false: the next one of the key's order is asked).
  bool Take(ServerPtr server, Backoff backoff) {
    server_ = std::move(server);
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      uint64_t const now = NowMs();
      neutral_ = backoff == kBackground || (server_->down && backoff == kIgnored);
      if (server_->down && !neutral_ && now < server_->retry_at_ms)
        return false;
      probe_ = server_->down && !neutral_;
      if (probe_) // this thread probes; the others go on without it meanwhile
        server_->retry_at_ms = now + static_cast<uint64_t>(server_->backoff_ms);
      if (!server_->idle.empty()) {
        connection_ = std::move(server_->idle.back());
        server_->idle.pop_back();
        pooled_ = true;
        return true;
      }
    }
    Open();
    return true;
  }

  bool Open() {
    connection_ = MCp_SharedConnection::Open(server_->address, server_->timeout_ms, &error_);
    if (!connection_)
      Fault(error_);
    return connection_ != nullptr;
  }

  ServerPtr server_;
  size_t place_ = 0;
  ConnectionPtr connection_;
  std::string error_;
  bool pooled_ = false;
  bool resent_ = false;
  bool neutral_ = false; // leaves the back-off as it is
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

// A look that goes with the claims (whether a claim stands, how long it has left): a server
// that answers it with an error (a user without the right to it) is up, as for a write; the
// look then knows of no claim.
bool CheckLook(Lease& lease, MCp_SharedReply const& reply, int okType, int otherType) {
  if (reply && reply->type == REDIS_REPLY_ERROR) {
    lease.Good();
    return false;
  }
  if (Unexpected(lease, reply, okType, otherType))
    return false;
  lease.Good();
  return true;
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

void EndHeldClaims();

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
    if (!addresses.empty() && !t.publisher) {
      voredod::AsyncExecutorPtr const pool = voredod::CreateIOBoundExecutor();
      t.publisher = voredod::CreateSubExecutor(pool, 2);
      voredod::AsyncExecutorPtr const renewing = voredod::CreateIOBoundExecutor();
      t.renewer = voredod::CreateSubExecutor(renewing, 1);
      t.renewals = voredod::CreateSubExecutor(renewing, 3);
    }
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
  EndHeldClaims();           // taken before the tier went off: no value of theirs will come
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

// ---- Values refused, to be replaced -----------------------------------------------------
//
// A value this machine refused (damaged, of an older format, stored under another key, or
// whose payload does not read) is remembered by its length and SHA-1, so that the render that
// follows replaces that value, and only it: the publication is a script that sets the key
// when it is absent or still holds exactly the refused bytes, never over a value another
// machine stored meanwhile. Bounded: the oldest are forgotten first.

namespace {

constexpr size_t kMaxRefusedRemembered = 4096;

// KEYS[1] the key; ARGV[1] the value, ARGV[2] and ARGV[3] the refused value's length and SHA-1.
constexpr char kReplaceScript[] =
    "local v = redis.call('GET', KEYS[1]) "
    "if v == false or (#v == tonumber(ARGV[2]) and redis.sha1hex(v) == ARGV[3]) then "
    "redis.call('SET', KEYS[1], ARGV[1]) return 1 end return 0";

struct Refused {
  uint64_t length = 0;
  std::string sha1; // lower-case hex, as the server's own sha1hex writes it
};

struct RefusedValues {
  std::mutex mutex;
  std::map<std::string, Refused> by_key; // guarded by mutex
  std::deque<std::string> order;         // guarded by mutex; oldest first
};

RefusedValues& TheRefusedValues() {
  static RefusedValues* refused = new RefusedValues; // as the tier: never freed
  return *refused;
}

std::string Sha1Hex(char const* bytes, size_t length) {
  boost::uuids::detail::sha1 sha1;
  sha1.process_bytes(bytes, length);
  boost::uuids::detail::sha1::digest_type digest;
  sha1.get_digest(digest);
  std::string hex;
  char part[9];
  // The digest's parts, big-endian: 32-bit words (or bytes, in later Boost versions).
  for (auto const word : digest) {
    std::snprintf(part, sizeof part, sizeof word == 1 ? "%02x" : "%08x",
                  static_cast<unsigned>(word));
    hex += part;
  }
  return hex;
}

void RememberRefused(std::string const& key, char const* bytes, size_t length) {
  if (MCp_SharedTierIsReadOnly())
    return; // it never publishes
  Refused refused{length, Sha1Hex(bytes, length)};
  RefusedValues& r = TheRefusedValues();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto const [at, added] = r.by_key.insert_or_assign(key, std::move(refused));
  if (!added)
    return;
  r.order.push_back(at->first);
  if (r.order.size() > kMaxRefusedRemembered) {
    r.by_key.erase(r.order.front());
    r.order.pop_front();
  }
}

std::optional<Refused> TakeRefused(std::string const& key) {
  RefusedValues& r = TheRefusedValues();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto const at = r.by_key.find(key);
  if (at == r.by_key.end())
    return std::nullopt;
  Refused refused = std::move(at->second);
  r.by_key.erase(at);
  r.order.erase(std::find(r.order.begin(), r.order.end(), key));
  return refused;
}

// Sends a value in its envelope: SET NX, or, for a key whose value this machine refused, the
// script that replaces that value and nothing else (`*scripted`: the script was sent).
MCp_SharedReply SendValue(Lease& lease, std::string const& key, std::string_view value,
                          bool* scripted) {
  std::optional<Refused> const refused = TakeRefused(key);
  *scripted = refused.has_value();
  if (!refused)
    return lease.Command({"SET", key, value, "NX"}, kMCp_SharedLargestStatusReply);
  std::string const length = std::to_string(refused->length);
  return lease.Command({"EVAL", kReplaceScript, "1", key, value, length, refused->sha1},
                       kMCp_SharedLargestStatusReply);
}

// The answer to SendValue: the value stored, or another one there already.
bool Stored(redisReply const& r) {
  return r.type == REDIS_REPLY_STATUS || (r.type == REDIS_REPLY_INTEGER && r.integer == 1);
}
bool OtherThere(redisReply const& r) {
  return r.type == REDIS_REPLY_NIL || (r.type == REDIS_REPLY_INTEGER && r.integer == 0);
}

} // namespace

void MCp_SharedTierNoteRefused(std::string const& key, MCp_FetchedValue const& value) {
  if (value.reply && value.reply->type == REDIS_REPLY_STRING)
    RememberRefused(key, value.reply->str, value.reply->len);
}

bool MCp_SharedTierReplaces(std::string const& key) {
  RefusedValues& r = TheRefusedValues();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.by_key.count(key) > 0;
}

// ---- Fetching and publishing ------------------------------------------------------------

namespace {

// One GET on the first server of `key`'s order from place `from` on that is not backing
// off; `*place` is that server's place.
MCp_FetchOutcome FetchFrom(std::string const& key, size_t from, uint64_t largestContent,
                           MCp_FetchedValue* out, size_t* place) {
  Lease lease(key, from);
  *place = lease.place();
  if (!lease)
    return lease.Failed() ? MCp_FetchOutcome::kFault : MCp_FetchOutcome::kOff;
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
  if (check != MCp_EnvelopeCheck::kOk) {
    // A value too large for this machine may serve others: it stays.
    if (check != MCp_EnvelopeCheck::kTooLarge)
      RememberRefused(key, reply->str, reply->len);
    return Rejected(lease.server(), check);
  }
  out->reply = std::move(reply);
  return MCp_FetchOutcome::kHit;
}

} // namespace

// A failed GET is asked once more: on the same server when one failure opened no outage,
// on the key's next server when it did. A miss on the key's own server looks at the next
// server too: while the own one was down (here or on another machine, which this one cannot
// tell) the key's value was published there.
MCp_FetchOutcome MCp_SharedTierFetch(std::string const& key, uint64_t largestContent,
                                     MCp_FetchedValue* out) {
  size_t place = 0;
  MCp_FetchOutcome outcome = FetchFrom(key, 0, largestContent, out, &place);
  if (outcome == MCp_FetchOutcome::kFault) {
    outcome = FetchFrom(key, 0, largestContent, out, &place);
    if (outcome == MCp_FetchOutcome::kOff) // every server backs off now
      outcome = MCp_FetchOutcome::kFault;
  }
  if (outcome != MCp_FetchOutcome::kMiss || place != 0)
    return outcome;
  size_t next = 0;
  return FetchFrom(key, 1, largestContent, out, &next) == MCp_FetchOutcome::kHit
             ? MCp_FetchOutcome::kHit
             : MCp_FetchOutcome::kMiss;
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
  bool scripted = false;
  MCp_SharedReply const reply = SendValue(
      lease, key, std::string_view(reinterpret_cast<char const*>(value), length), &scripted);
  // SET NX answers OK or nil; the replacing script 1 or 0.
  int const storedType = scripted ? REDIS_REPLY_INTEGER : REDIS_REPLY_STATUS;
  int const otherType = scripted ? REDIS_REPLY_INTEGER : REDIS_REPLY_NIL;
  if (CheckWrite(lease, reply, storedType, otherType) != WriteOutcome::kTaken)
    return false;
  bool const stored = Stored(*reply);
  there = stored || OtherThere(*reply);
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
//
// A claim's value names its holder: this machine and a token drawn for that claim alone, so
// that no other claim (another machine's, or one of this machine's taken after this one
// expired) is ever taken for it. It is ended and renewed only by scripts that compare the
// value first, on the server that took it, whatever that server's back-off: a claim whose
// render brings no value must end. The claims this process holds are kept here and renewed
// while their renders run, every third of the claim time, in one batch per server; a claim
// that the server no longer confirms is forgotten once its time has passed.

namespace {

// KEYS[1] the claim; ARGV[1] the holder's value, ARGV[2] the claim time in milliseconds.
constexpr char kEndScript[] =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";
constexpr char kRenewScript[] = "if redis.call('GET', KEYS[1]) == ARGV[1] then "
                                "return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end return 0";

// The steady clock: a claim's time passes on the server whatever a test does to the host's.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct HeldClaim {
  ServerPtr server;
  std::string value;
  long claim_ms = 0;
  int64_t confirmed_at_ms = 0; // steady clock: when the server last took or renewed it
};

struct HeldClaims {
  std::mutex mutex;
  std::map<std::string, HeldClaim> by_key; // guarded by mutex; by the value's key
  std::set<int64_t> renewals_due;          // guarded by mutex; steady clock, of those queued
};

HeldClaims& TheHeldClaims() {
  static HeldClaims* held = new HeldClaims; // as the tier: never freed
  return *held;
}

std::string ThisMachine() {
  char16_t name[256] = {};
  if (U_GetComputerName(sizeof name / sizeof name[0], name) != 0)
    return "?";
  return voredod::UTF16to8(name);
}

std::string NewClaimValue() {
  static std::string const machine = ThisMachine();
  return machine + " " + voredod::UTF16to8(voredod::Guid::CreateUnique().AsString());
}

void RenewHeldClaims(int64_t due);

// Queues a renewal a third of the shortest claim time from now, unless one is queued by then.
// Requires: held.mutex.
void QueueRenewalLocked(HeldClaims& held) {
  if (held.by_key.empty())
    return;
  long shortest = kMCp_SharedLongestClaimMs;
  for (auto const& entry : held.by_key)
    shortest = std::min(shortest, entry.second.claim_ms);
  long const delay = std::max(shortest / 3, 1L);
  int64_t const now = SteadyMs();
  int64_t const due = now + delay;
  // A renewal long overdue was dropped (its executor stopped) or is stuck: it counts no more.
  while (!held.renewals_due.empty() && *held.renewals_due.begin() < now - 1000)
    held.renewals_due.erase(held.renewals_due.begin());
  if (!held.renewals_due.empty() && *held.renewals_due.begin() <= due)
    return;
  voredod::AsyncExecutorPtr renewer;
  {
    Tier& t = TheTier();
    std::lock_guard<std::mutex> lock(t.mutex);
    renewer = t.renewer;
  }
  if (!renewer)
    return;
  held.renewals_due.insert(due);
  renewer->Post([due] { RenewHeldClaims(due); }, static_cast<uint32_t>(delay));
}

void Hold(std::string const& key, ServerPtr server, std::string value, long claimMs) {
  HeldClaims& held = TheHeldClaims();
  std::lock_guard<std::mutex> lock(held.mutex);
  held.by_key[key] = HeldClaim{std::move(server), std::move(value), claimMs, SteadyMs()};
  QueueRenewalLocked(held);
}

std::optional<HeldClaim> TakeHeld(std::string const& key) {
  HeldClaims& held = TheHeldClaims();
  std::lock_guard<std::mutex> lock(held.mutex);
  auto const at = held.by_key.find(key);
  if (at == held.by_key.end())
    return std::nullopt;
  HeldClaim claim = std::move(at->second);
  held.by_key.erase(at);
  return claim;
}

// What a renewal learnt of one claim: the server renewed it (true), or it is not this
// claim's any more (false).
void NoteRenewal(std::string const& key, std::string const& value, bool renewed) {
  HeldClaims& held = TheHeldClaims();
  std::lock_guard<std::mutex> lock(held.mutex);
  auto const at = held.by_key.find(key);
  if (at == held.by_key.end() || at->second.value != value)
    return; // ended meanwhile, or claimed anew
  if (renewed)
    at->second.confirmed_at_ms = SteadyMs();
  else
    held.by_key.erase(at);
}

using Batch = std::vector<std::pair<std::string, HeldClaim>>;

// One batch of compare scripts (`script`: kRenewScript or kEndScript) for `claims`, all held on
// one server, sent at once; false when the server failed. The lease leaves the back-off as
// it is while the server backs off (kIgnored), or always (kBackground).
bool RunOn(ServerPtr const& server, Lease::Backoff backoff, char const* script, Batch const& claims,
           std::vector<MCp_SharedReply>* replies) {
  Lease lease(server, backoff);
  if (!lease)
    return false;
  std::vector<std::string> claimKeys, times;
  claimKeys.reserve(claims.size());
  times.reserve(claims.size());
  std::vector<MCp_SharedConnection::Args> commands;
  for (auto const& [key, claim] : claims) {
    claimKeys.push_back(MCp_SharedClaimKey(key));
    times.push_back(std::to_string(claim.claim_ms));
    commands.push_back({"EVAL", script, "1", claimKeys.back(), claim.value, times.back()});
  }
  if (!lease.Pipeline(commands, claims.size() * kMCp_SharedLargestStatusReply, replies)) {
    lease.Fault(lease.Error());
    return false;
  }
  lease.Good();
  return true;
}

// One batch of compare-and-renew scripts to one server. A renewal the server refuses (a user
// without the right to run it) is a refused write: that claim lapses in its time.
void RenewOn(ServerPtr const& server, Batch const& claims) {
  std::vector<MCp_SharedReply> replies;
  if (!RunOn(server, Lease::kBackground, kRenewScript, claims, &replies))
    return;
  for (size_t i = 0; i < claims.size(); ++i) {
    if (replies[i]->type == REDIS_REPLY_INTEGER)
      NoteRenewal(claims[i].first, claims[i].second.value, replies[i]->integer == 1);
    else if (replies[i]->type == REDIS_REPLY_ERROR) // refused: the claim lapses in its time
      NoteRefusedWrite(*server, ErrorText(*replies[i]));
  }
}

// Renews every claim held, server by server; forgets those whose time passed unconfirmed
// (the server lost them, or could not be reached), and those of a tier switched off.
void RenewHeldClaims(int64_t due) {
  HeldClaims& held = TheHeldClaims();
  std::map<ServerPtr, Batch> batches;
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    held.renewals_due.erase(due);
    int64_t const now = SteadyMs();
    for (auto at = held.by_key.begin(); at != held.by_key.end();) {
      bool const lapsed = now - at->second.confirmed_at_ms > at->second.claim_ms;
      if (lapsed || !MCp_SharedTierIsOn()) {
        at = held.by_key.erase(at);
        continue;
      }
      batches[at->second.server].emplace_back(at->first, at->second);
      ++at;
    }
  }
  // Each server's batch apart: one that does not answer holds back no other's renewals, and
  // no more than one of its own is under way at once.
  voredod::AsyncExecutorPtr renewals;
  {
    Tier& t = TheTier();
    std::lock_guard<std::mutex> lock(t.mutex);
    renewals = t.renewals;
  }
  for (auto& [server, claims] : batches) {
    if (!renewals || server->renewing.exchange(true))
      continue;
    // Clears the server's flag once its batch ran, or was dropped unrun.
    std::shared_ptr<Server> const renewing(
        server.get(), [keep = server](Server*) { keep->renewing.store(false); });
    renewals->Post([renewing, claims = std::move(claims)] { RenewOn(renewing, claims); }, 0);
  }
  std::lock_guard<std::mutex> lock(held.mutex);
  QueueRenewalLocked(held);
}

// Ends every claim this process still holds, one batch of compare-and-delete scripts per
// server: the tier is switched off, so no value of theirs will come. A server in an outage is
// not asked (its claims expire): switching off waits for no server that does not answer.
void EndHeldClaims() {
  std::map<std::string, HeldClaim> ending;
  {
    HeldClaims& held = TheHeldClaims();
    std::lock_guard<std::mutex> lock(held.mutex);
    ending.swap(held.by_key);
  }
  std::map<ServerPtr, Batch> batches;
  for (auto& [key, claim] : ending)
    batches[claim.server].emplace_back(key, std::move(claim));
  for (auto const& [server, claims] : batches) {
    std::vector<MCp_SharedReply> replies;
    if (!server->outage.load(std::memory_order_relaxed))
      RunOn(server, Lease::kIgnored, kEndScript, claims, &replies);
  }
}

// A read-only node writes nothing: it only asks whether another machine holds the claim.
// A server that refuses the question (a user without the right to it) is up: no claim is
// known, and this machine renders.
MCp_ClaimOutcome ClaimStands(Lease& lease, std::string const& claim) {
  MCp_SharedReply const reply = lease.Command({"EXISTS", claim}, kMCp_SharedLargestStatusReply);
  if (!CheckLook(lease, reply, REDIS_REPLY_INTEGER, REDIS_REPLY_INTEGER))
    return reply && reply->type == REDIS_REPLY_ERROR ? MCp_ClaimOutcome::kNone
                                                     : MCp_ClaimOutcome::kFault;
  return reply->integer > 0 ? MCp_ClaimOutcome::kTaken : MCp_ClaimOutcome::kNone;
}

} // namespace

namespace {

// Whether the claim standing is `value`, this claim's own: a claim asked once more after a
// failure that the server had taken before the failure (its reply lost).
bool OwnClaimStands(Lease& lease, std::string const& claim, std::string const& value) {
  MCp_SharedReply const reply = lease.Command({"GET", claim}, kMCp_SharedLargestStatusReply);
  if (Unexpected(lease, reply, REDIS_REPLY_STRING, REDIS_REPLY_NIL))
    return false;
  return reply->type == REDIS_REPLY_STRING && std::string_view(reply->str, reply->len) == value;
}

// One claim with `value` on the first server of `key`'s order that is not backing off. A
// claim asked once more (`again`, or sent again on a fresh connection) that finds a claim
// standing looks whether it is its own.
MCp_ClaimOutcome ClaimOnce(std::string const& key, long claimMs, std::string const& value,
                           bool again) {
  Lease lease(key); // the claim lives where the value goes
  if (!lease)
    return lease.Failed() ? MCp_ClaimOutcome::kFault : MCp_ClaimOutcome::kNone;
  std::string const claim = MCp_SharedClaimKey(key);
  if (MCp_SharedTierIsReadOnly())
    return ClaimStands(lease, claim);
  std::string const ms = std::to_string(claimMs);
  MCp_SharedReply const reply =
      lease.Command({"SET", claim, value, "NX", "PX", ms}, kMCp_SharedLargestStatusReply);
  switch (CheckWrite(lease, reply, REDIS_REPLY_STATUS, REDIS_REPLY_NIL)) {
  case WriteOutcome::kRefused: // this machine may not claim: it waits on others' claims, as a
    return ClaimStands(lease, claim); // read-only node does
  case WriteOutcome::kFailed:
    return MCp_ClaimOutcome::kFault;
  case WriteOutcome::kTaken:
    break;
  }
  bool const own = reply->type == REDIS_REPLY_STATUS ||
                   ((again || lease.Resent()) && OwnClaimStands(lease, claim, value));
  if (lease.Failed())
    return MCp_ClaimOutcome::kFault;
  if (!own)
    return MCp_ClaimOutcome::kTaken;
  Hold(key, lease.serverPtr(), value, claimMs);
  return MCp_ClaimOutcome::kClaimed;
}

bool BacksOff(Server& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.down && NowMs() < s.retry_at_ms;
}

// Whether another machine holds a claim of `key` on the key's next server while this one
// finds the key's own server up: a machine that still backs off from a server that came
// back claims its keys there. Only asked when the claim would go to the own server.
bool ClaimedOnNextServer(std::string const& key) {
  std::vector<ServerPtr> const order = ServersFor(key);
  if (order.size() < 2 || BacksOff(*order[0]))
    return false;
  Lease lease(key, 1);
  if (!lease)
    return false;
  MCp_SharedReply const reply =
      lease.Command({"EXISTS", MCp_SharedClaimKey(key)}, kMCp_SharedLargestStatusReply);
  return CheckLook(lease, reply, REDIS_REPLY_INTEGER, REDIS_REPLY_INTEGER) && reply->integer > 0;
}

} // namespace

// A failed claim is tried once more, as a failed fetch is (MCp_SharedTierFetch): one
// failure is no reason to render a frame another machine may be rendering. A claim that
// stands on the key's next server (see ClaimedOnNextServer) counts as taken.
MCp_ClaimOutcome MCp_SharedTierClaim(std::string const& key, long claimMs) {
  if (claimMs <= 0)
    return MCp_ClaimOutcome::kNone;
  if (ClaimedOnNextServer(key))
    return MCp_ClaimOutcome::kTaken;
  // The same value both times: a first claim whose reply was lost is found as this one's.
  std::string const value = MCp_SharedTierIsReadOnly() ? std::string() : NewClaimValue();
  MCp_ClaimOutcome const outcome = ClaimOnce(key, claimMs, value, false);
  if (outcome != MCp_ClaimOutcome::kFault)
    return outcome;
  return ClaimOnce(key, claimMs, value, true);
}

void MCp_SharedTierLeaveClaim(std::string const& key) {
  TakeHeld(key);
}

void MCp_SharedTierReleaseClaim(std::string const& key) {
  std::optional<HeldClaim> const claim = TakeHeld(key);
  if (!claim || !MCp_SharedTierIsOn())
    return; // not this process's claim; or the tier is off, and the claim expires
  Lease lease(claim->server, Lease::kIgnored);
  if (!lease)
    return;
  MCp_SharedReply const reply =
      lease.Command({"EVAL", kEndScript, "1", MCp_SharedClaimKey(key), claim->value},
                    kMCp_SharedLargestStatusReply);
  CheckWrite(lease, reply, REDIS_REPLY_INTEGER, REDIS_REPLY_INTEGER); // refused: it expires
}

namespace {

// How long the claim of `key` still stands on the first server of its order from place
// `from` on that is not backing off; `*place` is that server's place.
long ClaimLeftOn(std::string const& key, size_t from, size_t* place) {
  Lease lease(key, from);
  *place = lease.place();
  if (!lease)
    return 0;
  MCp_SharedReply const reply =
      lease.Command({"PTTL", MCp_SharedClaimKey(key)}, kMCp_SharedLargestStatusReply);
  if (!CheckLook(lease, reply, REDIS_REPLY_INTEGER, REDIS_REPLY_NIL))
    return 0;
  return reply->type == REDIS_REPLY_INTEGER ? static_cast<long>(std::max(reply->integer, 0LL)) : 0;
}

} // namespace

// Asked where the claim would be taken; when none stands on the key's own server, on its next
// server too, where a claim counts as taken (ClaimedOnNextServer).
long MCp_SharedTierClaimLeftMs(std::string const& key) {
  size_t place = 0;
  long const left = ClaimLeftOn(key, 0, &place);
  if (left > 0 || place != 0)
    return left;
  size_t next = 0;
  return ClaimLeftOn(key, 1, &next);
}

void MCp_SharedTierNoteRender(std::string const& key, bool unavailable) {
  if (ServerPtr const s = ServerFor(key)) {
    s->renders.fetch_add(1, std::memory_order_relaxed);
    // A key whose server is backing off was asked of the next one: still unavailable here.
    if (unavailable || s->outage.load(std::memory_order_relaxed))
      s->renders_unavailable.fetch_add(1, std::memory_order_relaxed);
  }
}

std::vector<MCp_SharedServerCounts> MCp_SharedTierServerCounts() {
  ShardsPtr const shards = CurrentShards();
  std::vector<MCp_SharedServerCounts> counts;
  for (ServerPtr const& s : shards ? shards->servers : std::vector<ServerPtr>()) {
    counts.push_back({s->address.Redacted(), s->renders.load(std::memory_order_relaxed),
                      s->renders_unavailable.load(std::memory_order_relaxed)});
  }
  return counts;
}
