// The shared tier's server addresses: the preference's text parsed into its parts, and the
// forms shown in logs and reports (never with the password).
//
// One address names one server (or one sharding proxy). The forms:
//   redis://[[user]:password@]host[:port][/db]
//   unix://[[user]:password@]/path/to/socket[?db=N]
// and the empty text, which switches the tier off. A user (Redis 6 ACL) comes with a password
// and authenticates with "AUTH user password"; a password alone with "AUTH password". The
// user and the password are percent-decoded ("%40" is "@", a literal "%" is "%25"). In the
// redis:// form the password runs from the first ":" to the last "@", so it may also hold a
// raw ":" or "@"; in the unix:// form it ends at the first "@/" (write "%40" for an "@" just
// before a "/"), and the options after "?" are the database only. A socket path is taken as
// written (no decoding).
//
// A list of servers, for client-side sharding, is the addresses separated by commas (spaces
// after a comma are allowed); each one starts with its scheme, so a comma inside a password
// is no separator. Parsing is pure: no name lookup, no I/O.
#pragma once

#include <string>
#include <vector>

#include "MC_Export.h"

struct MCp_SharedServerAddress {
  enum Kind { kOff, kTcp, kUnix } kind = kOff;
  std::string host; // kTcp
  int port = 6379;  // kTcp
  std::string path; // kUnix
  std::string user; // empty: the server's default user
  std::string password;
  int db = 0;

  // False for a text that is none of the forms (the address is then unchanged); *why, when
  // given, then says what is wrong, without the password.
  static bool Parse(std::string const& url, MCp_SharedServerAddress* out,
                    std::string* why = nullptr);
  // The address without its password, for logs, traces and reports.
  std::string Redacted() const;
  // What tells one server from another: the address without user and password, so that a
  // changed password moves no key, and with the host name in lower case and the socket's
  // path without repeated slashes or "." folders, so that machines that spell one server
  // differently still pick the same server for a key. A name and an address of the same
  // server differ (no name is looked up).
  std::string Identity() const;
};

// Parses a list of addresses ("" gives none: the tier is off). False, with *why saying what
// is wrong (never the password), for a list with a bad address, an empty entry, the off
// address among others, or one server named twice.
bool MCp_ParseSharedServerList(std::string const& text, std::vector<MCp_SharedServerAddress>* out,
                               std::string* why = nullptr);
// The list's redacted forms, separated by ", ".
std::string MCp_RedactedServerList(std::vector<MCp_SharedServerAddress> const& servers);
// Any text given as a list of addresses, taken or refused, with what may be a password
// hidden: each address that parses in its redacted form; in one that does not, everything
// before its last "@" after the scheme, or else the text after a ":" that is no port, is
// "***". For messages that name a refused setting.
std::string MCp_RedactServerText(std::string const& text);
