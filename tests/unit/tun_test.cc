// The TUN device and configureTun: the kernel's answers to openTun inside a
// fresh network namespace of a child process (the host's network is never
// touched), and configureTun's validation and ip runs through a recording
// runner.
#include "kivaned/tun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "base/text.h"
#include "kivaned/protocol.h"

namespace kivane {
namespace {

TEST(NullTerminatedString, StopsAtTheFirstZeroByte) {
  struct Case {
    std::string bytes;  // up to 16 bytes; the rest of the buffer is zero
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"tun0", "tun0"},
      {std::string("ab\0cd", 5), "ab"},
      {"abcdefghijklmno", "abcdefghijklmno"},
      {"abcdefghijklmnop", "abcdefghijklmnop"},  // no zero byte at all
  };
  for (const Case& c : cases) {
    char buffer[16] = {};
    std::memcpy(buffer, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(nullTerminatedString(buffer), c.want) << quote(c.bytes);
  }
}

// Runs `body` in a child process with its own network and mount namespaces
// and returns the text it produced, or "skip: ..." when namespaces are not
// available to this user.
std::string inFreshNamespaces(const std::function<std::string()>& body) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return "skip: pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string out;
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = std::string("skip: namespaces: ") + std::strerror(errno);
    } else {
      out = body();
    }
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

#define RUN_IN_NAMESPACES(out, body)         \
  std::string out = inFreshNamespaces(body); \
  if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out

std::string describe(const Result<OpenedTun>& tun) {
  if (!tun) return "error " + tun.error().message();
  int flags = ::fcntl(tun->fd, F_GETFD);
  std::string text = "name " + tun->name;
  text += (flags & FD_CLOEXEC) ? " cloexec" : " inheritable";
  text += ::if_nametoindex(tun->name.c_str()) != 0 ? " present" : " absent";
  return text;
}

TEST(OpenTun, NamesAsTheKernelGivesThem) {
  struct Case {
    std::string name;
    std::string want;
  };
  // A 16-character name passes the name pattern and fills the whole field;
  // the kernel keeps 15 characters, and that is the name returned.
  const std::vector<Case> cases = {
      {"tun0", "name tun0 cloexec present"},
      {"kivane0", "name kivane0 cloexec present"},
      {"abcdefghijklmnop", "name abcdefghijklmno cloexec present"},
      {"x", "name x cloexec present"},
  };
  for (const Case& c : cases) {
    RUN_IN_NAMESPACES(out, [&] { return describe(openTun(c.name)); });
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(OpenTun, DeviceLivesOnlyWhileADescriptorIsOpen) {
  RUN_IN_NAMESPACES(out, [] {
    auto tun = openTun("tun7");
    if (!tun) return tun.error().message();
    std::string text = ::if_nametoindex("tun7") ? "open:present" : "open:absent";
    ::close(tun->fd);
    text += ::if_nametoindex("tun7") ? " closed:present" : " closed:absent";
    return text;
  });
  EXPECT_EQ(out, "open:present closed:absent");
}

TEST(OpenTun, KernelRefusalsNameTheRequestedDevice) {
  RUN_IN_NAMESPACES(out, [] {
    std::string text;
    // lo exists and is no TUN device.
    text += describe(openTun("lo")) + "\n";
    // A device already attached to a descriptor cannot be attached again.
    auto first = openTun("busy0");
    text += describe(openTun("busy0")) + "\n";
    if (first) ::close(first->fd);
    return text;
  });
  EXPECT_EQ(out,
            "error TUNSETIFF \"lo\": invalid argument\n"
            "error TUNSETIFF \"busy0\": device or resource busy\n");
}

TEST(OpenTun, MissingDriverNode) {
  RUN_IN_NAMESPACES(out, [] {
    // An empty /dev/net, in this child's own mount namespace only.
    if (::mount("none", "/dev/net", "tmpfs", 0, nullptr) != 0) {
      return std::string("skip: mount: ") + std::strerror(errno);
    }
    auto tun = openTun("tun0");
    if (tun) return std::string("opened");
    return tun.error().message() + (tun.error().is(ENOENT) ? " [ENOENT]" : "");
  });
  EXPECT_EQ(out, "open /dev/net/tun: no such file or directory [ENOENT]");
}

// ---- configureTun ------------------------------------------------------------

class RecordingRunner : public ToolRunner {
 public:
  ToolRun run(const std::string& name, const std::vector<std::string>& args,
              const std::string*) override {
    lines.push_back(name + " " + join(args, " "));
    if (lines.size() == failAt) return ToolRun{fail("exit status 2"), output};
    return ToolRun{{}, ""};
  }
  bool runSilently(const std::string& name, const std::vector<std::string>& args) override {
    lines.push_back("silent " + name + " " + join(args, " "));
    return false;
  }

  std::vector<std::string> lines;
  size_t failAt = 0;  // the run (1-based) that fails; 0 for none
  std::string output;
};

Request request(const std::string& params) {
  std::string text = R"({"method":"configureTun")";
  if (!params.empty()) text += R"(,"params":)" + params;
  text += "}";
  Result<Request> req = decodeRequest(text);
  EXPECT_TRUE(req) << text;
  return req ? *req : Request{};
}

class ConfigureTunTest : public ::testing::Test {
 protected:
  void SetUp() override { setToolRunner(&runner); }
  void TearDown() override { setToolRunner(nullptr); }
  RecordingRunner runner;
};

TEST_F(ConfigureTunTest, ValidationOrderAndArgumentVectors) {
  struct Case {
    std::string params;
    std::string error;               // empty for ok true
    std::vector<std::string> lines;  // the ip runs expected
  };
  const std::string required = "configureTun: iface and cidr are required";
  const std::string badName = "configureTun: invalid interface name";
  const std::string badCidr = "configureTun: cidr must be an address/prefix like 10.8.0.2/24";
  const std::vector<std::string> ok1400 = {"ip addr add 10.8.0.2/24 dev tun0",
                                           "ip link set tun0 mtu 1400 up"};
  const std::vector<Case> cases = {
      {"", required, {}},
      {"{}", required, {}},
      {R"({"iface":"tun0"})", required, {}},
      {R"({"iface":"tun0","cidr":""})", required, {}},
      {R"({"iface":"tun0","cidr":24})", required, {}},
      {R"({"cidr":"10.8.0.2/24"})", required, {}},
      {R"({"iface":["tun0"],"cidr":"10.8.0.2/24"})", required, {}},
      // Emptiness is judged before either value's form.
      {R"({"iface":"bad name!","cidr":""})", required, {}},
      {R"({"iface":"0tun","cidr":"10.8.0.2/24"})", badName, {}},
      {R"({"iface":"abcdefghijklmnopq","cidr":"10.8.0.2/24"})", badName, {}},
      {R"({"iface":"0tun","cidr":"nonsense"})", badName, {}},
      {R"({"iface":"tun0","cidr":"10.8.0.2"})", badCidr, {}},
      {R"({"iface":"tun0","cidr":"10.8.0.2/33"})", badCidr, {}},
      {R"({"iface":"tun0","cidr":"fe80::1%eth0/64"})", badCidr, {}},
      // The MTU: absent, zero, negative or not a number becomes 1400.
      {R"({"iface":"tun0","cidr":"10.8.0.2/24"})", "", ok1400},
      {R"({"iface":"tun0","cidr":"10.8.0.2/24","mtu":0})", "", ok1400},
      {R"({"iface":"tun0","cidr":"10.8.0.2/24","mtu":-5})", "", ok1400},
      {R"({"iface":"tun0","cidr":"10.8.0.2/24","mtu":"1500"})", "", ok1400},
      {R"({"iface":"tun0","cidr":"10.8.0.2/24","mtu":null})", "", ok1400},
      // A positive MTU goes through unchanged, with no bounds of its own.
      {R"({"iface":"tun0","cidr":"10.8.0.2/24","mtu":1500})",
       "",
       {"ip addr add 10.8.0.2/24 dev tun0", "ip link set tun0 mtu 1500 up"}},
      {R"({"iface":"tun0","cidr":"10.8.0.2/24","mtu":1500.9})",
       "",
       {"ip addr add 10.8.0.2/24 dev tun0", "ip link set tun0 mtu 1500 up"}},
      {R"({"iface":"tun0","cidr":"10.8.0.2/24","mtu":70000})",
       "",
       {"ip addr add 10.8.0.2/24 dev tun0", "ip link set tun0 mtu 70000 up"}},
      {R"({"iface":"tun0","cidr":"10.8.0.2/24","mtu":1})",
       "",
       {"ip addr add 10.8.0.2/24 dev tun0", "ip link set tun0 mtu 1 up"}},
      // The cidr is passed exactly as given.
      {R"({"iface":"wg.x-1_a","cidr":"fd00::2/64","mtu":1280})",
       "",
       {"ip addr add fd00::2/64 dev wg.x-1_a", "ip link set wg.x-1_a mtu 1280 up"}},
  };
  for (const Case& c : cases) {
    runner.lines.clear();
    Response r = handleConfigureTun(request(c.params));
    EXPECT_EQ(r.ok, c.error.empty()) << c.params;
    EXPECT_EQ(r.error, c.error) << c.params;
    EXPECT_TRUE(r.data.empty()) << c.params;
    EXPECT_EQ(runner.lines, c.lines) << c.params;
  }
}

TEST_F(ConfigureTunTest, ToolFailuresStandAloneWithoutPrefix) {
  runner.output = "RTNETLINK answers: File exists\n";
  runner.failAt = 1;
  Response r = handleConfigureTun(request(R"({"iface":"tun0","cidr":"10.8.0.2/24"})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "ip addr add 10.8.0.2/24 dev tun0: ip addr add 10.8.0.2/24 dev tun0: exit status 2 "
            "\u2014 RTNETLINK answers: File exists");
  EXPECT_EQ(runner.lines, std::vector<std::string>{"ip addr add 10.8.0.2/24 dev tun0"})
      << "the link must not be touched after a failed address";

  runner.lines.clear();
  runner.output = "Error: mtu greater than device maximum.\n";
  runner.failAt = 2;
  r = handleConfigureTun(request(R"({"iface":"tun0","cidr":"10.8.0.2/24","mtu":70000})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "ip link set tun0 up: ip link set tun0 mtu 70000 up: exit status 2 \u2014 "
            "Error: mtu greater than device maximum.");
  EXPECT_EQ(runner.lines.size(), 2u);
}

}  // namespace
}  // namespace kivane
