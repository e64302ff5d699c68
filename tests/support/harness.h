// The test harness: the real kivaned binary inside throwaway mount, network
// and PID namespaces, with a private /etc and /run, and clients connecting
// with chosen credentials. The host's /etc, network and processes are never
// touched: everything the daemon changes lives in the sandbox.
//
//   host test process ── connects to <root>/run/kivane/helper.sock ──┐
//   kivane-sandbox (host) ─ pid 1 of new ns (init) ─ kivaned  <──────┘
//   /etc = <root>/etc (copy of the host's, group kivane added), /run = <root>/run
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivane::test {

using namespace std::chrono_literals;

// The sandbox's user database (written to its /etc/passwd and /etc/group).
inline constexpr gid_t kGroupGid = 4242;  // kivane:x:4242:alice,dave-x
inline constexpr uid_t kAliceUid = 4001;  // alice, primary group 4001, listed in kivane
inline constexpr uid_t kBobUid = 4002;    // bob, primary group 4242 (kivane)
inline constexpr uid_t kCarolUid = 4003;  // carol, primary group 4003, no membership
inline constexpr uid_t kDaveUid = 4004;   // dave, listed only as part of "dave-x"
inline constexpr uid_t kGhostUid = 4099;  // no passwd entry

struct Credentials {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // supplementary groups the connecting process carries
};
// A process whose effective gid is the group's: admitted.
Credentials member();
// Root with gid 0 and no membership in the sandbox's files: refused.
Credentials rootOutsideGroup();
// A user listed in the group file, connecting without the group as its gid (it
// carries the group as a supplementary group only so that the socket's mode
// lets it connect).
Credentials listedUser();
Credentials as(uid_t uid, gid_t gid, std::vector<gid_t> groups = {kGroupGid});

struct CommandResult {
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output and error together
};

class Client {
 public:
  Client() = default;
  explicit Client(int fd) : fd_(fd) {}
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  ~Client();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Writes all bytes in one go (looping on partial writes).
  bool send(std::string_view bytes);
  // The next reply line without its line feed; nothing on EOF, error or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
  // Sends {"method":M,"params":P} (params left out when null) and parses one reply line.
  // Fails the test (and returns null) when no line arrives.
  nlohmann::json call(std::string_view method, const nlohmann::json& params = nullptr);
  // True when the daemon closed the connection (EOF or reset) within the timeout,
  // after any reply lines still pending have been discarded into `rest`.
  bool closedByPeer(std::chrono::milliseconds timeout = 10s, std::string* rest = nullptr);
  void shutdownWrite();
  void close();

 private:
  int fd_ = -1;
  std::string buf_;
};

struct SandboxOptions {
  // Extra environment for the daemon ("KEY=VALUE"), beside PATH.
  std::vector<std::string> env;
  // The daemon's PATH. binDir() is always put first unless `rawPath` is set.
  std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  bool rawPath = false;
  // Start the daemon in the constructor and wait for its socket.
  bool startDaemon = true;
  // Group kivane present in the sandbox's /etc/group.
  bool withGroup = true;
  // /run/kivane exists.
  bool withRunDir = true;
  // The daemon's file-creation mask.
  mode_t umask = 022;
  // The program started as the daemon; empty means the kivaned binary.
  std::string daemonPath;
};

class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});
  // Stops the daemon (SIGTERM, then SIGKILL), fails the test if the daemon's log
  // holds a sanitizer report, ends the namespaces, and removes the files (in
  // the background; the program waits for the removals when it exits).
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Host-side paths of the sandbox's directories: read and write them directly.
  std::string root() const { return root_; }
  std::string etcDir() const { return root_ + "/etc"; }         // the daemon's /etc
  std::string runDir() const { return root_ + "/run/kivane"; }  // the daemon's /run/kivane
  std::string binDir() const { return root_ + "/bin"; }         // first on the daemon's PATH
  std::string socketPath() const { return runDir() + "/helper.sock"; }

  // Writes an executable script into binDir() (a stub tool).
  void writeTool(const std::string& name, const std::string& script);

  void startDaemon();
  // Waits until the socket accepts connections; false when the daemon exited first.
  bool waitReady(std::chrono::milliseconds timeout = 10s);
  // Sends a signal to the daemon.
  void signalDaemon(int sig);
  // Waits for the daemon to exit; its exit status (or 128 + signal).
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
  bool daemonRunning();
  pid_t daemonPid() const { return daemonPid_; }  // as the host sees it

  std::string log() const;  // everything the daemon wrote to standard error
  // What the daemon wrote since the last startDaemon().
  std::string logSinceStart() const;
  bool waitForLog(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;

  // Runs a command inside the sandbox's namespaces and waits for it.
  CommandResult run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = 30s) const;
  // Runs a command that prints JSON (ip -j, nft -j) and parses its output;
  // fails the test when it exits non-zero.
  nlohmann::json runJson(const std::vector<std::string>& argv) const;
  // Starts a long-running process inside the sandbox; returns its host pid.
  // It dies with the sandbox at the latest.
  pid_t spawnInside(const std::vector<std::string>& argv);

  // Connects from the calling thread, which takes on `creds` for the connect
  // alone; safe from any number of threads at once.
  Client connect(const Credentials& creds = member()) const;
  // As connect(); on failure *error holds connect's errno (0 on success).
  Client connect(const Credentials& creds, int* error) const;

 private:
  // One control message from init, waiting at most timeoutMs (-1: no limit);
  // applies "exited" and returns the message text, or nothing on timeout.
  std::optional<std::string> readControl(int timeoutMs, pid_t* credPid = nullptr);
  // The next reply to a control message ("exited" applied on the way).
  std::optional<std::string> awaitReply(pid_t* credPid = nullptr);
  bool sendControl(const std::string& text);
  // Forks a process that runs argv inside the namespaces (output to outFd; its
  // host pid written to reportFd when >= 0); waits for it when `wait`.
  pid_t enterAndFork(const std::vector<std::string>& argv, int outFd, int reportFd,
                     bool wait) const;
  void teardown();

  // Guards the control socket and the daemon's state below.
  mutable std::mutex mu_;
  int ctlFd_ = -1;
  int initPidFd_ = -1;
  size_t logOffset_ = 0;
  SandboxOptions options_;
  std::string root_;
  pid_t sandboxPid_ = -1;  // kivane-sandbox as the host sees it
  pid_t initPid_ = -1;     // pid 1 of the namespaces, as the host sees it
  pid_t daemonPid_ = -1;
  std::vector<pid_t> spawned_;
  std::optional<int> exitStatus_;
};

}  // namespace kivane::test
