// Clean-up of stray processes of other VPN programs.
#pragma once

#include "kivaned/protocol.h"

namespace kivane {

Response handleCleanupVpnProcesses(const Request& req);

}  // namespace kivane
