// mccache's report of a shared tier's server (info --shared): what a real server says of its
// memory, a proxy that refuses INFO, a password refused, and replies no real server sends,
// each bounded in time and size.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis.h>

#include <MC/MC.h>

#include "FakeRedis.h"
#include "RedisServer.h"
#include "ServerReport.h"
#include "TempDir.h"

namespace {

using mc_test::FakeRedis;
using mccache::AskServer;
using mccache::ServerFacts;
using Args = std::vector<std::string>;

MC_SharedServer Server(std::string const& url) {
  std::vector<MC_SharedServer> servers;
  std::string why;
  EXPECT_TRUE(MC_ParseSharedServerList(url, &servers, &why)) << why;
  return servers.empty() ? MC_SharedServer() : servers[0];
}

// Asks on another thread, so that a report that does not end fails the test instead of
// hanging it.
ServerFacts AskBounded(std::string const& url) {
  auto asked = std::async(std::launch::async, [server = Server(url)] { return AskServer(server); });
  if (asked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the report did not end";
    std::abort(); // the thread cannot be left behind
  }
  return asked.get();
}

// Connecting (AUTH, SELECT) and every question after it are read within one deadline and
// one size cap: a server that trickles a reply, or streams one larger than any answer to
// that command, holds the tool no longer and fills no memory.
TEST(ServerReport, EveryReplyIsBoundedByOneDeadlineAndOneSizeCap) {
  std::atomic<uint64_t> streamed{0};
  // A reply announced as 100 GB (or, with no length, a status line that never ends).
  auto stream = [&](std::string const& start) { return mc_test::Stream(start, streamed); };
  struct Case {
    char const* name;
    char const* command;
    std::function<void(FakeRedis::Connection&)> misbehave;
    std::string password;
    int db;
    bool reachable; // on a fresh connection, the server answers PING
  } const cases[] = {
      {"AUTH trickled", "AUTH", mc_test::Trickle, "secret", 0, false},
      {"SELECT announced huge", "SELECT", stream("$107374182400\r\n"), "", 3, false},
      {"INFO trickled", "INFO", mc_test::Trickle, "", 0, true},
      {"INFO announced huge", "INFO", stream("$107374182400\r\n"), "", 0, true},
      {"INFO status streamed", "INFO", stream("+"), "", 0, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    streamed = 0;
    FakeRedis fake(mc_test::Misbehaving(c.command, c.misbehave));
    auto const started = std::chrono::steady_clock::now();
    ServerFacts const facts = AskBounded(fake.Url(c.password, c.db));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(facts.reachable, c.reachable);
    EXPECT_FALSE(facts.memory_known);
    EXPECT_FALSE(facts.not_learned.empty());
    EXPECT_LT(streamed.load(), uint64_t{16} << 20) << "the reply was cut off at its cap";
  }
}

// A sharding proxy in front of the servers may refuse INFO, and PING too, with an error or
// by closing the connection: the server is reachable while it answers PING, or else a GET,
// asked again on a fresh connection after one was closed; what could not be learned is said.
TEST(ServerReport, ProxyThatRefusesInfoIsReachableWhileItAnswers) {
  struct Case {
    std::vector<std::string> refused;
    bool closes; // the proxy closes the connection on a command it does not pass
    bool reachable;
    char const* notLearned;
  } const cases[] = {
      {{"INFO"}, false, true, "INFO refused: ERR unknown command 'INFO'"},
      {{"INFO", "PING"}, false, true, "INFO refused: ERR unknown command 'INFO'"},
      {{"INFO", "PING", "GET"}, false, false, "INFO refused: ERR unknown command 'INFO'"},
      {{"INFO"}, true, true, "INFO not answered: connection closed"},
      {{"INFO", "PING"}, true, true, "INFO not answered: connection closed"},
      {{"INFO", "PING", "GET"}, true, false, "INFO not answered: connection closed"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::to_string(c.refused.size()) + (c.closes ? " closed" : " refused"));
    FakeRedis proxy([&c](FakeRedis::Connection& conn) {
      Args args;
      while (conn.Read(&args)) {
        bool const refused =
            std::find(c.refused.begin(), c.refused.end(), args[0]) != c.refused.end();
        if (refused && c.closes)
          return conn.Close();
        if (!(refused ? conn.Send("-ERR unknown command '" + args[0] + "'\r\n")
                      : mc_test::AnswerPlainly(conn, args)))
          return;
      }
    });
    ServerFacts const facts = AskBounded(proxy.Url());
    EXPECT_EQ(facts.reachable, c.reachable);
    EXPECT_FALSE(facts.memory_known);
    EXPECT_NE(facts.not_learned.find(c.notLearned), std::string::npos) << facts.not_learned;
  }
}

class ServerReportRealServer : public ::testing::Test {
protected:
  void SetUp() override {
    if (mc_test::RedisServer::Binary().empty())
      GTEST_SKIP() << "redis-server is not installed";
  }
  // Sends each command to the server directly.
  static void Configure(mc_test::RedisServer const& server,
                        std::vector<std::string> const& commands) {
    redisContext* const c = redisConnectUnix(server.SocketPath().c_str());
    ASSERT_TRUE(c && !c->err);
    for (std::string const& command : commands) {
      auto* const reply = static_cast<redisReply*>(redisCommand(c, command.c_str()));
      EXPECT_TRUE(reply && reply->type == REDIS_REPLY_STATUS) << command;
      freeReplyObject(reply);
    }
    redisFree(c);
  }
  mc_test::TempDir folder_;
};

TEST_F(ServerReportRealServer, GivesMemoryLimitAndPolicyUntilTheServerStops) {
  mc_test::RedisServer server(folder_.path() / "srv");
  for (char const* policy : {"noeviction", "allkeys-lru"}) {
    SCOPED_TRACE(policy);
    Configure(server,
              {"CONFIG SET maxmemory 64mb", std::string("CONFIG SET maxmemory-policy ") + policy});
    ServerFacts const facts = AskBounded(server.Url());
    EXPECT_TRUE(facts.reachable);
    ASSERT_TRUE(facts.memory_known) << facts.not_learned;
    EXPECT_GT(std::atoll(facts.used_memory.c_str()), 0);
    EXPECT_EQ(facts.maxmemory, std::to_string(64 << 20));
    EXPECT_EQ(facts.policy, policy);
  }
  server.Stop();
  ServerFacts const facts = AskBounded(server.Url());
  EXPECT_FALSE(facts.reachable);
  EXPECT_FALSE(facts.not_learned.empty());
}

// Over TCP with a password: the right one is taken, a wrong one is the server's refusal,
// and neither password is in what the report says.
TEST_F(ServerReportRealServer, AuthenticatesWithThePasswordOfTheAddress) {
  std::string const password = "Zq8-secret-Xw3";
  int const port = mc_test::RedisServer::FreeLoopbackPort();
  mc_test::RedisServer server(folder_.path() / "srv", port, password);
  std::string const address = "127.0.0.1:" + std::to_string(port);
  ServerFacts const good = AskBounded("redis://:" + password + "@" + address);
  EXPECT_TRUE(good.memory_known) << good.not_learned;
  ServerFacts const wrong = AskBounded("redis://:not-" + password + "@" + address);
  EXPECT_FALSE(wrong.reachable);
  EXPECT_EQ(wrong.not_learned.rfind("server error: ", 0), 0u) << wrong.not_learned;
  EXPECT_EQ(wrong.not_learned.find(password), std::string::npos);
}

} // namespace
