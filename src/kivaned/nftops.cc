/*
 * Manages the nftables table "inet kivane" for client requests. Handlers check each parameter
 * against a fixed vocabulary or a character rule, build an nft script as text and hand it to
 * runNft. Listing runs "nft -j list table" and parses the JSON into a snapshot of chains and
 * rules. Deleting by comment first takes that snapshot, then removes every matching rule by handle
 * in one script. An error whose text isMissingTable recognizes counts as an empty table, not a
 * failure.
 */
#include "kivaned/nftops.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/spawn.h"
#include "base/text.h"
#include "kivaned/firewall.h"
#include "kivaned/validate.h"

namespace kivane {

const NameSet nftChains{"out", "in"};
const NameSet nftChainPolicies{"accept", "drop"};
const NameSet nftVerdicts{"accept", "drop", "reject"};
const NameSet nftProtocols{"tcp", "udp"};
const NameSet nftCtStates{"new", "established", "related", "invalid", "untracked"};

bool validNftComment(std::string_view s) {
  // Allows 1 to 64 ASCII letters, digits, '.', '_' or '-', so a comment can never hold the double
  // quote, space or line feed that would end the quoted comment in a generated script.
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Inserts both words verbatim, e.g. chain "in" and policy "drop" give "table inet kivane {\n
// chain in { policy drop ; }\n}\n". Callers must check them against the fixed sets first.
std::string buildSetChainPolicyScript(std::string_view chain, std::string_view policy) {
  std::string s = "table inet kivane {\n  chain ";
  s += chain;
  s += " { policy ";
  s += policy;
  s += " ; }\n}\n";
  return s;
}

// Takes the selections by value so it sorts its own copy. Handles go in descending order and
// stable_sort keeps equal handles in input order: handles 3 (out) and 7 (in) yield the line for 7
// first. An empty list yields an empty string.
std::string buildDeleteRulesScript(std::vector<deletion> selections) {
  std::stable_sort(selections.begin(), selections.end(),
                   [](const deletion& a, const deletion& b) { return a.handle > b.handle; });
  std::string s;
  for (const deletion& d : selections) {
    s += "delete rule inet kivane ";
    s += d.chain;
    s += " handle ";
    s += std::to_string(d.handle);
    s += '\n';
  }
  return s;
}

// ---- Listing ----

namespace {

using Json = nlohmann::json;

// Records the parser's message; every other event is accepted. Lets the
// message of a failed parse be had without an exception.
class ParseErrorCatcher final : public nlohmann::json_sax<Json> {
 public:
  // Every value event returns true, so the parse runs on until the first error.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Returning false stops the parse at the first error; message stays empty when the text
    // parses.
    message = ex.what();
    return false;
  }

  std::string message;
};

// Prefixes the cause with "parse nft json: ".
Error parseError(std::string_view cause) {
  return Error::wrap("parse nft json: ", Error(std::string(cause)));
}

// Parses the text a second time only to recover the parser's message, since the first parse ran
// without exceptions.
std::string parserMessage(std::string_view text) {
  ParseErrorCatcher catcher;
  Json::sax_parse(text, &catcher);
  std::string m = std::move(catcher.message);
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!m.empty() && m[0] == '[') {
    size_t end = m.find("] ");
    // Text without "] " is kept whole.
    if (end != std::string::npos) m.erase(0, end + 2);
  }
  // Falls back when the catcher recorded nothing.
  if (m.empty()) m = "invalid JSON";
  return m;
}

// A member of an object; null counts as absent.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  // A JSON null is treated exactly like a missing key.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads a text member into `out`; absent leaves it empty.
bool readText(const Json& object, const char* key, std::string& out) {
  const Json* v = member(object, key);
  // An absent member returns true and leaves out unchanged.
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool readInt64(const Json& object, const char* key, std::int64_t& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return true;
  // Values above INT64_MAX, such as 9223372036854775808, fail instead of wrapping to a negative
  // handle.
  if (v->is_number_unsigned()) {
    auto u = v->get<Json::number_unsigned_t>();
    if (u > static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = static_cast<std::int64_t>(u);
    return true;
  }
  // Floats, texts and other kinds fail, e.g. a handle of 3.5.
  if (!v->is_number_integer()) return false;
  out = v->get<Json::number_integer_t>();
  return true;
}

}  // namespace

Result<nftTableSnapshot> parseNftListing(std::string_view text) {
  // With exceptions off, a failed parse yields a discarded value instead of throwing.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail(parseError(parserMessage(text)));
  if (!doc.is_object()) return fail(parseError("the listing is not a JSON object"));

  nftTableSnapshot snap;
  // Any listing that parses counts as present; only the missing-table path in handleNftTableInfo
  // reports false.
  snap.present = true;
  const Json* entries = member(doc, "nftables");
  // A listing without "nftables" gives an empty snapshot, not an error.
  if (entries == nullptr) return snap;
  if (!entries->is_array()) return fail(parseError("\"nftables\" is not a list"));
  for (const Json& entry : *entries) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return fail(parseError("an entry of \"nftables\" is not an object"));
    // One entry may carry both a chain and a rule; each is read independently, and entries with
    // neither are skipped.
    if (const Json* chain = member(entry, "chain")) {
      if (!chain->is_object()) return fail(parseError("\"chain\" is not an object"));
      nftChainInfo info;
      if (!readText(*chain, "name", info.name)) {
        return fail(parseError("\"name\" of a chain is not a text"));
      }
      if (!readText(*chain, "policy", info.policy)) {
        return fail(parseError("\"policy\" of a chain is not a text"));
      }
      // A chain with no name or policy is kept with empty texts.
      snap.chains.push_back(std::move(info));
    }
    if (const Json* rule = member(entry, "rule")) {
      if (!rule->is_object()) return fail(parseError("\"rule\" is not an object"));
      nftRuleEntry r;
      if (!readText(*rule, "chain", r.chain)) {
        return fail(parseError("\"chain\" of a rule is not a text"));
      }
      // A rule without a handle keeps handle 0.
      if (!readInt64(*rule, "handle", r.handle)) {
        return fail(parseError("\"handle\" of a rule is not an integer"));
      }
      if (!readText(*rule, "comment", r.comment)) {
        return fail(parseError("\"comment\" of a rule is not a text"));
      }
      snap.rules.push_back(std::move(r));
    }
  }
  return snap;
}

Result<nftTableSnapshot> listNftTable() {
  ToolRun run = runTool("nft", {"-j", "list", "table", managedTable});
  // The failure text reads "CAUSE — OUTPUT", which lets callers test it with isMissingTable.
  if (!run.status) {
    // Only the text of the run's failure is kept, not the failure itself.
    return fail(Error(run.status.error().message() + " \u2014 " + trimSpace(run.output)));
  }
  return parseNftListing(run.output);
}

// ---- Handlers ----

Response handleNftEnsureTable(const Request&) {
  if (auto r = runNft(std::string(nftEnsureTableScript)); !r) {
    return Response::failure("nftEnsureTable: " + r.error().message());
  }
  return Response::success();
}

Response handleNftSetChainPolicy(const Request& req) {
  std::string chain = req.param("chain");
  std::string policy = req.param("policy");
  // Both words are checked against the fixed sets before they reach the script, because
  // buildSetChainPolicyScript inserts them verbatim.
  if (!nftChains.contains(chain)) {
    return Response::failure("nftSetChainPolicy: chain must be 'out' or 'in'");
  }
  if (!nftChainPolicies.contains(policy)) {
    return Response::failure("nftSetChainPolicy: policy must be 'accept' or 'drop'");
  }
  if (auto r = runNft(buildSetChainPolicyScript(chain, policy)); !r) {
    return Response::failure("nftSetChainPolicy: " + r.error().message());
  }
  return Response::success();
}

Response handleNftDeleteTable(const Request&) {
  if (auto r = runNft(std::string(nftDeleteTableScript)); !r) {
    // Deleting a table that isMissingTable reports as absent succeeds, so the request can be
    // repeated.
    if (isMissingTable(r.error().message())) return Response::success();
    return Response::failure("nftDeleteTable: " + r.error().message());
  }
  return Response::success();
}

namespace {

// Splits on commas and requires every piece to be a known state: "new,established" passes, while
// "new,,established" or a trailing comma yields an empty piece and fails.
bool validCtStates(std::string_view list) {
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view piece =
        list.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!nftCtStates.contains(piece)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

Response handleNftAddRule(const Request& req) {
  std::string chain = req.param("chain");
  std::string verdict = req.param("verdict");
  std::string comment = req.param("comment");
  if (!nftChains.contains(chain)) {
    return Response::failure("nftAddRule: chain must be 'out' or 'in'");
  }
  if (!nftVerdicts.contains(verdict)) {
    return Response::failure("nftAddRule: verdict must be accept, drop or reject");
  }
  if (!validNftComment(comment)) return Response::failure("nftAddRule: invalid comment");

  // The address and port describe the far end: the source of what comes in,
  // the destination of what goes out.
  const bool in = chain == "in";
  std::vector<std::string> exprs;

  // An empty ctState adds no conntrack match.
  if (std::string ct = req.param("ctState"); !ct.empty()) {
    if (!validCtStates(ct)) return Response::failure("nftAddRule: invalid conntrack state");
    exprs.push_back("ct state " + ct);
  }
  if (std::string iface = req.param("iface"); !iface.empty()) {
    if (!validIfaceName(iface)) return Response::failure("nftAddRule: invalid interface name");
    // ifaceNot turns the comparison into "!=", and the name is written in double quotes.
    bool negate = req.paramBool("ifaceNot");
    exprs.push_back(std::string(in ? "iifname" : "oifname") + (negate ? " != " : " == ") + "\"" +
                    iface + "\"");
  }
  if (std::string addr = req.param("addr"); !addr.empty()) {
    bool literal = validAddr(addr) || validPrefix(addr);
    // Any '%' is refused regardless of what the address validators decide.
    if (!literal || addr.find('%') != std::string::npos) {
      return Response::failure("nftAddRule: addr must be a literal IP or CIDR prefix");
    }
    // A ':' picks the IPv6 family; anything else is treated as IPv4.
    bool v6 = addr.find(':') != std::string::npos;
    exprs.push_back(std::string(v6 ? "ip6" : "ip") + (in ? " saddr " : " daddr ") + addr);
  }
  // Port 0 means no port match. A negative value fails the range check, and a protocol is required
  // only when a port is given.
  if (std::int64_t port = req.paramInt("port"); port != 0) {
    if (port < 1 || port > 65535) return Response::failure("nftAddRule: port out of range");
    std::string protocol = req.param("protocol");
    if (!nftProtocols.contains(protocol)) {
      return Response::failure("nftAddRule: protocol must be tcp or udp when a port is given");
    }
    exprs.push_back(protocol + (in ? " sport " : " dport ") + std::to_string(port));
  }

  std::string script = "add rule inet kivane " + chain + " ";
  for (const std::string& e : exprs) {
    script += e;
    script += ' ';
  }
  // The comment goes inside double quotes; validNftComment has already ruled out characters that
  // could end them.
  script += verdict + " comment \"" + comment + "\"\n";

  if (auto r = runNft(script); !r) return Response::failure("nftAddRule: " + r.error().message());
  return Response::success();
}

Response handleNftDeleteRulesByComment(const Request& req) {
  std::string prefix = req.param("prefix");
  if (!validNftComment(prefix)) {
    return Response::failure("nftDeleteRulesByComment: invalid prefix");
  }
  bool exact = req.paramBool("exact");

  // Takes a fresh listing each time; a missing table means there is nothing to delete.
  auto snap = listNftTable();
  if (!snap) {
    if (isMissingTable(snap.error().message())) return Response::success();
    return Response::failure("nftDeleteRulesByComment: " + snap.error().message());
  }

  // Every chain's rules are candidates; a rule without a comment never
  // matches, since the prefix is never empty.
  std::vector<deletion> selections;
  for (const nftRuleEntry& rule : snap->rules) {
    // Exact mode compares whole comments; otherwise prefix "vpn" matches both "vpn" and "vpn-dns".
    bool match = exact ? rule.comment == prefix : rule.comment.starts_with(prefix);
    if (match) selections.push_back(deletion{rule.chain, rule.handle});
  }
  // With no matches no script runs, and the reply has no "deleted" field.
  if (selections.empty()) return Response::success();

  // One script, one transaction: all selected rules go, or none.
  const auto count = static_cast<std::int64_t>(selections.size());
  if (auto r = runNft(buildDeleteRulesScript(std::move(selections))); !r) {
    return Response::failure("nftDeleteRulesByComment: " + r.error().message());
  }
  return Response::success(json::Object{{"deleted", json::Value(count)}});
}

Response handleNftTableInfo(const Request&) {
  auto snap = listNftTable();
  if (!snap) {
    // A missing table is reported as a successful answer with present false and two empty lists.
    if (isMissingTable(snap.error().message())) {
      return Response::success(json::Object{
          {"present", json::Value(false)}, {"chains", json::Array{}}, {"rules", json::Array{}}});
    }
    return Response::failure("nftTableInfo: " + snap.error().message());
  }
  json::Array chains;
  chains.reserve(snap->chains.size());
  for (const nftChainInfo& c : snap->chains) {
    chains.emplace_back(
        json::Object{{"name", json::Value(c.name)}, {"policy", json::Value(c.policy)}});
  }
  json::Array rules;
  rules.reserve(snap->rules.size());
  // Rules are reported in listing order, with handle 0 and empty texts for missing members.
  for (const nftRuleEntry& r : snap->rules) {
    rules.emplace_back(json::Object{{"chain", json::Value(r.chain)},
                                    {"handle", json::Value(r.handle)},
                                    {"comment", json::Value(r.comment)}});
  }
  return Response::success(json::Object{{"present", json::Value(snap->present)},
                                        {"chains", std::move(chains)},
                                        {"rules", std::move(rules)}});
}

}  // namespace kivane
