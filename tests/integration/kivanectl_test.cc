// kivanectl against the real daemon in the sandbox.
//
//   host: kivanectl as alice (uid 4001, gid kivane) ── --socket <root>/run/kivane/helper.sock
//   sandbox: kivaned, veth ct0 <-> ct1, its own /etc and nftables
//   sandbox: setpriv alice kivanectl recover ── /run/kivane/helper.sock, the sandbox's /etc
//
// recover reads /etc/resolv.conf itself, so it runs inside the sandbox, where
// /etc is the sandbox's; every other run stays on the host and names the socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "harness.h"
#include "kivanectl/client.h"
#include "tunnel_engine.h"

namespace kivane::test {
namespace {

using nlohmann::json;

// Outcome of one kivanectl run. status is the exit code, or 128 plus the signal number if the
// child was killed; it stays -1 when the pipes could not be made. out and err hold everything the
// child wrote to stdout and stderr.
struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the kivanectl binary on the host with the given credentials.
CtlRun runCtl(const std::vector<std::string>& args, const Credentials& creds = member()) {
  CtlRun r;
  // The binary path serves both as the path handed to execve and as argv[0]; the caller's
  // arguments follow it unchanged.
  std::vector<std::string> argv = {KIVANECTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // cargv points into the strings owned by argv, so argv must stay alive until execve; data()
  // gives the non-const char* that execve takes.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The child gets exactly this one variable, so nothing from the test's own environment reaches
  // kivanectl.
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};

  int out[2], err[2];
  // O_CLOEXEC keeps the parent's read ends out of the executed program; the child's copies on fds
  // 1 and 2 come from dup2, which clears that flag, so only those copies survive exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only raw system calls between fork and exec.
    int nullFd = open("/dev/null", O_RDONLY);
    // Groups and gid are changed before the uid, because once setresuid leaves root the process
    // can no longer change its groups or gid. A failure in any step exits with 125, which tells
    // setup trouble apart from the 127 of a failed exec.
    if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
        syscall(SYS_setgroups, creds.groups.size(), creds.groups.data()) != 0 ||
        syscall(SYS_setresgid, creds.gid, creds.gid, creds.gid) != 0 ||
        syscall(SYS_setresuid, creds.uid, creds.uid, creds.uid) != 0) {
      _exit(125);
    }
    execve(cargv[0], cargv.data(), envp);
    // Reached only if execve returned, which means it failed.
    _exit(127);
  }
  // The parent must close its copies of the write ends, or the reads below would never see
  // end-of-file after the child exits.
  close(out[1]);
  close(err[1]);
  // One 60-second budget covers every poll round together, not each round separately.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Index 0 pairs stdout's pipe with r.out, index 1 pairs stderr's pipe with r.err.
  std::string* sinks[2] = {&r.out, &r.err};
  int fds[2] = {out[0], err[0]};
  int remaining = 2;
  // Loops until both streams reach end-of-file or an error. pid > 0 skips the loop entirely when
  // fork returned -1.
  while (remaining > 0 && pid > 0) {
    // Rebuilt each round from fds. A retired stream has fd -1, which poll ignores.
    struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // Milliseconds left before the deadline, for example 1500 when 1.5 s remain. A value at or
    // below zero is clamped to 0, so poll returns 0 at once and the timeout branch runs.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    int n = poll(p, 2, left > 0 ? static_cast<int>(left) : 0);
    // A signal interrupted poll: retry with the remaining time recomputed.
    if (n < 0 && errno == EINTR) continue;
    // A timeout or a poll error. The child is killed and then reaped by waitpid below, so status
    // comes out as 128 + 9 = 137.
    if (n <= 0) {
      ADD_FAILURE() << "kivanectl did not finish in time";
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so that a closed pipe is read once more, yielding the 0
      // that marks end-of-file even when POLLIN is not set.
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // At most 4096 bytes per wakeup; longer output is collected over several rounds.
      ssize_t got = read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
        p[i].fd = -1;
        --remaining;
      }
    }
  }
  // Only streams still open after a timeout break remain here.
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  // Blocks until the child is gone, retrying when a signal interrupts the wait; this also reaps a
  // child killed above.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // For example, exit(2) gives 2, and death by SIGKILL gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A missing or unreadable file gives the empty string, since nothing is copied into s.
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  // Creates the file if it is absent and otherwise replaces its whole content.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat, unlike stat, does not follow links, so a symbolic link counts as existing even when its
  // target is missing.
  return lstat(path.c_str(), &st) == 0;
}

// The prefix the daemon puts on every resolv.conf it writes; the tests match it with rfind(header,
// 0) or prepend it to expected text.
const std::string header = std::string(ctl::generatedHeader);

class KivanectlTest : public ::testing::Test {
 protected:
  // The options reach the Sandbox; KivanectlEngineTest passes withTestEngine() through here.
  explicit KivanectlTest(SandboxOptions options = {}) : sb(std::move(options)) {}

  void SetUp() override {
    // setDns takes the resolv.conf way: no resolver answers here.
    sb.writeTool("resolvectl", "#!/bin/sh\nexit 1\n");
    // Each test gets a fresh veth pair; ct0 is the link that the setMtu, setLinkUp and setDns runs
    // work on.
    ASSERT_EQ(sb.run({"ip", "link", "add", "ct0", "type", "veth", "peer", "name", "ct1"}).status,
              0);
    // The single-token --socket=path form. ctl() puts it first, so it is parsed as an option ahead
    // of the method name.
    socket = "--socket=" + sb.socketPath();
  }

  CtlRun ctl(std::vector<std::string> args, const Credentials& creds = member()) {
    args.insert(args.begin(), socket);
    return runCtl(args, creds);
  }

  // kivanectl recover inside the sandbox as alice, a member: the daemon's
  // default socket and the sandbox's /etc.
  CommandResult recoverInside(uid_t uid = kAliceUid, gid_t gid = kGroupGid) {
    // The groups are set to gid alone, so with gid equal to the uid (as for carol) the process has
    // no membership in the kivane group.
    return sb.run({"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                   "--groups=" + std::to_string(gid), "--", KIVANECTL_PATH, "recover"});
  }

  json link(const std::string& name) {
    json links = sb.runJson({"ip", "-j", "link", "show", "dev", name});
    // A missing device, or output that is not a non-empty array, yields a null json.
    return links.is_array() && !links.empty() ? links[0] : json();
  }

  // Presence is judged only by the exit status of nft list.
  bool tablePresent() { return sb.run({"nft", "list", "table", "inet", "kivane"}).status == 0; }

  // Host-side paths of the sandbox's /etc; recover's messages name the same files as /etc/...
  // because it runs inside.
  std::string conf() const { return sb.etcDir() + "/resolv.conf"; }
  std::string backup() const { return sb.etcDir() + "/resolv.conf.kivane.bak"; }

  Sandbox sb;
  std::string socket;
};

TEST_F(KivanectlTest, EveryMethodOfTheTableIsTheDaemons) {
  Client c = sb.connect();
  for (const ctl::MethodInfo& m : ctl::methodTable()) {
    // Called with no parameters, so a validation error is fine; only an error starting with
    // "unknown method" counts as a miss.
    json r = c.call(m.name);
    ASSERT_TRUE(r.is_object()) << m.name;
    EXPECT_EQ(r.value("error", "").rfind("unknown method", 0), std::string::npos) << m.name;
  }
  // recover is handled inside kivanectl itself and is not a daemon method, so the daemon rejects
  // it by name.
  EXPECT_EQ(c.call("recover"), (json{{"ok", false}, {"error", "unknown method: recover"}}));
}

TEST_F(KivanectlTest, TypesNumbersAndSwitches) {
  // The client sends "1400" as a number for mtu. 1500.9 reaches the daemon as a fraction, and the
  // link ends up with 1500.
  CtlRun r = ctl({"setMtu", "iface=ct0", "mtu=1400"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(link("ct0")["mtu"], 1400);

  r = ctl({"setMtu", "iface=ct0", "mtu=1500.9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(link("ct0")["mtu"], 1500);

  auto up = [&] {
    json flags = link("ct0")["flags"];
    return std::find(flags.begin(), flags.end(), "UP") != flags.end();
  };
  // With no up= given, the link is set up.
  ASSERT_EQ(ctl({"setLinkUp", "iface=ct0"}).status, 0);
  EXPECT_TRUE(up());
  ASSERT_EQ(ctl({"setLinkUp", "iface=ct0", "up=false"}).status, 0);
  EXPECT_FALSE(up());
  // The text "false" is not the switch false: the daemon sets the link up.
  ASSERT_EQ(ctl({"setLinkUp", "iface=ct0", "up:=\"false\""}).status, 0);
  EXPECT_TRUE(up());

  // --json prints the daemon's reply as compact wire JSON instead of the "ok" line.
  ASSERT_EQ(ctl({"setTxQueueLen", "--json", "iface=ct0", "len=777"}).out, "{\"ok\":true}\n");
  EXPECT_EQ(link("ct0")["txqlen"], 777);
}

TEST_F(KivanectlTest, TypesListsAsCommaSeparatedOrRepeated) {
  struct Case {
    std::vector<std::string> servers;
    std::string want;
  };
  // Three ways to give a list: comma-separated text, the key repeated, or raw JSON after :=.
  const std::vector<Case> cases = {
      {{"servers=10.0.0.1,10.0.0.2"}, "nameserver 10.0.0.1\nnameserver 10.0.0.2\n"},
      {{"servers=10.0.0.3", "servers=10.0.0.4"}, "nameserver 10.0.0.3\nnameserver 10.0.0.4\n"},
      {{"servers:=[\"10.0.0.5\"]"}, "nameserver 10.0.0.5\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"setDns", "iface=ct0", "domain=example.org"};
    args.insert(args.end(), c.servers.begin(), c.servers.end());
    CtlRun r = ctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(conf()), header + "search example.org\n" + c.want);
  }
  // "servers=" becomes an empty list that still reaches the daemon, so this is the daemon's
  // refusal: status 1, and an error line prefixed with the method.
  CtlRun r = ctl({"setDns", "iface=ct0", "servers="});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "setDns: iface and servers are required\n");
}

TEST_F(KivanectlTest, KeepsTextsWithCommasAndDigitsAsTexts) {
  ASSERT_EQ(ctl({"nftEnsureTable"}).status, 0);
  // comment=12345 and comment=true stay texts, and the comma in ctState does not split it into a
  // list; the nft listing below proves both.
  CtlRun r = ctl({"nftAddRule", "chain=out", "verdict=accept", "comment=12345",
                  "ctState=established,related", "port=443", "protocol=tcp"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = ctl({"nftAddRule", "chain=in", "verdict=drop", "comment=true"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string rules = sb.run({"nft", "list", "table", "inet", "kivane"}).output;
  EXPECT_NE(rules.find("ct state established,related tcp dport 443 accept comment \"12345\""),
            std::string::npos)
      << rules;
  EXPECT_NE(rules.find("drop comment \"true\""), std::string::npos) << rules;

  // Plain output renders nested lists one item per line with a two-space indent, and objects as
  // key=value pairs.
  r = ctl({"nftTableInfo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("chains:\n  name=out policy=accept\n  name=in policy=accept\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("present: true\nrules:\n  chain=out comment=12345 handle="),
            std::string::npos)
      << r.out;
}

TEST_F(KivanectlTest, JsonAndRawShowAndSendTheWire) {
  CtlRun r = ctl({"--json", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ok\":true,\"data\":{\"status\":\"running\",\"version\":\"0.1.0\"}}\n");

  r = ctl({"status"});
  EXPECT_EQ(r.out, "status: running\nversion: 0.1.0\n");

  // Sent as given: the key's letter case and a text where a number belongs.
  r = ctl({"--raw", R"({"Method":"setMtu","PARAMS":{"iface":"ct0","mtu":"1500"}})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "setMtu: mtu out of range\n");

  // When a reply fails under --json, the wire reply still goes to stdout and the error also goes
  // to stderr.
  r = ctl({"--json", "--raw", R"({"method":"nosuch"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"unknown method: nosuch\"}\n");
  EXPECT_EQ(r.err, "unknown method: nosuch\n");

  // Without --json, a raw request's reply is rendered like any other reply.
  r = ctl({"--raw", R"({"method":"version"})"});
  EXPECT_EQ(r.out, "version: 0.1.0\n");
}

// Exit status 0 means the daemon said ok, 1 means it answered ok false, and 2 means kivanectl
// refused the command line itself with a "kivanectl:" message.
TEST_F(KivanectlTest, ExitStatusSaysOkNotOkOrUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errHas;
  };
  // errHas is matched as a substring. For the ip failure only the part up to the dash is fixed,
  // because ip's own words follow it.
  const std::vector<Case> cases = {
      {{"setMtu", "iface=ct0", "mtu=9000"}, 0, "ok\n", ""},
      {{"tunnelStatus"}, 0, "running: false\n", ""},
      {{"setMtu", "iface=ct0", "mtu=20"}, 1, "", "setMtu: mtu out of range\n"},
      {{"setMtu", "iface=nosuch", "mtu=1400"},
       1,
       "",
       "ip link set dev nosuch mtu 1400: exit status 1 \u2014 "},
      {{"delRoute", "dst=Default"},
       1,
       "",
       "delRoute: dst must be 'default', an address or a CIDR prefix\n"},
      {{"setMtu", "iface=ct0", "mtu=big"}, 2, "", "kivanectl: mtu takes a number"},
      {{"setMtu", "iface=ct0"}, 2, "", "kivanectl: setMtu needs mtu="},
      {{"nosuch"}, 2, "", "kivanectl: no method \"nosuch\""},
      {{"--raw", "{"}, 2, "", "kivanectl: --raw needs a JSON value"},
  };
  for (const Case& c : cases) {
    CtlRun r = ctl(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    if (c.errHas.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
  }
}

TEST_F(KivanectlTest, ConnectionErrorsNameTheSocketAndTheCause) {
  const std::string groupAdvice = "your user must be a member of the group kivane";
  struct Case {
    std::string name;
    std::string socketPath;
    Credentials creds;
    std::vector<std::string> errHas;
  };
  // A socket file that nothing listens on.
  std::string stale = sb.runDir() + "/stale.sock";
  {
    // bind creates the socket file, and closing without listen leaves a file nobody accepts on, so
    // connect gets connection refused. Mode 0666 keeps the file mode from deciding the result. The
    // path must fit in sun_path together with its terminator.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    chmod(stale.c_str(), 0666);
    close(fd);
  }
  // carol (uid = gid, no groups) is stopped by the socket's mode at connect, while
  // rootOutsideGroup gets through connect and is then refused by kivaned.
  const std::vector<Case> cases = {
      {"no socket",
       sb.runDir() + "/none.sock",
       member(),
       {"kivanectl: cannot connect to " + sb.runDir() + "/none.sock: no such file or directory",
        "kivaned is not running"}},
      {"nobody listening",
       stale,
       member(),
       {"kivanectl: cannot connect to " + stale + ": connection refused",
        "kivaned is not running"}},
      {"outside the group: the socket's mode",
       sb.socketPath(),
       as(kCarolUid, kCarolUid, {}),
       {"kivanectl: cannot connect to " + sb.socketPath() + ": permission denied", groupAdvice}},
      {"outside the group: the daemon",
       sb.socketPath(),
       rootOutsideGroup(),
       {"kivanectl: kivaned on " + sb.socketPath() + " refused the connection: permission denied",
        groupAdvice}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // runCtl is called directly so the fixture's socket is not prepended; --socket and its path
    // are given as separate tokens here.
    CtlRun r = runCtl({"--socket", c.socketPath, "status"}, c.creds);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    for (const std::string& has : c.errHas) {
      EXPECT_NE(r.err.find(has), std::string::npos) << r.err;
    }
  }
  // recover as well: it stops at the first request.
  CommandResult rec = recoverInside(kCarolUid, kCarolUid);
  EXPECT_EQ(rec.status, 2);
  EXPECT_NE(rec.output.find("permission denied \u2014 " + groupAdvice), std::string::npos)
      << rec.output;

  // Once kivaned exits cleanly, connecting to its socket path fails with no such file or
  // directory, and the message adds how to start the daemon.
  sb.signalDaemon(SIGTERM);
  ASSERT_EQ(sb.waitExit(), 0);
  CtlRun r = ctl({"status"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kivanectl: cannot connect to " + sb.socketPath() +
                       ": no such file or directory \u2014 kivaned is not running (start it: "
                       "systemctl start kivaned)\n");
}

// ---- recover ---------------------------------------------------------------------

TEST_F(KivanectlTest, RecoverOnACleanMachineChangesNothing) {
  // No header, so recover must leave this content byte for byte.
  writeFile(conf(), "nameserver 192.0.2.1\n");
  CommandResult r = recoverInside();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "tunnel: no engine running\n"
            "kill switch: off; no table inet kivane\n"
            "/etc/resolv.conf: left alone (not written by kivaned)\n");
  EXPECT_EQ(readFile(conf()), "nameserver 192.0.2.1\n");
  EXPECT_FALSE(tablePresent());
}

TEST_F(KivanectlTest, RecoverRemovesTheKillSwitchWithTheTable) {
  Client c = sb.connect();
  // Builds one managed rule plus the kill switch; recover removes the whole table and reports the
  // rule count.
  ASSERT_EQ(c.call("nftEnsureTable")["ok"], true);
  ASSERT_EQ(
      c.call("nftAddRule", {{"chain", "out"}, {"verdict", "drop"}, {"comment", "block"}})["ok"],
      true);
  ASSERT_EQ(c.call("enableKillSwitch", {{"iface", "kivane0"}, {"serverIP", "198.51.100.7"}})["ok"],
            true);
  CommandResult r = recoverInside();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("kill switch: was on; removed table inet kivane (with 1 managed rule)\n"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(tablePresent());

  // Managed rules alone, kill switch off: the table goes too.
  ASSERT_EQ(c.call("nftEnsureTable")["ok"], true);
  ASSERT_EQ(c.call("nftSetChainPolicy", {{"chain", "out"}, {"policy", "drop"}})["ok"], true);
  r = recoverInside();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("kill switch: off; removed table inet kivane (with 0 managed rules)\n"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(tablePresent());
}

class KivanectlEngineTest : public KivanectlTest {
 protected:
  KivanectlEngineTest() : KivanectlTest(withTestEngine()) {}
  EngineFiles files;
};

TEST_F(KivanectlEngineTest, RecoverStopsTheTunnelAndPutsEverythingBack) {
  const std::string before = "nameserver 192.0.2.1\nsearch home.arpa\n";
  writeFile(conf(), before);
  Client c = sb.connect();
  // The engine's pid from the reply is kept so the test can later check that the process is gone.
  json started =
      c.call("startTunnel", {{"config", files.config("recover", "run")}, {"cidr", "10.8.0.2/24"}});
  ASSERT_EQ(started["ok"], true) << started;
  long pid = started["data"]["pid"];
  ASSERT_EQ(c.call("setDns", {{"iface", "kivane0"}, {"servers", {"10.8.0.53"}}})["ok"], true);
  ASSERT_EQ(c.call("enableKillSwitch", {{"iface", "kivane0"}, {"serverIP", "198.51.100.7"}})["ok"],
            true);
  // setDns has replaced the file with its own header-marked content, which is the condition
  // recover needs before it restores anything.
  ASSERT_EQ(readFile(conf()).rfind(header, 0), 0u);

  CommandResult r = recoverInside();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "tunnel: stopped the engine (pid " + std::to_string(pid) +
                          ") on kivane0\n"
                          "kill switch: was on; removed table inet kivane (with 0 managed rules)\n"
                          "/etc/resolv.conf: restored from /etc/resolv.conf.kivane.bak\n");
  EXPECT_EQ(c.call("tunnelStatus"), (json{{"ok", true}, {"data", {{"running", false}}}}));
  EXPECT_FALSE(aliveInside(sb, pid));
  EXPECT_FALSE(linkExistsInside(sb, "kivane0"));
  EXPECT_FALSE(tablePresent());
  EXPECT_EQ(readFile(conf()), before);
  // After the restore the backup is still there, holding the same text.
  EXPECT_EQ(readFile(backup()), before);

  // A second run finds nothing of the daemon's left.
  r = recoverInside();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "tunnel: no engine running\n"
            "kill switch: off; no table inet kivane\n"
            "/etc/resolv.conf: left alone (not written by kivaned)\n");
}

TEST_F(KivanectlTest, RecoverRestoresResolvConfOnlyWhileItCarriesTheHeader) {
  struct Case {
    std::string name;
    std::function<void()> setUp;
    int status;
    std::string says;
    std::optional<std::string> after;  // resolv.conf afterwards; nothing: absent
  };
  Client c = sb.connect();
  // A failed ASSERT inside the lambda ends only the lambda; the case goes on, and its recover
  // checks then fail.
  auto setDns = [&] {
    json r = c.call("setDns", {{"iface", "ct0"}, {"servers", {"10.8.0.53"}}});
    ASSERT_EQ(r["ok"], true) << r;
  };
  const std::string ours = header + "nameserver 10.8.0.53\n";
  const std::vector<Case> cases = {
      {"backup of a file",
       [&] {
         // Written before setDns, so that this content is what lands in the backup.
         writeFile(conf(), "nameserver 192.0.2.1\n");
         setDns();
       },
       0, "/etc/resolv.conf: restored from /etc/resolv.conf.kivane.bak\n",
       "nameserver 192.0.2.1\n"},
      {"empty backup: there was no file", [&] { setDns(); }, 0,
       "/etc/resolv.conf: removed (there was none before kivaned wrote it: "
       "/etc/resolv.conf.kivane.bak is empty)\n",
       std::nullopt},
      {"changed since: no header",
       [&] {
         writeFile(conf(), "nameserver 192.0.2.1\n");
         setDns();
         // Replacing the file after setDns drops the header, which marks the file as no longer the
         // daemon's.
         writeFile(conf(), "nameserver 192.0.2.9\n");
       },
       0, "/etc/resolv.conf: left alone (not written by kivaned)\n", "nameserver 192.0.2.9\n"},
      {"header but no backup", [&] { writeFile(conf(), ours); }, 1,
       "kivanectl: recover: /etc/resolv.conf carries kivaned's header, but there is no backup "
       "/etc/resolv.conf.kivane.bak; left alone\n",
       ours},
      {"a link the daemon wrote through",
       [&] {
         writeFile(sb.etcDir() + "/real-resolv.conf", "nameserver 192.0.2.1\n");
         // The link's target is an absolute path that resolves to the sandbox's /etc only inside
         // it; setDns writes through the link into real-resolv.conf.
         ASSERT_EQ(symlink("/etc/real-resolv.conf", conf().c_str()), 0);
         setDns();
       },
       1,
       "kivanectl: recover: /etc/resolv.conf is a symbolic link to /etc/real-resolv.conf, whose "
       "file "
       "carries kivaned's header; left alone",
       ours},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts with no resolv.conf, no backup and no link target. unlink of a path that
    // does not exist simply fails, and that failure is ignored; unlink removes a link itself and
    // not its target.
    unlink(conf().c_str());
    unlink(backup().c_str());
    unlink((sb.etcDir() + "/real-resolv.conf").c_str());
    k.setUp();
    CommandResult r = recoverInside();
    EXPECT_EQ(r.status, k.status) << r.output;
    // A substring match, because the output also carries the tunnel and kill switch lines.
    EXPECT_NE(r.output.find(k.says), std::string::npos) << r.output;
    if (k.after) {
      // Read inside: a link's target is the sandbox's.
      EXPECT_EQ(sb.run({"cat", "/etc/resolv.conf"}).output, *k.after);
    } else {
      // exists() uses lstat, so a leftover link would also fail this check.
      EXPECT_FALSE(exists(conf()));
    }
  }
  // The link itself was left a link.
  struct stat st;
  // The last case leaves the link in place; recover must neither have replaced nor removed it.
  ASSERT_EQ(lstat(conf().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace kivane::test
