// The tunnel state under concurrent use: many connections starting, stopping
// and asking at once, a stop racing the engine's own end, and the shutdown
// racing a stop. The state is one engine or none; every reply must match one
// of them, and the daemon must neither lock up nor leave an engine or device
// behind. Under ThreadSanitizer the daemon's log must stay free of reports.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tunnel_engine.h"

namespace kivane::test {
namespace {

using nlohmann::json;

const std::string alreadyRunning = "startTunnel: a tunnel is already running";

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ConcurrentTunnelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::string log = sb.log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  }

  json params(const std::string& config) { return {{"config", config}, {"cidr", "10.8.0.2/24"}}; }

  // No engine process and no device are left in the sandbox.
  void expectNothingLeft() {
    EXPECT_EQ(sb.connect().call("tunnelStatus")["data"], (json{{"running", false}}));
    EXPECT_FALSE(linkExistsInside(sb, "kivane0"));
    EXPECT_NE(sb.run({"pgrep", "-f", "kivane-test-engine [^ ]+ --tun-fd 3$"}).status, 0);
  }

  Sandbox sb{withTestEngine()};
  EngineFiles files;
};

TEST_F(ConcurrentTunnelTest, OneOfManySimultaneousStartsWins) {
  constexpr int n = 8;
  const std::string config = files.config("race", "run");
  std::vector<Client> clients;
  for (int i = 0; i < n; ++i) clients.push_back(sb.connect());

  std::vector<json> replies(n);
  std::latch go(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      replies[i] = clients[i].call("startTunnel", params(config));
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();

  int winners = 0;
  long pid = 0;
  for (const json& r : replies) {
    if (r.value("ok", false)) {
      ++winners;
      pid = r["data"]["pid"].get<long>();
      EXPECT_EQ(r["data"]["iface"], "kivane0");
    } else {
      EXPECT_EQ(r, (json{{"ok", false}, {"error", alreadyRunning}}));
    }
  }
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(files.waitReport("race")["pid"], std::to_string(pid));

  std::latch stopNow(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      stopNow.arrive_and_wait();
      replies[i] = clients[i].call("stopTunnel");
    });
  }
  for (auto& t : threads) t.join();
  for (const json& r : replies) EXPECT_EQ(r, (json{{"ok", true}}));
  EXPECT_FALSE(aliveInside(sb, pid));
  expectNothingLeft();
  EXPECT_EQ(sb.log().find("hev exited unexpectedly"), std::string::npos) << sb.log();
}

TEST_F(ConcurrentTunnelTest, StartStopAndStatusFromManyConnections) {
  constexpr int threadsN = 4, rounds = 12;
  const std::string config = files.config("mix", "run");
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadsN; ++t) {
    threads.emplace_back([&, t] {
      Client c = sb.connect();
      for (int i = 0; i < rounds; ++i) {
        switch ((t + i) % 3) {
          case 0: {
            json r = c.call("startTunnel", params(config));
            if (r.value("ok", false)) {
              ++started;
              EXPECT_EQ(r["data"]["iface"], "kivane0");
              EXPECT_TRUE(r["data"]["pid"].is_number_integer()) << r.dump();
            } else {
              EXPECT_EQ(r, (json{{"ok", false}, {"error", alreadyRunning}}));
            }
            break;
          }
          case 1:
            EXPECT_EQ(c.call("stopTunnel"), (json{{"ok", true}}));
            break;
          default: {
            json r = c.call("tunnelStatus");
            EXPECT_EQ(r["ok"], true);
            const json& d = r["data"];
            if (d.value("running", false)) {
              EXPECT_EQ(d.size(), 3u) << r.dump();
              EXPECT_EQ(d["iface"], "kivane0");
              EXPECT_TRUE(d["pid"].is_number_integer()) << r.dump();
            } else {
              EXPECT_EQ(d, (json{{"running", false}}));
            }
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(started.load(), 0);
  EXPECT_EQ(sb.connect().call("stopTunnel"), (json{{"ok", true}}));
  expectNothingLeft();
  // Every engine was stopped on request and ended at its SIGTERM.
  std::string log = sb.log();
  EXPECT_EQ(log.find("hev exited unexpectedly"), std::string::npos) << log;
  EXPECT_EQ(log.find("stopTunnel:"), std::string::npos) << log;
}

TEST_F(ConcurrentTunnelTest, StopRacingTheEnginesOwnExit) {
  constexpr int rounds = 15;
  Client c = sb.connect();
  for (int i = 0; i < rounds; ++i) {
    const std::string config = files.config("brief", "exit");
    // The engine ends by itself at once; the stop may find it running, ended
    // but not yet cleaned up by its reaper, or already gone. Every other
    // round waits for its report, written just before it exits, to favour
    // the later cases.
    json r = c.call("startTunnel", params(config));
    ASSERT_EQ(r.value("ok", false), true) << "round " << i << ": " << r.dump();
    if (i % 2 == 1) files.waitReport("brief");
    EXPECT_EQ(c.call("stopTunnel"), (json{{"ok", true}}));
    EXPECT_EQ(c.call("tunnelStatus")["data"], (json{{"running", false}}));
  }
  expectNothingLeft();
  std::string log = sb.log();
  // A cleaned-up end is the engine's own exit, never a stop's signal.
  EXPECT_EQ(count(log, "hev exited unexpectedly: "), count(log, "hev exited unexpectedly: <nil>\n"))
      << log;
  EXPECT_LE(count(log, "hev exited unexpectedly"), static_cast<size_t>(rounds));
  EXPECT_EQ(log.find("did not exit"), std::string::npos) << log;
}

TEST_F(ConcurrentTunnelTest, ShutdownRacingAStop) {
  const std::string termReport = files.outDir() + "/term";
  json r = sb.connect().call(
      "startTunnel",
      params(files.config("race", "run",
                          "term-report=" + termReport + "\nwatch=/run/kivane/helper.sock\n")));
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  files.waitReport("race");

  Client c = sb.connect();
  std::latch go(2);
  std::thread stopper([&] {
    go.arrive_and_wait();
    // The daemon may end before it writes this reply.
    ASSERT_TRUE(c.send(R"({"method":"stopTunnel"})"));
  });
  go.arrive_and_wait();
  sb.signalDaemon(SIGTERM);
  stopper.join();
  EXPECT_EQ(sb.waitExit(), 0);
  // Whichever stopped it, the engine ended before the socket went.
  EXPECT_EQ(EngineFiles::read(termReport), "watch=present\n");
  EXPECT_EQ(sb.log().find("hev exited unexpectedly"), std::string::npos) << sb.log();
  EXPECT_FALSE(linkExistsInside(sb, "kivane0"));
}

}  // namespace
}  // namespace kivane::test
