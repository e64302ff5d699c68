// The TUN device and configureTun.
#pragma once

#include <string>

#include "base/error.h"
#include "kivaned/protocol.h"

namespace kivane {

inline constexpr int defaultTunMtu = 1400;

struct OpenedTun {
  int fd;            // close-on-exec; owned by the caller
  std::string name;  // the name the kernel gave the device
};

Result<OpenedTun> openTun(const std::string& name);
std::string nullTerminatedString(const char (&buffer)[16]);

Response handleConfigureTun(const Request& req);

}  // namespace kivane
