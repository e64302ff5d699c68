// Validators: `validX` answers true or false, `validateX` returns what is wrong.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kivane {

inline constexpr std::string_view ifaceNamePattern = "^[a-zA-Z][a-zA-Z0-9._-]{0,15}$";
inline constexpr std::string_view dnsDomainPattern =
    "^[a-zA-Z0-9]([a-zA-Z0-9.-]{0,251}[a-zA-Z0-9])?$";

bool validIfaceName(std::string_view s);
bool validDnsDomain(std::string_view s);
// A literal IPv4 or IPv6 address; IPv6 may carry a "%zone".
bool validAddr(std::string_view s);
// An address without zone, "/", and a prefix length fitting its family.
bool validPrefix(std::string_view s);
// "default", a prefix or an address.
bool validRouteDst(std::string_view s);
// The engine's configuration path: absolute, canonical, a regular file of at
// most `limit` bytes.
Result<> validateConfigPath(std::string_view path, std::int64_t limit);

}  // namespace kivane
