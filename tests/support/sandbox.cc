// kivane-sandbox: the throwaway namespaces that the integration tests run the
// daemon in.
//
//   kivane-sandbox --root R --daemon D --log L --umask 022 [--env K=V]...
//
// with the control socket (SOCK_SEQPACKET) on descriptor 3. It unshares mount,
// network and PID namespaces and forks init (pid 1 of the new PID namespace),
// then waits for init and exits with its status. Init:
//   - makes every mount private, so nothing it mounts reaches the host;
//   - bind-mounts R/etc over /etc and R/run over /run, mounts a fresh /proc and
//     /sys, and brings lo up;
//   - answers the control messages, one per datagram:
//       "start"       start the daemon; reply "started", whose SCM_CREDENTIALS
//                     carry the daemon's pid (the kernel translates it into the
//                     receiver's PID namespace)
//       "signal N"    send signal N to the daemon; reply "signalled" or "nodaemon"
//     and reports "ready" once set up (its credentials carry init's own pid),
//     "exited S" when the daemon ends (S = exit status, or 128 + signal), and
//     "fail TEXT" when set-up fails;
//   - reaps every process reparented to it;
//   - exits when the control socket closes, and with it the kernel kills every
//     process of the namespace.

#include <fcntl.h>
#include <linux/close_range.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int ctlFd = 3;

struct Options {
  std::string root;
  std::string daemon;
  std::string log;
  mode_t umask = 022;
  std::vector<std::string> env;
};

void closeFrom(unsigned first) {
  syscall(SYS_close_range, first, ~0U, 0);
}

bool sendMsg(const std::string& text, pid_t credPid = 0) {
  struct iovec iov = {const_cast<char*>(text.data()), text.size()};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char buf[CMSG_SPACE(sizeof(struct ucred))] = {};
  if (credPid > 0) {
    msg.msg_control = buf;
    msg.msg_controllen = sizeof buf;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
    struct ucred cred = {credPid, getuid(), getgid()};
    std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  }
  while (sendmsg(ctlFd, &msg, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

[[noreturn]] void fail(const std::string& what) {
  std::string text = what + ": " + std::strerror(errno);
  std::fprintf(stderr, "kivane-sandbox: %s\n", text.c_str());
  sendMsg("fail " + text);
  _exit(1);
}

void bindMount(const std::string& from, const char* to) {
  if (mount(from.c_str(), to, nullptr, MS_BIND | MS_REC, nullptr) != 0)
    fail("bind " + from + " on " + to);
}

void setUp(const Options& o) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
  bindMount(o.root + "/etc", "/etc");
  bindMount(o.root + "/run", "/run");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    fail("mount /proc");
  // A /sys that shows this network namespace's devices; not every tool needs it.
  (void)mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);

  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) fail("socket");
  struct ifreq ifr = {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("get lo flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("bring lo up");
  close(s);
}

int encodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

pid_t startDaemon(const Options& o) {
  // Everything the child needs is built before fork.
  std::vector<char*> argv = {const_cast<char*>(o.daemon.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : o.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int logFd = open(o.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (logFd < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    int nullFd = open("/dev/null", O_RDONLY);
    if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(logFd, 1) < 0 || dup2(logFd, 2) < 0) _exit(126);
    closeFrom(3);
    umask(o.umask);
    if (chdir("/") != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    const char msg[] = "kivane-sandbox: exec of the daemon failed\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  close(logFd);
  return pid;
}

[[noreturn]] void runInit(const Options& o) {
  fcntl(ctlFd, F_SETFD, FD_CLOEXEC);
  setUp(o);

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sigFd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigFd < 0) fail("signalfd");

  if (!sendMsg("ready", getpid())) _exit(1);

  pid_t daemonPid = -1;
  for (;;) {
    struct pollfd fds[2] = {{ctlFd, POLLIN, 0}, {sigFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (fds[1].revents & POLLIN) {
      struct signalfd_siginfo si;
      while (read(sigFd, &si, sizeof si) > 0) {
      }
      int status;
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == daemonPid) {
          daemonPid = -1;
          sendMsg("exited " + std::to_string(encodeStatus(status)));
        }
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[256];
      ssize_t n = recv(ctlFd, buf, sizeof buf - 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The harness has gone: leaving ends the namespace and everything in it.
        _exit(0);
      }
      std::string cmd(buf, static_cast<size_t>(n));
      if (cmd == "start") {
        if (daemonPid > 0) {
          sendMsg("error daemon already running");
          continue;
        }
        daemonPid = startDaemon(o);
        if (daemonPid < 0) {
          sendMsg(std::string("error start: ") + std::strerror(errno));
          continue;
        }
        sendMsg("started", daemonPid);
      } else if (cmd.rfind("signal ", 0) == 0) {
        int sig = std::atoi(cmd.c_str() + 7);
        if (daemonPid > 0 && kill(daemonPid, sig) == 0) {
          sendMsg("signalled");
        } else {
          sendMsg("nodaemon");
        }
      } else {
        sendMsg("error unknown command " + cmd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--root") {
      o.root = value;
    } else if (key == "--daemon") {
      o.daemon = value;
    } else if (key == "--log") {
      o.log = value;
    } else if (key == "--umask") {
      o.umask = static_cast<mode_t>(std::strtoul(value.c_str(), nullptr, 8));
    } else if (key == "--env") {
      o.env.push_back(value);
    } else {
      std::fprintf(stderr, "kivane-sandbox: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (o.root.empty() || o.daemon.empty() || o.log.empty() || fcntl(ctlFd, F_GETFD) < 0) {
    std::fprintf(stderr,
                 "usage: kivane-sandbox --root R --daemon D --log L [--umask M] [--env K=V]... "
                 "(control socket on fd 3)\n");
    return 2;
  }
  // Nothing but the control socket and the standard streams goes further.
  closeFrom(ctlFd + 1);

  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) fail("unshare");
  pid_t init = fork();
  if (init < 0) fail("fork");
  if (init == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    runInit(o);
  }
  close(ctlFd);
  int status;
  while (waitpid(init, &status, 0) < 0) {
    if (errno != EINTR) _exit(1);
  }
  // _exit: exit handlers (a leak checker's among them) would have to start
  // processes, and they would land in the namespace that has just ended.
  _exit(encodeStatus(status));
}
