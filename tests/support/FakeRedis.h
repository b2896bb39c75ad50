// A fake Redis server for the fault tests of the shared tier and of mccache's server report:
// a listening socket on loopback whose every connection is served, on a thread of its own,
// by a function the test gives. The function reads commands and answers as it likes:
// trickles a reply byte by byte, stalls, announces a huge length, answers an error, closes
// the connection. Anything left blocked on a connection ends when the fake is destroyed
// (the sockets are shut down).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mc_test {

class FakeRedis {
public:
  // One accepted connection: the commands it receives, and what it sends back.
  class Connection {
  public:
    explicit Connection(int fd) : fd_(fd) {}
    // The next command's arguments ({"GET", key}); false when the client closed.
    bool Read(std::vector<std::string>* args) {
      args->clear();
      std::string line;
      if (!Line(&line) || line.empty() || line[0] != '*')
        return false;
      for (long n = std::atol(line.c_str() + 1); n > 0; --n) {
        if (!Line(&line) || line.empty() || line[0] != '$')
          return false;
        size_t const length = std::strtoul(line.c_str() + 1, nullptr, 10);
        if (!Fill(length + 2))
          return false;
        args->push_back(buffer_.substr(0, length));
        buffer_.erase(0, length + 2);
      }
      return true;
    }
    // False once the client has gone.
    bool Send(std::string const& bytes) {
      for (size_t at = 0; at < bytes.size();) {
        ssize_t const n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
          return false;
        at += static_cast<size_t>(n);
      }
      return true;
    }
    void Close() { ::shutdown(fd_, SHUT_RDWR); }

  private:
    bool Fill(size_t n) {
      char chunk[65536];
      while (buffer_.size() < n) {
        ssize_t const got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
          return false;
        buffer_.append(chunk, static_cast<size_t>(got));
      }
      return true;
    }
    bool Line(std::string* line) {
      size_t end;
      while ((end = buffer_.find("\r\n")) == std::string::npos)
        if (!Fill(buffer_.size() + 1))
          return false;
      *line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return true;
    }
    int fd_;
    std::string buffer_;
  };
  using Handler = std::function<void(Connection&)>;

  explicit FakeRedis(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FakeRedis() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : fds_)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : served_)
      t.join();
    for (int fd : fds_)
      ::close(fd);
    ::close(listen_fd_);
  }
  FakeRedis(FakeRedis const&) = delete;
  FakeRedis& operator=(FakeRedis const&) = delete;

  // The address, with a password when the test wants the client to authenticate.
  std::string Url(std::string const& password = "", int db = 0) const {
    return "redis://" + (password.empty() ? "" : ":" + password + "@") +
           "127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db);
  }
  int Connections() const { return connections_.load(); }

private:
  void Accept() {
    for (;;) {
      int const fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0)
        return;
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
      connections_ += 1;
      served_.emplace_back([this, fd] {
        Connection c(fd);
        handler_(c);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;            // guarded by mutex_
  std::vector<std::thread> served_; // guarded by mutex_
  std::atomic<int> connections_{0};
};

// What a well-behaved server answers.
inline bool AnswerPlainly(FakeRedis::Connection& c, std::vector<std::string> const& args) {
  std::string const& command = args.empty() ? std::string() : args[0];
  if (command == "GET")
    return c.Send("$-1\r\n");
  if (command == "PING")
    return c.Send("+PONG\r\n");
  if (command == "EXISTS" || command == "DEL") // no claims stand; a claim ended
    return c.Send(command == "DEL" ? ":1\r\n" : ":0\r\n");
  if (command == "EVAL") // a script that compares and writes: it did
    return c.Send(":1\r\n");
  if (command == "PTTL") // no claim stands
    return c.Send(":-2\r\n");
  if (command == "INFO") {
    std::string const info = "# Memory\r\nused_memory:1000\r\nmaxmemory:0\r\n"
                             "maxmemory_policy:noeviction\r\n";
    return c.Send("$" + std::to_string(info.size()) + "\r\n" + info + "\r\n");
  }
  return c.Send("+OK\r\n");
}

// A server that answers `command` with `misbehave` and everything else plainly.
inline FakeRedis::Handler Misbehaving(std::string command,
                                      std::function<void(FakeRedis::Connection&)> misbehave) {
  return [command, misbehave](FakeRedis::Connection& c) {
    std::vector<std::string> args;
    while (c.Read(&args)) {
      if (args[0] == command)
        return misbehave(c);
      if (!AnswerPlainly(c, args))
        return;
    }
  };
}

// A reply that never ends, one byte at a time, each well within the timeout.
inline void Trickle(FakeRedis::Connection& c) {
  for (bool ok = c.Send("+"); ok; ok = c.Send("a"))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A reply that starts with `start` (a length line announcing 100 GB, or a status line with no
// end) and goes on as fast as the client takes it; the bytes sent after `start` are added to
// `streamed`, which must outlive the server.
inline std::function<void(FakeRedis::Connection&)> Stream(std::string start,
                                                          std::atomic<uint64_t>& streamed) {
  return [start, &streamed](FakeRedis::Connection& c) {
    std::string const chunk(1 << 16, 'a');
    for (bool ok = c.Send(start); ok; ok = c.Send(chunk))
      streamed += chunk.size();
  };
}

} // namespace mc_test
