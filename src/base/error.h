// Error values: a message and, optionally, the error it wraps and the system
// error number at the root of it all.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kivane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int errnum = 0) : message_(std::move(message)), errnum_(errnum) {}
  // A new error whose text is `message` and whose cause is `cause`.
  Error(std::string message, Error cause);

  // `prefix` followed by the cause's text, keeping the cause ("open /dev/net/tun: " + cause).
  static Error wrap(std::string_view prefix, Error cause);
  // A bare system error: its lower-case description ("no such file or directory").
  static Error fromErrno(int errnum);
  // A failed file operation: "open /etc/resolv.conf: no such file or directory".
  static Error sys(std::string_view op, std::string_view path, int errnum);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The system error number anywhere down the chain of causes, 0 when none.
  int errnum() const;
  bool is(int errnum) const { return this->errnum() == errnum; }

 private:
  std::string message_;
  int errnum_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

// The system's lower-case description of an error number ("device or resource busy").
std::string errnoText(int errnum);
// The lower-case description of a signal ("killed", "terminated").
std::string signalText(int signo);

}  // namespace kivane
