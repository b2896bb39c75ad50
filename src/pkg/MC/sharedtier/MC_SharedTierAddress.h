// The shared tier's server address: the preference's text parsed into its parts, and the
// form shown in logs and reports (never with the password).
//
// One address names one server (or one sharding proxy). The forms:
//   redis://[:password@]host[:port][/db]
//   unix:///path/to/socket
// and the empty text, which switches the tier off. Parsing is pure: no name lookup, no I/O.
#pragma once

#include <string>

#include "MC_Export.h"

struct MC_API MCp_SharedServerAddress {
  enum Kind { kOff, kTcp, kUnix } kind = kOff;
  std::string host; // kTcp
  int port = 6379;  // kTcp
  std::string path; // kUnix
  std::string password;
  int db = 0;

  // False for a text that is none of the three forms (the address is then unchanged).
  static bool Parse(std::string const& url, MCp_SharedServerAddress* out);
  // The address without its password, for logs, traces and reports.
  std::string Redacted() const;
};
