#include "kivaned/validate.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/text.h"

namespace kivane {
namespace {

// The classes of the two patterns, ASCII only.
bool asciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool asciiDigit(char c) {
  return c >= '0' && c <= '9';
}
bool asciiAlnum(char c) {
  return asciiLetter(c) || asciiDigit(c);
}
bool hexDigit(char c) {
  return asciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A decimal number without sign and without a leading zero (the single digit
// 0 excepted), at most `max`.
bool decimalUpTo(std::string_view s, unsigned max) {
  if (s.empty() || s.size() > 10) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  unsigned long long value = 0;
  for (char c : s) {
    if (!asciiDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= max;
}

// Dotted decimal: four fields of 0 to 255, no leading zeros.
bool validIPv4(std::string_view s) {
  for (int field = 0; field < 4; ++field) {
    std::size_t dot = s.find('.');
    if (field < 3 && dot == std::string_view::npos) return false;
    std::string_view part = field < 3 ? s.substr(0, dot) : s;
    if (part.size() > 3 || !decimalUpTo(part, 255)) return false;
    if (field < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

// Counts the 16-bit groups of a ":"-separated run without "::", each 1 to 4
// hex digits; the last may be an IPv4 address (two groups) when `ipv4Last`.
// -1 when the run is malformed. An empty run has no groups.
int countGroups(std::string_view s, bool ipv4Last) {
  if (s.empty()) return 0;
  int groups = 0;
  for (;;) {
    std::size_t colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && ipv4Last && part.find('.') != std::string_view::npos) {
      return validIPv4(part) ? groups + 2 : -1;
    }
    if (part.empty() || part.size() > 4) return -1;
    for (char c : part) {
      if (!hexDigit(c)) return -1;
    }
    ++groups;
    if (last) return groups;
    s.remove_prefix(colon + 1);
  }
}

// Eight groups, where one "::" stands for one or more groups of zeros.
bool validIPv6(std::string_view s) {
  std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) return countGroups(s, true) == 8;
  std::string_view head = s.substr(0, gap);
  std::string_view tail = s.substr(gap + 2);
  if (tail.find("::") != std::string_view::npos) return false;
  int before = countGroups(head, false);
  int after = countGroups(tail, true);
  return before >= 0 && after >= 0 && before + after <= 7;
}

}  // namespace

bool validIfaceName(std::string_view s) {
  if (s.empty() || s.size() > 16 || !asciiLetter(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!asciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool validDnsDomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (!asciiAlnum(s.front()) || !asciiAlnum(s.back())) return false;
  for (char c : s) {
    if (!asciiAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool validAddr(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return validIPv4(s);
  std::size_t percent = s.find('%');
  if (percent != std::string_view::npos) {
    if (percent + 1 == s.size()) return false;  // a zone holds at least one character
    s = s.substr(0, percent);
  }
  return validIPv6(s);
}

bool validPrefix(std::string_view s) {
  std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = s.substr(0, slash);
  if (addr.find('%') != std::string_view::npos || !validAddr(addr)) return false;
  const bool ipv6 = addr.find(':') != std::string_view::npos;
  return decimalUpTo(s.substr(slash + 1), ipv6 ? 128 : 32);
}

bool validRouteDst(std::string_view s) {
  return s == "default" || validPrefix(s) || validAddr(s);
}

Result<> validateConfigPath(std::string_view path, std::int64_t limit) {
  if (path.empty() || path[0] != '/') return fail("config path must be absolute");
  if (cleanPath(path) != path) return fail("config path must be canonical");
  // A path with a NUL in it names no file; stat would look at a shorter one.
  if (path.find('\0') != std::string_view::npos) return fail(Error::sys("stat", path, EINVAL));
  const std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fail(Error::sys("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("config must be a regular file");
  if (static_cast<std::int64_t>(st.st_size) > limit) {
    return fail("config exceeds " + std::to_string(limit) + " bytes");
  }
  return {};
}

}  // namespace kivane
