/*
 * Request handlers that reconfigure one network interface: each reads the "iface" parameter and
 * rejects it with validIfaceName before reading anything else. The remaining parameters are
 * checked against fixed ranges. Each handler then passes an argument list, with the interface
 * after "dev", to answerIP and returns its response. None of them keeps state between calls.
 */
#include "kivaned/iface.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kivaned/route.h"
#include "kivaned/validate.h"

namespace kivane {

namespace {

// Builds the shared rejection text with the method name in front, e.g. "setMtu: invalid interface
// name".
Response invalidName(const char* method) {
  return Response::failure(std::string(method) + ": invalid interface name");
}

}  // namespace

Response handleFlushAddr(const Request& req) {
  std::string iface = req.param("iface");
  if (!validIfaceName(iface)) return invalidName("flushAddr");
  return answerIP({"addr", "flush", "dev", iface});
}

Response handleSetAddr(const Request& req) {
  std::string iface = req.param("iface");
  if (!validIfaceName(iface)) return invalidName("setAddr");
  std::string cidr = req.param("cidr");
  if (!validPrefix(cidr)) {
    return Response::failure("setAddr: cidr must be an address/prefix like 10.8.0.2/24");
  }
  return answerIP({"addr", "add", cidr, "dev", iface});
}

Response handleSetMtu(const Request& req) {
  std::string iface = req.param("iface");
  if (!validIfaceName(iface)) return invalidName("setMtu");
  std::int64_t mtu = req.paramInt("mtu");
  // The bounds are inclusive, so 68 and 65536 pass and 67 fails; the accepted value is written
  // back in decimal by std::to_string.
  if (mtu < 68 || mtu > 65536) return Response::failure("setMtu: mtu out of range");
  return answerIP({"link", "set", "dev", iface, "mtu", std::to_string(mtu)});
}

Response handleSetTxQueueLen(const Request& req) {
  std::string iface = req.param("iface");
  if (!validIfaceName(iface)) return invalidName("setTxQueueLen");
  std::int64_t len = req.paramInt("len");
  // Zero is accepted; anything from 0 through 100000 reaches answerIP.
  if (len < 0 || len > 100000) return Response::failure("setTxQueueLen: len out of range");
  return answerIP({"link", "set", "dev", iface, "txqueuelen", std::to_string(len)});
}

Response handleSetLinkUp(const Request& req) {
  std::string iface = req.param("iface");
  if (!validIfaceName(iface)) return invalidName("setLinkUp");
  // Only an explicit boolean false takes the link down; a missing key, null,
  // the text "false" or the number 0 all mean up.
  const json::Value* up = req.find("up");
  bool down = up != nullptr && up->isBool() && !std::get<bool>(up->v);
  return answerIP({"link", "set", "dev", iface, down ? "down" : "up"});
}

Response handleDelLink(const Request& req) {
  std::string iface = req.param("iface");
  if (!validIfaceName(iface)) return invalidName("delLink");
  return answerIP({"link", "del", "dev", iface});
}

}  // namespace kivane
