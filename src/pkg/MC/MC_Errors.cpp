/*
 * Holds the module's localized string table and its two throw helpers. MC_LookupString fetches an
 * entry's text through the host's string cache by index. MCp_ThrowCheckoutMisuse shows such a text
 * for a check-out misuse, but only on the main thread, before it throws its code.
 * MCp_ThrowFailedVerification reports a failed internal check and then throws code 3.
 */
#include "MC_Errors.h"

namespace {
// All bits set; used only in the fields of the closing entry.
constexpr uintptr_t kAll = ~uintptr_t{0};
}

// Each entry is a key, an "=" and its default text, and some texts add a "{{*COMMENT*}}" note
// after it; MC_LStrIndex values index this array directly, for example 22 is the "can't convert to
// writeable" entry.
U_LStrEntry MC_G_ztab[28] = {
    {"$$$/KX/MC/LStr/0000=", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0001=bag to store cached items", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0002=internal structure damaged", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0003= %s (bag)", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0004= %s (cache sort directory)", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0005= %s (global data)", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0006=disposing non-empty cache", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0007=cannot dispose the global cache", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0008=cannot resize or move disk cache", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0009=cache sort directory", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0010=cannot dispose checked-out cached item", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0011=cached item already checked-out read/write", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0012=cannot check-out read/write already checked-out item", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0013= %s (cache check-out receipt)", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0014=cache check-out receipt", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0015=unable to search importance sort directory", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0016=unable to add cached item to disposed sort directory", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0017=cache item not found", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0018=unable to dispose importance sort directory", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0019=cannot reference an ID which is not checked out", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0020=stale stuff ID", {0, 0, 0}},
    {"$$$/KX/MC/LStr/0021=unsafe operation attempted{{*COMMENT*}}Reported when a caller "
     "attempts an operation on the cache that could damage it",
     {0, 0, 0}},
    {"$$$/KX/MC/LStr/0022=can#{rsquo}t convert to writeable when not checked out"
     "{{*COMMENT*}}Reported when a cached item is converted to writeable without a check-out",
     {0, 0, 0}},
    {"$$$/KX/MC/LStr/0023=This Computer{{*COMMENT*}}disk cache subdir name for unnamed machine",
     {0, 0, 0}},
    {"$$$/KX/MC/LStr/0024=Disk Cache folder doesn#{rsquo}t exist, so it will be reset to the "
     "system temporary directory. Please check your settings in Memory & Cache Preferences."
     "{{*COMMENT*}}Disk cache folder is non-existent at startup",
     {0, 0, 0}},
    {"$$$/KX/MC/LStr/0025=Disk Cache folder isn#{rsquo}t a folder, so it will be reset to the "
     "system temporary directory. Please check your settings in Memory & Cache Preferences."
     "{{*COMMENT*}}Disk cache folder is a plain file",
     {0, 0, 0}},
    {"$$$/KX/MC/LStr/0026=Unable to write to Disk Cache folder, so disk caching will be "
     "disabled. Please check your settings in Memory & Cache Preferences."
     "{{*COMMENT*}}Couldn#{rsquo}t create test file in disk cache dir",
     {0, 0, 0}},
    {nullptr, {kAll, kAll, 0}},
};

// The count 28 includes the null closing entry, so it matches the array size declared in the
// header.
U_LStrTableHeader MC_G_zhdr = {"MC", 28, MC_G_ztab};
U_LStrTableHeader* const MC_G_zref = &MC_G_zhdr;

std::string MC_LookupString(int index) {
  // Every lookup goes through MC_G_zref; the two trailing zeros are passed to the host lookup as
  // they stand.
  return U_ZLookupLStrCache(MC_G_zref, index, 0, 0);
}

void MCp_ThrowCheckoutMisuse(int stringIndex, int32_t code) {
  // Threads other than the main thread skip the report and go straight to the throw, so every
  // thread still receives the code.
  if (U_IsOnMainThread())
    Up_ReportErrString(MC_ErrorPackage, MC_ErrKind_Checkout, MC_LookupString(stringIndex));
  // The code is thrown as a plain int32_t, so callers must catch that type and not an exception
  // class.
  throw code;
}

void MCp_ThrowFailedVerification(int line, char const* message) {
  // The line and message go to the host report first, so the report always comes before the throw
  // below.
  U_ReportFailedVerification(0, line, 0, message);
  throw MC_Err_VerificationFailed;
}
