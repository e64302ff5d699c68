// The managed nftables table: chains, policies, rules, listing, removal.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kivaned/protocol.h"

namespace kivane {

inline constexpr const char* managedTable = "inet kivane";

using NameSet = std::set<std::string, std::less<>>;

// Fixed vocabularies; built before main and only read afterwards.
extern const NameSet nftChains;         // "out", "in"
extern const NameSet nftChainPolicies;  // "accept", "drop"
extern const NameSet nftVerdicts;       // "accept", "drop", "reject"
extern const NameSet nftProtocols;      // "tcp", "udp"
extern const NameSet nftCtStates;       // "new", "established", "related", "invalid", "untracked"

// Comments name the client's rules; matched by validNftComment.
inline constexpr std::string_view nftCommentPattern = "^[a-zA-Z0-9._-]{1,64}$";

// Creates the table with chains out and in, both at policy accept.
inline constexpr std::string_view nftEnsureTableScript =
    "\n"
    "table inet kivane {\n"
    "  chain out {\n"
    "    type filter hook output priority 0 ; policy accept ;\n"
    "  }\n"
    "  chain in {\n"
    "    type filter hook input priority 0 ; policy accept ;\n"
    "  }\n"
    "}\n";
inline constexpr std::string_view nftDeleteTableScript = "delete table inet kivane\n";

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
// One rule selected for removal.
struct deletion {
  std::string chain;
  std::int64_t handle = 0;
};

// True when the whole text matches nftCommentPattern.
bool validNftComment(std::string_view s);

std::string buildSetChainPolicyScript(std::string_view chain, std::string_view policy);
// One "delete rule" line per selection, largest handle first, each ended by a line feed.
std::string buildDeleteRulesScript(std::vector<deletion> selections);

// Parses nft's JSON listing of the table. Errors read "parse nft json: ...".
Result<nftTableSnapshot> parseNftListing(std::string_view json);
// Runs nft -j list table "inet kivane". Errors read "CAUSE — OUTPUT" or
// "parse nft json: ...".
Result<nftTableSnapshot> listNftTable();

Response handleNftEnsureTable(const Request& req);
Response handleNftSetChainPolicy(const Request& req);
Response handleNftDeleteTable(const Request& req);
Response handleNftAddRule(const Request& req);
Response handleNftDeleteRulesByComment(const Request& req);
Response handleNftTableInfo(const Request& req);

}  // namespace kivane
