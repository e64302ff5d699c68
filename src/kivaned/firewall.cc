/*
 * Turns kill switch requests into nft scripts and runs them. Enabling checks the interface name
 * and server address, fills killSwitchFormat or killSwitchFormat6 with them through fill, and
 * passes the script to runNft. Disabling deletes the table and treats nft's report that the table
 * does not exist as success.
 */
#include "kivaned/firewall.h"

#include "base/spawn.h"
#include "base/text.h"
#include "kivaned/validate.h"

namespace kivane {

Result<> runNft(const std::string& script) {
  ToolRun run = runTool("nft", {"-f", "-"}, &script);
  // On failure the message joins the run's error with nft's trimmed output, and the run's error is
  // kept as the cause.
  if (run.status) return {};
  return fail(Error("nft: " + run.status.error().message() + " \u2014 " + trimSpace(run.output),
                    run.status.error()));
}

bool isMissingTable(const std::string& text) {
  return text.find("No such file") != std::string::npos ||
         text.find("no such table") != std::string::npos;
}

namespace {

// Replaces the format's "%s" markers, in order, with the values.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = values.begin();
  size_t pos = 0;
  while (true) {
    size_t mark = format.find("%s", pos);
    // Stops at the first missing marker or value: fill("a%sb%s", {"X"}) gives "aXb%s", and any
    // extra values are dropped.
    if (mark == std::string_view::npos || next == values.end()) break;
    out.append(format, pos, mark - pos);
    out.append(*next++);
    pos = mark + 2;
  }
  out.append(format, pos);
  return out;
}

}  // namespace

std::string buildKillSwitchScript(const std::string& iface, const std::string& serverIP) {
  // "ip daddr" matches IPv4 only; a server reached over IPv6 needs "ip6 daddr".
  bool v6 = serverIP.find(':') != std::string::npos;
  return fill(v6 ? killSwitchFormat6 : killSwitchFormat, {iface, serverIP});
}

Response handleEnableKillSwitch(const Request& req) {
  std::string iface = req.param("iface");
  std::string serverIP = req.param("serverIP");
  if (iface.empty() || serverIP.empty()) {
    return Response::failure("enableKillSwitch: iface and serverIP are required");
  }
  if (!validIfaceName(iface)) return Response::failure("enableKillSwitch: invalid interface name");
  // An address carrying a '%' zone suffix is refused here, whatever validAddr says.
  if (!validAddr(serverIP) || serverIP.find('%') != std::string::npos) {
    return Response::failure("enableKillSwitch: serverIP must be a literal IP address");
  }
  if (auto r = runNft(buildKillSwitchScript(iface, serverIP)); !r) {
    return Response::failure("enableKillSwitch: " + r.error().message());
  }
  return Response::success();
}

Response handleDisableKillSwitch(const Request&) {
  if (auto r = runNft(std::string(disableKillSwitchScript)); !r) {
    // Nothing to delete means the switch is already off.
    if (isMissingTable(r.error().message())) return Response::success();
    return Response::failure("disableKillSwitch: " + r.error().message());
  }
  return Response::success();
}

}  // namespace kivane
