// The managed nftables table: chains, policies, rules, listing, removal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "kivaned/protocol.h"

namespace kivane {

inline constexpr const char* managedTable = "inet kivane";

struct nftChainInfo {
  std::string name;
  std::string policy;
};
struct nftRuleEntry {
  std::string chain;
  std::int64_t handle = 0;
  std::string comment;
};
struct nftTableSnapshot {
  bool present = false;
  std::vector<nftChainInfo> chains;
  std::vector<nftRuleEntry> rules;
};

bool validNftComment(std::string_view s);
// Parses nft's JSON listing of the table.
Result<nftTableSnapshot> parseNftListing(std::string_view json);
Result<nftTableSnapshot> listNftTable();

Response handleNftEnsureTable(const Request& req);
Response handleNftSetChainPolicy(const Request& req);
Response handleNftDeleteTable(const Request& req);
Response handleNftAddRule(const Request& req);
Response handleNftDeleteRulesByComment(const Request& req);
Response handleNftTableInfo(const Request& req);

}  // namespace kivane
