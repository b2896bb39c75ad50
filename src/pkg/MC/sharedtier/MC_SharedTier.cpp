// The shared tier: configuration, the connection pool with its back-off, the envelope,
// fetching into a pending item and publishing finished files. See MC_SharedTier.h.
#include "MC_SharedTier.h"
#include "MC_Module.h"
#include "MC_ModuleLock.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/make_shared.hpp>
#if MC_HAVE_SHARED_TIER
#include <hiredis.h>
#include <xxhash.h>
#endif

#include <AppServices.h>
#include <ByteStreams.h>
#include <Diagnostics.h>
#include <Strings.h>
#include <Time.h>

#include "MC_BackgroundThrottle.h"
#include "MC_Bag.h"
#include "MC_DiskCacheFormat.h"
#include "MC_ModulePrivate.h"
#include "MC_SortDir.h"
#include "MC_StatisticsPrivate.h"

char const kMCp_SharedServerPref[] = "Shared Cache Server";
char const kMCp_SharedTimeoutPref[] = "Shared Cache Timeout (ms)";

// ---- Address ----------------------------------------------------------------------------

namespace {

bool AllDigits(std::string const& s, size_t maxLength) {
  return !s.empty() && s.size() <= maxLength &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HostName(std::string const& s) {
  return !s.empty() && s.size() <= 255 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

bool ParseTcp(std::string rest, MCp_SharedServerAddress* a) {
  // The password runs from the leading ":" to the last "@", so it may hold any character.
  if (size_t const at = rest.rfind('@'); at != std::string::npos) {
    if (rest[0] != ':' || at < 2)
      return false;
    a->password = rest.substr(1, at - 1);
    rest = rest.substr(at + 1);
  }
  std::string hostPort = rest;
  if (size_t const slash = rest.find('/'); slash != std::string::npos) {
    hostPort = rest.substr(0, slash);
    std::string const db = rest.substr(slash + 1);
    if (!AllDigits(db, 5))
      return false;
    a->db = std::stoi(db);
  }
  a->host = hostPort;
  if (size_t const colon = hostPort.find(':'); colon != std::string::npos) {
    a->host = hostPort.substr(0, colon);
    std::string const port = hostPort.substr(colon + 1);
    if (!AllDigits(port, 5) || std::stoi(port) < 1 || std::stoi(port) > 65535)
      return false;
    a->port = std::stoi(port);
  }
  return HostName(a->host);
}

} // namespace

bool MCp_SharedServerAddress::Parse(std::string const& url, MCp_SharedServerAddress* out) {
  static std::string const kRedisScheme = "redis://", kUnixScheme = "unix://";
  MCp_SharedServerAddress a;
  if (url.empty()) {
    a.kind = kOff;
  } else if (url.compare(0, kUnixScheme.size(), kUnixScheme) == 0) {
    a.kind = kUnix;
    a.path = url.substr(kUnixScheme.size());
    if (a.path.size() < 2 || a.path[0] != '/' || a.path.find('\0') != std::string::npos)
      return false;
  } else if (url.compare(0, kRedisScheme.size(), kRedisScheme) == 0) {
    a.kind = kTcp;
    if (!ParseTcp(url.substr(kRedisScheme.size()), &a))
      return false;
  } else {
    return false;
  }
  *out = a;
  return true;
}

std::string MCp_SharedServerAddress::Redacted() const {
  switch (kind) {
  case kOff:
    return "(off)";
  case kUnix:
    return "unix://" + path;
  case kTcp:
    return "redis://" + std::string(password.empty() ? "" : ":***@") + host + ":" +
           std::to_string(port) + "/" + std::to_string(db);
  }
  return "";
}

// ---- Envelope ---------------------------------------------------------------------------

#if MC_HAVE_SHARED_TIER

namespace {

constexpr unsigned char kMagic[8] = {'M', 'C', 'S', 'H', 'A', 'R', 'E', '1'};

void PutLE64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t GetLE64(unsigned char const* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

} // namespace

void MCp_EncodeEnvelopeHeader(unsigned char out[kMCp_EnvelopeHeaderSize],
                              unsigned char const* content, uint64_t length) {
  std::memcpy(out, kMagic, sizeof kMagic);
  PutLE64(out + 8, length);
  PutLE64(out + 16, XXH3_64bits(content, length));
}

MCp_EnvelopeCheck MCp_CheckEnvelopeHeader(unsigned char const* header, uint64_t valueLength,
                                          uint64_t largestContent, uint64_t* contentLength) {
  if (valueLength < kMCp_EnvelopeHeaderSize || std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return MCp_EnvelopeCheck::kDamaged;
  uint64_t const length = GetLE64(header + 8);
  if (length != valueLength - kMCp_EnvelopeHeaderSize)
    return MCp_EnvelopeCheck::kDamaged;
  if (length > largestContent)
    return MCp_EnvelopeCheck::kTooLarge;
  *contentLength = length;
  return MCp_EnvelopeCheck::kOk;
}

bool MCp_CheckEnvelopeContent(unsigned char const* header, unsigned char const* content,
                              uint64_t length) {
  return GetLE64(header + 16) == XXH3_64bits(content, length);
}

std::string MCp_SharedTierKey(std::u16string const& fileName) {
  return "MC/" + voredod::config::GetClientInternalVersion() + "/" + voredod::UTF16to8(fileName);
}

// ---- Connections and back-off -----------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxIdleConnections = 4;

timeval Millis(int ms) {
  return timeval{ms / 1000, (ms % 1000) * 1000};
}

// The back-off runs on the host's millisecond clock, which tests can steer.
uint64_t NowMs() {
  uint64_t ms = 0;
  U_MillisecondsSinceBoot(&ms);
  return ms;
}

void Log(std::string const& message) {
  RLOG_Log(0, "MC", "SharedTier", message.c_str());
}

// The tier's state. Allocated once and never freed: a publish job or a render thread may
// still reach it while the process's statics are destroyed.
struct Tier {
  std::mutex mutex;
  MCp_SharedServerAddress address;              // guarded by mutex
  std::string url;                              // guarded by mutex
  int timeout_ms = kMCp_SharedDefaultTimeoutMs; // guarded by mutex
  uint64_t generation = 0;                      // guarded by mutex; raised at each new address
  std::vector<redisContext*> idle;              // guarded by mutex
  bool down = false;                            // guarded by mutex: an outage is under way
  int backoff_ms = 0;                           // guarded by mutex
  uint64_t retry_at_ms = 0;                     // guarded by mutex; on the host's millisecond clock
  std::atomic<bool> on{false};
  std::atomic<bool> outage{false};           // mirrors `down` for a lock-free check
  std::atomic<bool> rejection_logged{false}; // one log line for refused values per address
};

Tier& TheTier() {
  static Tier* tier = new Tier;
  return *tier;
}

void FreeAll(std::vector<redisContext*>& contexts) {
  for (redisContext* c : contexts)
    redisFree(c);
  contexts.clear();
}

// A failure of the server or of the way to it: the start of an outage, or its extension.
void NoteFault(uint64_t generation, std::string const& what) {
  MCp_Add(MCp_Stats().shared_errors);
  Tier& t = TheTier();
  std::vector<redisContext*> stale;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (generation != t.generation)
      return;           // a fault of a former address
    stale.swap(t.idle); // the pooled connections went the same way
    if (!t.down) {
      t.down = true;
      t.outage = true;
      t.backoff_ms = kMCp_SharedFirstBackoffMs;
      Log("Shared cache server " + t.address.Redacted() + " unavailable (" + what +
          "); working without it");
    } else {
      t.backoff_ms = std::min(t.backoff_ms * 2, kMCp_SharedLongestBackoffMs);
    }
    t.retry_at_ms = NowMs() + static_cast<uint64_t>(t.backoff_ms);
  }
  FreeAll(stale);
}

void NoteSuccess() {
  Tier& t = TheTier();
  if (!t.outage.load(std::memory_order_relaxed))
    return;
  std::lock_guard<std::mutex> lock(t.mutex);
  t.down = false;
  t.outage = false;
  t.backoff_ms = 0;
}

std::string ContextError(redisContext const* c) {
  if (!c)
    return "out of memory";
  if (c->err == REDIS_ERR_IO && errno == EAGAIN)
    return "timed out";
  return c->errstr[0] ? c->errstr : "connection lost";
}

// A reply that is an error, or none: the text to report, or empty when all is well.
std::string ReplyError(redisContext const* c, redisReply const* r) {
  if (!r)
    return ContextError(c);
  if (r->type == REDIS_REPLY_ERROR)
    return std::string("server error: ") + r->str;
  return "";
}

// Connects, authenticates and selects the database, each bounded by the timeouts.
redisContext* Connect(MCp_SharedServerAddress const& a, int timeoutMs, std::string* error) {
  timeval const connectTimeout = Millis(timeoutMs);
  redisContext* c = a.kind == MCp_SharedServerAddress::kUnix
                        ? redisConnectUnixWithTimeout(a.path.c_str(), connectTimeout)
                        : redisConnectWithTimeout(a.host.c_str(), a.port, connectTimeout);
  if (!c || c->err) {
    *error = ContextError(c);
    if (c)
      redisFree(c);
    return nullptr;
  }
  redisSetTimeout(c, Millis(timeoutMs));
  auto command = [&](char const* format, auto... args) {
    auto* r = static_cast<redisReply*>(redisCommand(c, format, args...));
    *error = ReplyError(c, r);
    if (r)
      freeReplyObject(r);
    return error->empty();
  };
  if ((!a.password.empty() && !command("AUTH %b", a.password.data(), a.password.size())) ||
      (a.db != 0 && !command("SELECT %d", a.db))) {
    redisFree(c);
    return nullptr;
  }
  return c;
}

// Writing to a connection the server has closed raises SIGPIPE, which would end the host's
// process. A library must not change the process's signal handling, so the signal is
// blocked on this thread for the operation, and one that it raised is taken off the thread
// before the mask is restored.
class ScNoSigpipe {
public:
  ScNoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~ScNoSigpipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec const none{0, 0};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  ScNoSigpipe(ScNoSigpipe const&) = delete;
  ScNoSigpipe& operator=(ScNoSigpipe const&) = delete;

private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

// A connection taken from the pool (or made) for one operation. Given back to the pool
// only when the operation marked it good; a connection left in an unknown state (a
// timeout, a value abandoned half read) is closed.
class Lease {
public:
  Lease() {
    Tier& t = TheTier();
    MCp_SharedServerAddress address;
    {
      std::lock_guard<std::mutex> lock(t.mutex);
      if (!t.on)
        return;
      uint64_t const now = NowMs();
      if (t.down && now < t.retry_at_ms)
        return;
      if (t.down) // this thread probes; the others go on without the tier meanwhile
        t.retry_at_ms = now + static_cast<uint64_t>(t.backoff_ms);
      generation_ = t.generation;
      timeout_ms_ = t.timeout_ms;
      if (!t.idle.empty()) {
        context_ = t.idle.back();
        t.idle.pop_back();
        return;
      }
      address = t.address;
    }
    std::string error;
    context_ = Connect(address, timeout_ms_, &error);
    if (!context_)
      NoteFault(generation_, error);
  }
  ~Lease() {
    if (!context_)
      return;
    if (good_) {
      Tier& t = TheTier();
      std::lock_guard<std::mutex> lock(t.mutex);
      if (t.generation == generation_ && t.idle.size() < kMaxIdleConnections) {
        t.idle.push_back(context_);
        return;
      }
    }
    redisFree(context_);
  }
  Lease(Lease const&) = delete;
  Lease& operator=(Lease const&) = delete;

  redisContext* get() const { return context_; }
  int TimeoutMs() const { return timeout_ms_; }
  explicit operator bool() const { return context_ != nullptr; }
  void Good() {
    good_ = true;
    NoteSuccess();
  }
  void Fault(std::string const& what) { NoteFault(generation_, what); }

private:
  ScNoSigpipe const no_sigpipe_; // first: it outlives every write of the operation
  redisContext* context_ = nullptr;
  uint64_t generation_ = 0;
  int timeout_ms_ = kMCp_SharedDefaultTimeoutMs;
  bool good_ = false;
};

// Reads one reply straight from the socket, so that a value's length is checked before
// anything is allocated for it and its bytes land in their final buffer in one copy. Every
// receive is bounded by the operation timeout (the socket's), the whole reply by the
// transfer cap.
class ReplyReader {
public:
  ReplyReader(int fd, int timeoutMs)
      : fd_(fd),
        deadline_(Clock::now() +
                  std::chrono::milliseconds(std::max(timeoutMs, kMCp_SharedTransferCapMs))) {}

  bool Line(std::string* out, size_t longest) {
    out->clear();
    for (;;) {
      while (pos_ < end_) {
        char const ch = buffer_[pos_++];
        if (ch == '\n') {
          if (out->empty() || out->back() != '\r')
            return false;
          out->pop_back();
          return true;
        }
        out->push_back(ch);
        if (out->size() > longest)
          return false;
      }
      ssize_t const n = Receive(buffer_, sizeof buffer_);
      if (n <= 0)
        return false;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
  }
  bool Exact(unsigned char* to, size_t n) {
    size_t const buffered = std::min(n, end_ - pos_);
    std::memcpy(to, buffer_ + pos_, buffered);
    pos_ += buffered;
    to += buffered;
    n -= buffered;
    while (n > 0) {
      ssize_t const got = Receive(to, n);
      if (got <= 0)
        return false;
      to += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  std::string Error() const { return error_; }

private:
  ssize_t Receive(void* to, size_t n) {
    if (Clock::now() > deadline_) {
      error_ = "transfer too slow";
      return -1;
    }
    ssize_t got;
    do
      got = ::recv(fd_, to, n, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0)
      error_ = errno == EAGAIN || errno == EWOULDBLOCK ? "timed out" : std::strerror(errno);
    else if (got == 0)
      error_ = "connection closed";
    return got;
  }

  int fd_;
  Clock::time_point deadline_;
  char buffer_[16384];
  size_t pos_ = 0, end_ = 0;
  std::string error_;
};

void NoteRejection(char const* why) {
  MCp_Add(MCp_Stats().shared_rejected);
  if (!TheTier().rejection_logged.exchange(true))
    Log(std::string("Shared cache value refused (") + why + "); rendering instead");
}

bool SendCommand(redisContext* c) {
  int done = 0;
  do
    if (redisBufferWrite(c, &done) == REDIS_ERR)
      return false;
  while (!done);
  return true;
}

// Sends a value that is already in its envelope.
bool PublishEnvelope(std::string const& key, unsigned char const* value, size_t length) {
  Lease lease;
  if (!lease)
    return false;
  char const* argv[] = {"SET", key.data(), reinterpret_cast<char const*>(value), "NX"};
  size_t const lengths[] = {3, key.size(), length, 2};
  auto* r = static_cast<redisReply*>(redisCommandArgv(lease.get(), 4, argv, lengths));
  std::string const error = ReplyError(lease.get(), r);
  bool const stored = r && r->type == REDIS_REPLY_STATUS;
  if (r)
    freeReplyObject(r);
  if (!error.empty()) {
    lease.Fault(error);
    return false;
  }
  lease.Good();
  if (stored) {
    MCp_Add(MCp_Stats().shared_published);
    MCp_Add(MCp_Stats().shared_published_bytes, length - kMCp_EnvelopeHeaderSize);
  }
  return stored;
}

void PublishFile(voredod::File const& file) {
  try {
    uint64_t const size = file.Size();
    std::unique_ptr<unsigned char[]> value(new unsigned char[kMCp_EnvelopeHeaderSize + size]);
    {
      voredod::IPlatformByteStream in(file, voredod::kStreamFlag_Sequential);
      in.Read(value.get() + kMCp_EnvelopeHeaderSize, size);
    }
    MCp_EncodeEnvelopeHeader(value.get(), value.get() + kMCp_EnvelopeHeaderSize, size);
    PublishEnvelope(MCp_SharedTierKey(file.GetName()), value.get(), kMCp_EnvelopeHeaderSize + size);
  } catch (...) {
    // The file went meanwhile (evicted, purged): there is nothing to share.
  }
}

} // namespace

// ---- Configuration ----------------------------------------------------------------------

int32_t MCp_ConfigureSharedTier(std::string const& url, long timeoutMs) {
  MCp_SharedServerAddress address;
  if (!MCp_SharedServerAddress::Parse(url, &address) || timeoutMs < 1 ||
      timeoutMs > kMCp_SharedLongestTimeoutMs)
    return kPREF_ErrBadValue;
  Tier& t = TheTier();
  std::vector<redisContext*> stale;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (url == t.url && timeoutMs == t.timeout_ms)
      return 0;
    stale.swap(t.idle); // they carry the former timeout, or another server
    t.url = url;
    t.timeout_ms = static_cast<int>(timeoutMs);
    t.address = address;
    ++t.generation;
    t.down = false;
    t.outage = false;
    t.backoff_ms = 0;
    t.rejection_logged = false;
    t.on = address.kind != MCp_SharedServerAddress::kOff;
  }
  FreeAll(stale);
  Log("Shared cache server: " + address.Redacted() + " (timeout " + std::to_string(timeoutMs) +
      " ms)");
  return 0;
}

void MCp_ShutdownSharedTier() {
  MCp_ConfigureSharedTier("");
}

bool MCp_SharedTierIsOn() {
  return TheTier().on.load(std::memory_order_relaxed);
}

// ---- Fetching ---------------------------------------------------------------------------

namespace {

// The steps of a fetch: each returns the outcome that ends the fetch, or nothing when the
// fetch goes on.

bool SendGet(redisContext* c, std::string const& key) {
  return redisAppendCommand(c, "GET %b", key.data(), key.size()) == REDIS_OK && SendCommand(c);
}

// The reply's first line: the value's length, a miss, or an error.
std::optional<MCp_FetchOutcome> ReadValueLength(ReplyReader& reader, Lease& lease,
                                                long long* valueLength) {
  std::string line;
  if (!reader.Line(&line, 32)) {
    lease.Fault(reader.Error().empty() ? "bad reply" : reader.Error());
    return MCp_FetchOutcome::kFault;
  }
  if (line == "$-1") {
    lease.Good();
    return MCp_FetchOutcome::kMiss;
  }
  if (line[0] == '-') {
    lease.Fault("server error: " + line.substr(1));
    return MCp_FetchOutcome::kFault;
  }
  char* end = nullptr;
  *valueLength = line[0] == '$' ? std::strtoll(line.c_str() + 1, &end, 10) : -1;
  if (*valueLength < 0 || !end || *end != 0) {
    lease.Fault("bad reply");
    return MCp_FetchOutcome::kFault;
  }
  return std::nullopt;
}

// The value is refused before any of it is held; the connection, with the value unread,
// is closed rather than given back (the lease is not marked good).
std::optional<MCp_FetchOutcome> RefuseBySize(long long valueLength, uint64_t largestContent) {
  if (static_cast<uint64_t>(valueLength) < kMCp_EnvelopeHeaderSize) {
    NoteRejection("damaged");
    return MCp_FetchOutcome::kRejected;
  }
  if (static_cast<uint64_t>(valueLength) - kMCp_EnvelopeHeaderSize > largestContent) {
    NoteRejection("larger than the disk cache");
    return MCp_FetchOutcome::kRejected;
  }
  return std::nullopt;
}

// The envelope's header, checked against the value's length: *length receives the
// content's length.
std::optional<MCp_FetchOutcome> ReadEnvelopeHeader(ReplyReader& reader, Lease& lease,
                                                   long long valueLength, uint64_t largestContent,
                                                   unsigned char* header, uint64_t* length) {
  if (!reader.Exact(header, kMCp_EnvelopeHeaderSize)) {
    lease.Fault(reader.Error());
    return MCp_FetchOutcome::kFault;
  }
  switch (
      MCp_CheckEnvelopeHeader(header, static_cast<uint64_t>(valueLength), largestContent, length)) {
  case MCp_EnvelopeCheck::kOk:
    break;
  case MCp_EnvelopeCheck::kDamaged:
    NoteRejection("damaged");
    return MCp_FetchOutcome::kRejected;
  case MCp_EnvelopeCheck::kTooLarge:
    NoteRejection("larger than the disk cache");
    return MCp_FetchOutcome::kRejected;
  }
  return std::nullopt;
}

// The content and the reply's closing line end; the content is checked once the
// connection is given back.
MCp_FetchOutcome ReadContent(ReplyReader& reader, Lease& lease, unsigned char const* header,
                             uint64_t length, MCp_FetchedValue* out) {
  std::unique_ptr<unsigned char[]> content(new unsigned char[std::max<uint64_t>(length, 1)]);
  unsigned char crlf[2];
  if (!reader.Exact(content.get(), length) || !reader.Exact(crlf, 2)) {
    lease.Fault(reader.Error());
    return MCp_FetchOutcome::kFault;
  }
  if (crlf[0] != '\r' || crlf[1] != '\n') {
    lease.Fault("bad reply");
    return MCp_FetchOutcome::kFault;
  }
  lease.Good();
  if (!MCp_CheckEnvelopeContent(header, content.get(), length)) {
    NoteRejection("damaged");
    return MCp_FetchOutcome::kRejected;
  }
  out->content = std::move(content);
  out->length = length;
  return MCp_FetchOutcome::kHit;
}

} // namespace

MCp_FetchOutcome MCp_SharedTierFetch(std::string const& key, uint64_t largestContent,
                                     MCp_FetchedValue* out) {
  Lease lease;
  if (!lease)
    return MCp_FetchOutcome::kOff;
  redisContext* const c = lease.get();
  if (!SendGet(c, key)) {
    lease.Fault(ContextError(c));
    return MCp_FetchOutcome::kFault;
  }
  ReplyReader reader(c->fd, lease.TimeoutMs());
  long long valueLength = -1;
  if (auto const ended = ReadValueLength(reader, lease, &valueLength))
    return *ended;
  if (auto const refused = RefuseBySize(valueLength, largestContent))
    return *refused;
  unsigned char header[kMCp_EnvelopeHeaderSize];
  uint64_t length = 0;
  if (auto const ended =
          ReadEnvelopeHeader(reader, lease, valueLength, largestContent, header, &length))
    return *ended;
  return ReadContent(reader, lease, header, length, out);
}

bool MCp_SharedTierPublish(std::string const& key, unsigned char const* content, uint64_t length) {
  std::unique_ptr<unsigned char[]> value(new unsigned char[kMCp_EnvelopeHeaderSize + length]);
  MCp_EncodeEnvelopeHeader(value.get(), content, length);
  std::memcpy(value.get() + kMCp_EnvelopeHeaderSize, content, length);
  return PublishEnvelope(key, value.get(), kMCp_EnvelopeHeaderSize + length);
}

void MCp_SharedTierPublishLater(voredod::File const& file) {
  if (!MCp_SharedTierIsOn())
    return;
  if (voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor())
    exec->Post([file] { PublishFile(file); }, 0);
}

// ---- Filling a pending item -------------------------------------------------------------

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
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// Writes a fetched file into the local folder as the background writer would (temporary
// file, flushed to the disk, renamed) and gives it to the item. Best effort: without room
// or with a file of that name already there, the item is served from memory alone.
void StoreInFolder(MC_StuffPtr const& stuff, boost::shared_ptr<MC_Bag> const& bag,
                   std::u16string const& name, MCp_FetchedValue const& value) {
  // A purge empties the folder meanwhile; the background writer stays away then too.
  if (MCp_ScPauseAsyncDiskCacheAndFlushQueue::S_flushing.load() != 0)
    return;
  try {
    U_ScQuietErrors const quiet;
    {
      MCp_ScLock lock;
      if (!bag->EnsureDiskSpace(static_cast<long long>(value.length), stuff->GetLastUseTime()))
        return;
    }
    voredod::Dir const folder = bag->GetDiskCacheDirSpec();
    voredod::Dir const subfolder(folder, MCp_DiskCacheSubfolderName(name));
    if (!folder.Exists())
      folder.Create();
    if (!subfolder.Exists())
      subfolder.Create();
    if (subfolder.IsLink())
      return;
    auto const file = boost::make_shared<voredod::File>(subfolder, name + MCp_kTemporarySuffix);
    file->Create(true); // exclusive: a writer of the same item owns a file of this name
    try {
      voredod::OPlatformByteStream out(*file, voredod::kStreamFlag_Sequential);
      out.Write(value.content.get(), value.length);
      out.OSFlush();
      out.Close();
      file->Rename(name, /*replaceExisting=*/false);
    } catch (...) {
      file->Delete();
      throw;
    }
    uint64_t const size = file->Size();
    MCp_ScLock lock;
    if (!stuff->AttachDiskCacheFileGuts(file, size, bag, lock)) {
      voredod::File finished(*file); // entered as any file found in the folder is
      MC_ScanOneDiskCacheFile(finished);
    }
    if (auto const sortdir = MC_GlobalSortDir())
      sortdir->NoteChange();
  } catch (...) {
    // A full disk or a missing folder: the item is served from memory alone.
  }
}

} // namespace

bool MCp_SharedTierTryFill(MC_StuffPtr const& pending) {
  if (!MCp_SharedTierIsOn() || !pending || !pending->IsPendingRender())
    return false;
  MC_StuffDataPtr request;
  {
    MCp_ScLock lock;
    request = pending->GetFindKeyData(lock);
  }
  boost::shared_ptr<MC_Bag> const bag = MC_GlobalBag();
  if (!request || !bag || !bag->IsDiskCacheEnabled() || pending->GetGuid().IsNull() ||
      !request->CanDiskCache())
    return false;
  char const* const matchname = request->GetSubclassMatchname();
  if (!matchname || !*matchname)
    return false;

  int64_t const t0 = NowMicros();
  MCp_DiskCacheName fields;
  fields.guid = pending->GetGuid();
  fields.matchname = matchname;
  fields.version = bag->GetAppVersion();
  request->GetHeader(fields.header);
  std::u16string const name = fields.Format();
  int64_t const limit = bag->GetDiskCacheSizeLimit();
  MCp_FetchedValue value;
  MCp_FetchOutcome const outcome = MCp_SharedTierFetch(
      MCp_SharedTierKey(name), static_cast<uint64_t>(std::max<int64_t>(limit, 0)), &value);
  MC_StuffDataPtr data;
  if (outcome == MCp_FetchOutcome::kHit) {
    data = MC_StuffData::CreateSubclass(matchname, fields.header);
    try {
      if (data) {
        voredod::IMemoryByteStream in(value.content.get(), value.length);
        data->Read(in);
      }
    } catch (...) {
      data.reset();
    }
    if (data && !data->IsInMemory())
      data.reset();
    if (!data)
      NoteRejection("the payload could not read it");
  }
  if (outcome != MCp_FetchOutcome::kOff)
    MCp_Add(MCp_Stats().shared_micros, static_cast<uint64_t>(NowMicros() - t0));
  if (!data) {
    if (outcome == MCp_FetchOutcome::kMiss)
      MCp_Add(MCp_Stats().shared_misses);
    return false;
  }
  StoreInFolder(pending, bag, name, value);
  MCp_SharedTier::Resolve(pending, data);
  MCp_Add(MCp_Stats().shared_hits);
  MCp_Add(MCp_Stats().shared_fetched_bytes, value.length);
  return true;
}

// ---- Server report ----------------------------------------------------------------------

std::string MCp_SharedTierServerReport(std::string const& url) {
  MCp_SharedServerAddress address;
  if (!MCp_SharedServerAddress::Parse(url, &address) ||
      address.kind == MCp_SharedServerAddress::kOff)
    return "";
  ScNoSigpipe const noSigpipe;
  std::string error;
  redisContext* const c = Connect(address, kMCp_SharedDefaultTimeoutMs * 10, &error);
  if (!c)
    return "";
  auto* r = static_cast<redisReply*>(redisCommand(c, "INFO memory"));
  std::string info = r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "";
  if (r)
    freeReplyObject(r);
  redisFree(c);
  if (info.empty())
    return "";
  auto field = [&](std::string const& name) {
    size_t const at = info.find(name + ":");
    if (at == std::string::npos)
      return std::string("?");
    size_t const from = at + name.size() + 1;
    return info.substr(from, info.find_first_of("\r\n", from) - from);
  };
  std::string const used = field("used_memory"), limit = field("maxmemory"),
                    policy = field("maxmemory_policy");
  std::string report = "shared server: " + address.Redacted() + "\n" + "used memory: " + used +
                       " bytes\n" + "maxmemory: " + limit + " bytes\n" +
                       "eviction policy: " + policy + "\n";
  if (limit == "0")
    report += "warning: maxmemory is unset: the server grows until its machine runs out of "
              "memory\n";
  if (policy.rfind("allkeys-", 0) != 0)
    report += "warning: the eviction policy " + policy +
              " does not evict every key: a full server refuses new frames (use allkeys-lru)\n";
  return report;
}

#else // built without the client library: the tier stays off

void MCp_EncodeEnvelopeHeader(unsigned char*, unsigned char const*, uint64_t) {}
MCp_EnvelopeCheck MCp_CheckEnvelopeHeader(unsigned char const*, uint64_t, uint64_t, uint64_t*) {
  return MCp_EnvelopeCheck::kDamaged;
}
bool MCp_CheckEnvelopeContent(unsigned char const*, unsigned char const*, uint64_t) {
  return false;
}
std::string MCp_SharedTierKey(std::u16string const& fileName) {
  return voredod::UTF16to8(fileName);
}
int32_t MCp_ConfigureSharedTier(std::string const& url, long timeoutMs) {
  MCp_SharedServerAddress address;
  if (!MCp_SharedServerAddress::Parse(url, &address) || timeoutMs < 1 ||
      timeoutMs > kMCp_SharedLongestTimeoutMs)
    return kPREF_ErrBadValue;
  if (address.kind != MCp_SharedServerAddress::kOff)
    RLOG_Log(0, "MC", "SharedTier", "This build has no shared cache tier; the setting is ignored");
  return 0;
}
void MCp_ShutdownSharedTier() {}
bool MCp_SharedTierIsOn() {
  return false;
}
MCp_FetchOutcome MCp_SharedTierFetch(std::string const&, uint64_t, MCp_FetchedValue*) {
  return MCp_FetchOutcome::kOff;
}
bool MCp_SharedTierPublish(std::string const&, unsigned char const*, uint64_t) {
  return false;
}
void MCp_SharedTierPublishLater(voredod::File const&) {}
bool MCp_SharedTierTryFill(MC_StuffPtr const&) {
  return false;
}
std::string MCp_SharedTierServerReport(std::string const&) {
  return "";
}

#endif

int32_t MCp_ReadSharedTierPreference(PREF_Helper const& prefs) {
  std::string url;
  if (int32_t const err =
          PREF_GetTextPref(prefs.Handle(), prefs.Section(), kMCp_SharedServerPref, "", &url))
    return err;
  long timeoutMs = kMCp_SharedDefaultTimeoutMs;
  if (int32_t const err =
          PREF_GetTextPrefLong(prefs.Handle(), prefs.Section(), kMCp_SharedTimeoutPref,
                               kMCp_SharedDefaultTimeoutMs, &timeoutMs))
    return err;
  return MCp_ConfigureSharedTier(url, timeoutMs);
}
