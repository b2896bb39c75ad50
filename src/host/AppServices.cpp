/*
 * Implements the host services the cache calls: error and verification reports, string-table text,
 * text conversion, thread and machine queries, memory and clock readings, preferences, logging and
 * UI presence. Most services consult the shared host_state under its mutex. While its capturing
 * flag is set, reports and logs are appended to its lists instead of printed, so tests can inspect
 * them; tests can also override the computer name, the memory statistic and the clock there. Quiet
 * errors are counted per thread, and preferences live in one process-wide map.
 */
#include "AppServices.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ios>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <system_error>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "HostState.h"
#include "Strings.h"

using host_state::Get;

namespace {

bool Capturing() {
  return Get().capturing.load(std::memory_order_relaxed);
}

bool LogToStderr() {
  // The environment is read once, on the first call; setting or clearing MC_LOG later has no
  // effect.
  static bool const on = std::getenv("MC_LOG") != nullptr;
  return on;
}

// A nesting depth, so quiet sections may nest and stay quiet until each Start has its End.
thread_local int t_quiet_depth = 0;

} // namespace

// ---- Error reporting ------------------------------------------------------------------

void U_ReportFailedVerification(int, int line, int, char const* message) {
  auto& s = Get();
  if (Capturing()) {
    std::lock_guard<std::mutex> lock(s.mutex);
    // A null message is stored as empty, so captured entries never hold null.
    s.verifications.push_back({line, message ? message : ""});
    return;
  }
  std::fprintf(stderr, "verification failed (line %d): %s\n", line, message ? message : "");
}

void Up_ReportErrString(int32_t package, int kind, std::string const& text) {
  auto& s = Get();
  // Quietness is recorded with a captured error instead of dropping it; outside capture it only
  // suppresses the stderr line.
  bool const quiet = t_quiet_depth > 0;
  if (Capturing()) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.errors.push_back({package, kind, text, quiet});
    return;
  }
  if (!quiet)
    std::fprintf(stderr, "error (0x%X, kind %d): %s\n", unsigned(package), kind, text.c_str());
}

namespace {

// "key=default text{{*COMMENT*}}note" -> "default text", with #{rsquo} rendered.
std::string RenderZString(char const* zstring) {
  if (!zstring)
    return {};
  std::string text(zstring);
  size_t const eq = text.find('=');
  // Text without "=" renders as empty. For example, "k=Don#{rsquo}t{{*COMMENT*}}note" becomes
  // "Don’t".
  text = eq == std::string::npos ? std::string() : text.substr(eq + 1);
  size_t const note = text.find("{{*COMMENT*}}");
  if (note != std::string::npos)
    text.erase(note);
  static std::string const kRsquo = "#{rsquo}";
  // The replacement holds no "#", so the loop ends once every occurrence is replaced.
  for (size_t at; (at = text.find(kRsquo)) != std::string::npos;)
    text.replace(at, kRsquo.size(), "\xE2\x80\x99"); // U+2019
  return text;
}

} // namespace

std::string U_ZLookupLStrCache(U_LStrTableHeader const* table, int index, int, int) {
  // A null table or an out-of-range index yields empty text, not an error.
  if (!table || index < 0 || index >= table->count)
    return {};
  return RenderZString(table->entries[index].text);
}

std::string U_ZStringToMBString(char const* zstring) {
  return RenderZString(zstring);
}

int32_t U_StartQuietErrorsOnCurrentThread(int) {
  ++t_quiet_depth;
  return 0;
}

void U_EndQuietErrorsOnCurrentThread() {
  if (t_quiet_depth > 0)
    --t_quiet_depth;
}

bool U_AreErrorsQuietOnCurrentThread() {
  return t_quiet_depth > 0;
}

int32_t U_TranslateAndReportException(std::exception const& e) {
  int32_t code = kU_ErrGeneric;
  if (dynamic_cast<std::bad_alloc const*>(&e))
    code = kU_ErrOutOfMemory;
  else if (auto const* se = dynamic_cast<std::system_error const*>(&e))
    code = se->code().value() ? kU_ErrIO : kU_ErrGeneric;
  else if (dynamic_cast<std::ios_base::failure const*>(&e))
    code = kU_ErrIO;
  // Goes through the normal report path, so capture and quiet mode apply to translated exceptions
  // too.
  Up_ReportErrString(0, 1, e.what());
  return code;
}

// ---- Text -----------------------------------------------------------------------------

std::u16string U_MBToUTF16String(std::string const& text) {
  return voredod::UTF8to16(text);
}
std::string U_UTF16ToMBString(std::u16string const& text, bool) {
  return voredod::UTF16to8(text);
}
std::u16string U_AsciiToUTF16String(char const* text) {
  return voredod::AsciiToUTF16(text);
}

int32_t U_CopyString(char16_t const* text, size_t capacity, char16_t* out) {
  constexpr int32_t kTooLong = -50;
  size_t const n = std::char_traits<char16_t>::length(text);
  // The capacity includes the terminator: 5 characters need 6. When too long, out is left
  // untouched.
  if (n + 1 > capacity)
    return kTooLong;
  std::char_traits<char16_t>::copy(out, text, n);
  out[n] = 0;
  return 0;
}

// ---- Threads, machine, memory, time ---------------------------------------------------

bool U_IsOnMainThread() {
  auto& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return std::this_thread::get_id() == s.main_thread;
}

bool U_IsOnRenderThread() {
  auto& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns false until a render thread has been recorded.
  return s.render_thread && *s.render_thread == std::this_thread::get_id();
}

int32_t U_GetComputerName(size_t capacity, char16_t* out) {
  std::optional<std::u16string> name;
  {
    auto& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The override is copied under the lock, so the slower gethostname call runs without holding
    // it.
    name = s.computer_name;
  }
  if (!name) {
    char buf[256] = {};
    // Passing one byte less than the buffer keeps the zeroed last byte as a terminator even if the
    // name is cut short; on failure the name is empty.
    if (gethostname(buf, sizeof buf - 1) != 0)
      buf[0] = 0;
    name = voredod::UTF8to16(buf);
  }
  return U_CopyString(name->c_str(), capacity, out);
}

void U_SetComputerName(std::u16string const& name) {
  auto& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  // An empty name removes the override, so later calls ask the system again.
  if (name.empty())
    s.computer_name.reset();
  else
    s.computer_name = name;
}

namespace {

// /proc/self/statm through a descriptor kept open: one pread of a short line per call.
class ResidentBytesReader {
public:
  ResidentBytesReader() : fd_(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)) {}
  int32_t Read(int64_t* out) const {
    if (fd_ < 0)
      return kU_ErrIO;
    char buf[128];
    // Reading at offset 0 with pread gets the current contents on every call without moving a
    // shared file position, which keeps Read const.
    ssize_t const n = ::pread(fd_, buf, sizeof buf - 1, 0);
    if (n <= 0)
      return kU_ErrIO;
    buf[n] = 0;
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2)
      return kU_ErrIO;
    *out = static_cast<int64_t>(resident) * page_size_;
    return 0;
  }

private:
  int fd_;
  int64_t page_size_ = ::sysconf(_SC_PAGESIZE);
};

} // namespace

int32_t U_GetMemoryStat(int which, int64_t* out) {
  auto& s = Get();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // An injected error wins over an injected value, and both are checked before which, so either
    // one answers every statistic.
    if (s.memory_stat_error)
      return s.memory_stat_error;
    if (s.memory_stat) {
      *out = *s.memory_stat;
      return 0;
    }
  }
  if (which != kU_MemStat_ResidentBytes)
    return -50;
  // Constructed once, on the first call that reaches it; the descriptor then stays open.
  static ResidentBytesReader const reader;
  return reader.Read(out);
}

void U_MillisecondsSinceBoot(uint64_t* out) {
  auto& s = Get();
  // A controlled clock returns the set value; the acquire load pairs with the store that sets it.
  if (s.clock_controlled.load(std::memory_order_acquire)) {
    *out = s.clock_ms.load(std::memory_order_acquire);
    return;
  }
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  *out = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

namespace {
std::atomic<int64_t> g_mem_tracked{0};
}

U_MemTrackedObject::U_MemTrackedObject() {
  g_mem_tracked.fetch_add(1, std::memory_order_relaxed);
}
// Copies delegate to the default constructor, so each copy adds one to the count its destructor
// later removes.
U_MemTrackedObject::U_MemTrackedObject(U_MemTrackedObject const&) : U_MemTrackedObject() {}
U_MemTrackedObject::~U_MemTrackedObject() {
  g_mem_tracked.fetch_sub(1, std::memory_order_relaxed);
}
int64_t U_MemTrackedObject::LiveCount() {
  return g_mem_tracked.load(std::memory_order_relaxed);
}

// ---- Preferences ----------------------------------------------------------------------

struct PREF_Store {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> values;

  std::optional<std::string> Find(char const* section, char const* key) {
    std::lock_guard<std::mutex> lock(mutex);
    // A null section or key is looked up as empty.
    auto const it = values.find({section ? section : "", key ? key : ""});
    if (it == values.end())
      return std::nullopt;
    return it->second;
  }
};

PREF_Handle PREF_GetPrefHandle(int) {
  // The store is never deleted, so every handle stays valid to the end of the process; the
  // argument is ignored and every call gets the same store.
  static PREF_Store* const store = new PREF_Store;
  return store;
}

namespace {
std::string Trimmed(std::string const& s) {
  size_t const b = s.find_first_not_of(" \t\r\n");
  size_t const e = s.find_last_not_of(" \t\r\n");
  // An all-blank value trims to empty.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}
} // namespace

int32_t PREF_GetTextPrefLong(PREF_Handle h, char const* section, char const* key, long defaultValue,
                             long* out) {
  auto const text = h->Find(section, key);
  // A missing key gives the default and success; a present but bad value gives an error and leaves
  // out untouched.
  if (!text) {
    *out = defaultValue;
    return 0;
  }
  std::string const t = Trimmed(*text);
  char* end = nullptr;
  errno = 0;
  long const v = std::strtol(t.c_str(), &end, 10);
  // The value is a 32-bit preference: a larger one would be cut short by its readers.
  if (t.empty() || *end != 0 || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
    return kPREF_ErrBadValue;
  *out = v;
  return 0;
}

int32_t PREF_GetTextPrefFpLong(PREF_Handle h, char const* section, char const* key,
                               double defaultValue, double* out) {
  auto const text = h->Find(section, key);
  if (!text) {
    *out = defaultValue;
    return 0;
  }
  std::string const t = Trimmed(*text);
  char* end = nullptr;
  errno = 0;
  double const v = std::strtod(t.c_str(), &end);
  // ERANGE also covers overflow such as "1e999".
  if (t.empty() || *end != 0 || errno == ERANGE)
    return kPREF_ErrBadValue;
  *out = v;
  return 0;
}

int32_t PREF_GetTextPref(PREF_Handle h, char const* section, char const* key,
                         std::string const& defaultValue, std::string* out) {
  auto const text = h->Find(section, key);
  *out = text ? Trimmed(*text) : defaultValue;
  return 0;
}

void PREF_SetTextPref(PREF_Handle h, char const* section, char const* key,
                      std::string const& value) {
  std::lock_guard<std::mutex> lock(h->mutex);
  // An existing entry is overwritten.
  h->values[{section, key}] = value;
}

void PREF_ClearAll(PREF_Handle h) {
  std::lock_guard<std::mutex> lock(h->mutex);
  h->values.clear();
}

int32_t PREF_LoadIniFile(PREF_Handle h, std::string const& path, std::string* why) {
  boost::property_tree::ptree tree;
  try {
    // The whole file is parsed before anything is stored, so a parse error leaves the store
    // unchanged.
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (boost::property_tree::ini_parser_error const& e) {
    if (why) // "cannot open file" or "line N: <what>", without the path the caller knows
      *why = e.line() ? "line " + std::to_string(e.line()) + ": " + e.message() : e.message();
    return kU_ErrIO;
  }
  // Entries are merged over the existing values; a key outside any section has no children, so the
  // inner loop skips it.
  for (auto const& section : tree)
    for (auto const& entry : section.second)
      PREF_SetTextPref(h, section.first.c_str(), entry.first.c_str(), entry.second.data());
  return 0;
}

// ---- Logging --------------------------------------------------------------------------

void RLOG_SetSink(RLOG_Sink sink) {
  host_state::LogSink().Set(std::move(sink));
}

void RLOG_Log(int level, char const* tag, char const* context, char const* message) {
  auto& s = Get();
  if (Capturing()) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.logs.push_back({level, tag ? tag : "", context ? context : "", message ? message : ""});
    return;
  }
  // A sink takes priority over stderr; the context becomes a "context: " prefix of the message.
  if (auto const sink = host_state::LogSink().Current()) {
    std::string text = context && *context ? std::string(context) + ": " : std::string();
    text += message ? message : "";
    host_state::SinkSlot::Call(*sink, level, tag, text);
  } else if (LogToStderr()) {
    std::fprintf(stderr, "[%s] %s: %s\n", tag ? tag : "", context ? context : "",
                 message ? message : "");
  }
}

void RLOG_sprintf(int level, char const* tag, char const* subtag, char const* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass measures through a copy, because vsnprintf consumes the list it is given. For
  // "%d items" with 12 it returns 8.
  int const n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0)
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  RLOG_Log(level, tag, subtag, text.c_str());
}

void RLOG_convertMesg(std::string& out, char const* prefix, char const* message) {
  out = std::string(prefix ? prefix : "") + (message ? message : "");
}

// ---- User interface -------------------------------------------------------------------

UI_NodeManager* UI_NodeManager::Get(bool onlyIfPresent) {
  static UI_NodeManager manager;
  // The manager always exists; onlyIfPresent just hides it while no UI is present.
  if (onlyIfPresent && !host_state::Get().ui_present.load(std::memory_order_relaxed))
    return nullptr;
  return &manager;
}

bool UI_NodeManager::IsApplicationFrontmost() const {
  auto& s = host_state::Get();
  return s.ui_present.load(std::memory_order_relaxed) &&
         s.ui_frontmost.load(std::memory_order_relaxed);
}
