#include "kivaned/dns.h"

namespace kivane {

// Not built yet: these methods answer like any unknown method.
Response handleSetDns(const Request& req) { return unknownMethod(req); }

}  // namespace kivane
