// One bounded connection to the shared tier's server. See MC_SharedTierConnection.h.
#include "MC_SharedTierConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <hiredis.h>

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t DeadlineAfter(int timeoutMs) {
  // The whole transfer may last at least kMCp_SharedTransferCapMs, however short the timeout; the
  // timeout still bounds each single wait in WaitFor.
  return NowMs() + std::max(timeoutMs, kMCp_SharedTransferCapMs);
}

std::string ContextError(redisContext const* c) {
  if (!c)
    return "out of memory";
  // hiredis reports a connect that ran out of time as an I/O error with errno EAGAIN or
  // EINPROGRESS; it is named as a timeout here.
  if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EINPROGRESS))
    return "timed out";
  return c->errstr[0] ? c->errstr : "connection failed";
}

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};
struct CommandFree {
  void operator()(char* command) const { redisFreeCommand(command); }
};

// A command's bytes in the protocol's form; null when there is no memory for them.
struct Formatted {
  std::unique_ptr<char, CommandFree> bytes;
  size_t size = 0;
  std::string_view View() const { return {bytes.get(), size}; }
};
// Each argument goes with its explicit length, so a string_view needs no terminating zero and
// binary values pass unchanged.
Formatted Format(std::vector<std::string_view> const& args) {
  std::vector<char const*> argv;
  std::vector<size_t> lengths;
  for (std::string_view const arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  long long const size = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()),
                                                argv.data(), lengths.data());
  Formatted f{std::unique_ptr<char, CommandFree>(formatted), 0};
  // A negative size means hiredis had no memory; the pointer is dropped and a caller sees null
  // bytes.
  if (size < 0)
    f.bytes.reset();
  else
    f.size = static_cast<size_t>(size);
  return f;
}

} // namespace

// Judges a bulk reply's size from its first line, before the body comes, so an oversize value is
// refused unread. An incomplete line or a reply of another type gives false, and is judged again
// once more bytes arrive. Example: "$10\r\n" is a 5-byte line, and with 10 bytes of body and CRLF
// makes 17, so a limit of 16 gives true.
bool MCp_ReplyHeadExceeds(char const* head, size_t n, uint64_t largest) {
  if (n == 0 || head[0] != '$')
    return false;
  char const* const end = static_cast<char const*>(std::memchr(head, '\n', n));
  if (!end)
    return false;
  // "$<digits>\r\n" (or "$-1\r\n", a missing value); the reply is the line, the bulk and
  // its closing CRLF.
  size_t const line = static_cast<size_t>(end - head) + 1;
  // A line shorter than "$0\r\n", or one without its CR, is malformed; it counts as too large so
  // that the read stops.
  if (line < 4 || head[line - 2] != '\r')
    return true;
  // "$-1\r\n" is a missing value and has no body.
  if (line == 5 && head[1] == '-' && head[2] == '1')
    return false;
  uint64_t length = 0;
  for (size_t i = 1; i + 2 < line; ++i) {
    // More than 19 digits could overflow 64 bits, so they are refused.
    if (head[i] < '0' || head[i] > '9' || i > 19)
      return true;
    length = length * 10 + static_cast<uint64_t>(head[i] - '0');
  }
  return length > largest || line + length + 2 > largest;
}

void MCp_SharedReplyFree::operator()(redisReply* reply) const {
  freeReplyObject(reply);
}

void MCp_SharedConnection::ContextFree::operator()(redisContext* c) const {
  redisFree(c);
}

// The socket is taken from the context once; Send and Receive use it directly with their own
// deadlines rather than hiredis' I/O.
MCp_SharedConnection::MCp_SharedConnection(redisContext* context, int timeoutMs)
    : context_(context), fd_(context->fd), timeout_ms_(timeoutMs) {}

MCp_SharedConnection::~MCp_SharedConnection() = default;

std::unique_ptr<MCp_SharedConnection>
MCp_SharedConnection::Open(MCp_SharedServerAddress const& a, int timeoutMs, std::string* error) {
  // The timeout in seconds and microseconds: 1500 ms gives {1, 500000}.
  timeval const connectTimeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  redisContext* const c = a.kind == MCp_SharedServerAddress::kUnix
                              ? redisConnectUnixWithTimeout(a.path.c_str(), connectTimeout)
                              : redisConnectWithTimeout(a.host.c_str(), a.port, connectTimeout);
  if (!c || c->err) {
    *error = ContextError(c);
    if (c)
      redisFree(c);
    return nullptr;
  }
  std::unique_ptr<MCp_SharedConnection> connection(new MCp_SharedConnection(c, timeoutMs));
  // A transport failure and an error reply both end Open, each with its reason in *error; status
  // replies are bounded by kMCp_SharedLargestStatusReply.
  auto command = [&](std::initializer_list<std::string_view> args) {
    MCp_SharedReply const r = connection->Command(args, kMCp_SharedLargestStatusReply);
    if (!r)
      *error = connection->Error();
    else if (r->type == REDIS_REPLY_ERROR)
      *error = "server error: " + std::string(r->str, r->len);
    return r && r->type != REDIS_REPLY_ERROR;
  };
  std::string const db = std::to_string(a.db);
  // A user authenticates with the user's password (an ACL user); a password alone, as the
  // default user.
  bool const authenticated = a.password.empty() ? true
                             : a.user.empty()   ? command({"AUTH", a.password})
                                                : command({"AUTH", a.user, a.password});
  // SELECT is sent only for a database other than 0. On a failure the connection goes out of
  // scope, which frees the context.
  if (!authenticated || (a.db != 0 && !command({"SELECT", db})))
    return nullptr;
  return connection;
}

MCp_SharedReply MCp_SharedConnection::Command(std::initializer_list<std::string_view> args,
                                              uint64_t largestReply) {
  // The error and the flags are reset so that they describe only this command.
  error_.clear();
  too_large_ = false;
  closed_before_reply_ = false;
  Formatted const command = Format(Args(args));
  if (!command.bytes) {
    Fail("out of memory");
    return nullptr;
  }
  // One deadline covers both the send and the receive.
  int64_t const deadline = DeadlineAfter(timeout_ms_);
  if (!Send(command.View(), deadline))
    return nullptr;
  return Receive(largestReply, deadline);
}

// All commands are formatted into one buffer, sent at once, and their replies read in order;
// largestReplies bounds the replies taken together.
bool MCp_SharedConnection::Pipeline(std::vector<Args> const& commands, uint64_t largestReplies,
                                    std::vector<MCp_SharedReply>* replies) {
  error_.clear();
  too_large_ = false;
  closed_before_reply_ = false;
  replies->clear();
  std::string batch;
  for (Args const& args : commands) {
    Formatted const command = Format(args);
    if (!command.bytes)
      return Fail("out of memory");
    batch += command.View();
  }
  int64_t const deadline = DeadlineAfter(timeout_ms_);
  return Send(batch, deadline) && ReceiveAll(commands.size(), largestReplies, deadline, replies);
}

// Keeps the first reason: a later failure caused by the first does not overwrite it. Returns false
// so that callers can return it.
bool MCp_SharedConnection::Fail(std::string const& why) {
  if (error_.empty())
    error_ = why;
  return false;
}

// Waits until the socket is ready for `events`: each wait at most the timeout, all of
// them together at most until the deadline.
bool MCp_SharedConnection::WaitFor(short events, int64_t deadlineMs) {
  for (;;) {
    int64_t const left = deadlineMs - NowMs();
    if (left <= 0)
      return Fail("transfer too slow");
    pollfd p{fd_, events, 0};
    // Each poll waits at most the timeout, and never past the deadline.
    int const n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, timeout_ms_)));
    if (n > 0)
      return true;
    if (n == 0)
      return Fail(left <= timeout_ms_ ? "transfer too slow" : "timed out");
    // On EINTR the loop polls again, with the time left computed afresh.
    if (errno != EINTR)
      return Fail(std::strerror(errno));
  }
}

bool MCp_SharedConnection::Send(std::string_view bytes, int64_t deadlineMs) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT keeps every wait in WaitFor; MSG_NOSIGNAL turns a closed peer into EPIPE
    // instead of a SIGPIPE to the process.
    ssize_t const n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // Records that the peer closed the connection, as distinct from other send errors.
      closed_before_reply_ = errno == EPIPE || errno == ECONNRESET;
      return Fail(closed_before_reply_ ? "connection closed" : std::strerror(errno));
    }
    if (!WaitFor(POLLOUT, deadlineMs))
      return false;
  }
  return true;
}

// The next bytes of a reply: those already on the socket, or the first to come before the
// deadline. Returns their count, 0 to look again, or -1 when none will come (the reason
// recorded).
ssize_t MCp_SharedConnection::ReadSome(char* buffer, size_t room, uint64_t fed,
                                       int64_t deadlineMs) {
  ssize_t const n = ::recv(fd_, buffer, room, MSG_DONTWAIT);
  int const err = n < 0 ? errno : 0;
  if (err == EAGAIN || err == EWOULDBLOCK)
    return WaitFor(POLLIN, deadlineMs) ? 0 : -1;
  if (err == EINTR)
    return 0;
  if (n <= 0) {
    // Counts as closed before a reply only when no byte of the reply was taken yet; a close in
    // mid-reply is a plain failure.
    closed_before_reply_ = fed == 0 && (n == 0 || err == ECONNRESET);
    Fail(n == 0 ? "connection closed" : std::strerror(err));
    return -1;
  }
  return n;
}

MCp_SharedReply MCp_SharedConnection::Receive(uint64_t largestReply, int64_t deadlineMs) {
  std::vector<MCp_SharedReply> replies;
  if (!ReceiveAll(1, largestReply, deadlineMs, &replies))
    return nullptr;
  return std::move(replies.front());
}

// Reads `count` replies of at most `largestReply` bytes in all. The length check of a bulk
// reply's head applies to the first reply (a single command's); later ones are bounded by the
// total.
bool MCp_SharedConnection::ReceiveAll(size_t count, uint64_t largestReply, int64_t deadlineMs,
                                      std::vector<MCp_SharedReply>* replies) {
  std::unique_ptr<redisReader, ReaderFree> const reader(redisReaderCreate());
  if (!reader)
    return Fail("out of memory");
  char buffer[16384];
  char head[32];
  size_t headLength = 0;
  uint64_t fed = 0;
  // Replies already parsed from buffered bytes are taken before reading again, since one read may
  // carry several pipelined replies.
  while (replies->size() < count) {
    void* reply = nullptr;
    if (redisReaderGetReply(reader.get(), &reply) != REDIS_OK)
      return Fail("bad reply");
    if (reply) {
      replies->emplace_back(static_cast<redisReply*>(reply));
      continue;
    }
    // Bytes already there are taken at once; the socket is waited for only when empty.
    if (NowMs() > deadlineMs)
      return Fail("transfer too slow");
    // At most one byte beyond the limit is read, which is enough to detect an excess. Example:
    // limit 100, fed 90 gives room 11; reading 11 makes fed 101, too large.
    size_t const room =
        static_cast<size_t>(std::min<uint64_t>(sizeof buffer, largestReply - fed + 1));
    ssize_t const n = ReadSome(buffer, room, fed, deadlineMs);
    if (n <= 0) {
      if (n < 0)
        return false;
      continue;
    }
    // The stream's first 32 bytes are kept, enough for "$", 19 digits and CRLF.
    size_t const toHead = std::min(sizeof head - headLength, static_cast<size_t>(n));
    std::memcpy(head + headLength, buffer, toHead);
    headLength += toHead;
    fed += static_cast<uint64_t>(n);
    // Checked before feeding, so bytes beyond the limit never reach the reader.
    too_large_ = fed > largestReply || MCp_ReplyHeadExceeds(head, headLength, largestReply);
    if (too_large_)
      return Fail("reply too large");
    if (redisReaderFeed(reader.get(), buffer, static_cast<size_t>(n)) != REDIS_OK)
      return Fail("out of memory");
  }
  return true;
}
