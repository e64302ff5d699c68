#include "kivaned/tunnel.h"

namespace kivane {

// Not built yet: these methods answer like any unknown method.
void resolveHevBinary() {}
void shutdownTunnel() {}
Response handleStartTunnel(const Request& req, const PeerCredentials&) { return unknownMethod(req); }
Response handleStopTunnel(const Request& req) { return unknownMethod(req); }
Response handleTunnelStatus(const Request& req) { return unknownMethod(req); }

}  // namespace kivane
