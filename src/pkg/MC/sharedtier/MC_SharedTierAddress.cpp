// The shared tier's server addresses. See MC_SharedTierAddress.h.
#include "MC_SharedTierAddress.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace {

constexpr char kRedisScheme[] = "redis://";
constexpr char kUnixScheme[] = "unix://";

// True when `prefix` appears at `at`; a remainder shorter than the prefix compares unequal, and
// callers keep `at` within the text, where compare would throw past its end.
bool StartsWith(std::string const& s, size_t at, std::string const& prefix) {
  return s.compare(at, prefix.size(), prefix) == 0;
}

// Digits only, and at most `maxLength` of them, so that the std::stoi calls that follow on
// five-digit values cannot overflow.
bool AllDigits(std::string const& s, size_t maxLength) {
  return !s.empty() && s.size() <= maxLength &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Letters, digits, '.', '-' and '_' only, up to 255 characters: a bracketed or colon-written
// address does not pass.
bool HostName(std::string const& s) {
  return !s.empty() && s.size() <= 255 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

// Stores the reason only when the caller asked for one, and returns false so that parsers can
// write `return Refuse(...)`.
bool Refuse(std::string* why, std::string const& what) {
  if (why)
    *why = what;
  return false;
}

// 0 to 15 for a hex digit in either case ('B' gives 11), -1 for anything else.
int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "%XX" is the byte XX; a "%" without two hex digits after it is refused.
bool PercentDecode(std::string const& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" at its end is refused, while "%41" gives 'A'.
    int const high = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
    int const low = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
    if (high < 0 || low < 0)
      return false;
    out->push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits just consumed.
    i += 2;
  }
  return true;
}

// "[user]:password", the text before the "@".
bool ParseCredentials(std::string const& info, MCp_SharedServerAddress* a, std::string* why) {
  // The first colon splits user from password, so the password may hold colons while the user may
  // not; "u:p%40ss" gives user "u" and password "p@ss". The user may be empty, the password may
  // not.
  size_t const colon = info.find(':');
  if (colon == std::string::npos)
    return Refuse(why, "a user needs a password (user:password@); a password alone is "
                       ":password@");
  if (colon + 1 == info.size())
    return Refuse(why, "the password is empty");
  if (!PercentDecode(info.substr(0, colon), &a->user) ||
      !PercentDecode(info.substr(colon + 1), &a->password))
    return Refuse(why, "a \"%\" in the user or password is not followed by two hex digits "
                       "(write a literal \"%\" as %25)");
  return true;
}

bool ParseHostPort(std::string const& hostPort, MCp_SharedServerAddress* a, std::string* why) {
  if (hostPort.find(',') != std::string::npos)
    return Refuse(why, "each server of a list is a whole address (redis://... or unix://...)");
  a->host = hostPort;
  if (size_t const colon = hostPort.find(':'); colon != std::string::npos) {
    a->host = hostPort.substr(0, colon);
    std::string const port = hostPort.substr(colon + 1);
    // "h:0", "h:65536" and "h:1:2" are refused; without a colon the port keeps the value the
    // address already had.
    if (!AllDigits(port, 5) || std::stoi(port) < 1 || std::stoi(port) > 65535)
      return Refuse(why, "the port is not a number from 1 to 65535");
    a->port = std::stoi(port);
  }
  if (!HostName(a->host))
    return Refuse(why, a->host.empty() ? "no host" : "the host is not a name or an address");
  return true;
}

bool ParseTcp(std::string rest, MCp_SharedServerAddress* a, std::string* why) {
  // The credentials run to the last "@", so the password may hold any character.
  if (size_t const at = rest.rfind('@'); at != std::string::npos) {
    if (!ParseCredentials(rest.substr(0, at), a, why))
      return false;
    rest = rest.substr(at + 1);
  }
  std::string hostPort = rest;
  if (size_t const slash = rest.find('/'); slash != std::string::npos) {
    hostPort = rest.substr(0, slash);
    std::string const db = rest.substr(slash + 1);
    // An empty database ("h/") or anything after it ("h/2/x") fails here.
    if (!AllDigits(db, 5))
      return Refuse(why, "the database after \"/\" is not a number");
    a->db = std::stoi(db);
  }
  return ParseHostPort(hostPort, a, why);
}

bool ParseUnix(std::string rest, MCp_SharedServerAddress* a, std::string* why) {
  // A path starts with '/'; anything else must be credentials ending at the first "@/", whose
  // slash starts the path.
  if (!rest.empty() && rest[0] != '/') {
    size_t const at = rest.find("@/");
    if (at == std::string::npos)
      return Refuse(why, "the socket's path must be absolute (unix:///path/to/socket)");
    if (!ParseCredentials(rest.substr(0, at), a, why))
      return false;
    rest = rest.substr(at + 1);
  }
  if (size_t const query = rest.find('?'); query != std::string::npos) {
    std::string const option = rest.substr(query + 1);
    if (option.compare(0, 3, "db=") != 0)
      return Refuse(why, "the only option of a socket is ?db=N");
    if (!AllDigits(option.substr(3), 5))
      return Refuse(why, "the database after \"?db=\" is not a number");
    a->db = std::stoi(option.substr(3));
    rest = rest.substr(0, query);
  }
  a->path = rest;
  // "/" alone, a relative path and one holding a NUL byte are all refused.
  if (a->path.size() < 2 || a->path[0] != '/' || a->path.find('\0') != std::string::npos)
    return Refuse(why, "the socket's path must be absolute (unix:///path/to/socket)");
  return true;
}

// The list's entries: the text is cut at each comma that a scheme follows (after spaces),
// and the spaces around that comma are dropped.
std::vector<std::string> SplitList(std::string const& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t comma = text.find(','); comma != std::string::npos;
       comma = text.find(',', comma + 1)) {
    // Only spaces (or nothing) after the comma gives npos, clamped to the text's end, where no
    // scheme can start.
    size_t const next = std::min(text.find_first_not_of(' ', comma + 1), text.size());
    if (!StartsWith(text, next, kRedisScheme) && !StartsWith(text, next, kUnixScheme))
      continue;
    std::string part = text.substr(from, comma - from);
    part.erase(part.find_last_not_of(' ') + 1); // all of it when it is only spaces
    parts.push_back(part);
    from = next;
  }
  // The last entry; an empty text yields one empty entry, which Parse reads as off.
  parts.push_back(text.substr(from));
  return parts;
}

} // namespace

bool MCp_SharedServerAddress::Parse(std::string const& url, MCp_SharedServerAddress* out,
                                    std::string* why) {
  // Filled apart and copied out only on success, so a refused address leaves `*out` as it was.
  MCp_SharedServerAddress a;
  if (url.empty()) {
    a.kind = kOff;
  } else if (StartsWith(url, 0, kUnixScheme)) {
    a.kind = kUnix;
    if (!ParseUnix(url.substr(sizeof kUnixScheme - 1), &a, why))
      return false;
  } else if (StartsWith(url, 0, kRedisScheme)) {
    a.kind = kTcp;
    if (!ParseTcp(url.substr(sizeof kRedisScheme - 1), &a, why))
      return false;
  } else {
    return Refuse(why, "an address starts with redis:// or unix://");
  }
  *out = a;
  return true;
}

std::string MCp_SharedServerAddress::Redacted() const {
  // The user stays visible and the password becomes "***"; without a password no credentials are
  // shown.
  std::string const credentials = password.empty() ? "" : user + ":***@";
  switch (kind) {
  case kOff:
    return "(off)";
  case kUnix:
    // A socket shows its database only when it is not 0; a TCP address always shows port and
    // database.
    return kUnixScheme + credentials + path + (db != 0 ? "?db=" + std::to_string(db) : "");
  case kTcp:
    return kRedisScheme + credentials + host + ":" + std::to_string(port) + "/" +
           std::to_string(db);
  }
  return "";
}

namespace {

// Host names are compared without regard to case, as name lookups compare them.
std::string LowerCase(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A socket's path as written, without the spellings that name the same file whatever the
// folders are: repeated slashes and "." folders ("/run//r.sock", "/run/./r.sock"). A ".."
// stays: through a symbolic link it may lead elsewhere.
std::string PlainPath(std::string const& path) {
  std::string plain;
  for (size_t at = 0; at < path.size();) {
    // The search starts after the part's own leading slash. "/run//./r.sock" yields "/run", "/",
    // "/." and "/r.sock", of which the two middle ones are dropped.
    size_t const end = std::min(path.find('/', at + 1), path.size());
    std::string const part = path.substr(at, end - at); // "/name"
    if (part != "/" && part != "/.")
      plain += part;
    at = end;
  }
  return plain.empty() ? "/" : plain;
}

} // namespace

std::string MCp_SharedServerAddress::Identity() const {
  switch (kind) {
  case kOff:
    return "";
  case kUnix:
    // Credentials are left out, so one server listed with two passwords is still a duplicate, and
    // the socket always carries its database, so "?db=0" and no option match.
    return kUnixScheme + PlainPath(path) + "?db=" + std::to_string(db);
  case kTcp:
    return kRedisScheme + LowerCase(host) + ":" + std::to_string(port) + "/" + std::to_string(db);
  }
  return "";
}

bool MCp_ParseSharedServerList(std::string const& text, std::vector<MCp_SharedServerAddress>* out,
                               std::string* why) {
  std::vector<MCp_SharedServerAddress> servers;
  std::vector<std::string> const parts = SplitList(text);
  std::set<std::string> identities;
  for (std::string const& part : parts) {
    MCp_SharedServerAddress a;
    std::string problem;
    // Entries before a failing one were all pushed, so servers.size() + 1 is the failing entry's
    // position.
    if (!MCp_SharedServerAddress::Parse(part, &a, &problem))
      return Refuse(why, parts.size() > 1
                             ? "server " + std::to_string(servers.size() + 1) + ": " + problem
                             : problem);
    if (a.kind == MCp_SharedServerAddress::kOff && parts.size() > 1)
      return Refuse(why, "an empty entry in the list of servers");
    if (a.kind == MCp_SharedServerAddress::kOff)
      break;
    if (!identities.insert(a.Identity()).second)
      return Refuse(why, a.Redacted() + " is listed twice");
    servers.push_back(a);
  }
  *out = std::move(servers);
  return true;
}

std::string MCp_RedactedServerList(std::vector<MCp_SharedServerAddress> const& servers) {
  std::string text;
  for (MCp_SharedServerAddress const& a : servers)
    text += (text.empty() ? "" : ", ") + a.Redacted();
  return text.empty() ? "(off)" : text;
}

namespace {

// An address that does not parse, with what may be its password hidden.
std::string MaskRefused(std::string const& part) {
  size_t const scheme = part.find("://");
  size_t const from = scheme == std::string::npos ? 0 : scheme + 3;
  std::string const head = part.substr(0, from), rest = part.substr(from);
  if (size_t const at = rest.rfind('@'); at != std::string::npos)
    return head + "***@" + rest.substr(at + 1);
  size_t const colon = rest.find(':');
  if (colon == std::string::npos)
    return part;
  size_t const end = std::min(rest.find('/', colon), rest.size());
  if (AllDigits(rest.substr(colon + 1, end - colon - 1), 5))
    return part;
  return head + rest.substr(0, colon + 1) + "***" + rest.substr(end);
}

} // namespace

std::string MCp_RedactServerText(std::string const& text) {
  std::string shown;
  std::vector<std::string> const parts = SplitList(text);
  for (size_t i = 0; i < parts.size(); ++i) {
    MCp_SharedServerAddress a;
    bool const parsed =
        MCp_SharedServerAddress::Parse(parts[i], &a) && a.kind != MCp_SharedServerAddress::kOff;
    shown += (i == 0 ? "" : ", ") + (parsed ? a.Redacted() : MaskRefused(parts[i]));
  }
  return shown;
}
