#include "kivaned/procs.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/spawn.h"

namespace kivane {

Response handleCleanupVpnProcesses(const Request&) {
  // Only exit statuses count: a missing tool or a process that cannot be
  // signalled shows as found false or a lower count, never as a failure.
  bool found = runSilently("pgrep", {"-f", vpnProbePattern});
  std::int64_t killed = 0;
  for (const VpnProcessPattern& p : vpnProcessPatterns) {
    // pkill's default signal, SIGTERM; the daemon does not wait for the ends.
    if (runSilently("pkill", {p.option, p.pattern})) ++killed;
  }
  return Response::success({{"found", found}, {"killedPatterns", killed}});
}

}  // namespace kivane
