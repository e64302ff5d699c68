// Link and address methods.
#pragma once

#include "kivaned/protocol.h"

namespace kivane {

// Each handler rejects a request whose iface parameter fails validIfaceName before it checks or
// runs anything else.
Response handleFlushAddr(const Request& req);
Response handleSetAddr(const Request& req);
Response handleSetMtu(const Request& req);
Response handleSetTxQueueLen(const Request& req);
Response handleSetLinkUp(const Request& req);
Response handleDelLink(const Request& req);

}  // namespace kivane
