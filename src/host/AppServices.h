// The host's application services: the utility library (U_), preferences (PREF_),
// logging (RLOG_) and the user-interface query (UI_NodeManager).
//
// Functions that return a code return 0 on success. Everything here is thread safe.
// Every piece of state that changes what a caller sees can be steered by tests through
// HostTestControls.h.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "HostExport.h"

// ---- Error reporting ------------------------------------------------------------------
// Records a failed internal check and returns.
MCHOST_API void U_ReportFailedVerification(int, int line, int, char const* message);
// Shows an error text to the user (here: written to stderr unless quiet or captured).
MCHOST_API void Up_ReportErrString(int32_t package, int kind, std::string const& text);

// Localized string tables: each entry's text is "key=default text", optionally followed by
// "{{*COMMENT*}}" and a translator note.
struct U_LStrEntry {
  char const* text;
  uintptr_t cache[3];
};
// A table of localized strings: its package's name, its entries and their count.
struct U_LStrTableHeader {
  char const* package;
  int32_t count;
  U_LStrEntry* entries;
};
// The default text of entry `index`: what follows the first "=", without the translator
// note, with "#{rsquo}" rendered as a typographic apostrophe (UTF-8).
MCHOST_API std::string U_ZLookupLStrCache(U_LStrTableHeader const* table, int index, int, int);
// The same rendering for a single "key=text" literal.
MCHOST_API std::string U_ZStringToMBString(char const* zstring);

// Quiet-errors scopes nest per thread; errors reported inside one are not shown.
MCHOST_API int32_t U_StartQuietErrorsOnCurrentThread(int);
// Ends this thread's innermost quiet-errors scope.
MCHOST_API void U_EndQuietErrorsOnCurrentThread();
// True inside a quiet-errors scope on this thread.
MCHOST_API bool U_AreErrorsQuietOnCurrentThread();

// Closes the quiet scope it opened on every path out.
class U_ScQuietErrors {
public:
  U_ScQuietErrors(); // throws the host's code if the scope cannot be opened
  ~U_ScQuietErrors() { U_EndQuietErrorsOnCurrentThread(); }
  U_ScQuietErrors(U_ScQuietErrors const&) = delete;
  U_ScQuietErrors& operator=(U_ScQuietErrors const&) = delete;
};
inline U_ScQuietErrors::U_ScQuietErrors() {
  if (int32_t const err = U_StartQuietErrorsOnCurrentThread(1))
    throw err;
}

// Host codes for standard exceptions.
constexpr int32_t kU_ErrOutOfMemory = -108;
constexpr int32_t kU_ErrIO = -36;
constexpr int32_t kU_ErrGeneric = -1;
// Turns a caught standard exception into the host's int code and reports it.
MCHOST_API int32_t U_TranslateAndReportException(std::exception const& e);

// ---- Text -----------------------------------------------------------------------------
// UTF-8 text as the UTF-16 text every name and path is (the multibyte form is UTF-8).
MCHOST_API std::u16string U_MBToUTF16String(std::string const& text);
// UTF-16 text as UTF-8.
MCHOST_API std::string U_UTF16ToMBString(std::u16string const& text, bool = true);
// ASCII text as UTF-16.
MCHOST_API std::u16string U_AsciiToUTF16String(char const* text);
// Copies text into out[capacity] with a terminating NUL; a code when it does not fit.
MCHOST_API int32_t U_CopyString(char16_t const* text, size_t capacity, char16_t* out);

// ---- Threads, machine, memory, time ---------------------------------------------------
// True on the host's main thread (the thread that loaded this library).
MCHOST_API bool U_IsOnMainThread();
// True on the host's render thread (this layer marks none outside the tests' controls).
MCHOST_API bool U_IsOnRenderThread();
// The machine's name, possibly empty; a code when it does not fit in capacity. It is the
// system's host name unless the host application set another with U_SetComputerName.
MCHOST_API int32_t U_GetComputerName(size_t capacity, char16_t* out);
// A host setting: the name U_GetComputerName reports from now on (a render node that plays
// another machine, a host whose machines share a host name); an empty name goes back to the
// system's host name.
MCHOST_API void U_SetComputerName(std::u16string const& name);
// Statistic 6: the process's resident bytes.
constexpr int kU_MemStat_ResidentBytes = 6;
// A memory statistic (kU_MemStat_...) into *out; a code when it can't be read.
MCHOST_API int32_t U_GetMemoryStat(int which, int64_t* out);
// A monotonic millisecond clock.
MCHOST_API void U_MillisecondsSinceBoot(uint64_t* out);

// A base whose live instances the host counts.
class MCHOST_API U_MemTrackedObject {
public:
  U_MemTrackedObject();
  U_MemTrackedObject(U_MemTrackedObject const&);
  virtual ~U_MemTrackedObject();
  static int64_t LiveCount();
};

// ---- Preferences ----------------------------------------------------------------------
struct PREF_Store;
// A preference store.
using PREF_Handle = PREF_Store*;
// The code of a value that does not parse or is out of range.
constexpr int32_t kPREF_ErrBadValue = -50;
// The process's preference store (pass 0).
MCHOST_API PREF_Handle PREF_GetPrefHandle(int);
// An integer / floating-point value; the default when the key is absent; a non-zero code
// (and out untouched) when the stored text does not parse.
MCHOST_API int32_t PREF_GetTextPrefLong(PREF_Handle, char const* section, char const* key,
                                        long defaultValue, long* out);
// The same for a floating-point value.
MCHOST_API int32_t PREF_GetTextPrefFpLong(PREF_Handle, char const* section, char const* key,
                                          double defaultValue, double* out);
// A text value, trimmed of surrounding blanks; the default when the key is absent.
MCHOST_API int32_t PREF_GetTextPref(PREF_Handle, char const* section, char const* key,
                                    std::string const& defaultValue, std::string* out);
// Sets a value; the cache reads its settings at each SetDiskCacheInfo.
MCHOST_API void PREF_SetTextPref(PREF_Handle, char const* section, char const* key,
                                 std::string const& value);
// Forgets every value of the store.
MCHOST_API void PREF_ClearAll(PREF_Handle);
// Loads every "key = value" of every [section] of an INI file; a code when it can't be read,
// and then in `why` (when given) what is wrong: the file is missing, or the line that does
// not parse.
MCHOST_API int32_t PREF_LoadIniFile(PREF_Handle, std::string const& path,
                                    std::string* why = nullptr);

// A section name with the store it lives in.
class PREF_Helper {
public:
  PREF_Helper(int /*type*/, char const* name) : section_(name), handle_(PREF_GetPrefHandle(0)) {}
  char const* Section() const { return section_; }
  PREF_Handle Handle() const { return handle_; }

private:
  char const* section_;
  PREF_Handle handle_;
};

// ---- Logging --------------------------------------------------------------------------
// Log lines go to the log sink. Without one, a line is written to stderr as
// "[tag] context: message" when the environment variable MC_LOG is set (to any value), and
// dropped otherwise. The cache logs under the tag "MC": level 0 for what a host should see
// (a shared tier outage, the figures of a memory purge), level 10 for module start and stop.
//
// A host that keeps its own log gives it a sink: a function of the level, the category (the
// tag) and the text ("context: message", or the message alone without a context). The sink
// replaces stderr. It is called on the thread that logs: render threads, the disk threads
// and the media manager's, several at once, possibly while the cache holds its module lock.
// So it must be thread safe, return quickly, and never call into the cache. An exception
// it throws is dropped with the line.
using RLOG_Sink = std::function<void(int level, char const* category, char const* text)>;
// Sets the log sink; an empty function restores the default. A line being logged on
// another thread meanwhile goes to the sink it started with.
MCHOST_API void RLOG_SetSink(RLOG_Sink sink);

// Logs one line at `level` under `tag` (the cache's is "MC"), to the sink or stderr.
MCHOST_API void RLOG_Log(int level, char const* tag, char const* context, char const* message);
// The same with a printf format.
MCHOST_API void RLOG_sprintf(int level, char const* tag, char const* subtag, char const* format,
                             ...) __attribute__((format(printf, 4, 5)));
MCHOST_API void RLOG_convertMesg(std::string& out, char const* prefix, char const* message);

// ---- User interface -------------------------------------------------------------------
// The host's user interface, when it has one.
class MCHOST_API UI_NodeManager {
public:
  // Get(true): the manager, or null when the host runs without a user interface.
  // Get(false): the manager; never null.
  static UI_NodeManager* Get(bool onlyIfPresent);
  bool IsApplicationFrontmost() const; // the host is the frontmost application
};
