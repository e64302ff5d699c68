// The managed table: scripts, checks, the JSON listing and removal by comment.
#include "kivaned/nftops.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/spawn.h"
#include "kivaned/protocol.h"

namespace kivane {
namespace {

// Records every tool run and answers from a queue (success with no output when empty).
class Recorder final : public ToolRunner {
 public:
  // One recorded invocation. `input` stays `std::nullopt` when the caller passed no input pointer,
  // which lets tests tell a script fed on standard input apart from an argument-only run such as
  // the listing.
  struct Call {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  // Records the call before taking a reply, so a queued failure still leaves a trace in `calls`.
  // Replies are consumed first in, first out, so a test that queues a listing and then a removal
  // result gets them in the order the handler runs nft.
  ToolRun run(const std::string& name, const std::vector<std::string>& args,
              const std::string* input) override {
    // The input is copied into the record because the pointer is only valid for the duration of
    // this call.
    calls.push_back({name, args, input ? std::optional<std::string>(*input) : std::nullopt});
    // The first slot holds the failure, left empty here. An unqueued run therefore reads as
    // success with no output, which is what the "ok, nothing printed" script runs expect.
    if (replies.empty()) return ToolRun{{}, ""};
    ToolRun r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  // None of the operations tested here should use a silent run, so any call is flagged as a test
  // failure and reported back as unsuccessful.
  bool runSilently(const std::string& name, const std::vector<std::string>&) override {
    ADD_FAILURE() << "unexpected silent run of " << name;
    return false;
  }
  // Queues a successful reply whose output text is what the handler will read, for example the
  // JSON listing.
  void succeedNext(std::string output) { replies.push_back(ToolRun{{}, std::move(output)}); }
  // Queues a failure made from a cause plus the tool's output. The expected errors below show
  // handlers joining the two as "cause — output" with the final newline dropped.
  void failNext(std::string cause, std::string output) {
    replies.push_back(ToolRun{fail(std::move(cause)), std::move(output)});
  }

  // Public so that tests can inspect the calls and clear them between table-driven cases.
  std::vector<Call> calls;
  // Leftover replies are not cleared between cases, so each case queues only what it will consume.
  std::deque<ToolRun> replies;
};

// Builds request text by splicing in the method name and raw JSON params, defaulting to "null".
// This allows params that are not objects (null, a number inside) to reach the handlers. The
// method name is inserted unescaped, so it must not contain quotes.
Request request(std::string_view method, std::string_view params = "null") {
  std::string text =
      R"({"method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}";
  auto r = decodeRequest(text);
  // A request that does not decode fails the test, and an empty Request is returned so the test
  // can carry on and report further mismatches.
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : Request{};
}

// Serializes response data for exact string comparison. The expected texts throughout list object
// members in alphabetical key order (chains, present, rules).
std::string dataJson(const Response& r) {
  return json::write(json::Value(r.data));
}

// Scripts are passed to nft on standard input through "-f -", so every script-running handler is
// expected to use exactly these two arguments.
const std::vector<std::string> kNftScript{"-f", "-"};
// The listing is a plain argument run with "-j" for JSON output, naming the managed table as a
// single argument that contains a space.
const std::vector<std::string> kNftList{"-j", "list", "table", "inet kivane"};

// Fixture for the handlers that run nft. It routes all tool runs to a fresh recorder for each
// test.
class NftOpsTest : public ::testing::Test {
 protected:
  // Installs the recorder as the process-wide runner before each test body runs.
  void SetUp() override { setToolRunner(&rec); }
  // Resets the runner to nullptr so no later test reaches this fixture's recorder after it is
  // destroyed.
  void TearDown() override { setToolRunner(nullptr); }
  Recorder rec;
};

// A listing as nft 1.0.6 prints it: managed chains, the kill switch chain, a
// chain without a policy, and rules with and without comments.
constexpr const char* kListing = R"({"nftables": [
 {"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}},
 {"table": {"family": "inet", "name": "kivane", "handle": 1}},
 {"chain": {"family": "inet", "table": "kivane", "name": "out", "handle": 1, "type": "filter", "hook": "output", "prio": 0, "policy": "accept"}},
 {"chain": {"family": "inet", "table": "kivane", "name": "in", "handle": 2, "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}},
 {"chain": {"family": "inet", "table": "kivane", "name": "output", "handle": 3, "type": "filter", "hook": "output", "prio": 0, "policy": "accept"}},
 {"chain": {"family": "inet", "table": "kivane", "name": "plain", "handle": 9}},
 {"rule": {"family": "inet", "table": "kivane", "chain": "out", "handle": 8, "comment": "web", "expr": [{"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": ["established", "related"]}}, {"accept": null}]}},
 {"rule": {"family": "inet", "table": "kivane", "chain": "output", "handle": 4, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "wg0"}}, {"accept": null}]}},
 {"rule": {"family": "inet", "table": "kivane", "chain": "in", "handle": 12, "comment": "web-dns", "expr": [{"drop": null}]}}
]}
)";

// ---- Fixed texts and sets ----

TEST(NftTexts, EnsureTableScript) {
  // The size is checked next to the full text so that a whitespace-only difference, including the
  // leading newline, shows up as a plain length mismatch.
  EXPECT_EQ(nftEnsureTableScript.size(), 171u);
  EXPECT_EQ(nftEnsureTableScript,
            "\ntable inet kivane {\n"
            "  chain out {\n"
            "    type filter hook output priority 0 ; policy accept ;\n"
            "  }\n"
            "  chain in {\n"
            "    type filter hook input priority 0 ; policy accept ;\n"
            "  }\n"
            "}\n");
  // Deleting the whole table is one fixed line, run as a script like the others.
  EXPECT_EQ(nftDeleteTableScript, "delete table inet kivane\n");
  // The family and table name appear together as one text, matching the fourth listing argument.
  EXPECT_STREQ(managedTable, "inet kivane");
}

// The accepted sets are exact and lower case, and the validation tests rely on them. For example
// "OUT", "DROP" and "TCP" are all refused.
TEST(NftTexts, FixedSets) {
  EXPECT_EQ(nftChains, (NameSet{"out", "in"}));
  EXPECT_EQ(nftChainPolicies, (NameSet{"accept", "drop"}));
  EXPECT_EQ(nftVerdicts, (NameSet{"accept", "drop", "reject"}));
  EXPECT_EQ(nftProtocols, (NameSet{"tcp", "udp"}));
  EXPECT_EQ(nftCtStates, (NameSet{"new", "established", "related", "invalid", "untracked"}));
}

// Comment rule, by case: 1 to 64 characters drawn from letters, digits, dot, underscore and
// hyphen. So 64 x's pass and 65 fail; empty, space, quote, a newline at either end, a non-ASCII
// byte, an embedded NUL, slash and plus are all refused.
TEST(NftComment, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The NUL case uses the three-argument string constructor so that the NUL and the trailing "b"
  // are kept rather than cutting the text at "a".
  const Case cases[] = {
      {"web", true},
      {"a", true},
      {"A.b_c-9", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"a b", false},
      {"a\"b", false},
      {"web\n", false},
      {"\nweb", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {"a/b", false},
      {"a+b", false},
  };
  // The text is streamed on failure so the offending case is named.
  for (const Case& c : cases) EXPECT_EQ(validNftComment(c.text), c.valid) << c.text;
}

// Differential check against a regular-expression engine running the pattern itself.
TEST(NftComment, AgreesWithThePattern) {
  // `std::regex_match` must match the whole string, so the exported pattern is compared as a
  // full-text test against `validNftComment`.
  const std::regex pattern{std::string(nftCommentPattern)};
  // The fixed seed 7 makes the 3000 generated strings the same on every run, so a failure can be
  // reproduced.
  std::mt19937 gen(7);
  // Indices 0 to 6 ("aZ09._-") are the allowed characters. The rest are refused: space, quote,
  // newline, slash, DEL, and a lone "\xc3" lead byte.
  const std::string alphabet = "aZ09._- \"\n/\x7f\xc3";
  for (int i = 0; i < 3000; i++) {
    // Lengths 0 to 70 cover empty text and both sides of the 64-character limit.
    size_t len = std::uniform_int_distribution<size_t>(0, 70)(gen);
    std::string s;
    for (size_t j = 0; j < len; j++) {
      // Mostly allowed characters, so that long valid texts come up too.
      bool allowed = std::uniform_int_distribution<int>(0, 40)(gen) != 0;
      // About one pick in 41 draws from the whole alphabet, which can still land on an allowed
      // index. For example, 64 allowed picks should validate, while 65 must be refused by both
      // sides.
      size_t k = std::uniform_int_distribution<size_t>(0, allowed ? 6 : alphabet.size() - 1)(gen);
      s += alphabet[k];
    }
    // ASSERT stops at the first disagreement and prints the string in quotes, so leading or
    // trailing spaces and newlines stay visible.
    ASSERT_EQ(validNftComment(s), std::regex_match(s, pattern)) << '"' << s << '"';
  }
}

// ---- nftEnsureTable, nftSetChainPolicy, nftDeleteTable ----

TEST_F(NftOpsTest, EnsureTableRunsTheFixedScript) {
  // The unrelated "chain" member is passed to show that ensuring the table reads no parameters and
  // still runs the fixed script.
  Response r = handleNftEnsureTable(request("nftEnsureTable", R"({"chain":"x"})"));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.data.empty());
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].name, "nft");
  EXPECT_EQ(rec.calls[0].args, kNftScript);
  // The script goes in as standard input, byte for byte the exported text.
  EXPECT_EQ(*rec.calls[0].input, nftEnsureTableScript);
}

// Unlike table deletion, creation has no tolerated failure. Even the missing-file wording is
// reported as an error.
TEST_F(NftOpsTest, EnsureTableToleratesNothing) {
  rec.failNext("exit status 1", "Error: No such file or directory\n");
  Response r = handleNftEnsureTable(request("nftEnsureTable"));
  EXPECT_FALSE(r.ok);
  // Error format: method name, "nft: ", the cause, an em dash, then the output with its trailing
  // newline removed.
  EXPECT_EQ(r.error, "nftEnsureTable: nft: exit status 1 \u2014 Error: No such file or directory");
}

// Table of parameters, expected error and expected script. The chain is checked before the policy,
// so `{"policy":"bogus"}` reports the chain. Both checks are exact and case sensitive: " out" and
// "OUT" fail, and a number fails.
TEST_F(NftOpsTest, SetChainPolicy) {
  struct Case {
    const char* params;
    const char* error;  // empty: accepted
    const char* script;
  };
  const Case cases[] = {
      {R"({"chain":"out","policy":"drop"})", "",
       "table inet kivane {\n  chain out { policy drop ; }\n}\n"},
      {R"({"policy":"accept","chain":"in"})", "",
       "table inet kivane {\n  chain in { policy accept ; }\n}\n"},
      {R"({"chain":"OUT","policy":"drop"})", "nftSetChainPolicy: chain must be 'out' or 'in'", ""},
      {R"({"chain":"output","policy":"drop"})", "nftSetChainPolicy: chain must be 'out' or 'in'",
       ""},
      {R"({"chain":"forward","policy":"drop"})", "nftSetChainPolicy: chain must be 'out' or 'in'",
       ""},
      {R"({"chain":" out","policy":"drop"})", "nftSetChainPolicy: chain must be 'out' or 'in'", ""},
      {R"({"chain":1,"policy":"drop"})", "nftSetChainPolicy: chain must be 'out' or 'in'", ""},
      {R"({"policy":"bogus"})", "nftSetChainPolicy: chain must be 'out' or 'in'", ""},
      {"null", "nftSetChainPolicy: chain must be 'out' or 'in'", ""},
      {R"({"chain":"out","policy":"reject"})",
       "nftSetChainPolicy: policy must be 'accept' or 'drop'", ""},
      {R"({"chain":"in","policy":"DROP"})", "nftSetChainPolicy: policy must be 'accept' or 'drop'",
       ""},
      {R"({"chain":"in"})", "nftSetChainPolicy: policy must be 'accept' or 'drop'", ""},
  };
  // Each case starts with an empty call list, so the emptiness check below only sees that case's
  // runs.
  for (const Case& c : cases) {
    rec.calls.clear();
    Response r = handleNftSetChainPolicy(request("nftSetChainPolicy", c.params));
    EXPECT_EQ(r.error, c.error) << c.params;
    // A response is ok exactly when its expected error is empty.
    EXPECT_EQ(r.ok, *c.error == '\0') << c.params;
    if (*c.error != '\0') {
      // A rejected request must never reach nft.
      EXPECT_TRUE(rec.calls.empty()) << c.params;
      continue;
    }
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].args, kNftScript);
    // An accepted request edits only the named chain's policy inside a table block. Other chain
    // settings are not restated.
    EXPECT_EQ(*rec.calls[0].input, c.script);
  }
}

TEST_F(NftOpsTest, SetChainPolicyReportsNft) {
  rec.failNext("exit status 1", "Error: No such file or directory\n");
  Response r =
      handleNftSetChainPolicy(request("nftSetChainPolicy", R"({"chain":"out","policy":"drop"})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "nftSetChainPolicy: nft: exit status 1 \u2014 Error: No such file or directory");
}

// Deletion succeeds when the table is already gone. Both the "No such file or directory" wording
// and "no such table" count as success, while "Operation not permitted" is reported.
TEST_F(NftOpsTest, DeleteTable) {
  struct Case {
    bool fails;
    const char* output;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {false, "", true, ""},
      {true, "Error: Could not process rule: No such file or directory\n", true, ""},
      {true, "Error: no such table", true, ""},
      {true, "Error: Operation not permitted", false,
       "nftDeleteTable: nft: exit status 1 \u2014 Error: Operation not permitted"},
  };
  for (const Case& c : cases) {
    rec.calls.clear();
    // The first case queues nothing, so the recorder's default success applies.
    if (c.fails) rec.failNext("exit status 1", c.output);
    Response r = handleNftDeleteTable(request("nftDeleteTable"));
    EXPECT_EQ(r.ok, c.ok) << c.output;
    EXPECT_EQ(r.error, c.error) << c.output;
    // nft runs exactly once whether or not it fails; there is no retry and no prior listing.
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].args, kNftScript);
    EXPECT_EQ(*rec.calls[0].input, "delete table inet kivane\n");
  }
}

// ---- nftAddRule ----

TEST_F(NftOpsTest, AddRuleScripts) {
  // Table of params and the single script line expected on standard input.
  struct Case {
    const char* params;
    const char* script;
  };
  // Conditions always come in the order ct state, interface, address, port, then verdict and
  // quoted comment. The in chain uses iifname, saddr and sport; the out chain uses oifname, daddr
  // and dport. IPv4 addresses give "ip" and IPv6 addresses give "ip6", including the ::ffff:
  // mapped form.
  const Case cases[] = {
      {R"({"chain":"out","verdict":"accept","comment":"web"})",
       "add rule inet kivane out accept comment \"web\"\n"},
      // Every condition, chain in: source side, in a fixed order whatever the parameters' order.
      {R"({"protocol":"udp","port":53,"addr":"10.8.0.0/24","ifaceNot":true,"iface":"wg0",
           "ctState":"new","comment":"dns-1","verdict":"drop","chain":"in"})",
       "add rule inet kivane in ct state new iifname != \"wg0\" ip saddr 10.8.0.0/24 udp sport 53 "
       "drop comment \"dns-1\"\n"},
      {R"({"chain":"out","verdict":"reject","comment":"x","ctState":"established,related",
           "iface":"eth0","addr":"2001:db8::1","port":443,"protocol":"tcp"})",
       "add rule inet kivane out ct state established,related oifname == \"eth0\" "
       "ip6 daddr 2001:db8::1 tcp dport 443 reject comment \"x\"\n"},
      {R"({"chain":"out","verdict":"accept","comment":"c","addr":"10.0.0.0/8"})",
       "add rule inet kivane out ip daddr 10.0.0.0/8 accept comment \"c\"\n"},
      {R"({"chain":"in","verdict":"accept","comment":"c","addr":"::ffff:10.0.0.1"})",
       "add rule inet kivane in ip6 saddr ::ffff:10.0.0.1 accept comment \"c\"\n"},
      {R"({"chain":"out","verdict":"accept","comment":"c","addr":"2001:db8::/32"})",
       "add rule inet kivane out ip6 daddr 2001:db8::/32 accept comment \"c\"\n"},
      // ifaceNot alone adds nothing; the text "true" counts as false.
      {R"({"chain":"out","verdict":"accept","comment":"c","ifaceNot":true})",
       "add rule inet kivane out accept comment \"c\"\n"},
      {R"({"chain":"out","verdict":"accept","comment":"c","iface":"wg0","ifaceNot":"true"})",
       "add rule inet kivane out oifname == \"wg0\" accept comment \"c\"\n"},
      // Port 0, a port sent as text, or no port: no port test, the protocol is not read.
      {R"({"chain":"out","verdict":"accept","comment":"c","port":0,"protocol":"icmp"})",
       "add rule inet kivane out accept comment \"c\"\n"},
      {R"({"chain":"out","verdict":"accept","comment":"c","port":"80","protocol":"icmp"})",
       "add rule inet kivane out accept comment \"c\"\n"},
      {R"({"chain":"out","verdict":"accept","comment":"c","protocol":"bogus"})",
       "add rule inet kivane out accept comment \"c\"\n"},
      {R"({"chain":"out","verdict":"accept","comment":"c","port":80.9,"protocol":"tcp"})",
       "add rule inet kivane out tcp dport 80 accept comment \"c\"\n"},
      {R"({"chain":"out","verdict":"accept","comment":"c","port":0.5,"protocol":"bogus"})",
       "add rule inet kivane out accept comment \"c\"\n"},
      {R"({"chain":"out","verdict":"accept","comment":"c","port":65535,"protocol":"udp"})",
       "add rule inet kivane out udp dport 65535 accept comment \"c\"\n"},
      {R"({"chain":"out","verdict":"accept","comment":"c","port":1,"protocol":"udp"})",
       "add rule inet kivane out udp dport 1 accept comment \"c\"\n"},
      {R"({"chain":"out","verdict":"accept","comment":"c","ctState":"","iface":"","addr":""})",
       "add rule inet kivane out accept comment \"c\"\n"},
      {R"({"chain":"in","verdict":"accept","comment":"c","ctState":"untracked,invalid,new"})",
       "add rule inet kivane in ct state untracked,invalid,new accept comment \"c\"\n"},
  };
  // For every accepted case the handler returns ok with no data and runs nft once.
  for (const Case& c : cases) {
    rec.calls.clear();
    Response r = handleNftAddRule(request("nftAddRule", c.params));
    EXPECT_TRUE(r.ok) << c.params << ": " << r.error;
    EXPECT_TRUE(r.data.empty());
    ASSERT_EQ(rec.calls.size(), 1u) << c.params;
    EXPECT_EQ(rec.calls[0].name, "nft");
    EXPECT_EQ(rec.calls[0].args, kNftScript);
    EXPECT_EQ(*rec.calls[0].input, c.script) << c.params;
  }
}

// The order of checks follows from the cases: chain, verdict, comment, ct state, interface,
// address, port range, then protocol. The first failing check alone is reported.
TEST_F(NftOpsTest, AddRuleValidation) {
  // One character over the 64-character comment limit.
  const std::string c65(65, 'c');
  struct Case {
    std::string params;
    const char* error;
  };
  // Each ctState case shows the list must be comma-separated known states with no empty item and
  // no space. For ports, 65536, -1 and 1e19 are out of range, and a valid port with a missing or
  // unknown protocol is refused.
  const Case cases[] = {
      // Everything wrong: the chain is named; then the verdict, then the comment.
      {R"({"chain":"output","verdict":"allow","comment":"a b","ctState":"NEW","iface":"0","addr":"x","port":-1})",
       "nftAddRule: chain must be 'out' or 'in'"},
      {R"({"verdict":"accept","comment":"c"})", "nftAddRule: chain must be 'out' or 'in'"},
      {R"({"chain":"OUT","verdict":"accept","comment":"c"})",
       "nftAddRule: chain must be 'out' or 'in'"},
      {"null", "nftAddRule: chain must be 'out' or 'in'"},
      {R"({"chain":"out","verdict":"allow","comment":"a b","ctState":"NEW","iface":"0","addr":"x","port":-1})",
       "nftAddRule: verdict must be accept, drop or reject"},
      {R"({"chain":"out","verdict":"ACCEPT","comment":"c"})",
       "nftAddRule: verdict must be accept, drop or reject"},
      {R"({"chain":"out","verdict":"accept"})", "nftAddRule: invalid comment"},
      {R"({"chain":"out","verdict":"accept","comment":""})", "nftAddRule: invalid comment"},
      {R"({"chain":"out","verdict":"accept","comment":")" + c65 + R"("})",
       "nftAddRule: invalid comment"},
      {R"({"chain":"out","verdict":"accept","comment":"a b"})", "nftAddRule: invalid comment"},
      {R"({"chain":"out","verdict":"accept","comment":"a\"b"})", "nftAddRule: invalid comment"},
      {R"({"chain":"out","verdict":"accept","comment":"web\n"})", "nftAddRule: invalid comment"},
      {R"({"chain":"out","verdict":"accept","comment":"c","ctState":"new,,established"})",
       "nftAddRule: invalid conntrack state"},
      {R"({"chain":"out","verdict":"accept","comment":"c","ctState":"new,"})",
       "nftAddRule: invalid conntrack state"},
      {R"({"chain":"out","verdict":"accept","comment":"c","ctState":",new"})",
       "nftAddRule: invalid conntrack state"},
      {R"({"chain":"out","verdict":"accept","comment":"c","ctState":"NEW"})",
       "nftAddRule: invalid conntrack state"},
      {R"({"chain":"out","verdict":"accept","comment":"c","ctState":"new, established"})",
       "nftAddRule: invalid conntrack state"},
      {R"({"chain":"out","verdict":"accept","comment":"c","ctState":","})",
       "nftAddRule: invalid conntrack state"},
      {R"({"chain":"out","verdict":"accept","comment":"c","iface":"0wg","addr":"x"})",
       "nftAddRule: invalid interface name"},
      {R"({"chain":"out","verdict":"accept","comment":"c","iface":"wg\""})",
       "nftAddRule: invalid interface name"},
      {R"({"chain":"out","verdict":"accept","comment":"c","addr":"example.com"})",
       "nftAddRule: addr must be a literal IP or CIDR prefix"},
      {R"({"chain":"out","verdict":"accept","comment":"c","addr":"fe80::1%eth0"})",
       "nftAddRule: addr must be a literal IP or CIDR prefix"},
      {R"({"chain":"out","verdict":"accept","comment":"c","addr":"fe80::1%eth0/64"})",
       "nftAddRule: addr must be a literal IP or CIDR prefix"},
      {R"({"chain":"out","verdict":"accept","comment":"c","addr":"10.0.0.0/33"})",
       "nftAddRule: addr must be a literal IP or CIDR prefix"},
      {R"({"chain":"out","verdict":"accept","comment":"c","addr":"10.0.0.1 accept"})",
       "nftAddRule: addr must be a literal IP or CIDR prefix"},
      {R"({"chain":"out","verdict":"accept","comment":"c","port":65536,"protocol":"tcp"})",
       "nftAddRule: port out of range"},
      {R"({"chain":"out","verdict":"accept","comment":"c","port":-1,"protocol":"tcp"})",
       "nftAddRule: port out of range"},
      {R"({"chain":"out","verdict":"accept","comment":"c","port":1e19,"protocol":"tcp"})",
       "nftAddRule: port out of range"},
      {R"({"chain":"out","verdict":"accept","comment":"c","port":80})",
       "nftAddRule: protocol must be tcp or udp when a port is given"},
      {R"({"chain":"out","verdict":"accept","comment":"c","port":80,"protocol":"TCP"})",
       "nftAddRule: protocol must be tcp or udp when a port is given"},
      {R"({"chain":"out","verdict":"accept","comment":"c","port":80,"protocol":"icmp"})",
       "nftAddRule: protocol must be tcp or udp when a port is given"},
  };
  // Every case must fail with the exact message and without nft having run.
  for (const Case& c : cases) {
    rec.calls.clear();
    Response r = handleNftAddRule(request("nftAddRule", c.params));
    EXPECT_FALSE(r.ok) << c.params;
    EXPECT_EQ(r.error, c.error) << c.params;
    EXPECT_TRUE(rec.calls.empty()) << c.params << ": nft ran before every check passed";
  }
}

// A multi-line nft output is kept whole in the error; only the final newline is dropped.
TEST_F(NftOpsTest, AddRuleReportsNft) {
  rec.failNext("exit status 1", "Error: No such file or directory\nadd rule inet kivane out\n");
  Response r = handleNftAddRule(
      request("nftAddRule", R"({"chain":"out","verdict":"accept","comment":"c"})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "nftAddRule: nft: exit status 1 \u2014 Error: No such file or directory\nadd rule inet "
            "kivane out");
}

// ---- The listing ----

TEST(NftListing, ReadsChainsAndRulesInOrder) {
  // The parser returns a value or an error with a message. Chains and rules come out in listing
  // order, including chains not managed here (output, plain). A chain without a policy gets an
  // empty policy.
  auto snap = parseNftListing(kListing);
  ASSERT_TRUE(snap) << snap.error().message();
  // A listing that parses marks the table as present.
  EXPECT_TRUE(snap->present);
  ASSERT_EQ(snap->chains.size(), 4u);
  const std::pair<const char*, const char*> chains[] = {
      {"out", "accept"}, {"in", "drop"}, {"output", "accept"}, {"plain", ""}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(snap->chains[i].name, chains[i].first);
    EXPECT_EQ(snap->chains[i].policy, chains[i].second);
  }
  ASSERT_EQ(snap->rules.size(), 3u);
  EXPECT_EQ(snap->rules[0].chain, "out");
  EXPECT_EQ(snap->rules[0].handle, 8);
  EXPECT_EQ(snap->rules[0].comment, "web");
  EXPECT_EQ(snap->rules[1].chain, "output");
  EXPECT_EQ(snap->rules[1].handle, 4);
  EXPECT_EQ(snap->rules[1].comment, "");
  EXPECT_EQ(snap->rules[2].chain, "in");
  EXPECT_EQ(snap->rules[2].handle, 12);
  EXPECT_EQ(snap->rules[2].comment, "web-dns");
}

// A missing or null "nftables" array reads as empty but valid, and entries other than chain or
// rule are ignored. A rule handle must be an integer that fits in 64 signed bits:
// 9223372036854775807 passes, one more fails. 1e3 is refused although its value is whole. Trailing
// or leading text and invalid UTF-8 are refused.
TEST(NftListing, Shapes) {
  struct Case {
    const char* text;
    bool ok;
    size_t chains;
    size_t rules;
  };
  const Case cases[] = {
      {R"({"nftables":[]})", true, 0, 0},
      {R"({})", true, 0, 0},
      {R"({"nftables":null})", true, 0, 0},
      {R"({"other":[1,2],"nftables":[{"metainfo":{}},{"table":{"name":"kivane"}}]})", true, 0, 0},
      // An entry with both members counts for both.
      {R"({"nftables":[{"chain":{"name":"a"},"rule":{"chain":"a","handle":3}}]})", true, 1, 1},
      {R"({"nftables":[{"chain":{}},{"rule":{}},null,{"chain":null}]})", true, 1, 1},
      {R"({"nftables":[{"rule":{"handle":9223372036854775807}}]})", true, 0, 1},
      {R"({"nftables":[{"rule":{"handle":-3}}]})", true, 0, 1},
      {"  {\"nftables\":[]}\n", true, 0, 0},
      // Not the shape that is read.
      {R"([])", false, 0, 0},
      {"null", false, 0, 0},
      {R"({"nftables":{}})", false, 0, 0},
      {R"({"nftables":[1]})", false, 0, 0},
      {R"({"nftables":[{"chain":"out"}]})", false, 0, 0},
      {R"({"nftables":[{"chain":{"name":5}}]})", false, 0, 0},
      {R"({"nftables":[{"chain":{"name":"a","policy":true}}]})", false, 0, 0},
      {R"({"nftables":[{"rule":[]}]})", false, 0, 0},
      {R"({"nftables":[{"rule":{"chain":1}}]})", false, 0, 0},
      {R"({"nftables":[{"rule":{"comment":["x"]}}]})", false, 0, 0},
      {R"({"nftables":[{"rule":{"handle":"5"}}]})", false, 0, 0},
      {R"({"nftables":[{"rule":{"handle":5.5}}]})", false, 0, 0},
      {R"({"nftables":[{"rule":{"handle":1e3}}]})", false, 0, 0},
      {R"({"nftables":[{"rule":{"handle":9223372036854775808}}]})", false, 0, 0},
      {R"({"nftables":[{"rule":{"handle":-9223372036854775809}}]})", false, 0, 0},
      {R"({"nftables":[{"rule":{"handle":true}}]})", false, 0, 0},
      // Not one JSON document: empty, cut short, or with nft's warnings beside it.
      {"", false, 0, 0},
      {R"({"nftables":[)", false, 0, 0},
      {"{\"nftables\":[]}\nWarning: something", false, 0, 0},
      {"Warning: something\n{\"nftables\":[]}", false, 0, 0},
      {"{\"nftables\":[]}{}", false, 0, 0},
      {"{\"nftables\":[{\"rule\":{\"comment\":\"\xff\"}}]}", false, 0, 0},
  };
  // `ASSERT_EQ` on success-versus-failure stops the test before dereferencing a wrong result.
  for (const Case& c : cases) {
    auto snap = parseNftListing(c.text);
    ASSERT_EQ(snap.has_value(), c.ok) << c.text;
    if (!c.ok) {
      // Parse failures carry the "parse nft json: " prefix, an attached cause, and some detail
      // after the prefix.
      EXPECT_TRUE(snap.error().message().starts_with("parse nft json: ")) << snap.error().message();
      EXPECT_NE(snap.error().cause(), nullptr);
      EXPECT_GT(snap.error().message().size(), std::string("parse nft json: ").size());
      continue;
    }
    EXPECT_EQ(snap->chains.size(), c.chains) << c.text;
    EXPECT_EQ(snap->rules.size(), c.rules) << c.text;
  }
}

TEST(NftListing, NamesTheFault) {
  auto snap = parseNftListing(R"({"nftables":[{"rule":{"chain":"out","handle":"7"}}]})");
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "parse nft json: \"handle\" of a rule is not an integer");
  auto bad = parseNftListing("Error: oops");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse nft json: parse error at line 1, column 1"))
      << bad.error().message();
}

// 100000 nested brackets inside a rule's expressions. Either answer is accepted, but a successful
// parse must still find the one rule.
TEST(NftListing, DeepNestingIsRefusedOrReadWithoutHarm) {
  std::string deep = R"({"nftables":[{"rule":{"expr":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}}]}";
  auto snap = parseNftListing(deep);
  // The expressions are not read; all that matters is a sound answer.
  if (snap) {
    EXPECT_EQ(snap->rules.size(), 1u);
  }
  // Unclosed nesting can never be a whole document, so it must be refused.
  auto cut = parseNftListing(std::string(100000, '['));
  EXPECT_FALSE(cut);
}

// Listing runs nft once with the four JSON-list arguments and no standard input.
TEST_F(NftOpsTest, ListRunsNftWithFourArguments) {
  rec.succeedNext(kListing);
  auto snap = listNftTable();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->chains.size(), 4u);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].name, "nft");
  EXPECT_EQ(rec.calls[0].args, kNftList);
  EXPECT_FALSE(rec.calls[0].input.has_value());
}

// A failed run becomes the message "cause — output" with no attached cause. This differs from
// parse failures, which carry one.
TEST_F(NftOpsTest, ListFailureKeepsTheTextOnly) {
  rec.failNext("exit status 1",
               "Error: No such file or directory\nlist table inet kivane\n   ^^\n");
  auto snap = listNftTable();
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(),
            "exit status 1 \u2014 Error: No such file or directory\nlist table inet kivane\n   ^^");
  // The null cause is what separates a run failure from a parse failure for callers.
  EXPECT_EQ(snap.error().cause(), nullptr);
}

// ---- nftTableInfo ----

TEST_F(NftOpsTest, TableInfoReportsTheListing) {
  // Parameters are ignored. The listing is reported as chains with name and policy, rules with
  // chain, comment and handle, and present set to true.
  rec.succeedNext(kListing);
  Response r = handleNftTableInfo(request("nftTableInfo", R"({"x":1})"));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(
      dataJson(r),
      R"({"chains":[{"name":"out","policy":"accept"},{"name":"in","policy":"drop"},)"
      R"({"name":"output","policy":"accept"},{"name":"plain","policy":""}],"present":true,)"
      R"("rules":[{"chain":"out","comment":"web","handle":8},)"
      R"({"chain":"output","comment":"","handle":4},{"chain":"in","comment":"web-dns","handle":12}]})");
}

// A table with no chains or rules still yields empty arrays rather than absent members.
TEST_F(NftOpsTest, TableInfoEmptyListsAreLists) {
  rec.succeedNext(R"({"nftables":[{"metainfo":{}},{"table":{}}]})");
  Response r = handleNftTableInfo(request("nftTableInfo"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(dataJson(r), R"({"chains":[],"present":true,"rules":[]})");
}

// A missing table, in either wording, reports present false with empty lists. Other run failures
// and parse failures are errors prefixed "nftTableInfo: " with no extra "nft: ", unlike the script
// handlers.
TEST_F(NftOpsTest, TableInfoFailures) {
  struct Case {
    bool fails;
    const char* output;
    bool ok;
    const char* expect;  // the data when ok, the error otherwise
  };
  const Case cases[] = {
      {true, "Error: No such file or directory\nlist table inet kivane\n", true,
       R"({"chains":[],"present":false,"rules":[]})"},
      {true, "Error: no such table", true, R"({"chains":[],"present":false,"rules":[]})"},
      {true, "Error: Operation not permitted\n", false,
       "nftTableInfo: exit status 1 \u2014 Error: Operation not permitted"},
      {false, "{\"nftables\":[{\"rule\":{\"handle\":\"x\"}}]}", false,
       "nftTableInfo: parse nft json: \"handle\" of a rule is not an integer"},
  };
  for (const Case& c : cases) {
    if (c.fails) {
      rec.failNext("exit status 1", c.output);
    } else {
      rec.succeedNext(c.output);
    }
    Response r = handleNftTableInfo(request("nftTableInfo"));
    EXPECT_EQ(r.ok, c.ok) << c.output;
    if (c.ok) {
      EXPECT_EQ(dataJson(r), c.expect);
    } else {
      EXPECT_EQ(r.error, c.expect);
    }
  }
}

// ---- nftDeleteRulesByComment ----

std::string listingWithRules(const std::vector<std::tuple<std::string, int, std::string>>& rules) {
  // Builds a minimal listing. Values are spliced in unescaped, so the comments given must not
  // contain quotes or backslashes.
  std::string s = R"({"nftables":[{"metainfo":{"version":"1.0.6"}},{"table":{"name":"kivane"}})";
  s += R"(,{"chain":{"name":"out","policy":"accept"}},{"chain":{"name":"in","policy":"accept"}})";
  for (const auto& [chain, handle, comment] : rules) {
    s += R"(,{"rule":{"family":"inet","chain":")" + chain + R"(","handle":)" +
         std::to_string(handle);
    // An empty comment leaves out the member entirely, giving a rule with no comment at all.
    if (!comment.empty()) s += R"(,"comment":")" + comment + "\"";
    s += R"(,"expr":[{"accept":null}]}})";
  }
  return s + "]}";
}

TEST_F(NftOpsTest, DeleteByPrefixAndExact) {
  // Handles are deliberately out of order, and include an unmanaged chain and a comment shorter
  // than the prefix. The expected scripts show the handler sorting deletions itself rather than
  // following listing order.
  const std::string listing = listingWithRules({{"out", 5, "web"},
                                                {"out", 6, "web-dns"},
                                                {"in", 9, "web.2"},
                                                {"in", 7, "WEB-x"},
                                                {"output", 4, ""},
                                                {"out", 11, "we"}});
  struct Case {
    const char* params;
    const char* script;  // empty: nothing removed
    const char* data;
  };
  // Prefix matching is case sensitive. "web" takes 5, 6 and 9 but not "WEB-x" or "we", and it
  // deletes in descending handle order: 9, 6, 5. With exact set to true, only equal comments
  // match. No match returns empty data and runs only the listing.
  const Case cases[] = {
      {R"({"prefix":"web"})",
       "delete rule inet kivane in handle 9\n"
       "delete rule inet kivane out handle 6\n"
       "delete rule inet kivane out handle 5\n",
       R"({"deleted":3})"},
      {R"({"prefix":"web","exact":true})", "delete rule inet kivane out handle 5\n",
       R"({"deleted":1})"},
      // Only the JSON value true means exact.
      {R"({"prefix":"web","exact":"true"})",
       "delete rule inet kivane in handle 9\n"
       "delete rule inet kivane out handle 6\n"
       "delete rule inet kivane out handle 5\n",
       R"({"deleted":3})"},
      {R"({"prefix":"WEB"})", "delete rule inet kivane in handle 7\n", R"({"deleted":1})"},
      {R"({"prefix":"we"})",
       "delete rule inet kivane out handle 11\n"
       "delete rule inet kivane in handle 9\n"
       "delete rule inet kivane out handle 6\n"
       "delete rule inet kivane out handle 5\n",
       R"({"deleted":4})"},
      {R"({"prefix":"we","exact":true})", "delete rule inet kivane out handle 11\n",
       R"({"deleted":1})"},
      {R"({"prefix":"web-dns.extra"})", "", "{}"},
      {R"({"prefix":"nothing"})", "", "{}"},
  };
  for (const Case& c : cases) {
    rec.calls.clear();
    rec.succeedNext(listing);
    Response r = handleNftDeleteRulesByComment(request("nftDeleteRulesByComment", c.params));
    EXPECT_TRUE(r.ok) << c.params << ": " << r.error;
    EXPECT_EQ(dataJson(r), c.data) << c.params;
    // Something removed means two runs: the listing, then one script holding every delete line.
    ASSERT_EQ(rec.calls.size(), *c.script ? 2u : 1u) << c.params;
    EXPECT_EQ(rec.calls[0].args, kNftList);
    if (*c.script) {
      EXPECT_EQ(rec.calls[1].args, kNftScript);
      EXPECT_EQ(*rec.calls[1].input, c.script) << c.params;
    }
  }
}

// The prefix follows the comment rule, including the 64-character limit. A missing, empty, numeric
// or malformed prefix is refused before any listing runs.
TEST_F(NftOpsTest, DeleteInvalidPrefixRunsNothing) {
  const std::string cases[] = {R"({})",
                               R"({"prefix":""})",
                               R"({"prefix":5})",
                               R"({"prefix":")" + std::string(65, 'a') + R"("})",
                               R"({"prefix":"a b"})",
                               R"({"prefix":"web\n"})",
                               "null"};
  for (const std::string& params : cases) {
    rec.calls.clear();
    Response r = handleNftDeleteRulesByComment(request("nftDeleteRulesByComment", params));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "nftDeleteRulesByComment: invalid prefix") << params;
    EXPECT_TRUE(rec.calls.empty()) << params;
  }
}

// Cases share one recorder and run in sequence, each consuming its own queued replies.
TEST_F(NftOpsTest, DeleteFailures) {
  // No table: nothing to remove.
  rec.failNext("exit status 1", "Error: No such file or directory\n");
  Response r =
      handleNftDeleteRulesByComment(request("nftDeleteRulesByComment", R"({"prefix":"web"})"));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.data.empty());

  // Another listing failure.
  rec.failNext("signal: killed", "");
  r = handleNftDeleteRulesByComment(request("nftDeleteRulesByComment", R"({"prefix":"web"})"));
  EXPECT_FALSE(r.ok);
  // An empty output still leaves the em dash and its trailing space.
  EXPECT_EQ(r.error, "nftDeleteRulesByComment: signal: killed \u2014 ");

  // A listing that cannot be read.
  rec.succeedNext("{\"nftables\":[]}\nWarning: x");
  r = handleNftDeleteRulesByComment(request("nftDeleteRulesByComment", R"({"prefix":"web"})"));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("nftDeleteRulesByComment: parse nft json: ")) << r.error;

  // The removal refused: reported, even with the missing-table words in it.
  rec.calls.clear();
  rec.succeedNext(listingWithRules({{"out", 5, "web"}}));
  // Once the listing has succeeded, a failed removal is reported even when its wording matches a
  // missing table.
  rec.failNext("exit status 1", "Error: Could not process rule: No such file or directory\n");
  r = handleNftDeleteRulesByComment(request("nftDeleteRulesByComment", R"({"prefix":"web"})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(
      r.error,
      "nftDeleteRulesByComment: nft: exit status 1 \u2014 Error: Could not process rule: No such "
      "file or directory");
  EXPECT_EQ(rec.calls.size(), 2u);
}

// With no matching rules the data stays empty rather than reporting zero deleted.
TEST_F(NftOpsTest, DeleteWithNoRulesGivesNoCount) {
  rec.succeedNext(listingWithRules({}));
  Response r =
      handleNftDeleteRulesByComment(request("nftDeleteRulesByComment", R"({"prefix":"web"})"));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(rec.calls.size(), 1u);
}

// Lines are ordered by handle from high to low regardless of chain, and an empty list gives an
// empty script.
TEST(NftDeleteScript, OrdersByHandleDescending) {
  EXPECT_EQ(buildDeleteRulesScript({{"out", 2}, {"in", 30}, {"out", 7}, {"in", 1}}),
            "delete rule inet kivane in handle 30\n"
            "delete rule inet kivane out handle 7\n"
            "delete rule inet kivane out handle 2\n"
            "delete rule inet kivane in handle 1\n");
  EXPECT_EQ(buildDeleteRulesScript({}), "");
}

}  // namespace
}  // namespace kivane
