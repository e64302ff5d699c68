// kivaned: network configuration for an unprivileged VPN client, over a Unix
// socket that only members of the group kivane may use.
//
// Threads: the main thread accepts; one thread per connection reads a request,
// dispatches it and writes its reply before it reads the next; one thread waits
// for SIGTERM or SIGINT and shuts down.

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "kivaned/auth.h"
#include "kivaned/dns.h"
#include "kivaned/dnsops.h"
#include "kivaned/firewall.h"
#include "kivaned/iface.h"
#include "kivaned/nftops.h"
#include "kivaned/procs.h"
#include "kivaned/protocol.h"
#include "kivaned/route.h"
#include "kivaned/tun.h"
#include "kivaned/tunnel.h"

namespace kivane {
namespace {

constexpr const char* socketPath = "/run/kivane/helper.sock";
constexpr const char* groupName = "kivane";
constexpr const char* daemonVersion = "0.1.0";
constexpr std::int64_t maxMessageBytes = 262144;

// Connection threads need little stack: the JSON reader does not recurse. The
// sanitizers' instrumentation needs far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t connStackBytes = 4 << 20;
#else
constexpr size_t connStackBytes = 256 << 10;
#endif

// ---- dispatch ----------------------------------------------------------------

using Handler = Response (*)(const Request&, const PeerCredentials&);

template <Response (*H)(const Request&)>
Response plain(const Request& req, const PeerCredentials&) {
  return H(req);
}

struct Method {
  std::string_view name;
  Handler handler;
};

constexpr Method methods[] = {
    {"configureTun", plain<handleConfigureTun>},
    {"startTunnel", handleStartTunnel},
    {"stopTunnel", plain<handleStopTunnel>},
    {"tunnelStatus", plain<handleTunnelStatus>},
    {"addRoute", plain<handleAddRoute>},
    {"delRoute", plain<handleDelRoute>},
    {"setDns", plain<handleSetDns>},
    {"enableKillSwitch", plain<handleEnableKillSwitch>},
    {"disableKillSwitch", plain<handleDisableKillSwitch>},
    {"flushAddr", plain<handleFlushAddr>},
    {"setAddr", plain<handleSetAddr>},
    {"setMtu", plain<handleSetMtu>},
    {"setTxQueueLen", plain<handleSetTxQueueLen>},
    {"setLinkUp", plain<handleSetLinkUp>},
    {"delLink", plain<handleDelLink>},
    {"resolvectlSet", plain<handleResolvectlSet>},
    {"resolvectlDomain", plain<handleResolvectlDomain>},
    {"resolvectlRevert", plain<handleResolvectlRevert>},
    {"resolvectlFlushCache", plain<handleResolvectlFlushCache>},
    {"writeResolvConf", plain<handleWriteResolvConf>},
    {"restoreResolvConfSymlink", plain<handleRestoreResolvConfSymlink>},
    {"removeResolvConf", plain<handleRemoveResolvConf>},
    {"nftEnsureTable", plain<handleNftEnsureTable>},
    {"nftSetChainPolicy", plain<handleNftSetChainPolicy>},
    {"nftAddRule", plain<handleNftAddRule>},
    {"nftDeleteRulesByComment", plain<handleNftDeleteRulesByComment>},
    {"nftTableInfo", plain<handleNftTableInfo>},
    {"nftDeleteTable", plain<handleNftDeleteTable>},
    {"cleanupVpnProcesses", plain<handleCleanupVpnProcesses>},
};

Response statusResponse() {
  return Response::success({{"status", "running"}, {"version", daemonVersion}});
}
Response versionResponse() { return Response::success({{"version", daemonVersion}}); }

Response dispatch(const Request& req, const PeerCredentials& peer) {
  for (const Method& m : methods) {
    if (m.name == req.method) return m.handler(req, peer);
  }
  if (req.method == "status") return statusResponse();
  if (req.method == "version") return versionResponse();
  return unknownMethod(req);
}

// ---- connections -------------------------------------------------------------

// Writes all of `data`; MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void writeError(int fd, const std::string& message) {
  writeAll(fd, encodeResponse(Response::failure(message)));
}

// Takes at most `limit` bytes from the connection between two resets.
class cappedReader {
 public:
  cappedReader(int inner, std::int64_t limit) : inner_(inner), limit_(limit) {}
  void reset() { read_ = 0; }
  // Returns the count read, 0 at end of stream, -1 on error or when the cap is reached.
  ssize_t Read(char* buffer, size_t size) {
    if (read_ >= limit_) return -1;  // message exceeds limit_ bytes
    size = std::min<size_t>(size, static_cast<size_t>(limit_ - read_));
    ssize_t n;
    do {
      n = ::read(inner_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n > 0) read_ += n;
    return n;
  }

 private:
  int inner_;
  std::int64_t limit_;
  std::int64_t read_ = 0;
};

// Reads one JSON value at a time from the capped reader, keeping the bytes
// taken beyond its end for the next.
class ValueReader {
 public:
  explicit ValueReader(cappedReader& in) : in_(in) {}

  // The next value's text, or nothing when the stream ended, failed, broke
  // the cap or held malformed JSON.
  std::optional<std::string> next() {
    json::Scanner scanner;
    size_t scanned = start_;
    for (;;) {
      if (scanned < buf_.size()) {
        size_t consumed = 0;
        auto st = scanner.feed(std::string_view(buf_).substr(scanned), consumed);
        if (st == json::Scanner::Status::Error) return std::nullopt;
        if (st == json::Scanner::Status::Done) {
          std::string value = buf_.substr(start_, scanned + consumed - start_);
          start_ = scanned + consumed;
          compact();
          return value;
        }
        scanned = buf_.size();
      }
      // Drop what is already scanned and read more.
      if (start_ > 0) {
        buf_.erase(0, start_);
        scanned -= start_;
        start_ = 0;
      }
      size_t want = std::clamp<size_t>(buf_.size(), 4096, 65536);
      size_t old = buf_.size();
      buf_.resize(old + want);
      ssize_t n = in_.Read(buf_.data() + old, want);
      buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) return std::nullopt;
    }
  }

 private:
  void compact() {
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
      if (buf_.capacity() > 65536) buf_.shrink_to_fit();
    }
  }

  cappedReader& in_;
  std::string buf_;
  size_t start_ = 0;
};

void handleConn(int fd, gid_t gid) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (auto admitted = checkPeerGroup(fd, gid); !admitted) {
    logLine("rejected connection: " + admitted.error().message());
    writeError(fd, "permission denied");
    return;
  }
  auto peer = peerCredentials(fd);
  if (!peer) return;

  cappedReader capped(fd, maxMessageBytes);
  ValueReader reader(capped);
  for (;;) {
    capped.reset();
    std::optional<std::string> text = reader.next();
    if (!text) return;
    Result<Request> req = decodeRequest(*text, /*scanned=*/true);
    if (!req) return;
    // The two informational answers are constants, encoded once.
    static const std::string statusLine = encodeResponse(statusResponse());
    static const std::string versionLine = encodeResponse(versionResponse());
    if (req->method == "status") {
      if (!writeAll(fd, statusLine)) return;
      continue;
    }
    if (req->method == "version") {
      if (!writeAll(fd, versionLine)) return;
      continue;
    }
    if (!writeAll(fd, encodeResponse(dispatch(*req, *peer)))) return;
  }
}

// ---- listener ----------------------------------------------------------------

class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  bool closed() const { return closed_.load(); }
  // Removes the socket file once and wakes a blocked accept.
  void close() {
    std::call_once(once_, [this] {
      closed_.store(true);
      ::unlink(socketPath);
      ::shutdown(fd_, SHUT_RDWR);
    });
  }

 private:
  int fd_;
  std::once_flag once_;
  std::atomic<bool> closed_{false};
};

void startConnThread(int conn, gid_t gid) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, connStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  struct Args {
    int conn;
    gid_t gid;
  };
  auto* args = new Args{conn, gid};
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        Args a = *static_cast<Args*>(p);
        delete static_cast<Args*>(p);
        handleConn(a.conn, a.gid);
        return nullptr;
      },
      args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete args;
    ::close(conn);
    logLine("connection thread: " + errnoText(rc));
  }
}

bool transientAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EINTR;
}

void acceptLoop(Listener& listener, gid_t gid) {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      backoff = std::chrono::milliseconds(0);
      startConnThread(conn, gid);
      continue;
    }
    int err = errno;
    if (listener.closed()) return;
    if (err == ECONNABORTED) continue;
    if (!transientAcceptError(err)) return;
    if (err == EINTR) continue;
    // Out of descriptors or memory: keep serving once they are free again.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    logLine("accept: " + errnoText(err) + "; retrying in " + std::to_string(backoff.count()) + "ms");
    std::this_thread::sleep_for(backoff);
  }
}

[[noreturn]] void fatal(const std::string& line) {
  logLine(line);
  std::exit(1);
}

int run() {
  logLine(std::string("kivaned ") + daemonVersion + " starting");

  Result<gid_t> gid = resolveGroup(groupName);
  if (!gid) {
    fatal(std::string("group ") + quote(groupName) +
          " not found \u2014 create it before starting the daemon: " + gid.error().message());
  }
  logLine("accepting connections from gid " + std::to_string(*gid) + " (" + groupName + ")");

  // Whatever stands at the path goes: a stale socket, a file, an empty directory.
  if (::unlink(socketPath) != 0) ::rmdir(socketPath);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fatal(std::string("listen ") + socketPath + ": socket: " + errnoText(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fatal(std::string("listen ") + socketPath + ": bind: " + errnoText(errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    fatal(std::string("listen ") + socketPath + ": listen: " + errnoText(errno));
  }
  Listener listener(fd);

  if (::chown(socketPath, 0, *gid) != 0) {
    fatal("chown socket to gid " + std::to_string(*gid) + ": " +
          Error::sys("chown", socketPath, errno).message());
  }
  if (::chmod(socketPath, 0660) != 0) {
    fatal("chmod socket: " + Error::sys("chmod", socketPath, errno).message());
  }

  // From here SIGTERM and SIGINT wait in the queue for the shutdown thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([&listener, stopSignals] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    logLine("shutting down");
    shutdownTunnel();
    listener.close();
  }).detach();

  logLine(std::string("listening on ") + socketPath);
  acceptLoop(listener, *gid);
  listener.close();
  // Connection threads are not waited for: they end with the process.
  std::_Exit(0);
}

}  // namespace
}  // namespace kivane

int main() {
  // A peer that has gone must never end the daemon; children get the default back.
  ::signal(SIGPIPE, SIG_IGN);
  kivane::resolveHevBinary();
  return kivane::run();
}
