// The firewall: the real daemon runs the real nft inside the sandbox's network
// namespace; every effect is read back with `nft -j list table inet kivane`,
// and the kill switch is shown to hold with real traffic.
//
// Topology of the leak test (all of it inside the sandbox):
//
//   sandbox namespace (daemon, kill switch)          namespace "world" (ip netns)
//     ve0 10.9.0.1/24 fd09::1/64  <──── veth ────>  ve1 10.9.0.2/24 fd09::2/64   a stranger
//                                                        10.9.0.3/24 fd09::3/64   the VPN server
//     kt0 TUN 10.77.0.1/24 fd77::1/64, routes 10.66.0.0/16 and fd66::/64: the tunnel
//     lo
//
// Nothing reads kt0, so what is sent into it is dropped by the TUN driver
// itself; its transmit counters show that it got past the firewall.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "harness.h"

namespace kivane::test {
namespace {

using nlohmann::json;

// Returns the first of four fixed install paths that access() reports as executable, or an empty
// string when none is. SetUp turns the empty case into a failed assertion. The wrapper scripts
// written by logNftRuns and the removal test splice this absolute path in, so they reach the real
// binary behind the "nft" tool they replace.
std::string realNft() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// Each test gets its own Sandbox and a Client connected to the daemon in it. The helpers read the
// table back with nft itself, not through the daemon, so the checks do not depend on the daemon's
// own listing code.
class FirewallTest : public ::testing::Test {
 protected:
  // The nft check comes first: a fatal assertion in SetUp ends the test before the body runs, so
  // no test ever starts without nft.
  void SetUp() override {
    ASSERT_FALSE(realNft().empty()) << "nft (Debian package nftables) is needed";
    client = sb.connect();
    ASSERT_TRUE(client.valid());
  }

  // Passes null params by default, which the daemon receives as a request with no parameters.
  json call(std::string_view method, const json& params = nullptr) {
    return client.call(method, params);
  }
  // Success here means ok is true and the reply carries neither error nor data. It fits only
  // methods that answer with no data; replies that carry data, such as nftTableInfo or a deletion
  // count, are compared through call instead.
  void expectOk(std::string_view method, const json& params = nullptr) {
    json r = call(method, params);
    EXPECT_EQ(r.value("ok", false), true) << method << " " << params.dump() << ": " << r.dump();
    EXPECT_FALSE(r.contains("error")) << r.dump();
    EXPECT_FALSE(r.contains("data")) << r.dump();
  }

  // Runs a command in the sandbox; its status, with the output on failure.
  CommandResult run(const std::vector<std::string>& argv) { return sb.run(argv); }
  // The failure message joins argv with spaces, so it reads like the shell command that failed,
  // followed by its output.
  void must(const std::vector<std::string>& argv) {
    CommandResult r = sb.run(argv);
    ASSERT_EQ(r.status, 0) << join(argv, " ") << ": " << r.output;
  }

  // nft list exits with status 0 only when the table exists, so any other status is read as the
  // table being absent.
  bool tablePresent() { return sb.run({"nft", "list", "table", "inet", "kivane"}).status == 0; }
  json listing() { return sb.runJson({"nft", "-j", "list", "table", "inet", "kivane"}); }
  // The "chain" objects of the listing, by name.
  json chain(const std::string& name) {
    // Each element of the "nftables" array is an object with one key such as "table", "chain" or
    // "rule". The first chain whose name matches is returned; null means there is none. A listing
    // without "nftables" is scanned as an empty array.
    json all = listing();
    for (const json& e : all.value("nftables", json::array())) {
      if (e.contains("chain") && e["chain"].value("name", "") == name) return e["chain"];
    }
    return nullptr;
  }
  // The "rule" objects of the listing, in order, of one chain (all when empty).
  std::vector<json> rules(const std::string& chainName = "") {
    std::vector<json> out;
    json all = listing();
    for (const json& e : all.value("nftables", json::array())) {
      if (!e.contains("rule")) continue;
      if (chainName.empty() || e["rule"].value("chain", "") == chainName) out.push_back(e["rule"]);
    }
    return out;
  }
  // Each expr array is serialized with dump(). nlohmann::json keeps object keys sorted, so two
  // equal expressions always dump to the same string and plain string equality works.
  static std::vector<std::string> exprs(const std::vector<json>& rs) {
    std::vector<std::string> out;
    for (const json& r : rs) out.push_back(r.at("expr").dump());
    return out;
  }

  // Members are destroyed in reverse order, so the client goes before the sandbox it is connected
  // to.
  Sandbox sb;
  Client client;
};

// What nft lists for the kill switch's four rules.
std::vector<std::string> killSwitchExprs(const std::string& iface, const std::string& family,
                                         const std::string& server) {
  // Builds the JSON form of "oifname == <name> accept", which is used for both the tunnel
  // interface and lo.
  auto oif = [](const std::string& name) {
    return json::array(
               {{{"match",
                  {{"op", "=="}, {"left", {{"meta", {{"key", "oifname"}}}}}, {"right", name}}}},
                {{"accept", nullptr}}})
        .dump();
  };
  // The expected order is tunnel interface, server address, then the ND rule for IPv6 only, then
  // lo, then the reject. That gives four entries for an IPv4 server and five for an IPv6 one.
  std::vector<std::string> out{oif(iface)};
  // Matches the destination address in the given family's header, "ip" or "ip6", so an IPv4 server
  // opens no IPv6 path and the reverse.
  out.push_back(json::array({{{"match",
                               {{"op", "=="},
                                {"left", {{"payload", {{"protocol", family}, {"field", "daddr"}}}}},
                                {"right", server}}}},
                             {{"accept", nullptr}}})
                    .dump());
  // The ND rule sits between the server rule and lo. Its JSON is not pinned here; the IPv6 test
  // checks it by substrings.
  if (family == "ip6") {
    out.push_back("nd");  // placeholder, compared separately
  }
  out.push_back(oif("lo"));
  // The chain's policy is accept, so this last rule is what refuses everything the earlier rules
  // let through unmatched.
  out.push_back(
      json::array({{{"reject", {{"type", "icmpx"}, {"expr", "admin-prohibited"}}}}}).dump());
  return out;
}

// ---- Kill switch ----

TEST_F(FirewallTest, KillSwitchCreatesItsChainAndRules) {
  expectOk("enableKillSwitch", {{"iface", "wg0"}, {"serverIP", "198.51.100.7"}});
  // The kill switch uses a base chain named "output", separate from the managed "out" chain. Its
  // accept policy puts all refusal on the final reject rule.
  json c = chain("output");
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c.value("type", ""), "filter");
  EXPECT_EQ(c.value("hook", ""), "output");
  EXPECT_EQ(c.value("prio", -1), 0);
  EXPECT_EQ(c.value("policy", ""), "accept");
  // Enabling the switch alone creates the table and its own chain, but not the managed chains.
  EXPECT_TRUE(chain("out").is_null());
  std::vector<json> rs = rules("output");
  EXPECT_EQ(exprs(rs), killSwitchExprs("wg0", "ip", "198.51.100.7"));
  // The switch's rules carry no comment. As RemovalByPrefixInOneRun shows, this keeps them out of
  // reach of nftDeleteRulesByComment.
  for (const json& r : rs) EXPECT_FALSE(r.contains("comment")) << r.dump();

  // A second time with the same values: a second set of four behind the first.
  expectOk("enableKillSwitch", {{"iface", "wg0"}, {"serverIP", "198.51.100.7"}});
  // Enabling again appends rather than replaces: for wg0 and an IPv4 server, 4 rules become 8, the
  // same four twice in a row.
  std::vector<std::string> twice = killSwitchExprs("wg0", "ip", "198.51.100.7");
  std::vector<std::string> once = twice;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(exprs(rules("output")), twice);

  // The daemon's own listing shows the chain and the comment-less rules.
  json info = call("nftTableInfo");
  ASSERT_EQ(info.value("ok", false), true) << info.dump();
  // The daemon reports one chain, and 8 rules in it. The default "x" in value() makes the comment
  // check fail if the key is missing, so each rule must carry an empty comment string.
  EXPECT_EQ(info["data"]["chains"], json::parse(R"([{"name":"output","policy":"accept"}])"));
  ASSERT_EQ(info["data"]["rules"].size(), 8u);
  for (const json& r : info["data"]["rules"]) {
    EXPECT_EQ(r.value("chain", ""), "output");
    EXPECT_EQ(r.value("comment", "x"), "");
  }
}

// With an IPv6 server the expected list has five entries, with the ND placeholder at index 2.
TEST_F(FirewallTest, KillSwitchWithAnIPv6Server) {
  expectOk("enableKillSwitch", {{"iface", "wg0"}, {"serverIP", "2001:db8::7"}});
  std::vector<std::string> got = exprs(rules("output"));
  std::vector<std::string> want = killSwitchExprs("wg0", "ip6", "2001:db8::7");
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    // The ND rule's JSON layout is left to nft, so only the two ND message types, the hoplimit key
    // and 255 are required to appear in it.
    if (want[i] == "nd") {
      // Neighbour solicitations and advertisements with hop limit 255.
      EXPECT_NE(got[i].find("nd-neighbor-solicit"), std::string::npos) << got[i];
      EXPECT_NE(got[i].find("nd-neighbor-advert"), std::string::npos) << got[i];
      EXPECT_NE(got[i].find("\"hoplimit\""), std::string::npos) << got[i];
      EXPECT_NE(got[i].find("255"), std::string::npos) << got[i];
      continue;
    }
    EXPECT_EQ(got[i], want[i]);
  }
}

// The first three cases show that a missing serverIP, a non-string serverIP and null params all
// give the same message. The fourth has both a bad name and a hostname, yet reports the interface,
// so the interface is checked first.
TEST_F(FirewallTest, KillSwitchValidation) {
  struct Case {
    json params;
    const char* error;
  };
  const Case cases[] = {
      {{{"iface", "wg0"}}, "enableKillSwitch: iface and serverIP are required"},
      {{{"iface", "wg0"}, {"serverIP", 1}}, "enableKillSwitch: iface and serverIP are required"},
      {nullptr, "enableKillSwitch: iface and serverIP are required"},
      {{{"iface", "wg 0"}, {"serverIP", "vpn.example.com"}},
       "enableKillSwitch: invalid interface name"},
      {{{"iface", "wg0"}, {"serverIP", "vpn.example.com"}},
       "enableKillSwitch: serverIP must be a literal IP address"},
      {{{"iface", "wg0"}, {"serverIP", "fe80::1%ve0"}},
       "enableKillSwitch: serverIP must be a literal IP address"},
  };
  for (const Case& c : cases) {
    json r = call("enableKillSwitch", c.params);
    EXPECT_EQ(r.value("ok", true), false) << c.params.dump();
    EXPECT_EQ(r.value("error", ""), c.error) << c.params.dump();
  }
  // Every case fails validation before any nft run, so the table is never created.
  EXPECT_FALSE(tablePresent());
}

// Disabling is accepted when there is no table, ignores its parameters, and removes the whole
// table. That includes the managed chain and its "keep" rule, not just the switch's chain.
TEST_F(FirewallTest, DisableKillSwitchTakesTheWholeTable) {
  // No table: nothing to do.
  expectOk("disableKillSwitch");
  expectOk("nftEnsureTable");
  expectOk("nftAddRule", {{"chain", "out"}, {"verdict", "accept"}, {"comment", "keep"}});
  expectOk("enableKillSwitch", {{"iface", "wg0"}, {"serverIP", "198.51.100.7"}});
  ASSERT_TRUE(tablePresent());
  expectOk("disableKillSwitch", {{"iface", "ignored"}});
  EXPECT_FALSE(tablePresent());
  json info = call("nftTableInfo");
  // After removal the listing reports present false with empty chain and rule arrays, and a second
  // disable still succeeds.
  EXPECT_EQ(info, json::parse(R"({"ok":true,"data":{"chains":[],"present":false,"rules":[]}})"));
  expectOk("disableKillSwitch");
}

TEST_F(FirewallTest, NftFailuresAreReportedWhole) {
  // The fake nft reads and discards standard input, writes two lines to stderr and exits with
  // status 3. Every method that runs nft should then fail the same way.
  sb.writeTool("nft",
               "#!/bin/sh\ncat >/dev/null\necho 'Error: first line' >&2\necho '  second line' "
               ">&2\nexit 3\n");
  // The error is the method name, "nft: ", the exit status, a dash, and the full stderr text. Both
  // lines are kept, with the newline and the second line's leading spaces.
  const std::string tail = "nft: exit status 3 \u2014 Error: first line\n  second line";
  json r = call("enableKillSwitch", {{"iface", "wg0"}, {"serverIP", "198.51.100.7"}});
  EXPECT_EQ(r.value("error", ""), "enableKillSwitch: " + tail);
  r = call("disableKillSwitch");
  EXPECT_EQ(r.value("error", ""), "disableKillSwitch: " + tail);
  r = call("nftEnsureTable");
  EXPECT_EQ(r.value("error", ""), "nftEnsureTable: " + tail);
  r = call("nftDeleteTable");
  EXPECT_EQ(r.value("error", ""), "nftDeleteTable: " + tail);
  r = call("nftSetChainPolicy", {{"chain", "in"}, {"policy", "drop"}});
  EXPECT_EQ(r.value("error", ""), "nftSetChainPolicy: " + tail);
  r = call("nftAddRule", {{"chain", "in"}, {"verdict", "drop"}, {"comment", "c"}});
  EXPECT_EQ(r.value("error", ""), "nftAddRule: " + tail);
  // The listing keeps the run's failure text and the output, without "nft: ".
  r = call("nftTableInfo");
  // The deletion method starts with a listing, so its error has the same listing form as
  // nftTableInfo's.
  EXPECT_EQ(r.value("error", ""),
            "nftTableInfo: exit status 3 \u2014 Error: first line\n  second line");
  r = call("nftDeleteRulesByComment", {{"prefix", "web"}});
  EXPECT_EQ(r.value("error", ""),
            "nftDeleteRulesByComment: exit status 3 \u2014 Error: first line\n  second line");
}

TEST_F(FirewallTest, MissingNftIsReported) {
  // A second sandbox whose path option names a directory that does not exist, so the daemon inside
  // cannot find nft at all.
  SandboxOptions options;
  options.path = "/nonexistent";
  Sandbox bare(options);
  Client c = bare.connect();
  ASSERT_TRUE(c.valid());
  json r = c.call("disableKillSwitch");
  // When nft cannot be started the output is empty, but the dash separator is still appended,
  // leaving a trailing " — ".
  EXPECT_EQ(r.value("error", ""),
            "disableKillSwitch: nft: exec: \"nft\": executable file not found in $PATH \u2014 ");
  r = c.call("nftTableInfo");
  EXPECT_EQ(r.value("error", ""),
            "nftTableInfo: exec: \"nft\": executable file not found in $PATH \u2014 ");
}

TEST_F(FirewallTest, WarningsBesideTheListingFailTheParse) {
  // This fake nft prints valid JSON on stdout and a warning on stderr, then exits 0. The expected
  // parse failure means the warning line ends up in the text being parsed.
  sb.writeTool("nft", "#!/bin/sh\necho '{\"nftables\": []}'\necho 'Warning: odd' >&2\n");
  json r = call("nftTableInfo");
  EXPECT_EQ(r.value("ok", true), false);
  EXPECT_TRUE(r.value("error", "").starts_with("nftTableInfo: parse nft json: ")) << r.dump();
}

// ---- The leak test ----

class KillSwitchLeakTest : public FirewallTest {
 protected:
  // Builds the topology from the header inside the sandbox. The stranger (.2) and the server (.3)
  // sit on the same veth, so only the destination address decides whether a packet passes. nodad
  // skips duplicate address detection, so the IPv6 addresses are usable at once instead of staying
  // tentative.
  void SetUp() override {
    FirewallTest::SetUp();
    must({"ip", "netns", "add", "world"});
    // Creates the veth pair and moves the ve1 end straight into the "world" namespace.
    must({"ip", "link", "add", "ve0", "type", "veth", "peer", "name", "ve1", "netns", "world"});
    must({"ip", "addr", "add", "10.9.0.1/24", "dev", "ve0"});
    must({"ip", "addr", "add", "fd09::1/64", "dev", "ve0", "nodad"});
    must({"ip", "link", "set", "ve0", "up"});
    must({"ip", "-n", "world", "link", "set", "lo", "up"});
    for (const char* a : {"10.9.0.2/24", "10.9.0.3/24"}) {
      must({"ip", "-n", "world", "addr", "add", a, "dev", "ve1"});
    }
    for (const char* a : {"fd09::2/64", "fd09::3/64"}) {
      must({"ip", "-n", "world", "addr", "add", a, "dev", "ve1", "nodad"});
    }
    must({"ip", "-n", "world", "link", "set", "ve1", "up"});

    must({"ip", "tuntap", "add", "dev", "kt0", "mode", "tun"});
    must({"ip", "link", "set", "kt0", "up"});
    must({"ip", "addr", "add", "10.77.0.1/24", "dev", "kt0"});
    must({"ip", "addr", "add", "fd77::1/64", "dev", "kt0", "nodad"});
    must({"ip", "route", "add", "10.66.0.0/16", "dev", "kt0"});
    must({"ip", "-6", "route", "add", "fd66::/64", "dev", "kt0"});

    // The veth's carrier comes up a moment after the link: wait, boundedly,
    // until the world answers on every address, so that what fails later is
    // the switch's doing.
    for (const char* a : {"10.9.0.2", "10.9.0.3", "fd09::2", "fd09::3"}) {
      bool up = false;
      // Up to ten pings of at most one second each, so an address that never comes up costs about
      // ten seconds before the assertion.
      for (int i = 0; i < 10 && !up; i++) up = ping(a).status == 0;
      ASSERT_TRUE(up) << a << " never answered";
    }
  }

  // One echo request, one second for the answer at most.
  CommandResult ping(const std::string& addr) {
    // ping's -W 1 bounds the wait for the reply, and the 10s limit on the run bounds the whole
    // command.
    return sb.run({"ping", "-n", "-c", "1", "-W", "1", addr}, 10s);
  }
  void expectReached(const std::string& addr) {
    CommandResult r = ping(addr);
    EXPECT_EQ(r.status, 0) << "ping " << addr << ": " << r.output;
    // Requires both a zero status and "1 received" in the output.
    EXPECT_NE(r.output.find("1 received"), std::string::npos) << r.output;
  }
  // Refused on the way out: the send itself fails, nothing gets onto the wire.
  void expectRefused(const std::string& addr) {
    // A refusal needs three things: a nonzero status, "Operation not permitted" from the send, and
    // "0 received". A timeout alone would show no EPERM and so would not count.
    CommandResult r = ping(addr);
    EXPECT_NE(r.status, 0) << "ping " << addr << ": " << r.output;
    EXPECT_NE(r.output.find("Operation not permitted"), std::string::npos)
        << "ping " << addr << ": " << r.output;
    EXPECT_NE(r.output.find("0 received"), std::string::npos) << r.output;
  }
  // One UDP datagram through bash's /dev/udp; the send's outcome.
  CommandResult udp(const std::string& addr) {
    // bash's /dev/udp path sends one datagram to port 9. A zero status only means the send
    // succeeded, not that the datagram arrived, which is why the tunnel is checked through
    // counters.
    return sb.run({"timeout", "5", "bash", "-c", "echo probe > /dev/udp/" + addr + "/9"}, 10s);
  }
  // Packets that reached kt0 (the TUN driver drops them, nobody reads it).
  std::uint64_t tunnelTx() {
    // Sums transmitted and dropped packets, so a packet counts however the TUN driver accounts for
    // it. Missing or empty output yields 0, which makes the comparison in expectThroughTunnel
    // fail.
    json j = sb.runJson({"ip", "-j", "-s", "link", "show", "dev", "kt0"});
    if (!j.is_array() || j.empty()) return 0;
    const json& tx = j[0]["stats64"]["tx"];
    return tx.value("packets", std::uint64_t{0}) + tx.value("dropped", std::uint64_t{0});
  }
  void expectThroughTunnel(const std::string& addr) {
    // Any rise in the counter between the two readings means at least one datagram got past the
    // firewall into kt0.
    std::uint64_t before = tunnelTx();
    CommandResult r = udp(addr);
    EXPECT_EQ(r.status, 0) << "udp to " << addr << ": " << r.output;
    EXPECT_GT(tunnelTx(), before) << "nothing reached kt0 for " << addr;
  }
};

TEST_F(KillSwitchLeakTest, OnlyTunnelServerAndLoopbackPass) {
  // Without the switch every path works (SetUp saw every address answer).
  EXPECT_EQ(udp("10.9.0.2").status, 0);
  expectThroughTunnel("10.66.0.5");

  // The switch names kt0 as the tunnel and the IPv4 address .3 as the server.
  expectOk("enableKillSwitch", {{"iface", "kt0"}, {"serverIP", "10.9.0.3"}});

  // The world beyond the veth: only the server.
  expectRefused("10.9.0.2");
  expectRefused("fd09::2");
  expectRefused("fd09::3");  // the server has no IPv6 rule when given as IPv4
  expectReached("10.9.0.3");
  // UDP to a stranger is refused at send time, just like ping. For IPv6 only the EPERM message is
  // checked.
  CommandResult r = udp("10.9.0.2");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("Operation not permitted"), std::string::npos) << r.output;
  r = udp("fd09::2");
  EXPECT_NE(r.output.find("Operation not permitted"), std::string::npos) << r.output;
  EXPECT_EQ(udp("10.9.0.3").status, 0);
  // A TCP connection to a stranger is turned away at once by the reject.
  r = sb.run({"timeout", "5", "bash", "-c", "exec 3<>/dev/tcp/10.9.0.2/80"}, 10s);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.output.find("Connection refused"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("No route to host"), std::string::npos) << r.output;

  // Loopback, including the machine's own addresses.
  for (const char* a : {"127.0.0.1", "::1", "10.9.0.1", "fd09::1"}) expectReached(a);

  // The tunnel.
  expectThroughTunnel("10.66.0.5");
  expectThroughTunnel("fd66::5");

  // Off again: the table is gone and every path works.
  expectOk("disableKillSwitch");
  EXPECT_FALSE(tablePresent());
  // With the table gone, both families reach both world addresses again, and the stranger answers
  // the TCP SYN with a reset.
  for (const char* a : {"10.9.0.2", "10.9.0.3", "fd09::2", "fd09::3"}) expectReached(a);
  EXPECT_EQ(udp("10.9.0.2").status, 0);
  r = sb.run({"timeout", "5", "bash", "-c", "exec 3<>/dev/tcp/10.9.0.2/80"}, 10s);
  EXPECT_NE(r.output.find("Connection refused"), std::string::npos) << r.output;
}

TEST_F(KillSwitchLeakTest, AnIPv6ServerStaysReachable) {
  // Here the server is the IPv6 address .3. The checks below mirror the IPv4 test, with the IPv4
  // addresses now the refused ones.
  expectOk("enableKillSwitch", {{"iface", "kt0"}, {"serverIP", "fd09::3"}});
  // Forget the neighbours: the server must be found anew under the switch.
  must({"ip", "neigh", "flush", "dev", "ve0"});
  must({"ip", "-n", "world", "neigh", "flush", "dev", "ve1"});
  expectReached("fd09::3");
  expectRefused("fd09::2");
  // The server's IPv4 address is refused because only its IPv6 address was given.
  expectRefused("10.9.0.3");
  expectRefused("10.9.0.2");
  expectReached("::1");
  expectThroughTunnel("fd66::5");
  expectThroughTunnel("10.66.0.5");

  expectOk("disableKillSwitch");
  expectReached("fd09::2");
  expectReached("10.9.0.2");
}

TEST_F(KillSwitchLeakTest, AcceptingManagedRulesDoNotOpenTheSwitch) {
  // The managed "out" chain gets an accept-all rule before the switch. Both base chains hook
  // output, and an accept in one base chain does not stop the next base chain on the same hook
  // from judging the packet, so the switch's reject still applies.
  expectOk("nftEnsureTable");
  expectOk("nftAddRule", {{"chain", "out"}, {"verdict", "accept"}, {"comment", "all"}});
  expectOk("enableKillSwitch", {{"iface", "kt0"}, {"serverIP", "10.9.0.3"}});
  expectRefused("10.9.0.2");
  expectReached("10.9.0.3");
  // Deleting the managed table takes the switch with it.
  expectOk("nftDeleteTable");
  EXPECT_FALSE(tablePresent());
  expectReached("10.9.0.2");
}

// ---- The managed table ----

TEST_F(FirewallTest, EnsureTableMakesBothChains) {
  // Ensuring twice, with an unknown parameter the second time, must still leave exactly one table,
  // two chains and no rules.
  expectOk("nftEnsureTable");
  expectOk("nftEnsureTable", {{"ignored", 1}});
  json out = chain("out"), in = chain("in");
  ASSERT_TRUE(out.is_object());
  ASSERT_TRUE(in.is_object());
  EXPECT_EQ(out.value("hook", ""), "output");
  EXPECT_EQ(in.value("hook", ""), "input");
  // Both chains are filter chains at priority 0 with accept policy; they differ only in their
  // hooks, output and input.
  for (const json& c : {out, in}) {
    EXPECT_EQ(c.value("type", ""), "filter");
    EXPECT_EQ(c.value("prio", -1), 0);
    EXPECT_EQ(c.value("policy", ""), "accept");
  }
  size_t chains = 0, tables = 0;
  json all = listing();
  for (const json& e : all["nftables"]) {
    chains += e.contains("chain");
    tables += e.contains("table");
  }
  EXPECT_EQ(chains, 2u);
  EXPECT_EQ(tables, 1u);
  EXPECT_TRUE(rules().empty());
}

TEST_F(FirewallTest, EnsureTableResetsPoliciesAndKeepsRules) {
  expectOk("nftEnsureTable");
  expectOk("nftSetChainPolicy", {{"chain", "out"}, {"policy", "drop"}});
  expectOk("nftSetChainPolicy", {{"chain", "in"}, {"policy", "drop"}});
  EXPECT_EQ(chain("out").value("policy", ""), "drop");
  EXPECT_EQ(chain("in").value("policy", ""), "drop");
  expectOk("nftAddRule", {{"chain", "out"}, {"verdict", "accept"}, {"comment", "kept"}});
  expectOk("enableKillSwitch", {{"iface", "wg0"}, {"serverIP", "198.51.100.7"}});
  std::vector<std::string> before = exprs(rules());

  // Ensuring again sets both policies back to accept but keeps every rule, the switch's included,
  // in the same order.
  expectOk("nftEnsureTable");
  EXPECT_EQ(chain("out").value("policy", ""), "accept");
  EXPECT_EQ(chain("in").value("policy", ""), "accept");
  EXPECT_EQ(exprs(rules()), before);
  EXPECT_EQ(rules("out").at(0).value("comment", ""), "kept");
}

TEST_F(FirewallTest, SetChainPolicyNeedsTheTable) {
  // Setting a policy does not create the table. nft's own failure (exit 1 with its "Error: " text)
  // comes back, and the table stays absent.
  json r = call("nftSetChainPolicy", {{"chain", "out"}, {"policy", "drop"}});
  EXPECT_EQ(r.value("ok", true), false);
  std::string e = r.value("error", "");
  EXPECT_TRUE(e.starts_with("nftSetChainPolicy: nft: exit status 1 \u2014 ")) << e;
  EXPECT_NE(e.find("Error: "), std::string::npos) << e;
  EXPECT_FALSE(tablePresent());
}

TEST_F(FirewallTest, ManagedTableValidation) {
  struct Case {
    const char* method;
    json params;
    const char* error;
  };
  // Several cases hold more than one bad value, which pins the check order. A bad chain is
  // reported ahead of bad verdict, comment or port, and a bad verdict ahead of the comment. A port
  // with no protocol is refused, and a 65-character comment or prefix is too long.
  const Case cases[] = {
      {"nftSetChainPolicy",
       {{"chain", "OUT"}, {"policy", "drop"}},
       "nftSetChainPolicy: chain must be 'out' or 'in'"},
      {"nftSetChainPolicy",
       {{"chain", "output"}, {"policy", "drop"}},
       "nftSetChainPolicy: chain must be 'out' or 'in'"},
      {"nftSetChainPolicy", {{"policy", "bad"}}, "nftSetChainPolicy: chain must be 'out' or 'in'"},
      {"nftSetChainPolicy",
       {{"chain", "in"}, {"policy", "reject"}},
       "nftSetChainPolicy: policy must be 'accept' or 'drop'"},
      {"nftSetChainPolicy",
       {{"chain", "in"}, {"policy", "DROP"}},
       "nftSetChainPolicy: policy must be 'accept' or 'drop'"},
      {"nftAddRule",
       {{"chain", "output"}, {"verdict", "x"}, {"comment", " "}, {"port", -1}},
       "nftAddRule: chain must be 'out' or 'in'"},
      {"nftAddRule",
       {{"chain", "in"}, {"verdict", "x"}, {"comment", " "}, {"port", -1}},
       "nftAddRule: verdict must be accept, drop or reject"},
      {"nftAddRule",
       {{"chain", "in"}, {"verdict", "drop"}, {"comment", std::string(65, 'c')}},
       "nftAddRule: invalid comment"},
      {"nftAddRule",
       {{"chain", "in"}, {"verdict", "drop"}, {"comment", "c"}, {"ctState", "new,"}},
       "nftAddRule: invalid conntrack state"},
      {"nftAddRule",
       {{"chain", "in"}, {"verdict", "drop"}, {"comment", "c"}, {"iface", "9x"}},
       "nftAddRule: invalid interface name"},
      {"nftAddRule",
       {{"chain", "in"}, {"verdict", "drop"}, {"comment", "c"}, {"addr", "fe80::1%ve0"}},
       "nftAddRule: addr must be a literal IP or CIDR prefix"},
      {"nftAddRule",
       {{"chain", "in"}, {"verdict", "drop"}, {"comment", "c"}, {"port", 65536}},
       "nftAddRule: port out of range"},
      {"nftAddRule",
       {{"chain", "in"}, {"verdict", "drop"}, {"comment", "c"}, {"port", 53}},
       "nftAddRule: protocol must be tcp or udp when a port is given"},
      {"nftDeleteRulesByComment", {{"prefix", "a b"}}, "nftDeleteRulesByComment: invalid prefix"},
      {"nftDeleteRulesByComment", {{"prefix", ""}}, "nftDeleteRulesByComment: invalid prefix"},
      {"nftDeleteRulesByComment", nullptr, "nftDeleteRulesByComment: invalid prefix"},
      {"nftDeleteRulesByComment",
       {{"prefix", std::string(65, 'w')}},
       "nftDeleteRulesByComment: invalid prefix"},
  };
  // The table exists, so each failure comes from validation, not from a missing table.
  expectOk("nftEnsureTable");
  for (const Case& c : cases) {
    json r = call(c.method, c.params);
    EXPECT_EQ(r.value("ok", true), false) << c.method << " " << c.params.dump();
    EXPECT_EQ(r.value("error", ""), c.error) << c.method << " " << c.params.dump();
  }
  // No case changed anything: there are no rules and the in chain's policy is still accept.
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(chain("in").value("policy", ""), "accept");
}

TEST_F(FirewallTest, DeleteTable) {
  // Deleting a table that is absent is accepted, both before it is created and after it is gone.
  expectOk("nftDeleteTable");
  expectOk("nftEnsureTable");
  expectOk("nftAddRule", {{"chain", "in"}, {"verdict", "drop"}, {"comment", "x"}});
  expectOk("nftDeleteTable");
  EXPECT_FALSE(tablePresent());
  expectOk("nftDeleteTable");
}

// ---- Rules ----

TEST_F(FirewallTest, AddRuleBeforeTheTableFails) {
  // Adding a rule does not create the table either. nft's exit 1 with "No such file or directory"
  // is passed back.
  json r = call("nftAddRule", {{"chain", "out"}, {"verdict", "accept"}, {"comment", "c"}});
  EXPECT_EQ(r.value("ok", true), false);
  std::string e = r.value("error", "");
  EXPECT_TRUE(e.starts_with("nftAddRule: nft: exit status 1 \u2014 ")) << e;
  EXPECT_NE(e.find("No such file or directory"), std::string::npos) << e;
  EXPECT_FALSE(tablePresent());
}

TEST_F(FirewallTest, AddRuleComposesTheConditions) {
  expectOk("nftEnsureTable");
  // On the in chain, the interface, address and port become iifname, saddr and sport. ifaceNot
  // turns == into !=. The order is ct state, interface, address, port, then verdict.
  expectOk("nftAddRule", {{"chain", "in"},
                          {"verdict", "drop"},
                          {"comment", "all-in"},
                          {"ctState", "established,related"},
                          {"iface", "ve0"},
                          {"ifaceNot", true},
                          {"addr", "10.8.0.0/24"},
                          {"port", 53},
                          {"protocol", "udp"}});
  // On the out chain the same fields become oifname, daddr and dport. The IPv6 literal selects ip6
  // and the protocol selects tcp.
  expectOk("nftAddRule", {{"chain", "out"},
                          {"verdict", "reject"},
                          {"comment", "all-out"},
                          {"ctState", "new"},
                          {"iface", "ve0"},
                          {"addr", "2001:db8::1"},
                          {"port", 443},
                          {"protocol", "tcp"}});
  // With only the required fields, the rule is just its verdict.
  expectOk("nftAddRule", {{"chain", "out"}, {"verdict", "accept"}, {"comment", "bare"}});

  // nft's own reading of the same rules, written directly, is the oracle.
  CommandResult direct = run({"sh", "-c",
                              "nft add table inet oracle && "
                              "nft add chain inet oracle out && nft add chain inet oracle in && "
                              "nft add rule inet oracle in ct state established,related "
                              "iifname != '\"ve0\"' ip saddr 10.8.0.0/24 udp sport 53 drop && "
                              "nft add rule inet oracle out ct state new oifname == '\"ve0\"' "
                              "ip6 daddr 2001:db8::1 tcp dport 443 reject && "
                              "nft add rule inet oracle out accept"});
  ASSERT_EQ(direct.status, 0) << direct.output;
  json oracle = sb.runJson({"nft", "-j", "list", "table", "inet", "oracle"});
  std::vector<std::string> want;
  for (const json& e : oracle["nftables"]) {
    if (e.contains("rule")) want.push_back(e["rule"]["expr"].dump());
  }
  // nft lists rules chain by chain: out (all-out, bare), then in (all-in).
  std::vector<json> got = rules();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(want.size(), 3u);
  const char* comments[] = {"all-out", "bare", "all-in"};
  const char* chains[] = {"out", "out", "in"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(got[i].value("chain", ""), chains[i]);
    EXPECT_EQ(got[i].value("comment", ""), comments[i]);
    EXPECT_EQ(got[i]["expr"].dump(), want[i]) << comments[i];
  }
}

// ---- Listing and removal ----

// Wraps the real nft so that every run and every script is logged to
// /run/kivane/nft.log.
void logNftRuns(Sandbox& sb) {
  sb.writeTool("nft",
               "#!/bin/sh\n"
               "log=/run/kivane/nft.log\n"
               "{ printf RUN; for a; do printf ' [%s]' \"$a\"; done; echo; } >> $log\n"
               "if [ \"$1\" = -f ]; then\n"
               "  s=/run/kivane/script.$$\n"
               "  cat > $s; cat $s >> $log; echo '.' >> $log\n"
               "  " +
                   realNft() +
                   " \"$@\" < $s; rc=$?; rm -f $s; exit $rc\n"
                   "fi\n"
                   "exec " +
                   realNft() + " \"$@\"\n");
}

// Reads the whole file into one string.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(FirewallTest, ListingShowsChainsRulesHandlesComments) {
  expectOk("nftEnsureTable");
  expectOk("nftSetChainPolicy", {{"chain", "in"}, {"policy", "drop"}});
  expectOk("nftAddRule", {{"chain", "out"}, {"verdict", "accept"}, {"comment", "web"}});
  expectOk("nftAddRule", {{"chain", "in"}, {"verdict", "accept"}, {"comment", "web-dns"}});
  // A chain of another kind, without a policy, made behind the daemon's back.
  must({"nft", "add", "chain", "inet", "kivane", "side"});
  must({"nft", "add", "rule", "inet", "kivane", "side", "counter"});

  // The expected data, straight from nft's listing.
  json chains = json::array(), rs = json::array();
  json all = listing();
  for (const json& e : all["nftables"]) {
    if (e.contains("chain")) {
      // Chains without a policy map to "", and rules without a comment map to "". This matches the
      // daemon's reply form.
      chains.push_back({{"name", e["chain"]["name"]}, {"policy", e["chain"].value("policy", "")}});
    }
    if (e.contains("rule")) {
      rs.push_back({{"chain", e["rule"]["chain"]},
                    {"handle", e["rule"]["handle"]},
                    {"comment", e["rule"].value("comment", "")}});
    }
  }
  // The chains appear in creation order: out and in from the ensure, then side.
  EXPECT_EQ(chains, json::parse(R"([{"name":"out","policy":"accept"},{"name":"in","policy":"drop"},
                                    {"name":"side","policy":""}])"));
  ASSERT_EQ(rs.size(), 3u);

  json r = call("nftTableInfo", {{"ignored", true}});
  // The daemon's reply must match exactly: present true, plus the chain and rule data taken from
  // nft above. The unknown parameter is ignored.
  EXPECT_EQ(r,
            json({{"ok", true}, {"data", {{"present", true}, {"chains", chains}, {"rules", rs}}}}));
}

TEST_F(FirewallTest, ListingOfAMissingTable) {
  // The raw reply: the lists are lists, never null.
  ASSERT_TRUE(client.send(R"({"method":"nftTableInfo"})"));
  // The raw line fixes the key order (chains, present, rules) and shows empty arrays, not null,
  // for a missing table.
  EXPECT_EQ(client.readLine(), R"({"ok":true,"data":{"chains":[],"present":false,"rules":[]}})");
  // Deleting by prefix with no table succeeds and returns no data.
  expectOk("nftDeleteRulesByComment", {{"prefix", "web"}});

  expectOk("nftEnsureTable");
  ASSERT_TRUE(client.send(R"({"method":"nftTableInfo"})"));
  EXPECT_EQ(client.readLine(), R"({"ok":true,"data":{"chains":[{"name":"out","policy":"accept"},)"
                               R"({"name":"in","policy":"accept"}],"present":true,"rules":[]}})");
  // A table without rules: nothing removed, no count.
  expectOk("nftDeleteRulesByComment", {{"prefix", "web"}});
}

TEST_F(FirewallTest, RemovalByPrefixInOneRun) {
  expectOk("nftEnsureTable");
  expectOk("enableKillSwitch", {{"iface", "wg0"}, {"serverIP", "198.51.100.7"}});
  // Prefix matching is case-sensitive: web, web-dns, web.2 and the second web match, while WEB-x
  // does not, giving 4.
  const std::pair<const char*, const char*> added[] = {
      {"out", "web"}, {"in", "web-dns"}, {"out", "web.2"}, {"in", "WEB-x"}, {"in", "web"}};
  for (const auto& [c, comment] : added) {
    expectOk("nftAddRule", {{"chain", c}, {"verdict", "accept"}, {"comment", comment}});
  }
  // The handles nft gave the rules that prefix web selects, largest first.
  std::vector<std::pair<std::int64_t, std::string>> selected;
  for (const json& r : rules()) {
    std::string comment = r.value("comment", "");
    if (comment.starts_with("web"))
      selected.emplace_back(r["handle"].get<std::int64_t>(), r["chain"]);
  }
  ASSERT_EQ(selected.size(), 4u);
  // Sorting through reverse iterators puts the pairs in descending order, so the largest handle
  // comes first, matching the order of the daemon's script.
  std::sort(selected.rbegin(), selected.rend());
  std::string script;
  for (const auto& [h, c] : selected)
    script += "delete rule inet kivane " + c + " handle " + std::to_string(h) + "\n";

  logNftRuns(sb);
  json r = call("nftDeleteRulesByComment", {{"prefix", "web"}});
  EXPECT_EQ(r, json::parse(R"({"ok":true,"data":{"deleted":4}})"));
  // The log shows exactly two runs: one JSON listing, where the table is passed as the single
  // argument "inet kivane", then one script on stdin holding every deletion. So the removal is a
  // single nft -f run.
  EXPECT_EQ(readFile(sb.runDir() + "/nft.log"),
            "RUN [-j] [list] [table] [inet kivane]\nRUN [-f] [-]\n" + script + ".\n");

  std::vector<std::string> left;
  for (const json& rule : rules())
    left.push_back(rule.value("chain", "") + ":" + rule.value("comment", ""));
  // The kill switch's comment-less rules and WEB-x stay.
  EXPECT_EQ(left,
            (std::vector<std::string>{"in:WEB-x", "output:", "output:", "output:", "output:"}));

  // Nothing left to match: no count.
  expectOk("nftDeleteRulesByComment", {{"prefix", "web"}});
  expectOk("nftDeleteRulesByComment", {{"prefix", "w"}});
  EXPECT_EQ(rules().size(), 5u);
}

TEST_F(FirewallTest, RemovalExact) {
  expectOk("nftEnsureTable");
  for (const char* comment : {"web", "web-dns", "web.2", "WEB-x"}) {
    expectOk("nftAddRule", {{"chain", "out"}, {"verdict", "accept"}, {"comment", comment}});
  }
  // With exact true only the comment "web" itself is removed. The longer comments that start with
  // web stay.
  json r = call("nftDeleteRulesByComment", {{"prefix", "web"}, {"exact", true}});
  EXPECT_EQ(r, json::parse(R"({"ok":true,"data":{"deleted":1}})"));
  std::vector<std::string> left;
  for (const json& rule : rules()) left.push_back(rule.value("comment", ""));
  EXPECT_EQ(left, (std::vector<std::string>{"web-dns", "web.2", "WEB-x"}));
  // The string "true" is not taken as exact. Only as a prefix does "WEB" match WEB-x; as an exact
  // match it would delete nothing, not 1.
  r = call("nftDeleteRulesByComment", {{"prefix", "WEB"}, {"exact", "true"}});
  EXPECT_EQ(r, json::parse(R"({"ok":true,"data":{"deleted":1}})"));
}

TEST_F(FirewallTest, RemovalOfARuleGoneMeanwhileRemovesNothing) {
  expectOk("nftEnsureTable");
  expectOk("nftAddRule", {{"chain", "out"}, {"verdict", "accept"}, {"comment", "web"}});
  expectOk("nftAddRule", {{"chain", "in"}, {"verdict", "accept"}, {"comment", "web-2"}});
  std::int64_t gone = rules("out").at(0)["handle"].get<std::int64_t>();
  // An nft that lists the table and then, before the removal script, loses a rule.
  sb.writeTool("nft",
               "#!/bin/sh\n"
               "if [ \"$1\" = -f ]; then " +
                   realNft() + " delete rule inet kivane out handle " + std::to_string(gone) +
                   "; fi\n"
                   "exec " +
                   realNft() + " \"$@\"\n");
  json r = call("nftDeleteRulesByComment", {{"prefix", "web"}});
  EXPECT_EQ(r.value("ok", true), false);
  EXPECT_TRUE(
      r.value("error", "").starts_with("nftDeleteRulesByComment: nft: exit status 1 \u2014 "))
      << r.dump();
  // One transaction: the other selected rule is still there.
  EXPECT_EQ(rules("in").size(), 1u);
}

}  // namespace
}  // namespace kivane::test
