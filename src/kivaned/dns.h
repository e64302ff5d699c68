// setDns: the resolver through resolvectl, or /etc/resolv.conf rewritten.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "kivaned/protocol.h"

namespace kivane {

inline constexpr const char* resolvConfPath = "/etc/resolv.conf";
inline constexpr const char* resolvConfBackupPath = "/etc/resolv.conf.kivane.bak";

// Serialises every operation that reads or writes /etc/resolv.conf, its
// backup or its staging file.
std::mutex& resolvConfMu();

Response handleSetDns(const Request& req);
Result<> setDns(const std::string& iface, const std::vector<std::string>& servers,
                const std::string& domain);
bool resolvectlAvailable();
Result<> setDnsViaResolvectl(const std::string& iface, const std::vector<std::string>& servers,
                             const std::string& domain);
Result<> setDnsViaResolvConf(const std::vector<std::string>& servers, const std::string& domain);

}  // namespace kivane
