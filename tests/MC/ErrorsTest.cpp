// The module's error model: the localized string table as the host renders it, check-out
// misuse reported only on the main thread but thrown on every thread, and failed
// verifications reported with their line before code 3 is thrown.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "HostTestControls.h"
#include "MC_Errors.h"

namespace {

// The fixture resets the host controls before and after each test, and turns capture on so that
// error reports and verifications are recorded for the test to read back.
class Errors : public ::testing::Test {
protected:
  void SetUp() override {
    host_test::ResetAll();
    host_test::Capture(true);
  }
  void TearDown() override { host_test::ResetAll(); }
};

// Counts only the keyed entries: the table holds one more, the closing entry, which is why the
// header's count must be 28.
constexpr int kEntries = 27;

TEST_F(Errors, StringTableHasItsKeysAndAClosingEntry) {
  ASSERT_EQ(MC_G_zref, &MC_G_zhdr);
  EXPECT_STREQ(MC_G_zhdr.package, "MC");
  ASSERT_EQ(MC_G_zhdr.count, kEntries + 1);
  ASSERT_EQ(MC_G_zhdr.entries, MC_G_ztab);
  for (int i = 0; i < kEntries; ++i) {
    char key[32];
    // Builds the expected key prefix, e.g. index 7 gives "$$$/KX/MC/LStr/0007="; strncmp over the
    // key's length checks only that prefix, so the text after "=" may be anything.
    std::snprintf(key, sizeof key, "$$$/KX/MC/LStr/%04d=", i);
    ASSERT_NE(MC_G_ztab[i].text, nullptr) << i;
    EXPECT_EQ(std::strncmp(MC_G_ztab[i].text, key, std::strlen(key)), 0) << MC_G_ztab[i].text;
    // Every keyed entry starts with all cache words zero.
    for (uintptr_t word : MC_G_ztab[i].cache)
      EXPECT_EQ(word, 0u) << i;
  }
  // The closing entry is marked by null text, with its first two cache words all ones and the
  // third zero.
  U_LStrEntry const& closing = MC_G_ztab[kEntries];
  EXPECT_EQ(closing.text, nullptr);
  EXPECT_EQ(closing.cache[0], ~uintptr_t{0});
  EXPECT_EQ(closing.cache[1], ~uintptr_t{0});
  EXPECT_EQ(closing.cache[2], 0u);
}

TEST_F(Errors, TableEntriesRenderAsDefaultTextWithApostrophesAndWithoutNotes) {
  struct Case {
    int index;
    char const* text;
  };
  Case const kCases[] = {
      {11, "cached item already checked-out read/write"},
      {12, "cannot check-out read/write already checked-out item"},
      {22, "can\u2019t convert to writeable when not checked out"},
      {23, "This Computer"},
      {0, ""},
      {3, " %s (bag)"}, // the leading blank is part of the text
      {26, "Unable to write to Disk Cache folder, so disk caching will be disabled. Please "
           "check your settings in Memory & Cache Preferences."},
  };
  for (auto const& c : kCases) {
    // The host's lookup and the module's own lookup must render the same text for each index.
    EXPECT_EQ(U_ZLookupLStrCache(MC_G_zref, c.index, 0, 0), c.text) << "entry " << c.index;
    EXPECT_EQ(MC_LookupString(c.index), c.text) << "entry " << c.index;
  }
  // No rendered entry may keep note or placeholder markup, or its raw key.
  for (int i = 0; i < kEntries; ++i) {
    std::string const text = U_ZLookupLStrCache(MC_G_zref, i, 0, 0);
    EXPECT_EQ(text.find("#{"), std::string::npos) << i << ": " << text;
    EXPECT_EQ(text.find("{{"), std::string::npos) << i << ": " << text;
    EXPECT_EQ(text.find("$$$/"), std::string::npos) << i << ": " << text;
  }
  EXPECT_EQ(U_ZLookupLStrCache(MC_G_zref, kEntries, 0, 0), "") << "the closing entry";
}

TEST_F(Errors, CheckoutMisuseIsReportedOnTheMainThreadAndThrownEverywhere) {
  try {
    MCp_ThrowCheckoutMisuse(MC_LStr_CannotCheckoutWriteable, MC_Err_CheckoutConflict);
  } catch (int code) {
    EXPECT_EQ(code, 14851);
  }
  // On the main thread, exactly one report is captured, carrying the rendered text of entry 12.
  auto reports = host_test::ErrorReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].package, 0x3A0000);
  EXPECT_EQ(reports[0].kind, 2);
  EXPECT_EQ(reports[0].text, "cannot check-out read/write already checked-out item");

  // Captures are cleared first, so the check below sees only what the second thread adds.
  host_test::ClearCaptured();
  int thrown = 0;
  std::thread other([&thrown] {
    try {
      MCp_ThrowCheckoutMisuse(MC_LStr_NotCheckedOutForWriteable, MC_Err_NotCheckedOut);
    } catch (int code) {
      thrown = code;
    }
  });
  // Joining before reading thrown makes the thread's write visible here.
  other.join();
  EXPECT_EQ(thrown, 14852);
  EXPECT_TRUE(host_test::ErrorReports().empty()) << "no report off the main thread";
}

TEST_F(Errors, FailedVerificationIsReportedThenThrowsCode3) {
  try {
    MCp_ThrowFailedVerification(123, "stuff already in a bag");
  } catch (int code) {
    EXPECT_EQ(code, 3);
  }
  auto const verifications = host_test::Verifications();
  ASSERT_EQ(verifications.size(), 1u);
  EXPECT_EQ(verifications[0].line, 123);
  EXPECT_EQ(verifications[0].message, "stuff already in a bag");
}

} // namespace
