// tunnel_bench: how long "startTunnel" and "stopTunnel" take from request to
// reply, with the test engine as a well-behaved engine, in the test sandbox.
//
//   tunnel_bench [ROUNDS]
//
// Each round connects as a member, sends startTunnel (device creation, two ip
// runs, the engine's start) and then stopTunnel (SIGTERM, the wait for the
// engine's end, the device's removal), timing each from the request's write
// to the reply's line. Prints min, median, p90 and max per method.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../tests/integration/tunnel_engine.h"
#include "harness.h"

using namespace kivane::test;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void print(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  std::printf("%-12s n=%zu  min %.2f ms  median %.2f ms  p90 %.2f ms  max %.2f ms\n", name,
              v.size(), v.front(), at(0.5), at(0.9), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  if (rounds <= 0) rounds = 50;
  Sandbox sb(withTestEngine());
  EngineFiles files;
  const std::string config = files.config("bench", "run");
  const nlohmann::json params = {{"config", config}, {"cidr", "10.8.0.2/24"}};
  Client c = sb.connect();
  if (!c.valid()) return 1;

  std::vector<double> start, stop;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    nlohmann::json r = c.call("startTunnel", params);
    auto t1 = Clock::now();
    if (!r.value("ok", false)) {
      std::fprintf(stderr, "startTunnel failed: %s\n", r.dump().c_str());
      return 1;
    }
    // Let the engine come up as far as a real one would before it is stopped.
    files.waitReport("bench");
    ::unlink(files.reportPath("bench").c_str());
    auto t2 = Clock::now();
    r = c.call("stopTunnel");
    auto t3 = Clock::now();
    if (!r.value("ok", false)) {
      std::fprintf(stderr, "stopTunnel failed: %s\n", r.dump().c_str());
      return 1;
    }
    start.push_back(ms(t1 - t0));
    stop.push_back(ms(t3 - t2));
  }
  print("startTunnel", start);
  print("stopTunnel", stop);
  return 0;
}
