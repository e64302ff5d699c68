// Faults around the daemon: tools that hang, die by a signal, flood their
// output or are missing, a reply nobody reads, and a client that exhausts the
// daemon's descriptor table. Each failing request gets its own text and holds
// only its own connection; the daemon keeps serving everyone else.
//
//   test process ── helper.sock ──> kivaned (PATH=/run/tools inside the sandbox)
//                                     ├─ ip          stand-in, its fault chosen by the mtu
//                                     └─ resolvectl  stand-in that succeeds

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"

namespace kivane::test {
namespace {

const std::string kStatusReply = R"({"ok":true,"data":{"status":"running","version":"0.1.0"}})";
const std::string kVersionReply = R"({"ok":true,"data":{"version":"0.1.0"}})";
const std::string kEmDash = "\u2014";
const std::string kSetMtuArgs = "ip link set dev lo mtu ";
constexpr size_t kFlood = 8 << 20;  // bytes a flooding tool prints

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

std::string setMtu(int mtu) {
  return R"({"method":"setMtu","params":{"iface":"lo","mtu":)" + std::to_string(mtu) + "}}";
}

std::string ask(Client& c, const std::string& request) {
  if (!c.send(request)) return "(send failed)";
  return c.readLine(60s).value_or("(no reply)");
}

// Entries of the daemon's descriptor table, as the host sees it.
int openDescriptors(pid_t pid) {
  int n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

int threads(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Polls `value` until it equals `want`, for at most `timeout`; the last value seen.
template <class F>
int settlesAt(F value, int want, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int v = value();
  while (v != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    v = value();
  }
  return v;
}

// The log's messages after the three start-up lines, without date and time.
std::vector<std::string> messagesAfterStart(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  int line = 0;
  for (std::string l; std::getline(in, l); ++line) {
    if (line < 3) continue;
    out.push_back(l.size() > 27 ? l.substr(27) : l);
  }
  return out;
}

// A daemon whose PATH is /run/tools alone (the sandbox's <root>/run/tools).
class ToolFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    SandboxOptions o;
    o.rawPath = true;
    o.path = "/run/tools";
    o.startDaemon = false;
    sb_ = std::make_unique<Sandbox>(o);
    tools_ = sb_->root() + "/run/tools";
    std::filesystem::create_directory(tools_);
    // The stand-in ip picks its fault by the MTU asked for ($6).
    const std::string flood = "head -c " + std::to_string(kFlood) + " /dev/zero | tr '\\0'";
    std::string ip = "#!/bin/sh\nPATH=/usr/bin:/bin\ncase \"$6\" in\n";
    ip += "1000) echo $$ > /run/tools/ip.pid; exec sleep 3600 ;;\n";
    ip += "1001) echo going; kill -HUP $$ ;;\n";
    ip += "1002) " + flood + " x; echo; exit 1 ;;\n";
    ip += "1003) " + flood + " y >&2; exit 0 ;;\n";
    ip += "esac\nexit 0\n";
    writeExecutable(tools_ + "/ip", ip);
    writeExecutable(tools_ + "/resolvectl", "#!/bin/sh\nexit 0\n");
    sb_->startDaemon();
    ASSERT_TRUE(sb_->waitReady()) << sb_->log();
  }

  // Clients that keep asking for cheap and tool-backed requests until told
  // to stop; every reply must be the right one.
  class Bystanders {
   public:
    Bystanders(const Sandbox& sb, int count) {
      for (int i = 0; i < count; ++i) {
        threads_.emplace_back([this, &sb] {
          Client c = sb.connect();
          do {
            bool ok = ask(c, R"({"method":"status"})") == kStatusReply &&
                      ask(c, R"({"method":"resolvectlFlushCache"})") == R"({"ok":true})" &&
                      ask(c, R"({"method":"version"})") == kVersionReply;
            ++(ok ? answered_ : wrong_);
          } while (!stop_.load());
        });
      }
    }
    // Stops them after their current round; the rounds they completed.
    int finish() {
      stop_ = true;
      for (std::thread& t : threads_) t.join();
      threads_.clear();
      EXPECT_EQ(wrong_.load(), 0);
      return answered_.load();
    }
    ~Bystanders() {
      if (!threads_.empty()) finish();
    }

   private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0}, wrong_{0};
  };

  std::unique_ptr<Sandbox> sb_;
  std::string tools_;
};

TEST_F(ToolFaults, AHangingToolHoldsOnlyItsOwnConnection) {
  Client held = sb_->connect();
  ASSERT_TRUE(held.send(setMtu(1000)));
  const std::string pidFile = tools_ + "/ip.pid";
  for (int i = 0; i < 1000 && readFile(pidFile).empty(); ++i) std::this_thread::sleep_for(10ms);
  std::string pid = readFile(pidFile);
  ASSERT_FALSE(pid.empty()) << "the stand-in ip never started";
  pid.erase(pid.find_last_not_of('\n') + 1);

  {
    Bystanders others(*sb_, 8);
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(others.finish(), 0);
  }
  // The tool was still running throughout, so its request was still held.
  ASSERT_EQ(sb_->run({"kill", "-0", pid}).status, 0);

  ASSERT_EQ(sb_->run({"kill", "-KILL", pid}).status, 0);
  std::optional<std::string> reply = held.readLine(30s);
  ASSERT_TRUE(reply.has_value());
  nlohmann::json want = {{"ok", false},
                         {"error", kSetMtuArgs + "1000: signal: killed " + kEmDash + " "}};
  EXPECT_EQ(nlohmann::json::parse(*reply), want);
  // The connection itself is fine.
  EXPECT_EQ(ask(held, R"({"method":"status"})"), kStatusReply);
  EXPECT_TRUE(messagesAfterStart(sb_->log()).empty()) << sb_->log();
}

TEST_F(ToolFaults, EachFailsWithItsOwnTextWhileOthersAreServed) {
  struct Case {
    const char* name;
    std::string request;
    nlohmann::json reply;
  };
  const Case cases[] = {
      {"dies by a signal",
       setMtu(1001),
       {{"ok", false}, {"error", kSetMtuArgs + "1001: signal: hangup " + kEmDash + " going"}}},
      {"floods its output, then fails",
       setMtu(1002),
       {{"ok", false},
        {"error",
         kSetMtuArgs + "1002: exit status 1 " + kEmDash + " " + std::string(kFlood, 'x')}}},
      {"floods its error stream, then succeeds", setMtu(1003), {{"ok", true}}},
      {"missing",
       R"({"method":"nftEnsureTable"})",
       {{"ok", false},
        {"error", "nftEnsureTable: nft: exec: \"nft\": executable file not found in $PATH " +
                      kEmDash + " "}}},
  };

  Bystanders others(*sb_, 4);
  std::vector<std::optional<std::string>> replies(std::size(cases));
  std::vector<std::thread> faults;
  for (size_t i = 0; i < std::size(cases); ++i) {
    faults.emplace_back([&, i] {
      Client c = sb_->connect();
      // Twice on one connection: a fault leaves the connection usable.
      std::optional<std::string> first = c.send(cases[i].request) ? c.readLine(120s) : std::nullopt;
      std::optional<std::string> second =
          c.send(cases[i].request) ? c.readLine(120s) : std::nullopt;
      replies[i] =
          first == second ? first : std::optional<std::string>("(the second reply differs)");
    });
  }
  for (std::thread& t : faults) t.join();
  EXPECT_GT(others.finish(), 0);

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(replies[i].has_value());
    nlohmann::json got = nlohmann::json::parse(*replies[i], nullptr, false);
    // Not printed whole: the flood makes it megabytes long.
    EXPECT_TRUE(got == cases[i].reply) << replies[i]->substr(0, 300);
  }
  EXPECT_TRUE(messagesAfterStart(sb_->log()).empty()) << sb_->log();
}

TEST_F(ToolFaults, AFloodedReplyNobodyReadsHoldsOnlyItsConnection) {
  const pid_t daemon = sb_->daemonPid();
  const int baseThreads = threads(daemon);
  const int baseFds = openDescriptors(daemon);

  // Megabytes of reply that the socket cannot take until this client reads.
  Client silent = sb_->connect();
  ASSERT_TRUE(silent.send(setMtu(1002)));
  {
    Bystanders others(*sb_, 4);
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(others.finish(), 0);
  }
  // Going away unblocks the daemon's write, which fails and ends that
  // connection's thread alone.
  silent.close();
  EXPECT_EQ(settlesAt([&] { return threads(daemon); }, baseThreads), baseThreads);
  EXPECT_EQ(settlesAt([&] { return openDescriptors(daemon); }, baseFds), baseFds);
  Client fresh = sb_->connect();
  EXPECT_EQ(ask(fresh, R"({"method":"status"})"), kStatusReply);
  EXPECT_TRUE(messagesAfterStart(sb_->log()).empty()) << sb_->log();
}

// A client holds so many connections that the daemon runs out of descriptors
// (its limit lowered to 64 from outside). The daemon logs the failed accept,
// backs off, and serves again once the client lets go.
TEST(DescriptorExhaustion, TheDaemonServesAgainOnceDescriptorsAreFree) {
  Sandbox sb;
  const pid_t daemon = sb.daemonPid();
  const int baseFds = openDescriptors(daemon);

  rlimit limit{64, 64};
  ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

  // The kernel queues connections that the daemon cannot accept, so every
  // connect succeeds; the daemon hits its limit after about 60.
  std::vector<Client> hoard;
  for (int i = 0; i < 100; ++i) {
    hoard.push_back(sb.connect());
    ASSERT_TRUE(hoard.back().valid());
  }
  ASSERT_TRUE(sb.waitForLog("accept: too many open files; retrying in ", 30s)) << sb.log();

  // Queued behind the hoard: answered only once descriptors are free again.
  Client waiting = sb.connect();
  ASSERT_TRUE(waiting.send(R"({"method":"status"})"));
  hoard.clear();
  EXPECT_EQ(waiting.readLine(60s), kStatusReply);
  // A request that needs descriptors of its own (a pipe, the null device).
  Client tool = sb.connect();
  EXPECT_EQ(ask(tool, setMtu(65536)), R"({"ok":true})");

  waiting.close();
  tool.close();
  EXPECT_EQ(settlesAt([&] { return openDescriptors(daemon); }, baseFds), baseFds);
  EXPECT_TRUE(sb.daemonRunning());
  // The log holds the retries and nothing else.
  static const std::regex retry(R"(accept: too many open files; retrying in \d+ms)");
  std::vector<std::string> lines = messagesAfterStart(sb.log());
  EXPECT_FALSE(lines.empty());
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, retry)) << l;
}

}  // namespace
}  // namespace kivane::test
