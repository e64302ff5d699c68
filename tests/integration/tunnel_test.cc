// The tunnel: the real daemon creates TUN devices in the sandbox's network
// namespace, configures them with the real ip and runs the test engine
// (tests/engine) on them, which reports how it was started and answers ping.
//
//   sandbox netns:  kivane0 (TUN, 10.8.0.2/24, MTU 1400, up)
//                     │ descriptor 3
//                   kivane-test-engine ── answers echo requests for 10.8.0.0/24
//
// Every check reads the kernel with ip inside the sandbox, or the engine's
// own report; nothing touches the host's network or processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "harness.h"
#include "tunnel_engine.h"

namespace kivane::test {
namespace {

using nlohmann::json;

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = sb.connect();
    ASSERT_TRUE(client.valid());
  }

  json start(const json& params) { return client.call("startTunnel", params); }
  json stop() { return client.call("stopTunnel"); }
  json status() { return client.call("tunnelStatus"); }

  json link(const std::string& name) {
    json j = sb.runJson({"ip", "-j", "addr", "show", "dev", name});
    return j.empty() ? json::object() : j[0];
  }
  // The IPv4 addresses (the kernel adds an IPv6 link-local one by itself).
  std::vector<std::string> addrs(const std::string& name) {
    std::vector<std::string> out;
    json j = sb.runJson({"ip", "-j", "-4", "addr", "show", "dev", name});
    if (j.empty()) return out;
    for (const json& a : j[0].value("addr_info", json::array())) {
      out.push_back(a.at("local").get<std::string>() + "/" +
                    std::to_string(a.at("prefixlen").get<int>()));
    }
    return out;
  }
  bool up(const std::string& name) {
    json flags = link(name).value("flags", json::array());
    return std::find(flags.begin(), flags.end(), "UP") != flags.end();
  }

  // Starts a well-behaved engine as `creds` and returns the reply.
  json startAs(const Credentials& creds, const std::string& config,
               const std::string& cidr = "10.8.0.2/24") {
    Client c = sb.connect(creds);
    return c.call("startTunnel", {{"config", config}, {"cidr", cidr}});
  }

  Sandbox sb{withTestEngine()};
  EngineFiles files;
  Client client;
};

TEST_F(TunnelTest, StartRunsTheEngineOnTheNewDevice) {
  // More daemon descriptors to leak, were any to leak: other connections.
  Client other1 = sb.connect();
  Client other2 = sb.connect();
  ASSERT_TRUE(other1.valid() && other2.valid());

  json r = start({{"config", files.config("e2e", "run")}, {"cidr", "10.8.0.2/24"}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_FALSE(r.contains("error")) << r.dump();
  ASSERT_EQ(r["data"]["iface"], "kivane0");
  ASSERT_TRUE(r["data"]["pid"].is_number_integer()) << r.dump();
  const long pid = r["data"]["pid"].get<long>();

  // The interface: the address, MTU 1400, up.
  EXPECT_EQ(addrs("kivane0"), std::vector<std::string>{"10.8.0.2/24"});
  EXPECT_EQ(link("kivane0").value("mtu", 0), 1400);
  EXPECT_TRUE(up("kivane0"));

  auto report = files.waitReport("e2e");
  EXPECT_EQ(report["pid"], std::to_string(pid));
  EXPECT_EQ(report["tun"], "kivane0");
  // Its own process group, led by itself.
  EXPECT_EQ(report["pgid"], std::to_string(pid));
  // The requesting member's ids and nothing more: no other group, no capability.
  EXPECT_EQ(report["uid"], "4001 4001 4001");
  EXPECT_EQ(report["gid"], "4242 4242 4242");
  EXPECT_EQ(report["groups"], "4242");
  EXPECT_EQ(report["CapEff"], "0000000000000000");
  EXPECT_EQ(report["CapPrm"], "0000000000000000");
  EXPECT_EQ(report["CapAmb"], "0000000000000000");
  EXPECT_EQ(report["probe-write"], "Permission denied");
  EXPECT_EQ(EngineFiles::read(files.rootOwnedFile()), "root's\n");
  // Default dispositions, empty mask (the daemon blocks SIGTERM and SIGINT
  // and ignores SIGPIPE itself).
  EXPECT_EQ(report["SigBlk"], "0000000000000000");
  EXPECT_EQ(report["SigIgn"], "0000000000000000");
  // Exactly four descriptors: the null device, the daemon's output and error
  // streams, and the TUN device.
  EXPECT_EQ(report["fds"], "0,1,2,3");
  EXPECT_EQ(report["fd0"], "/dev/null");
  EXPECT_EQ(report["fd1"], sb.root() + "/kivaned.log");
  EXPECT_EQ(report["fd2"], sb.root() + "/kivaned.log");
  EXPECT_EQ(report["fd3"], "/dev/net/tun");

  // Descriptor 3 is the working device: the engine answers through it.
  CommandResult ping = sb.run({"ping", "-c1", "-W2", "10.8.0.1"});
  EXPECT_EQ(ping.status, 0) << ping.output;

  json st = status();
  EXPECT_EQ(st["ok"], true);
  EXPECT_EQ(st["data"], (json{{"running", true}, {"iface", "kivane0"}, {"pid", pid}}));

  json s = stop();
  EXPECT_EQ(s, (json{{"ok", true}})) << s.dump();
  EXPECT_FALSE(aliveInside(sb, pid));
  EXPECT_FALSE(linkExistsInside(sb, "kivane0"));
  EXPECT_EQ(status()["data"], (json{{"running", false}}));
  // A requested stop of a well-behaved engine logs nothing.
  EXPECT_EQ(sb.log().find("hev exited unexpectedly"), std::string::npos) << sb.log();
  EXPECT_EQ(sb.log().find("stopTunnel"), std::string::npos) << sb.log();
}

TEST_F(TunnelTest, EngineRunsWithTheRequestingPeersIds) {
  struct Case {
    std::string who;
    Credentials creds;
    std::string uid, gid, groups, probe;
  };
  const std::vector<Case> cases = {
      {"member alice", member(), "4001 4001 4001", "4242 4242 4242", "4242", "Permission denied"},
      {"bob, primary group kivane", as(kBobUid, kGroupGid, {}), "4002 4002 4002", "4242 4242 4242",
       "4242", "Permission denied"},
      // The supplementary group that let it reach the socket stays behind.
      {"alice listed, own gid", listedUser(), "4001 4001 4001", "4001 4001 4001", "4001",
       "Permission denied"},
      // A root peer asked for a root engine.
      {"root in the group", as(0, kGroupGid, {kGroupGid}), "0 0 0", "4242 4242 4242", "4242", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    json r = startAs(c.creds, files.config("ids", "run"));
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    auto report = files.waitReport("ids");
    EXPECT_EQ(report["uid"], c.uid);
    EXPECT_EQ(report["gid"], c.gid);
    EXPECT_EQ(report["groups"], c.groups);
    EXPECT_EQ(report["probe-write"], c.probe);
    if (c.creds.uid != 0) {
      EXPECT_EQ(report["CapEff"], "0000000000000000");
    }
    EXPECT_EQ(stop()["ok"], true);
  }
  EXPECT_EQ(EngineFiles::read(files.rootOwnedFile()), "root's\n");
}

TEST_F(TunnelTest, NameAndMtu) {
  struct Case {
    json extra;  // merged into the request
    std::string iface;
    int mtu;
  };
  const std::vector<Case> cases = {
      {json::object(), "kivane0", 1400},
      {{{"name", ""}}, "kivane0", 1400},
      {{{"name", 7}}, "kivane0", 1400},
      {{{"name", "vpn-a.1"}, {"mtu", 1500}}, "vpn-a.1", 1500},
      {{{"mtu", 0}}, "kivane0", 1400},
      {{{"mtu", -3}}, "kivane0", 1400},
      {{{"mtu", "1500"}}, "kivane0", 1400},
      {{{"mtu", 1280.7}}, "kivane0", 1280},
      // 16 characters pass the name pattern; the kernel keeps 15, and that
      // is the name configured and reported.
      {{{"name", "abcdefghijklmnop"}}, "abcdefghijklmno", 1400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    json params = {{"config", files.config("names", "run")}, {"cidr", "10.8.0.2/24"}};
    params.update(c.extra);
    json r = start(params);
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_EQ(r["data"]["iface"], c.iface);
    EXPECT_EQ(files.waitReport("names")["tun"], c.iface);
    EXPECT_EQ(addrs(c.iface), std::vector<std::string>{"10.8.0.2/24"});
    EXPECT_EQ(link(c.iface).value("mtu", 0), c.mtu);
    EXPECT_TRUE(up(c.iface));
    EXPECT_EQ(status()["data"]["iface"], c.iface);
    EXPECT_EQ(stop()["ok"], true);
    EXPECT_FALSE(linkExistsInside(sb, c.iface));
  }
}

TEST_F(TunnelTest, SecondStartIsRefusedAndTouchesNothing) {
  json first = start({{"config", files.config("first", "run")}, {"cidr", "10.8.0.2/24"}});
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  const long pid = first["data"]["pid"].get<long>();
  files.waitReport("first");

  for (const json& params : {
           json{{"config", files.config("second", "run")}, {"cidr", "10.9.0.2/24"}},
           json{{"config", files.config("second", "run")},
                {"cidr", "10.9.0.2/24"},
                {"name", "other0"}},
       }) {
    json r = sb.connect().call("startTunnel", params);
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "startTunnel: a tunnel is already running"}}));
  }
  EXPECT_FALSE(linkExistsInside(sb, "other0"));
  EXPECT_EQ(addrs("kivane0"), std::vector<std::string>{"10.8.0.2/24"});
  EXPECT_TRUE(aliveInside(sb, pid));
  EXPECT_EQ(status()["data"]["pid"], pid);
  CommandResult ping = sb.run({"ping", "-c1", "-W2", "10.8.0.1"});
  EXPECT_EQ(ping.status, 0) << ping.output;
  EXPECT_EQ(stop()["ok"], true);
}

TEST_F(TunnelTest, RefusedRequestsInOrder) {
  const std::string d = files.dir();
  const std::string good = files.config("good", "run");
  EngineFiles::write(d + "/over.conf", std::string(1048577, '#'));
  ::mkdir((d + "/dir.conf").c_str(), 0755);
  ::symlink((d + "/dir.conf").c_str(), (d + "/link.conf").c_str());
  struct Case {
    std::string method;
    json params;
    std::string error;
  };
  const std::string tunRequired = "configureTun: iface and cidr are required";
  const std::vector<Case> cases = {
      {"startTunnel", nullptr, "startTunnel: config and cidr are required"},
      {"startTunnel", {{"config", good}}, "startTunnel: config and cidr are required"},
      {"startTunnel",
       {{"config", good}, {"cidr", 24}},
       "startTunnel: config and cidr are required"},
      {"startTunnel",
       {{"config", "rel.conf"}, {"cidr", "x"}},
       "startTunnel: config rel.conf: config path must be absolute"},
      {"startTunnel",
       {{"config", d + "//good.conf"}, {"cidr", "10.8.0.2/24"}},
       "startTunnel: config " + d + "//good.conf: config path must be canonical"},
      {"startTunnel",
       {{"config", d + "/none.conf"}, {"cidr", "10.8.0.2/24"}},
       "startTunnel: config " + d + "/none.conf: stat " + d +
           "/none.conf: no such file or directory"},
      {"startTunnel",
       {{"config", d + "/link.conf"}, {"cidr", "10.8.0.2/24"}},
       "startTunnel: config " + d + "/link.conf: config must be a regular file"},
      {"startTunnel",
       {{"config", d + "/over.conf"}, {"cidr", "10.8.0.2/24"}},
       "startTunnel: config " + d + "/over.conf: config exceeds 1048576 bytes"},
      {"startTunnel",
       {{"config", good}, {"cidr", "10.8.0.2"}},
       "startTunnel: cidr must be an address/prefix like 10.8.0.2/24"},
      {"startTunnel",
       {{"config", good}, {"cidr", "10.8.0.2/24"}, {"name", "-x"}},
       "startTunnel: invalid interface name"},
      // The kernel refuses: lo is no TUN device.
      {"startTunnel",
       {{"config", good}, {"cidr", "10.8.0.2/24"}, {"name", "lo"}},
       "startTunnel: TUNSETIFF \"lo\": invalid argument"},
      {"configureTun", nullptr, tunRequired},
      {"configureTun", {{"iface", "lo"}}, tunRequired},
      {"configureTun", {{"iface", "lo"}, {"cidr", 5}}, tunRequired},
      {"configureTun",
       {{"iface", "l o"}, {"cidr", "10.1.0.1/24"}},
       "configureTun: invalid interface name"},
      {"configureTun",
       {{"iface", "lo"}, {"cidr", "10.1.0.1/"}},
       "configureTun: cidr must be an address/prefix like 10.8.0.2/24"},
  };
  for (const Case& c : cases) {
    json r = client.call(c.method, c.params);
    EXPECT_EQ(r, (json{{"ok", false}, {"error", c.error}})) << c.method << " " << c.params.dump();
  }
  EXPECT_EQ(status()["data"], (json{{"running", false}}));
  EXPECT_FALSE(linkExistsInside(sb, "kivane0"));
  EXPECT_EQ(addrs("lo"), (std::vector<std::string>{"127.0.0.1/8"}));
}

TEST_F(TunnelTest, ConfigOfExactlyTheLimitIsAccepted) {
  std::string path = files.config("big", "run");
  std::string body = EngineFiles::read(path);
  EngineFiles::write(path, body + std::string(1048576 - body.size() - 1, '#') + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 1048576);
  json r = start({{"config", path}, {"cidr", "10.8.0.2/24"}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(files.waitReport("big")["tun"], "kivane0");
  EXPECT_EQ(stop()["ok"], true);
}

TEST_F(TunnelTest, FailedSetUpLeavesNoDevice) {
  const std::string config = files.config("setup", "run");
  // The tool's own complaint ends the text; the words before it are ours.
  const std::string prefix =
      "startTunnel: ip link set kivane0 up: ip link set kivane0 mtu 70000 up: exit status ";
  json r = start({{"config", config}, {"cidr", "10.8.0.2/24"}, {"mtu", 70000}});
  EXPECT_EQ(r.value("ok", true), false);
  EXPECT_EQ(r.value("error", "").rfind(prefix, 0), 0u) << r.dump();
  EXPECT_NE(r.value("error", "").find(" \u2014 "), std::string::npos) << r.dump();
  EXPECT_FALSE(linkExistsInside(sb, "kivane0"));
  EXPECT_EQ(status()["data"], (json{{"running", false}}));
  EXPECT_FALSE(std::ifstream(files.reportPath("setup")).good()) << "no engine may have started";

  // And the same request with a sound MTU then works.
  r = start({{"config", config}, {"cidr", "10.8.0.2/24"}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(stop()["ok"], true);
}

TEST_F(TunnelTest, ConfigureTunConfiguresAnExistingLink) {
  ASSERT_EQ(sb.run({"ip", "tuntap", "add", "dev", "tn1", "mode", "tun"}).status, 0);
  json r = client.call("configureTun", {{"iface", "tn1"}, {"cidr", "10.7.0.1/24"}});
  EXPECT_EQ(r, (json{{"ok", true}}));
  EXPECT_EQ(addrs("tn1"), std::vector<std::string>{"10.7.0.1/24"});
  EXPECT_EQ(link("tn1").value("mtu", 0), 1400);
  EXPECT_TRUE(up("tn1"));

  // The address is there already: the first run fails, the link stays as it is.
  r = client.call("configureTun", {{"iface", "tn1"}, {"cidr", "10.7.0.1/24"}, {"mtu", 1300}});
  EXPECT_EQ(r.value("ok", true), false);
  EXPECT_EQ(
      r.value("error", "")
          .rfind("ip addr add 10.7.0.1/24 dev tn1: ip addr add 10.7.0.1/24 dev tn1: exit status ",
                 0),
      0u)
      << r.dump();
  EXPECT_EQ(link("tn1").value("mtu", 0), 1400);

  r = client.call("configureTun", {{"iface", "nosuch0"}, {"cidr", "10.7.0.1/24"}});
  EXPECT_EQ(r.value("error", "").rfind("ip addr add 10.7.0.1/24 dev nosuch0: ", 0), 0u) << r.dump();
  EXPECT_NE(r.value("error", "").find("nosuch0\""), std::string::npos)
      << "ip's complaint: " << r.dump();
}

TEST_F(TunnelTest, EngineThatEndsByItselfIsCleanedUp) {
  struct Case {
    std::string mode, extra;
    bool killIt;  // killed from outside, by SIGKILL
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"exit", "", false, "hev exited unexpectedly: <nil>"},
      {"exit", "exit-status=3\n", false, "hev exited unexpectedly: exit status 3"},
      {"run", "", true, "hev exited unexpectedly: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    size_t before = sb.log().size();
    json r = start({{"config", files.config("self", c.mode, c.extra)}, {"cidr", "10.8.0.2/24"}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    long pid = r["data"]["pid"].get<long>();
    files.waitReport("self");
    if (c.killIt) {
      ASSERT_EQ(sb.run({"kill", "-KILL", std::to_string(pid)}).status, 0);
    }
    EXPECT_TRUE(sb.waitForLog(c.logged)) << sb.log();
    EXPECT_TRUE(eventually([&] { return status()["data"] == json{{"running", false}}; }));
    EXPECT_FALSE(linkExistsInside(sb, "kivane0"));
    EXPECT_EQ(sb.log().substr(before).find("stopTunnel"), std::string::npos);
    // Stopping now finds nothing and says nothing.
    EXPECT_EQ(stop(), (json{{"ok", true}}));
  }
  // A new start works after all that.
  json r = start({{"config", files.config("after", "run")}, {"cidr", "10.8.0.2/24"}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(files.waitReport("after")["tun"], "kivane0");
  EXPECT_EQ(stop()["ok"], true);
}

// The one test that waits out the 5-second grace period.
TEST_F(TunnelTest, EngineIgnoringSigtermIsKilled) {
  json r = start({{"config", files.config("stubborn", "ignore-term")}, {"cidr", "10.8.0.2/24"}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  long pid = r["data"]["pid"].get<long>();
  files.waitReport("stubborn");

  json s = client.call("stopTunnel", nullptr);
  EXPECT_EQ(s, (json{{"ok", true}}));
  EXPECT_NE(sb.log().find("stopTunnel: hev did not exit in 5s, sending SIGKILL"), std::string::npos)
      << sb.log();
  // The reply came only once the engine was gone, and the device with it.
  EXPECT_FALSE(aliveInside(sb, pid));
  EXPECT_FALSE(linkExistsInside(sb, "kivane0"));
  EXPECT_EQ(sb.log().find("hev exited unexpectedly"), std::string::npos) << sb.log();
  EXPECT_EQ(sb.log().find("stopTunnel: SIGTERM"), std::string::npos) << sb.log();
}

TEST_F(TunnelTest, DaemonShutdownStopsTheEngineWhileTheSocketStillStands) {
  const std::string termReport = files.outDir() + "/term";
  json r = start(
      {{"config", files.config("shutdown", "run",
                               "term-report=" + termReport + "\nwatch=/run/kivane/helper.sock\n")},
       {"cidr", "10.8.0.2/24"}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  files.waitReport("shutdown");

  sb.signalDaemon(SIGTERM);
  EXPECT_EQ(sb.waitExit(), 0);
  // The engine got its SIGTERM from the daemon, before the socket went.
  EXPECT_EQ(EngineFiles::read(termReport), "watch=present\n");
  EXPECT_FALSE(::access(sb.socketPath().c_str(), F_OK) == 0);
  std::string log = sb.log();
  EXPECT_NE(log.find("shutting down"), std::string::npos) << log;
  EXPECT_EQ(log.find("hev exited unexpectedly"), std::string::npos) << log;
  EXPECT_FALSE(linkExistsInside(sb, "kivane0"));
}

// ---- an engine that cannot be started -----------------------------------------

class UnstartableEngineTest : public ::testing::Test {
 protected:
  EngineFiles files;
};

TEST_F(UnstartableEngineTest, ExecFailuresLeaveNoDevice) {
  // The daemon's engine path is fixed at its start; what stands there changes.
  const std::string engine = files.dir() + "/engine";
  SandboxOptions o;
  o.env.push_back("KIVANE_HEV_BINARY=" + engine);
  Sandbox sb(o);
  const std::string config = files.config("never", "run");
  struct Case {
    std::string setUp;  // "missing" or "root-only"
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing",
       "startTunnel: exec " + engine + ": fork/exec " + engine + ": no such file or directory"},
      // The engine starts as the member, so a root-only executable is out of reach.
      {"root-only",
       "startTunnel: exec " + engine + ": fork/exec " + engine + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setUp);
    if (c.setUp == "root-only") {
      ASSERT_EQ(std::system(("cp " + std::string(KIVANE_TEST_ENGINE_PATH) + " " + engine).c_str()),
                0);
      ::chmod(engine.c_str(), 0700);
    }
    json r = sb.connect().call("startTunnel", {{"config", config}, {"cidr", "10.8.0.2/24"}});
    EXPECT_EQ(r, (json{{"ok", false}, {"error", c.error}}));
    EXPECT_FALSE(linkExistsInside(sb, "kivane0"));
    EXPECT_EQ(sb.connect().call("tunnelStatus")["data"], (json{{"running", false}}));
  }
  // The same executable serves a root peer, who asked for a root engine.
  json r = sb.connect(as(0, kGroupGid, {kGroupGid}))
               .call("startTunnel", {{"config", config}, {"cidr", "10.8.0.2/24"}});
  EXPECT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(files.waitReport("never")["uid"], "0 0 0");
  EXPECT_EQ(sb.connect().call("stopTunnel")["ok"], true);
}

TEST_F(UnstartableEngineTest, EmptyEnginePathMeansTheDefault) {
  const std::string def = "/usr/lib/kivane/hev-socks5-tunnel";
  if (::access(def.c_str(), F_OK) == 0) GTEST_SKIP() << def << " is installed on this machine";
  SandboxOptions o;
  o.env.push_back("KIVANE_HEV_BINARY=");
  Sandbox sb(o);
  json r = sb.connect().call("startTunnel",
                             {{"config", files.config("default", "run")}, {"cidr", "10.8.0.2/24"}});
  EXPECT_EQ(r, (json{{"ok", false},
                     {"error", "startTunnel: exec " + def + ": fork/exec " + def +
                                   ": no such file or directory"}}));
  EXPECT_FALSE(linkExistsInside(sb, "kivane0"));
}

}  // namespace
}  // namespace kivane::test
