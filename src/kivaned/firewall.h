// The nft runner and the kill switch.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "kivaned/protocol.h"

namespace kivane {

// Runs nft -f - with the script on its standard input.
// Failure text: "nft: CAUSE — OUTPUT".
Result<> runNft(const std::string& script);

// True when nft's failure text says the table does not exist.
bool isMissingTable(const std::string& text);

// The kill switch script: the tunnel interface's name takes the first %s,
// the server's address the second. It begins with an empty line.
inline constexpr std::string_view killSwitchFormat =
    "\n"
    "table inet kivane {\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy accept;\n"
    "    oifname \"%s\" accept\n"
    "    ip daddr %s accept\n"
    "    oifname \"lo\" accept\n"
    "    reject with icmpx type admin-prohibited\n"
    "  }\n"
    "}\n";
// The same for a server reached over IPv6: "ip6 daddr" in place of "ip daddr",
// and neighbour discovery let through. IPv4 finds its neighbours by ARP, which
// the table never sees; IPv6 finds them by ICMPv6 sent through the output hook,
// so without that rule the server's (or its router's) link-layer address could
// not be resolved or kept fresh, and the server would drop out of reach as soon
// as the neighbour entry went stale. Only neighbour solicitations and
// advertisements pass, and only with hop limit 255, as every genuine one has.
inline constexpr std::string_view killSwitchFormat6 =
    "\n"
    "table inet kivane {\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy accept;\n"
    "    oifname \"%s\" accept\n"
    "    ip6 daddr %s accept\n"
    "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 accept\n"
    "    oifname \"lo\" accept\n"
    "    reject with icmpx type admin-prohibited\n"
    "  }\n"
    "}\n";

// Takes the table away, and with it the switch (no line feed at the end).
inline constexpr std::string_view disableKillSwitchScript = "delete table inet kivane";

// Fills the kill switch format; an address holding a colon is an IPv6 one.
std::string buildKillSwitchScript(const std::string& iface, const std::string& serverIP);

Response handleEnableKillSwitch(const Request& req);
Response handleDisableKillSwitch(const Request& req);

}  // namespace kivane
