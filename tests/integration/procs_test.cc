// Stray VPN process clean-up with the real pgrep and pkill. The decoys are
// started inside the sandbox's own PID namespace, whose /proc shows nothing
// else, so the daemon's pkill can never reach a host process:
//
//   sandbox pid ns:  init ── kivaned
//                        ├── openvpn          (a copy of sleep, named so)
//                        ├── ck-client        (likewise)
//                        ├── openvpn-helper   (command line holds openvpn, name not exact)
//                        └── "xray run 300"   (sleep started with argument zero "xray run")
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "tunnel_engine.h"

namespace kivane::test {
namespace {

using nlohmann::json;

class ProcsTest : public ::testing::Test {
 protected:
  // A copy of sleep under `name`, so that the process's name is exactly that.
  std::string program(const std::string& name) {
    std::string path = files.dir() + "/" + name;
    EXPECT_EQ(std::system(("cp /bin/sleep '" + path + "'").c_str()), 0);
    return path;
  }
  // Starts a decoy inside the sandbox and waits until pgrep ARGS sees it there.
  void decoy(Sandbox& sb, const std::vector<std::string>& argv,
             const std::vector<std::string>& seenBy) {
    ASSERT_GT(sb.spawnInside(argv), 0);
    ASSERT_TRUE(eventually([&] { return running(sb, seenBy); })) << argv[0];
  }
  static bool running(const Sandbox& sb, std::vector<std::string> pgrepArgs) {
    pgrepArgs.insert(pgrepArgs.begin(), "pgrep");
    return sb.run(pgrepArgs).status == 0;
  }
  static json cleanup(const Sandbox& sb, const json& params = nullptr) {
    return sb.connect().call("cleanupVpnProcesses", params);
  }
  static json result(bool found, int killed) {
    return json{{"ok", true}, {"data", {{"found", found}, {"killedPatterns", killed}}}};
  }

  EngineFiles files;  // only for its directory
};

TEST_F(ProcsTest, FindsAndTerminatesTheThreePrograms) {
  Sandbox sb;
  EXPECT_EQ(cleanup(sb), result(false, 0));

  // A wrapper whose command line holds openvpn: found, but not signalled.
  decoy(sb, {program("openvpn-helper"), "300"}, {"-x", "openvpn-helper"});
  EXPECT_EQ(cleanup(sb), result(true, 0));
  EXPECT_TRUE(running(sb, {"-x", "openvpn-helper"}));

  decoy(sb, {"bash", "-c", "exec -a 'xray run' sleep 300"}, {"-f", "^xray run 300$"});
  decoy(sb, {program("openvpn"), "300"}, {"-x", "openvpn"});
  // Parameters change nothing.
  EXPECT_EQ(cleanup(sb, {{"pattern", "sleep"}, {"signal", "KILL"}}), result(true, 2));
  EXPECT_TRUE(eventually([&] { return !running(sb, {"-f", "^xray run 300$"}); }));
  EXPECT_TRUE(eventually([&] { return !running(sb, {"-x", "openvpn"}); }));
  EXPECT_TRUE(running(sb, {"-x", "openvpn-helper"}));

  decoy(sb, {program("ck-client"), "300"}, {"-x", "ck-client"});
  EXPECT_EQ(cleanup(sb), result(true, 1));
  EXPECT_TRUE(eventually([&] { return !running(sb, {"-x", "ck-client"}); }));
  EXPECT_TRUE(running(sb, {"-x", "openvpn-helper"}));
  // The daemon itself is still there to answer.
  EXPECT_EQ(sb.connect().call("status")["ok"], true);
}

TEST_F(ProcsTest, WithoutTheToolsNothingIsFound) {
  SandboxOptions o;
  o.rawPath = true;
  o.path = files.dir() + "/no-tools";
  Sandbox sb(o);
  decoy(sb, {program("openvpn"), "300"}, {"-x", "openvpn"});
  EXPECT_EQ(cleanup(sb), result(false, 0));
  EXPECT_TRUE(running(sb, {"-x", "openvpn"}));
}

}  // namespace
}  // namespace kivane::test
