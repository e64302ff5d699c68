#include "base/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/text.h"

extern char** environ;

// glibc's clone under its other exported name. Sanitizer runtimes intercept
// `clone` and treat every clone as a fork, marking the whole (shared) process
// as forked; the child below shares memory and runs no instrumented code, so
// it goes past them, as posix_spawn does inside glibc.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace kivane {
namespace {

std::atomic<ToolRunner*> installedRunner{nullptr};

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Result<Fd> openNull() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys("open", "/dev/null", errno));
  return Fd(fd);
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::wrap("pipe: ", Error::fromErrno(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Moves a descriptor that sits on a standard descriptor number above them, so
// that mapping the child's 0, 1 and 2 in any order cannot overwrite a source
// before it is used (the daemon may run with a standard stream closed).
Result<> aboveStdio(Fd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(Error::wrap("fcntl: ", Error::fromErrno(errno)));
  fd.reset(moved);
  return {};
}

std::vector<char*> argvOf(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<char*> argv;
  argv.reserve(rest.size() + 2);
  argv.push_back(const_cast<char*>(first.c_str()));
  for (const std::string& a : rest) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Error startError(const std::string& path, int errnum) {
  return Error::sys("fork/exec", path, errnum);
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

Result<> statusResult(int status) {
  std::string cause = describeWaitStatus(status);
  if (cause.empty()) return {};
  return fail(Error(std::move(cause)));
}

// Every signal but SIGKILL and SIGSTOP. sigaddset refuses the two that glibc
// keeps for itself (32 and 33), and posix_spawn would then leave them ignored
// in the child, an ignored disposition that survives exec: set their bits
// directly.
sigset_t everySignal() {
  sigset_t set;
  sigemptyset(&set);
  constexpr std::size_t bitsPerWord = 8 * sizeof set.__val[0];
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    auto bit = static_cast<std::size_t>(sig - 1);
    set.__val[bit / bitsPerWord] |= 1UL << (bit % bitsPerWord);
  }
  return set;
}

// posix_spawn attributes and file actions, released together.
class Spawner {
 public:
  Spawner() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    // Default disposition for every signal the child could have inherited
    // as ignored or caught, and an empty mask.
    sigset_t all = everySignal();
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~Spawner() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Maps the child's standard descriptors; each source must be above 2.
  int mapStdio(int in, int out, int err) {
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, in, 0)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, out, 1)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, err, 2)) return rc;
    // Every daemon descriptor is close-on-exec already; this also keeps out
    // whatever a library opened without the flag.
    return posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  // Returns 0 or the error number of a failed start (exec failures included).
  int spawn(pid_t* pid, const std::string& path, const std::vector<char*>& argv) {
    return posix_spawn(pid, path.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Feeds `input` to the child's standard input and collects its output until
// both are done. Both happen in one poll loop, so a tool that never reads its
// input cannot block the run while it writes output, and vice versa.
void exchange(Fd& out, Fd& in, std::string_view input, std::string& output) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t oldMask;
  bool pipeWasPending = false;
  bool sawBrokenPipe = false;
  const bool blockedPipeSignal = in.valid();
  if (blockedPipeSignal) {
    // A tool that exits without reading its input must not raise SIGPIPE in
    // the daemon: block it here and take back the one that the write raised.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
    sigset_t pending;
    sigpending(&pending);
    pipeWasPending = sigismember(&pending, SIGPIPE) == 1;
  }

  std::size_t written = 0;
  char buffer[65536];
  while (out.valid() || in.valid()) {
    pollfd fds[2];
    nfds_t n = 0;
    int outIndex = -1, inIndex = -1;
    if (out.valid()) {
      outIndex = static_cast<int>(n);
      fds[n++] = pollfd{out.get(), POLLIN, 0};
    }
    if (in.valid()) {
      inIndex = static_cast<int>(n);
      fds[n++] = pollfd{in.get(), POLLOUT, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inIndex >= 0 && fds[inIndex].revents != 0) {
      if (written == input.size()) {
        in.reset();
      } else {
        ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
        if (w >= 0) {
          written += static_cast<std::size_t>(w);
          if (written == input.size()) in.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          if (errno == EPIPE) sawBrokenPipe = true;
          in.reset();  // the tool is gone or closed its input: nothing more to say
        }
      }
    }
    if (outIndex >= 0 && fds[outIndex].revents != 0) {
      ssize_t r = ::read(out.get(), buffer, sizeof buffer);
      if (r > 0) {
        output.append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        out.reset();
      }
    }
  }
  in.reset();
  out.reset();

  if (sawBrokenPipe && !pipeWasPending) {
    timespec zero{};
    sigtimedwait(&pipeSignal, nullptr, &zero);
  }
  if (blockedPipeSignal) pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

// The long-lived child is started with clone(CLONE_VM | CLONE_VFORK), the way
// posix_spawn works, because posix_spawn cannot change the child's ids. The
// child shares the daemon's memory until it executes, so it makes raw system
// calls only: no allocation, no locks, no libc wrapper with process-wide
// effects (glibc's setgroups/setresuid would change every thread's ids), and
// no sanitizer bookkeeping.
struct KernelSigaction {
  unsigned long handler;  // 0: SIG_DFL
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};
constexpr KernelSigaction kDefaultAction{0, 0, 0, 0};
constexpr unsigned long kNoSignals = 0;
constexpr unsigned long kAllSignals = ~0UL;
constexpr std::size_t kChildStackBytes = 64 * 1024;

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const int* sources;  // child descriptor i is sources[i]; none is below count unless equal to i
  int count;
  bool newProcessGroup;
  bool dropIds;
  uid_t uid;
  gid_t gid;
  volatile int err;  // written by the child when it fails before or at exec
};

__attribute__((no_sanitize("address", "thread", "undefined"))) int childMain(
    void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &kDefaultAction, nullptr, sizeof kNoSignals);
  }
  if (plan->newProcessGroup && ::syscall(SYS_setpgid, 0, 0) != 0) {
    plan->err = errno;
    return 127;
  }
  for (int i = 0; i < plan->count; ++i) {
    int src = plan->sources[i];
    long rc = src == i ? ::syscall(SYS_fcntl, i, F_SETFD, 0) : ::syscall(SYS_dup3, src, i, 0);
    if (rc < 0) {
      plan->err = errno;
      return 127;
    }
  }
  // Belt and braces: nothing above the mapped range survives the exec.
  ::syscall(SYS_close_range, static_cast<unsigned>(plan->count), ~0U, CLOSE_RANGE_CLOEXEC);
  if (plan->dropIds) {
    gid_t groups[1] = {plan->gid};
    if (::syscall(SYS_setgroups, 1, groups) != 0 ||
        ::syscall(SYS_setresgid, plan->gid, plan->gid, plan->gid) != 0 ||
        ::syscall(SYS_setresuid, plan->uid, plan->uid, plan->uid) != 0) {
      plan->err = errno;
      return 127;
    }
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kNoSignals, nullptr, sizeof kNoSignals);
  ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  plan->err = errno;
  return 127;
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  auto notFound = [&](std::string_view why) {
    return fail(Error("exec: " + quote(name) + ": " + std::string(why)));
  };
  if (name.empty()) return notFound("executable file not found in $PATH");
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  // An empty PATH lists no directory at all; an empty entry in a longer
  // list is the current directory.
  while (!path.empty()) {
    std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = cleanPath(std::string(dir.empty() ? "." : dir) + "/" + name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      if (candidate[0] != '/') {
        return notFound("cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
    if (path.empty()) path = ".";  // a trailing colon: the current directory last
  }
  return notFound("executable file not found in $PATH");
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(status);
}

void setToolRunner(ToolRunner* runner) {
  installedRunner.store(runner);
}

ToolRun runTool(const std::string& name, const std::vector<std::string>& args,
                const std::string* input) {
  if (ToolRunner* runner = installedRunner.load()) return runner->run(name, args, input);

  ToolRun run;
  auto failed = [&](Error e) {
    run.status = fail(std::move(e));
    return std::move(run);
  };
  Result<std::string> path = lookPath(name);
  if (!path) return failed(path.error());

  Result<Pipe> out = makePipe();
  if (!out) return failed(out.error());
  Fd stdinSource;
  Fd stdinWriter;
  if (input != nullptr) {
    Result<Pipe> in = makePipe();
    if (!in) return failed(in.error());
    // Only the daemon's end is non-blocking; the tool's end stays as tools expect.
    if (::fcntl(in->write.get(), F_SETFL, O_NONBLOCK) != 0) {
      return failed(Error::wrap("fcntl: ", Error::fromErrno(errno)));
    }
    stdinSource = std::move(in->read);
    stdinWriter = std::move(in->write);
  } else {
    Result<Fd> null = openNull();
    if (!null) return failed(null.error());
    stdinSource = std::move(*null);
  }
  for (Fd* fd : {&stdinSource, &out->write}) {
    if (Result<> moved = aboveStdio(*fd); !moved) return failed(moved.error());
  }

  Spawner spawner;
  if (int rc = spawner.mapStdio(stdinSource.get(), out->write.get(), out->write.get())) {
    return failed(startError(*path, rc));
  }
  std::vector<char*> argv = argvOf(name, args);
  pid_t pid = -1;
  if (int rc = spawner.spawn(&pid, *path, argv)) return failed(startError(*path, rc));
  // The child holds its own copies now; ours would keep the pipes open.
  stdinSource.reset();
  out->write.reset();

  exchange(out->read, stdinWriter, input ? std::string_view(*input) : std::string_view(),
           run.output);
  int status = waitForExit(pid);
  if (status < 0) return failed(Error::wrap("wait: ", Error::fromErrno(errno)));
  run.status = statusResult(status);
  return run;
}

bool runSilently(const std::string& name, const std::vector<std::string>& args) {
  if (ToolRunner* runner = installedRunner.load()) return runner->runSilently(name, args);
  Result<std::string> path = lookPath(name);
  if (!path) return false;
  Result<Fd> null = openNull();
  if (!null || !aboveStdio(*null)) return false;
  Spawner spawner;
  if (spawner.mapStdio(null->get(), null->get(), null->get()) != 0) return false;
  std::vector<char*> argv = argvOf(name, args);
  pid_t pid = -1;
  if (spawner.spawn(&pid, *path, argv) != 0) return false;
  null->reset();
  int status = waitForExit(pid);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<Child> spawnProcess(const SpawnSpec& job) {
  Result<std::string> path = lookPath(job.path);
  if (!path) return fail(path.error());
  std::vector<char*> argv;
  if (job.argv.empty()) {
    argv = argvOf(*path, {});
  } else {
    for (const std::string& a : job.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
  }

  // Sources that sit inside the target range move above it first, so that
  // no mapping overwrites a descriptor that a later one still reads.
  const int count = static_cast<int>(job.fds.size());
  Fd null;
  std::vector<Fd> moved;
  std::vector<int> sources(job.fds.size());
  for (int i = 0; i < count; ++i) {
    int src = job.fds[static_cast<std::size_t>(i)];
    if (src < 0) {
      if (!null.valid()) {
        Result<Fd> opened = openNull();
        if (!opened) return fail(opened.error());
        null = std::move(*opened);
      }
      src = null.get();
    }
    if (src < count && src != i) {
      int copy = ::fcntl(src, F_DUPFD_CLOEXEC, count);
      if (copy < 0) return fail(startError(*path, errno));
      moved.emplace_back(copy);
      src = copy;
    }
    sources[static_cast<std::size_t>(i)] = src;
  }

  ChildPlan plan{};
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.sources = sources.data();
  plan.count = count;
  plan.newProcessGroup = job.newProcessGroup;
  plan.dropIds = job.credentials.has_value();
  if (job.credentials) {
    plan.uid = job.credentials->uid;
    plan.gid = job.credentials->gid;
  }
  plan.err = 0;

  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(startError(*path, errno));
  // No handler of the daemon may run in the child while it shares our memory:
  // every signal stays blocked until the child has executed or failed.
  unsigned long oldMask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kAllSignals, &oldMask, sizeof oldMask);
  int pidfd = -1;
  pid_t pid = __clone(childMain, static_cast<char*>(stack) + kChildStackBytes,
                      CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  int cloneErr = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &oldMask, nullptr, sizeof oldMask);
  ::munmap(stack, kChildStackBytes);

  if (pid < 0) return fail(startError(*path, cloneErr));
  if (plan.err != 0) {
    int err = plan.err;
    waitForExit(pid);
    ::close(pidfd);
    return fail(startError(*path, err));
  }
  return Child{pid, pidfd};
}

}  // namespace kivane
