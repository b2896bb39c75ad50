// The shared tier's server address. See MC_SharedTierAddress.h.
#include "MC_SharedTierAddress.h"

#include <algorithm>
#include <cctype>

namespace {

bool AllDigits(std::string const& s, size_t maxLength) {
  return !s.empty() && s.size() <= maxLength &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HostName(std::string const& s) {
  return !s.empty() && s.size() <= 255 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

bool ParseTcp(std::string rest, MCp_SharedServerAddress* a) {
  // The password runs from the leading ":" to the last "@", so it may hold any character.
  if (size_t const at = rest.rfind('@'); at != std::string::npos) {
    if (rest[0] != ':' || at < 2)
      return false;
    a->password = rest.substr(1, at - 1);
    rest = rest.substr(at + 1);
  }
  std::string hostPort = rest;
  if (size_t const slash = rest.find('/'); slash != std::string::npos) {
    hostPort = rest.substr(0, slash);
    std::string const db = rest.substr(slash + 1);
    if (!AllDigits(db, 5))
      return false;
    a->db = std::stoi(db);
  }
  a->host = hostPort;
  if (size_t const colon = hostPort.find(':'); colon != std::string::npos) {
    a->host = hostPort.substr(0, colon);
    std::string const port = hostPort.substr(colon + 1);
    if (!AllDigits(port, 5) || std::stoi(port) < 1 || std::stoi(port) > 65535)
      return false;
    a->port = std::stoi(port);
  }
  return HostName(a->host);
}

} // namespace

bool MCp_SharedServerAddress::Parse(std::string const& url, MCp_SharedServerAddress* out) {
  static std::string const kRedisScheme = "redis://", kUnixScheme = "unix://";
  MCp_SharedServerAddress a;
  if (url.empty()) {
    a.kind = kOff;
  } else if (url.compare(0, kUnixScheme.size(), kUnixScheme) == 0) {
    a.kind = kUnix;
    a.path = url.substr(kUnixScheme.size());
    if (a.path.size() < 2 || a.path[0] != '/' || a.path.find('\0') != std::string::npos)
      return false;
  } else if (url.compare(0, kRedisScheme.size(), kRedisScheme) == 0) {
    a.kind = kTcp;
    if (!ParseTcp(url.substr(kRedisScheme.size()), &a))
      return false;
  } else {
    return false;
  }
  *out = a;
  return true;
}

std::string MCp_SharedServerAddress::Redacted() const {
  switch (kind) {
  case kOff:
    return "(off)";
  case kUnix:
    return "unix://" + path;
  case kTcp:
    return "redis://" + std::string(password.empty() ? "" : ":***@") + host + ":" +
           std::to_string(port) + "/" + std::to_string(db);
  }
  return "";
}
