// Links, addresses and routes: the real daemon runs the real ip inside the
// sandbox's network namespace, and each effect is read back with `ip -j`.
//
// Topology, made afresh in every test's namespace:
//
//     va <──── veth ────> vb     the route tests give va 10.8.0.2/24 and
//                                 fd00::2/64 and bring both ends up; the
//                                 gateways 10.8.0.1 and fd00::1 are on va's link
//     tn0                         a persistent TUN device (delLink only)
//
// The kernel here has no dummy link type, hence the veth pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "harness.h"

namespace kivane::test {
namespace {

using nlohmann::json;

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"}), 0);
    client = sb.connect();
    ASSERT_TRUE(client.valid());
  }

  // Runs ip in the sandbox; its exit status.
  int ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = sb.run(argv);
    EXPECT_EQ(r.status, 0) << join(argv, " ") << ": " << r.output;
    return r.status;
  }

  json link(const std::string& name) {
    json j = sb.runJson({"ip", "-j", "link", "show", "dev", name});
    return j.empty() ? json::object() : j[0];
  }
  bool hasFlag(const std::string& name, const std::string& flag) {
    json flags = link(name).value("flags", json::array());
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  }
  bool linkExists(const std::string& name) {
    CommandResult r = sb.run({"ip", "link", "show", "dev", name});
    return r.status == 0;
  }
  // "10.8.0.2/24" for each address of the link, in ip's order.
  std::vector<std::string> addrs(const std::string& name) {
    std::vector<std::string> out;
    json j = sb.runJson({"ip", "-j", "addr", "show", "dev", name});
    if (j.empty()) return out;
    for (const json& a : j[0].value("addr_info", json::array())) {
      out.push_back(a.at("local").get<std::string>() + "/" +
                    std::to_string(a.at("prefixlen").get<int>()));
    }
    return out;
  }
  json routes(const std::string& table, const std::string& family = "-4") {
    return sb.runJson({"ip", "-j", family, "route", "show", "table", table});
  }

  // The reply the daemon owes when ip fails: "ip", the arguments, ip's own
  // exit status and words. They are found by running the same command in the
  // sandbox, so call this only for a failure that repeats and changes nothing.
  std::string ipFailure(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = sb.run(argv);
    EXPECT_NE(r.status, 0) << join(argv, " ");
    EXPECT_FALSE(trimSpace(r.output).empty()) << join(argv, " ");
    return "ip " + join(args, " ") + ": exit status " + std::to_string(r.status) + " \u2014 " +
           trimSpace(r.output);
  }

  void expectOk(const json& reply) { EXPECT_EQ(reply, json({{"ok", true}})) << reply.dump(); }
  void expectError(const json& reply, const std::string& error) {
    EXPECT_EQ(reply, json({{"ok", false}, {"error", error}})) << reply.dump();
  }

  Sandbox sb;
  Client client;
};

// ---- addresses -----------------------------------------------------------------

TEST_F(LinksTest, AddressesAreAddedAsWrittenAndFlushed) {
  expectOk(client.call("setAddr", {{"iface", "va"}, {"cidr", "10.8.0.2/24"}}));
  expectOk(client.call("setAddr", {{"iface", "va"}, {"cidr", "fd00::2/64"}}));
  expectOk(client.call("setAddr", {{"iface", "va"}, {"cidr", "192.168.7.9/32"}}));
  std::vector<std::string> got = addrs("va");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"10.8.0.2/24", "192.168.7.9/32", "fd00::2/64"}));
  // The peer is left alone.
  EXPECT_TRUE(addrs("vb").empty());

  // An address already assigned: ip's refusal comes back word for word.
  json reply = client.call("setAddr", {{"iface", "va"}, {"cidr", "10.8.0.2/24"}});
  expectError(reply, ipFailure({"addr", "add", "10.8.0.2/24", "dev", "va"}));

  expectOk(client.call("flushAddr", {{"iface", "va"}}));
  EXPECT_TRUE(addrs("va").empty());
  // Flushing a link without addresses is no failure.
  expectOk(client.call("flushAddr", {{"iface", "va"}}));
}

TEST_F(LinksTest, AddressValidationChangesNothing) {
  struct Case {
    json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"iface", "va"}}, "setAddr: cidr must be an address/prefix like 10.8.0.2/24"},
      {{{"iface", "va"}, {"cidr", "10.8.0.2"}},
       "setAddr: cidr must be an address/prefix like 10.8.0.2/24"},
      {{{"iface", "va"}, {"cidr", "10.8.0.2/33"}},
       "setAddr: cidr must be an address/prefix like 10.8.0.2/24"},
      {{{"iface", "va"}, {"cidr", "10.8.0.2/24 dev vb"}},
       "setAddr: cidr must be an address/prefix like 10.8.0.2/24"},
      {{{"iface", "va vb"}, {"cidr", "10.8.0.2/24"}}, "setAddr: invalid interface name"},
      {{{"iface", "8va"}, {"cidr", "bogus"}}, "setAddr: invalid interface name"},
      {{{"cidr", "10.8.0.2/24"}}, "setAddr: invalid interface name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    expectError(client.call("setAddr", c.params), c.error);
  }
  EXPECT_TRUE(addrs("va").empty());
  EXPECT_TRUE(addrs("vb").empty());
}

// ---- MTU and transmit queue ------------------------------------------------------

TEST_F(LinksTest, MtuIsSetWithinBounds) {
  struct Case {
    json mtu;
    int want;  // the MTU ip shows afterwards
  };
  const std::vector<Case> cases = {{1400, 1400}, {1500.7, 1500}, {68, 68}, {9000, 9000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtu.dump());
    expectOk(client.call("setMtu", {{"iface", "va"}, {"mtu", c.mtu}}));
    EXPECT_EQ(link("va").at("mtu"), c.want);
  }

  // Out of range, or no number at all: refused before ip runs, MTU kept.
  for (const json& mtu : {json(67), json(65537), json(0), json(-1500), json("1400"), json()}) {
    SCOPED_TRACE(mtu.dump());
    expectError(client.call("setMtu", {{"iface", "va"}, {"mtu", mtu}}), "setMtu: mtu out of range");
    EXPECT_EQ(link("va").at("mtu"), 9000);
  }
  expectError(client.call("setMtu", {{"iface", "va"}}), "setMtu: mtu out of range");

  // 65536 is in range, so ip runs; a veth link's own limit is 65535, and the
  // device's refusal comes back as ip's failure.
  json reply = client.call("setMtu", {{"iface", "va"}, {"mtu", 65536}});
  expectError(reply, ipFailure({"link", "set", "dev", "va", "mtu", "65536"}));
  EXPECT_EQ(link("va").at("mtu"), 9000);

  // The loopback device of the sandbox takes 65536.
  expectOk(client.call("setMtu", {{"iface", "lo"}, {"mtu", 65536}}));
  EXPECT_EQ(link("lo").at("mtu"), 65536);
}

TEST_F(LinksTest, TxQueueLenIsSetWithinBounds) {
  struct Case {
    json params;
    int want;
  };
  const std::vector<Case> cases = {
      {{{"iface", "va"}, {"len", 77}}, 77},
      {{{"iface", "va"}, {"len", 100000}}, 100000},
      {{{"iface", "va"}, {"len", 500.9}}, 500},
      // Absent reads as 0, which is in range.
      {{{"iface", "va"}}, 0},
      {{{"iface", "va"}, {"len", 9}}, 9},
      {{{"iface", "va"}, {"len", nullptr}}, 0},
      {{{"iface", "va"}, {"len", 42}}, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    expectOk(client.call("setTxQueueLen", c.params));
    // ip leaves txqlen out when it is 0.
    EXPECT_EQ(link("va").value("txqlen", 0), c.want);
  }
  for (const json& len : {json(-1), json(100001), json(1e12)}) {
    SCOPED_TRACE(len.dump());
    expectError(client.call("setTxQueueLen", {{"iface", "va"}, {"len", len}}),
                "setTxQueueLen: len out of range");
    EXPECT_EQ(link("va").value("txqlen", 0), 42);
  }
}

// ---- link state ------------------------------------------------------------------

TEST_F(LinksTest, OnlyBooleanFalseTakesTheLinkDown) {
  // The peer stays down, so an "up" va reports LOWERLAYERDOWN as its operstate:
  // what the daemon sets is the UP flag.
  struct Case {
    json params;
    bool up;
  };
  const std::vector<Case> cases = {
      {{{"iface", "va"}}, true},
      {{{"iface", "va"}, {"up", false}}, false},
      {{{"iface", "va"}, {"up", true}}, true},
      {{{"iface", "va"}, {"up", false}}, false},
      {{{"iface", "va"}, {"up", "false"}}, true},
      {{{"iface", "va"}, {"up", false}}, false},
      {{{"iface", "va"}, {"up", 0}}, true},
      {{{"iface", "va"}, {"up", false}}, false},
      {{{"iface", "va"}, {"up", nullptr}}, true},
      {{{"iface", "va"}, {"up", false}}, false},
      {{{"iface", "va"}, {"up", json::array({false})}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    expectOk(client.call("setLinkUp", c.params));
    EXPECT_EQ(hasFlag("va", "UP"), c.up);
  }
  EXPECT_FALSE(hasFlag("vb", "UP"));

  // With both ends up the link really runs.
  expectOk(client.call("setLinkUp", {{"iface", "vb"}, {"up", true}}));
  EXPECT_EQ(link("va").at("operstate"), "UP");
}

// ---- deleting links --------------------------------------------------------------

TEST_F(LinksTest, DelLinkRemovesTunAndVethDevices) {
  ASSERT_EQ(ip({"tuntap", "add", "dev", "tn0", "mode", "tun"}), 0);
  ASSERT_TRUE(linkExists("tn0"));
  expectOk(client.call("delLink", {{"iface", "tn0"}}));
  EXPECT_FALSE(linkExists("tn0"));

  // Deleting one end of a veth pair removes both.
  expectOk(client.call("delLink", {{"iface", "vb"}}));
  EXPECT_FALSE(linkExists("vb"));
  EXPECT_FALSE(linkExists("va"));

  json reply = client.call("delLink", {{"iface", "va"}});
  expectError(reply, ipFailure({"link", "del", "dev", "va"}));
  EXPECT_EQ(reply["error"].get<std::string>().rfind("ip link del dev va: exit status ", 0), 0u);
}

// ---- names -------------------------------------------------------------------------

TEST_F(LinksTest, EveryLinkMethodRefusesABadNameAndLeavesTheLinkAlone) {
  ASSERT_EQ(ip({"addr", "add", "10.8.0.2/24", "dev", "va"}), 0);
  ASSERT_EQ(ip({"link", "set", "dev", "va", "up"}), 0);
  const json before = link("va");

  const std::vector<std::string> methods = {"flushAddr",     "setAddr",   "setMtu",
                                            "setTxQueueLen", "setLinkUp", "delLink"};
  const std::vector<json> names = {
      json(),  json(""),     json("va "),    json("1va"), json("abcdefghijklmnopq"),
      json(7), json("va\n"), json("v\u00e4")};
  for (const std::string& method : methods) {
    for (const json& name : names) {
      SCOPED_TRACE(method + " " + name.dump());
      json params = {{"cidr", "10.9.0.1/24"}, {"mtu", 1400}, {"len", 5}, {"up", false}};
      if (!name.is_null()) params["iface"] = name;
      expectError(client.call(method, params), method + ": invalid interface name");
    }
  }
  EXPECT_EQ(link("va"), before);
  EXPECT_EQ(addrs("va"), std::vector<std::string>{"10.8.0.2/24"});
  EXPECT_TRUE(linkExists("vb"));
}

TEST_F(LinksTest, MissingDeviceFailuresNameTheCommand) {
  struct Case {
    std::string method;
    json params;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"flushAddr", {{"iface", "nope0"}}, {"addr", "flush", "dev", "nope0"}},
      {"setAddr",
       {{"iface", "nope0"}, {"cidr", "10.1.1.1/24"}},
       {"addr", "add", "10.1.1.1/24", "dev", "nope0"}},
      {"setMtu",
       {{"iface", "nope0"}, {"mtu", 1400}},
       {"link", "set", "dev", "nope0", "mtu", "1400"}},
      {"setTxQueueLen",
       {{"iface", "nope0"}, {"len", 10}},
       {"link", "set", "dev", "nope0", "txqueuelen", "10"}},
      {"setLinkUp", {{"iface", "nope0"}, {"up", false}}, {"link", "set", "dev", "nope0", "down"}},
      {"delLink", {{"iface", "nope0"}}, {"link", "del", "dev", "nope0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    json reply = client.call(c.method, c.params);
    expectError(reply, ipFailure(c.args));
    const std::string error = reply.value("error", "");
    EXPECT_EQ(error.rfind("ip " + join(c.args, " ") + ": exit status ", 0), 0u) << error;
  }
}

// ---- routes ------------------------------------------------------------------------

class RoutesTest : public LinksTest {
 protected:
  void SetUp() override {
    LinksTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(ip({"addr", "add", "10.8.0.2/24", "dev", "va"}), 0);
    ASSERT_EQ(ip({"addr", "add", "fd00::2/64", "dev", "va", "nodad"}), 0);
    ASSERT_EQ(ip({"link", "set", "dev", "va", "up"}), 0);
    ASSERT_EQ(ip({"link", "set", "dev", "vb", "up"}), 0);
  }

  // The routes of a table whose destination is dst.
  std::vector<json> routesTo(const std::string& dst, const std::string& table = "main",
                             const std::string& family = "-4") {
    std::vector<json> out;
    for (const json& r : routes(table, family)) {
      if (r.value("dst", "") == dst) out.push_back(r);
    }
    return out;
  }
};

TEST_F(RoutesTest, AddRouteWithEveryPair) {
  expectOk(client.call("addRoute", {{"dst", "10.9.0.0/16"},
                                    {"via", "10.8.0.1"},
                                    {"dev", "va"},
                                    {"metric", 50},
                                    {"table", 100}}));
  std::vector<json> got = routesTo("10.9.0.0/16", "100");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value("gateway", ""), "10.8.0.1");
  EXPECT_EQ(got[0].value("dev", ""), "va");
  EXPECT_EQ(got[0].value("metric", -1), 50);
  EXPECT_TRUE(routesTo("10.9.0.0/16").empty());  // not in main
}

TEST_F(RoutesTest, AddRouteDestinationsAndDefaults) {
  expectOk(client.call("addRoute", {{"dst", "default"}, {"via", "10.8.0.1"}}));
  std::vector<json> def = routesTo("default");
  ASSERT_EQ(def.size(), 1u);
  EXPECT_EQ(def[0].value("gateway", ""), "10.8.0.1");
  EXPECT_EQ(def[0].value("dev", ""), "va");

  // A bare address is a host route.
  expectOk(client.call("addRoute", {{"dst", "10.1.2.3"}, {"dev", "va"}}));
  EXPECT_EQ(routesTo("10.1.2.3").size(), 1u);

  // IPv6, with a gateway on the link.
  expectOk(client.call("addRoute", {{"dst", "2001:db8::/32"}, {"via", "fd00::1"}}));
  std::vector<json> v6 = routesTo("2001:db8::/32", "main", "-6");
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].value("gateway", ""), "fd00::1");
  EXPECT_EQ(v6[0].value("dev", ""), "va");

  // Empty via and dev are left out; metric null reads as 0; table 0 is the
  // kernel's way of naming no table, so the route lands in main.
  expectOk(client.call(
      "addRoute",
      {{"dst", "10.20.0.0/16"}, {"via", ""}, {"dev", "vb"}, {"metric", nullptr}, {"table", 0}}));
  std::vector<json> r = routesTo("10.20.0.0/16");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].value("dev", ""), "vb");
  EXPECT_FALSE(r[0].contains("gateway"));
  EXPECT_EQ(r[0].value("metric", 0), 0);

  // A fraction is cut; a text counts as present and reads as 0.
  expectOk(client.call("addRoute", {{"dst", "10.21.0.0/16"}, {"dev", "va"}, {"metric", 100.9}}));
  expectOk(client.call("addRoute", {{"dst", "10.21.0.0/16"}, {"dev", "va"}, {"metric", "7"}}));
  std::vector<json> m = routesTo("10.21.0.0/16");
  ASSERT_EQ(m.size(), 2u);
  std::vector<int> metrics{m[0].value("metric", 0), m[1].value("metric", 0)};
  std::sort(metrics.begin(), metrics.end());
  EXPECT_EQ(metrics, (std::vector<int>{0, 100}));
}

TEST_F(RoutesTest, ReplaceOverAnExistingRoute) {
  expectOk(client.call("addRoute", {{"dst", "default"}, {"via", "10.8.0.1"}, {"dev", "va"}}));

  // A second add of the same route fails with ip's own words.
  json reply = client.call("addRoute", {{"dst", "default"}, {"via", "10.8.0.1"}, {"dev", "va"}});
  expectError(reply, ipFailure({"route", "add", "default", "via", "10.8.0.1", "dev", "va"}));
  EXPECT_EQ(reply.value("error", "").rfind("ip route add default via 10.8.0.1 dev va: ", 0), 0u);

  // replace as a text is no replace: still an add, refused like the one above.
  reply = client.call(
      "addRoute", {{"dst", "default"}, {"via", "10.8.0.3"}, {"dev", "va"}, {"replace", "true"}});
  expectError(reply, ipFailure({"route", "add", "default", "via", "10.8.0.3", "dev", "va"}));
  ASSERT_EQ(routesTo("default").size(), 1u);
  EXPECT_EQ(routesTo("default")[0].value("gateway", ""), "10.8.0.1");

  expectOk(client.call(
      "addRoute", {{"dst", "default"}, {"via", "10.8.0.3"}, {"dev", "va"}, {"replace", true}}));
  std::vector<json> def = routesTo("default");
  ASSERT_EQ(def.size(), 1u);
  EXPECT_EQ(def[0].value("gateway", ""), "10.8.0.3");

  // replace also creates a route that is not there yet.
  expectOk(client.call("addRoute", {{"dst", "10.30.0.0/16"}, {"dev", "va"}, {"replace", true}}));
  EXPECT_EQ(routesTo("10.30.0.0/16").size(), 1u);
}

TEST_F(RoutesTest, DeleteWithAndWithoutTable) {
  ASSERT_EQ(ip({"route", "add", "10.9.0.0/16", "dev", "va"}), 0);
  ASSERT_EQ(ip({"route", "add", "10.9.0.0/16", "dev", "va", "table", "100"}), 0);

  // With a table only that table's route goes; via, dev and metric are ignored.
  expectOk(client.call(
      "delRoute",
      {{"dst", "10.9.0.0/16"}, {"table", 100}, {"via", "bogus"}, {"dev", "0bad"}, {"metric", 9}}));
  EXPECT_TRUE(routesTo("10.9.0.0/16", "100").empty());
  EXPECT_EQ(routesTo("10.9.0.0/16").size(), 1u);

  // Without a table ip deletes from main.
  expectOk(client.call("delRoute", {{"dst", "10.9.0.0/16"}}));
  EXPECT_TRUE(routesTo("10.9.0.0/16").empty());

  // Nothing left to delete: ip's failure, relayed.
  json reply = client.call("delRoute", {{"dst", "10.9.0.0/16"}, {"table", 100}});
  expectError(reply, ipFailure({"route", "del", "10.9.0.0/16", "table", "100"}));
  EXPECT_EQ(reply.value("error", "").rfind("ip route del 10.9.0.0/16 table 100: exit status ", 0),
            0u);

  // A host route and the default route.
  ASSERT_EQ(ip({"route", "add", "10.1.2.3", "dev", "va"}), 0);
  ASSERT_EQ(ip({"route", "add", "default", "via", "10.8.0.1"}), 0);
  expectOk(client.call("delRoute", {{"dst", "10.1.2.3"}}));
  expectOk(client.call("delRoute", {{"dst", "default"}}));
  EXPECT_TRUE(routesTo("10.1.2.3").empty());
  EXPECT_TRUE(routesTo("default").empty());
}

TEST_F(RoutesTest, RouteFailuresFromTheKernel) {
  struct Case {
    json params;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      // A gateway off every link.
      {{{"dst", "10.40.0.0/16"}, {"via", "192.0.2.1"}},
       {"route", "add", "10.40.0.0/16", "via", "192.0.2.1"}},
      // A device that does not exist.
      {{{"dst", "10.40.0.0/16"}, {"dev", "nope0"}},
       {"route", "add", "10.40.0.0/16", "dev", "nope0"}},
      // A metric the tool refuses: no range test stands in front of it.
      {{{"dst", "10.40.0.0/16"}, {"dev", "va"}, {"metric", -5}},
       {"route", "add", "10.40.0.0/16", "dev", "va", "metric", "-5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    expectError(client.call("addRoute", c.params), ipFailure(c.args));
  }
  EXPECT_TRUE(routesTo("10.40.0.0/16").empty());
}

TEST_F(RoutesTest, RouteValidationChangesNothing) {
  const json before = routes("all");
  const std::string addDst = "addRoute: dst must be 'default', an address or a CIDR prefix";
  const std::string delDst = "delRoute: dst must be 'default', an address or a CIDR prefix";
  struct Case {
    std::string method;
    json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"addRoute", json::object(), "addRoute: dst is required"},
      {"addRoute", {{"dst", ""}, {"dev", "va"}}, "addRoute: dst is required"},
      {"addRoute", {{"dst", 10}, {"dev", "va"}}, "addRoute: dst is required"},
      {"addRoute", {{"dst", "Default"}, {"dev", "va"}}, addDst},
      {"addRoute", {{"dst", " default"}, {"dev", "va"}}, addDst},
      {"addRoute", {{"dst", "default "}, {"dev", "va"}}, addDst},
      {"addRoute", {{"dst", "10.0.0.0/33"}, {"dev", "va"}}, addDst},
      {"addRoute", {{"dst", "2001:db8::/129"}, {"dev", "va"}}, addDst},
      {"addRoute", {{"dst", "example.com"}, {"dev", "va"}}, addDst},
      {"addRoute",
       {{"dst", "10.9.0.0/16"}, {"via", "gateway.lan"}},
       "addRoute: via must be a literal IP address"},
      {"addRoute",
       {{"dst", "10.9.0.0/16"}, {"via", "gw"}, {"dev", "0bad"}},
       "addRoute: via must be a literal IP address"},
      {"addRoute",
       {{"dst", "10.9.0.0/16"}, {"dev", "va table 5"}},
       "addRoute: invalid interface name"},
      {"delRoute", json::object(), "delRoute: dst is required"},
      {"delRoute", {{"dst", nullptr}, {"table", 100}}, "delRoute: dst is required"},
      {"delRoute", {{"dst", "DEFAULT"}}, delDst},
      {"delRoute", {{"dst", "10.8.0.0/08"}}, delDst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    expectError(client.call(c.method, c.params), c.error);
  }
  EXPECT_EQ(routes("all"), before);
}

}  // namespace
}  // namespace kivane::test
