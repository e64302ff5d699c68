#include "kivaned/nftops.h"

namespace kivane {

// Not built yet: these methods answer like any unknown method.
Response handleNftEnsureTable(const Request& req) { return unknownMethod(req); }
Response handleNftSetChainPolicy(const Request& req) { return unknownMethod(req); }
Response handleNftDeleteTable(const Request& req) { return unknownMethod(req); }
Response handleNftAddRule(const Request& req) { return unknownMethod(req); }
Response handleNftDeleteRulesByComment(const Request& req) { return unknownMethod(req); }
Response handleNftTableInfo(const Request& req) { return unknownMethod(req); }

}  // namespace kivane
