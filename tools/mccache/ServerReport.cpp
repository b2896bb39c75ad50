// A shared tier's server as info --shared reports it. See ServerReport.h.
#include "ServerReport.h"

#if MCCACHE_SHARED_TIER
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include <hiredis.h>
#endif

namespace mccache {

#if MCCACHE_SHARED_TIER

namespace {

constexpr int kWaitMs = 500;     // a connect, or one wait for the server to take or send bytes
constexpr int kCommandMs = 2000; // a whole command: sending it and reading its reply
constexpr size_t kLargestStatusReply = 64 * 1024;
constexpr size_t kLargestInfoReply = 1024 * 1024;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool TimedOut(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == ETIMEDOUT;
}

// Why a connect or a read failed, in the words the cache's own log uses.
std::string ContextError(redisContext const* c, int err) {
  if (!c)
    return "out of memory";
  if (c->err == REDIS_ERR_EOF)
    return "connection closed";
  if (c->err == REDIS_ERR_IO && TimedOut(err))
    return "timed out";
#ifdef REDIS_ERR_TIMEOUT
  if (c->err == REDIS_ERR_TIMEOUT)
    return "timed out";
#endif
  return c->errstr[0] ? c->errstr : "connection failed";
}

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
struct CommandFree {
  void operator()(char* command) const { redisFreeCommand(command); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

std::string Text(redisReply const& r) {
  return std::string(r.str, r.len);
}

// One connection, used for one report. The socket blocks, each wait bounded by kWaitMs (the
// client library's timeout); between the reads the whole command's deadline and the reply's
// size are checked.
class Connection {
public:
  // Connects, authenticates and selects the database; false, with Error() saying why, when
  // any of it fails or the server refuses.
  bool Open(MC_SharedServer const& s);
  // Sends one command and reads its reply of at most `largest` bytes. Null on a failure
  // (Error() says why); a reply of the server's error type is a reply.
  Reply Command(std::initializer_list<std::string_view> args, size_t largest);
  std::string const& Error() const { return error_; }

private:
  bool Send(std::string_view bytes, int64_t deadlineMs);
  Reply Receive(size_t largest, int64_t deadlineMs);
  bool Succeeds(std::initializer_list<std::string_view> args);
  bool Failed(std::string why) {
    error_ = std::move(why);
    return false;
  }
  Reply NoReply(std::string why) {
    Failed(std::move(why));
    return nullptr;
  }

  std::unique_ptr<redisContext, ContextFree> context_;
  std::string error_;
};

bool Connection::Open(MC_SharedServer const& s) {
  timeval const wait{kWaitMs / 1000, (kWaitMs % 1000) * 1000};
  context_.reset(s.kind == MC_SharedServer::kUnix
                     ? redisConnectUnixWithTimeout(s.path.c_str(), wait)
                     : redisConnectWithTimeout(s.host.c_str(), s.port, wait));
  int const err = errno;
  if (!context_ || context_->err || redisSetTimeout(context_.get(), wait) != REDIS_OK) {
    error_ = ContextError(context_.get(), err);
    return false;
  }
  // A user authenticates with the user's password (an ACL user); a password alone, as the
  // default user.
  bool const authenticated = s.password.empty() ? true
                             : s.user.empty()   ? Succeeds({"AUTH", s.password})
                                                : Succeeds({"AUTH", s.user, s.password});
  return authenticated && (s.db == 0 || Succeeds({"SELECT", std::to_string(s.db)}));
}

bool Connection::Succeeds(std::initializer_list<std::string_view> args) {
  Reply const r = Command(args, kLargestStatusReply);
  if (r && r->type == REDIS_REPLY_ERROR)
    error_ = "server error: " + Text(*r);
  return r && r->type != REDIS_REPLY_ERROR;
}

Reply Connection::Command(std::initializer_list<std::string_view> args, size_t largest) {
  std::vector<char const*> argv;
  std::vector<size_t> lengths;
  for (std::string_view const arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  long long const size = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()),
                                                argv.data(), lengths.data());
  std::unique_ptr<char, CommandFree> const command(formatted);
  if (size < 0 || !formatted)
    return NoReply("out of memory");
  int64_t const deadline = NowMs() + kCommandMs;
  if (!Send(std::string_view(formatted, static_cast<size_t>(size)), deadline))
    return nullptr;
  return Receive(largest, deadline);
}

// Written here rather than by the client library, which would raise SIGPIPE on a server that
// has closed the connection.
bool Connection::Send(std::string_view bytes, int64_t deadlineMs) {
  while (!bytes.empty()) {
    if (NowMs() > deadlineMs)
      return Failed("transfer too slow");
    ssize_t const n = ::send(context_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int const err = n < 0 ? errno : EPIPE;
    if (err == EINTR)
      continue;
    return Failed(TimedOut(err)                       ? "timed out"
                  : err == EPIPE || err == ECONNRESET ? "connection closed"
                                                      : std::strerror(err));
  }
  return true;
}

// The reader keeps the reply's bytes until the whole reply is there, so what it holds is
// what the server has sent of it: checked against `largest` before each further read.
Reply Connection::Receive(size_t largest, int64_t deadlineMs) {
  redisContext* const c = context_.get();
  for (;;) {
    void* reply = nullptr;
    if (redisGetReplyFromReader(c, &reply) != REDIS_OK)
      return NoReply("bad reply");
    if (reply)
      return Reply(static_cast<redisReply*>(reply));
    if (NowMs() > deadlineMs)
      return NoReply("transfer too slow");
    if (c->reader->len - c->reader->pos > largest)
      return NoReply("reply too large");
    if (redisBufferRead(c) != REDIS_OK)
      return NoReply(ContextError(c, errno));
  }
}

std::string InfoField(std::string const& info, std::string const& name) {
  size_t const at = info.find("\n" + name + ":");
  if (at == std::string::npos)
    return "?";
  size_t const from = at + name.size() + 2;
  return info.substr(from, info.find_first_of("\r\n", from) - from);
}

// A question the server answered, on `c`; after a question it did not answer (a proxy that
// closes the connection on a command it does not pass), on a fresh connection. False when
// no connection could be made for it.
Reply AskAgain(Connection& c, MC_SharedServer const& server, bool fresh,
               std::initializer_list<std::string_view> args) {
  if (fresh && !c.Open(server))
    return nullptr;
  return c.Command(args, kLargestInfoReply);
}

// PING, or else a GET of a key that does not exist: a proxy that refuses INFO (and maybe
// PING) still passes a GET. `fresh`: the last question was not answered, and the
// connection is no longer usable.
bool Answers(Connection& c, MC_SharedServer const& server, bool fresh) {
  Reply const pong = AskAgain(c, server, fresh, {"PING"});
  if (pong && pong->type == REDIS_REPLY_STATUS)
    return true;
  Reply const got = AskAgain(c, server, !pong, {"GET", "MC/reachability probe"});
  return got && (got->type == REDIS_REPLY_NIL || got->type == REDIS_REPLY_STRING);
}

} // namespace

ServerFacts AskServer(MC_SharedServer const& server) {
  ServerFacts facts;
  Connection c;
  if (!c.Open(server)) {
    facts.not_learned = c.Error();
    return facts;
  }
  Reply const info = c.Command({"INFO", "memory"}, kLargestInfoReply);
  if (info && info->type == REDIS_REPLY_STRING) {
    std::string const text = "\n" + Text(*info);
    facts.reachable = facts.memory_known = true;
    facts.used_memory = InfoField(text, "used_memory");
    facts.maxmemory = InfoField(text, "maxmemory");
    facts.policy = InfoField(text, "maxmemory_policy");
    return facts;
  }
  facts.not_learned = !info                             ? "INFO not answered: " + c.Error()
                      : info->type == REDIS_REPLY_ERROR ? "INFO refused: " + Text(*info)
                                                        : "INFO gave no text";
  facts.reachable = Answers(c, server, !info);
  return facts;
}

#else

ServerFacts AskServer(MC_SharedServer const&) {
  ServerFacts facts;
  facts.not_learned = "this build has no shared cache tier";
  return facts;
}

#endif

} // namespace mccache
