// The daemon core under many clients at once: each connection its own thread
// in the daemon, a connection that goes away in any state harming no other,
// and a shutdown that arrives while clients keep connecting.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kivane::test {
namespace {

const std::string kStatusReply = R"({"ok":true,"data":{"status":"running","version":"0.1.0"}})";
const std::string kVersionReply = R"({"ok":true,"data":{"version":"0.1.0"}})";

std::string ask(Client& c, const std::string& request) {
  if (!c.send(request)) return "(send failed)";
  return c.readLine(30s).value_or("(no reply)");
}

TEST(ConcurrentClients, TwoHundredConnectedAtOnceEachGetTheirReplies) {
  constexpr int kClients = 200;
  Sandbox sb;
  std::latch allConnected(kClients);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Client c = sb.connect();
      allConnected.count_down();
      if (!c.valid()) return;
      // Every client holds its connection open until all are connected, so the
      // daemon serves all of them at the same time.
      allConnected.wait();
      const std::string name = "m" + std::to_string(i) + "<";
      const std::string unknown =
          R"({"ok":false,"error":"unknown method: m)" + std::to_string(i) + R"(\u003c"})";
      bool ok = ask(c, R"({"method":"status"})") == kStatusReply;
      // Several requests in one write: answered in order on this connection.
      ok = c.send(R"({"method":"version"}{"method":")" + name + R"("}{"method":"status"})") && ok;
      ok = c.readLine(30s) == kVersionReply && ok;
      ok = c.readLine(30s) == unknown && ok;
      ok = c.readLine(30s) == kStatusReply && ok;
      if (ok) ++good;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients);
  EXPECT_TRUE(sb.daemonRunning());
}

TEST(ConcurrentClients, ClientsThatLeaveEarlyHarmNobody) {
  Sandbox sb;
  // A long-lived client that must be served throughout.
  Client steady = sb.connect();
  ASSERT_EQ(ask(steady, R"({"method":"status"})"), kStatusReply);

  struct Case {
    const char* name;
    std::string sent;
  };
  const std::string many = [] {
    std::string s;
    // Far more replies than the socket buffers hold: the daemon is blocked in
    // a write when the client goes.
    for (int i = 0; i < 40000; ++i) s += R"({"method":"status"})";
    return s;
  }();
  const Case cases[] = {
      {"nothing sent", ""},
      {"before reading its reply", R"({"method":"status"})"},
      {"mid-request", R"({"method":"sta)"},
      {"mid-request, long params",
       R"({"method":"status","params":{"x":")" + std::string(100000, 'x')},
      {"with replies piled up unread", many},
  };
  std::vector<std::thread> threads;
  for (const Case& c : cases) {
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&sb, &c] {
        Client cl = sb.connect();
        // Whatever fits: the daemon stops reading while its replies pile up.
        fcntl(cl.fd(), F_SETFL, O_NONBLOCK);
        if (!c.sent.empty()) cl.send(c.sent);
        cl.close();
      });
    }
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(ask(steady, R"({"method":"version"})"), kVersionReply);
  Client fresh = sb.connect();
  EXPECT_EQ(ask(fresh, R"({"method":"status"})"), kStatusReply);
  EXPECT_TRUE(sb.daemonRunning());
  EXPECT_EQ(sb.log().find("rejected"), std::string::npos) << sb.log();
}

TEST(ConcurrentClients, ShutdownWhileClientsKeepConnecting) {
  constexpr int kThreads = 8;
  Sandbox sb;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        int error = 0;
        Client c = sb.connect(member(), &error);
        if (!c.valid()) {
          // Once the listener is closed its file is gone.
          if (error != ENOENT && error != ECONNREFUSED) ++wrong;
          continue;
        }
        if (!c.send(R"({"method":"status"})")) continue;
        std::optional<std::string> line = c.readLine(30s);
        // A connection cut off by the exit gets no reply; any reply it gets is whole.
        if (!line) continue;
        if (*line == kStatusReply) {
          ++answered;
        } else {
          ++wrong;
        }
      }
    });
  }
  while (answered.load() < 100 && sb.daemonRunning()) std::this_thread::sleep_for(1ms);
  sb.signalDaemon(SIGTERM);
  std::optional<int> status = sb.waitExit(30s);
  stop = true;
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(status, 0);
  EXPECT_GE(answered.load(), 100);
  EXPECT_EQ(wrong.load(), 0);
  struct stat st;
  EXPECT_NE(lstat(sb.socketPath().c_str(), &st), 0) << "socket file left behind";
  const std::string log = sb.log();
  EXPECT_NE(log.find(" shutting down\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("rejected"), std::string::npos) << log;
}

}  // namespace
}  // namespace kivane::test
