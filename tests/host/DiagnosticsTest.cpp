// Diagnostics: trace levels and the change count that trace call sites cache against,
// captured trace lines, profile points gated by the profiling volume, the debug database,
// and settings read from the environment.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Diagnostics.h"
#include "HostTestControls.h"

namespace {

using voredod::ClearTraceLevels;
using voredod::CodeProfiler;
using voredod::CodeProfilerManager;
using voredod::DebugDatabase;
using voredod::SetTraceLevel;
using voredod::TraceCallSite;
using voredod::TraceChangeCount;
using voredod::TraceEnabled;

// Trace levels, profile counts, the profiling volume and the debug database are process-wide, so
// each test starts and ends with a full reset; otherwise one test's levels or counts would leak
// into the next.
class Diagnostics : public ::testing::Test {
protected:
  void SetUp() override {
    host_test::ResetAll();
    // Capture is switched on after the reset so that host_test::Traces() collects the lines each
    // test writes.
    host_test::Capture(true);
  }
  void TearDown() override { host_test::ResetAll(); }
};

// ---- Trace ----------------------------------------------------------------------------

TEST_F(Diagnostics, TraceLevelEnablesLinesAtOrBelowIt) {
  EXPECT_FALSE(TraceEnabled("DiskCache", 1));
  // Tests only compare against this baseline with greater-than checks, so how much a single change
  // adds to the count is left open.
  uint64_t count = TraceChangeCount();

  SetTraceLevel("DiskCache", 5);
  EXPECT_GT(TraceChangeCount(), count);
  count = TraceChangeCount();
  EXPECT_TRUE(TraceEnabled("DiskCache", 1));
  EXPECT_TRUE(TraceEnabled("DiskCache", 5));
  EXPECT_FALSE(TraceEnabled("DiskCache", 6));
  EXPECT_FALSE(TraceEnabled("diskcache", 1)) << "categories are case sensitive";
  EXPECT_FALSE(TraceEnabled("MC_Stuff", 1));
  EXPECT_FALSE(TraceEnabled(nullptr, 1));
  EXPECT_EQ(TraceChangeCount(), count) << "asking changes nothing";

  SetTraceLevel("DiskCache", 0);
  EXPECT_GT(TraceChangeCount(), count);
  count = TraceChangeCount();
  EXPECT_FALSE(TraceEnabled("DiskCache", 1));

  SetTraceLevel("MC_Stuff", 10);
  ClearTraceLevels();
  // At least two bumps are expected: one from setting MC_Stuff and at least one from clearing all
  // levels.
  EXPECT_GE(TraceChangeCount(), count + 2);
  EXPECT_FALSE(TraceEnabled("MC_Stuff", 10));
}

TEST_F(Diagnostics, TraceCallSiteFollowsEveryChange) {
  // The site caches its answer against the change count and must recheck after any change. For
  // example, level 10 with MC_Stuff set to 10 is on, set to 9 is off because 10 > 9, and set to 12
  // is on again.
  TraceCallSite site("MC_Stuff", 10);
  EXPECT_FALSE(site.Enabled());
  SetTraceLevel("MC_Stuff", 10);
  EXPECT_TRUE(site.Enabled());
  EXPECT_TRUE(site.Enabled());
  SetTraceLevel("MC_Stuff", 9);
  EXPECT_FALSE(site.Enabled()) << "level 9 does not show level-10 lines";
  SetTraceLevel("MC_Stuff", 12);
  EXPECT_TRUE(site.Enabled());
  SetTraceLevel("DiskCache", 5);
  // This change bumps the shared count, so the site rechecks and still finds MC_Stuff at 12.
  EXPECT_TRUE(site.Enabled()) << "another category's change keeps this one";
  ClearTraceLevels();
  EXPECT_FALSE(site.Enabled());
}

TEST_F(Diagnostics, TraceLinesAreCaptured) {
  voredod::Trace(5, "DiskCache", "FindDiskCacheSizeAcrossVersions THREW");
  voredod::Trace(10, "MC_Stuff", "<1> <MC_Stuff> <10> pre-prep\n");
  // The captured lines come back in call order, with level, category and text kept as passed.
  auto const lines = host_test::Traces();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 5);
  EXPECT_EQ(lines[0].category, "DiskCache");
  EXPECT_EQ(lines[0].text, "FindDiskCacheSizeAcrossVersions THREW");
  EXPECT_EQ(lines[1].category, "MC_Stuff");
  EXPECT_EQ(lines[1].text, "<1> <MC_Stuff> <10> pre-prep\n");
  host_test::ClearCaptured();
  EXPECT_TRUE(host_test::Traces().empty());
}

TEST_F(Diagnostics, TraceSinkTakesTheLinesInsteadOfStderr) {
  // Capture is turned off so that only the sink receives the lines.
  host_test::Capture(false);
  struct Line {
    int level;
    std::string category;
    std::string text;
  };
  std::vector<Line> lines;
  // The lambda builds a std::string from the category, so the null category below must reach the
  // sink as an empty string.
  voredod::SetTraceSink([&](int level, char const* category, char const* text) {
    lines.push_back({level, category, text});
  });
  testing::internal::CaptureStderr();
  voredod::Trace(5, "DiskCache", "FindDiskCacheSizeAcrossVersions THREW");
  voredod::Trace(6, "MC_MediaMap", "MC_MediaMap Touch 0x1\n");
  voredod::Trace(10, nullptr, "\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the sink replaces stderr";
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, 5);
  EXPECT_EQ(lines[0].category, "DiskCache");
  EXPECT_EQ(lines[0].text, "FindDiskCacheSizeAcrossVersions THREW");
  EXPECT_EQ(lines[1].text, "MC_MediaMap Touch 0x1") << "without its final newline";
  EXPECT_EQ(lines[2].category, "");
  EXPECT_EQ(lines[2].text, "");

  // Once the sink is cleared, lines go back to stderr in the form "[Category level] text" followed
  // by a newline.
  voredod::SetTraceSink(nullptr);
  testing::internal::CaptureStderr();
  voredod::Trace(5, "DiskCache", "back on stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[DiskCache 5] back on stderr\n");
  EXPECT_EQ(lines.size(), 3u);
}

// ---- Profile logs ---------------------------------------------------------------------

uint64_t CountOf(std::string const& name) {
  // Scans a snapshot for the named log. It returns all ones when the name is absent, a value no
  // expected count equals, so a missing log fails the check.
  for (auto const& stats : CodeProfilerManager::Instance().Snapshot())
    if (stats.name == name)
      return stats.count;
  return ~uint64_t{0};
}

TEST_F(Diagnostics, ProfilePointCountsOnlyWhenTheVolumeReachesIt) {
  auto& manager = CodeProfilerManager::Instance();
  auto& log = manager.GetLog("HostTest.Profile");
  EXPECT_EQ(&manager.GetLog("HostTest.Profile"), &log) << "one log per name";
  EXPECT_EQ(manager.Volume(), 0);

  struct Case {
    int volume;
    uint64_t counted; // by one pass over points of volume 6 and 7
  };
  // A point counts when the volume is at least its level. Volume 5 counts neither point, 6 counts
  // only the level-6 point, and 7 or 9 count both.
  Case const kCases[] = {{0, 0}, {5, 0}, {6, 1}, {7, 2}, {9, 2}};
  for (auto const& c : kCases) {
    // The counts are reset on each pass so one case's counts don't add onto the next.
    manager.ResetCounts();
    manager.SetVolume(c.volume);
    { CodeProfiler at6(log, 6); }
    { CodeProfiler at7(log, 7); }
    EXPECT_EQ(log.count.load(), c.counted) << "volume " << c.volume;
    // The log's own counter and the manager's snapshot must agree.
    EXPECT_EQ(CountOf("HostTest.Profile"), c.counted) << "volume " << c.volume;
  }

  manager.ResetCounts();
  EXPECT_EQ(log.count.load(), 0u);
  EXPECT_EQ(log.total_nanos.load(), 0u);
}

TEST_F(Diagnostics, ProfileCountsStartFromZeroInEachTest) {
  // Counts are process-wide; the fixture's reset must clear what earlier tests counted.
  auto& log = CodeProfilerManager::Instance().GetLog("HostTest.Profile");
  CodeProfilerManager::Instance().SetVolume(6);
  { CodeProfiler point(log, 6); }
  EXPECT_EQ(log.count.load(), 1u);
  // This is the same reset the fixture runs, called directly to show that it zeroes counts and
  // puts the volume back to 0.
  host_test::ResetAll();
  EXPECT_EQ(log.count.load(), 0u);
  EXPECT_EQ(CodeProfilerManager::Instance().Volume(), 0);
}

// ---- Debug database -------------------------------------------------------------------

TEST_F(Diagnostics, DebugDatabaseEntries) {
  auto& db = DebugDatabase::Instance();
  // GetEntry falls back only for a missing key. An entry set to an empty string still counts as
  // present.
  EXPECT_EQ(db.GetEntry("MC.DiskCache.Root", "fallback"), "fallback");
  db.SetEntry("MC.DiskCache.Root", "/tmp/a");
  EXPECT_EQ(db.GetEntry("MC.DiskCache.Root", "fallback"), "/tmp/a");
  db.SetEntry("MC.DiskCache.Root", "");
  EXPECT_EQ(db.GetEntry("MC.DiskCache.Root", "fallback"), "") << "empty is a value";
  db.RemoveEntry("MC.DiskCache.Root");
  EXPECT_EQ(db.GetEntry("MC.DiskCache.Root", "fallback"), "fallback");
  db.SetEntry("a", "1");
  db.Clear();
  EXPECT_EQ(db.GetEntry("a", "0"), "0");
}

// ---- Environment ----------------------------------------------------------------------

// Sets (or with null, unsets) an environment variable for the scope and puts back what
// was there.
class ScEnv {
public:
  // The old value is copied before it is overwritten. Only the name pointer is kept, so the name
  // must outlive the object; string literals do here.
  ScEnv(char const* name, char const* value) : name_(name) {
    if (char const* old = std::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back the saved value, or removes the variable if it was unset before.
  ~ScEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, over whatever the first restore left.
  ScEnv(ScEnv const&) = delete;
  ScEnv& operator=(ScEnv const&) = delete;

private:
  char const* name_;
  std::optional<std::string> old_;
};

TEST_F(Diagnostics, SettingsComeFromTheEnvironment) {
  // Entries are split on commas with leading blanks dropped. Entries with no colon ("Broken") or
  // an empty name (":3") set nothing.
  ScEnv trace("MC_TRACE", "DiskCache:5, MC_Stuff:10,Broken,:3");
  ScEnv volume("MC_PROFILE_VOLUME", "7");
  // Entries are split on semicolons and the first '=' divides key from value. Empty entries and
  // entries without '=' are skipped, and inner spaces stay in the value.
  ScEnv debug("MC_DEBUG", "alpha=1; beta=two words;gamma=x=1;;novalue");
  uint64_t const count = TraceChangeCount();

  voredod::LoadDiagnosticsFromEnvironment();

  EXPECT_GT(TraceChangeCount(), count);
  EXPECT_TRUE(TraceEnabled("DiskCache", 5));
  EXPECT_FALSE(TraceEnabled("DiskCache", 6));
  EXPECT_TRUE(TraceEnabled("MC_Stuff", 10)) << "blanks after a comma are not in the name";
  EXPECT_FALSE(TraceEnabled("Broken", 1));
  EXPECT_FALSE(TraceEnabled("", 1));
  EXPECT_EQ(CodeProfilerManager::Instance().Volume(), 7);

  auto& db = DebugDatabase::Instance();
  EXPECT_EQ(db.GetEntry("alpha", "-"), "1");
  EXPECT_EQ(db.GetEntry("beta", "-"), "two words");
  EXPECT_EQ(db.GetEntry("gamma", "-"), "x=1") << "a value may hold an equals sign";
  EXPECT_EQ(db.GetEntry("novalue", "-"), "-");
}

// With all three variables unset, loading must leave the earlier level, volume and entry as they
// were and must not bump the change count.
TEST_F(Diagnostics, UnsetEnvironmentChangesNothing) {
  ScEnv trace("MC_TRACE", nullptr);
  ScEnv volume("MC_PROFILE_VOLUME", nullptr);
  ScEnv debug("MC_DEBUG", nullptr);
  SetTraceLevel("DiskCache", 3);
  DebugDatabase::Instance().SetEntry("k", "v");
  uint64_t const count = TraceChangeCount();
  voredod::LoadDiagnosticsFromEnvironment();
  EXPECT_EQ(TraceChangeCount(), count);
  EXPECT_TRUE(TraceEnabled("DiskCache", 3));
  EXPECT_EQ(CodeProfilerManager::Instance().Volume(), 0);
  EXPECT_EQ(DebugDatabase::Instance().GetEntry("k", "-"), "v");
}

} // namespace
