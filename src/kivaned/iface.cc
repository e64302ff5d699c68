#include "kivaned/iface.h"

namespace kivane {

// Not built yet: these methods answer like any unknown method.
Response handleFlushAddr(const Request& req) { return unknownMethod(req); }
Response handleSetAddr(const Request& req) { return unknownMethod(req); }
Response handleSetMtu(const Request& req) { return unknownMethod(req); }
Response handleSetTxQueueLen(const Request& req) { return unknownMethod(req); }
Response handleSetLinkUp(const Request& req) { return unknownMethod(req); }
Response handleDelLink(const Request& req) { return unknownMethod(req); }

}  // namespace kivane
