// The module's error model.
//
// Failures travel as plain 32-bit int codes thrown by value. Misuse of the check-out
// discipline is shown to the user (only on the host's main thread) with a text from the
// module's string table, then thrown as a module code on every thread. Internal
// inconsistencies are reported as failed verifications and thrown as code 3.
#pragma once

#include <cstdint>

#include <MC/host/AppServices.h>

#include "MC_Export.h"

// Host generic codes the module throws.
constexpr int32_t MC_Err_HostGeneric = 1;
constexpr int32_t MC_Err_VerificationFailed = 3;
constexpr int32_t MC_Err_WrongVersion = 9;

// Module codes: the module's error package 0x3A, shifted.
constexpr int32_t MC_PackageNumber = 0x3A;
constexpr int32_t MC_ErrorPackage = MC_PackageNumber << 16; // passed with every report
constexpr int32_t MC_Err_CheckoutConflict = 0x3A03;         // 14851
constexpr int32_t MC_Err_NotCheckedOut = 0x3A04;            // 14852
constexpr int32_t MC_Err_DiskCacheFolder = 0x3A07;          // 14855

// Kinds passed to Up_ReportErrString.
constexpr int MC_ErrKind_Checkout = 2;
constexpr int MC_ErrKind_DiskCacheAlert = 8;

// The localized string table: 27 entries and a closing entry.
MC_API extern U_LStrEntry MC_G_ztab[28];
MC_API extern U_LStrTableHeader MC_G_zhdr;
MC_API extern U_LStrTableHeader* const MC_G_zref;

// Entries of the table the module reports.
enum MC_LStrIndex : int {
  MC_LStr_AlreadyCheckedOutWriteable = 11,
  MC_LStr_CannotCheckoutWriteable = 12,
  MC_LStr_NotCheckedOutForWriteable = 22,
  MC_LStr_ThisComputer = 23,
};

// The default text of a table entry (what follows "=", apostrophes rendered).
MC_API std::string MC_LookupString(int index);

// Check-out misuse: report the table entry (main thread only), then throw `code`.
[[noreturn]] void MCp_ThrowCheckoutMisuse(int stringIndex, int32_t code);

// A failed internal check: report it with its line and message, then throw code 3.
[[noreturn]] void MCp_ThrowFailedVerification(int line, char const* message);
