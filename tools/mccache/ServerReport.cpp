// A shared tier's server as info --shared reports it. See ServerReport.h.
#include "ServerReport.h"

namespace mccache {

ServerFacts AskServer(MC_SharedServer const& server) {
  return MC_AskSharedServer(server);
}

} // namespace mccache
