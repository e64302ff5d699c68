// kivanectl's own logic: the method table, the typing of key=value arguments,
// the rendering of replies, usage errors, and recover's decisions against a
// recording stand-in for the daemon. tests/integration/kivanectl_test.cc runs
// the binary against the real daemon.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "kivanectl/client.h"

namespace kivane::ctl {
namespace {

// Returns a default Value when the text does not parse, after failing the current test, so the
// test can still run its later checks.
json::Value parsed(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Folds success and failure into one string, so that a single table column can hold either result.
std::string written(const Result<json::Object>& params) {
  return params ? json::write(json::Value(*params)) : "error: " + params.error().message();
}

// insert().second is false on a repeat, so duplicate methods and duplicate parameters within one
// method are both caught. Equality with the daemon set catches names that are missing or extra.
TEST(KivanectlTable, HoldsTheDaemonsMethodsOnce) {
  const std::set<std::string> daemon = {"configureTun",
                                        "startTunnel",
                                        "stopTunnel",
                                        "tunnelStatus",
                                        "addRoute",
                                        "delRoute",
                                        "setDns",
                                        "enableKillSwitch",
                                        "disableKillSwitch",
                                        "flushAddr",
                                        "setAddr",
                                        "setMtu",
                                        "setTxQueueLen",
                                        "setLinkUp",
                                        "delLink",
                                        "resolvectlSet",
                                        "resolvectlDomain",
                                        "resolvectlRevert",
                                        "resolvectlFlushCache",
                                        "writeResolvConf",
                                        "restoreResolvConfSymlink",
                                        "removeResolvConf",
                                        "nftEnsureTable",
                                        "nftSetChainPolicy",
                                        "nftAddRule",
                                        "nftDeleteRulesByComment",
                                        "nftTableInfo",
                                        "nftDeleteTable",
                                        "cleanupVpnProcesses",
                                        "status",
                                        "version"};
  std::set<std::string> table;
  for (const MethodInfo& m : methodTable()) {
    EXPECT_TRUE(table.insert(m.name).second) << m.name << " twice";
    EXPECT_FALSE(m.summary.empty()) << m.name;
    std::set<std::string> params;
    for (const ParamInfo& p : m.params) {
      EXPECT_TRUE(params.insert(p.name).second) << m.name << "." << p.name << " twice";
      EXPECT_FALSE(p.help.empty()) << m.name << "." << p.name;
    }
  }
  EXPECT_EQ(table, daemon);
  EXPECT_EQ(table.size(), 31u);
}

// From these cases: with KEY=VALUE the parameter's declared type decides the JSON type. Numbers
// must be JSON numbers (1e3 is written as 1000, and hex and leading zeros are refused). Text keeps
// everything after the first "=". Lists split on commas, keep empty items, and join repeated keys
// in order. Booleans accept only true or false. KEY:=JSON skips the typing entirely. A list key
// may not mix = and :=, and any other key may appear only once. Expected objects list their keys
// sorted, because write sorts them.
TEST(KivanectlTyping, FollowsTheParameterTypes) {
  struct Case {
    std::string method;
    std::vector<std::string> args;
    std::string want;  // the params object as JSON, or "error: ..."
  };
  const std::vector<Case> cases = {
      {"setMtu", {"iface=wg0", "mtu=1400"}, R"({"iface":"wg0","mtu":1400})"},
      {"setMtu", {"iface=wg0", "mtu=1500.9"}, R"({"iface":"wg0","mtu":1500.9})"},
      {"setMtu", {"iface=wg0", "mtu=-1"}, R"({"iface":"wg0","mtu":-1})"},
      {"setMtu", {"iface=wg0", "mtu=1e3"}, R"({"iface":"wg0","mtu":1000})"},
      // A text stays text, digits, booleans and commas included.
      {"setMtu", {"iface=1234", "mtu=68"}, R"({"iface":"1234","mtu":68})"},
      {"nftAddRule",
       {"chain=out", "verdict=accept", "comment=true", "ctState=established,related"},
       R"({"chain":"out","comment":"true","ctState":"established,related","verdict":"accept"})"},
      {"writeResolvConf", {"content=a=b, c"}, R"({"content":"a=b, c"})"},
      {"writeResolvConf", {"content="}, R"({"content":""})"},
      // Lists: comma-separated, repeated, both, empty.
      {"setDns",
       {"iface=wg0", "servers=10.0.0.1,10.0.0.2"},
       R"({"iface":"wg0","servers":["10.0.0.1","10.0.0.2"]})"},
      {"setDns",
       {"iface=wg0", "servers=10.0.0.1", "servers=10.0.0.2"},
       R"({"iface":"wg0","servers":["10.0.0.1","10.0.0.2"]})"},
      {"setDns",
       {"servers=1.1.1.1,2.2.2.2", "servers=3.3.3.3", "iface=wg0"},
       R"({"iface":"wg0","servers":["1.1.1.1","2.2.2.2","3.3.3.3"]})"},
      {"setDns", {"iface=wg0", "servers="}, R"({"iface":"wg0","servers":[]})"},
      {"setDns",
       {"iface=wg0", "servers=1.1.1.1,,2.2.2.2"},
       R"({"iface":"wg0","servers":["1.1.1.1","","2.2.2.2"]})"},
      // Booleans.
      {"setLinkUp", {"iface=wg0", "up=false"}, R"({"iface":"wg0","up":false})"},
      {"setLinkUp",
       {"iface=wg0", "up=yes"},
       "error: up takes true or false, not \"yes\" (up:=JSON sends any JSON value)"},
      {"setMtu",
       {"iface=wg0", "mtu=abc"},
       "error: mtu takes a number, not \"abc\" (mtu:=JSON sends any JSON value)"},
      {"setMtu",
       {"iface=wg0", "mtu=0x10"},
       "error: mtu takes a number, not \"0x10\" (mtu:=JSON sends any JSON value)"},
      {"setMtu",
       {"iface=wg0", "mtu=01"},
       "error: mtu takes a number, not \"01\" (mtu:=JSON sends any JSON value)"},
      // key:=JSON sends anything.
      {"setMtu", {"iface=wg0", R"(mtu:="1400")"}, R"({"iface":"wg0","mtu":"1400"})"},
      {"setLinkUp", {"iface:=null", "up:=0"}, R"({"iface":null,"up":0})"},
      {"setDns",
       {"iface=wg0", R"(servers:=["1.1.1.1",2])"},
       R"({"iface":"wg0","servers":["1.1.1.1",2]})"},
      {"setMtu", {"mtu:={"}, "error: mtu:= needs a JSON value: "},
      // Mistakes.
      {"setMtu",
       {"ifcae=wg0"},
       "error: setMtu has no parameter \"ifcae\" (its parameters: iface, mtu)"},
      {"status", {"x=1"}, "error: status takes no parameters"},
      {"setMtu", {"iface=a", "iface=b"}, "error: iface is given more than once"},
      {"setDns", {"servers:=[]", "servers=1.1.1.1"}, "error: servers is given more than once"},
      {"setDns",
       {"servers=1.1.1.1", R"(servers:=["2.2.2.2"])"},
       "error: servers is given more than once"},
      {"setMtu", {"mtu=1", "mtu=2"}, "error: mtu is given more than once"},
      {"setMtu", {"iface"}, "error: expected KEY=VALUE or KEY:=JSON, not \"iface\""},
      {"setMtu", {"=x"}, "error: expected KEY=VALUE or KEY:=JSON, not \"=x\""},
      {"setMtu", {":=1"}, "error: expected KEY=VALUE or KEY:=JSON, not \":=1\""},
  };
  for (const Case& c : cases) {
    const MethodInfo* m = findMethod(c.method);
    ASSERT_NE(m, nullptr) << c.method;
    std::string got = written(buildParams(*m, c.args));
    // This message ends with the JSON reader's own error text, which the table does not pin, so
    // only the prefix is compared. rfind(prefix, 0) == 0 is a starts-with test.
    if (c.want.rfind("error: mtu:= needs", 0) == 0) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.method << " " << ::testing::PrintToString(c.args);
    }
  }
}

// From these cases: keys come out one per line, sorted. An empty object prints "ok" and an empty
// list "(none)". Scalar lists are joined with ", ". A list of objects prints one indented line of
// sorted key=value pairs per element, quoting values that are empty or contain a blank. A nested
// object is indented, with its own lists shown as JSON.
TEST(KivanectlRender, ShowsDataReadably) {
  struct Case {
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{}", "ok\n"},
      {R"({"status":"running","version":"0.1.0"})", "status: running\nversion: 0.1.0\n"},
      {R"({"running":true,"iface":"kivane0","pid":4711})",
       "iface: kivane0\npid: 4711\nrunning: true\n"},
      {R"({"present":false,"chains":[],"rules":[]})",
       "chains: (none)\npresent: false\nrules: (none)\n"},
      {R"({"chains":[{"name":"out","policy":"accept"},{"name":"x","policy":""}],"present":true,)"
       R"("rules":[{"chain":"out","handle":4,"comment":"a b"}]})",
       "chains:\n  name=out policy=accept\n  name=x policy=\"\"\npresent: true\n"
       "rules:\n  chain=out comment=\"a b\" handle=4\n"},
      {R"({"list":["a",1,null]})", "list: a, 1, null\n"},
      {R"({"obj":{"k":"v","n":[1]}})", "obj:\n  k: v\n  n: [1]\n"},
  };
  for (const Case& c : cases) {
    json::Value v = parsed(c.data);
    EXPECT_EQ(renderData(std::get<json::Object>(v.v)), c.want) << c.data;
  }
}

TEST(KivanectlRun, UsageErrorsExitWithTwoAndSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string errHas;
  };
  // The socket does not exist: reaching it would fail differently.
  const std::string none = "--socket=/nonexistent/kivane.sock";
  const std::vector<Case> cases = {
      {{}, "kivanectl: no method given\nTry 'kivanectl --help'.\n"},
      {{"nosuch"}, "kivanectl: no method \"nosuch\""},
      {{"--bogus"}, "kivanectl: unknown option \"--bogus\""},
      {{"--socket"}, "kivanectl: --socket needs a path"},
      {{"--raw"}, "kivanectl: --raw needs a JSON request"},
      {{"--raw", "{", none}, "kivanectl: --raw needs a JSON value"},
      {{"--raw", "{}", "status"}, "kivanectl: --raw sends its request alone"},
      {{"setMtu", "iface=wg0", none},
       "kivanectl: setMtu needs mtu= (68 to 65536)\nTry 'kivanectl help setMtu'.\n"},
      {{"setMtu", "iface=wg0", "mtu=x", none}, "kivanectl: mtu takes a number"},
      {{"recover", "x=1"}, "kivanectl: recover takes no parameters"},
      {{"recover", "--json"}, "kivanectl: --json does not apply to recover"},
      {{"help", "nosuch"}, "kivanectl: no method \"nosuch\""},
      {{"help", "a", "b"}, "kivanectl: help takes one method"},
  };
  // Usage errors must print nothing on out. errHas is a substring, so a case may pin either the
  // whole message or just its start.
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run(c.args, out, err), exitUsage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find(c.errHas), std::string::npos) << err.str();
  }
}

// --help must show every method at the start of an indented line, and "help METHOD" every
// parameter followed by a blank. The completion options print one name or value per line.
TEST(KivanectlRun, HelpComesFromTheTable) {
  std::ostringstream out, err;
  ASSERT_EQ(run({"--help"}, out, err), exitOk);
  for (const MethodInfo& m : methodTable()) {
    EXPECT_NE(out.str().find("\n  " + m.name), std::string::npos) << m.name;
  }
  for (const MethodInfo& m : methodTable()) {
    std::ostringstream one, oneErr;
    ASSERT_EQ(run({"help", m.name}, one, oneErr), exitOk);
    for (const ParamInfo& p : m.params) {
      EXPECT_NE(one.str().find("\n  " + p.name + " "), std::string::npos)
          << m.name << "." << p.name;
    }
  }
  std::ostringstream params, perr;
  ASSERT_EQ(run({"--list-params", "setLinkUp"}, params, perr), exitOk);
  EXPECT_EQ(params.str(), "iface\nup\n");
  std::ostringstream values, verr;
  ASSERT_EQ(run({"--list-values", "nftAddRule", "verdict"}, values, verr), exitOk);
  EXPECT_EQ(values.str(), "accept\ndrop\nreject\n");
}

TEST(KivanectlRun, NamesTheCauseOfAFailedConnect) {
  struct Case {
    int errnum;
    std::string want;
  };
  // The path in head is defaultSocketPath, the value passed to connectErrorMessage below.
  const std::string head = "kivanectl: cannot connect to /run/kivane/helper.sock: ";
  const std::string group =
      " \u2014 your user must be a member of the group kivane (sudo usermod -aG kivane \"$USER\", "
      "then log in again)";
  // Only ENOENT, ECONNREFUSED and EACCES get a hint after the dash. ENOTDIR ends with the plain
  // system text.
  const std::vector<Case> cases = {
      {ENOENT, head + "no such file or directory \u2014 kivaned is not running (start it: "
                      "systemctl start kivaned)"},
      {ECONNREFUSED, head + "connection refused \u2014 kivaned is not running (the socket is left "
                            "from an earlier run; start it: systemctl start kivaned)"},
      {EACCES, head + "permission denied" + group},
      {ENOTDIR, head + "not a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectErrorMessage(defaultSocketPath, c.errnum), c.want);
  }
}

// ---- recover against a recording stand-in --------------------------------------

class FakeDaemon : public Session {
 public:
  // Replies by method; a method without one answers {"ok":true}.
  std::map<std::string, std::string> replies;
  // json::write sorts keys, and an empty params object appears as "{}", so these strings compare
  // exactly.
  std::vector<std::string> calls;  // "method params-json"
  std::string lostAt;              // a method whose call fails as a lost connection

  // The call is recorded before the lostAt check, so a lost call still appears in calls. A reply
  // must hold a boolean ok, and error and data are read only when present. A malformed reply text
  // would throw here.
  tl::expected<Reply, ConnectionError> call(std::string_view method,
                                            const json::Object& params) override {
    calls.push_back(std::string(method) + " " + json::write(json::Value(params)));
    if (method == lostAt) return tl::unexpected(ConnectionError{"kivanectl: lost it"});
    auto it = replies.find(std::string(method));
    json::Value v = parsed(it == replies.end() ? R"({"ok":true})" : it->second);
    const json::Object& o = std::get<json::Object>(v.v);
    Reply r;
    r.ok = std::get<bool>(o.at("ok").v);
    if (o.count("error")) r.error = std::get<std::string>(o.at("error").v);
    if (o.count("data")) r.data = std::get<json::Object>(o.at("data").v);
    return r;
  }
};

class KivanectlRecover : public ::testing::Test {
 protected:
  // mkdtemp rewrites tmpl in place with a unique directory name. The default replies describe a
  // machine with no engine running and no table, so each test overrides only the replies it needs.
  void SetUp() override {
    char tmpl[] = "/tmp/kivanectl-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    paths.resolvConf = dir + "/resolv.conf";
    paths.backup = dir + "/resolv.conf.kivane.bak";
    daemon.replies["tunnelStatus"] = R"({"ok":true,"data":{"running":false}})";
    daemon.replies["nftTableInfo"] =
        R"({"ok":true,"data":{"present":false,"chains":[],"rules":[]}})";
  }
  // Removes the temporary directory and everything written under it, including the symbolic link.
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Binary mode writes the text byte for byte and truncates any earlier content.
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  int recoverNow() { return recover(daemon, paths, out, err); }

  std::string dir;
  RecoverPaths paths;
  FakeDaemon daemon;
  std::ostringstream out, err;
  // Ownership of resolv.conf is judged by this header, which the cases below require as the first
  // line, complete with its line feed.
  const std::string header = std::string(generatedHeader);
};

// A backup exists, but resolv.conf lacks the header, so only the two status queries are sent and
// nothing is restored.
TEST_F(KivanectlRecover, ChangesNothingOnACleanMachine) {
  write(paths.resolvConf, "nameserver 192.0.2.1\n");
  write(paths.backup, "nameserver 192.0.2.7\n");
  EXPECT_EQ(recoverNow(), exitOk);
  EXPECT_EQ(daemon.calls, (std::vector<std::string>{"tunnelStatus {}", "nftTableInfo {}"}));
  EXPECT_EQ(out.str(),
            "tunnel: no engine running\n"
            "kill switch: off; no table inet kivane\n" +
                paths.resolvConf + ": left alone (not written by kivaned)\n");
  EXPECT_EQ(err.str(), "");
}

// stopTunnel is sent only because the engine reports running, and disableKillSwitch follows
// nftTableInfo because a table is present. Of the four listed rules, the report counts 2 as
// managed. resolv.conf was never written, so it is reported as not present.
TEST_F(KivanectlRecover, StopsTheEngineAndRemovesTheTable) {
  daemon.replies["tunnelStatus"] =
      R"({"ok":true,"data":{"running":true,"iface":"kivane0","pid":4711}})";
  daemon.replies["nftTableInfo"] =
      R"({"ok":true,"data":{"present":true,"chains":[{"name":"out","policy":"drop"},)"
      R"({"name":"in","policy":"accept"},{"name":"output","policy":"accept"}],"rules":[)"
      R"({"chain":"output","handle":2,"comment":""},{"chain":"output","handle":3,"comment":""},)"
      R"({"chain":"out","handle":7,"comment":"web"},{"chain":"in","handle":8,"comment":"ssh"}]}})";
  EXPECT_EQ(recoverNow(), exitOk);
  EXPECT_EQ(daemon.calls, (std::vector<std::string>{"tunnelStatus {}", "stopTunnel {}",
                                                    "nftTableInfo {}", "disableKillSwitch {}"}));
  EXPECT_EQ(out.str(),
            "tunnel: stopped the engine (pid 4711) on kivane0\n"
            "kill switch: was on; removed table inet kivane (with 2 managed rules)\n" +
                paths.resolvConf + ": not present; left alone\n");
}

// With a count of 1 the report uses the singular "rule".
TEST_F(KivanectlRecover, RemovesATableWithoutTheKillSwitch) {
  daemon.replies["nftTableInfo"] =
      R"({"ok":true,"data":{"present":true,"chains":[{"name":"out","policy":"drop"}],"rules":[)"
      R"({"chain":"out","handle":7,"comment":"web"}]}})";
  EXPECT_EQ(recoverNow(), exitOk);
  EXPECT_NE(out.str().find("kill switch: off; removed table inet kivane (with 1 managed rule)\n"),
            std::string::npos)
      << out.str();
}

// The table is removed even when it cannot be listed. calls[2] is disableKillSwitch because no
// engine runs, so no stopTunnel precedes it. The failure is relayed after "kivanectl: recover: "
// and makes the exit status not ok.
TEST_F(KivanectlRecover, TriesTheTableEvenWhenItCannotBeListed) {
  daemon.replies["nftTableInfo"] = R"({"ok":false,"error":"nftTableInfo: nft: exec: \"nft\": x"})";
  EXPECT_EQ(recoverNow(), exitNotOk);
  EXPECT_EQ(daemon.calls[2], "disableKillSwitch {}");
  EXPECT_EQ(err.str(), "kivanectl: recover: nftTableInfo: nft: exec: \"nft\": x\n");
}

TEST_F(KivanectlRecover, RestoresResolvConfOnlyWhileItIsTheDaemonsOwn) {
  struct Case {
    std::string name;
    std::optional<std::string> conf;    // nothing: no file
    std::optional<std::string> backup;  // nothing: no file
    std::string call;                   // the call that restores, or empty
    int status;
    std::string says;  // on out (status 0) or err (status 1)
  };
  const std::string ours = header + "nameserver 10.8.0.53\n";
  // A backup with content is sent back through writeResolvConf. An empty backup leads to
  // removeResolvConf. The header must open the file and end in a line feed. A file carrying our
  // header but no backup is the only case that fails.
  const std::vector<Case> cases = {
      {"restored", ours, "nameserver 192.0.2.1\nsearch home.arpa\n",
       R"(writeResolvConf {"content":"nameserver 192.0.2.1\nsearch home.arpa\n"})", 0,
       ": restored from "},
      {"empty backup", ours, "", "removeResolvConf {}", 0, ": removed (there was none before"},
      {"no header", "nameserver 192.0.2.9\n", "nameserver 192.0.2.1\n", "", 0,
       ": left alone (not written by kivaned)"},
      {"header not first", "# note\n" + ours, "x\n", "", 0,
       ": left alone (not written by kivaned)"},
      {"header without line feed", header.substr(0, header.size() - 1), "x\n", "", 0,
       ": left alone (not written by kivaned)"},
      {"no file", std::nullopt, "nameserver 192.0.2.1\n", "", 0, ": not present; left alone"},
      {"no backup", ours, std::nullopt, "", 1, "carries kivaned's header, but there is no backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // std::filesystem::remove returns false rather than throwing when a file is absent, so every
    // case starts from a clean directory.
    std::filesystem::remove(paths.resolvConf);
    std::filesystem::remove(paths.backup);
    if (c.conf) write(paths.resolvConf, *c.conf);
    if (c.backup) write(paths.backup, *c.backup);
    daemon.calls.clear();
    out.str("");
    err.str("");
    EXPECT_EQ(recoverNow(), c.status);
    std::vector<std::string> want = {"tunnelStatus {}", "nftTableInfo {}"};
    if (!c.call.empty()) want.push_back(c.call);
    EXPECT_EQ(daemon.calls, want);
    // says is looked for on out when the status is 0 and on err otherwise.
    EXPECT_NE((c.status == 0 ? out : err).str().find(c.says), std::string::npos)
        << out.str() << err.str();
  }
}

// A link whose target carries the header makes recover refuse and exit not ok, after only the two
// status queries. Once the target lacks the header, the link is merely left alone and the exit is
// ok.
TEST_F(KivanectlRecover, LeavesASymbolicLinkAlone) {
  write(dir + "/real", header + "nameserver 10.8.0.53\n");
  ASSERT_EQ(symlink((dir + "/real").c_str(), paths.resolvConf.c_str()), 0);
  write(paths.backup, "nameserver 192.0.2.1\n");
  EXPECT_EQ(recoverNow(), exitNotOk);
  EXPECT_EQ(daemon.calls.size(), 2u);
  EXPECT_NE(err.str().find("is a symbolic link to " + dir +
                           "/real, whose file carries kivaned's "
                           "header; left alone"),
            std::string::npos)
      << err.str();

  std::filesystem::remove(dir + "/real");
  write(dir + "/real", "nameserver 192.0.2.3\n");
  out.str("");
  err.str("");
  EXPECT_EQ(recoverNow(), exitOk);
  EXPECT_NE(out.str().find("left alone (a symbolic link to " + dir + "/real, not written"),
            std::string::npos);
}

// A failed stopTunnel does not end the run: the restore is still attempted, and both errors are
// listed in call order. A file holding only the header counts as written by the daemon.
TEST_F(KivanectlRecover, ReportsAFailedRestoreAndGoesOn) {
  write(paths.resolvConf, header);
  write(paths.backup, "nameserver 192.0.2.1\n");
  daemon.replies["tunnelStatus"] = R"({"ok":true,"data":{"running":true,"pid":9}})";
  daemon.replies["stopTunnel"] = R"({"ok":false,"error":"stopTunnel: imagined"})";
  daemon.replies["writeResolvConf"] = R"({"ok":false,"error":"writeResolvConf: rename: x"})";
  EXPECT_EQ(recoverNow(), exitNotOk);
  EXPECT_EQ(err.str(),
            "kivanectl: recover: stopTunnel: imagined\n"
            "kivanectl: recover: writeResolvConf: rename: x\n");
}

// A lost connection ends the run at once with exitUsage. No further call is sent, and the message
// is printed as given, without the recover prefix.
TEST_F(KivanectlRecover, StopsWhenTheConnectionIsLost) {
  write(paths.resolvConf, header);
  write(paths.backup, "x\n");
  daemon.lostAt = "nftTableInfo";
  EXPECT_EQ(recoverNow(), exitUsage);
  EXPECT_EQ(daemon.calls, (std::vector<std::string>{"tunnelStatus {}", "nftTableInfo {}"}));
  EXPECT_EQ(err.str(), "kivanectl: lost it\n");
}

}  // namespace
}  // namespace kivane::ctl
