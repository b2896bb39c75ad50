// One connection to the shared tier's server: it owns its client handle, and sends every
// command and reads every reply (AUTH and SELECT at connect, GET, SET, EXISTS, EVAL) within one
// deadline and one size cap; a batch of commands sent at once (a pipeline) shares one of each.
//
// Bounds. Each wait for the server to take or send bytes lasts at most the connection's
// timeout; the whole command (sending it and reading its reply) at most the transfer cap or
// the timeout, if longer. A reply may hold at most the bytes the caller allows: a bulk reply
// that announces more is refused as soon as its length line arrives, before anything of its
// size is held, and any reply that streams more is cut off there. The bytes are read with
// non-blocking receives and fed to the client library's reply parser, so nothing of the
// library's own blocking I/O is used after connecting.
//
// Failures. A failed command leaves the connection unusable (a reply may be half read):
// the caller drops it. `ClosedBeforeReply` tells a server that had closed the connection
// (an idle timeout on its side) from one that failed while answering, so a pooled
// connection can be retried once on a fresh one. No failure raises SIGPIPE.
//
// Threads. A connection is used by one thread at a time; it has no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MC_Export.h"
#include "MC_SharedTierAddress.h"

struct redisContext;
struct redisReply;

// The longest a whole command may take (or the timeout, if longer), in milliseconds.
constexpr int kMCp_SharedTransferCapMs = 2000;
// The largest reply to a command that answers a status, an error or a number.
constexpr uint64_t kMCp_SharedLargestStatusReply = 64 * 1024;

// True when the first line in `head` (the first bytes of a reply) announces a bulk string
// whose whole reply would be longer than `largest` bytes, or is a length line that does not
// parse; false while the line is incomplete, or for a reply of another type.
bool MCp_ReplyHeadExceeds(char const* head, size_t n, uint64_t largest);

struct MCp_SharedReplyFree {
  void operator()(redisReply* reply) const;
};
using MCp_SharedReply = std::unique_ptr<redisReply, MCp_SharedReplyFree>;

class MCp_SharedConnection {
public:
  ~MCp_SharedConnection();
  MCp_SharedConnection(MCp_SharedConnection const&) = delete;
  MCp_SharedConnection& operator=(MCp_SharedConnection const&) = delete;

  // Connects, authenticates and selects the database, each bounded as above; null, with
  // *error saying why, when any of it fails or the server refuses.
  static std::unique_ptr<MCp_SharedConnection> Open(MCp_SharedServerAddress const& address,
                                                    int timeoutMs, std::string* error);

  // Sends one command and reads its reply of at most `largestReply` bytes. Null on a
  // failure (Error() says why); a reply of the server's error type is a reply.
  MCp_SharedReply Command(std::initializer_list<std::string_view> args, uint64_t largestReply);
  // Sends `commands` in one write and reads their replies, in order, within one deadline and
  // at most `largestReplies` bytes in all. False on a failure (Error() says why); *replies
  // then holds those read before it.
  using Args = std::vector<std::string_view>;
  bool Pipeline(std::vector<Args> const& commands, uint64_t largestReplies,
                std::vector<MCp_SharedReply>* replies);

  std::string const& Error() const { return error_; }
  // The last command failed because the reply was larger than allowed.
  bool TooLarge() const { return too_large_; }
  // The last command failed because the server had closed the connection: nothing of a
  // reply came.
  bool ClosedBeforeReply() const { return closed_before_reply_; }
  int TimeoutMs() const { return timeout_ms_; }

private:
  struct ContextFree {
    void operator()(redisContext* c) const;
  };
  MCp_SharedConnection(redisContext* context, int timeoutMs);
  bool Send(std::string_view bytes, int64_t deadlineMs);
  MCp_SharedReply Receive(uint64_t largestReply, int64_t deadlineMs);
  bool ReceiveAll(size_t count, uint64_t largestReply, int64_t deadlineMs,
                  std::vector<MCp_SharedReply>* replies);
  ssize_t ReadSome(char* buffer, size_t room, uint64_t fed, int64_t deadlineMs);
  bool WaitFor(short events, int64_t deadlineMs);
  bool Fail(std::string const& why);

  std::unique_ptr<redisContext, ContextFree> context_;
  int fd_;
  int timeout_ms_;
  std::string error_;
  bool too_large_ = false;
  bool closed_before_reply_ = false;
};
