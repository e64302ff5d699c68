#include "kivaned/procs.h"

namespace kivane {

// Not built yet: these methods answer like any unknown method.
Response handleCleanupVpnProcesses(const Request& req) { return unknownMethod(req); }

}  // namespace kivane
