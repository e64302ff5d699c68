// kivane-bench: what the daemon's requests cost, each figure measured side by
// side with its floor in the same run, in alternating rounds, and reported as
// a ratio (the median of the rounds' ratios), because the machines are shared
// and noisy.
//
//   kivane-bench --daemon PATH [--rounds N] [--quick]
//
// Run it through scripts/bench.sh: as root, inside throwaway mount, network
// and PID namespaces (a private /etc holding the group kivane, a private
// /run), pinned to one CPU. The daemon, the floor server, every tool and the
// engine inherit the pinning.
//
// The floors:
//   floor server  kivane-bench-floor (floor_server.cc), a minimal Unix-socket
//                 server loading nothing but libc: a thread per connection, the
//                 peer's SO_PEERCRED read and checked per connection, and for
//                 each line received one reply of the size of "status"'s
//   ip directly   the same ip command started with posix_spawn, its output
//                 read through a pipe, waited for
//   tunnel steps  TUNSETIFF, ip addr add, ip link set mtu up, the engine
//                 started on descriptor 3 in its own process group; then
//                 SIGTERM through a pidfd, the wait, the device's descriptor closed
//
// The same binary serves as the tunnel engine for both sides (PROGRAM CONFIG
// --tun-fd 3: it holds the device until SIGTERM ends it).

#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Declared so that runDirect and tunnelDirect can hand the bench's own environment to their
// children, while spawn gets an explicit list instead.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The daemon is expected to listen here once started; waitForSocket, every socket figure and the
// persistent tools connection all dial this path.
constexpr const char* daemonSocket = "/run/kivane/helper.sock";
// Given to the floor server as its first argument; it unlinks and binds the path itself, inside
// workDir, which main creates before spawning it.
constexpr const char* floorSocket = "/run/kivane-bench/floor.sock";
constexpr const char* workDir = "/run/kivane-bench";
// An absolute path because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* ipPath = "/usr/sbin/ip";

// One request per line; both servers answer each line received with one reply line.
const std::string statusRequest = "{\"method\":\"status\"}\n";
// waitForSocket and churn compare replies with this exactly, while statusRoundTrip checks only its
// length.
const std::string statusReply =
    "{\"ok\":true,\"data\":{\"status\":\"running\",\"version\":\"0.1.0\"}}\n";

// Any failure ends the whole run with status 1, so no partial report is ever printed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kivane-bench: %s\n", what.c_str());
  std::exit(1);
}

// Reads errno, so it must be called before anything else can change it; dial saves and restores
// errno around its close for this reason.
std::string sysText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Takes the vector by value so sorting leaves the caller's samples in place. An even count
// averages the two middle values: {1,2,3,4} gives 2.5. An empty vector gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank by rounding q·(n−1). With 20000 samples and q 0.99: 0.99·19999 + 0.5 = 19799.51,
  // truncated to index 19799. With 4 samples and q 0.5: 1.5 + 0.5 = 2, so v[2]. The min keeps q
  // above 1 inside the vector.
  auto i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---- the engine -----------------------------------------------------------------

// Holds descriptor 3 until SIGTERM ends it by the default action.
[[noreturn]] void engine() {
  // pause returns after any handled signal, so the loop keeps the process asleep; no handler is
  // installed, so SIGTERM's default action ends it, and descriptor 3 stays open until then.
  for (;;) ::pause();
}

// ---- processes ----------------------------------------------------------------------

std::string selfPath() {
  char buf[4096];
  // readlink does not terminate the buffer, so the length comes from n. The path is used to start
  // the engine and to find kivane-bench-floor in the same directory.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) die(sysText("readlink /proc/self/exe"));
  return std::string(buf, static_cast<size_t>(n));
}

// Starts a child with exactly the given environment, stdin from /dev/null, and stdout and stderr
// sent to stderrFd when one is given, otherwise inherited. argv[0] must be a full path. Returns
// without waiting; the caller reaps the child.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int stderrFd = -1) {
  // The char pointers point into the strings of argv and env, which live until spawn returns.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stderrFd, 1);
    posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);
  }
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence the copy into errno so
  // that sysText names the reason.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    die(sysText("spawn " + argv[0]));
  }
  return pid;
}

// A field of /proc/PID/status in KiB: VmRSS (all resident pages), RssAnon
// (the private anonymous ones), RssFile (pages of mapped files).
long rssKiB(pid_t pid, const std::string& field = "VmRSS") {
  // The value follows "Field:" and padding that strtol skips: a line "VmRSS:\t    3120 kB" gives
  // 3120. Returns -1 when the field is absent or the process is gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test; including the colon keeps a field from matching a
    // longer name that starts with it.
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

int countThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Offset 8 is the length of "Threads:"; atoi skips the whitespace after it. Returns -1 when no
    // such line is read.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// ---- clients ----------------------------------------------------------------------

class Conn {
 public:
  // A default Conn holds -1, which is what dial returns on refusal and what valid reports as
  // false.
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  // Moving leaves the source at -1, so only one destructor closes the descriptor; manyConnections
  // relies on this when it pushes Conns into a vector.
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      buf_ = std::move(o.buf_);
    }
    return *this;
  }
  ~Conn() { close(); }

  bool valid() const { return fd_ >= 0; }
  // Safe to call twice; the destructor and move assignment call it after an explicit close.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Loops until every byte is written, since a stream send may take only part. MSG_NOSIGNAL,
  // together with SIGPIPE ignored in main, turns a closed peer into an error here that ends the
  // run.
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die(sysText("send"));
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next reply line, line feed included.
  std::string line() {
    // Lines already buffered are served first. start_ marks the first unread byte, so several
    // replies that arrived in one recv are handed out one at a time, and the buffer is emptied
    // once fully read, so it does not grow across thousands of requests.
    for (;;) {
      size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        std::string out = buf_.substr(start_, nl + 1 - start_);
        start_ = nl + 1;
        if (start_ == buf_.size()) {
          buf_.clear();
          start_ = 0;
        }
        return out;
      }
      char chunk[65536];
      // A recv may bring several lines or part of one; the remainder waits in buf_ for the next
      // call.
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // Unlike drain, an end of stream here is fatal.
      if (n <= 0) die(n == 0 ? "connection closed by the server" : sysText("recv"));
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Reads `count` lines, checking none; returns how many came.
  size_t drain(size_t count) {
    // Counts line feeds without copying the lines. An end of stream or an error returns the short
    // count instead of dying, so callers can decide: manyConnections totals the answers, and
    // pipelined names the server that fell short.
    size_t got = 0;
    while (got < count) {
      size_t nl;
      // Consumes buffered lines before blocking in recv and stops at count, so any extra replies
      // stay buffered for the next call.
      while (got < count && (nl = buf_.find('\n', start_)) != std::string::npos) {
        start_ = nl + 1;
        ++got;
      }
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
      }
      if (got == count) break;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return got;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  // Bytes received but not yet returned; may hold several lines and a trailing partial one.
  std::string buf_;
  // Offset of the first unread byte in buf_.
  size_t start_ = 0;
};

// Connects; an invalid Conn (errno set) when refused.
Conn dial(const char* path) {
  // SOCK_CLOEXEC keeps client sockets out of the ip runs and the engine started later.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(sysText("socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno; it is saved so the caller's sysText reports the connect failure.
    int err = errno;
    ::close(fd);
    errno = err;
    return Conn();
  }
  return Conn(fd);
}

// Polls every 10 ms for up to 10 s until the server answers a status request with exactly
// statusReply. A refused connect just retries, but a different answer is fatal, and the WNOHANG
// check fails at once when the server has already exited rather than at the deadline.
void waitForSocket(const char* path, pid_t pid) {
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    Conn c = dial(path);
    if (c.valid()) {
      c.send(statusRequest);
      if (c.line() == statusReply) return;
      die(std::string("unexpected status reply from ") + path);
    }
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) die(std::string("server for ") + path + " exited");
    std::this_thread::sleep_for(10ms);
  }
  die(std::string("no server at ") + path);
}

// ---- the figures ----------------------------------------------------------------------

struct Server {
  // Used only in error messages.
  const char* name;
  const char* socket;
  // Used to read the server's /proc files and CPU clock.
  pid_t pid;
};

struct Latency {
  double p50, p99;
};

// One connection: 200 unmeasured round trips warm both ends, then count timed ones, each from the
// send to the complete reply line. Returns the 50th and 99th percentiles in microseconds.
Latency statusRoundTrip(const Server& s, int count) {
  Conn c = dial(s.socket);
  if (!c.valid()) die(sysText(std::string("connect ") + s.socket));
  for (int i = 0; i < 200; ++i) {
    c.send(statusRequest);
    c.line();
  }
  std::vector<double> t;
  t.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    c.send(statusRequest);
    std::string reply = c.line();
    t.push_back(micros(Clock::now() - t0));
    // Checked after the time is taken, so the comparison stays outside the measured span.
    if (reply.size() != statusReply.size())
      die(std::string("bad reply from ") + s.name + ": " + reply);
  }
  return {percentile(t, 0.50), percentile(t, 0.99)};
}

// CPU time of a whole process, all its threads, in microseconds.
double cpuMicros(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  // Returns 0 when the clock cannot be read. Seconds and nanoseconds become microseconds: 1 s and
  // 500000 ns give 1000500.
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Context switches of the process's live threads.
long contextSwitches(pid_t pid) {
  // Each task's status has both counts; a task with 12 voluntary and 3 nonvoluntary switches adds
  // 15.
  long total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        // Parses the number after the colon; strtol skips the tab before it.
        total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  ::closedir(d);
  return total;
}

struct Throughput {
  // Requests per second over the timed batches only.
  double perSecond;
  double serverCpuMicros;  // per request
  double serverSwitches;   // per request
};

// Requests per second, written back to back in batches on one connection.
Throughput pipelined(const Server& s, int batches, int batch) {
  // The batch string is built once. The first send and drain form an unmeasured warm-up; the
  // server's CPU time and switch counts are sampled just around the timed loop and divided by the
  // request count.
  Conn c = dial(s.socket);
  if (!c.valid()) die(sysText(std::string("connect ") + s.socket));
  std::string many;
  for (int i = 0; i < batch; ++i) many += statusRequest;
  c.send(many);
  c.drain(static_cast<size_t>(batch));
  const double cpu0 = cpuMicros(s.pid);
  const long switches0 = contextSwitches(s.pid);
  auto t0 = Clock::now();
  for (int b = 0; b < batches; ++b) {
    c.send(many);
    // A short count means the server closed the connection before answering every request in the
    // batch.
    if (c.drain(static_cast<size_t>(batch)) != static_cast<size_t>(batch)) {
      die(std::string("pipelined replies missing from ") + s.name);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // A full run sends 100 batches of 1000, so 100000 requests; with --quick, 20000.
  const double n = batches * batch;
  return {n / secs, (cpuMicros(s.pid) - cpu0) / n,
          static_cast<double>(contextSwitches(s.pid) - switches0) / n};
}

// Connections per second: connect, one request, close.
double churn(const Server& s, int count) {
  // Each iteration dials a fresh connection, does one exchange, and the Conn destructor closes it
  // at the end of the iteration, so the close falls inside the timed span. 2000 connections in 0.5
  // s give 4000 per second.
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    Conn c = dial(s.socket);
    if (!c.valid()) die(sysText(std::string("connect ") + s.socket));
    c.send(statusRequest);
    if (c.line() != statusReply) die(std::string("bad churn reply from ") + s.name);
  }
  return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

struct ManyResult {
  // Connects that dial refused; counted instead of ending the run.
  int refused = 0;
  // Replies totalled over both passes; 2000 when all 1000 connections answer twice.
  size_t answered = 0;
  double seconds = 0;  // to open them all and have every one answered twice
  long rssIdle = 0;    // KiB, before
  long rssOpen = 0;    // KiB, with every connection open and idle
  int threadsOpen = 0;
};

// Opens count connections, then makes two passes in which every connection sends one request
// before any reply is read, so all of them are outstanding at once. Afterwards it closes them all
// and waits up to 10 s for the thread count to return to its starting value, so exiting connection
// threads do not spill into the next figure.
ManyResult manyConnections(const Server& s, int count) {
  ManyResult r;
  // Read before any connection opens, as the level the close-down waits for.
  const int baseThreads = countThreads(s.pid);
  r.rssIdle = rssKiB(s.pid);
  auto t0 = Clock::now();
  std::vector<Conn> conns;
  conns.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Conn c = dial(s.socket);
    if (!c.valid()) {
      ++r.refused;
      continue;
    }
    conns.push_back(std::move(c));
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (Conn& c : conns) c.send(statusRequest);
    for (Conn& c : conns) r.answered += c.drain(1);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(200ms);  // let every connection settle into its idle read
  r.rssOpen = rssKiB(s.pid);
  r.threadsOpen = countThreads(s.pid);
  // Destroying each Conn closes its socket, which ends the server side of every connection.
  conns.clear();
  // Wait for the server's connection threads to end before the next figure.
  auto deadline = Clock::now() + 10s;
  while (countThreads(s.pid) > baseThreads && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return r;
}

// ---- tool runs directly -----------------------------------------------------------

// Runs a command the way a floor does: posix_spawn, output through a pipe.
int runDirect(const std::vector<std::string>& argv, std::string* output = nullptr) {
  // The child's stdout and stderr both go into the pipe. Output is read to the end before the
  // wait, so a child writing more than a pipe buffer cannot block. Returns the raw wait status, so
  // 0 means the command exited with 0.
  int p[2];
  // O_CLOEXEC keeps both ends out of the child except through the dup2 copies, which do not
  // inherit the flag.
  if (::pipe2(p, O_CLOEXEC) != 0) die(sysText("pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    errno = rc;
    die(sysText("spawn " + argv[0]));
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output) output->append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status;
  // Retried on EINTR so the child is reaped and status filled.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Same interface and value as setMtuDirect, so both sides make the same request of the system.
const std::string setMtuRequest =
    "{\"method\":\"setMtu\",\"params\":{\"iface\":\"lo\",\"mtu\":65536}}\n";

// Timed from the send to the reply line on the persistent tools connection; any reply but exactly
// {"ok":true} is fatal.
double setMtuDaemon(Conn& c) {
  auto t0 = Clock::now();
  c.send(setMtuRequest);
  std::string reply = c.line();
  double us = micros(Clock::now() - t0);
  if (reply != "{\"ok\":true}\n") die("setMtu failed: " + reply);
  return us;
}

// The timed span covers the pipe, the spawn, reading to end of file and the wait.
double setMtuDirect() {
  auto t0 = Clock::now();
  int status = runDirect({ipPath, "link", "set", "dev", "lo", "mtu", "65536"});
  double us = micros(Clock::now() - t0);
  if (status != 0) die("ip link set dev lo mtu 65536 failed");
  return us;
}

// ---- the tunnel -------------------------------------------------------------------

struct TunnelTimes {
  double start, stop;
};

TunnelTimes tunnelDaemon(Conn& c, const std::string& config) {
  const std::string start = "{\"method\":\"startTunnel\",\"params\":{\"config\":\"" + config +
                            "\",\"cidr\":\"10.77.0.1/24\",\"name\":\"kvbd0\"}}\n";
  auto t0 = Clock::now();
  c.send(start);
  std::string reply = c.line();
  double startUs = micros(Clock::now() - t0);
  // Only the prefix is checked, since a successful start reply may carry more fields.
  if (reply.rfind("{\"ok\":true", 0) != 0) die("startTunnel failed: " + reply);
  std::this_thread::sleep_for(20ms);  // the engine settles, as a real one would
  auto t1 = Clock::now();
  c.send("{\"method\":\"stopTunnel\"}\n");
  reply = c.line();
  double stopUs = micros(Clock::now() - t1);
  if (reply != "{\"ok\":true}\n") die("stopTunnel failed: " + reply);
  return {startUs, stopUs};
}

TunnelTimes tunnelDirect(const std::string& self, const std::string& config) {
  // Start time covers everything from opening the device to holding a pidfd for the running
  // engine.
  auto t0 = Clock::now();
  int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) die(sysText("open /dev/net/tun"));
  ifreq ifr{};
  // IFF_NO_PI: packets carry no extra packet-information header.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", "kvbf0");
  if (::ioctl(tun, TUNSETIFF, &ifr) != 0) die(sysText("TUNSETIFF"));
  if (runDirect({ipPath, "addr", "add", "10.78.0.1/24", "dev", "kvbf0"}) != 0)
    die("ip addr add failed");
  if (runDirect({ipPath, "link", "set", "kvbf0", "mtu", "1400", "up"}) != 0)
    die("ip link set up failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, tun, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 means a new group whose id is the engine's own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> argv = {self, config, "--tun-fd", "3"};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) die("spawn engine failed");
  // Called through syscall directly; the pidfd lets the signal and the wait target exactly this
  // child.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) die(sysText("pidfd_open"));
  double startUs = micros(Clock::now() - t0);

  std::this_thread::sleep_for(20ms);
  auto t1 = Clock::now();
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0)
    die(sysText("pidfd_send_signal"));
  // A pidfd becomes readable when its process exits; the wait is capped at 5 s.
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
  }
  siginfo_t info{};
  // P_PIDFD reaps the child through the same pidfd, retried on EINTR.
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
  ::close(pidfd);
  ::close(tun);
  double stopUs = micros(Clock::now() - t1);
  return {startUs, stopUs};
}

// ---- the report -------------------------------------------------------------------

struct Figure {
  std::string name;
  std::string unit;
  bool lowerIsBetter;
  std::string target;  // e.g. "<= 1.20"
  // One sample per round on each side, in the same order, so index i pairs a daemon sample with
  // its floor.
  std::vector<double> daemon, floor;
};

class Report {
 public:
  // Finds or creates a figure by name; index_ maps the name to its position so print keeps the
  // order of first use. For a name already present, the unit, direction and target passed later
  // are ignored. The reference stays valid only until the next new figure, since push_back may
  // move the vector.
  Figure& figure(const std::string& name, const std::string& unit, bool lowerIsBetter,
                 const std::string& target) {
    auto it = index_.find(name);
    if (it != index_.end()) return figures_[it->second];
    index_[name] = figures_.size();
    figures_.push_back(Figure{name, unit, lowerIsBetter, target, {}, {}});
    return figures_.back();
  }
  void add(const std::string& name, const std::string& unit, bool lowerIsBetter,
           const std::string& target, double daemon, double floor) {
    Figure& f = figure(name, unit, lowerIsBetter, target);
    f.daemon.push_back(daemon);
    f.floor.push_back(floor);
  }
  void print() const {
    // Each row shows the median of the daemon's samples, the median of the floor's, and the median
    // of the per-round ratios rather than the ratio of the medians: ratios 1.1, 1.3, 1.2 print
    // 1.20. Rounds whose floor is 0 give no ratio.
    std::printf("\n%-44s %14s %14s %8s  %s\n", "figure (median of rounds)", "kivaned", "floor",
                "ratio", "target");
    for (const Figure& f : figures_) {
      std::vector<double> ratios;
      for (size_t i = 0; i < f.daemon.size(); ++i) {
        if (f.floor[i] > 0) ratios.push_back(f.daemon[i] / f.floor[i]);
      }
      std::printf("%-44s %10.2f %-3s %10.2f %-3s %8.2f  %s\n", f.name.c_str(), median(f.daemon),
                  f.unit.c_str(), median(f.floor), f.unit.c_str(), median(ratios),
                  f.target.c_str());
    }
  }

 private:
  std::vector<Figure> figures_;
  std::map<std::string, size_t> index_;
};

gid_t groupGid(const char* name) {
  // Splits each line on colons into name, password, gid and members, and returns the gid of the
  // first line with that name; inside the bench namespaces this is the private /etc.
  std::ifstream in("/etc/group");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, ':')) f.push_back(x);
    if (f.size() >= 3 && f[0] == name) return static_cast<gid_t>(std::stoul(f[2]));
  }
  die(std::string("no group ") + name + " in /etc/group");
}

}  // namespace

int main(int argc, char** argv) {
  // Engine mode is checked before argument parsing: four arguments with --tun-fd in third place.
  if (argc == 4 && std::string_view(argv[2]) == "--tun-fd") engine();

  std::string daemonPath;
  int rounds = 5;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--daemon" && i + 1 < argc) {
      daemonPath = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      // At least one round; a non-numeric value gives 0 from atoi, hence 1.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      quick = true;
    } else {
      die("usage: kivane-bench --daemon PATH [--rounds N] [--quick]");
    }
  }
  if (daemonPath.empty()) die("usage: kivane-bench --daemon PATH [--rounds N] [--quick]");
  // Root is needed for TUNSETIFF, changing links, raising the hard file limit and setresgid.
  if (::geteuid() != 0) die("must run as root, inside the namespaces of scripts/bench.sh");
  ::signal(SIGPIPE, SIG_IGN);
  // Line buffering makes the lines appear as they are printed even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Room for 1000 connections at each end; the servers inherit it.
  rlimit files{8192, 8192};
  // Soft and hard limits both 8192; set before spawning so both servers start with it.
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) die(sysText("setrlimit"));

  const gid_t gid = groupGid("kivane");
  const std::string self = selfPath();
  ::mkdir(workDir, 0755);
  const std::string config = std::string(workDir) + "/engine.conf";
  // The temporary stream writes and closes at the end of the statement.
  std::ofstream(config) << "# the bench engine reads nothing\n";

  // If the open fails, logFd is -1 and spawn leaves the daemon's output inherited.
  int logFd = ::open((std::string(workDir) + "/kivaned.log").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A fixed PATH, plus this binary's path under KIVANE_HEV_BINARY; both servers get this same
  // environment.
  const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                        "KIVANE_HEV_BINARY=" + self};
  Server daemon{"kivaned", daemonSocket, spawn({daemonPath}, env, logFd)};
  // The floor server is expected in the same directory as this binary.
  const std::string floorServer = self.substr(0, self.rfind('/')) + "/kivane-bench-floor";
  // The gid goes as decimal text.
  Server floor{"floor", floorSocket, spawn({floorServer, floorSocket, std::to_string(gid)}, env)};
  // Clients connect with the group's gid, so both servers admit them by it.
  if (::setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0)
    die(sysText("setresgid"));
  waitForSocket(daemonSocket, daemon.pid);
  waitForSocket(floorSocket, floor.pid);
  // Settle time after both answer, before the idle RSS is read once for the final rows.
  std::this_thread::sleep_for(100ms);
  const long idleDaemon = rssKiB(daemon.pid), idleFloor = rssKiB(floor.pid);
  const long anonDaemon = rssKiB(daemon.pid, "RssAnon"), anonFloor = rssKiB(floor.pid, "RssAnon");

  const int latencyCount = quick ? 2000 : 20000;
  const int batches = quick ? 20 : 100, batch = 1000;
  const int churnCount = quick ? 300 : 2000;
  const int many = 1000;
  const int spawns = quick ? 10 : 50;
  const int tunnels = quick ? 3 : 10;

  // Prints the affinity mask as a comma list, for example "2" when pinned to CPU 2.
  std::printf("kivane-bench: %d rounds, pinned to CPUs %s\n", rounds,
              [] {
                cpu_set_t set;
                CPU_ZERO(&set);
                sched_getaffinity(0, sizeof set, &set);
                std::string s;
                for (int i = 0; i < CPU_SETSIZE; ++i) {
                  if (CPU_ISSET(i, &set)) s += (s.empty() ? "" : ",") + std::to_string(i);
                }
                return s;
              }()
                  .c_str());

  Report report;
  // One persistent daemon connection carries every setMtu and tunnel request across all rounds.
  Conn tools = dial(daemonSocket);
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "round %d/%d\n", round + 1, rounds);
    const bool daemonFirst = round % 2 == 0;
    // Whichever side runs first, the pair is always returned as daemon, floor.
    auto pair = [&](auto measure) {
      // Alternate which side goes first from round to round.
      if (daemonFirst) {
        auto d = measure(daemon);
        auto f = measure(floor);
        return std::make_pair(d, f);
      }
      auto f = measure(floor);
      auto d = measure(daemon);
      return std::make_pair(d, f);
    };

    auto [ld, lf] = pair([&](const Server& s) { return statusRoundTrip(s, latencyCount); });
    report.add("status round trip p50", "us", true, "<= 1.20", ld.p50, lf.p50);
    report.add("status round trip p99", "us", true, "", ld.p99, lf.p99);

    auto [pd, pf] = pair([&](const Server& s) { return pipelined(s, batches, batch); });
    report.add("pipelined status, 1000 per write", "k/s", false, ">= 0.80", pd.perSecond / 1000,
               pf.perSecond / 1000);
    report.add("  server CPU time per request", "us", true, "", pd.serverCpuMicros,
               pf.serverCpuMicros);
    report.add("  server context switches per request", "", true, "", pd.serverSwitches,
               pf.serverSwitches);

    auto [cd, cf] = pair([&](const Server& s) { return churn(s, churnCount); });
    report.add("churn: connect, status, close", "k/s", false, "", cd / 1000, cf / 1000);

    auto [md, mf] = pair([&](const Server& s) { return manyConnections(s, many); });
    for (const auto* m : {&md, &mf}) {
      // A refusal or a missing answer on either side ends the run rather than reporting a partial
      // figure.
      if (m->refused != 0 || m->answered != 2 * static_cast<size_t>(many)) {
        die("1000 connections: " + std::to_string(m->refused) + " refused, " +
            std::to_string(m->answered) + " of " + std::to_string(2 * many) + " answered");
      }
    }
    report.add("1000 connections: open, 2 requests each", "ms", true, "all answered",
               md.seconds * 1000, mf.seconds * 1000);
    report.add("RSS with 1000 idle connections", "MiB", true, "", md.rssOpen / 1024.0,
               mf.rssOpen / 1024.0);
    // Growth per connection in KiB: rssOpen 12000 and rssIdle 4000 over 1000 connections give 8
    // KiB.
    const double perDaemon = static_cast<double>(md.rssOpen - md.rssIdle) / many;
    const double perFloor = static_cast<double>(mf.rssOpen - mf.rssIdle) / many;
    // Later rounds reuse the thread stacks and allocator arenas of the
    // earlier ones (glibc keeps up to 40 MiB of stacks): the first round is
    // the cost on a fresh server.
    if (round == 0) {
      report.add("RSS per idle connection, fresh servers", "KiB", true, "<= 1.50", perDaemon,
                 perFloor);
    }
    report.add("RSS per idle connection", "KiB", true, "<= 1.50", perDaemon, perFloor);

    std::vector<double> sd, sf;
    for (int i = 0; i < spawns; ++i) {
      // The order alternates from sample to sample, starting with the daemon on even rounds: in
      // round 0, sample 0 asks the daemon first and sample 1 runs ip first.
      if (daemonFirst == (i % 2 == 0)) {
        sd.push_back(setMtuDaemon(tools));
        sf.push_back(setMtuDirect());
      } else {
        sf.push_back(setMtuDirect());
        sd.push_back(setMtuDaemon(tools));
      }
    }
    // Each round contributes the median of its samples; the report then takes the median across
    // rounds.
    report.add("setMtu lo (one ip run)", "us", true, "<= 1.05", median(sd), median(sf));

    std::vector<double> tsd, tsf, ttd, ttf;
    for (int i = 0; i < tunnels; ++i) {
      // Here the daemon always goes first in each iteration.
      TunnelTimes d = tunnelDaemon(tools, config);
      TunnelTimes f = tunnelDirect(self, config);
      tsd.push_back(d.start);
      ttd.push_back(d.stop);
      tsf.push_back(f.start);
      ttf.push_back(f.stop);
    }
    report.add("startTunnel to reply", "us", true, "", median(tsd), median(tsf));
    report.add("stopTunnel to reply", "us", true, "", median(ttd), median(ttf));
  }
  // Closed before the report; the pause gives the daemon time to see the close.
  tools.close();
  std::this_thread::sleep_for(100ms);

  report.print();
  // Measured once, after start-up and one request. The pages of mapped
  // files (the C library, the C++ runtime) vary by a tenth from start to
  // start with what the page cache maps around each fault.
  std::printf("%-44s %10.2f %-3s %10.2f %-3s %8.2f  %s\n", "RSS idle", idleDaemon / 1024.0, "MiB",
              idleFloor / 1024.0, "MiB",
              static_cast<double>(idleDaemon) / static_cast<double>(idleFloor), "<= 2.00");
  // Printed in KiB, unlike the MiB of the row above.
  std::printf("%-44s %10.2f %-3s %10.2f %-3s %8.2f  %s\n", "  of it private (RssAnon)",
              static_cast<double>(anonDaemon), "KiB", static_cast<double>(anonFloor), "KiB",
              static_cast<double>(anonDaemon) / static_cast<double>(anonFloor), "");

  ::kill(daemon.pid, SIGTERM);
  ::kill(floor.pid, SIGKILL);
  // The floor is killed outright and the daemon asked to stop with SIGTERM; both are reaped before
  // exit.
  int status;
  ::waitpid(floor.pid, &status, 0);
  ::waitpid(daemon.pid, &status, 0);
  return 0;
}
