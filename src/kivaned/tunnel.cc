#include "kivaned/tunnel.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/spawn.h"
#include "kivaned/route.h"
#include "kivaned/tun.h"
#include "kivaned/validate.h"

namespace kivane {
namespace {

// Direct system calls: glibc 2.36 declares its pidfd wrappers without C
// linkage for C++.
int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

// Raised once, when the engine has ended and been waited for.
class DoneEvent {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  // True when the event came before the time ran out.
  bool waitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return raised_; });
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

// One started engine. Signals go through the pidfd, which names this very
// process: once it has been waited for, a signal fails with ESRCH instead of
// reaching whatever process has been given the same pid since.
struct Engine {
  Engine(pid_t p, int fd) : pid(p), pidfd(fd) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { ::close(pidfd); }

  const pid_t pid;
  const int pidfd;
};

std::string& hevBinaryStorage() {
  static std::string path = defaultHevBinary;
  return path;
}

// The tunnel state. Either all four are empty (no tunnel) or all four belong
// to the one running engine. Every read and write happens under tunnelMu,
// the only lock of the supervisor. stopTunnel holds it while it waits for
// the engine's end; the reaper raises the done event before it takes the
// lock, so that wait never waits for the reaper.
std::mutex tunnelMu;
std::shared_ptr<Engine> tunnelCmd;
int tunnelFile = -1;  // the daemon's descriptor on the TUN device
std::string tunnelIface;
std::shared_ptr<DoneEvent> tunnelDone;

void clearTunnelLocked() {
  ::close(tunnelFile);
  tunnelCmd.reset();
  tunnelFile = -1;
  tunnelIface.clear();
  tunnelDone.reset();
}

// Waits for the engine's end and collects its status; the wait status is
// rebuilt from the waitid record so that it prints like any other.
std::string waitForEngine(const Engine& engine) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(engine.pidfd), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return "waitid: " + errnoText(errno);
  int status = 0;
  switch (info.si_code) {
    case CLD_EXITED:
      status = (info.si_status & 0xff) << 8;
      break;
    case CLD_DUMPED:
      status = (info.si_status & 0x7f) | 0x80;
      break;
    default:  // CLD_KILLED
      status = info.si_status & 0x7f;
      break;
  }
  return describeEngineExit(status);
}

void reap(std::shared_ptr<Engine> engine, std::shared_ptr<DoneEvent> done) {
  std::string result = waitForEngine(*engine);
  done->raise();
  std::lock_guard<std::mutex> lock(tunnelMu);
  // Identity, not pid: a newer engine may carry the same number.
  if (tunnelCmd == engine) {
    logLine("hev exited unexpectedly: " + result);
    clearTunnelLocked();
  }
}

bool signalEngine(const Engine& engine, int sig, int* err) {
  if (pidfdSendSignal(engine.pidfd, sig) == 0) return true;
  *err = errno;
  return false;
}

// With tunnelMu held and an engine registered: SIGTERM, up to hevStopTimeout
// for its end, then SIGKILL and a wait without limit (the kernel ends a
// killed process; only a task stuck in the kernel could hold it longer).
void stopLocked() {
  int err = 0;
  if (!signalEngine(*tunnelCmd, SIGTERM, &err)) {
    logLine("stopTunnel: SIGTERM: " + errnoText(err));
  }
  if (!tunnelDone->waitFor(hevStopTimeout)) {
    logLine("stopTunnel: hev did not exit in " + std::to_string(hevStopTimeout.count()) +
            "s, sending SIGKILL");
    signalEngine(*tunnelCmd, SIGKILL, &err);
    tunnelDone->wait();
  }
  clearTunnelLocked();
}

}  // namespace

void resolveHevBinary() {
  const char* value = std::getenv("KIVANE_HEV_BINARY");
  hevBinaryStorage() = (value != nullptr && *value != '\0') ? value : defaultHevBinary;
}

const std::string& hevBinary() {
  return hevBinaryStorage();
}

std::string describeEngineExit(int waitStatus) {
  std::string text = describeWaitStatus(waitStatus);
  return text.empty() ? "<nil>" : text;
}

Result<> configureInterface(const std::string& name, const std::string& cidr, std::int64_t mtu) {
  if (auto added = runIP({"addr", "add", cidr, "dev", name}); !added) {
    return fail(Error::wrap("ip addr add " + cidr + " dev " + name + ": ", added.error()));
  }
  if (auto raised = runIP({"link", "set", name, "mtu", std::to_string(mtu), "up"}); !raised) {
    return fail(Error::wrap("ip link set " + name + " up: ", raised.error()));
  }
  return {};
}

Response handleStartTunnel(const Request& req, const PeerCredentials& peer) {
  std::string config = req.param("config");
  std::string cidr = req.param("cidr");
  if (config.empty() || cidr.empty())
    return Response::failure("startTunnel: config and cidr are required");
  if (auto valid = validateConfigPath(config, maxConfigBytes); !valid) {
    return Response::failure("startTunnel: config " + config + ": " + valid.error().message());
  }
  if (!validPrefix(cidr)) {
    return Response::failure("startTunnel: cidr must be an address/prefix like 10.8.0.2/24");
  }
  std::string name = req.param("name");
  if (name.empty()) name = defaultTunName;
  if (!validIfaceName(name)) return Response::failure("startTunnel: invalid interface name");
  std::int64_t mtu = req.paramInt("mtu");
  if (mtu <= 0) mtu = defaultTunMtu;

  std::lock_guard<std::mutex> lock(tunnelMu);
  if (tunnelCmd) return Response::failure("startTunnel: a tunnel is already running");

  Result<OpenedTun> tun = openTun(name);
  if (!tun) return Response::failure("startTunnel: " + tun.error().message());
  // From here the device lives as long as this descriptor (and the engine's copy).
  int file = tun->fd;
  if (auto configured = configureInterface(tun->name, cidr, mtu); !configured) {
    ::close(file);
    return Response::failure("startTunnel: " + configured.error().message());
  }

  const std::string& binary = hevBinary();
  SpawnSpec job;
  job.path = binary;
  job.argv = {binary, config, "--tun-fd", "3"};
  job.fds = {-1, STDOUT_FILENO, STDERR_FILENO, file};
  job.newProcessGroup = true;
  // The engine reads a configuration that the client names and the daemon
  // never reads; it runs as the client, not as root.
  job.credentials = SpawnSpec::Credentials{peer.uid, peer.gid};
  Result<Child> child = spawnProcess(job);
  if (!child) {
    ::close(file);
    return Response::failure("startTunnel: exec " + binary + ": " + child.error().message());
  }
  int pidfd = child->pidfd;
  if (pidfd < 0) {
    // Not waited for yet, so the pid still names our child.
    pidfd = pidfdOpen(child->pid);
    if (pidfd < 0) {
      int err = errno;
      ::kill(child->pid, SIGKILL);
      ::waitpid(child->pid, nullptr, 0);
      ::close(file);
      return Response::failure("startTunnel: exec " + binary + ": pidfd_open: " + errnoText(err));
    }
  }

  auto engine = std::make_shared<Engine>(child->pid, pidfd);
  auto done = std::make_shared<DoneEvent>();
  tunnelCmd = engine;
  tunnelFile = file;
  tunnelIface = tun->name;
  tunnelDone = done;
  try {
    std::thread(reap, engine, done).detach();
  } catch (const std::system_error& e) {
    // Without a reaper nobody would notice its end: do not leave it running.
    int err = 0;
    signalEngine(*engine, SIGKILL, &err);
    waitForEngine(*engine);
    clearTunnelLocked();
    return Response::failure(std::string("startTunnel: reaper: ") + e.what());
  }
  return Response::success({{"iface", tun->name}, {"pid", static_cast<std::int64_t>(child->pid)}});
}

Response handleStopTunnel(const Request&) {
  std::lock_guard<std::mutex> lock(tunnelMu);
  if (tunnelCmd) stopLocked();
  return Response::success();
}

Response handleTunnelStatus(const Request&) {
  std::lock_guard<std::mutex> lock(tunnelMu);
  if (!tunnelCmd) return Response::success({{"running", false}});
  return Response::success({{"running", true},
                            {"iface", tunnelIface},
                            {"pid", static_cast<std::int64_t>(tunnelCmd->pid)}});
}

void shutdownTunnel() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(tunnelMu);
    running = tunnelCmd != nullptr;
  }
  if (running) handleStopTunnel(Request{});
}

}  // namespace kivane
