/*
 * Builds a throwaway sandbox for a daemon under test and gives tests ways to drive it. The Sandbox
 * constructor does the setup. It makes a temporary root holding a copy of /etc whose passwd and
 * group files are rewritten with fixed test users. It spawns the sandbox helper with a
 * SOCK_SEQPACKET control socket on descriptor 3 and waits for "ready". Commands such as "start"
 * and "signal N" go over that socket. readControl reads every reply and every "exited N" or "fail
 * ..." notice, with mu_ held, and records the daemon's exit status. enterAndFork runs commands
 * inside the sandbox's namespaces. Client talks newline-framed JSON to the daemon's socket,
 * connected under credentials that only the calling thread takes on. Teardown stops the daemon,
 * scans its log for sanitizer reports, closes the control socket and deletes the root in the
 * background.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace kivane::test {

namespace {

using Clock = std::chrono::steady_clock;

// Search path used inside the sandbox: candidates() splits it into execve targets, and
// enterAndFork also passes it to commands as PATH.
constexpr const char* hostPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

int remainingMs(Clock::time_point deadline) {
  // Clamps the time left at zero, so poll gets 0 and returns at once; a negative value would make
  // poll wait forever.
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

int encodeStatus(int status) {
  // Follows the shell convention: the exit code, or 128 plus the signal number, so SIGKILL (9)
  // gives 137; -1 stands for any other state.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // fchmod below sets the mode exactly, because open applies the umask to it and leaves the mode
  // of an existing file unchanged.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // Interrupted writes are retried, and partial writes continue from the offset already written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  fchmod(fd, mode);
  close(fd);
}

// Waits for a child of this process, at most until the deadline.
std::optional<int> waitChild(pid_t pid, Clock::time_point deadline) {
  // Polls with WNOHANG every 2 ms and returns the encoded status. It gives nullopt at the deadline
  // or on a waitpid error other than EINTR. On timeout the child is left unreaped, so callers
  // follow up with killAndReap.
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return encodeStatus(status);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

void killAndReap(pid_t pid) {
  // SIGKILL cannot be caught; the blocking wait, retried across EINTR, then reaps the child so no
  // zombie remains.
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs a host program (cp) with posix_spawn and waits for it.
int runHost(const std::vector<std::string>& argv) {
  // posix_spawnp searches this process's PATH. The result is -1 when spawning or waiting fails,
  // else the encoded status.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return encodeStatus(status);
}

// Drops entries of a passwd or group file that would collide with the
// sandbox's users and groups, then appends those.
std::string replaceEntries(const std::string& text, const std::set<std::string>& names,
                           const std::set<std::string>& ids, const std::string& extra) {
  // Each line is split on ':'. Field 0 is the name and field 2 the numeric id, so "bob:x:1000:..."
  // is dropped by name and "x:x:4001:..." by id. Kept lines get a newline back, and extra goes
  // after them.
  std::istringstream in(text);
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ls(line);
    std::string f;
    while (std::getline(ls, f, ':')) fields.push_back(f);
    // A name match alone drops the line, whatever its id.
    if (!fields.empty() && names.count(fields[0])) continue;
    // Lines with fewer than three fields cannot match by id and are kept.
    if (fields.size() > 2 && ids.count(fields[2])) continue;
    out += line + "\n";
  }
  return out + extra;
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  // The pointers point into v's strings, so v must outlive the result and stay unchanged; the
  // trailing null ends the list for exec.
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The places where execve is tried for argv[0] inside the sandbox.
std::vector<std::string> candidates(const std::string& name) {
  // A name containing a slash is tried as given. Otherwise there is one path per hostPath
  // directory, in order, and enterAndFork tries them in turn.
  if (name.find('/') != std::string::npos) return {name};
  std::vector<std::string> out;
  std::stringstream dirs(hostPath);
  std::string dir;
  while (std::getline(dirs, dir, ':')) out.push_back(dir + "/" + name);
  return out;
}

// Removals of sandbox roots still running; waited for when the program ends.
class Removals {
 public:
  // Blocks until every spawned rm has ended. Because removeInBackground holds the only instance as
  // a function-local static, this runs at program exit.
  ~Removals() {
    std::lock_guard lock(mu_);
    for (pid_t pid : pids_) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  void start(const std::string& dir) {
    // --one-file-system keeps rm from descending into anything mounted below the root.
    std::vector<std::string> argv = {"rm", "-rf", "--one-file-system", "--", dir};
    std::vector<char*> args = cStrings(argv);
    pid_t pid;
    // If rm cannot be spawned, the directory is removed synchronously instead and no pid is
    // recorded.
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, args.data(), environ) != 0) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return;
    }
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
  }

 private:
  std::mutex mu_;
  std::vector<pid_t> pids_;
};

void removeInBackground(const std::string& dir) {
  // Constructed on first use and destroyed at exit, which is when the pending removals are
  // awaited.
  static Removals removals;
  removals.start(dir);
}

}  // namespace

Credentials member() {
  // Credentials are {uid, primary gid, supplementary groups}, as as() shows.
  return {kAliceUid, kGroupGid, {kGroupGid}};
}
Credentials rootOutsideGroup() {
  return {0, 0, {}};
}
Credentials listedUser() {
  return {kAliceUid, kAliceUid, {kGroupGid}};
}
Credentials as(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  return {uid, gid, std::move(groups)};
}

// ---- Client ---------------------------------------------------------------------

Client::Client(Client&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) {
  // The source is left with fd -1, so its destructor closes nothing.
  other.fd_ = -1;
}

Client& Client::operator=(Client&& other) noexcept {
  // The self-check stops close() from shutting the descriptor about to be taken over.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    buf_ = std::move(other.buf_);
    other.fd_ = -1;
  }
  return *this;
}

Client::~Client() {
  close();
}

bool Client::send(std::string_view bytes) {
  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE,
  // and errno is left for the caller to report.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> Client::readLine(std::chrono::milliseconds timeout) {
  // A complete line already buffered is returned without touching the socket, so several lines
  // from one recv are handed out one by one. Timeout, error or EOF yield nullopt and keep any
  // partial line in buf_.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (fd_ < 0) return std::nullopt;
    struct pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

nlohmann::json Client::call(std::string_view method, const nlohmann::json& params) {
  // One request is sent, then the next line is taken as its reply. Replies must therefore come in
  // request order, and a failure yields a null json after a non-fatal test failure.
  nlohmann::json req = {{"method", method}};
  if (!params.is_null()) req["params"] = params;
  // The replace handler substitutes invalid UTF-8 instead of throwing.
  if (!send(req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
    ADD_FAILURE() << "sending " << method << " failed: " << std::strerror(errno);
    return nullptr;
  }
  std::optional<std::string> line = readLine();
  if (!line) {
    ADD_FAILURE() << "no reply to " << method;
    return nullptr;
  }
  // With exceptions off, malformed input gives a discarded value rather than throwing.
  nlohmann::json reply = nlohmann::json::parse(*line, nullptr, false);
  if (reply.is_discarded()) {
    ADD_FAILURE() << "reply to " << method << " is not JSON: " << *line;
    return nullptr;
  }
  return reply;
}

bool Client::closedByPeer(std::chrono::milliseconds timeout, std::string* rest) {
  // Buffered bytes go to rest first. Then reading continues until EOF or ECONNRESET (true) or
  // until a timeout or other error (false). Anything received meanwhile is appended to rest.
  auto deadline = Clock::now() + timeout;
  if (rest) *rest = buf_;
  buf_.clear();
  if (fd_ < 0) return false;
  for (;;) {
    struct pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    if (rest) rest->append(chunk, static_cast<size_t>(n));
  }
}

void Client::shutdownWrite() {
  // A half-close: the peer sees EOF while this end can still read replies.
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void Client::close() {
  // Can be called repeatedly; later calls find fd_ at -1.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

// ---- Sandbox --------------------------------------------------------------------

Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)) {
  // mkdtemp creates the directory with mode 0700, hence the chmod below.
  char tmpl[] = "/tmp/kivane-test-XXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  root_ = tmpl;
  // Unprivileged clients must reach the socket through these directories.
  chmod(root_.c_str(), 0755);

  // cp -a keeps the copied files' owners and modes.
  if (runHost({"cp", "-a", "/etc", etcDir()}) != 0) {
    ADD_FAILURE() << "copying /etc into " << etcDir() << " failed";
    return;
  }
  // The four test users get uids 4001 to 4004. bob's primary gid, 4242, is the kivane group, and
  // dave-x appears only as a group member with no passwd entry. Any host entry sharing one of
  // these names or ids is dropped first; 4099 is also cleared.
  const std::set<std::string> names = {"kivane", "alice", "bob", "carol", "dave", "dave-x"};
  writeFile(etcDir() + "/passwd",
            replaceEntries(readFile("/etc/passwd"), names, {"4001", "4002", "4003", "4004", "4099"},
                           "alice:x:4001:4001:Alice:/home/alice:/bin/sh\n"
                           "bob:x:4002:4242:Bob:/home/bob:/bin/sh\n"
                           "carol:x:4003:4003:Carol:/home/carol:/bin/sh\n"
                           "dave:x:4004:4004:Dave:/home/dave:/bin/sh\n"));
  // The kivane group, listing alice and dave-x, exists only with withGroup, which lets tests run
  // without it.
  writeFile(etcDir() + "/group",
            replaceEntries(readFile("/etc/group"), names, {"4001", "4003", "4004", "4242"},
                           std::string("alice:x:4001:\ncarol:x:4003:\ndave:x:4004:\n") +
                               (options_.withGroup ? "kivane:x:4242:alice,dave-x\n" : "")));

  mkdir((root_ + "/run").c_str(), 0755);
  if (options_.withRunDir) mkdir(runDir().c_str(), 0755);
  mkdir(binDir().c_str(), 0755);
  // Created empty so log() and the offset taken in startDaemon always find a file.
  writeFile(root_ + "/kivaned.log", "");

  std::vector<std::string> argv = {
      KIVANE_SANDBOX_PATH,
      "--root",
      root_,
      "--daemon",
      options_.daemonPath.empty() ? std::string(KIVANE_DAEMON_PATH) : options_.daemonPath,
      "--log",
      root_ + "/kivaned.log"};
  char mask[16];
  // Three octal digits, so a umask of 022 gives "022" and 0 gives "000".
  std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(options_.umask));
  argv.insert(argv.end(), {"--umask", mask});
  // Unless rawPath is set, binDir comes first, so tools written with writeTool shadow host
  // programs of the same name.
  argv.insert(argv.end(), {"--env", "PATH=" + (options_.rawPath ? options_.path
                                                                : binDir() + ":" + options_.path)});
  for (const std::string& e : options_.env) argv.insert(argv.end(), {"--env", e});

  int sp[2];
  // SEQPACKET keeps message boundaries, so each recvmsg returns exactly one control message.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return;
  }
  // Keep the child's end away from descriptor 3, where it is placed.
  int child = fcntl(sp[1], F_DUPFD_CLOEXEC, 10);
  ::close(sp[1]);
  // SO_PASSCRED attaches the sender's ucred to each received message. readControl uses it to learn
  // the pids of init and the daemon.
  ctlFd_ = sp[0];
  int on = 1;
  setsockopt(ctlFd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves descriptor 3 without close-on-exec, so it survives the exec while the
  // close-on-exec originals do not.
  posix_spawn_file_actions_adddup2(&fa, child, 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args = cStrings(argv);
  // The helper starts with an empty environment; it gets variables only through --env.
  char* noEnv[] = {nullptr};
  int err = posix_spawn(&sandboxPid_, args[0], &fa, nullptr, args.data(), noEnv);
  posix_spawn_file_actions_destroy(&fa);
  ::close(child);
  if (err != 0) {
    sandboxPid_ = -1;
    ADD_FAILURE() << "spawn " << KIVANE_SANDBOX_PATH << ": " << std::strerror(err);
    return;
  }

  {
    std::lock_guard lock(mu_);
    // The first message must be "ready", and its credentials carry init's pid as this process sees
    // it.
    pid_t pid = -1;
    std::optional<std::string> msg = awaitReply(&pid);
    if (!msg || *msg != "ready") {
      ADD_FAILURE() << "sandbox did not come up: " << msg.value_or("(timeout)");
      return;
    }
    initPid_ = pid;
    // The pidfd lets teardown kill init by this exact process rather than by a pid; it is -1 if
    // the call fails.
    initPidFd_ = static_cast<int>(syscall(SYS_pidfd_open, initPid_, 0));
  }

  if (options_.startDaemon) {
    startDaemon();
    if (!waitReady()) ADD_FAILURE() << "daemon did not become ready; its log:\n" << log();
  }
}

Sandbox::~Sandbox() {
  // teardown resets each descriptor and pid it releases to -1.
  teardown();
}

void Sandbox::teardown() {
  // The daemon gets SIGTERM and 10 s to exit, then SIGKILL and 5 s, before its log is scanned.
  if (ctlFd_ >= 0) {
    if (daemonRunning()) {
      signalDaemon(SIGTERM);
      if (!waitExit(10s)) {
        signalDaemon(SIGKILL);
        waitExit(5s);
      }
    }
    // The daemon's sanitizer reports go to its standard error, the log: any
    // there fails the test that ran it.
    const std::string text = log();
    // Only the first marker found is reported, together with the whole log.
    for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                             "ERROR: LeakSanitizer", ": runtime error: "}) {
      if (text.find(mark) != std::string::npos) {
        ADD_FAILURE() << "the daemon reported \"" << mark << "\"; its log:\n" << text;
        break;
      }
    }
    std::lock_guard lock(mu_);
    // Init leaves when its control socket closes, and the kernel ends every
    // process of the namespace with it.
    ::close(ctlFd_);
    ctlFd_ = -1;
  }
  if (sandboxPid_ > 0) {
    // Closing the control socket should make the helper exit; if it does not within 10 s, init and
    // the helper are killed and the helper reaped.
    if (!waitChild(sandboxPid_, Clock::now() + 10s)) {
      ADD_FAILURE() << "sandbox init did not end; killing it";
      if (initPidFd_ >= 0) syscall(SYS_pidfd_send_signal, initPidFd_, SIGKILL, nullptr, 0);
      killAndReap(sandboxPid_);
    }
    sandboxPid_ = -1;
  }
  if (initPidFd_ >= 0) ::close(initPidFd_);
  initPidFd_ = -1;
  if (root_.empty()) return;
  // Mounts live only in the sandbox's mount namespace; never delete through one.
  std::string mounts = readFile("/proc/self/mountinfo");
  if (mounts.find(" " + root_ + "/") != std::string::npos ||
      mounts.find(" " + root_ + " ") != std::string::npos) {
    ADD_FAILURE() << "a mount under " << root_ << " is visible on the host; leaving it in place";
    return;
  }
  // Deleting the copy of /etc waits on the disk for up to a second here, so it
  // runs beside the next test; the program waits for every removal at exit.
  removeInBackground(root_);
}

std::optional<std::string> Sandbox::readControl(int timeoutMs, pid_t* credPid) {
  // Callers hold mu_. An empty string means the socket is closed or init has gone, nullopt means
  // the timeout passed with no message, and anything else is the message text.
  if (ctlFd_ < 0) return std::string();
  for (;;) {
    struct pollfd p = {ctlFd_, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return std::nullopt;
    char buf[512];
    struct iovec iov = {buf, sizeof buf};
    // Aligned for cmsghdr and sized for exactly one ucred.
    alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    ssize_t n = recvmsg(ctlFd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();  // init has gone
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      // credPid is written only when a caller asks for it and credentials are attached.
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && credPid) {
        struct ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        *credPid = cred.pid;
      }
    }
    std::string text(buf, static_cast<size_t>(n));
    // Side effects happen whoever reads the message. "exited 137" stores 137 in exitStatus_, and
    // "fail ..." becomes a test failure.
    if (text.rfind("exited ", 0) == 0) exitStatus_ = std::stoi(text.substr(7));
    if (text.rfind("fail ", 0) == 0) ADD_FAILURE() << "sandbox: " << text.substr(5);
    return text;
  }
}

std::optional<std::string> Sandbox::awaitReply(pid_t* credPid) {
  // One 10 s deadline covers all the messages read. "exited" notices can arrive at any time and
  // are skipped, but readControl has already recorded them; the first other message is the reply.
  auto deadline = Clock::now() + 10s;
  for (;;) {
    std::optional<std::string> msg = readControl(remainingMs(deadline), credPid);
    if (!msg) return std::nullopt;
    if (msg->rfind("exited ", 0) != 0) return msg;
  }
}

bool Sandbox::sendControl(const std::string& text) {
  // One datagram per message; false when the socket is closed or the send is short.
  return ctlFd_ >= 0 && ::send(ctlFd_, text.data(), text.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(text.size());
}

void Sandbox::writeTool(const std::string& name, const std::string& script) {
  // Mode 0755 makes the script executable; binDir is on the sandbox's PATH.
  writeFile(binDir() + "/" + name, script, 0755);
}

void Sandbox::startDaemon() {
  std::lock_guard lock(mu_);
  // The log's current length marks where this run's output starts, for logSinceStart.
  logOffset_ = readFile(root_ + "/kivaned.log").size();
  if (!sendControl("start")) {
    ADD_FAILURE() << "sandbox control socket is gone";
    return;
  }
  pid_t pid = -1;
  std::optional<std::string> reply = awaitReply(&pid);
  if (!reply || *reply != "started") {
    ADD_FAILURE() << "starting the daemon: " << reply.value_or("(timeout)");
    return;
  }
  // The daemon's pid comes from the credentials on the "started" reply. Resetting exitStatus_
  // keeps an earlier run's exit from counting against this one.
  daemonPid_ = pid;
  exitStatus_.reset();
}

bool Sandbox::waitReady(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Drains pending messages without blocking, so an early "exited" is seen. With ctlFd_ below
      // 0, readControl returns "" forever, so the check ends the loop.
      while (readControl(0)) {
        if (ctlFd_ < 0) break;
      }
      if (exitStatus_ || daemonPid_ <= 0) return false;
    }
    // Logged once the socket listens and SIGTERM and SIGINT are taken over.
    if (logSinceStart().find("listening on ") != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    // Readiness is polled from the log every 2 ms until the deadline.
    std::this_thread::sleep_for(2ms);
  }
}

void Sandbox::signalDaemon(int sig) {
  std::lock_guard lock(mu_);
  // init's acknowledgment is awaited but its text is not checked.
  if (!sendControl("signal " + std::to_string(sig))) {
    ADD_FAILURE() << "sandbox control socket is gone";
    return;
  }
  awaitReply();
}

std::optional<int> Sandbox::waitExit(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  auto deadline = Clock::now() + timeout;
  // Reads until an exit is recorded, init goes away or the timeout passes. The result is nullopt
  // if the daemon never started or has not exited.
  while (!exitStatus_ && daemonPid_ > 0) {
    std::optional<std::string> msg = readControl(remainingMs(deadline));
    if (!msg || msg->empty()) break;
  }
  return exitStatus_;
}

bool Sandbox::daemonRunning() {
  std::lock_guard lock(mu_);
  for (;;) {
    // Drains pending messages without waiting, so an exit already reported is taken into account.
    std::optional<std::string> msg = readControl(0);
    if (!msg || msg->empty()) break;
  }
  return daemonPid_ > 0 && !exitStatus_;
}

std::string Sandbox::log() const {
  // Rereads the whole file on every call.
  return readFile(root_ + "/kivaned.log");
}

std::string Sandbox::logSinceStart() const {
  size_t offset;
  {
    std::lock_guard lock(mu_);
    // Only the offset is read under the lock; the file is read without it.
    offset = logOffset_;
  }
  std::string all = log();
  // A log shorter than the offset, for example after truncation, gives an empty string.
  return offset < all.size() ? all.substr(offset) : std::string();
}

bool Sandbox::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Searches the whole log, so matches from earlier daemon runs count too.
    if (log().find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Forks a process that joins the sandbox's namespaces and forks once more, so
// that the command runs inside the PID namespace too.
pid_t Sandbox::enterAndFork(const std::vector<std::string>& argv, int outFd, int reportFd,
                            bool wait) const {
  // setns on a PID namespace affects only later children, hence two forks. The first child joins
  // the namespaces, and the inner fork is the one that lives in the PID namespace. All strings and
  // arrays are built before fork, so the children only use them. The result is -1 if a namespace
  // cannot be opened, argv is empty or fork fails.
  std::string proc = "/proc/" + std::to_string(initPid_) + "/ns/";
  int pidNs = open((proc + "pid").c_str(), O_RDONLY | O_CLOEXEC);
  int netNs = open((proc + "net").c_str(), O_RDONLY | O_CLOEXEC);
  int mntNs = open((proc + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::string> paths = argv.empty() ? std::vector<std::string>{} : candidates(argv[0]);
  std::vector<char*> args = cStrings(argv);
  std::vector<std::string> env = {std::string("PATH=") + hostPath, "HOME=/root", "LC_ALL=C"};
  std::vector<char*> envp = cStrings(env);
  pid_t pid = -1;
  if (pidNs >= 0 && netNs >= 0 && mntNs >= 0 && !argv.empty()) pid = fork();
  if (pid == 0) {
    if (setns(pidNs, CLONE_NEWPID) != 0 || setns(netNs, CLONE_NEWNET) != 0 ||
        setns(mntNs, CLONE_NEWNS) != 0 || chdir("/") != 0)
      _exit(125);
    pid_t inner = fork();
    if (inner < 0) _exit(125);
    if (inner == 0) {
      // With wait set, the command gets SIGKILL when the intermediate process dies, so killing
      // that process on timeout also ends the command.
      if (wait) prctl(PR_SET_PDEATHSIG, SIGKILL);
      int nullFd = open("/dev/null", O_RDONLY);
      if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(outFd, 1) < 0 || dup2(outFd, 2) < 0) _exit(126);
      // Closes every descriptor from 3 up, including the namespace descriptors and the original
      // outFd, once stdin, stdout and stderr are set.
      syscall(SYS_close_range, 3U, ~0U, 0U);
      sigset_t none;
      sigemptyset(&none);
      // Clears any signal mask inherited from the harness, so the command gets signals normally.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // execve returns only on failure, so the next candidate is tried.
      for (const std::string& p : paths) execve(p.c_str(), args.data(), envp.data());
      _exit(127);
    }
    // Reports the inner pid as this process sees it; (void)! discards write's result explicitly.
    if (reportFd >= 0) (void)!write(reportFd, &inner, sizeof inner);
    // Without wait, the intermediate exits at once, orphaning the command inside the namespace.
    if (!wait) _exit(0);
    int status;
    while (waitpid(inner, &status, 0) < 0) {
      if (errno != EINTR) _exit(125);
    }
    // Passes the command's encoded status on, so the caller's waitpid sees 137 for a command
    // killed by SIGKILL.
    _exit(encodeStatus(status));
  }
  if (pidNs >= 0) ::close(pidNs);
  if (netNs >= 0) ::close(netNs);
  if (mntNs >= 0) ::close(mntNs);
  return pid;
}

CommandResult Sandbox::run(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout) const {
  CommandResult result;
  int out[2];
  // stdout and stderr share one pipe, so output holds both, interleaved as written.
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  pid_t pid = enterAndFork(argv, out[1], -1, true);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    ADD_FAILURE() << "cannot enter the sandbox to run " << (argv.empty() ? "" : argv[0]);
    return result;
  }
  auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    struct pollfd p = {out[0], POLLIN, 0};
    int r = poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    // The timeout covers reading until EOF, which comes once every writer, including the command,
    // has closed the pipe.
    if (r == 0) {
      timedOut = true;
      break;
    }
    char chunk[65536];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (timedOut) {
    ADD_FAILURE() << argv[0] << " did not finish in time inside the sandbox";
    // Killing the intermediate also takes the command down through its parent-death signal.
    killAndReap(pid);
    result.status = 128 + SIGKILL;
    return result;
  }
  // After EOF the process gets a further full timeout to exit before it is killed.
  std::optional<int> status = waitChild(pid, Clock::now() + timeout);
  if (!status) {
    killAndReap(pid);
    status = 128 + SIGKILL;
  }
  result.status = *status;
  return result;
}

nlohmann::json Sandbox::runJson(const std::vector<std::string>& argv) const {
  // Uses run's default timeout. The command is joined with spaces only for the failure messages,
  // and null json is returned on a nonzero exit or output that is not JSON.
  CommandResult r = run(argv);
  std::string cmd;
  for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  if (r.status != 0) {
    ADD_FAILURE() << cmd << " exited with " << r.status << ": " << r.output;
    return nullptr;
  }
  nlohmann::json j = nlohmann::json::parse(r.output, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << cmd << " printed no JSON: " << r.output;
    return nullptr;
  }
  return j;
}

pid_t Sandbox::spawnInside(const std::vector<std::string>& argv) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return -1;
  }
  int outFd =
      open((root_ + "/spawned.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = enterAndFork(argv, outFd, report[1], false);
  ::close(report[1]);
  if (outFd >= 0) ::close(outFd);
  pid_t inner = -1;
  if (pid > 0) {
    struct pollfd p = {report[0], POLLIN, 0};
    // No report within 10 s, or a short read, leaves inner at -1 and fails.
    if (poll(&p, 1, 10000) == 1 && read(report[0], &inner, sizeof inner) != sizeof inner)
      inner = -1;
    // The intermediate exits right after reporting; this reaps it.
    waitChild(pid, Clock::now() + 10s);
  }
  ::close(report[0]);
  if (inner <= 0) {
    ADD_FAILURE() << "cannot start " << (argv.empty() ? "" : argv[0]) << " inside the sandbox";
    return -1;
  }
  // Reparented to the sandbox's init, which reaps it; it dies with the sandbox.
  spawned_.push_back(inner);
  return inner;
}

Client Sandbox::connect(const Credentials& creds) const {
  // Same as the overload below, but a failure is also reported to the test.
  int error = 0;
  Client c = connect(creds, &error);
  if (!c.valid()) ADD_FAILURE() << "connect to " << socketPath() << ": " << std::strerror(error);
  return c;
}

// Connects with the given credentials. Linux keeps credentials per thread, and
// the raw system calls (unlike glibc's wrappers, which change every thread of
// the process) change only the calling one: it takes on the credentials,
// connects, so that the kernel records them for SO_PEERCRED, and takes its own
// back. The saved set-user-ID stays 0 throughout, which keeps the right to
// return. Other threads, and a fork, are never involved.
Client Sandbox::connect(const Credentials& creds, int* error) const {
  *error = 0;
  // Worked example of the size check: Linux's sun_path holds 108 bytes including the terminating
  // NUL, so a 108-character path is rejected.
  const std::string path = socketPath();
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *error = ENAMETOOLONG;
    return Client();
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  // Room for the largest possible group list; the call returns how many entries it filled.
  std::vector<gid_t> ownGroups(NGROUPS_MAX);
  long ownCount = syscall(SYS_getgroups, ownGroups.size(), ownGroups.data());
  if (syscall(SYS_getresuid, &ruid, &euid, &suid) != 0 ||
      syscall(SYS_getresgid, &rgid, &egid, &sgid) != 0 || ownCount < 0) {
    *error = errno;
    return Client();
  }
  int result = 0;
  int fd = -1;
  // Groups and gid change while the uid is still privileged; changing the uid first would lose the
  // right to change them. Keeping sgid and suid saved preserves the way back.
  if (syscall(SYS_setgroups, creds.groups.size(), creds.groups.data()) != 0 ||
      syscall(SYS_setresgid, creds.gid, creds.gid, sgid) != 0 ||
      syscall(SYS_setresuid, creds.uid, creds.uid, suid) != 0) {
    result = errno;
  } else {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
      result = errno;
  }
  // Restores in reverse: the uid first, which brings back the privilege needed to restore the gid
  // and groups. Going on with the wrong credentials would affect later tests, hence the abort.
  if (syscall(SYS_setresuid, ruid, euid, suid) != 0 ||
      syscall(SYS_setresgid, rgid, egid, sgid) != 0 ||
      syscall(SYS_setgroups, ownCount, ownGroups.data()) != 0) {
    std::fprintf(stderr, "harness: cannot take back this thread's credentials: %s\n",
                 std::strerror(errno));
    std::abort();
  }
  // A change of the effective uid clears the process's dumpable flag.
  prctl(PR_SET_DUMPABLE, 1);
  // The connect result is acted on only after the thread's own credentials are back.
  if (result != 0) {
    if (fd >= 0) ::close(fd);
    *error = result;
    return Client();
  }
  return Client(fd);
}

}  // namespace kivane::test
