// Application services: rendering of "key=text" literals, quiet-error scopes, exception
// translation, thread identity, machine facts (memory, clock, computer name) with their test
// overrides, preferences and their INI loader, log capture, the host's log sink and the
// user-interface query.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppServices.h"
#include "HostTestControls.h"
#include "Strings.h"
#include "TempDir.h"

namespace {

class AppServices : public ::testing::Test {
protected:
  // Every test starts from reset host controls with capture on, so error reports and log lines are
  // collected for the checks. Each test also ends with a reset, so clock, thread and
  // user-interface overrides do not carry into the next test.
  void SetUp() override {
    host_test::ResetAll();
    host_test::Capture(true);
  }
  void TearDown() override { host_test::ResetAll(); }
};

// ---- "key=text" literals --------------------------------------------------------------

TEST_F(AppServices, LiteralsRenderTheDefaultTextWithApostrophesAndWithoutTheNote) {
  struct Case {
    char const* literal;
    char const* text;
  };
  // Each literal is key=text. Rendering drops everything up to the first '=' only, turns the rsquo
  // escape into U+2019 and cuts everything from the comment marker onward. A literal with no '='
  // renders as empty, and so does null.
  Case const kCases[] = {
      {"$$$/KX/MC/DiskCacheFolderCantWrite=Unable to write to Disk Cache folder, so disk "
       "caching will be disabled.",
       "Unable to write to Disk Cache folder, so disk caching will be disabled."},
      {"$$$/KX/MC/DiskCacheFolderNonexistent=Disk Cache folder doesn't exist",
       "Disk Cache folder doesn't exist"},
      {"$$$/K/a=can#{rsquo}t and won#{rsquo}t{{*COMMENT*}}don#{rsquo}t show this",
       "can\u2019t and won\u2019t"},
      {"$$$/K/b=x = y, only the first sign splits", "x = y, only the first sign splits"},
      {"$$$/K/c=", ""},
      {"$$$/K/d=#{rsquo}", "\u2019"},
      {"no sign at all", ""},
  };
  for (auto const& c : kCases)
    EXPECT_EQ(U_ZStringToMBString(c.literal), c.text) << c.literal;
  EXPECT_EQ(U_ZStringToMBString(nullptr), "");
}

TEST_F(AppServices, StringTableLookupStaysInsideTheTable) {
  // The third entry closes the table with a null literal. The lookup returns empty for it, for any
  // index outside the header's count of 3, for a negative index and for a null table.
  U_LStrEntry entries[] = {
      {"$$$/T/0=zero", {0, 0, 0}},
      {"$$$/T/1=one{{*COMMENT*}}note", {0, 0, 0}},
      {nullptr, {~uintptr_t{0}, ~uintptr_t{0}, 0}},
  };
  U_LStrTableHeader const table = {"T", 3, entries};
  EXPECT_EQ(U_ZLookupLStrCache(&table, 0, 0, 0), "zero");
  EXPECT_EQ(U_ZLookupLStrCache(&table, 1, 0, 0), "one");
  EXPECT_EQ(U_ZLookupLStrCache(&table, 2, 0, 0), ""); // the closing entry
  EXPECT_EQ(U_ZLookupLStrCache(&table, 3, 0, 0), "");
  EXPECT_EQ(U_ZLookupLStrCache(&table, -1, 0, 0), "");
  EXPECT_EQ(U_ZLookupLStrCache(nullptr, 0, 0, 0), "");
}

// ---- Quiet errors ---------------------------------------------------------------------

std::vector<bool> QuietFlags() {
  // Collects, in report order, whether each captured error was reported while errors were quiet.
  std::vector<bool> flags;
  for (auto const& report : host_test::ErrorReports())
    flags.push_back(report.quiet);
  return flags;
}

TEST_F(AppServices, QuietScopesNestAndCloseOnEveryPath) {
  // Reports before and after the scopes are loud, and every report inside them is quiet. That
  // includes the one after the inner scope closes, so closing an inner scope must not end the
  // outer one.
  Up_ReportErrString(0x3A0000, 2, "before");
  {
    U_ScQuietErrors outer;
    Up_ReportErrString(0x3A0000, 2, "outer");
    {
      U_ScQuietErrors inner;
      Up_ReportErrString(0x3A0000, 2, "inner");
    }
    Up_ReportErrString(0x3A0000, 2, "outer again");
  }
  Up_ReportErrString(0x3A0000, 2, "after");
  EXPECT_EQ(QuietFlags(), (std::vector<bool>{false, true, true, true, false}));

  auto const reports = host_test::ErrorReports();
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[1].package, 0x3A0000);
  EXPECT_EQ(reports[1].kind, 2);
  EXPECT_EQ(reports[1].text, "outer");

  // A thrown code leaves the scope closed.
  try {
    // The scope is destroyed during unwinding, so a throw must not leave the thread quiet.
    U_ScQuietErrors scope;
    throw 14851;
  } catch (int) {
  }
  EXPECT_FALSE(U_AreErrorsQuietOnCurrentThread());
}

TEST_F(AppServices, QuietScopeBelongsToItsThread) {
  U_ScQuietErrors scope;
  ASSERT_TRUE(U_AreErrorsQuietOnCurrentThread());
  bool otherQuiet = true;
  // Quietness belongs to a thread. A report from another thread while this scope is open is not
  // quiet, and it comes first because the thread is joined before the next report.
  std::thread other([&] {
    otherQuiet = U_AreErrorsQuietOnCurrentThread();
    Up_ReportErrString(0x3A0000, 8, "from another thread");
  });
  other.join();
  Up_ReportErrString(0x3A0000, 8, "from the quiet thread");
  EXPECT_FALSE(otherQuiet);
  EXPECT_EQ(QuietFlags(), (std::vector<bool>{false, true}));
}

// ---- Exceptions -----------------------------------------------------------------------

TEST_F(AppServices, TranslateAndReportExceptionGivesTheHostCode) {
  struct Case {
    char const* what;
    std::exception_ptr error;
    int32_t code;
  };
  Case const kCases[] = {
      {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), kU_ErrOutOfMemory},
      {"system_error",
       std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "write")),
       kU_ErrIO},
      {"filesystem_error",
       std::make_exception_ptr(std::filesystem::filesystem_error(
           "rename", std::make_error_code(std::errc::no_such_file_or_directory))),
       kU_ErrIO},
      {"runtime_error", std::make_exception_ptr(std::runtime_error("odd")), kU_ErrGeneric},
  };
  for (auto const& c : kCases) {
    host_test::ClearCaptured();
    try {
      std::rethrow_exception(c.error);
    } catch (std::exception const& e) {
      EXPECT_EQ(U_TranslateAndReportException(e), c.code) << c.what;
      auto const reports = host_test::ErrorReports();
      ASSERT_EQ(reports.size(), 1u) << c.what;
      EXPECT_EQ(reports[0].text, e.what()) << c.what;
    }
  }
}

// ---- Threads --------------------------------------------------------------------------

TEST_F(AppServices, MainAndRenderThreadsCanBeSteered) {
  // By default the test thread is the main thread and no thread is the render thread.
  EXPECT_TRUE(U_IsOnMainThread());
  EXPECT_FALSE(U_IsOnRenderThread());

  bool otherMain = true, otherMainAfterSet = false, otherRender = false;
  std::thread other([&] {
    otherMain = U_IsOnMainThread();
    // Steering marks the other thread as both main and render. Afterwards the test thread is
    // neither, until ResetAll makes it the main thread again.
    host_test::SetMainThread(std::this_thread::get_id());
    host_test::SetRenderThread(std::this_thread::get_id());
    otherMainAfterSet = U_IsOnMainThread();
    otherRender = U_IsOnRenderThread();
  });
  other.join();
  EXPECT_FALSE(otherMain);
  EXPECT_TRUE(otherMainAfterSet);
  EXPECT_TRUE(otherRender);
  EXPECT_FALSE(U_IsOnMainThread());
  EXPECT_FALSE(U_IsOnRenderThread());

  host_test::ResetAll();
  EXPECT_TRUE(U_IsOnMainThread());
}

// ---- Memory ---------------------------------------------------------------------------

TEST_F(AppServices, ResidentBytesAreRealAndFollowTouchedMemory) {
  int64_t before = 0;
  // A result of 0 means success, and the figure must be positive for a running process.
  ASSERT_EQ(U_GetMemoryStat(kU_MemStat_ResidentBytes, &before), 0);
  EXPECT_GT(before, 0);

  // Touching 64 MiB must show as (at least half of) 64 MiB more: the figure is in bytes.
  constexpr size_t kBytes = size_t{64} << 20;
  std::vector<unsigned char> block(kBytes);
  // Writing one byte in each 4096-byte page makes the whole block resident. Because of the '| 1',
  // every written value is non-zero.
  for (size_t i = 0; i < kBytes; i += 4096)
    block[i] = static_cast<unsigned char>(i >> 12 | 1);
  int64_t after = 0;
  ASSERT_EQ(U_GetMemoryStat(kU_MemStat_ResidentBytes, &after), 0);
  EXPECT_GE(after - before, int64_t(kBytes / 2)) << before << " -> " << after;
  // Reading a touched byte back keeps the writes in use.
  EXPECT_NE(block[kBytes - 4096], 0);

  int64_t unused = 0;
  // An unknown statistic selector returns a non-zero code.
  EXPECT_NE(U_GetMemoryStat(99, &unused), 0);
}

TEST_F(AppServices, MemoryStatOverrideAndErrorThenRealAgain) {
  int64_t value = 0;
  // The override replaces the real figure. An injected error returns that code and leaves the
  // output untouched. Clearing both gives a real figure again, which must differ from the
  // override.
  host_test::SetMemoryStat(int64_t{3} << 30);
  ASSERT_EQ(U_GetMemoryStat(kU_MemStat_ResidentBytes, &value), 0);
  EXPECT_EQ(value, int64_t{3} << 30);

  host_test::SetMemoryStatError(kU_ErrIO);
  value = -1;
  EXPECT_EQ(U_GetMemoryStat(kU_MemStat_ResidentBytes, &value), kU_ErrIO);
  EXPECT_EQ(value, -1);

  host_test::SetMemoryStatError(0);
  host_test::SetMemoryStat(std::nullopt);
  ASSERT_EQ(U_GetMemoryStat(kU_MemStat_ResidentBytes, &value), 0);
  EXPECT_NE(value, int64_t{3} << 30);
  EXPECT_GT(value, 0);
}

// ---- Clock ----------------------------------------------------------------------------

TEST_F(AppServices, MillisecondClockControlledThenReal) {
  uint64_t ms = 0;
  // A set clock stands still between reads and moves only through AdvanceMilliseconds or another
  // set. Passing nullopt hands control back to the real clock, which must never go backwards
  // across 1000 reads.
  host_test::SetMilliseconds(uint64_t{5000});
  U_MillisecondsSinceBoot(&ms);
  EXPECT_EQ(ms, 5000u);
  U_MillisecondsSinceBoot(&ms);
  EXPECT_EQ(ms, 5000u) << "a controlled clock stands still";
  host_test::AdvanceMilliseconds(2999);
  U_MillisecondsSinceBoot(&ms);
  EXPECT_EQ(ms, 7999u);
  host_test::SetMilliseconds(uint64_t{10});
  U_MillisecondsSinceBoot(&ms);
  EXPECT_EQ(ms, 10u) << "and may be set back";

  host_test::SetMilliseconds(std::nullopt);
  uint64_t previous = 0;
  U_MillisecondsSinceBoot(&previous);
  EXPECT_GT(previous, 0u);
  for (int i = 0; i < 1000; ++i) {
    U_MillisecondsSinceBoot(&ms);
    ASSERT_GE(ms, previous);
    previous = ms;
  }
}

// ---- Computer name --------------------------------------------------------------------

TEST_F(AppServices, ComputerNameIsTheHostNameUnlessOverridden) {
  char16_t out[64];
  ASSERT_EQ(U_GetComputerName(64, out), 0);
  char host[256] = {};
  // gethostname may leave the name unterminated when it is cut short, so the buffer is zeroed and
  // one byte is held back.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  ASSERT_NE(host[0], 0) << "this machine has a name";
  EXPECT_EQ(std::u16string(out), voredod::UTF8to16(host));
  EXPECT_NE(U_GetComputerName(1, out), 0) << "a non-empty name does not fit in one unit";

  host_test::SetComputerName(u"render-n\u00f6de");
  ASSERT_EQ(U_GetComputerName(64, out), 0);
  EXPECT_EQ(std::u16string(out), u"render-n\u00f6de");

  // An empty override yields an empty name, not the system's. out[0] is preset so the check proves
  // that a terminator was written.
  host_test::SetComputerName(u"");
  out[0] = u'x';
  ASSERT_EQ(U_GetComputerName(64, out), 0);
  EXPECT_EQ(std::u16string(out), u"");

  // The host's own setting: a name until an empty one gives the system's back.
  U_SetComputerName(u"Render Node 2");
  ASSERT_EQ(U_GetComputerName(64, out), 0);
  EXPECT_EQ(std::u16string(out), u"Render Node 2");
  U_SetComputerName(u"");
  ASSERT_EQ(U_GetComputerName(64, out), 0);
  EXPECT_EQ(std::u16string(out), voredod::UTF8to16(host));
}

TEST_F(AppServices, ComputerNameThatDoesNotFitReturnsACode) {
  host_test::SetComputerName(u"abcd");
  // Pre-filled with '_' so that any write past the given capacity would show at out[5].
  char16_t out[8] = {u'_', u'_', u'_', u'_', u'_', u'_', u'_', u'_'};
  EXPECT_NE(U_GetComputerName(4, out), 0) << "four units and the terminator need five";
  ASSERT_EQ(U_GetComputerName(5, out), 0);
  EXPECT_EQ(std::u16string(out), u"abcd");
  EXPECT_EQ(out[5], u'_') << "nothing written past the capacity";
}

// ---- Preferences ----------------------------------------------------------------------

constexpr char kSection[] = "Additional Disk Cache Controls";

TEST_F(AppServices, PreferencesGiveTheDefaultWhenAbsentAndParseStoredText) {
  // The helper binds handle 0 and a section. Its handle is the same one PREF_GetPrefHandle(0)
  // returns.
  PREF_Helper const helper(0, kSection);
  PREF_Handle const h = helper.Handle();
  EXPECT_EQ(h, PREF_GetPrefHandle(0));
  EXPECT_STREQ(helper.Section(), kSection);

  long l = 0;
  double d = 0;
  // An absent key returns success with the default in the output.
  ASSERT_EQ(PREF_GetTextPrefLong(h, kSection, "Minimum Volume Free Space (Gigabytes)", 10, &l), 0);
  EXPECT_EQ(l, 10);
  ASSERT_EQ(PREF_GetTextPrefFpLong(h, kSection, "Proclivity Multiplier 2", 1.0, &d), 0);
  EXPECT_EQ(d, 1.0);

  // Stored text is trimmed before parsing, so " -25 " reads as -25. A value stored under another
  // section does not affect this one, and a whole number parses as a double.
  PREF_SetTextPref(h, kSection, "Minimum Volume Free Space (Gigabytes)", " -25 ");
  PREF_SetTextPref(h, kSection, "Proclivity Multiplier 2", "2.5");
  PREF_SetTextPref(h, "Another Section", "Proclivity Multiplier 2", "9");
  ASSERT_EQ(PREF_GetTextPrefLong(h, kSection, "Minimum Volume Free Space (Gigabytes)", 10, &l), 0);
  EXPECT_EQ(l, -25);
  ASSERT_EQ(PREF_GetTextPrefFpLong(h, kSection, "Proclivity Multiplier 2", 1.0, &d), 0);
  EXPECT_EQ(d, 2.5);
  PREF_SetTextPref(h, kSection, "Whole", "3");
  ASSERT_EQ(PREF_GetTextPrefFpLong(h, kSection, "Whole", 1.0, &d), 0);
  EXPECT_EQ(d, 3.0);

  std::string text;
  ASSERT_EQ(PREF_GetTextPref(h, kSection, "Shared Cache Server", "", &text), 0);
  EXPECT_EQ(text, "");
  // Text preferences are also trimmed of the spaces around them.
  PREF_SetTextPref(h, kSection, "Shared Cache Server", "  unix:///run/r.sock ");
  ASSERT_EQ(PREF_GetTextPref(h, kSection, "Shared Cache Server", "", &text), 0);
  EXPECT_EQ(text, "unix:///run/r.sock");
}

TEST_F(AppServices, PreferenceThatDoesNotParseReturnsACodeAndLeavesTheOutput) {
  PREF_Handle const h = PREF_GetPrefHandle(0);
  // None of these parse as a whole long: empty, blank, words, trailing junk, a fraction, hex, or a
  // value beyond long's range. Each must return a non-zero code and keep the output's earlier
  // value.
  char const* const kNotLong[] = {"", "  ", "ten", "12abc", "1.5", "0x10", "99999999999999999999"};
  for (char const* text : kNotLong) {
    PREF_SetTextPref(h, kSection, "n", text);
    long l = 777;
    EXPECT_NE(PREF_GetTextPrefLong(h, kSection, "n", 10, &l), 0) << '"' << text << '"';
    EXPECT_EQ(l, 777) << '"' << text << '"';
  }
  // Doubles reject empty text, words, trailing junk, a comma as decimal point and a value that
  // overflows.
  char const* const kNotDouble[] = {"", "fast", "1.5x", "1,5", "1e999"};
  for (char const* text : kNotDouble) {
    PREF_SetTextPref(h, kSection, "f", text);
    double d = 7.5;
    EXPECT_NE(PREF_GetTextPrefFpLong(h, kSection, "f", 1.0, &d), 0) << '"' << text << '"';
    EXPECT_EQ(d, 7.5) << '"' << text << '"';
  }
}

void WriteFile(std::filesystem::path const& path, char const* text) {
  std::ofstream out(path);
  out << text;
  // A fatal assertion inside a void helper only returns from the helper, and the calling test
  // carries on.
  ASSERT_TRUE(out.good());
}

TEST_F(AppServices, IniFileLoadsSectionsWithSpacesInTheirNames) {
  mc_test::TempDir tmp;
  // Lines starting with ';' are comments, keys and section names may hold spaces, spaces around
  // '=' are dropped and blank lines are skipped.
  WriteFile(tmp / "prefs.ini", "; written by hand\n"
                               "[Additional Disk Cache Controls]\n"
                               "Minimum Volume Free Space (Gigabytes) = 25\n"
                               "Proclivity Multiplier 2=0.75\n"
                               "Dont Include Speeds Above This In Average (bytes/sec) 2 = 1e9\n"
                               "\n"
                               "[Other Controls]\n"
                               "Minimum Volume Free Space (Gigabytes) = 3\n");
  PREF_Handle const h = PREF_GetPrefHandle(0);
  ASSERT_EQ(PREF_LoadIniFile(h, (tmp / "prefs.ini").string()), 0);

  long l = 0;
  double d = 0;
  ASSERT_EQ(PREF_GetTextPrefLong(h, kSection, "Minimum Volume Free Space (Gigabytes)", 10, &l), 0);
  EXPECT_EQ(l, 25);
  ASSERT_EQ(PREF_GetTextPrefFpLong(h, kSection, "Proclivity Multiplier 2", 1.0, &d), 0);
  EXPECT_EQ(d, 0.75);
  ASSERT_EQ(PREF_GetTextPrefFpLong(
                h, kSection, "Dont Include Speeds Above This In Average (bytes/sec) 2", 0, &d),
            0);
  // Exponent notation such as 1e9 is accepted for floating values.
  EXPECT_EQ(d, 1e9);
  ASSERT_EQ(
      PREF_GetTextPrefLong(h, "Other Controls", "Minimum Volume Free Space (Gigabytes)", 10, &l),
      0);
  EXPECT_EQ(l, 3);
}

TEST_F(AppServices, IniFileThatCannotBeReadReturnsACodeAndChangesNothing) {
  mc_test::TempDir tmp;
  // The second line of this file has no '=', so the load fails with a reason that begins by naming
  // that line.
  WriteFile(tmp / "broken.ini", "[Additional Disk Cache Controls]\nno equals sign here\n");
  PREF_Handle const h = PREF_GetPrefHandle(0);
  std::string why;
  EXPECT_NE(PREF_LoadIniFile(h, (tmp / "missing.ini").string(), &why), 0);
  EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
  EXPECT_NE(PREF_LoadIniFile(h, (tmp / "broken.ini").string(), &why), 0);
  EXPECT_EQ(why.rfind("line 2: ", 0), 0u) << "the line that does not parse: " << why;
  EXPECT_NE(PREF_LoadIniFile(h, tmp.path().string()), 0) << "a folder is no INI file";
  long l = 0;
  // After every failed load the preference still gives its default, so a broken file leaves
  // nothing partly loaded.
  ASSERT_EQ(PREF_GetTextPrefLong(h, kSection, "Minimum Volume Free Space (Gigabytes)", 10, &l), 0);
  EXPECT_EQ(l, 10);
}

// ---- Logging --------------------------------------------------------------------------

TEST_F(AppServices, LogLinesAreFormattedAndCapturedWhole) {
  // Lines are formatted printf-style. The 5000-character message must come back whole, with
  // nothing cut off, and an empty message stays empty.
  RLOG_sprintf(0, "MC", "DiskCache", "%s wrote %d bytes in %.1f s", "item", 4096, 0.5);
  std::string const longText(5000, 'x');
  RLOG_sprintf(0, "MC", "DiskCache", "[%s]", longText.c_str());
  RLOG_sprintf(0, "MC", "DiskCache", "%s", "");
  RLOG_Log(3, "MC", "ctx", "plain");

  auto const logs = host_test::Logs();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].tag, "MC");
  EXPECT_EQ(logs[0].context, "DiskCache");
  EXPECT_EQ(logs[0].message, "item wrote 4096 bytes in 0.5 s");
  EXPECT_EQ(logs[1].message, "[" + longText + "]");
  EXPECT_EQ(logs[2].message, "");
  EXPECT_EQ(logs[3].level, 3);
  EXPECT_EQ(logs[3].message, "plain");

  std::string converted = "stale";
  // The output is overwritten with the prefix followed by the message, not appended to what was
  // there.
  RLOG_convertMesg(converted, "MC: ", "disk cache purged");
  EXPECT_EQ(converted, "MC: disk cache purged");
}

// A host's log: every line it was given, from any thread.
struct HostLog {
  // Lines are collected under the mutex because the sink may be called from several threads at
  // once. The sink captures this, so the HostLog must outlive the sink's installation.
  struct Line {
    int level;
    std::string category;
    std::string text;
    bool operator==(Line const& o) const {
      return level == o.level && category == o.category && text == o.text;
    }
  };
  std::mutex mutex;
  std::vector<Line> lines;
  RLOG_Sink Sink() {
    return [this](int level, char const* category, char const* text) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back({level, category, text});
    };
  }
};

TEST_F(AppServices, LogSinkGetsLevelCategoryAndTextOfEveryLine) {
  // With capture off, lines go to the installed sink.
  host_test::Capture(false);
  HostLog log;
  RLOG_SetSink(log.Sink());
  RLOG_Log(0, "MC", "SharedTier", "server 10.0.0.5:6379 unreachable");
  RLOG_sprintf(0, "MC", "PURGE_STATS", "numFreed:%d, numWalked:%d", 3, 7);
  RLOG_Log(10, "MC", "", "no context");
  RLOG_Log(10, "MC", nullptr, nullptr);
  RLOG_Log(5, nullptr, "ctx", "no tag");

  // The sink receives the tag as category and the text as "context: message". An empty or null
  // context drops the prefix, and a null tag or message becomes empty.
  std::vector<HostLog::Line> const expected = {
      {0, "MC", "SharedTier: server 10.0.0.5:6379 unreachable"},
      {0, "MC", "PURGE_STATS: numFreed:3, numWalked:7"},
      {10, "MC", "no context"},
      {10, "MC", ""},
      {5, "", "ctx: no tag"},
  };
  EXPECT_EQ(log.lines, expected);

  // A null sink restores the default, so later lines no longer reach log.
  RLOG_SetSink(nullptr);
  RLOG_Log(0, "MC", "ctx", "after the sink was taken away");
  EXPECT_EQ(log.lines.size(), expected.size()) << "an empty sink restores the default";
}

TEST_F(AppServices, LogSinkThatThrowsOrLogsItselfDoesNotHurtTheCaller) {
  host_test::Capture(false);
  HostLog log;
  int calls = 0;
  // The first call throws, and the exception must not reach the caller. The second call installs
  // log's sink and logs from inside, and that nested line reaches the new sink, as does the third
  // line. The second line itself reaches no HostLog, since the old sink handled it.
  RLOG_SetSink([&](int, char const*, char const*) {
    if (++calls == 1)
      throw std::runtime_error("the host's log is full");
    // A sink that logs, or replaces itself, from inside a line must not deadlock.
    RLOG_SetSink(log.Sink());
    RLOG_Log(0, "MC", "sink", "logged from inside the sink");
  });
  EXPECT_NO_THROW(RLOG_Log(0, "MC", "ctx", "first"));
  RLOG_Log(0, "MC", "ctx", "second");
  RLOG_Log(0, "MC", "ctx", "third");
  EXPECT_EQ(calls, 2);
  std::vector<HostLog::Line> const expected = {
      {0, "MC", "sink: logged from inside the sink"},
      {0, "MC", "ctx: third"},
  };
  EXPECT_EQ(log.lines, expected);
}

TEST_F(AppServices, LogSinkReplacedWhileThreadsLogLosesNoLine) {
  host_test::Capture(false);
  HostLog first, second;
  RLOG_SetSink(first.Sink());
  // Four threads log 2000 lines each, and the sink is swapped once all have started. The two
  // sinks' totals must add up to 8000, so no line is dropped or delivered twice during the swap.
  constexpr int kThreads = 4, kLines = 2000;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      started.fetch_add(1);
      for (int i = 0; i < kLines; ++i)
        RLOG_Log(0, "MC", "thread", "line");
    });
  while (started.load() < kThreads)
    std::this_thread::yield();
  RLOG_SetSink(second.Sink());
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(first.lines.size() + second.lines.size(), size_t(kThreads) * kLines)
      << "each line reaches exactly one sink";
}

// ---- User interface -------------------------------------------------------------------

TEST_F(AppServices, UserInterfacePresenceAndFrontmostAreSteerable) {
  struct Case {
    bool present;
    bool frontmost;
    bool expectFrontmost;
  };
  // Each case gives whether a user interface is present, whether it is asked to be frontmost, and
  // the expected frontmost answer.
  Case const kCases[] = {
      {true, true, true},
      {true, false, false},
      {false, true, false}, // without a user interface nothing is frontmost
      {false, false, false},
  };
  for (auto const& c : kCases) {
    host_test::SetUserInterface(c.present, c.frontmost);
    // Get(true) returns null when no user interface is present, while Get(false) returns a manager
    // to ask in every case here.
    EXPECT_EQ(UI_NodeManager::Get(true) != nullptr, c.present);
    ASSERT_NE(UI_NodeManager::Get(false), nullptr);
    EXPECT_EQ(UI_NodeManager::Get(false)->IsApplicationFrontmost(), c.expectFrontmost)
        << c.present << c.frontmost;
  }
  // After the reset a user interface is present and frontmost.
  host_test::ResetAll();
  ASSERT_NE(UI_NodeManager::Get(true), nullptr);
  EXPECT_TRUE(UI_NodeManager::Get(true)->IsApplicationFrontmost());
}

} // namespace
