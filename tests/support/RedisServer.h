// A private redis-server for one test: started with posix_spawn on a Unix socket in the
// test's own folder (and, when asked, on a loopback port), without persistence, and stopped
// by its process id. Tests skip when redis-server is not installed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mc_test {

class RedisServer {
public:
  // The redis-server found on PATH, or "" when there is none.
  static std::string Binary() {
    char const* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t from = 0; from <= dirs.size();) {
      size_t const colon = std::min(dirs.find(':', from), dirs.size());
      std::filesystem::path const candidate =
          std::filesystem::path(dirs.substr(from, colon - from)) / "redis-server";
      if (::access(candidate.c_str(), X_OK) == 0)
        return candidate.string();
      from = colon + 1;
    }
    return "";
  }

  // A loopback port that was free a moment ago.
  static int FreeLoopbackPort() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  // tcpPort 0: the Unix socket only. password: "" for none.
  explicit RedisServer(std::filesystem::path const& folder, int tcpPort = 0,
                       std::string const& password = "")
      : folder_(folder), socket_((folder / "redis.sock").string()), port_(tcpPort),
        password_(password) {
    std::filesystem::create_directories(folder_);
    Start();
  }
  ~RedisServer() { Stop(); }
  RedisServer(RedisServer const&) = delete;
  RedisServer& operator=(RedisServer const&) = delete;

  std::string const& SocketPath() const { return socket_; }
  std::string Url() const { return "unix://" + socket_; }
  bool Running() const { return pid_ > 0; }

  void Start() {
    if (pid_ > 0)
      return;
    std::vector<std::string> args = {
        Binary(), "--port", std::to_string(port_), "--unixsocket", socket_,
        "--save", "",       "--appendonly",        "no",           "--daemonize",
        "no",     "--dir",  folder_.string()};
    if (port_ != 0) {
      args.insert(args.end(), {"--bind", "127.0.0.1"});
    }
    if (!password_.empty())
      args.insert(args.end(), {"--requirepass", password_});
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string const log = (folder_ / "redis.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int const err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
      return;
    pid_ = pid;
    // The server is another process: wait until its socket takes connections.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Answers() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Kills the server (no shutdown: as a crash would) and reaps it.
  void Stop() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    std::filesystem::remove(socket_);
  }
  // The server stops answering (its socket still takes connections), and goes on again.
  void Pause() {
    if (pid_ > 0)
      ::kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0)
      ::kill(pid_, SIGCONT);
  }

private:
  bool Answers() const {
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    bool const ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path folder_;
  std::string socket_;
  int port_;
  std::string password_;
  pid_t pid_ = 0;
};

// A Unix socket that takes connections (into its backlog) and never answers.
class SilentSocket {
public:
  explicit SilentSocket(std::string const& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
  }
  ~SilentSocket() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  SilentSocket(SilentSocket const&) = delete;
  SilentSocket& operator=(SilentSocket const&) = delete;
  std::string Url() const { return "unix://" + path_; }

private:
  std::string path_;
  int fd_;
};

} // namespace mc_test
