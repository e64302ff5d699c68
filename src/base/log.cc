/*
 * Writes one message to standard error as a single line, prefixed with the local date and time to
 * the microsecond in the form YYYY/MM/DD hh:mm:ss.uuuuuu.
 */
#include "base/log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kivane {

void logLine(std::string_view message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char stamp[40];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec));
  std::string line(stamp, static_cast<size_t>(n));
  line += message;
  // The stamp is never empty, so back() is valid. A newline is added only when the message lacks
  // one.
  if (line.back() != '\n') line += '\n';
  // One write per line: the kernel keeps concurrent writers' lines whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // Short writes resume from the remaining bytes and EINTR retries. Any other error drops the
    // rest of the line.
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace kivane
