// Clean-up of stray processes of other VPN programs.
#pragma once

#include <array>

#include "kivaned/protocol.h"

namespace kivane {

// The probe: full command lines of all three programs. Each bracket matches
// its one letter, so the probe's own command line never matches.
inline constexpr const char* vpnProbePattern = "[x]ray run|[c]k-client|[o]penvpn";

struct VpnProcessPattern {
  const char* option;  // "-f": full command line, "-x": exact process name
  const char* pattern;
};
// The pkill runs, in this order.
inline constexpr std::array<VpnProcessPattern, 3> vpnProcessPatterns{{
    {"-f", "[x]ray run"},
    {"-x", "ck-client"},
    {"-x", "openvpn"},
}};

// Always ok: data found (the probe matched) and killedPatterns (pkill runs
// that matched something).
Response handleCleanupVpnProcesses(const Request& req);

}  // namespace kivane
