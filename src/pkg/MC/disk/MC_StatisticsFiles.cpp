// The lasting counters' files in one machine's folder: their text, the whole-file
// replacement, and the sum, the fold and the zero (the rules are in docs/statistics.md).
#include "MC_StatisticsFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/crc.hpp>

#include "MC_StatisticsPrivate.h"

namespace fs = std::filesystem;

char const MCp_kStatsTotal[] = "total.stats";
char const MCp_kStatsZero[] = "zero.stats";
char const MCp_kStatsLock[] = "folder.lock";
char const MCp_kStatsSuffix[] = ".stats";
char const MCp_kLockSuffix[] = ".lock";

namespace {

char const kMagic[] = "MC statistics 1";

std::mutex s_fault_mutex;
std::function<void(char const*)> s_fault;

uint32_t Crc32(std::string const& text) {
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  return crc.checksum();
}

bool EndsWith(std::string const& s, std::string const& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A process's file: "P-...stats" (and its lock "P-....lock").
bool IsProcessName(std::string const& name, char const* suffix) {
  return name.rfind("P-", 0) == 0 && EndsWith(name, suffix);
}

std::string Stem(std::string const& name, char const* suffix) {
  return name.substr(0, name.size() - std::string(suffix).size());
}

bool ReadWhole(std::string const& path, std::string* out) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  out->clear();
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    out->append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

bool WriteAll(int fd, std::string const& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Adds `more` to `sum`, stopping at the largest count rather than wrapping around: a file
// may hold any number its checksum vouches for.
void AddSaturating(uint64_t& sum, uint64_t more) {
  sum = more > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max()
                                                          : sum + more;
}

// One line of a file's body into `out`; false when it is not a line of the format.
bool ParseLine(std::string const& line, MCp_StatisticsFile* out) {
  std::istringstream in(line);
  std::string word, name;
  in >> word;
  if (word == "counter") {
    uint64_t value = 0;
    if (!(in >> name >> value))
      return false;
    AddSaturating(out->counters[name], value);
  } else if (word == "updated") {
    in >> out->updated;
  } else if (word == "zeroed") {
    in >> out->zeroed;
  } else if (word == "folded") {
    if (!(in >> name))
      return false;
    out->folded.insert(name);
  }
  // Another word: a later version's line, which this one passes over.
  return !in.bad();
}

// A lock on `path` held while the object lives (flock: released when the process ends,
// however it ends). `create`: make the file when it is missing.
class ScFileLock {
public:
  ScFileLock(std::string const& path, int how, bool create) {
    fd_ = ::open(path.c_str(), (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644);
    if (fd_ >= 0 && ::flock(fd_, how) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ScFileLock() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  ScFileLock(ScFileLock const&) = delete;
  ScFileLock& operator=(ScFileLock const&) = delete;
  bool Held() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// A process's lock file that nobody holds: its process ended.
bool ProcessEnded(std::string const& lockPath) {
  int const fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT;
  bool const free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

void AddInto(MCp_CounterMap& sum, MCp_CounterMap const& more) {
  for (auto const& [name, value] : more)
    AddSaturating(sum[name], value);
}

// The names of the processes' files in the folder (their stems: "P-...").
std::vector<std::string> ProcessStems(std::string const& folder) {
  std::vector<std::string> stems;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string const name = it->path().filename().string();
    if (IsProcessName(name, MCp_kStatsSuffix))
      stems.push_back(Stem(name, MCp_kStatsSuffix));
  }
  return stems;
}

enum class Read { kAbsent, kDamaged, kOk };

Read ReadFile(std::string const& path, MCp_StatisticsFile* out) {
  std::string text;
  if (!ReadWhole(path, &text))
    return errno == ENOENT ? Read::kAbsent : Read::kDamaged;
  return MCp_ParseStatisticsFile(text, out) ? Read::kOk : Read::kDamaged;
}

} // namespace

std::string MCp_FormatStatisticsFile(MCp_StatisticsFile const& f) {
  std::ostringstream out;
  out << kMagic << "\n";
  for (auto const& [name, value] : f.counters)
    out << "counter " << name << " " << value << "\n";
  out << "updated " << f.updated << "\n";
  if (f.zeroed)
    out << "zeroed " << f.zeroed << "\n";
  for (std::string const& name : f.folded)
    out << "folded " << name << "\n";
  std::string body = out.str();
  char line[32];
  std::snprintf(line, sizeof line, "crc32 %08" PRIx32 "\n", Crc32(body));
  return body + line;
}

bool MCp_ParseStatisticsFile(std::string const& text, MCp_StatisticsFile* out) {
  *out = MCp_StatisticsFile();
  // The checksum line closes the file: "crc32 " and eight hex digits over all before it.
  size_t const crcLine = text.size() >= 15 ? text.size() - 15 : std::string::npos;
  if (crcLine == std::string::npos || text.compare(crcLine, 6, "crc32 ") != 0 ||
      text.back() != '\n' || (crcLine > 0 && text[crcLine - 1] != '\n'))
    return false;
  std::string const body = text.substr(0, crcLine);
  char* end = nullptr;
  std::string const hex = text.substr(crcLine + 6, 8);
  unsigned long const crc = std::strtoul(hex.c_str(), &end, 16);
  if (end != hex.c_str() + 8 || crc != Crc32(body) ||
      body.rfind(std::string(kMagic) + "\n", 0) != 0)
    return false;
  std::istringstream lines(body.substr(sizeof kMagic));
  for (std::string line; std::getline(lines, line);)
    if (!ParseLine(line, out))
      return false;
  return true;
}

bool MCp_ReplaceFile(std::string const& path, std::string const& text) {
  std::string const temp = path + ".tmp";
  // Whatever is at the temporary name (a write cut short, a link) goes, and the file is made
  // anew there: never written through a link to a file elsewhere, which the rename would
  // then put in the folder's file's place. Each name has one writer at a time (the folder's
  // lock, or the process that owns the file).
  ::unlink(temp.c_str());
  int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  // In two parts, so that a test can stop the process half-way through the bytes.
  size_t const half = text.size() / 2;
  bool ok = WriteAll(fd, text.substr(0, half));
  MCp_StatisticsFaultPoint("half-written");
  ok = ok && WriteAll(fd, text.substr(half));
  ok = ::fdatasync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
    return true;
  ::unlink(temp.c_str());
  return false;
}

MCp_CounterMap MCp_CountersOf(MC_Statistics const& s) {
  MCp_CounterMap m;
#define MC_STAT_TO_MAP(name) m[#name] = s.name;
  MC_STAT_FIELDS(MC_STAT_TO_MAP)
#undef MC_STAT_TO_MAP
  return m;
}

MC_Statistics MCp_StatisticsOf(MCp_CounterMap const& m) {
  auto const value = [&m](char const* name) {
    auto const it = m.find(name);
    return it == m.end() ? uint64_t{0} : it->second;
  };
  MC_Statistics s;
#define MC_STAT_FROM_MAP(name) s.name = value(#name);
  MC_STAT_FIELDS(MC_STAT_FROM_MAP)
#undef MC_STAT_FROM_MAP
  return s;
}

MCp_CounterMap MCp_Subtract(MCp_CounterMap const& a, MCp_CounterMap const& b) {
  MCp_CounterMap out = a;
  for (auto& [name, value] : out) {
    auto const it = b.find(name);
    uint64_t const minus = it == b.end() ? 0 : it->second;
    value = value > minus ? value - minus : 0;
  }
  return out;
}

namespace {

// The sum, with the folder's lock held (or no lock file there yet).
MCp_MachineSum SumHeld(std::string const& folder) {
  MCp_MachineSum sum;
  // The process files first, then the total, which says which of them it holds already.
  std::map<std::string, MCp_StatisticsFile> processes;
  for (std::string const& stem : ProcessStems(folder)) {
    MCp_StatisticsFile f;
    Read const r = ReadFile(folder + "/" + stem + MCp_kStatsSuffix, &f);
    sum.damaged += r == Read::kDamaged;
    if (r == Read::kOk)
      processes[stem] = std::move(f);
  }
  MCp_StatisticsFile total;
  Read const t = ReadFile(folder + "/" + MCp_kStatsTotal, &total);
  sum.damaged += t == Read::kDamaged;
  sum.counters = total.counters;
  sum.updated = total.updated;
  for (auto const& [stem, f] : processes) {
    if (total.folded.count(stem + MCp_kStatsSuffix))
      continue;
    AddInto(sum.counters, f.counters);
    sum.updated = std::max(sum.updated, f.updated);
    ++sum.processes;
    sum.running += !ProcessEnded(folder + "/" + stem + MCp_kLockSuffix);
  }
  sum.damaged += ReadFile(folder + "/" + MCp_kStatsZero, &sum.zero) == Read::kDamaged;
  return sum;
}

} // namespace

MCp_MachineSum MCp_SumMachineFolder(std::string const& folder) {
  // Shared: no fold moves a process's counts into the total while they are read. (A lock
  // is held per open file, so the fold and the zero, which hold it, sum through SumHeld.)
  ScFileLock const lock(folder + "/" + MCp_kStatsLock, LOCK_SH, false);
  return SumHeld(folder);
}

namespace {

void RemoveProcessFiles(std::string const& folder, std::string const& stem) {
  std::string const base = folder + "/" + stem;
  ::unlink((base + MCp_kStatsSuffix).c_str());
  ::unlink((base + MCp_kStatsSuffix + ".tmp").c_str());
  ::unlink((base + MCp_kLockSuffix).c_str()); // last: it tells that the process ended
}

// The ended processes' files that the total does not hold yet, added to it.
std::vector<std::string> AddEnded(std::string const& folder, MCp_StatisticsFile& total) {
  std::vector<std::string> added;
  for (std::string const& stem : ProcessStems(folder)) {
    std::string const name = stem + MCp_kStatsSuffix;
    MCp_StatisticsFile f;
    if (total.folded.count(name) || !ProcessEnded(folder + "/" + stem + MCp_kLockSuffix) ||
        ReadFile(folder + "/" + name, &f) != Read::kOk)
      continue; // a damaged file stays, for the reader to report
    AddInto(total.counters, f.counters);
    total.updated = std::max(total.updated, f.updated);
    added.push_back(stem);
  }
  return added;
}

} // namespace

bool MCp_FoldEndedProcesses(std::string const& folder, bool waitForLock) {
  if (ProcessStems(folder).empty())
    return true; // nothing to fold (and no lock file is made for it)
  ScFileLock const lock(folder + "/" + MCp_kStatsLock, waitForLock ? LOCK_EX : LOCK_EX | LOCK_NB,
                        true);
  if (!lock.Held())
    return false;
  std::string const totalPath = folder + "/" + MCp_kStatsTotal;
  MCp_StatisticsFile total;
  if (ReadFile(totalPath, &total) == Read::kDamaged)
    return false; // folding into it would lose what it holds
  // The files a fold cut short left behind are counted already: they go now. Names whose
  // files are gone need no keeping (readers skip the others).
  for (auto it = total.folded.begin(); it != total.folded.end();) {
    std::string const stem = Stem(*it, MCp_kStatsSuffix);
    if (ProcessEnded(folder + "/" + stem + MCp_kLockSuffix))
      RemoveProcessFiles(folder, stem);
    it = fs::exists(folder + "/" + *it) ? std::next(it) : total.folded.erase(it);
  }
  std::vector<std::string> const added = AddEnded(folder, total);
  if (added.empty())
    return true;
  for (std::string const& stem : added)
    total.folded.insert(stem + MCp_kStatsSuffix);
  // The rename commits the fold: the files named in the total are passed over from then on,
  // so a fold cut short before it removes them counts nothing twice.
  if (!MCp_ReplaceFile(totalPath, MCp_FormatStatisticsFile(total)))
    return false;
  MCp_StatisticsFaultPoint("total-committed");
  for (std::string const& stem : added)
    RemoveProcessFiles(folder, stem);
  return true;
}

bool MCp_ZeroMachineFolder(std::string const& folder) {
  ScFileLock const lock(folder + "/" + MCp_kStatsLock, LOCK_EX, true);
  if (!lock.Held())
    return false;
  MCp_MachineSum const sum = SumHeld(folder);
  MCp_StatisticsFile zero;
  zero.counters = sum.counters;
  zero.updated = zero.zeroed = static_cast<int64_t>(std::time(nullptr));
  return MCp_ReplaceFile(folder + "/" + MCp_kStatsZero, MCp_FormatStatisticsFile(zero));
}

void MCp_SetStatisticsFaultForTesting(std::function<void(char const* step)> hook) {
  std::lock_guard<std::mutex> lock(s_fault_mutex);
  s_fault = std::move(hook);
}

void MCp_StatisticsFaultPoint(char const* step) {
  std::function<void(char const*)> hook;
  {
    std::lock_guard<std::mutex> lock(s_fault_mutex);
    hook = s_fault;
  }
  if (hook)
    hook(step);
}
