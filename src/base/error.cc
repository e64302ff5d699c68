/*
 * Builds chained error values. Each Error holds its own text, an optional shared cause and, on the
 * leaf made by fromErrno, the system error number. wrap and sys prepend context while keeping the
 * cause reachable.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>
#include <string>

namespace kivane {
namespace {

std::string lowerFirst(const char* text) {
  std::string s = text ? text : "";
  // The cast to unsigned char keeps tolower defined for bytes above 0x7F. A null description
  // yields an empty string.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += cause.message();
  return Error(std::move(text), std::move(cause));
}

Error Error::fromErrno(int errnum) { return Error(errnoText(errnum), errnum); }

Error Error::sys(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  return wrap(text, fromErrno(errnum));
}

int Error::errnum() const {
  // Searches from this error down through its causes. sys stores the number on the cause, not on
  // the wrapper, so the walk is needed to find it.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errnum_ != 0) return e->errnum_;
  }
  return 0;
}

std::string errnoText(int errnum) {
  const char* d = strerrordesc_np(errnum);
  if (d == nullptr) return "errno " + std::to_string(errnum);
  return lowerFirst(d);
}

std::string signalText(int signo) {
  const char* d = sigdescr_np(signo);
  if (d == nullptr) return "signal " + std::to_string(signo);
  return lowerFirst(d);
}

}  // namespace kivane
