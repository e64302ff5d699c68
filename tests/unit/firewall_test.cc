// The kill switch: its scripts, its checks, and how nft's answers become replies.
#include "kivaned/firewall.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "kivaned/protocol.h"

namespace kivane {
namespace {

// Records every tool run as one line and answers from a queue (success when empty).
class Recorder final : public ToolRunner {
 public:
  // input is kept as an optional copy, so a run with no standard input can be told from one with
  // empty input.
  struct Call {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  // Each run is recorded, then answered with the next queued reply in order, or with success and
  // empty output once the queue is empty.
  ToolRun run(const std::string& name, const std::vector<std::string>& args,
              const std::string* input) override {
    calls.push_back({name, args, input ? std::optional<std::string>(*input) : std::nullopt});
    if (replies.empty()) return ToolRun{{}, ""};
    ToolRun r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  // The kill-switch handlers must never use a silent run, so any call fails the test.
  bool runSilently(const std::string& name, const std::vector<std::string>&) override {
    ADD_FAILURE() << "unexpected silent run of " << name;
    return false;
  }
  // Queues one failed reply, which the next run consumes.
  void failNext(std::string cause, std::string output) {
    replies.push_back(ToolRun{fail(std::move(cause)), std::move(output)});
  }

  std::vector<Call> calls;
  std::deque<ToolRun> replies;
};

Request request(std::string_view text) {
  auto r = decodeRequest(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : Request{};
}

class KillSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override { setToolRunner(&rec); }
  void TearDown() override { setToolRunner(nullptr); }
  Recorder rec;
};

// This is the script for wg0 and 198.51.100.7. It accepts output leaving through wg0, output to
// the server address and output through lo, and rejects everything else. The chain policy is
// accept, but the final reject rule catches all traffic the earlier rules let pass.
constexpr const char* kExpectedV4 =
    "\n"
    "table inet kivane {\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy accept;\n"
    "    oifname \"wg0\" accept\n"
    "    ip daddr 198.51.100.7 accept\n"
    "    oifname \"lo\" accept\n"
    "    reject with icmpx type admin-prohibited\n"
    "  }\n"
    "}\n";

TEST(KillSwitchScript, FormatIsFixed) {
  // The template's length is pinned at 214 bytes with a newline at each end, so any edit to it
  // must update this test.
  EXPECT_EQ(killSwitchFormat.size(), 214u);
  EXPECT_EQ(killSwitchFormat.front(), '\n');
  EXPECT_EQ(killSwitchFormat.back(), '\n');
  EXPECT_EQ(disableKillSwitchScript, "delete table inet kivane");
}

TEST(KillSwitchScript, FillsInterfaceAndIPv4Server) {
  EXPECT_EQ(buildKillSwitchScript("wg0", "198.51.100.7"), kExpectedV4);
}

// An IPv6 server switches the address match to ip6 daddr. It also adds a rule that lets neighbour
// solicitations and advertisements with hop limit 255 out, which IPv6 needs to reach on-link
// neighbours.
TEST(KillSwitchScript, IPv6ServerUsesIp6) {
  EXPECT_EQ(buildKillSwitchScript("tun0", "2001:db8::7"),
            "\n"
            "table inet kivane {\n"
            "  chain output {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    oifname \"tun0\" accept\n"
            "    ip6 daddr 2001:db8::7 accept\n"
            "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 accept\n"
            "    oifname \"lo\" accept\n"
            "    reject with icmpx type admin-prohibited\n"
            "  }\n"
            "}\n");
  // An IPv4-mapped address is written in IPv6 form and matched as IPv6.
  EXPECT_NE(buildKillSwitchScript("tun0", "::ffff:10.0.0.1")
                .find("\n    ip6 daddr ::ffff:10.0.0.1 accept\n"),
            std::string::npos);
}

// An enable is exactly one nft run with "-f -" and the whole script fed on standard input.
TEST_F(KillSwitchTest, EnableRunsTheScriptOnce) {
  Response r = handleEnableKillSwitch(request(
      R"({"method":"enableKillSwitch","params":{"iface":"wg0","serverIP":"198.51.100.7"}})"));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.data.empty());
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].name, "nft");
  EXPECT_EQ(rec.calls[0].args, (std::vector<std::string>{"-f", "-"}));
  ASSERT_TRUE(rec.calls[0].input);
  EXPECT_EQ(*rec.calls[0].input, kExpectedV4);
}

// A missing, empty, non-string or null serverIP, and null params, all give the same "required"
// message. The interface is judged before the address. Hostnames, zone suffixes, prefixes,
// trailing words and brackets are refused as not literal.
TEST_F(KillSwitchTest, EnableValidation) {
  struct Case {
    const char* params;
    const char* error;
  };
  const Case cases[] = {
      {R"({"iface":"wg0"})", "enableKillSwitch: iface and serverIP are required"},
      {R"({"iface":"wg0","serverIP":""})", "enableKillSwitch: iface and serverIP are required"},
      {R"({"iface":"wg0","serverIP":198})", "enableKillSwitch: iface and serverIP are required"},
      {R"({"iface":"wg0","serverIP":null})", "enableKillSwitch: iface and serverIP are required"},
      {R"({"serverIP":"198.51.100.7"})", "enableKillSwitch: iface and serverIP are required"},
      {R"({})", "enableKillSwitch: iface and serverIP are required"},
      {"null", "enableKillSwitch: iface and serverIP are required"},
      {R"({"iface":"0wg","serverIP":"198.51.100.7"})", "enableKillSwitch: invalid interface name"},
      // Both wrong: the interface is named first.
      {R"({"iface":"w g","serverIP":"vpn.example.com"})",
       "enableKillSwitch: invalid interface name"},
      {R"({"iface":"wg0\n","serverIP":"198.51.100.7"})",
       "enableKillSwitch: invalid interface name"},
      {R"({"iface":"abcdefghijklmnopq","serverIP":"1.2.3.4"})",
       "enableKillSwitch: invalid interface name"},
      {R"({"iface":"wg0","serverIP":"vpn.example.com"})",
       "enableKillSwitch: serverIP must be a literal IP address"},
      {R"({"iface":"wg0","serverIP":"fe80::1%eth0"})",
       "enableKillSwitch: serverIP must be a literal IP address"},
      {R"({"iface":"wg0","serverIP":"10.0.0.0/8"})",
       "enableKillSwitch: serverIP must be a literal IP address"},
      {R"({"iface":"wg0","serverIP":"10.0.0.1 accept"})",
       "enableKillSwitch: serverIP must be a literal IP address"},
      {R"({"iface":"wg0","serverIP":"[::1]"})",
       "enableKillSwitch: serverIP must be a literal IP address"},
  };
  for (const Case& c : cases) {
    // Clearing here lets the check below prove that this case alone started no nft run.
    rec.calls.clear();
    Response r = handleEnableKillSwitch(
        request(std::string(R"({"method":"enableKillSwitch","params":)") + c.params + "}"));
    EXPECT_FALSE(r.ok) << c.params;
    EXPECT_EQ(r.error, c.error) << c.params;
    EXPECT_TRUE(rec.calls.empty()) << c.params << ": nft ran before every check passed";
  }
}

TEST_F(KillSwitchTest, EnableAcceptsAnIPv6Server) {
  Response r = handleEnableKillSwitch(request(
      R"({"method":"enableKillSwitch","params":{"iface":"wg0","serverIP":"2001:db8::7"}})"));
  EXPECT_TRUE(r.ok) << r.error;
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(*rec.calls[0].input, buildKillSwitchScript("wg0", "2001:db8::7"));
}

TEST_F(KillSwitchTest, EnableReportsNftFailureWhole) {
  rec.failNext("exit status 1", "Error: syntax error\nline two\n");
  Response r = handleEnableKillSwitch(
      request(R"({"method":"enableKillSwitch","params":{"iface":"wg0","serverIP":"1.2.3.4"}})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "enableKillSwitch: nft: exit status 1 \u2014 Error: syntax error\nline two");
}

// Missing-table wording that disable would accept is still a failure for enable.
TEST_F(KillSwitchTest, EnableDoesNotTolerateAMissingTableText) {
  rec.failNext("exit status 1", "Error: No such file or directory");
  Response r = handleEnableKillSwitch(
      request(R"({"method":"enableKillSwitch","params":{"iface":"wg0","serverIP":"1.2.3.4"}})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "enableKillSwitch: nft: exit status 1 \u2014 Error: No such file or directory");
}

// Parameters are ignored, and the fixed delete script is fed to nft on standard input.
TEST_F(KillSwitchTest, DisableDeletesTheTable) {
  Response r = handleDisableKillSwitch(
      request(R"({"method":"disableKillSwitch","params":{"iface":"ignored"}})"));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.data.empty());
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].name, "nft");
  EXPECT_EQ(rec.calls[0].args, (std::vector<std::string>{"-f", "-"}));
  EXPECT_EQ(*rec.calls[0].input, "delete table inet kivane");
}

TEST_F(KillSwitchTest, DisableFailures) {
  struct Case {
    const char* cause;
    const char* output;
    bool ok;
    const char* error;
  };
  // A failure whose cause or output contains "No such file" or "no such table", in exactly that
  // case, counts as success: an absent table is already disabled. Any other failure is reported
  // with cause and trimmed output.
  const Case cases[] = {
      {"exit status 1", "Error: Could not process rule: No such file or directory\n", true, ""},
      {"exit status 1", "Error: no such table inet kivane", true, ""},
      // The words count wherever they stand, in the cause as well.
      {"exec: \"nft\": No such file", "", true, ""},
      // Case matters.
      {"exit status 1", "Error: no such file or directory", false,
       "disableKillSwitch: nft: exit status 1 \u2014 Error: no such file or directory"},
      {"exit status 1", "Error: Operation not permitted\n", false,
       "disableKillSwitch: nft: exit status 1 \u2014 Error: Operation not permitted"},
      {"signal: killed", "", false, "disableKillSwitch: nft: signal: killed \u2014 "},
  };
  for (const Case& c : cases) {
    rec.calls.clear();
    // One queued failure answers the single nft run each disable makes.
    rec.failNext(c.cause, c.output);
    Response r = handleDisableKillSwitch(request(R"({"method":"disableKillSwitch"})"));
    EXPECT_EQ(r.ok, c.ok) << c.output;
    EXPECT_EQ(r.error, c.error) << c.output;
    EXPECT_EQ(rec.calls.size(), 1u);
  }
}

// The phrases match exactly as written and are case-sensitive. An empty text does not match.
TEST(IsMissingTable, RecognisesNftWords) {
  EXPECT_TRUE(isMissingTable("nft: exit status 1 \u2014 Error: No such file or directory"));
  EXPECT_TRUE(isMissingTable("no such table"));
  EXPECT_FALSE(isMissingTable("No such File"));
  EXPECT_FALSE(isMissingTable("NO SUCH TABLE"));
  EXPECT_FALSE(isMissingTable(""));
}

}  // namespace
}  // namespace kivane
