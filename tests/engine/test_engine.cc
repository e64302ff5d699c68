// kivane-test-engine: stands in for the tunnel engine in the integration tests.
//
//   kivane-test-engine CONFIG --tun-fd 3
//
// Descriptor 3 must be a TUN device (TUNGETIFF), else it exits with status 2.
// CONFIG holds "key=value" lines ('#' starts a comment line):
//   mode=run          serve until a signal ends it (SIGTERM by its default action)
//   mode=ignore-term  serve, ignoring SIGTERM (only SIGKILL ends it)
//   mode=exit         exit at once after the report, with exit-status (default 0)
//   exit-status=N
//   report=PATH       where to write the report (written to PATH.tmp, then renamed)
//   probe-write=PATH  try to open PATH for writing and report the outcome
//   term-report=PATH  (mode run) on SIGTERM write "watch=present" or
//                     "watch=absent" there, as the path named by watch= is
//                     then, and exit with status 0
//   watch=PATH
// While it serves, it answers ICMP and ICMPv6 echo requests read from
// descriptor 3, so that a ping through the device proves the descriptor works.
//
// The report lists one "key=value" per line: pid, pgid, sid, uid and gid
// (real effective saved), groups, the capability sets, SigBlk and SigIgn as
// the kernel shows them before the engine changes anything, the open
// descriptors with their targets, the device's name and the probe's outcome.

#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Under AddressSanitizer the leak check at exit starts a tracer that shares
// this process's descriptor table, so the TUN device would outlive the
// engine's reaping for a moment. The engine is a test program: skip the check.
extern "C" __attribute__((used)) const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace {

constexpr int tunFd = 3;

std::map<std::string, std::string> readConfig(const char* path) {
  std::map<std::string, std::string> config;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "test engine: cannot read %s: %s\n", path, std::strerror(errno));
    std::exit(1);
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    config[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return config;
}

// The named lines of /proc/self/status ("SigBlk", "CapEff", ...).
std::map<std::string, std::string> procStatus() {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "?";
  return std::string(buf, static_cast<size_t>(n));
}

// Open descriptors other than the one reading the directory, with targets.
std::string openFds() {
  std::ostringstream out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "fds=?\n";
  int own = ::dirfd(dir);
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::string list;
  for (int fd : fds) {
    if (!list.empty()) list += ',';
    list += std::to_string(fd);
  }
  out << "fds=" << list << "\n";
  for (int fd : fds)
    out << "fd" << fd << "=" << readLink("/proc/self/fd/" + std::to_string(fd)) << "\n";
  return out.str();
}

std::string buildReport(const std::map<std::string, std::string>& config,
                        const std::string& tunName) {
  auto status = procStatus();
  std::ostringstream out;
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  ::getresuid(&ru, &eu, &su);
  ::getresgid(&rg, &eg, &sg);
  out << "pid=" << ::getpid() << "\n";
  out << "pgid=" << ::getpgid(0) << "\n";
  out << "sid=" << ::getsid(0) << "\n";
  out << "uid=" << ru << " " << eu << " " << su << "\n";
  out << "gid=" << rg << " " << eg << " " << sg << "\n";
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  int ngroups = ::getgroups(static_cast<int>(groups.size()), groups.data());
  out << "groups=";
  for (int i = 0; i < ngroups; ++i) out << (i ? "," : "") << groups[static_cast<size_t>(i)];
  out << "\n";
  for (const char* key : {"CapInh", "CapPrm", "CapEff", "CapAmb", "SigBlk", "SigIgn"}) {
    out << key << "=" << status[key] << "\n";
  }
  out << openFds();
  out << "tun=" << tunName << "\n";
  if (auto p = config.find("probe-write"); p != config.end()) {
    int fd = ::open(p->second.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    out << "probe-write=" << (fd >= 0 ? "ok" : std::strerror(errno)) << "\n";
    if (fd >= 0) ::close(fd);
  }
  return out.str();
}

void writeReport(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out) {
      std::fprintf(stderr, "test engine: cannot write %s\n", tmp.c_str());
      std::exit(1);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "test engine: rename %s: %s\n", tmp.c_str(), std::strerror(errno));
    std::exit(1);
  }
}

// ---- SIGTERM report ------------------------------------------------------------

char termReportPath[4096];
char watchPath[4096];

// Async-signal-safe: stat, open, write, close, _exit.
void onTerm(int) {
  struct stat st;
  const char* text = ::stat(watchPath, &st) == 0 ? "watch=present\n" : "watch=absent\n";
  int fd = ::open(termReportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, text, std::strlen(text));
    ::close(fd);
  }
  ::_exit(0);
}

void copyPath(char (&to)[4096], const std::string& from) {
  std::snprintf(to, sizeof to, "%s", from.c_str());
}

// ---- echo replies ------------------------------------------------------------

uint32_t sumWords(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Turns an echo request into its reply in place; false for anything else.
bool echoReply(uint8_t* pkt, size_t len) {
  if (len < 1) return false;
  int version = pkt[0] >> 4;
  if (version == 4 && len >= 20) {
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    size_t total = static_cast<size_t>(pkt[2] << 8 | pkt[3]);
    if (ihl < 20 || total > len || total < ihl + 8 || pkt[9] != 1) return false;
    uint8_t* icmp = pkt + ihl;
    if (icmp[0] != 8 || icmp[1] != 0) return false;
    uint8_t addr[4];
    std::memcpy(addr, pkt + 12, 4);
    std::memcpy(pkt + 12, pkt + 16, 4);
    std::memcpy(pkt + 16, addr, 4);
    pkt[8] = 64;
    put16(pkt + 10, 0);
    put16(pkt + 10, fold(sumWords(pkt, ihl)));
    icmp[0] = 0;
    put16(icmp + 2, 0);
    put16(icmp + 2, fold(sumWords(icmp, total - ihl)));
    return true;
  }
  if (version == 6 && len >= 48) {
    size_t payload = static_cast<size_t>(pkt[4] << 8 | pkt[5]);
    if (40 + payload > len || payload < 8 || pkt[6] != 58) return false;
    uint8_t* icmp = pkt + 40;
    if (icmp[0] != 128 || icmp[1] != 0) return false;
    uint8_t addr[16];
    std::memcpy(addr, pkt + 8, 16);
    std::memcpy(pkt + 8, pkt + 24, 16);
    std::memcpy(pkt + 24, addr, 16);
    pkt[7] = 64;
    icmp[0] = 129;
    put16(icmp + 2, 0);
    // The pseudo-header: both addresses, the length and the next header.
    uint32_t sum = sumWords(pkt + 8, 32);
    sum += static_cast<uint32_t>(payload >> 16) + static_cast<uint32_t>(payload & 0xffff) + 58;
    put16(icmp + 2, fold(sumWords(icmp, payload, sum)));
    return true;
  }
  return false;
}

[[noreturn]] void serve() {
  static uint8_t buf[65536];
  for (;;) {
    pollfd p{tunFd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("test engine: poll");
      std::exit(1);
    }
    ssize_t n = ::read(tunFd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::perror("test engine: read");
      std::exit(1);
    }
    if (echoReply(buf, static_cast<size_t>(n))) {
      if (::write(tunFd, buf, static_cast<size_t>(n)) < 0 && errno != EINTR && errno != EAGAIN) {
        std::perror("test engine: write");
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[2], "--tun-fd") != 0 || std::strcmp(argv[3], "3") != 0) {
    std::fprintf(stderr, "usage: %s CONFIG --tun-fd 3\n", argv[0]);
    return 64;
  }
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  if (::ioctl(tunFd, TUNGETIFF, &ifr) != 0 || (ifr.ifr_flags & IFF_TUN) == 0) {
    std::fprintf(stderr, "test engine: descriptor 3 is not a TUN device\n");
    return 2;
  }
  std::string tunName(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));

  auto config = readConfig(argv[1]);
  // The report describes the process as it was started, before any change
  // here; it is published only once the mode is in force, so that a test that
  // has seen it may signal the engine.
  std::string report = buildReport(config, tunName);

  const std::string mode = config.count("mode") ? config["mode"] : "run";
  if (mode == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
  } else if (mode == "run" && config.count("term-report")) {
    copyPath(termReportPath, config["term-report"]);
    copyPath(watchPath, config["watch"]);
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
  } else if (mode != "run" && mode != "exit") {
    std::fprintf(stderr, "test engine: unknown mode %s\n", mode.c_str());
    return 64;
  }
  if (auto r = config.find("report"); r != config.end()) writeReport(r->second, report);
  if (mode == "exit")
    return config.count("exit-status") ? std::atoi(config["exit-status"].c_str()) : 0;
  serve();
}
