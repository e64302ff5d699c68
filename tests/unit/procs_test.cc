// Stray VPN process clean-up: the exact pgrep and pkill argument vectors, and
// how their exit statuses become found and killedPatterns.
#include "kivaned/procs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/spawn.h"

namespace kivane {
namespace {

using Argv = std::vector<std::string>;

// Records every silent run as name plus arguments and answers with the next
// scripted outcome.
class ScriptedRunner : public ToolRunner {
 public:
  ToolRun run(const std::string& name, const std::vector<std::string>& args,
              const std::string*) override {
    captured.push_back(Argv{"captured", name});
    captured.back().insert(captured.back().end(), args.begin(), args.end());
    return ToolRun{fail("exit status 1"), ""};
  }
  bool runSilently(const std::string& name, const std::vector<std::string>& args) override {
    Argv line{name};
    line.insert(line.end(), args.begin(), args.end());
    runs.push_back(line);
    size_t i = runs.size() - 1;
    return i < outcomes.size() && outcomes[i];
  }

  std::vector<Argv> runs;
  std::vector<Argv> captured;
  std::vector<bool> outcomes;  // probe, then the three kill runs
};

Request requestWith(std::optional<json::Object> params) {
  Request req;
  req.method = "cleanupVpnProcesses";
  req.params = std::move(params);
  return req;
}

class ProcsTest : public ::testing::Test {
 protected:
  void SetUp() override { setToolRunner(&runner); }
  void TearDown() override { setToolRunner(nullptr); }
  ScriptedRunner runner;
};

TEST_F(ProcsTest, RunsTheProbeAndThreeKillsInOrderWithExactArguments) {
  Response r = handleCleanupVpnProcesses(requestWith(std::nullopt));
  const std::vector<Argv> want = {
      {"pgrep", "-f", "[x]ray run|[c]k-client|[o]penvpn"},
      {"pkill", "-f", "[x]ray run"},
      {"pkill", "-x", "ck-client"},
      {"pkill", "-x", "openvpn"},
  };
  EXPECT_EQ(runner.runs, want);
  EXPECT_TRUE(runner.captured.empty()) << "output must never be captured";
  EXPECT_TRUE(r.ok);
}

TEST_F(ProcsTest, FoundAndKilledPatternsFollowTheExitStatuses) {
  struct Case {
    std::vector<bool> outcomes;
    bool found;
    std::int64_t killed;
  };
  const std::vector<Case> cases = {
      {{false, false, false, false}, false, 0},
      {{true, true, false, true}, true, 2},  // xray run and openvpn
      {{true, true, true, true}, true, 3},
      // A wrapper whose command line holds openvpn: found, but no exact name.
      {{true, false, false, false}, true, 0},
      // The kill runs happen whatever the probe said.
      {{false, false, true, false}, false, 1},
  };
  for (const Case& c : cases) {
    runner.runs.clear();
    runner.outcomes = c.outcomes;
    Response r = handleCleanupVpnProcesses(requestWith(std::nullopt));
    SCOPED_TRACE(::testing::PrintToString(c.outcomes));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(runner.runs.size(), 4u);
    json::Object want{{"found", c.found}, {"killedPatterns", c.killed}};
    EXPECT_EQ(json::write(r.data), json::write(want));
  }
}

TEST_F(ProcsTest, ParametersChangeNothing) {
  runner.outcomes = {true, false, true, false};
  Response plain = handleCleanupVpnProcesses(requestWith(std::nullopt));
  auto plainRuns = runner.runs;
  runner.runs.clear();
  Response withParams = handleCleanupVpnProcesses(
      requestWith(json::Object{{"pattern", "sshd"}, {"signal", "KILL"}, {"all", true}}));
  EXPECT_EQ(runner.runs, plainRuns);
  EXPECT_EQ(json::write(withParams.data), json::write(plain.data));
}

// The real runner with neither tool on the search path: nothing runs and the
// reply is still ok, with nothing found.
TEST(ProcsRealRunner, MissingToolsMeanNothingFound) {
  char dir[] = "/tmp/kivane-procs-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", dir, 1);
  Response r = handleCleanupVpnProcesses(requestWith(std::nullopt));
  ::setenv("PATH", saved.c_str(), 1);
  ::rmdir(dir);
  EXPECT_TRUE(r.ok);
  json::Object want{{"found", false}, {"killedPatterns", std::int64_t{0}}};
  EXPECT_EQ(json::write(r.data), json::write(want));
}

}  // namespace
}  // namespace kivane
