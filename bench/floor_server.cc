// kivane-bench-floor: the floor that the daemon's socket figures are measured
// against. The least a server of this kind can be: a thread per connection,
// the peer's credentials read and checked once per connection (SO_PEERCRED),
// and for every line received one reply of the size of "status"'s, each in
// one write. Plain C library calls only, so that nothing but libc is loaded.
//
//   kivane-bench-floor SOCKET GID

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char statusReply[] =
    "{\"ok\":true,\"data\":{\"status\":\"running\",\"version\":\"0.1.0\"}}\n";
const char denied[] = "{\"ok\":false,\"error\":\"permission denied\"}\n";
gid_t allowedGid;

void* serve(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.gid != allowedGid) {
    (void)!send(fd, denied, sizeof denied - 1, MSG_NOSIGNAL);
    close(fd);
    return nullptr;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n' && send(fd, statusReply, sizeof statusReply - 1, MSG_NOSIGNAL) < 0) {
        close(fd);
        return nullptr;
      }
    }
  }
  close(fd);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: kivane-bench-floor SOCKET GID\n");
    return 2;
  }
  allowedGid = static_cast<gid_t>(strtoul(argv[2], nullptr, 10));
  signal(SIGPIPE, SIG_IGN);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  unlink(argv[1]);
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    perror("kivane-bench-floor: listen");
    return 1;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EMFILE || errno == ENFILE) usleep(5000);
      continue;
    }
    pthread_t t;
    if (pthread_create(&t, &attr, serve, reinterpret_cast<void*>(static_cast<intptr_t>(conn))) !=
        0) {
      close(conn);
    }
  }
}
