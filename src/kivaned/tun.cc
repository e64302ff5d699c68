#include "kivaned/tun.h"

namespace kivane {

// Not built yet: these methods answer like any unknown method.
Response handleConfigureTun(const Request& req) { return unknownMethod(req); }

}  // namespace kivane
