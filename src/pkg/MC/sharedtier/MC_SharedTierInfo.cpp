// The public view of the shared tier's settings and figures (MC_SharedTierInfo.h): each call
// forwards to the internal the tier itself uses. Compiled in every build, with the real tier
// or the null one.
#include "MC_SharedTierInfo.h"

#include "MC_SharedTier.h"
#include "MC_SharedTierAddress.h"

namespace {

MC_SharedServer PublicForm(MCp_SharedServerAddress const& a) {
  MC_SharedServer s;
  s.kind =
      a.kind == MCp_SharedServerAddress::kUnix ? MC_SharedServer::kUnix : MC_SharedServer::kTcp;
  s.host = a.host;
  s.port = a.port;
  s.path = a.path;
  s.user = a.user;
  s.password = a.password;
  s.db = a.db;
  s.redacted = a.Redacted();
  return s;
}

} // namespace

bool MC_ParseSharedServerList(std::string const& text, std::vector<MC_SharedServer>* servers,
                              std::string* why) {
  std::vector<MCp_SharedServerAddress> addresses;
  if (!MCp_ParseSharedServerList(text, &addresses, why))
    return false;
  if (servers) {
    servers->clear();
    for (MCp_SharedServerAddress const& a : addresses)
      servers->push_back(PublicForm(a));
  }
  return true;
}

std::string MC_RedactSharedServerText(std::string const& text) {
  return MCp_RedactServerText(text);
}

uint64_t MC_GetSharedOutages() {
  return MCp_SharedOutages();
}

uint64_t MC_GetSharedWaitQuantileMicros(double q) {
  return MCp_SharedWaitQuantileMicros(q);
}

std::vector<MC_SharedServerRenders> MC_GetSharedServerRenders() {
  std::vector<MC_SharedServerRenders> result;
  for (MCp_SharedServerCounts const& c : MCp_SharedTierServerCounts())
    result.push_back({c.address, c.renders, c.renders_unavailable});
  return result;
}
