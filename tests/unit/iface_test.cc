// The link and address methods: validation order and texts, and the exact ip
// argument vectors, recorded instead of run.
#include "kivaned/iface.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "base/text.h"
#include "kivaned/protocol.h"

namespace kivane {
namespace {

// Records each run as one line ("ip link set dev tun0 up") and answers with a
// chosen outcome.
class RecordingRunner : public ToolRunner {
 public:
  // Records the command and answers without running anything. The third argument is ignored. An
  // empty failure yields success; anything else yields fail(failure). In both cases output is
  // returned as the tool's output, so a handler's way of building its error can be checked against
  // a known cause and text.
  ToolRun run(const std::string& name, const std::vector<std::string>& args,
              const std::string*) override {
    // With no arguments only the name is recorded, so no trailing blank creeps into the expected
    // lines.
    lines.push_back(name + (args.empty() ? "" : " " + join(args, " ")));
    return ToolRun{failure.empty() ? Result<>{} : Result<>(fail(failure)), output};
  }
  // Silent runs are recorded with a "silent " prefix and always report false. No expected line in
  // these tests carries that prefix, so any silent run by a handler shows up as a mismatch in the
  // comparisons of lines.
  bool runSilently(const std::string& name, const std::vector<std::string>& args) override {
    lines.push_back("silent " + name + " " + join(args, " "));
    return false;
  }

  // Lines build up across calls until a test clears them, so each test clears them before the call
  // it checks.
  std::vector<std::string> lines;
  std::string failure;  // the cause to report, empty for success
  // Returned alongside the outcome on every run, whether it succeeds or fails.
  std::string output;
};

using Handler = Response (*)(const Request&);
// Maps each method name to its handler. Being a std::map, it is walked in sorted name order by the
// bad-name test. Through call, an unlisted name throws std::out_of_range.
const std::map<std::string, Handler> handlers = {
    {"flushAddr", handleFlushAddr}, {"setAddr", handleSetAddr},
    {"setMtu", handleSetMtu},       {"setTxQueueLen", handleSetTxQueueLen},
    {"setLinkUp", handleSetLinkUp}, {"delLink", handleDelLink},
};

// Builds the request the way the daemon reads it off the wire, so that numbers
// are what the reader makes of them.
Request request(const std::string& method, const std::string& params) {
  // The method is spliced in without escaping, so it must not hold a quote. An empty params string
  // leaves the params member out altogether, which is the "no parameters at all" case.
  std::string text = R"({"method":")" + method + "\"";
  if (!params.empty()) text += R"(,"params":)" + params;
  text += "}";
  // A request that does not decode fails the current test through EXPECT_TRUE. A default Request
  // is then handed on so that the test can still report its remaining checks.
  Result<Request> req = decodeRequest(text);
  EXPECT_TRUE(req) << text << ": " << (req ? "" : req.error().message());
  return req ? *req : Request{};
}

class IfaceTest : public ::testing::Test {
 protected:
  // Installs the recorder so that the handlers run no real tool. TearDown clears it again, so no
  // later test reaches the destroyed fixture member.
  void SetUp() override { setToolRunner(&runner); }
  void TearDown() override { setToolRunner(nullptr); }

  Response call(const std::string& method, const std::string& params) {
    return handlers.at(method)(request(method, params));
  }

  RecordingRunner runner;
};

struct Case {
  std::string method;
  std::string params;
  // A single string, so each case also asserts that at most one tool line is run.
  std::string run;    // the one expected ip line, empty when nothing may run
  std::string error;  // the expected error, empty for ok true
};

// From these cases: mtu is accepted from 68 to 65536 and len from 0 to 100000. A fractional value
// is cut toward zero (1500.7 gives 1500, -0.5 gives 0). A missing or null len means 0. Up is down
// only for the boolean false. An invalid cidr is refused before anything runs.
TEST_F(IfaceTest, ArgumentVectorsAndValidation) {
  const std::vector<Case> cases = {
      {"flushAddr", R"({"iface":"tun0"})", "ip addr flush dev tun0", ""},
      {"flushAddr", R"({"iface":"wg-0.a_B"})", "ip addr flush dev wg-0.a_B", ""},
      {"delLink", R"({"iface":"veth1"})", "ip link del dev veth1", ""},

      // The address is passed exactly as written, host bits and all.
      {"setAddr", R"({"iface":"tun0","cidr":"10.8.0.2/24"})", "ip addr add 10.8.0.2/24 dev tun0",
       ""},
      {"setAddr", R"({"iface":"tun0","cidr":"fd00::2/64"})", "ip addr add fd00::2/64 dev tun0", ""},
      {"setAddr", R"({"iface":"tun0"})", "",
       "setAddr: cidr must be an address/prefix like 10.8.0.2/24"},
      {"setAddr", R"({"iface":"tun0","cidr":""})", "",
       "setAddr: cidr must be an address/prefix like 10.8.0.2/24"},
      {"setAddr", R"({"iface":"tun0","cidr":"10.8.0.2"})", "",
       "setAddr: cidr must be an address/prefix like 10.8.0.2/24"},
      {"setAddr", R"({"iface":"tun0","cidr":"10.8.0.2/33"})", "",
       "setAddr: cidr must be an address/prefix like 10.8.0.2/24"},
      {"setAddr", R"({"iface":"tun0","cidr":"fe80::1%eth0/64"})", "",
       "setAddr: cidr must be an address/prefix like 10.8.0.2/24"},
      {"setAddr", R"({"iface":"tun0","cidr":"10.8.0.2/24 dev lo"})", "",
       "setAddr: cidr must be an address/prefix like 10.8.0.2/24"},

      {"setMtu", R"({"iface":"tun0","mtu":68})", "ip link set dev tun0 mtu 68", ""},
      {"setMtu", R"({"iface":"tun0","mtu":65536})", "ip link set dev tun0 mtu 65536", ""},
      {"setMtu", R"({"iface":"tun0","mtu":1500.7})", "ip link set dev tun0 mtu 1500", ""},
      {"setMtu", R"({"iface":"tun0","mtu":67})", "", "setMtu: mtu out of range"},
      {"setMtu", R"({"iface":"tun0","mtu":65537})", "", "setMtu: mtu out of range"},
      {"setMtu", R"({"iface":"tun0","mtu":-1500})", "", "setMtu: mtu out of range"},
      {"setMtu", R"({"iface":"tun0"})", "", "setMtu: mtu out of range"},
      {"setMtu", R"({"iface":"tun0","mtu":"1500"})", "", "setMtu: mtu out of range"},
      {"setMtu", R"({"iface":"tun0","mtu":1e19})", "", "setMtu: mtu out of range"},
      // 2^32 + 1500 must not wrap around into range.
      {"setMtu", R"({"iface":"tun0","mtu":4294968796})", "", "setMtu: mtu out of range"},

      {"setTxQueueLen", R"({"iface":"tun0"})", "ip link set dev tun0 txqueuelen 0", ""},
      {"setTxQueueLen", R"({"iface":"tun0","len":null})", "ip link set dev tun0 txqueuelen 0", ""},
      {"setTxQueueLen", R"({"iface":"tun0","len":0})", "ip link set dev tun0 txqueuelen 0", ""},
      {"setTxQueueLen", R"({"iface":"tun0","len":-0.5})", "ip link set dev tun0 txqueuelen 0", ""},
      {"setTxQueueLen", R"({"iface":"tun0","len":100000})",
       "ip link set dev tun0 txqueuelen 100000", ""},
      {"setTxQueueLen", R"({"iface":"tun0","len":100000.9})",
       "ip link set dev tun0 txqueuelen 100000", ""},
      {"setTxQueueLen", R"({"iface":"tun0","len":-1})", "", "setTxQueueLen: len out of range"},
      {"setTxQueueLen", R"({"iface":"tun0","len":100001})", "", "setTxQueueLen: len out of range"},

      // Only the boolean false takes a link down.
      {"setLinkUp", R"({"iface":"tun0","up":false})", "ip link set dev tun0 down", ""},
      {"setLinkUp", R"({"iface":"tun0","up":true})", "ip link set dev tun0 up", ""},
      {"setLinkUp", R"({"iface":"tun0"})", "ip link set dev tun0 up", ""},
      {"setLinkUp", R"({"iface":"tun0","up":"false"})", "ip link set dev tun0 up", ""},
      {"setLinkUp", R"({"iface":"tun0","up":0})", "ip link set dev tun0 up", ""},
      {"setLinkUp", R"({"iface":"tun0","up":null})", "ip link set dev tun0 up", ""},
      {"setLinkUp", R"({"iface":"tun0","up":[false]})", "ip link set dev tun0 up", ""},
      {"setLinkUp", R"({"iface":"tun0","up":{"up":false}})", "ip link set dev tun0 up", ""},
      {"setLinkUp", R"({"iface":"tun0","UP":false})", "ip link set dev tun0 up", ""},

      // The name is tested before anything else.
      {"setAddr", R"({"iface":"1tun","cidr":"nonsense"})", "", "setAddr: invalid interface name"},
      {"setMtu", R"({"iface":"","mtu":1})", "", "setMtu: invalid interface name"},
      {"setTxQueueLen", R"({"len":-1})", "", "setTxQueueLen: invalid interface name"},
  };
  // Each case starts from an empty record, so the comparison sees only the runs caused by this one
  // call. want is either empty or the single expected line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    runner.lines.clear();
    Response r = call(c.method, c.params);
    EXPECT_EQ(r.ok, c.error.empty());
    EXPECT_EQ(r.error, c.error);
    // Data stays empty both on success and on every refusal.
    EXPECT_TRUE(r.data.empty());
    std::vector<std::string> want;
    if (!c.run.empty()) want.push_back(c.run);
    EXPECT_EQ(runner.lines, want);
  }
}

TEST_F(IfaceTest, EveryMethodRefusesABadNameWithoutRunningATool) {
  // Otherwise valid parameters, so that only the name can be at fault.
  const std::string rest = R"("cidr":"10.8.0.2/24","mtu":1500,"len":500,"up":true)";
  // Each entry either is empty or ends in a comma, so "{" + name + rest + "}" is always valid
  // JSON. The empty entry leaves iface out. The 17-character name sits just past the 16 accepted
  // in NameLengthBounds.
  const std::vector<std::string> badNames = {
      "",                                 // absent
      R"("iface":"",)",                   // empty
      R"("iface":42,)",                   // not text
      R"("iface":null,)",                 //
      R"("iface":"abcdefghijklmnopq",)",  // 17 characters
      R"("iface":"0tun",)",               // leading digit
      R"("iface":"tun 0",)",              // blank
      R"("iface":"tun0:1",)",             // colon
      R"("iface":"tun/0",)",              //
      R"("iface":"t\u00fcn0",)",          // non-ASCII letter
      R"("iface":"tun0\n",)",             // trailing line feed
      R"("iface":"-tun0",)",              //
  };
  // Six handlers times twelve names, plus one parameterless call each. Every one must fail with
  // the method-prefixed name error and leave runner.lines empty.
  for (const auto& [method, handler] : handlers) {
    for (const std::string& name : badNames) {
      SCOPED_TRACE(method + " " + name);
      runner.lines.clear();
      Response r = call(method, "{" + name + rest + "}");
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, method + ": invalid interface name");
      EXPECT_TRUE(runner.lines.empty());
    }
    // No parameters at all.
    runner.lines.clear();
    // The empty params string makes the request carry no params member at all.
    EXPECT_EQ(call(method, "").error, method + ": invalid interface name");
    EXPECT_TRUE(runner.lines.empty());
  }
}

// Lengths 1 and 16 are the accepted ends. The record is cleared once only, so both runs must
// appear in call order.
TEST_F(IfaceTest, NameLengthBounds) {
  runner.lines.clear();
  EXPECT_TRUE(call("flushAddr", R"({"iface":"a"})").ok);
  EXPECT_TRUE(call("flushAddr", R"({"iface":"abcdefghijklmnop"})").ok);
  EXPECT_EQ(runner.lines, (std::vector<std::string>{"ip addr flush dev a",
                                                    "ip addr flush dev abcdefghijklmnop"}));
}

TEST_F(IfaceTest, ToolFailureTextIsRelayedWithoutMethodName) {
  runner.failure = "exit status 1";
  runner.output = "Cannot find device \"nope0\"\n";
  struct FailCase {
    std::string method;
    std::string params;
    std::string error;
  };
  const std::vector<FailCase> cases = {
      {"flushAddr", R"({"iface":"nope0"})",
       "ip addr flush dev nope0: exit status 1 \u2014 Cannot find device \"nope0\""},
      {"setAddr", R"({"iface":"nope0","cidr":"10.8.0.2/24"})",
       "ip addr add 10.8.0.2/24 dev nope0: exit status 1 \u2014 Cannot find device \"nope0\""},
      {"setMtu", R"({"iface":"nope0","mtu":1400})",
       "ip link set dev nope0 mtu 1400: exit status 1 \u2014 Cannot find device \"nope0\""},
      {"setTxQueueLen", R"({"iface":"nope0","len":10})",
       "ip link set dev nope0 txqueuelen 10: exit status 1 \u2014 Cannot find device \"nope0\""},
      {"setLinkUp", R"({"iface":"nope0","up":false})",
       "ip link set dev nope0 down: exit status 1 \u2014 Cannot find device \"nope0\""},
      {"delLink", R"({"iface":"nope0"})",
       "ip link del dev nope0: exit status 1 \u2014 Cannot find device \"nope0\""},
  };
  // runner.lines is not cleared or checked here, since only the relayed error text is under test.
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.method);
    Response r = call(c.method, c.params);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.data.empty());
  }
}

}  // namespace
}  // namespace kivane
