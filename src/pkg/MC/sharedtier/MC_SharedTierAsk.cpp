// MC_AskSharedServer: a server's own facts, asked on the tier's connection (see
// MC_SharedTierInfo.h).
#include <hiredis.h>

#include "MC_SharedTierConnection.h"
#include "MC_SharedTierInfo.h"

namespace {

constexpr int kWaitMs = 500; // a connect, or one wait for the server to take or send bytes
constexpr uint64_t kLargestInfoReply = 1024 * 1024;

MCp_SharedServerAddress AddressOf(MC_SharedServer const& s) {
  MCp_SharedServerAddress a;
  a.kind = s.kind == MC_SharedServer::kUnix ? MCp_SharedServerAddress::kUnix
                                            : MCp_SharedServerAddress::kTcp;
  a.host = s.host;
  a.port = s.port;
  a.path = s.path;
  a.user = s.user;
  a.password = s.password;
  a.db = s.db;
  return a;
}

std::string Text(redisReply const& r) {
  return std::string(r.str, r.len);
}

std::string InfoField(std::string const& info, std::string const& name) {
  size_t const at = info.find("\n" + name + ":");
  if (at == std::string::npos)
    return "?";
  size_t const from = at + name.size() + 2;
  return info.substr(from, info.find_first_of("\r\n", from) - from);
}

// A question the server answered, on `c`; after a question it did not answer (a proxy that
// closes the connection on a command it does not pass), on a fresh connection. Null when
// no connection could be made for it.
MCp_SharedReply AskAgain(std::unique_ptr<MCp_SharedConnection>& c,
                         MCp_SharedServerAddress const& address, bool fresh,
                         std::initializer_list<std::string_view> args) {
  std::string error;
  if (fresh)
    c = MCp_SharedConnection::Open(address, kWaitMs, &error);
  return c ? c->Command(args, kLargestInfoReply) : nullptr;
}

// PING, or else a GET of a key that does not exist: a proxy that refuses INFO (and maybe
// PING) still passes a GET. `fresh`: the last question was not answered, and the
// connection is no longer usable.
bool Answers(std::unique_ptr<MCp_SharedConnection>& c, MCp_SharedServerAddress const& address,
             bool fresh) {
  MCp_SharedReply const pong = AskAgain(c, address, fresh, {"PING"});
  if (pong && pong->type == REDIS_REPLY_STATUS)
    return true;
  MCp_SharedReply const got = AskAgain(c, address, !pong, {"GET", "MC/reachability probe"});
  return got && (got->type == REDIS_REPLY_NIL || got->type == REDIS_REPLY_STRING);
}

} // namespace

MC_SharedServerFacts MC_AskSharedServer(MC_SharedServer const& server) {
  MC_SharedServerFacts facts;
  MCp_SharedServerAddress const address = AddressOf(server);
  std::string error;
  std::unique_ptr<MCp_SharedConnection> c = MCp_SharedConnection::Open(address, kWaitMs, &error);
  if (!c) {
    facts.not_learned = error;
    return facts;
  }
  MCp_SharedReply const info = c->Command({"INFO", "memory"}, kLargestInfoReply);
  if (info && info->type == REDIS_REPLY_STRING) {
    std::string const text = "\n" + Text(*info);
    facts.reachable = facts.memory_known = true;
    facts.used_memory = InfoField(text, "used_memory");
    facts.maxmemory = InfoField(text, "maxmemory");
    facts.policy = InfoField(text, "maxmemory_policy");
    return facts;
  }
  facts.not_learned = !info                             ? "INFO not answered: " + c->Error()
                      : info->type == REDIS_REPLY_ERROR ? "INFO refused: " + Text(*info)
                                                        : "INFO gave no text";
  facts.reachable = Answers(c, address, !info);
  return facts;
}
