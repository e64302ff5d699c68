#include "kivaned/dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/spawn.h"
#include "base/text.h"
#include "kivaned/validate.h"

namespace kivane {

std::mutex& resolvConfMu() {
  // Guards the contents of /etc/resolv.conf, /etc/resolv.conf.kivane.bak and
  // /etc/.resolv.conf.kivane-staged against concurrent requests.
  static std::mutex mu;
  return mu;
}

namespace dnsfs {
namespace {

// O_NONBLOCK keeps a FIFO at the end of a symbolic link from holding the
// request (and resolvConfMu) forever; regular files ignore it.
constexpr int openFlagsRead = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
constexpr int openFlagsWrite = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result; the destructor then does nothing.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes everything, then closes.
Result<> writeAll(Fd& fd, const std::string& path, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys("write", path, errno));
    }
    if (n == 0) return fail(Error::sys("write", path, EIO));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (fd.close() != 0) return fail(Error::sys("close", path, errno));
  return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path, std::size_t limit, int extraFlags) {
  Fd fd(openRetrying(path, openFlagsRead | extraFlags));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys("read", path, errno));
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      return fail(Error::sys("read", path, EFBIG));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

Result<> writeFile(const std::string& path, std::string_view content) {
  Fd fd(openRetrying(path, openFlagsWrite, 0644));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  return writeAll(fd, path, content);
}

Result<> writeRegularFile(const std::string& path, std::string_view content) {
  // Truncated only once it is known to be a regular file with one name.
  Fd fd(openRetrying(path, (openFlagsWrite & ~O_TRUNC) | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::sys("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("open " + path + ": not a regular file"));
  if (st.st_nlink > 1) return fail(Error("open " + path + ": file has more than one name"));
  if (::ftruncate(fd.get(), 0) != 0) return fail(Error::sys("truncate", path, errno));
  return writeAll(fd, path, content);
}

Result<> removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  int rmdirErr = errno;
  // rmdir of anything but a directory says ENOTDIR, so then unlink's reason
  // is the real one; otherwise the entry is a directory and rmdir's counts.
  int err = rmdirErr == ENOTDIR ? unlinkErr : rmdirErr;
  return fail(Error::sys("remove", path, err));
}

}  // namespace dnsfs

Error resolvectlError(std::string_view step, const Error& cause, std::string_view output) {
  std::string text = "resolvectl ";
  text += step;
  text += ": ";
  text += cause.message();
  text += " \u2014 ";
  text += trimSpace(output);
  return Error(std::move(text), cause);
}

std::string resolvConfContent(const std::vector<std::string>& servers, const std::string& domain) {
  std::string out(resolvConfHeader);
  if (!domain.empty()) {
    out += "search ";
    out += domain;
    out += '\n';
  }
  for (const std::string& server : servers) {
    out += "nameserver ";
    out += server;
    out += '\n';
  }
  return out;
}

bool resolvectlAvailable() {
  return runSilently("resolvectl", {"status", "--no-pager"});
}

Result<> setDnsViaResolvectl(const std::string& iface, const std::vector<std::string>& servers,
                             const std::string& domain) {
  std::vector<std::string> args{"dns", iface};
  args.insert(args.end(), servers.begin(), servers.end());
  ToolRun run = runTool("resolvectl", args);
  if (!run.status) return fail(resolvectlError("dns", run.status.error(), run.output));
  if (domain.empty()) return {};
  // Servers set above stay set when this step fails.
  run = runTool("resolvectl", {"domain", iface, domain});
  if (!run.status) return fail(resolvectlError("domain", run.status.error(), run.output));
  return {};
}

Result<std::string> resolvConfTarget(const std::string& confPath) {
  std::string path = confPath;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) break;  // created by the write
      return fail(Error::sys("lstat", path, errno));
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (hops == maxSymlinkHops) return fail(Error::sys("open", confPath, ELOOP));
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(Error::sys("readlink", path, errno));
    target.resize(static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') {
      target = path.substr(0, path.rfind('/') + 1) + target;
    }
    path = std::move(target);
  }
  if (path == confPath) return path;
  std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  constexpr std::string_view suffix = "resolv.conf";
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return fail(Error("symbolic link to " + path + ": not a resolv.conf file"));
  }
  return path;
}

Result<> rewriteResolvConf(const std::string& confPath, const std::string& backupPath,
                           const std::vector<std::string>& servers, const std::string& domain) {
  // Where a symbolic link leads is the client's choice (restoreResolvConfSymlink),
  // and this writes as root: follow it only to a resolver's file, and open that
  // without following a link that appeared since.
  Result<std::string> target = resolvConfTarget(confPath);
  if (!target) return fail(Error::wrap("read " + confPath + ": ", target.error()));

  // Read, back up, rewrite, in this order: a backup that this call writes
  // holds the file as it was before this call changed it.
  std::string old;
  if (Result<std::string> r = dnsfs::readFile(*target, maxResolvConfReadBytes, O_NOFOLLOW)) {
    old = std::move(*r);
  } else if (!r.error().is(ENOENT)) {
    return fail(Error::wrap("read " + confPath + ": ", r.error()));
  }

  // The backup is made once; only a definite "does not exist" makes a new one.
  struct stat st;
  if (::stat(backupPath.c_str(), &st) != 0 && errno == ENOENT) {
    if (Result<> w = dnsfs::writeFile(backupPath, old); !w) {
      return fail(Error::wrap("write backup: ", w.error()));
    }
  }

  if (Result<> w = dnsfs::writeRegularFile(*target, resolvConfContent(servers, domain)); !w) {
    return fail(Error::wrap("write " + confPath + ": ", w.error()));
  }
  return {};
}

Result<> setDnsViaResolvConf(const std::vector<std::string>& servers, const std::string& domain) {
  std::lock_guard<std::mutex> lock(resolvConfMu());
  return rewriteResolvConf(resolvConfPath, resolvConfBackupPath, servers, domain);
}

Result<> setDns(const std::string& iface, const std::vector<std::string>& servers,
                const std::string& domain) {
  // Asked afresh every time: the resolver service may come or go.
  if (resolvectlAvailable()) return setDnsViaResolvectl(iface, servers, domain);
  return setDnsViaResolvConf(servers, domain);
}

Response handleSetDns(const Request& req) {
  std::string iface = req.param("iface");
  std::vector<std::string> servers = req.paramStrings("servers");
  if (iface.empty() || servers.empty()) {
    return Response::failure("setDns: iface and servers are required");
  }
  if (!validIfaceName(iface)) return Response::failure("setDns: invalid interface name");
  if (servers.size() > maxDnsServers) return Response::failure("setDns: too many servers");
  for (const std::string& server : servers) {
    if (!validAddr(server)) return Response::failure("setDns: server must be a literal IP address");
  }
  std::string domain = req.param("domain");
  if (!domain.empty() && !validDnsDomain(domain)) {
    return Response::failure("setDns: invalid search domain");
  }
  if (Result<> r = setDns(iface, servers, domain); !r) {
    return Response::failure("setDns: " + r.error().message());
  }
  return Response::success();
}

}  // namespace kivane
