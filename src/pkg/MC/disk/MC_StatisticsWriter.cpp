// This process's file of lasting counters (MC_LastingStatistics.h): made when a disk cache
// folder is set up, written by a background thread every few seconds and at MC_Death, and
// the public calls that read and zero the counters of a root.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <Diagnostics.h>
#include <Strings.h>

#include "MC_DiskCachePrivate.h"
#include "MC_Errors.h"
#include "MC_LastingStatistics.h"
#include "MC_StatisticsFiles.h"
#include "MC_StatisticsPrivate.h"

namespace fs = std::filesystem;

namespace {

constexpr char16_t kStatisticsDirs[] = u"/Nerad/Ostrafex Statistics";
constexpr int kDefaultFlushMs = 5000;

// The file this process writes, and the thread that writes it.
struct Writer {
  std::mutex mutex;   // guards the fields up to `written`; held across a write
  std::string folder; // the machine's folder (UTF-8); empty: none set up
  std::string stem;   // "P-PID-RANDOM": the file's name without its suffix
  int lock_fd = -1;   // its lock file, held while the process runs
  pid_t pid = 0;      // the process that set it up (a forked child writes none of it)
  MC_Statistics base; // what the process had counted when the file began
  bool written = false;

  std::mutex wake_mutex; // guards `stopping`
  std::condition_variable wake;
  bool stopping = false;
  std::thread* thread = nullptr; // the background writer (owned; left alone in a fork)
  pid_t thread_pid = 0;
};

// The process's writer. Never destroyed (used until the process ends); a forked child gets
// a fresh one (StartAfreshInChild).
Writer*& WriterSlot();

// In a forked child: the parent's writer is not the child's. Its mutexes may be held by a
// thread the child does not have (the parent's background writer, half-way through a file),
// so the child starts from a writer of its own, left unset; the parent's stays untouched
// (leaked) but for the child's copy of the parent's lock file, which goes.
void StartAfreshInChild() {
  Writer*& slot = WriterSlot();
  if (slot->lock_fd >= 0)
    ::close(slot->lock_fd);
  slot = new Writer;
}

Writer*& WriterSlot() {
  static Writer* writer = [] {
    ::pthread_atfork(nullptr, nullptr, &StartAfreshInChild);
    return new Writer;
  }();
  return writer;
}

Writer& TheWriter() {
  return *WriterSlot();
}

std::string NewStem() {
  std::random_device device;
  uint64_t const random = (uint64_t{device()} << 32) ^ device();
  char stem[64];
  std::snprintf(stem, sizeof stem, "P-%d-%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(random));
  return stem;
}

// The process's lock file, made under a temporary name and locked before it is renamed into
// place: a fold never finds it unlocked while the process runs.
bool TakeProcessLock(Writer& w) {
  if (w.lock_fd >= 0)
    return true;
  std::string const path = w.folder + "/" + w.stem + MCp_kLockSuffix;
  std::string const temp = path + ".tmp";
  int const fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  if (::flock(fd, LOCK_EX) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    ::close(fd);
    return false;
  }
  w.lock_fd = fd;
  return true;
}

bool AllZero(MCp_CounterMap const& counters) {
  for (auto const& entry : counters)
    if (entry.second != 0)
      return false;
  return true;
}

bool SaveHeld(Writer& w) {
  if (w.folder.empty() || w.pid != ::getpid())
    return w.folder.empty();
  MCp_CounterMap const counts =
      MCp_Subtract(MCp_CountersOf(MCp_FoldStatistics()), MCp_CountersOf(w.base));
  if (!w.written && AllZero(counts))
    return true; // a process that counted nothing leaves no file
  std::error_code ec;
  fs::create_directories(w.folder, ec);
  if (ec || !TakeProcessLock(w))
    return false;
  MCp_StatisticsFile f;
  f.counters = counts;
  f.updated = static_cast<int64_t>(std::time(nullptr));
  if (!MCp_ReplaceFile(w.folder + "/" + w.stem + MCp_kStatsSuffix, MCp_FormatStatisticsFile(f)))
    return false;
  w.written = true;
  return true;
}

// Writes the file a last time and lets its lock go, so that a later process folds it.
void DetachHeld(Writer& w) {
  SaveHeld(w);
  if (w.lock_fd >= 0)
    ::close(w.lock_fd);
  w.lock_fd = -1;
  w.folder.clear();
}

void WriterLoop(Writer& w, int periodMs) {
  std::unique_lock<std::mutex> lock(w.wake_mutex);
  while (!w.stopping) {
    w.wake.wait_for(lock, std::chrono::milliseconds(periodMs));
    if (w.stopping)
      break;
    lock.unlock();
    {
      std::lock_guard<std::mutex> held(w.mutex);
      SaveHeld(w);
    }
    lock.lock();
  }
}

void StartThread(Writer& w) {
  std::lock_guard<std::mutex> lock(w.wake_mutex);
  if (w.thread && w.thread_pid == ::getpid())
    return;
  int periodMs = kDefaultFlushMs;
  std::string const setting = voredod::DebugDatabase::Instance().GetEntry(
      "MC.StatisticsFlushMs", std::to_string(kDefaultFlushMs));
  if (int const parsed = std::atoi(setting.c_str()); parsed > 0)
    periodMs = parsed;
  w.stopping = false;
  w.thread = new std::thread([&w, periodMs] { WriterLoop(w, periodMs); });
  w.thread_pid = ::getpid();
}

void StopThread(Writer& w) {
  std::thread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(w.wake_mutex);
    w.stopping = true;
    if (w.thread_pid == ::getpid())
      thread = w.thread;
    w.thread = nullptr; // in a forked child, the parent's thread is not ours to join
  }
  w.wake.notify_all();
  if (thread) {
    thread->join();
    delete thread;
  }
}

std::string MachineFolderPath(std::u16string const& root, std::u16string const& version,
                              std::u16string const& machineFolder) {
  return voredod::UTF16to8(root + kStatisticsDirs + u"/" + version + u"/" + machineFolder);
}

// The machine folders to read or zero: the one named, or every one there is.
std::vector<std::string> MachineFolders(voredod::Dir const& root, std::u16string const& version,
                                        std::u16string const& machineFolder) {
  std::vector<std::string> names;
  if (!machineFolder.empty()) {
    names.push_back(voredod::UTF16to8(machineFolder));
    return names;
  }
  std::error_code ec;
  std::string const folder = MachineFolderPath(root.FullPath(), version, u"");
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

void MCp_AttachLastingStatistics(std::u16string const& root, std::u16string const& version) {
  Writer& w = TheWriter();
  std::string folder;
  try {
    folder = MachineFolderPath(root, version, MCp_GetMachineDirName());
  } catch (int32_t) {
    return; // no machine name: no counters kept
  }
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.folder == folder && w.pid == ::getpid())
      return;
    DetachHeld(w);
    w.folder = folder; // made at the first write: a process that counts nothing makes nothing
    w.stem = NewStem();
    w.pid = ::getpid();
    w.base = MCp_FoldStatistics();
    w.written = false;
  }
  // A tidy-up, not waited for: a set-up never hangs on a lock that another process keeps
  // (suspended half-way through a fold or a zero, or stuck on its disk).
  MCp_FoldEndedProcesses(folder, false);
  StartThread(w);
}

void MCp_StopLastingStatistics() {
  Writer& w = TheWriter();
  StopThread(w);
  std::lock_guard<std::mutex> lock(w.mutex);
  DetachHeld(w);
}

bool MC_SaveStatistics() {
  Writer& w = TheWriter();
  std::lock_guard<std::mutex> lock(w.mutex);
  return SaveHeld(w);
}

voredod::Dir MC_GetStatisticsFolder(voredod::Dir const& root, std::u16string const& version) {
  return voredod::Dir(root.FullPath() + kStatisticsDirs + u"/" + version);
}

std::vector<MC_MachineStatistics> MC_ReadLastingStatistics(voredod::Dir const& root,
                                                           std::u16string const& version,
                                                           std::u16string const& machineFolder) {
  std::vector<MC_MachineStatistics> machines;
  for (std::string const& name : MachineFolders(root, version, machineFolder)) {
    std::string const folder = MachineFolderPath(root.FullPath(), version, voredod::UTF8to16(name));
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
      continue;
    MCp_MachineSum const sum = MCp_SumMachineFolder(folder);
    MC_MachineStatistics m;
    m.machine_folder = voredod::UTF8to16(name);
    m.counters = MCp_StatisticsOf(MCp_Subtract(sum.counters, sum.zero.counters));
    m.zeroed_at = sum.zero.zeroed;
    m.updated_at = sum.updated;
    m.processes = sum.processes;
    m.running = sum.running;
    m.damaged = sum.damaged;
    machines.push_back(std::move(m));
  }
  return machines;
}

int MC_ZeroLastingStatistics(voredod::Dir const& root, std::u16string const& version,
                             std::u16string const& machineFolder) {
  int zeroed = 0;
  for (std::string const& name : MachineFolders(root, version, machineFolder)) {
    std::string const folder = MachineFolderPath(root.FullPath(), version, voredod::UTF8to16(name));
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
      continue;
    if (!MCp_ZeroMachineFolder(folder))
      throw static_cast<int32_t>(MC_Err_DiskCacheFolder);
    ++zeroed;
  }
  return zeroed;
}
