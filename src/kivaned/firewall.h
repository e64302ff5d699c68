// The nft runner and the kill switch.
#pragma once

#include <string>

#include "base/error.h"
#include "kivaned/protocol.h"

namespace kivane {

// Runs nft -f - with the script on its standard input.
// Failure text: "nft: CAUSE — OUTPUT".
Result<> runNft(const std::string& script);

// True when nft's failure text says the table does not exist.
bool isMissingTable(const std::string& text);

std::string buildKillSwitchScript(const std::string& iface, const std::string& serverIP);

Response handleEnableKillSwitch(const Request& req);
Response handleDisableKillSwitch(const Request& req);

}  // namespace kivane
