// 50 clients at once for a while (KIVANE_LOAD_SECONDS, 20 by default), each
// mixing the cheap methods with malformed, mistyped, oversized and half-sent
// requests, abrupt disconnects and peers outside the group. Every well-formed
// request gets exactly its reply, every broken one closes its connection
// without one, the daemon survives, its descriptors, threads and memory come
// back to where they were, and its log holds nothing but the rejected peers.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kivane::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kStatusReply = R"({"ok":true,"data":{"status":"running","version":"0.1.0"}})";
const std::string kVersionReply = R"({"ok":true,"data":{"version":"0.1.0"}})";
const std::string kDenied = R"({"ok":false,"error":"permission denied"})";
const std::string kRejectedLine =
    "rejected connection: peer uid=0 gid=0 is not a member of gid=4242";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' own memory hides the daemon's
#else
constexpr bool kSanitized = false;
#endif

struct Exchange {
  std::string request;
  std::string reply;
};

// The cheap methods and request forms, each with its exact reply.
const std::vector<Exchange>& wellFormed() {
  static const std::vector<Exchange> all = {
      {R"({"method":"status"})", kStatusReply},
      {R"({"method":"version"})", kVersionReply},
      {R"({"method":"tunnelStatus"})", R"({"ok":true,"data":{"running":false}})"},
      {R"({"METHOD":"version","Params":null})", kVersionReply},
      {R"( {"method":"status","params":{"x":[1,{"y":null}],"z":"\u00e9"}} )", kStatusReply},
      {"null", R"({"ok":false,"error":"unknown method: "})"},
      {R"({"method":"Status"})", R"({"ok":false,"error":"unknown method: Status"})"},
      {R"({"method":"<x>&"})", R"({"ok":false,"error":"unknown method: \u003cx\u003e\u0026"})"},
      {R"({"method":"setMtu","params":{"iface":"0bad","mtu":1500}})",
       R"({"ok":false,"error":"setMtu: invalid interface name"})"},
      {R"({"method":"setMtu","params":{"iface":"lo","mtu":67}})",
       R"({"ok":false,"error":"setMtu: mtu out of range"})"},
      {R"({"method":"addRoute","params":{}})",
       R"({"ok":false,"error":"addRoute: dst is required"})"},
      {R"({"method":"startTunnel"})",
       R"({"ok":false,"error":"startTunnel: config and cidr are required"})"},
      {R"({"method":"setDns","params":{"iface":"tun0"}})",
       R"({"ok":false,"error":"setDns: iface and servers are required"})"},
      {R"({"method":"resolvectlSet","params":{"iface":"a b"}})",
       R"({"ok":false,"error":"resolvectlSet: invalid interface name"})"},
      {R"({"method":"nftAddRule","params":{"chain":"output"}})",
       R"({"ok":false,"error":"nftAddRule: chain must be 'out' or 'in'"})"},
  };
  return all;
}

// Requests after which the daemon closes the connection without a reply.
const std::vector<std::string>& broken() {
  static const std::vector<std::string> all = {
      R"({"method":})",
      R"({"method":"status"])",
      R"({"method":"status","params":{"a":tru}})",
      "}",
      R"({"method":5})",
      R"({"method":"status","params":[1]})",
      R"("status")",
      "42 ",
      "true",
      "[" + std::string(20000, '['),  // deep, then malformed
  };
  return all;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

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

long statusField(pid_t pid, const std::string& field) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

template <class F>
long settlesAt(F value, long want, std::chrono::milliseconds timeout = 30s) {
  auto deadline = Clock::now() + timeout;
  long v = value();
  while (v != want && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    v = value();
  }
  return v;
}

std::chrono::seconds loadDuration() {
  const char* s = std::getenv("KIVANE_LOAD_SECONDS");
  int n = s ? std::atoi(s) : 0;
  return std::chrono::seconds(n > 0 ? n : 20);
}

// What the clients saw: counts, and the first thing that went wrong.
class Tally {
 public:
  void good() { ++good_; }
  void bad(const std::string& what) {
    std::lock_guard lock(mu_);
    if (bad_++ == 0) first_ = what;
  }
  long goodCount() const { return good_.load(); }
  int badCount() const {
    std::lock_guard lock(mu_);
    return bad_;
  }
  std::string first() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::atomic<long> good_{0};
  mutable std::mutex mu_;
  int bad_ = 0;        // guarded by mu_
  std::string first_;  // guarded by mu_
};

// One client's mix until the deadline.
void client(const Sandbox& sb, unsigned seed, Clock::time_point deadline, Tally& tally) {
  std::mt19937 rng(seed);
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  const auto& table = wellFormed();
  Client c = sb.connect();
  auto expectClosedSilently = [&](const std::string& what) {
    std::string rest;
    if (c.closedByPeer(60s, &rest) && rest.empty()) {
      tally.good();
    } else {
      tally.bad(what + ": not closed without a reply (got " + rest.substr(0, 200) + ")");
    }
    c = sb.connect();
  };

  while (Clock::now() < deadline) {
    if (!c.valid()) {
      tally.bad("connect failed");
      c = sb.connect();
      continue;
    }
    const size_t roll = pick(100);
    if (roll < 50) {
      const Exchange& e = table[pick(table.size())];
      std::optional<std::string> reply = c.send(e.request) ? c.readLine(60s) : std::nullopt;
      if (reply == e.reply) {
        tally.good();
      } else {
        tally.bad(e.request + " -> " + reply.value_or("(nothing)"));
        c = sb.connect();
      }
    } else if (roll < 65) {
      // Several at once, in pieces cut anywhere.
      std::vector<const Exchange*> batch;
      std::string bytes;
      for (size_t n = 2 + pick(5); n > 0; --n) {
        batch.push_back(&table[pick(table.size())]);
        bytes += batch.back()->request;
      }
      bool sent = true;
      for (size_t at = 0; at < bytes.size() && sent;) {
        size_t len = 1 + pick(bytes.size() - at);
        sent = c.send(std::string_view(bytes).substr(at, len));
        at += len;
        std::this_thread::yield();
      }
      bool ok = sent;
      for (const Exchange* e : batch) ok = ok && c.readLine(60s) == e->reply;
      if (ok) {
        tally.good();
      } else {
        tally.bad("pipelined batch " + bytes.substr(0, 200));
        c = sb.connect();
      }
    } else if (roll < 78) {
      const std::string& bad = broken()[pick(broken().size())];
      c.send(bad);
      expectClosedSilently(bad.substr(0, 40));
    } else if (roll < 80) {
      // One byte over the cap: refused without a reply (the send itself may
      // fail once the daemon has closed).
      const std::string head = R"({"method":"status","params":{"x":")";
      const std::string tail = R"("}})";
      c.send(head + std::string(262145 - head.size() - tail.size(), 'x') + tail);
      expectClosedSilently("oversized request");
    } else if (roll < 86) {
      const Exchange& e = table[pick(table.size())];
      c.send(e.request.substr(0, pick(e.request.size())));
      c = sb.connect();  // half-sent, then gone
      tally.good();
    } else if (roll < 92) {
      c.send(table[pick(table.size())].request);
      c = sb.connect();  // gone before the reply
      tally.good();
    } else if (roll < 96) {
      Client outsider = sb.connect(rootOutsideGroup());
      std::string rest;
      if (outsider.readLine(60s) == kDenied && outsider.closedByPeer(60s, &rest) && rest.empty()) {
        tally.good();
      } else {
        tally.bad("a peer outside the group was not refused with one line");
      }
    } else {
      // Requests, then the sending side closed: every reply, then the close.
      const Exchange& a = table[pick(table.size())];
      const Exchange& b = table[pick(table.size())];
      bool ok = c.send(a.request + b.request);
      c.shutdownWrite();
      ok = ok && c.readLine(60s) == a.reply && c.readLine(60s) == b.reply;
      std::string rest;
      ok = ok && c.closedByPeer(60s, &rest) && rest.empty();
      if (ok) {
        tally.good();
      } else {
        tally.bad("replies after a closed sending side");
      }
      c = sb.connect();
    }
  }
}

void runLoad(const Sandbox& sb, int clients, std::chrono::seconds duration, unsigned seed,
             Tally& tally) {
  const auto deadline = Clock::now() + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] { client(sb, seed + static_cast<unsigned>(i), deadline, tally); });
  }
  for (std::thread& t : threads) t.join();
}

TEST(Load, FiftyClientsMixingEverythingForAWhile) {
  constexpr int kClients = 50;
  const std::chrono::seconds duration = loadDuration();
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  RecordProperty("seed", std::to_string(seed));
  RecordProperty("seconds", std::to_string(duration.count()));

  Sandbox sb;
  const pid_t daemon = sb.daemonPid();
  const long baseFds = openDescriptors(daemon);
  const long baseThreads = statusField(daemon, "Threads");

  // A short warm-up fills the allocator's arenas and caches, so that what
  // stays afterwards is the baseline to come back to.
  Tally warm;
  runLoad(sb, kClients, std::max(std::chrono::seconds(2), duration / 10), seed ^ 0x5a5a5a5au, warm);
  ASSERT_EQ(warm.badCount(), 0) << "seed " << seed << ": " << warm.first();
  ASSERT_EQ(settlesAt([&] { return openDescriptors(daemon); }, baseFds), baseFds);
  ASSERT_EQ(settlesAt([&] { return statusField(daemon, "Threads"); }, baseThreads), baseThreads);
  const long warmRss = statusField(daemon, "VmRSS");

  Tally tally;
  runLoad(sb, kClients, duration, seed, tally);
  EXPECT_EQ(tally.badCount(), 0) << "seed " << seed << ", first: " << tally.first();
  EXPECT_GT(tally.goodCount(), kClients);
  RecordProperty("exchanges", std::to_string(tally.goodCount()));

  ASSERT_TRUE(sb.daemonRunning()) << sb.log();
  Client after = sb.connect();
  EXPECT_EQ(after.send(R"({"method":"status"})") ? after.readLine(30s) : std::nullopt,
            kStatusReply);
  after.close();
  EXPECT_EQ(settlesAt([&] { return openDescriptors(daemon); }, baseFds), baseFds);
  EXPECT_EQ(settlesAt([&] { return statusField(daemon, "Threads"); }, baseThreads), baseThreads);
  const long afterRss = statusField(daemon, "VmRSS");
  RecordProperty("rss_kib", std::to_string(warmRss) + " -> " + std::to_string(afterRss));
  if (!kSanitized) {
    // Room for the allocator's fragmentation, far less than a leak per request would take.
    EXPECT_LE(afterRss, warmRss + 16 * 1024)
        << "RSS KiB after warm-up " << warmRss << ", after load " << afterRss << ", over "
        << tally.goodCount() << " exchanges";
  }

  // The log: the start-up lines, then only the refused outsiders.
  std::istringstream log(sb.log());
  int line = 0;
  for (std::string l; std::getline(log, l); ++line) {
    if (line < 3) continue;
    std::string message = l.size() > 27 ? l.substr(27) : l;
    EXPECT_EQ(message, kRejectedLine);
    if (message != kRejectedLine) break;
  }
}

}  // namespace
}  // namespace kivane::test
