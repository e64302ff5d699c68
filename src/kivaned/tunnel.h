// The tunnel engine supervisor.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "kivaned/auth.h"
#include "kivaned/protocol.h"

namespace kivane {

inline constexpr const char* defaultTunName = "kivane0";
inline constexpr std::int64_t maxConfigBytes = 1048576;

// Fixes the engine's path from KIVANE_HEV_BINARY; called once at start-up.
void resolveHevBinary();
const std::string& hevBinary();

Result<> configureInterface(const std::string& name, const std::string& cidr, std::int64_t mtu);

// `peer` is the sender's credentials; the engine runs with its ids.
Response handleStartTunnel(const Request& req, const PeerCredentials& peer);
Response handleStopTunnel(const Request& req);
Response handleTunnelStatus(const Request& req);

// Stops a running engine the way stopTunnel does; returns at once when none runs.
void shutdownTunnel();

}  // namespace kivane
