#include "kivaned/dnsops.h"

namespace kivane {

// Not built yet: these methods answer like any unknown method.
Response handleResolvectlSet(const Request& req) { return unknownMethod(req); }
Response handleResolvectlDomain(const Request& req) { return unknownMethod(req); }
Response handleResolvectlRevert(const Request& req) { return unknownMethod(req); }
Response handleResolvectlFlushCache(const Request& req) { return unknownMethod(req); }
Response handleWriteResolvConf(const Request& req) { return unknownMethod(req); }
Response handleRestoreResolvConfSymlink(const Request& req) { return unknownMethod(req); }
Response handleRemoveResolvConf(const Request& req) { return unknownMethod(req); }

}  // namespace kivane
