// The tunnel engine supervisor: at most one engine process, started on a TUN
// device that the daemon creates, stopped on request or at shutdown, and
// noticed by its reaper when it ends by itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "kivaned/auth.h"
#include "kivaned/protocol.h"

namespace kivane {

inline constexpr const char* defaultHevBinary = "/usr/lib/kivane/hev-socks5-tunnel";
inline constexpr const char* defaultTunName = "kivane0";
inline constexpr std::int64_t maxConfigBytes = 1048576;
inline constexpr std::chrono::seconds hevStopTimeout{5};

// Fixes the engine's path from KIVANE_HEV_BINARY (empty counts as unset);
// called once at start-up, before any request is served.
void resolveHevBinary();
const std::string& hevBinary();

// Adds the address and sets the MTU and the link up, by two runs of ip.
// Errors: "ip addr add CIDR dev NAME: ...", "ip link set NAME up: ...".
Result<> configureInterface(const std::string& name, const std::string& cidr, std::int64_t mtu);

// `peer` is the sender's credentials: the engine runs with its uid and gid,
// with no other group and no capabilities (root only for a root peer).
Response handleStartTunnel(const Request& req, const PeerCredentials& peer);
Response handleStopTunnel(const Request& req);
Response handleTunnelStatus(const Request& req);

// Stops a running engine the way stopTunnel does; returns at once when none runs.
void shutdownTunnel();

// An engine's end as the log shows it: "<nil>" for exit status 0, else
// "exit status N" or "signal: NAME", from a waitpid-style status.
std::string describeEngineExit(int waitStatus);

}  // namespace kivane
