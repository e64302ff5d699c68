// The tunnel supervisor's pure parts: the engine's path, how an engine's end
// is described, configureInterface's two ip runs, and startTunnel's checks,
// all of which end before a device is created. The engine itself runs in the
// integration tests.
#include "kivaned/tunnel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/spawn.h"
#include "base/text.h"

namespace kivane {
namespace {

// describeEngineExit takes a raw wait status. The exit code sits in the second byte, so 3 << 8 is
// 768 and reads as "exit status 3". A bare signal number in the low bits reads as the signal's
// name, and zero reads as "<nil>".
TEST(DescribeEngineExit, AsTheLogPrintsIt) {
  struct Case {
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "<nil>"},
      {3 << 8, "exit status 3"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
  };
  // The status is streamed into the failure message so a failing case names its input.
  for (const Case& c : cases) EXPECT_EQ(describeEngineExit(c.status), c.want) << c.status;
}

// Unset and empty both fall back to the default path, while any other text, even a bare name, is
// returned as given.
TEST(ResolveHevBinary, EnvironmentOrDefault) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/usr/lib/kivane/hev-socks5-tunnel"},
      {"", "/usr/lib/kivane/hev-socks5-tunnel"},
      {"/opt/hev/bin/hev", "/opt/hev/bin/hev"},
      // Not checked here: a bare name is looked up when the engine starts.
      {"hev-socks5-tunnel", "hev-socks5-tunnel"},
  };
  // The caller's value is saved before the loop so the test leaves the environment as it found it.
  const char* old = std::getenv("KIVANE_HEV_BINARY");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("KIVANE_HEV_BINARY", c.value->c_str(), 1);
    } else {
      ::unsetenv("KIVANE_HEV_BINARY");
    }
    // Each case resolves again after changing the variable, then reads the result back through
    // hevBinary.
    resolveHevBinary();
    EXPECT_EQ(hevBinary(), c.want) << c.value.value_or("(unset)");
  }
  if (saved) {
    ::setenv("KIVANE_HEV_BINARY", saved->c_str(), 1);
  } else {
    ::unsetenv("KIVANE_HEV_BINARY");
  }
  // Resolving once more after the restore brings hevBinary back in line with the restored
  // environment.
  resolveHevBinary();
}

// RecordingRunner records each command line instead of executing it. run fails only on the call
// whose 1-based count equals failAt, returning output as the tool's text.
class RecordingRunner : public ToolRunner {
 public:
  ToolRun run(const std::string& name, const std::vector<std::string>& args,
              const std::string*) override {
    lines.push_back(name + " " + join(args, " "));
    // After the push, lines.size() is this call's 1-based number, so failAt 2 fails the second
    // run.
    if (lines.size() == failAt) return ToolRun{fail("exit status 1"), output};
    return ToolRun{{}, ""};
  }
  bool runSilently(const std::string& name, const std::vector<std::string>& args) override {
    lines.push_back("silent " + name + " " + join(args, " "));
    // runSilently always reports failure. These tests check only that nothing was recorded.
    return false;
  }
  std::vector<std::string> lines;
  // Zero never matches, since the count is at least one after the push, so no call fails.
  size_t failAt = 0;
  std::string output;
};

class TunnelTest : public ::testing::Test {
 protected:
  // The runner is installed per test and cleared in TearDown, so no later test calls into a
  // destroyed RecordingRunner.
  void SetUp() override { setToolRunner(&runner); }
  void TearDown() override { setToolRunner(nullptr); }
  RecordingRunner runner;
};

// The address is assigned first, and then one run sets the MTU and brings the link up.
TEST_F(TunnelTest, ConfigureInterfaceRunsAddressThenLink) {
  ASSERT_TRUE(configureInterface("tun0", "10.8.0.2/24", 1400));
  EXPECT_EQ(runner.lines, (std::vector<std::string>{"ip addr add 10.8.0.2/24 dev tun0",
                                                    "ip link set tun0 mtu 1400 up"}));
}

// Failing the first run stops configureInterface before the second, so one line is recorded;
// failing the second records two. The message is the step's label (the link label omits the MTU),
// then the command, the exit status and the tool's output after an em dash, with its trailing
// newline dropped.
TEST_F(TunnelTest, ConfigureInterfaceFailures) {
  struct Case {
    size_t failAt;
    std::string error;
    size_t runs;
  };
  const std::vector<Case> cases = {
      {1,
       "ip addr add 10.9.0.1/16 dev kivane0: ip addr add 10.9.0.1/16 dev kivane0: exit status 1 "
       "\u2014 Cannot find device \"kivane0\"",
       1},
      {2,
       "ip link set kivane0 up: ip link set kivane0 mtu 9000 up: exit status 1 \u2014 "
       "Cannot find device \"kivane0\"",
       2},
  };
  for (const Case& c : cases) {
    runner.lines.clear();
    runner.failAt = c.failAt;
    runner.output = "Cannot find device \"kivane0\"\n";
    Result<> r = configureInterface("kivane0", "10.9.0.1/16", 9000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(runner.lines.size(), c.runs);
    // The runner's error stays reachable as the cause.
    ASSERT_NE(r.error().cause(), nullptr);
    // rfind with position 0 tests only whether the cause's message begins with "ip ".
    EXPECT_EQ(r.error().cause()->message().rfind("ip ", 0), 0u);
  }
}

// Files for the configuration checks, removed afterwards.
class ConfigFiles {
 public:
  // mkdtemp replaces the XXXXXX in place. The three files sit well under, exactly at and one byte
  // over the 1048576-byte limit named in startTunnel's message.
  ConfigFiles() {
    char tmpl[] = "/tmp/kivane-tunnel-XXXXXX";
    dir = ::mkdtemp(tmpl);
    write("small.yml", 10);
    write("exact.yml", 1048576);
    write("over.yml", 1048577);
    ::mkdir((dir + "/subdir").c_str(), 0755);
    ::symlink((dir + "/subdir").c_str(), (dir + "/link-to-dir").c_str());
    ::symlink((dir + "/small.yml").c_str(), (dir + "/link-to-file").c_str());
  }
  // Links and files go first, then the subdirectory, then the directory itself, because rmdir
  // removes only empty directories.
  ~ConfigFiles() {
    for (const char* name : {"small.yml", "exact.yml", "over.yml", "link-to-dir", "link-to-file"}) {
      ::unlink((dir + "/" + name).c_str());
    }
    ::rmdir((dir + "/subdir").c_str());
    ::rmdir(dir.c_str());
  }
  std::string dir;

 private:
  // Writes size '#' bytes. Binary mode keeps the length exact.
  void write(const std::string& name, size_t size) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << std::string(size, '#');
  }
};

// Wraps params in a startTunnel request, so each case varies only its parameters.
Request startRequest(json::Object params) {
  Request req;
  req.method = "startTunnel";
  req.params = std::move(params);
  return req;
}

// Every case here ends before the tunnel state is touched: no device is
// created and no tool runs. (A fully valid request is for the integration
// tests, inside a network namespace.)
TEST_F(TunnelTest, StartTunnelChecksInOrder) {
  ConfigFiles files;
  const std::string d = files.dir;
  const std::string required = "startTunnel: config and cidr are required";
  const std::string badCidr = "startTunnel: cidr must be an address/prefix like 10.8.0.2/24";
  const std::string badName = "startTunnel: invalid interface name";
  struct Case {
    json::Object params;
    std::string error;
  };
  // Cases follow the order of the checks: config and cidr present as non-empty strings, then the
  // config path's shape, then the file it names, then the cidr, then the name. A wrong type, such
  // as a number for config, counts as missing. Cases with two faults show which check runs first.
  const std::vector<Case> cases = {
      {{}, required},
      {{{"config", d + "/small.yml"}}, required},
      {{{"cidr", "10.8.0.2/24"}}, required},
      {{{"config", ""}, {"cidr", "10.8.0.2/24"}}, required},
      {{{"config", 5}, {"cidr", "10.8.0.2/24"}}, required},
      {{{"config", d + "/small.yml"}, {"cidr", true}}, required},
      {{{"config", "relative.yml"}, {"cidr", "10.8.0.2/24"}},
       "startTunnel: config relative.yml: config path must be absolute"},
      {{{"config", "/etc//x.yml"}, {"cidr", "10.8.0.2/24"}},
       "startTunnel: config /etc//x.yml: config path must be canonical"},
      {{{"config", "/etc/x.yml/"}, {"cidr", "10.8.0.2/24"}},
       "startTunnel: config /etc/x.yml/: config path must be canonical"},
      {{{"config", "/etc/../etc/x.yml"}, {"cidr", "10.8.0.2/24"}},
       "startTunnel: config /etc/../etc/x.yml: config path must be canonical"},
      {{{"config", d + "/missing.yml"}, {"cidr", "10.8.0.2/24"}},
       "startTunnel: config " + d + "/missing.yml: stat " + d +
           "/missing.yml: no such file or directory"},
      {{{"config", d + "/subdir"}, {"cidr", "10.8.0.2/24"}},
       "startTunnel: config " + d + "/subdir: config must be a regular file"},
      {{{"config", d + "/link-to-dir"}, {"cidr", "10.8.0.2/24"}},
       "startTunnel: config " + d + "/link-to-dir: config must be a regular file"},
      {{{"config", d + "/over.yml"}, {"cidr", "10.8.0.2/24"}},
       "startTunnel: config " + d + "/over.yml: config exceeds 1048576 bytes"},
      // The config path is judged before the cidr.
      {{{"config", "relative.yml"}, {"cidr", "nonsense"}},
       "startTunnel: config relative.yml: config path must be absolute"},
      // Accepted configuration files (exactly the limit, a link to a file)
      // show by reaching the next check.
      {{{"config", d + "/exact.yml"}, {"cidr", "10.8.0.2"}}, badCidr},
      {{{"config", d + "/link-to-file"}, {"cidr", "10.8.0.2/24/1"}}, badCidr},
      {{{"config", d + "/small.yml"}, {"cidr", "10.8.0.2/24"}, {"name", "0bad"}}, badName},
      {{{"config", d + "/small.yml"}, {"cidr", "10.8.0.2/24"}, {"name", "has space"}}, badName},
      {{{"config", d + "/small.yml"}, {"cidr", "10.8.0.2/24"}, {"name", "abcdefghijklmnopq"}},
       badName},
      // The cidr is judged before the name.
      {{{"config", d + "/small.yml"}, {"cidr", "::1/129"}, {"name", "0bad"}}, badCidr},
  };
  // The caller's credentials are this test process's own pid, uid and gid.
  PeerCredentials peer{::getpid(), ::getuid(), ::getgid()};
  for (const Case& c : cases) {
    Response r = handleStartTunnel(startRequest(c.params), peer);
    EXPECT_FALSE(r.ok) << json::write(c.params);
    EXPECT_EQ(r.error, c.error) << json::write(c.params);
    // A rejected request carries no data.
    EXPECT_TRUE(r.data.empty());
  }
  // An empty runner log means no ip command ran for any case. The status then shows that no tunnel
  // state was left behind.
  EXPECT_TRUE(runner.lines.empty());
  Response status = handleTunnelStatus(Request{});
  EXPECT_EQ(json::write(status.data), R"({"running":false})");
}

// Stopping with nothing running succeeds without running a tool, and the status stays not running.
TEST_F(TunnelTest, StopWithoutATunnelIsOk) {
  Response r = handleStopTunnel(Request{});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.error.empty());
  EXPECT_TRUE(r.data.empty());
  Response status = handleTunnelStatus(Request{});
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(json::write(status.data), R"({"running":false})");
  shutdownTunnel();  // returns at once with nothing running
  EXPECT_TRUE(runner.lines.empty());
}

}  // namespace
}  // namespace kivane
