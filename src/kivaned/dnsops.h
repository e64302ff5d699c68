// Per-link resolver commands and the resolv.conf file operations.
#pragma once

#include <string_view>

#include "base/error.h"
#include "kivaned/protocol.h"

namespace kivane {

inline constexpr const char* resolvConfStagedPath = "/etc/.resolv.conf.kivane-staged";
inline constexpr size_t maxResolvConfBytes = 65536;
inline constexpr size_t maxSymlinkTargetBytes = 4096;

Response handleResolvectlSet(const Request& req);
Response handleResolvectlDomain(const Request& req);
Response handleResolvectlRevert(const Request& req);
Response handleResolvectlFlushCache(const Request& req);

Result<> validateSymlinkTarget(std::string_view target);
Response handleWriteResolvConf(const Request& req);
Response handleRestoreResolvConfSymlink(const Request& req);
Response handleRemoveResolvConf(const Request& req);

}  // namespace kivane
