// The TUN device and configureTun.
#pragma once

#include <string>

#include "base/error.h"
#include "kivaned/protocol.h"

namespace kivane {

inline constexpr const char* tunDevicePath = "/dev/net/tun";
inline constexpr int defaultTunMtu = 1400;

struct OpenedTun {
  int fd;            // close-on-exec; owned by the caller
  std::string name;  // the name the kernel gave the device
};

// Creates (or attaches to) the layer-3 TUN device `name` (already checked by
// validIfaceName), never persistent: it lives while a descriptor on it is
// open. Errors: "open /dev/net/tun: ...", "TUNSETIFF \"name\": ...".
Result<OpenedTun> openTun(const std::string& name);
// The bytes before the first zero byte; all 16 when there is none.
std::string nullTerminatedString(const char (&buffer)[16]);

Response handleConfigureTun(const Request& req);

}  // namespace kivane
