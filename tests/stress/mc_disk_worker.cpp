// mc_disk_worker: a second host process for the crash and two-process tests, and the
// class through which a test drives it.
//
// The worker starts the module on the root given on its command line, as another host
// process on the same machine (or on another one) would, and then, in a loop, renders items
// with real bytes, writes them (on its own thread or in the background), reads its own items
// back after purging memory, and flushes as it goes. It speaks to the test through its
// standard streams, one line per message:
//
//   out  READY                      the module runs and its start-up scan has ended
//   out  W <id> <size> <path>       an item of this process is on disk in that file
//   out  HELD <id>                  with --hold-at: that item's write stopped part of the
//                                   way (its bytes so far handed to the OS) to be killed
//   out  SCANNED <peers> <read>     after "scan": items of other processes in the bag,
//                                   and how many of them were read back byte for byte
//   out  PURGED                     after "purge": every version's cache of this machine
//   out  BAD <what>                 a read gave other bytes, or a file of this process
//                                   vanished although nobody else may delete it
//   out  SIZE <across> <walked>     at the end: FindDiskCacheSizeAcrossVersions, and the
//                                   bytes found by walking this machine's folders
//   out  DONE <written> <bad>       at the end, after a clean shutdown
//   in   scan | purge               run a folder scan by hand / purge all versions
//   in   end of input               stop writing, shut the module down and exit
//
// An item's id is its seed (shifted left by 20) plus its index, and its bytes follow from
// its id and size, so any process can check any file byte for byte.
//
// Build: the worker's own target defines MC_DISK_WORKER_MAIN for the entry point. The test
// binary of this folder compiles this file too (the folder is globbed) and its tests include
// it for the Child class, so everything here is inline.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ByteStreams.h>
#include <BytesPayload.h>
#include <DiskModule.h>
#include <Files.h>
#include <Guid.h>
#include <MC.h>
#include <Strings.h>

namespace mc_disk_worker {

using mc_support::BytesKey;
using mc_support::BytesOf;
using mc_support::BytesPayload;
using voredod::Guid;

constexpr int kRequestFlags =
    MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING | MC_CheckoutFlag_WAIT_IF_PENDING;

struct Options {
  std::string root;
  std::string machine = "Studio 1";
  std::string versionText = "17";
  uint32_t appVersion = 0;
  uint32_t seed = 1;
  uint32_t items = 0; // items to write before only answering commands; 0: no end
  uint32_t minSize = 1024;
  uint32_t maxSize = 65536;
  unsigned limitMB = 64;
  // The write of item `holdAt` stops after `holdPermille` of its bytes and waits for the
  // kill there; -1: none.
  int64_t holdAt = -1;
  uint32_t holdPermille = 500;
  // Writes requests in two levels (see WriteOne).
  bool levels = false;
};

inline bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string const key = argv[i];
    char const* value = argv[i + 1];
    auto const number = [&] { return static_cast<uint32_t>(std::strtoul(value, nullptr, 0)); };
    if (key == "--root")
      o.root = value;
    else if (key == "--machine")
      o.machine = value;
    else if (key == "--version-text")
      o.versionText = value;
    else if (key == "--app-version")
      o.appVersion = number();
    else if (key == "--seed")
      o.seed = number();
    else if (key == "--items")
      o.items = number();
    else if (key == "--min-size")
      o.minSize = number();
    else if (key == "--max-size")
      o.maxSize = number();
    else if (key == "--limit-mb")
      o.limitMB = number();
    else if (key == "--hold-at")
      o.holdAt = number();
    else if (key == "--hold-permille")
      o.holdPermille = number();
    else if (key == "--levels")
      o.levels = number() != 0;
    else
      return false;
  }
  return !o.root.empty() && o.minSize <= o.maxSize;
}

inline void Say(std::string const& line) {
  std::string const text = line + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0)
    std::_Exit(3); // the test is gone
}

// A payload whose write stops part of the way through, with those bytes handed to the OS,
// and waits there for the kill: the test sees "HELD <id>" when it does.
class HeldBytes : public BytesPayload {
public:
  HeldBytes(uint32_t id, uint32_t size, uint32_t permille)
      : BytesPayload(id, size), part_(static_cast<size_t>(uint64_t{size} * permille / 1000)) {}
  void Write(voredod::OByteStream& out) const override {
    std::vector<unsigned char> const bytes = Expected(Id(), GetApproximateMemorySize());
    out.Write(bytes.data(), part_);
    if (auto* const file = dynamic_cast<voredod::OPlatformByteStream*>(&out))
      file->Flush();
    Say("HELD " + std::to_string(Id()));
    for (;;)
      ::pause();
  }

private:
  size_t const part_;
};

struct Item {
  Guid guid;
  uint32_t id;
  uint32_t size;
  uint32_t level = 0;
  MC_StuffPtr stuff;
  bool reported = false;
};

class Worker {
public:
  explicit Worker(Options const& o) : o_(o), random_(o.seed) {}

  void Start() {
    mc_support::HostSetup host;
    host.capture = true; // keep the quiet failures of the cache out of the test's output
    host.versionText = o_.versionText;
    host.machine = voredod::UTF8to16(o_.machine);
    // Whatever the machine's disk holds, the space control decides by the limit alone.
    host.volumeFreeSpace = uint64_t{1} << 40;
    mc_support::PrepareHost(host);
    mc_support::DiskModuleOptions module;
    module.root = o_.root;
    module.limitMB = o_.limitMB;
    module.appVersion = o_.appVersion;
    module.headless = true;
    module.waitForStartupScan = true;
    module.registerPayloads = &BytesPayload::Register;
    mc_support::StartModule(module);
    Say("READY");
  }

  // Writes items until told to stop (or killed); answers commands between items.
  void Run() {
    for (uint32_t index = 0;; ++index) {
      bool const writing = o_.items == 0 || index < o_.items;
      if (writing)
        WriteOne(index);
      ReportWritten();
      if (writing && index % 4 == 3)
        ReadBackOne();
      if (writing && index % 16 == 15)
        MC_GlobalBag()->PurgeAllMemoryCaches();
      if (!writing) {
        MC_WaitForBackgroundDiskWork();
        ReportWritten();
      }
      if (!Commands(/*block=*/!writing))
        return;
    }
  }

  void Stop() {
    MC_WaitForBackgroundDiskWork();
    ReportWritten();
    Say("SIZE " + std::to_string(MC_GlobalBag()->FindDiskCacheSizeAcrossVersions()) + " " +
        std::to_string(WalkThisMachinesFolders()));
    items_.clear();
    mc_support::StopModule();
    Say("DONE " + std::to_string(written_) + " " + std::to_string(bad_));
  }

private:
  // Renders item `index` of this process's seed: half are written at once on this thread,
  // the other half by the background writer as a slow render would be. With levels, one item
  // in four is a higher level of its request, and the next one the lower level of the same
  // request (same GUID, id and size, other bytes): the higher serves the lower, but neither's
  // file may ever be taken for the other's.
  void WriteOne(uint32_t index) {
    bool const held = static_cast<int64_t>(index) == o_.holdAt;
    bool const now = index % 2 == 0 || held;
    boost::posix_time::time_duration const renderTime =
        now ? boost::posix_time::time_duration() : boost::posix_time::seconds(10);
    Item item;
    if (o_.levels && index % 4 == 3 && !held && !items_.empty() && items_.back().level == 1) {
      item = items_.back();
      item.level = 0;
      item.reported = false;
      item.stuff = new MC_Stuff(new BytesPayload(item.id, item.size, true, 0));
      item.stuff->SetGuid(item.guid);
      item.stuff->AddToBagAndSortDir(MC_GlobalBag(), renderTime);
    } else {
      item.id = (o_.seed << 20) | index;
      item.size = std::uniform_int_distribution<uint32_t>(o_.minSize, o_.maxSize)(random_);
      item.guid = Guid::CreateUnique();
      item.level = o_.levels && index % 4 == 2 && !held ? 1 : 0;
      MC_ScCheckout receipt;
      if (receipt.FindAndCheckout(BytesKey(item.guid, item.id, item.size, item.level),
                                  kRequestFlags) != MC_CheckoutResult_CREATED_NEW_PENDING)
        return Bad("a fresh request found an item: " + std::to_string(item.id));
      item.stuff = receipt.GetStuffPtr();
      item.stuff->SetStuffDataFromPendingRender(
          held ? new HeldBytes(item.id, item.size, o_.holdPermille)
               : new BytesPayload(item.id, item.size, true, item.level),
          renderTime);
    }
    if (now && item.stuff->Checkout(MC_CheckoutFlag_READ_ONLY) == 1)
      item.stuff->Checkin(MC_CheckinFlag_WRITE_TO_DISK_NOW | MC_CheckinFlag_NO_TOUCH,
                          boost::posix_time::time_duration());
    if (held)
      Say("HELD-SKIPPED " + std::to_string(item.id)); // no room was made: nothing to hold
    items_.push_back(item);
  }

  void ReportWritten() {
    for (Item& item : items_) {
      if (item.reported || !item.stuff->IsOnDisk())
        continue;
      item.reported = true;
      ++written_;
      Say("W " + std::to_string(item.id) + " " + std::to_string(item.size) + " " +
          item.stuff->GetDiskCacheFile().NativePath());
    }
  }

  // Asks again for one of this process's earlier items; one that was purged from memory
  // is read back from its file.
  void ReadBackOne() {
    if (items_.empty())
      return;
    Item const& item = items_[std::uniform_int_distribution<size_t>(0, items_.size() - 1)(random_)];
    ReadBack(item.guid, item.id, item.size, /*own=*/true);
  }

  // True when the item was found and holds its bytes.
  bool ReadBack(Guid const& guid, uint32_t id, uint32_t size, bool own) {
    MC_StuffPtr const key = BytesKey(guid, id, size);
    uint64_t const evictions = MC_GetStatistics().files_evicted;
    std::vector<MC_StuffPtr> const group = MC_GlobalSortDir()->GetGroup(guid);
    bool const wasOnDiskOnly = group.size() == 1 && group[0]->IsOnDisk() && !group[0]->IsInMemory();
    MC_ScCheckout receipt;
    if (receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY) != MC_CheckoutResult_FOUND_EXACT) {
      // This process deletes its own files only to make room: a file that vanished
      // meanwhile without an eviction was deleted by someone else.
      if (own && wasOnDiskOnly && MC_GetStatistics().files_evicted == evictions)
        Bad("lost the file of item " + std::to_string(id));
      return false;
    }
    BytesPayload const* const payload = BytesOf(receipt.GetStuff());
    if (!payload || !payload->HoldsExpectedBytes()) {
      Bad("item " + std::to_string(id) + " read back other bytes");
      return false;
    }
    return true;
  }

  // Scans the folder by hand and reads back every item of another process that it holds.
  void ScanAndReadPeers() {
    MC_GlobalSortDir()->ScanDiskCacheDir();
    int peers = 0, read = 0;
    for (MC_StuffPtr const& stuff : MC_GlobalBag()->GetItems()) {
      BytesPayload const* const payload = BytesOf(stuff.get());
      if (!payload || payload->Id() >> 20 == o_.seed)
        continue;
      ++peers;
      if (ReadBack(stuff->GetGuid(), payload->Id(), payload->GetApproximateMemorySize(),
                   /*own=*/false))
        ++read;
    }
    Say("SCANNED " + std::to_string(peers) + " " + std::to_string(read));
  }

  // Handles the commands that have arrived; false at the end of input.
  bool Commands(bool block) {
    for (;;) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      int const ready = ::poll(&in, 1, block && pending_.empty() ? -1 : 0);
      if (ready > 0) {
        char buffer[256];
        ssize_t const n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
          return false;
        pending_.append(buffer, static_cast<size_t>(n));
      }
      size_t const newline = pending_.find('\n');
      if (newline == std::string::npos) {
        if (block)
          continue;
        return true;
      }
      std::string const command = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      if (command == "scan")
        ScanAndReadPeers();
      else if (command == "purge") {
        MC_GlobalBag()->PurgeAllDiskCaches([](int, int) {}, /*alsoOtherVersions=*/true);
        Say("PURGED");
      }
      if (!block)
        return true;
    }
  }

  // Bytes of every file below this machine's folder of every version under the root.
  int64_t WalkThisMachinesFolders() const {
    namespace fs = std::filesystem;
    fs::path const product = fs::path(o_.root) / "Nerad" / "Ostrafex";
    std::string const machine = voredod::UTF16to8(MC_GetMachineFolderName());
    int64_t total = 0;
    std::error_code ec;
    for (fs::directory_entry const& version : fs::directory_iterator(product, ec)) {
      fs::path const folder = version.path() / machine;
      if (!version.is_directory() || version.is_symlink() || !fs::is_directory(folder))
        continue;
      for (fs::directory_entry const& e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file() && !e.is_symlink())
          total += static_cast<int64_t>(e.file_size());
    }
    return total;
  }

  void Bad(std::string const& what) {
    ++bad_;
    Say("BAD " + what);
  }

  Options const o_;
  std::mt19937 random_;
  std::vector<Item> items_;
  std::string pending_;
  int written_ = 0;
  int bad_ = 0;
};

inline int Main(int argc, char** argv) {
  // Dies with the test that started it, even when the test is killed.
  pid_t const parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent)
    return 2;
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "mc_disk_worker: bad arguments\n");
    return 2;
  }
  Worker worker(options);
  worker.Start();
  worker.Run();
  worker.Stop();
  return 0;
}

// ---- The test's side ---------------------------------------------------------------------

// A running worker: started with its arguments, its output lines collected as they come.
// Its end (or the end of the Child) kills it if it still runs.
class Child {
public:
  using Lines = std::vector<std::string>;

  explicit Child(std::vector<std::string> const& args) {
    std::string const program = ProgramPath();
    int toChild[2], fromChild[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toChild) != 0 ||
        ::pipe2(fromChild, O_CLOEXEC) != 0)
      throw std::runtime_error("mc_disk_worker: no pipes");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, toChild[1], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string const& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int const err = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[1]);
    ::close(fromChild[1]);
    input_ = toChild[0];
    if (err != 0) {
      ::close(fromChild[0]);
      ::close(input_);
      throw std::runtime_error("cannot start " + program + ": " + std::strerror(err));
    }
    reader_ = std::thread([this, fd = fromChild[0]] { Read(fd); });
  }
  ~Child() {
    Kill();
    CloseInput();
    reader_.join();
  }
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;

  // The worker beside the running test binary.
  static std::string ProgramPath() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mc_disk_worker")
        .string();
  }

  // Waits until `done` holds for the lines so far; false when the worker's output ended, or
  // a minute passed (a worker that hangs fails the test instead of stalling it).
  bool WaitFor(std::function<bool(Lines const&)> const& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return done(lines_) || ended_; }) &&
           done(lines_);
  }
  bool WaitForCount(std::string const& prefix, size_t n) {
    return WaitFor([&](Lines const& lines) { return Count(lines, prefix) >= n; });
  }
  Lines Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  static size_t Count(Lines const& lines, std::string const& prefix) {
    size_t n = 0;
    for (std::string const& line : lines)
      n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  // The lines that start with `prefix`, without it.
  static Lines With(Lines const& lines, std::string const& prefix) {
    Lines out;
    for (std::string const& line : lines)
      if (line.compare(0, prefix.size(), prefix) == 0)
        out.push_back(line.substr(prefix.size()));
    return out;
  }

  void Send(std::string const& command) {
    std::string const line = command + "\n";
    // A worker that died is seen by the waits; it must not kill the test with SIGPIPE.
    (void)::send(input_, line.data(), line.size(), MSG_NOSIGNAL);
  }
  // The end of the worker's input: it stops writing and shuts down cleanly.
  void CloseInput() {
    if (input_ >= 0)
      ::close(input_);
    input_ = -1;
  }
  void Kill() {
    if (pid_ > 0)
      ::kill(pid_, SIGKILL);
    Wait();
  }
  // Waits for the worker to end: its exit status, or 128 + the signal that ended it.
  int Wait() {
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return status_;
  }

private:
  void Read(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t const n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      pending.append(buffer, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, newline));
        pending.erase(0, newline + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int input_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Lines lines_;
  bool ended_ = false;
};

} // namespace mc_disk_worker

#ifdef MC_DISK_WORKER_MAIN
int main(int argc, char** argv) {
  return mc_disk_worker::Main(argc, argv);
}
#endif
