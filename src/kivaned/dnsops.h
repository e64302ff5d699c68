// Per-link resolver commands and the resolv.conf file operations.
#pragma once

#include <cstddef>
#include <string>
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

// Errors: "target is required", "target must be absolute", "target must be
// canonical", "target too long", tested in that order.
Result<> validateSymlinkTarget(std::string_view target);
// Errors: "content is required", "content exceeds 65536 bytes".
Result<> validateResolvConfContent(std::string_view content);

Response handleWriteResolvConf(const Request& req);
Response handleRestoreResolvConfSymlink(const Request& req);
Response handleRemoveResolvConf(const Request& req);

// The file operations on the given paths, without resolvConfMu(); the
// handlers take the lock and pass the /etc paths.

// Writes `content` to `stagedPath` and renames it over `confPath`. Errors:
// "stage: open PATH: ..." and "rename STAGED CONF: ..." prefixed with "rename: ";
// after a failed rename the staged file stays.
Result<> replaceResolvConf(const std::string& confPath, const std::string& stagedPath,
                           std::string_view content);
// Removes whatever stands at `confPath` (absent is fine), then makes it a
// symbolic link to `target`. Errors: "remove: remove PATH: ...", "symlink:
// symlink TARGET PATH: ...". A target holding a NUL byte cannot be passed to
// the system and fails as the system fails an invalid path: EINVAL.
Result<> relinkResolvConf(const std::string& confPath, std::string_view target);

}  // namespace kivane
