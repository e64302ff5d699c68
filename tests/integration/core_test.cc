// The daemon core as a client and an operator see it: start-up and its log,
// the socket file, shutdown, peer admission, the wire protocol byte for byte,
// and how tools are run.
//
//   test process ── helper.sock ──> kivaned (pid 2 of the sandbox)
//                                     └─ ip (a recording stand-in in binDir(), or the real one)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "harness.h"
#include "tunnel_engine.h"

namespace kivane::test {
namespace {

const std::string kStatusReply = R"({"ok":true,"data":{"status":"running","version":"0.1.0"}})";
const std::string kVersionReply = R"({"ok":true,"data":{"version":"0.1.0"}})";
const std::string kDenied = R"({"ok":false,"error":"permission denied"})";
// UTF-8 text of U+2014; error replies put it, with a blank on each side, between the failed
// command's status and its trimmed output, so expected texts are built by concatenation and must
// match the daemon's bytes exactly.
const std::string kEmDash = "\u2014";

// Binary mode keeps the bytes as they are; a file that cannot be opened gives an empty string
// rather than an error, so callers compare against expected text and see the mismatch.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates any earlier content, so a shorter text fully replaces a longer one, as the group-file
// edits in the admission tests need.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The messages of the log, each line checked for the date and time prefix.
std::vector<std::string> messages(const std::string& log) {
  // Anchored prefix of date, time with six fractional digits and one blank, 27 bytes in all; only
  // what follows it is the message the tests compare.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // A line without the prefix is reported but still kept whole, so the size checks the callers
    // make still count it.
    if (!std::regex_search(line, m, prefix)) {
      ADD_FAILURE() << "log line without date and time: " << line;
      out.push_back(line);
      continue;
    }
    // m.length(0) is always 27 here, so this strips exactly the prefix.
    out.push_back(line.substr(m.length(0)));
  }
  // getline also returns an unterminated last line, so a missing final line feed needs this
  // separate check.
  if (!log.empty() && log.back() != '\n') ADD_FAILURE() << "log does not end with a line feed";
  return out;
}

// Counts whole messages that are equal, not substrings; the shutdown tests use it to prove
// "shutting down" is logged exactly once.
int countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The sandbox is built but the daemon is not started, so a test can first plant files at the
// socket path or edit the group file, then call startDaemon and waitReady.
SandboxOptions noDaemon() {
  SandboxOptions o;
  o.startDaemon = false;
  return o;
}

// Sends one request and returns the reply line exactly as it came.
std::string ask(Client& c, const std::string& request) {
  // EXPECT rather than ASSERT, so the helper still returns; a missing reply turns into "(no
  // reply)", which never equals a real reply line and so fails the caller's comparison visibly.
  EXPECT_TRUE(c.send(request));
  return c.readLine().value_or("(no reply)");
}

// The exact bytes a client gets after sending `request` on a fresh connection
// and closing its sending side: all reply lines, then the close.
std::string roundTrip(const Sandbox& sb, const std::string& request) {
  // A fresh connection per call keeps a request that makes the daemon close from affecting later
  // cases.
  Client c = sb.connect();
  EXPECT_TRUE(c.send(request));
  // Closing the sending side marks the end of input; the daemon must still answer every complete
  // request before it closes, and an empty result means it closed without writing anything.
  c.shutdownWrite();
  std::string rest;
  EXPECT_TRUE(c.closedByPeer(10s, &rest)) << "connection not closed after " << request;
  return rest;
}

// ---- start-up ------------------------------------------------------------------

TEST(StartUp, LogsItsThreeLinesInOrder) {
  Sandbox sb;
  // The three lines come in this order, with nothing before or between them; gid 4242 is the
  // sandbox's group for "kivane".
  EXPECT_EQ(messages(sb.log()),
            (std::vector<std::string>{"kivaned 0.1.0 starting",
                                      "accepting connections from gid 4242 (kivane)",
                                      "listening on /run/kivane/helper.sock"}));
}

TEST(StartUp, SocketIsRootAndGroupWithMode0660WhateverTheUmask) {
  // Umask 0 would leave group and other bits, 077 would strip the group bits and 022 the group
  // write bit, so only a mode the daemon sets itself yields 0660 in all three.
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    SandboxOptions o;
    o.umask = mask;
    Sandbox sb(o);
    struct stat st;
    ASSERT_EQ(lstat(sb.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kGroupGid);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so they must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }
}

TEST(StartUp, RemovesWhateverStandsAtTheSocketPath) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  // Three leftovers at the socket path: a socket with no listener, a regular file and an empty
  // directory; the daemon must replace each with its own socket.
  const Case cases[] = {
      {"stale socket",
       [](const std::string& path) {
         // Bound and then closed without listening, the socket file stays on disk with nobody
         // behind it.
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
         close(fd);
       }},
      {"regular file", [](const std::string& path) { writeFile(path, "not a socket\n"); }},
      {"empty directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb(noDaemon());
    c.make(sb.socketPath());
    // waitReady comes after startDaemon and before any connect; the log is printed when the daemon
    // never gets ready.
    sb.startDaemon();
    ASSERT_TRUE(sb.waitReady()) << sb.log();
    struct stat st;
    ASSERT_EQ(lstat(sb.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    Client cl = sb.connect();
    // A status reply proves the socket now at the path is the new daemon's.
    EXPECT_EQ(ask(cl, R"({"method":"status"})"), kStatusReply);
  }
}

TEST(StartUp, ReplacesTheSocketOfAKilledDaemon) {
  Sandbox sb;
  // SIGKILL gives the daemon no chance to clean up, so its socket file remains; waitExit reports a
  // signal death as 128 plus the signal number, 137 here.
  sb.signalDaemon(SIGKILL);
  ASSERT_EQ(sb.waitExit(), 128 + SIGKILL);
  struct stat st;
  ASSERT_EQ(lstat(sb.socketPath().c_str(), &st), 0) << "the killed daemon left no socket file";
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  // The same sandbox is reused, so the second daemon meets the file the first one left.
  sb.startDaemon();
  ASSERT_TRUE(sb.waitReady()) << sb.log();
  Client c = sb.connect();
  EXPECT_EQ(ask(c, R"({"method":"status"})"), kStatusReply);
}

TEST(StartUp, MissingGroupIsFatalAndLeavesTheSocketPathAlone) {
  SandboxOptions o = noDaemon();
  o.withGroup = false;
  Sandbox sb(o);
  // A regular file stands at the socket path; because the group lookup fails first, the daemon
  // must exit without removing or touching it.
  writeFile(sb.socketPath(), "left as it was\n");
  struct stat before;
  ASSERT_EQ(lstat(sb.socketPath().c_str(), &before), 0);

  sb.startDaemon();
  EXPECT_EQ(sb.waitExit(), 1);
  std::vector<std::string> lines = messages(sb.log());
  ASSERT_EQ(lines.size(), 2u) << sb.log();
  EXPECT_EQ(lines[0], "kivaned 0.1.0 starting");
  // The message ends with ": " and some cause follows; only its presence is checked, not its
  // wording.
  const std::string head =
      "group \"kivane\" not found " + kEmDash + " create it before starting the daemon: ";
  EXPECT_EQ(lines[1].substr(0, head.size()), head);
  EXPECT_GT(lines[1].size(), head.size()) << "no cause after the colon";

  struct stat after;
  ASSERT_EQ(lstat(sb.socketPath().c_str(), &after), 0);
  // Same inode, same modification time and same content show the file was neither replaced nor
  // rewritten.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(readFile(sb.socketPath()), "left as it was\n");
}

TEST(StartUp, GroupWithAGidBeyond32BitsIsFatal) {
  SandboxOptions o = noDaemon();
  o.withGroup = false;
  Sandbox sb(o);
  // 4294967296 is 2^32, one past the largest 32-bit gid; the temporary stream is flushed and
  // closed at the end of this statement, before the daemon starts.
  std::ofstream(sb.etcDir() + "/group", std::ios::app) << "kivane:x:4294967296:alice\n";
  sb.startDaemon();
  EXPECT_EQ(sb.waitExit(), 1);
  std::vector<std::string> lines = messages(sb.log());
  ASSERT_EQ(lines.size(), 2u) << sb.log();
  // rfind(prefix, 0) == 0 is a prefix test: such a gid is reported like a missing group.
  EXPECT_EQ(
      lines[1].rfind(
          "group \"kivane\" not found " + kEmDash + " create it before starting the daemon: ", 0),
      0u)
      << lines[1];
  // Unlike the run-directory case, no socket is created at all.
  EXPECT_FALSE(std::filesystem::exists(sb.socketPath()));
}

TEST(StartUp, MissingRunDirectoryIsFatal) {
  SandboxOptions o = noDaemon();
  o.withRunDir = false;
  Sandbox sb(o);
  sb.startDaemon();
  EXPECT_EQ(sb.waitExit(), 1);
  std::vector<std::string> lines = messages(sb.log());
  // The group lookup succeeds, so its line is logged, and the failure comes later at listen; three
  // lines in all, the last one carrying the system error text.
  ASSERT_EQ(lines.size(), 3u) << sb.log();
  EXPECT_EQ(lines[1], "accepting connections from gid 4242 (kivane)");
  EXPECT_EQ(lines[2].rfind("listen /run/kivane/helper.sock: ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("no such file or directory"), std::string::npos) << lines[2];
}

// ---- shutdown ------------------------------------------------------------------

TEST(Shutdown, TermAndIntStopTheDaemonAndRemoveTheSocket) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Sandbox sb;
    // An idle client is connected when the signal arrives, to check that open connections do not
    // hold up the exit.
    Client idle = sb.connect();
    sb.signalDaemon(sig);
    EXPECT_EQ(sb.waitExit(), 0);
    std::vector<std::string> lines = messages(sb.log());
    // The three start-up lines plus one shutdown line, and no others.
    ASSERT_EQ(lines.size(), 4u) << sb.log();
    EXPECT_EQ(lines[3], "shutting down");
    struct stat st;
    // A nonzero lstat means nothing is left at the socket path.
    EXPECT_NE(lstat(sb.socketPath().c_str(), &st), 0) << "socket file left behind";
    // A connection still open is cut off with the process.
    EXPECT_TRUE(idle.closedByPeer());
  }
}

TEST(Shutdown, ASecondTermChangesNothing) {
  Sandbox sb;
  // Two TERMs sent back to back must still produce exactly one shutdown and one log line.
  sb.signalDaemon(SIGTERM);
  sb.signalDaemon(SIGTERM);
  EXPECT_EQ(sb.waitExit(), 0);
  std::vector<std::string> lines = messages(sb.log());
  EXPECT_EQ(countOf(lines, "shutting down"), 1) << sb.log();
  EXPECT_FALSE(std::filesystem::exists(sb.socketPath()));
}

TEST(Shutdown, ASecondTermDuringASlowTunnelStopChangesNothing) {
  Sandbox sb(withTestEngine());
  EngineFiles files;
  Client c = sb.connect();
  // An engine that ignores SIGTERM holds the stop for its 5 seconds.
  nlohmann::json r = c.call("startTunnel", {{"config", files.config("stubborn", "ignore-term")},
                                            {"cidr", "10.8.0.2/24"}});
  // value("ok", false) gives false when the key is absent, so a reply without "ok" fails too.
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  files.waitReport("stubborn");

  sb.signalDaemon(SIGTERM);
  // Waiting for the log line ensures the first TERM has been handled, so the next signals arrive
  // during the stop instead of racing it.
  ASSERT_TRUE(sb.waitForLog("shutting down"));
  sb.signalDaemon(SIGTERM);
  sb.signalDaemon(SIGINT);
  // Meanwhile the listener is still open and new clients are served.
  Client during = sb.connect();
  // While the stop is in progress the listener still accepts and serves new clients.
  EXPECT_EQ(ask(during, R"({"method":"status"})"), kStatusReply);

  // 30 seconds leaves room for the engine's five-second delay on top of the shutdown itself.
  EXPECT_EQ(sb.waitExit(30s), 0);
  EXPECT_EQ(countOf(messages(sb.log()), "shutting down"), 1) << sb.log();
  EXPECT_FALSE(std::filesystem::exists(sb.socketPath()));
}

// ---- peer admission ------------------------------------------------------------

TEST(Admission, ByGidByFilesAndNotOtherwise) {
  struct Case {
    const char* name;
    Credentials creds;
    std::string reason;  // empty: admitted; a trailing ':' means "followed by a cause"
  };
  // Refused peers carry the group as a supplementary group so that the socket's
  // mode lets them connect: only the daemon's own check refuses them.
  const Case cases[] = {
      {"effective gid is the group's", as(kCarolUid, kGroupGid), ""},
      {"gid is the group's, no passwd entry", as(kGhostUid, kGroupGid), ""},
      {"listed in the group file", listedUser(), ""},
      {"primary group in passwd", as(kBobUid, kBobUid), ""},
      {"root outside the group", rootOutsideGroup(),
       "peer uid=0 gid=0 is not a member of gid=4242"},
      {"no passwd entry", as(kGhostUid, kGhostUid), "peer uid 4099 not found:"},
      {"listed only inside a longer name", as(kDaveUid, kDaveUid),
       "peer uid=4004 gid=4004 is not a member of gid=4242"},
      {"supplementary group only", as(kCarolUid, kCarolUid),
       "peer uid=4003 gid=4003 is not a member of gid=4242"},
  };
  // One daemon serves all cases; each case measures the log size first, since admitted peers must
  // add no line and refused peers exactly one.
  Sandbox sb;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t logBefore = messages(sb.log()).size();
    Client cl = sb.connect(c.creds);
    // Every peer can connect because the socket's mode lets the group in; refusal happens only
    // afterwards.
    ASSERT_TRUE(cl.valid());
    if (c.reason.empty()) {
      EXPECT_EQ(ask(cl, R"({"method":"status"})"), kStatusReply);
      // The admitted connection is closed before the log is checked, so the check also shows that
      // closing logs nothing.
      cl.close();
      EXPECT_EQ(messages(sb.log()).size(), logBefore);
      continue;
    }
    // Nothing is sent: the daemon answers before it reads anything.
    std::string rest;
    EXPECT_TRUE(cl.closedByPeer(10s, &rest));
    EXPECT_EQ(rest, kDenied + "\n");
    std::vector<std::string> lines = messages(sb.log());
    ASSERT_EQ(lines.size(), logBefore + 1) << sb.log();
    const std::string& line = lines.back();
    // A trailing colon marks a prefix match followed by a blank and a cause: "peer uid 4099 not
    // found:" must start the line as "rejected connection: peer uid 4099 not found: ".
    if (c.reason.back() == ':') {
      EXPECT_EQ(line.rfind("rejected connection: " + c.reason + " ", 0), 0u) << line;
    } else {
      EXPECT_EQ(line, "rejected connection: " + c.reason);
    }
  }
}

TEST(Admission, ReadsTheGroupFileOnEveryConnection) {
  Sandbox sb;
  const std::string groupFile = sb.etcDir() + "/group";
  const std::string original = readFile(groupFile);
  // Carol's uid and gid are both her own, so only a listing in the group file can admit her.
  const Credentials carol = as(kCarolUid, kCarolUid);

  std::string rest;
  Client refused = sb.connect(carol);
  EXPECT_TRUE(refused.closedByPeer(10s, &rest));
  EXPECT_EQ(rest, kDenied + "\n");

  std::string edited = original;
  // 27 is the length of this exact line, newline included; the replacement inserts ",carol" before
  // the newline.
  size_t at = edited.find("kivane:x:4242:alice,dave-x\n");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 27, "kivane:x:4242:alice,dave-x,carol\n");
  // No signal or restart follows the edit: the next connection is admitted only if the daemon
  // reads the file again for it.
  writeFile(groupFile, edited);
  Client admitted = sb.connect(carol);
  EXPECT_EQ(ask(admitted, R"({"method":"version"})"), kVersionReply);

  // Restoring the file refuses carol again, yet the check applies only at admission.
  writeFile(groupFile, original);
  Client refusedAgain = sb.connect(carol);
  EXPECT_TRUE(refusedAgain.closedByPeer(10s, &rest));
  EXPECT_EQ(rest, kDenied + "\n");
  // The connection admitted before keeps being served.
  EXPECT_EQ(ask(admitted, R"({"method":"status"})"), kStatusReply);
}

// ---- wire protocol -------------------------------------------------------------

class Wire : public ::testing::Test {
 protected:
  // One sandbox is shared by every Wire test and created once for the suite, so each test must
  // leave the daemon running and able to take further connections.
  static void SetUpTestSuite() { sb_ = new Sandbox(); }
  static void TearDownTestSuite() {
    delete sb_;
    sb_ = nullptr;
  }
  static Sandbox* sb_;
};
// Out-of-class definition the static member needs; null until the suite is set up.
Sandbox* Wire::sb_ = nullptr;

std::string unknown(const std::string& escapedName) {
  // The name is inserted as given, so callers pass it already escaped the way the daemon writes
  // JSON; the result ends with the line feed.
  return R"({"ok":false,"error":"unknown method: )" + escapedName + "\"}\n";
}

TEST_F(Wire, RequestsAndTheirExactReplies) {
  struct Case {
    const char* name;
    std::string request;
    std::string replies;  // everything sent back before the close
  };
  const std::string status = kStatusReply + "\n";
  const std::string version = kVersionReply + "\n";
  // An empty expected reply means the daemon closed without writing anything. Keys match
  // regardless of letter case, the last "method" text wins while a null leaves the earlier one,
  // and a malformed request or one of the wrong type ends the connection after the earlier
  // requests in the same write are answered. Names are echoed with <, >, &, U+2028 and U+2029
  // escaped, 0x7f raw, and invalid UTF-8 or lone surrogates replaced by U+FFFD.
  const Case cases[] = {
      {"status", R"({"method":"status"})", status},
      {"version", R"({"method":"version"})", version},
      {"status ignores params", R"({"method":"status","params":{"x":[1,{"y":null}],"z":"w"}})",
       status},
      {"letter case counts", R"({"method":"Status"})", unknown("Status")},
      {"leading blank", R"({"method":" status"})", unknown(" status")},
      {"trailing blank", R"({"method":"status "})", unknown("status ")},
      {"empty method", R"({"method":""})", unknown("")},
      {"no method", R"({"params":{}})", unknown("")},
      {"null method", R"({"method":null})", unknown("")},
      {"null request", "null", unknown("")},
      {"empty object", "{}", unknown("")},
      {"key Method", R"({"Method":"status"})", status},
      {"key METHOD", R"({"METHOD":"version"})", version},
      {"other keys ignored", R"({"methods":"status","x":[1,2],"method_":"version"})", unknown("")},
      {"later text replaces", R"({"method":"status","method":"version"})", version},
      {"later key of other case replaces", R"({"method":"bogus","METHOD":"status"})", status},
      {"later null leaves the method", R"({"method":"version","method":null})", version},
      {"params null", R"({"method":"status","params":null})", status},
      {"key params folded with long s is params", "{\"method\":\"status\",\"param\u017f\":[1]}",
       ""},
      {"key PARAMS is params", R"({"method":"status","PARAMS":"x"})", ""},
      {"a key only like params is ignored", R"({"method":"status","paramz":[1]})", status},
      {"method a number", R"({"method":1})", ""},
      {"method true", R"({"method":true})", ""},
      {"method a list", R"({"method":["status"]})", ""},
      {"method an object", R"({"method":{}})", ""},
      {"params a list", R"({"method":"status","params":[]})", ""},
      {"params a text", R"({"method":"status","params":"x"})", ""},
      {"params a number", R"({"method":"status","params":0})", ""},
      {"request a list", R"([{"method":"status"}])", ""},
      {"request a text", R"("status")", ""},
      {"request a number", "1", ""},
      {"request true", "true", ""},
      {"trailing comma", R"({"method":"status",})", ""},
      {"bare key", R"({method:"status"})", ""},
      {"number beyond double", R"({"method":"status","params":{"x":1e400}})", ""},
      {"only white space", " \n\t\r ", ""},
      {"two in one write", R"({"method":"status"}{"method":"version"})", status + version},
      {"white space between and around",
       " \r\n\t{\"method\":\"version\"} \n\n\t {\"method\":\"status\"}\r\n", version + status},
      {"good one then a wrong type", R"({"method":"version"}{"method":2}{"method":"status"})",
       version},
      {"good one then malformed", R"({"method":"version"}{"method")", version},
      {"less-than, greater-than, ampersand", R"({"method":"<x>&"})",
       unknown(R"(\u003cx\u003e\u0026)")},
      {"line and paragraph separators", "{\"method\":\"a\u2028b\u2029\"}",
       unknown(R"(a\u2028b\u2029)")},
      {"quote, backslash and controls", R"({"method":"q\"b\\\b\f\n\r\t\u0001\u001f\u007f"})",
       unknown("q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f")},
      {"invalid UTF-8 byte",
       "{\"method\":\"a\xff"
       "b\"}",
       unknown("a\uFFFDb")},
      {"lone surrogate escape", R"({"method":"a\ud800b"})", unknown("a\uFFFDb")},
      {"escaped pair", R"({"method":"\ud83d\ude00\u00e9"})", unknown("\U0001F600\u00e9")},
  };
  // Each case runs on its own connection through roundTrip, so a case that closes the connection
  // leaves the later ones unaffected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundTrip(*sb_, c.request), c.replies);
  }
  // No input in the table brings the shared daemon down.
  EXPECT_TRUE(sb_->daemonRunning());
}

TEST_F(Wire, NestingDepthLimit) {
  // The request object and "params" are two levels; the arrays make up the rest.
  auto nested = [](int total) {
    // nested(10000) holds 9998 arrays inside the request object and "params", 10000 levels in all,
    // and is answered; one level more closes the connection with no reply.
    int arrays = total - 2;
    return R"({"method":"status","params":{"x":)" + std::string(static_cast<size_t>(arrays), '[') +
           std::string(static_cast<size_t>(arrays), ']') + "}}";
  };
  EXPECT_EQ(roundTrip(*sb_, nested(10000)), kStatusReply + "\n");
  EXPECT_EQ(roundTrip(*sb_, nested(10001)), "");
}

TEST_F(Wire, ARequestSplitByteByByte) {
  Client c = sb_->connect();
  const std::string req = R"({"method":"status","params":{"a":[1,2.5e3,"\u00e9"]}})";
  // One byte per send checks that the daemon reassembles a request across reads, including inside
  // a string escape.
  for (char ch : req) ASSERT_TRUE(c.send(std::string(1, ch)));
  EXPECT_EQ(c.readLine(), kStatusReply);
  // And the connection goes on.
  EXPECT_EQ(ask(c, R"({"method":"version"})"), kVersionReply);
}

TEST_F(Wire, ClosedSendingSideStillGetsEveryReply) {
  Client c = sb_->connect();
  ASSERT_TRUE(c.send(R"({"method":"status"})"));
  // Two requests in one write, the first with an unknown name; all three replies must come back in
  // order even though the client closes its sending side right after.
  ASSERT_TRUE(c.send(R"({"method":"x<"} {"method":"version"})"));
  c.shutdownWrite();
  std::string rest;
  EXPECT_TRUE(c.closedByPeer(10s, &rest));
  EXPECT_EQ(rest, kStatusReply + "\n" + unknown("x\\u003c") + kVersionReply + "\n");
}

// A status request padded with white space before it and a params text to
// exactly `size` bytes.
std::string paddedRequest(size_t size, size_t leadingBlanks) {
  const std::string head = R"({"method":"status","params":{"pad":")";
  const std::string tail = R"("}})";
  // With the 36-byte head and 3-byte tail, size 262144 and 4000 blanks leave 262144 - 4000 - 36 -
  // 3 = 258105 fill bytes; size must be at least blanks + 39, or the unsigned subtraction wraps.
  size_t fill = size - leadingBlanks - head.size() - tail.size();
  return std::string(leadingBlanks, ' ') + head + std::string(fill, 'x') + tail;
}

TEST_F(Wire, RequestSizeCap) {
  struct Case {
    size_t size;
    size_t blanks;
    bool answered;
  };
  // 262144 bytes is the largest request answered, blanks before it included; one byte more, or 1
  // << 20 = 1048576, ends the connection with no reply.
  const Case cases[] = {
      {262144, 0, true},     {262145, 0, false},
      {262144, 4000, true},  // white space before a request counts toward it
      {262145, 4000, false}, {1 << 20, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.blanks) + " blanks");
    std::string req = paddedRequest(c.size, c.blanks);
    ASSERT_EQ(req.size(), c.size);
    Client cl = sb_->connect();
    // The daemon may close before all is written when the request is refused.
    bool sent = cl.send(req);
    if (c.answered) {
      ASSERT_TRUE(sent);
      EXPECT_EQ(cl.readLine(), kStatusReply);
      // The cap counts per request: a second full-size one is answered too.
      ASSERT_TRUE(cl.send(req));
      EXPECT_EQ(cl.readLine(), kStatusReply);
    }
    cl.shutdownWrite();
    std::string rest;
    EXPECT_TRUE(cl.closedByPeer(10s, &rest));
    // Nothing follows the answered replies, and a refused request gets nothing at all.
    EXPECT_EQ(rest, "");
  }
  EXPECT_TRUE(sb_->daemonRunning());
}

// A successful call without data is answered with only "ok"; 65536 is accepted as the MTU of lo.
TEST_F(Wire, SuccessWithoutDataIsOkAlone) {
  Client c = sb_->connect();
  ASSERT_TRUE(c.send(R"({"method":"setMtu","params":{"iface":"lo","mtu":65536}})"));
  EXPECT_EQ(c.readLine(), R"({"ok":true})");
}

TEST_F(Wire, RepeatedParamsMergeAndNullClears) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  // Repeated "params" objects merge key by key with later values winning, the key's letter case
  // does not matter, and a later null drops all earlier keys, so iface is then missing; mtu 67 is
  // rejected as out of range.
  const Case cases[] = {
      {"later object adds its keys",
       R"({"method":"setMtu","params":{"iface":"lo","mtu":1},"params":{"mtu":65535}})",
       R"({"ok":true})"},
      {"later object replaces equal keys",
       R"({"method":"setMtu","params":{"iface":"lo","mtu":65535},"Params":{"mtu":67}})",
       R"({"ok":false,"error":"setMtu: mtu out of range"})"},
      {"null removes them all",
       R"({"method":"setMtu","params":{"iface":"lo","mtu":1500},"params":null})",
       R"({"ok":false,"error":"setMtu: invalid interface name"})"},
      {"params missing", R"({"method":"setMtu"})",
       R"({"ok":false,"error":"setMtu: invalid interface name"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundTrip(*sb_, c.request), c.reply + "\n");
  }
  // Only the first case succeeded, so lo must end with the MTU 65535 it set; the failed cases left
  // it unchanged.
  nlohmann::json links = sb_->runJson({"ip", "-j", "link", "show", "lo"});
  ASSERT_TRUE(links.is_array() && !links.empty());
  EXPECT_EQ(links[0]["mtu"], 65535);
}

// ---- running tools -------------------------------------------------------------

// A stand-in ip that records what it was given: its descriptors, its signal
// mask and ignored signals, and its arguments; then prints and exits as told.
std::string recordingIp(const std::string& dir, const std::string& tail) {
  return "#!/bin/sh\n"
         "d=" +
         dir +
         "\n"
         "grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$d/signals\"\n"
         "ls -l /proc/self/fd/ > \"$d/fds\"\n"
         // A command substitution leaves the shell's own 0, 1 and 2 as they are.
         "std=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
         "echo \"$std\" > \"$d/std\"\n"
         "printf '%s\\n' \"$@\" > \"$d/argv\"\n" +
         tail;
}

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_ = std::make_unique<Sandbox>();
    rec_ = sb_->root() + "/rec";
    std::filesystem::create_directory(rec_);
  }
  nlohmann::json setMtu(const std::string& iface, int mtu) {
    Client c = sb_->connect();
    // One connection per call; the reply is compared as parsed JSON, so key order does not matter.
    return c.call("setMtu", {{"iface", iface}, {"mtu", mtu}});
  }
  std::unique_ptr<Sandbox> sb_;
  std::string rec_;
};

TEST_F(Tools, ChildGetsOnlyItsStandardDescriptorsAndDefaultSignals) {
  sb_->writeTool("ip", recordingIp(rec_, "exit 0\n"));
  // Open connections are descriptors of the daemon that must not reach the tool.
  Client other1 = sb_->connect();
  Client other2 = sb_->connect();
  EXPECT_EQ(ask(other1, R"({"method":"status"})"), kStatusReply);
  EXPECT_EQ(setMtu("lo", 1500), nlohmann::json({{"ok", true}}));

  // printf writes one argument per line, so this is the exact argument list the daemon passed.
  EXPECT_EQ(readFile(rec_ + "/argv"), "link\nset\ndev\nlo\nmtu\n1500\n");
  // Both masks are all zero: the tool starts with no blocked and no ignored signals.
  EXPECT_EQ(readFile(rec_ + "/signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  // readlink of the shell's own 0, 1, 2: the null device, then one pipe twice.
  std::vector<std::string> std;
  std::istringstream stdIn(readFile(rec_ + "/std"));
  for (std::string l; std::getline(stdIn, l);) std.push_back(l);
  ASSERT_EQ(std.size(), 3u);
  // Standard input is the null device, while standard output and standard error share one pipe, so
  // both streams are captured in the order written, which the failure texts below rely on.
  EXPECT_EQ(std[0], "/dev/null");
  EXPECT_EQ(std[1].rfind("pipe:", 0), 0u) << std[1];
  EXPECT_EQ(std[2], std[1]);

  // ls's own descriptors: 0 and 2 inherited, 1 the record file, and the
  // directory it lists. Anything else came from the daemon.
  std::istringstream fds(readFile(rec_ + "/fds"));
  // Matches the " N -> target" end of each ls -l line in /proc/self/fd.
  static const std::regex entry(R"( (\d+) -> (.*)$)");
  std::map<int, std::string> seen;
  for (std::string l; std::getline(fds, l);) {
    std::smatch m;
    if (std::regex_search(l, m, entry)) seen[std::stoi(m[1])] = m[2];
  }
  ASSERT_GE(seen.size(), 3u) << readFile(rec_ + "/fds");
  EXPECT_EQ(seen[0], "/dev/null");
  // ls's standard output is the record file it was redirected to.
  EXPECT_EQ(seen[1], rec_ + "/fds");
  EXPECT_EQ(seen[2], std[1]);
  for (const auto& [fd, target] : seen) {
    if (fd <= 2) continue;
    // The only descriptor above 2 allowed is the one ls opens on the directory it lists; a leaked
    // daemon socket would point elsewhere and fail here.
    EXPECT_TRUE(std::regex_match(target, std::regex(R"(/proc/\d+/fd)")))
        << "descriptor " << fd << " -> " << target;
  }
}

TEST_F(Tools, FailuresCarryTheStatusAndTheTrimmedOutput) {
  struct Case {
    const char* name;
    std::string tail;
    std::string error;
  };
  // The failed command's words joined by blanks, then ": ", then the status, the dash and the
  // output.
  const std::string args = "ip link set dev lo mtu 1500: ";
  // Blanks and tabs at the start and blank lines at the end are trimmed, both streams appear in
  // the order written, silent failures end in the dash and one blank, and a signal death is named
  // instead of an exit status.
  const Case cases[] = {
      {"exit status and both streams in order",
       "echo ' \tfirst on stderr' >&2\necho 'then stdout'\necho 'stderr again' >&2\nprintf "
       "'\\n\\n'\nexit 3\n",
       args + "exit status 3 " + kEmDash + " first on stderr\nthen stdout\nstderr again"},
      {"silent failure ends in the dash and one blank", "exit 1\n",
       args + "exit status 1 " + kEmDash + " "},
      {"killed by a signal", "echo dying\nkill -KILL $$\n",
       args + "signal: killed " + kEmDash + " dying"},
      {"terminated", "kill -TERM $$\n", args + "signal: terminated " + kEmDash + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sb_->writeTool("ip", recordingIp(rec_, c.tail));
    nlohmann::json want = {{"ok", false}, {"error", c.error}};
    EXPECT_EQ(setMtu("lo", 1500), want);
  }
}

TEST(ToolLookup, MissingOrRelativeIpIsRefusedWithoutRunning) {
  const std::string args = "ip link set dev lo mtu 1500: ";
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  // The daemon runs in "/", so "run/kivane" is a relative entry that reaches
  // the sandbox's own /run/kivane; the real ip is in the entries after it.
  const Case cases[] = {
      {"not on PATH", "/nonexistent",
       args + "exec: \"ip\": executable file not found in $PATH " + kEmDash + " "},
      {"first found through a relative entry", "run/kivane:/usr/sbin:/usr/bin",
       args + "exec: \"ip\": cannot run executable found relative to current directory " + kEmDash +
           " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxOptions o;
    // rawPath hands the given PATH to the daemon unchanged.
    o.rawPath = true;
    o.path = c.path;
    Sandbox sb(o);
    const std::string ran = sb.root() + "/ran";
    std::ofstream(sb.runDir() + "/ip") << "#!/bin/sh\ntouch " << ran << "\n";
    chmod((sb.runDir() + "/ip").c_str(), 0755);
    Client cl = sb.connect();
    nlohmann::json want = {{"ok", false}, {"error", c.error}};
    EXPECT_EQ(cl.call("setMtu", {{"iface", "lo"}, {"mtu", 1500}}), want);
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
}

}  // namespace
}  // namespace kivane::test
