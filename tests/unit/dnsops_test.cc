// The per-link resolver commands with the tool recorded, the content and
// link-target tests, and the file operations on a scratch directory (never the
// host's /etc).
#include "kivaned/dnsops.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "base/text.h"
#include "kivaned/protocol.h"

namespace kivane {
namespace {

using namespace std::string_literals;

// Records every run as one line ("resolvectl revert tun0") and answers with
// the chosen outcome. These methods never probe.
class RecordingRunner : public ToolRunner {
 public:
  // Each call adds one joined line to lines and the raw arguments to argv. It then answers with a
  // failed Result carrying cause, or success when cause is empty. Output is returned with the run
  // in both cases.
  ToolRun run(const std::string& name, const std::vector<std::string>& args,
              const std::string* input) override {
    // The line is the tool name and its arguments joined by single spaces. A flush, for example,
    // reads "resolvectl flush-caches". A call with no arguments would end in a trailing space.
    lines.push_back(name + " " + join(args, " "));
    argv.push_back(args);
    // None of the resolvectl commands may feed standard input, so every run is checked for a null
    // input.
    EXPECT_EQ(input, nullptr);
    return ToolRun{cause.empty() ? Result<>{} : Result<>(fail(cause)), output};
  }
  // A silent run is marked with the "silent" prefix so ToolFailureTexts can prove the per-link
  // commands never take that path. It always answers true.
  bool runSilently(const std::string& name, const std::vector<std::string>& args) override {
    lines.push_back("silent " + name + " " + join(args, " "));
    return true;
  }

  std::string cause;  // the failure to report, empty for success
  // The handlers place this text after the cause in their error message, so ToolFailureTexts sets
  // it alongside cause.
  std::string output;
  std::vector<std::string> lines;
  // This keeps each run's arguments as separate words. Joined lines cannot tell one argument
  // holding "a b" from two arguments "a" and "b".
  std::vector<std::vector<std::string>> argv;
};

// Builds {"method":"M","params":P} and decodes it. With empty params the key is left out: method
// "resolvectlRevert" and params "" give {"method":"resolvectlRevert"}. A decode failure is
// recorded and a default Request is returned, so the test goes on.
Request request(const std::string& method, const std::string& params) {
  std::string text = R"({"method":")" + method + "\"";
  if (!params.empty()) text += R"(,"params":)" + params;
  text += "}";
  Result<Request> req = decodeRequest(text);
  EXPECT_TRUE(req) << text;
  return req ? *req : Request{};
}

// The runner is installed for each test and uninstalled in TearDown. The handlers then reach the
// recorder instead of the real tool, and no runner is left installed after the fixture is gone.
class ResolvectlTest : public ::testing::Test {
 protected:
  void SetUp() override { setToolRunner(&runner); }
  void TearDown() override { setToolRunner(nullptr); }

  RecordingRunner runner;
};

struct RunCase {
  std::string params;
  std::string run;    // the one expected line, empty when nothing may run
  std::string error;  // empty for ok true
};

// Runs each case through the handler and checks four things. ok must match an empty expected
// error, and the error text must match exactly. data must stay empty. Exactly one run, or none at
// all, must be recorded.
void check(RecordingRunner& runner, Response (*handler)(const Request&), const std::string& method,
           const std::vector<RunCase>& cases) {
  for (const RunCase& c : cases) {
    SCOPED_TRACE(method + " " + c.params);
    // Clearing here makes each case's expectation cover only its own runs.
    runner.lines.clear();
    Response r = handler(request(method, c.params));
    EXPECT_EQ(r.ok, c.error.empty());
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.data.empty());
    std::vector<std::string> want;
    if (!c.run.empty()) want.push_back(c.run);
    // Comparing the whole vector proves a refusal runs nothing and a success runs exactly once.
    // Validation must therefore finish before the tool is started.
    EXPECT_EQ(runner.lines, want);
  }
}

// These cases show the accepted range of 1 to 8 servers, with IPv4 and IPv6 mixed. Non-text
// members are dropped before counting, and any server text that is not a literal address refuses
// the whole request.
TEST_F(ResolvectlTest, Set) {
  const std::string bad = "resolvectlSet: invalid interface name";
  const std::string count = "resolvectlSet: servers must contain 1-8 entries";
  const std::string addr = "resolvectlSet: server must be a literal IP address";
  check(
      runner, handleResolvectlSet, "resolvectlSet",
      {
          {R"({"iface":"tun0","servers":["10.0.0.1"]})", "resolvectl dns tun0 10.0.0.1", ""},
          {R"({"iface":"tun0","servers":["1.0.0.1","1.0.0.2","1.0.0.3","1.0.0.4","1.0.0.5","1.0.0.6","1.0.0.7","::1"]})",
           "resolvectl dns tun0 1.0.0.1 1.0.0.2 1.0.0.3 1.0.0.4 1.0.0.5 1.0.0.6 1.0.0.7 ::1", ""},
          // Members that are not texts leave no trace; texts go as sent, duplicates kept.
          {R"({"iface":"tun0","servers":[1,"fd00::A",null,"fd00::A"]})",
           "resolvectl dns tun0 fd00::A fd00::A", ""},
          {R"({"iface":"tun0","servers":[]})", "", count},
          {R"({"iface":"tun0","servers":[1,2]})", "", count},
          {R"({"iface":"tun0"})", "", count},
          {R"({"iface":"tun0","servers":"10.0.0.1"})", "", count},
          {R"({"iface":"tun0","servers":["1.0.0.1","1.0.0.2","1.0.0.3","1.0.0.4","1.0.0.5","1.0.0.6","1.0.0.7","1.0.0.8","1.0.0.9"]})",
           "", count},
          // The interface name is tested first, whatever else is wrong.
          {R"({"servers":[]})", "", bad},
          {R"({"iface":"","servers":["10.0.0.1"]})", "", bad},
          {R"({"iface":"tun 0","servers":["x"]})", "", bad},
          {R"({"iface":"tun0","servers":["10.0.0.1","10.0.0.01"]})", "", addr},
          {R"({"iface":"tun0","servers":["10.0.0.1",""]})", "", addr},
          {R"({"iface":"tun0","servers":["10.0.0.1%eth0"]})", "", addr},
      });
  // The vector: "dns", the name, then one word per server text.
  runner.argv.clear();
  // "a b" is not a literal address, so the request is refused before any run and argv stays empty.
  handleResolvectlSet(request("resolvectlSet", R"({"iface":"tun0","servers":["a b","10.0.0.1"]})"));
  EXPECT_TRUE(runner.argv.empty());
  // Every accepted server becomes its own argument, "::" included, after "dns" and the interface
  // name.
  handleResolvectlSet(request("resolvectlSet", R"({"iface":"tun0","servers":["10.0.0.1","::"]})"));
  EXPECT_EQ(runner.argv,
            (std::vector<std::vector<std::string>>{{"dns", "tun0", "10.0.0.1", "::"}}));
}

// "~." and plain domains pass, even "a..b". A routing domain with a name after "~", a trailing
// dot, an empty domain or a missing domain is refused, and a bad interface is reported before the
// domain.
TEST_F(ResolvectlTest, Domain) {
  const std::string bad = "resolvectlDomain: invalid interface name";
  const std::string dom = "resolvectlDomain: invalid domain";
  check(runner, handleResolvectlDomain, "resolvectlDomain",
        {
            {R"({"iface":"tun0","domain":"~."})", "resolvectl domain tun0 ~.", ""},
            {R"({"iface":"tun0","domain":"corp.example"})", "resolvectl domain tun0 corp.example",
             ""},
            {R"({"iface":"tun0","domain":"a..b"})", "resolvectl domain tun0 a..b", ""},
            {R"({"iface":"tun0","domain":"~corp.example"})", "", dom},
            {R"({"iface":"tun0","domain":"~"})", "", dom},
            {R"({"iface":"tun0","domain":"~.."})", "", dom},
            {R"({"iface":"tun0","domain":""})", "", dom},
            {R"({"iface":"tun0"})", "", dom},
            {R"({"iface":"tun0","domain":"example.com."})", "", dom},
            {R"({"domain":"~."})", "", bad},
            {R"({"iface":"-x","domain":"nope~"})", "", bad},
        });
}

// Revert takes only the interface and ignores extra keys. It refuses missing parameters and a name
// with ':'.
TEST_F(ResolvectlTest, RevertAndFlush) {
  check(runner, handleResolvectlRevert, "resolvectlRevert",
        {
            {R"({"iface":"tun0"})", "resolvectl revert tun0", ""},
            {R"({"iface":"tun0","extra":1})", "resolvectl revert tun0", ""},
            {"", "", "resolvectlRevert: invalid interface name"},
            {R"({"iface":"tun0:1"})", "", "resolvectlRevert: invalid interface name"},
        });
  // Any parameters are ignored.
  check(runner, handleResolvectlFlushCache, "resolvectlFlushCache",
        {
            {"", "resolvectl flush-caches", ""},
            {R"({"iface":"bad name","servers":7})", "resolvectl flush-caches", ""},
            {R"({"servers":["1.1.1.1"],"domain":"~."})", "resolvectl flush-caches", ""},
        });
}

TEST_F(ResolvectlTest, ToolFailureTexts) {
  struct Failure {
    std::string cause, output;
    std::string suffix;  // after "resolvectl STEP: "
  };
  const std::vector<Failure> failures = {
      {"exit status 1", "Failed to resolve interface \"tun0\": No such device\n",
       "exit status 1 \u2014 Failed to resolve interface \"tun0\": No such device"},
      {"exit status 1", "", "exit status 1 \u2014 "},
      {"signal: terminated", "  a\nb  \n", "signal: terminated \u2014 a\nb"},
      {"exec: \"resolvectl\": executable file not found in $PATH", "",
       "exec: \"resolvectl\": executable file not found in $PATH \u2014 "},
  };
  // The same cause and output are set for one pass. All four handlers must then report them under
  // their own step word: dns, domain, revert and flush-caches.
  for (const Failure& f : failures) {
    runner.cause = f.cause;
    runner.output = f.output;
    SCOPED_TRACE(f.suffix);
    EXPECT_EQ(
        handleResolvectlSet(request("resolvectlSet", R"({"iface":"tun0","servers":["1.1.1.1"]})"))
            .error,
        "resolvectl dns: " + f.suffix);
    EXPECT_EQ(
        handleResolvectlDomain(request("resolvectlDomain", R"({"iface":"tun0","domain":"~."})"))
            .error,
        "resolvectl domain: " + f.suffix);
    EXPECT_EQ(handleResolvectlRevert(request("resolvectlRevert", R"({"iface":"tun0"})")).error,
              "resolvectl revert: " + f.suffix);
    EXPECT_EQ(handleResolvectlFlushCache(request("resolvectlFlushCache", "")).error,
              "resolvectl flush-caches: " + f.suffix);
  }
  // No probe: the per-link commands go straight to the tool.
  for (const std::string& line : runner.lines)
    EXPECT_EQ(line.rfind("silent", 0), std::string::npos);
}

// ---- content and link-target tests -------------------------------------------

TEST(ValidateSymlinkTarget, Table) {
  // long4096 is 1 + 4095 = 4096 bytes, the longest target accepted. long4097 is one byte more and
  // is refused as too long.
  const std::string long4096 = "/" + std::string(4095, 'a');
  const std::string long4097 = "/" + std::string(4096, 'a');
  // This gives 1 + 2000 + 1 + 2094 = 4096 bytes across two components, confirmed at the end of the
  // test.
  const std::string nested4096 = "/" + std::string(2000, 'b') + "/" + std::string(2094, 'c');
  struct Case {
    std::string target;
    std::string error;  // empty when valid
  };
  const std::vector<Case> cases = {
      {"", "target is required"},
      {"etc/resolv.conf", "target must be absolute"},
      {"./resolv.conf", "target must be absolute"},
      {"../run/systemd/resolve/stub-resolv.conf", "target must be absolute"},
      {" /x", "target must be absolute"},
      {"/", ""},
      {"/run/systemd/resolve/stub-resolv.conf", ""},
      {"/does/not/exist", ""},
      {"/a b/\xC3\xA9", ""},
      {"/..a/b..", ""},
      {"//", "target must be canonical"},
      {"//run", "target must be canonical"},
      {"/run//x", "target must be canonical"},
      {"/run/", "target must be canonical"},
      {"/run/./x", "target must be canonical"},
      {"/run/.", "target must be canonical"},
      {"/.", "target must be canonical"},
      {"/..", "target must be canonical"},
      {"/../etc", "target must be canonical"},
      {"/run/../etc", "target must be canonical"},
      {long4096, ""},
      {nested4096, ""},
      {long4097, "target too long"},
      // The canonical test comes before the length test.
      {long4097 + "/", "target must be canonical"},
      {"/" + std::string(5000, 'a') + "/../x", "target must be canonical"},
      // A NUL byte passes here; the link step refuses it.
      {"/a\0b"s, ""},
  };
  // The trace keeps only the first 64 bytes and adds the size, so a failing 5000-byte case stays
  // readable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 64) + " (" + std::to_string(c.target.size()) + " bytes)");
    Result<> r = validateSymlinkTarget(c.target);
    // A valid target is compared as the empty string, so one table holds both outcomes.
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
  EXPECT_EQ(nested4096.size(), 4096u);
}

TEST(ValidateResolvConfContent, CountsBytes) {
  // This builds a string of 3-byte UTF-8 sequences until it reaches the byte limit. It has far
  // fewer characters than bytes, to prove the limit counts bytes.
  std::string multibyte;
  while (multibyte.size() < maxResolvConfBytes) multibyte += "\xE2\x82\xAC";  // 3 bytes
  // Trimming to two below the limit lets the appended 2-byte sequence land the total exactly on
  // maxResolvConfBytes.
  multibyte.resize(maxResolvConfBytes - 2);
  multibyte += "\xC3\xA9";  // 65536 bytes, far fewer characters
  struct Case {
    std::string content;
    std::string error;
  };
  // A lone NUL byte is non-empty and so accepted. At exactly the limit the content passes, and one
  // byte more is refused, whether the bytes are ASCII or multibyte.
  const std::vector<Case> cases = {
      {"", "content is required"},
      {"x", ""},
      {"\0"s, ""},
      {std::string(maxResolvConfBytes, 'a'), ""},
      {multibyte, ""},
      {std::string(maxResolvConfBytes + 1, 'a'), "content exceeds 65536 bytes"},
      {multibyte + "a", "content exceeds 65536 bytes"},
  };
  for (const Case& c : cases) {
    // The trace shows the size rather than the content, which may be 65537 bytes long.
    SCOPED_TRACE(c.content.size());
    Result<> r = validateResolvConfContent(c.content);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
  // This confirms the arithmetic above: the multibyte case sits exactly at 65536 bytes.
  EXPECT_EQ(multibyte.size(), 65536u);
}

TEST(ResolvConfHandlers, RefusalsTouchNothing) {
  // Only refusals here: an accepted request would act on the real /etc.
  struct HCase {
    Response (*handler)(const Request&);
    std::string method, params, error;
  };
  // A non-string content or target is reported as missing ("is required"). The oversized target is
  // "/" plus 4096 bytes, so 4097 bytes, one past the accepted length.
  const std::vector<HCase> cases = {
      {handleWriteResolvConf, "writeResolvConf", "", "writeResolvConf: content is required"},
      {handleWriteResolvConf, "writeResolvConf", R"({"content":""})",
       "writeResolvConf: content is required"},
      {handleWriteResolvConf, "writeResolvConf", R"({"content":["x"]})",
       "writeResolvConf: content is required"},
      {handleWriteResolvConf, "writeResolvConf",
       R"({"content":")" + std::string(maxResolvConfBytes + 1, 'n') + "\"}",
       "writeResolvConf: content exceeds 65536 bytes"},
      {handleRestoreResolvConfSymlink, "restoreResolvConfSymlink", "",
       "restoreResolvConfSymlink: target is required"},
      {handleRestoreResolvConfSymlink, "restoreResolvConfSymlink", R"({"target":1})",
       "restoreResolvConfSymlink: target is required"},
      {handleRestoreResolvConfSymlink, "restoreResolvConfSymlink", R"({"target":"run/x"})",
       "restoreResolvConfSymlink: target must be absolute"},
      {handleRestoreResolvConfSymlink, "restoreResolvConfSymlink", R"({"target":"/run//x"})",
       "restoreResolvConfSymlink: target must be canonical"},
      {handleRestoreResolvConfSymlink, "restoreResolvConfSymlink",
       R"({"target":"/)" + std::string(4096, 'a') + "\"}",
       "restoreResolvConfSymlink: target too long"},
  };
  for (const HCase& c : cases) {
    // The parameters are cut to 40 bytes because one case carries 65537 bytes of content.
    SCOPED_TRACE(c.method + " " + c.params.substr(0, 40));
    Response r = c.handler(request(c.method, c.params));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

// ---- the file operations, in a scratch directory -----------------------------

std::string slurp(const std::string& path) {
  // Reads the file byte for byte, NULs included. A missing file yields an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates any earlier content. ASSERT_TRUE in a void helper returns only from spit, but the
// failure still marks the test.
void spit(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// symlink_status does not follow links, so a dangling link counts as present where a following
// exists() would say false.
bool present(const std::string& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

class FileOpsTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place and creates a fresh directory. The template must
  // therefore be a writable array. Every path the file tests touch lies under it and is removed in
  // TearDown.
  void SetUp() override {
    char tmpl[] = "/tmp/kivane-dnsops-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    conf = dir + "/resolv.conf";
    // Both paths are handed to replaceResolvConf explicitly, so the staged file sits beside conf
    // in the same directory.
    staged = dir + "/.resolv.conf.kivane-staged";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string dir, conf, staged;
};

TEST_F(FileOpsTest, ReplaceWritesExactBytesThroughOneRename) {
  // The s suffix keeps the embedded NUL and "tail". A plain literal would stop the std::string at
  // the NUL.
  const std::string content = "nameserver 1.1.1.1\0tail"s;  // no final line feed
  spit(conf, "old\n");
  ASSERT_TRUE(replaceResolvConf(conf, staged, content));
  EXPECT_EQ(slurp(conf), content);
  // After the rename the staged name no longer exists: the content moved rather than being copied.
  EXPECT_FALSE(present(staged));
}

// Renaming over a symlink replaces the link itself. conf becomes a regular file, and the file the
// link pointed to keeps its old content.
TEST_F(FileOpsTest, ReplaceTurnsALinkIntoAFileAndLeavesItsTarget) {
  const std::string target = dir + "/stub";
  spit(target, "nameserver 127.0.0.53\n");
  std::filesystem::create_symlink(target, conf);
  ASSERT_TRUE(replaceResolvConf(conf, staged, "nameserver 9.9.9.9\n"));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(conf)));
  EXPECT_EQ(slurp(conf), "nameserver 9.9.9.9\n");
  EXPECT_EQ(slurp(target), "nameserver 127.0.0.53\n");
}

TEST_F(FileOpsTest, ReplaceReusesAnExistingStagedFileWithItsMode) {
  // The leftover is longer than "short\n". Reading back exactly "short\n" shows the staged file is
  // truncated, not overwritten in place.
  spit(staged, "leftover from a failed rename, longer than the new content\n");
  ::chmod(staged.c_str(), 0600);
  ASSERT_TRUE(replaceResolvConf(conf, staged, "short\n"));
  EXPECT_EQ(slurp(conf), "short\n");
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits. The 0600 set on the staged file must survive onto conf.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// When conf is a non-empty directory, the rename fails. The error text is "rename: rename FROM TO:
// is a directory". The staged file keeps the new content and the directory is left untouched.
TEST_F(FileOpsTest, FailedRenameLeavesBothFiles) {
  std::filesystem::create_directory(conf);
  spit(conf + "/inside", "kept");
  Result<> r = replaceResolvConf(conf, staged, "new\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rename: rename " + staged + " " + conf + ": is a directory");
  EXPECT_EQ(slurp(staged), "new\n");
  EXPECT_EQ(slurp(conf + "/inside"), "kept");
}

// A directory standing at the staged path makes the open fail. The error names the stage step, and
// conf still holds its old content because the rename is never tried.
TEST_F(FileOpsTest, FailedStageStopsBeforeTheRename) {
  spit(conf, "old\n");
  std::filesystem::create_directory(staged);
  Result<> r = replaceResolvConf(conf, staged, "new\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stage: open " + staged + ": is a directory");
  EXPECT_EQ(slurp(conf), "old\n");
}

TEST_F(FileOpsTest, RelinkReplacesWhateverStandsThere) {
  const std::string other = dir + "/other";
  spit(other, "other\n");
  struct Setup {
    std::string name;
    void (*make)(const std::string& conf, const std::string& other);
  };
  // The setups cover nothing, a regular file, a link, a dangling link and an empty directory. Each
  // must be replaced by the new link.
  const std::vector<Setup> setups = {
      {"nothing", [](const std::string&, const std::string&) {}},
      {"file", [](const std::string& c, const std::string&) { spit(c, "x"); }},
      {"link",
       [](const std::string& c, const std::string& o) { std::filesystem::create_symlink(o, c); }},
      {"dangling link",
       [](const std::string& c, const std::string& o) {
         // The "-gone" target is never created, so this link dangles.
         std::filesystem::create_symlink(o + "-gone", c);
       }},
      {"empty directory",
       [](const std::string& c, const std::string&) { std::filesystem::create_directory(c); }},
  };
  for (const Setup& s : setups) {
    SCOPED_TRACE(s.name);
    s.make(conf, other);
    // The link target need not exist. Each accepted setup must end as a link whose text is exactly
    // the target.
    ASSERT_TRUE(relinkResolvConf(conf, "/run/systemd/resolve/stub-resolv.conf"));
    EXPECT_TRUE(std::filesystem::is_symlink(conf));
    EXPECT_EQ(std::filesystem::read_symlink(conf), "/run/systemd/resolve/stub-resolv.conf");
    // other is unchanged, so an existing link at conf was removed, not followed and written
    // through.
    EXPECT_EQ(slurp(other), "other\n");
    // remove deletes the link itself, so the next setup starts from an empty slot.
    std::filesystem::remove(conf);
  }
  // "/" is also accepted as a link target.
  ASSERT_TRUE(relinkResolvConf(conf, "/"));
  EXPECT_EQ(std::filesystem::read_symlink(conf), "/");
}

TEST_F(FileOpsTest, RelinkFailures) {
  // A directory with something in it cannot go: nothing further is done.
  std::filesystem::create_directory(conf);
  spit(conf + "/inside", "kept");
  Result<> r = relinkResolvConf(conf, "/x");
  ASSERT_FALSE(r);
  // Removal comes first. A non-empty directory stops the call there with "remove: remove PATH:
  // directory not empty", and no link is attempted.
  EXPECT_EQ(r.error().message(), "remove: remove " + conf + ": directory not empty");
  EXPECT_EQ(slurp(conf + "/inside"), "kept");
  std::filesystem::remove_all(conf);

  // A NUL byte: the entry is removed, and no link to the shortened path appears.
  spit(conf, "old");
  const std::string withNul = "/a\0b"s;
  // The old file is removed before symlink rejects the NUL with EINVAL. So conf ends absent rather
  // than linked to "/a".
  r = relinkResolvConf(conf, withNul);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "symlink: symlink " + withNul + " " + conf + ": invalid argument");
  // The error keeps the errno, not just its text.
  EXPECT_TRUE(r.error().is(EINVAL));
  EXPECT_FALSE(present(conf));

  // The system's own limit on a link's content sits below ours.
  const std::string longTarget = "/" + std::string(4095, 'a');
  // A 4096-byte target passes validateSymlinkTarget, but the system refuses it as too long.
  // Because the removal has already happened, conf is left absent.
  r = relinkResolvConf(conf, longTarget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "symlink: symlink " + longTarget + " " + conf + ": file name too long");
  EXPECT_FALSE(present(conf));
  // One byte shorter, 4095 bytes, is accepted as link content.
  const std::string fits = "/" + std::string(4094, 'a');
  ASSERT_TRUE(relinkResolvConf(conf, fits));
  EXPECT_EQ(std::filesystem::read_symlink(conf), fits);
}

}  // namespace
}  // namespace kivane
