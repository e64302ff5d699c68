// The route methods and the ip runner's failure text, with the tool recorded
// instead of run.
#include "kivaned/route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/spawn.h"
#include "base/text.h"
#include "kivaned/protocol.h"

namespace kivane {
namespace {

// Records each run as one line ("ip route add default") and answers with a
// chosen outcome.
class RecordingRunner : public ToolRunner {
 public:
  // Every ip call a route handler makes comes through here. lines joins name and arguments with
  // blanks so they are easy to compare. argv keeps the words apart, so a test can see that an
  // argument containing a blank still arrives as one word.
  ToolRun run(const std::string& name, const std::vector<std::string>& args,
              const std::string* input) override {
    lines.push_back(name + (args.empty() ? "" : " " + join(args, " ")));
    argv.push_back(args);
    // sawInput latches once any run has passed standard input, so one check after many runs covers
    // them all.
    sawInput = sawInput || input != nullptr;
    // An empty cause means success. output is returned in both cases, so a failure can carry the
    // tool's text.
    return ToolRun{cause.empty() ? Result<>{} : Result<>(fail(cause)), output};
  }
  // Recorded with a silent prefix, so a handler that reached for it would show up as an unexpected
  // line in check. It always reports failure.
  bool runSilently(const std::string& name, const std::vector<std::string>& args) override {
    lines.push_back("silent " + name + " " + join(args, " "));
    return false;
  }

  std::vector<std::string> lines;
  std::vector<std::vector<std::string>> argv;
  bool sawInput = false;
  std::string cause;  // the failure to report, empty for success
  // What the tool printed, returned with every run whatever its outcome.
  std::string output;
};

// Builds the request as a client would send it, as JSON text passed through decodeRequest, so the
// same key folding and type rules apply. An empty params leaves the key out entirely.
Request request(const std::string& method, const std::string& params) {
  std::string text = R"({"method":")" + method + "\"";
  if (!params.empty()) text += R"(,"params":)" + params;
  text += "}";
  Result<Request> req = decodeRequest(text);
  EXPECT_TRUE(req) << text << ": " << (req ? "" : req.error().message());
  return req ? *req : Request{};
}

// Installs the recorder before each test and removes it afterwards, so no test here can start a
// real ip.
class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override { setToolRunner(&runner); }
  void TearDown() override { setToolRunner(nullptr); }

  RecordingRunner runner;
};

struct Case {
  std::string params;
  std::string run;    // the one expected ip line, empty when nothing may run
  std::string error;  // the expected error, empty for ok true
};

// Runs each case with a fresh list of lines. A success must produce exactly the expected ip line.
// A failure must produce no line at all, which shows that validation finishes before anything
// runs. Route methods never return data.
void check(RecordingRunner& runner, Response (*handler)(const Request&), const std::string& method,
           const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(method + " " + c.params);
    // Only lines is compared here, so argv is left to grow.
    runner.lines.clear();
    Response r = handler(request(method, c.params));
    EXPECT_EQ(r.ok, c.error.empty());
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.data.empty());
    std::vector<std::string> want;
    if (!c.run.empty()) want.push_back(c.run);
    EXPECT_EQ(runner.lines, want);
  }
}

// One wording covers every destination that is neither default nor a valid address or prefix.
const std::string kAddDst = "addRoute: dst must be 'default', an address or a CIDR prefix";
const std::string kDelDst = "delRoute: dst must be 'default', an address or a CIDR prefix";

// dst must be a non-empty string. Any other type, including a number or an array, is reported as
// missing. Only lower-case default is accepted, with no surrounding white space. A prefix length
// must fit the address family and have no leading zero, so /33 on IPv4, /129 on IPv6 and /08 all
// fail. A zone is accepted only on an IPv6 address. Hostnames, bare keywords such as all, partial
// addresses and bracketed addresses are all rejected.
TEST_F(RouteTest, AddRouteDestinations) {
  check(runner, handleAddRoute, "addRoute",
        {
            {R"({"dst":"default"})", "ip route add default", ""},
            {R"({"dst":"10.1.2.3"})", "ip route add 10.1.2.3", ""},
            {R"({"dst":"2001:db8::1"})", "ip route add 2001:db8::1", ""},
            {R"({"dst":"0.0.0.0/0"})", "ip route add 0.0.0.0/0", ""},
            {R"({"dst":"10.0.0.0/8"})", "ip route add 10.0.0.0/8", ""},
            {R"({"dst":"10.8.0.2/24"})", "ip route add 10.8.0.2/24", ""},
            {R"({"dst":"::/0"})", "ip route add ::/0", ""},
            {R"({"dst":"fe80::1%eth0"})", "ip route add fe80::1%eth0", ""},
            // A zone runs to the end of the text, so this is an address with the
            // zone "eth0/64"; ip itself judges it.
            {R"({"dst":"fe80::1%eth0/64"})", "ip route add fe80::1%eth0/64", ""},

            {"", "", "addRoute: dst is required"},
            {R"({})", "", "addRoute: dst is required"},
            {R"({"dst":""})", "", "addRoute: dst is required"},
            {R"({"dst":null})", "", "addRoute: dst is required"},
            {R"({"dst":42})", "", "addRoute: dst is required"},
            {R"({"dst":["default"]})", "", "addRoute: dst is required"},

            {R"({"dst":"Default"})", "", kAddDst},
            {R"({"dst":"DEFAULT"})", "", kAddDst},
            {R"({"dst":" default"})", "", kAddDst},
            {R"({"dst":"default "})", "", kAddDst},
            {R"({"dst":"default\n"})", "", kAddDst},
            {R"({"dst":"all"})", "", kAddDst},
            {R"({"dst":"10.0.0.0/33"})", "", kAddDst},
            {R"({"dst":"::/129"})", "", kAddDst},
            {R"({"dst":"10.0.0.0/08"})", "", kAddDst},
            {R"({"dst":"10.0.0.1%eth0"})", "", kAddDst},
            {R"({"dst":"vpn.example.com"})", "", kAddDst},
            {R"({"dst":"10.0.0"})", "", kAddDst},
            {R"({"dst":"[::1]"})", "", kAddDst},
            // The destination is tested before anything that follows it.
            {R"({"dst":"nowhere","via":"gateway","dev":"0bad"})", "", kAddDst},
        });
}

// replace changes the verb only for the boolean true. via and dev are used only when they are
// non-empty strings. Other types are skipped silently, but bad text is an error. A via must be a
// bare address: a hostname, a prefix or a leading blank fails. A dev is rejected when it has 17
// characters, starts with a digit, or holds blanks.
TEST_F(RouteTest, AddRouteOptionalParameters) {
  // metric and table are added whenever the key is present, with the value read through paramInt.
  // So null, text or an object gives 0, fractions truncate toward zero, and 1e19 gives the int64
  // minimum. Key names inside params are case-sensitive, so Table is ignored. The words always
  // come out in the order verb, dst, via, dev, metric, table.
  check(runner, handleAddRoute, "addRoute",
        {
            // replace: only the boolean true.
            {R"({"dst":"default","replace":true})", "ip route replace default", ""},
            {R"({"dst":"default","replace":false})", "ip route add default", ""},
            {R"({"dst":"default","replace":"true"})", "ip route add default", ""},
            {R"({"dst":"default","replace":1})", "ip route add default", ""},
            {R"({"dst":"default","replace":null})", "ip route add default", ""},

            // via and dev: a non-empty text.
            {R"({"dst":"default","via":"10.0.0.1"})", "ip route add default via 10.0.0.1", ""},
            {R"({"dst":"::/0","via":"fe80::1%veth0"})", "ip route add ::/0 via fe80::1%veth0", ""},
            {R"({"dst":"default","via":""})", "ip route add default", ""},
            {R"({"dst":"default","via":null})", "ip route add default", ""},
            {R"({"dst":"default","via":167772161})", "ip route add default", ""},
            {R"({"dst":"default","via":"gateway.lan"})", "",
             "addRoute: via must be a literal IP address"},
            {R"({"dst":"default","via":"10.0.0.0/8"})", "",
             "addRoute: via must be a literal IP address"},
            {R"({"dst":"default","via":" 10.0.0.1"})", "",
             "addRoute: via must be a literal IP address"},
            {R"({"dst":"default","dev":"tun0"})", "ip route add default dev tun0", ""},
            {R"({"dst":"default","dev":""})", "ip route add default", ""},
            {R"({"dst":"default","dev":false})", "ip route add default", ""},
            {R"({"dst":"default","dev":"0tun"})", "", "addRoute: invalid interface name"},
            {R"({"dst":"default","dev":"abcdefghijklmnopq"})", "",
             "addRoute: invalid interface name"},
            {R"({"dst":"default","dev":"tun0 table 5"})", "", "addRoute: invalid interface name"},
            // A bad via is reported before a bad dev.
            {R"({"dst":"default","via":"gw","dev":"0tun"})", "",
             "addRoute: via must be a literal IP address"},

            // metric and table: the key's presence; the value read as an integer.
            {R"({"dst":"default","metric":50})", "ip route add default metric 50", ""},
            {R"({"dst":"default","metric":null})", "ip route add default metric 0", ""},
            {R"({"dst":"default","metric":"10"})", "ip route add default metric 0", ""},
            {R"({"dst":"default","metric":100.9})", "ip route add default metric 100", ""},
            {R"({"dst":"default","metric":-5})", "ip route add default metric -5", ""},
            {R"({"dst":"default","metric":-2.7})", "ip route add default metric -2", ""},
            {R"({"dst":"default","metric":4294967296})", "ip route add default metric 4294967296",
             ""},
            {R"({"dst":"default","metric":1e19})",
             "ip route add default metric -9223372036854775808", ""},
            {R"({"dst":"default","table":0})", "ip route add default table 0", ""},
            {R"({"dst":"default","table":100})", "ip route add default table 100", ""},
            {R"({"dst":"default","table":{}})", "ip route add default table 0", ""},
            {R"({"dst":"default","Table":100})", "ip route add default", ""},

            // Every pair, always in this order whatever the order of the keys.
            {R"({"table":7,"metric":9,"dev":"tun0","via":"10.0.0.1","replace":true,)"
             R"("dst":"10.0.0.0/8"})",
             "ip route replace 10.0.0.0/8 via 10.0.0.1 dev tun0 metric 9 table 7", ""},
            {R"({"dst":"10.0.0.0/8","dev":"tun0","table":7})",
             "ip route add 10.0.0.0/8 dev tun0 table 7", ""},
        });
}

// delRoute checks dst by the same rules as addRoute but reads only table besides it. via, dev,
// metric and replace are neither checked nor passed on, so bad values there still succeed. table
// follows the same presence rule: null gives table 0, and -1 passes through unchanged.
TEST_F(RouteTest, DelRoute) {
  check(
      runner, handleDelRoute, "delRoute",
      {
          {R"({"dst":"default"})", "ip route del default", ""},
          {R"({"dst":"10.0.0.0/8","table":100})", "ip route del 10.0.0.0/8 table 100", ""},
          {R"({"dst":"10.0.0.0/8","table":null})", "ip route del 10.0.0.0/8 table 0", ""},
          {R"({"dst":"10.0.0.0/8","table":-1})", "ip route del 10.0.0.0/8 table -1", ""},
          // Everything but the table is ignored, valid or not.
          {R"({"dst":"10.0.0.0/8","via":"10.0.0.1","dev":"tun0","metric":5,"replace":true})",
           "ip route del 10.0.0.0/8", ""},
          {R"({"dst":"10.0.0.0/8","via":"gateway","dev":"0bad"})", "ip route del 10.0.0.0/8", ""},
          {R"({"dst":"2001:db8::1","table":1,"metric":5})", "ip route del 2001:db8::1 table 1", ""},

          {"", "", "delRoute: dst is required"},
          {R"({"dst":""})", "", "delRoute: dst is required"},
          {R"({"dst":true,"table":1})", "", "delRoute: dst is required"},
          {R"({"dst":"Default"})", "", kDelDst},
          {R"({"dst":"default "})", "", kDelDst},
          {R"({"dst":"10.0.0.0/33"})", "", kDelDst},
          {R"({"dst":"host.example"})", "", kDelDst},
      });
}

// When the tool fails, the handler fails with runIP's text unchanged: the full command line, the
// cause, a dash and the trimmed output. No method name is put in front.
TEST_F(RouteTest, ToolFailureTextIsRelayedWithoutMethodName) {
  // Setting cause and output once makes every run that follows fail the same way.
  runner.cause = "exit status 2";
  runner.output = "RTNETLINK answers: File exists\n";
  Response r = handleAddRoute(request("addRoute", R"({"dst":"default","dev":"tun0","metric":5})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "ip route add default dev tun0 metric 5: exit status 2 \u2014 RTNETLINK answers: File "
            "exists");

  // cause is still exit status 2 from above, so only the printed text changes.
  runner.output = "RTNETLINK answers: No such process\n";
  r = handleDelRoute(request("delRoute", R"({"dst":"10.0.0.0/8","table":100})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "ip route del 10.0.0.0/8 table 100: exit status 2 \u2014 RTNETLINK answers: No such "
            "process");
}

// Calls runIP directly to pin its error format. It is the words of the command joined by single
// blanks, then a colon and a blank, the cause, a blank, a dash and a blank, and finally the output
// trimmed of white space at both ends.
TEST_F(RouteTest, RunIPFailureText) {
  struct IPCase {
    std::vector<std::string> args;
    std::string cause;
    std::string output;
    std::string want;
  };
  const std::vector<IPCase> cases = {
      {{"link", "set", "dev", "x", "up"},
       "exit status 1",
       "Cannot find device \"x\"\n",
       "ip link set dev x up: exit status 1 \u2014 Cannot find device \"x\""},
      // Nothing printed: the text ends with the dash and one blank.
      {{"route", "add", "default"},
       "exec: \"ip\": executable file not found in $PATH",
       "",
       "ip route add default: exec: \"ip\": executable file not found in $PATH \u2014 "},
      // Both ends trimmed, inner line feeds kept.
      {{"addr", "flush"},
       "signal: killed",
       " \t\nfirst\nsecond\r\n\v\f",
       "ip addr flush: signal: killed \u2014 first\nsecond"},
      // Arguments joined by single blanks, nothing quoted.
      {{"link", "set", "dev", "a b", "alias", ""},
       "exit status 255",
       "Error: bad\n",
       "ip link set dev a b alias : exit status 255 \u2014 Error: bad"},
  };
  for (const IPCase& c : cases) {
    SCOPED_TRACE(c.want);
    // Only argv is compared in this loop, so it is reset for each case.
    runner.argv.clear();
    runner.cause = c.cause;
    runner.output = c.output;
    Result<> r = runIP(c.args);
    // Success or failure is decided by cause alone. The output only adds to the message.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The cause is kept beneath the text.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), c.cause);
    // Each argument reaches the tool as one word.
    EXPECT_EQ(runner.argv, (std::vector<std::vector<std::string>>{c.args}));
  }
  // runIP never hands the tool any standard input.
  EXPECT_FALSE(runner.sawInput);

  // With no cause the run succeeds, and whatever the tool printed is dropped.
  runner.cause.clear();
  runner.output = "noise that a successful run discards\n";
  EXPECT_TRUE(runIP({"link", "show"}));
}

}  // namespace
}  // namespace kivane
