/*
 * Decides whether the process at the other end of a connected socket may use the daemon, and looks
 * up group names, by reading passwd- and group-format files directly. readWhole loads a file,
 * entries splits it into lines and colon fields held as views into that text, and findUser and
 * groupIds walk those fields. checkPeerGroup asks the kernel for the peer's credentials and hands
 * them to checkPeerCredentials. That function accepts a matching peer gid at once; otherwise it
 * compares the wanted gid with the user's primary gid and the groups that list the user as a
 * member.
 */
#include "kivaned/auth.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace kivane {
namespace {

// Loops until read returns 0 at end of file and retries a read interrupted by a signal; O_CLOEXEC
// keeps the descriptor from being inherited by programs the daemon runs.
Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys("open", path, errno));
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is copied before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return fail(Error::sys("read", path, err));
    }
  }
  ::close(fd);
  return content;
}

// Always yields at least one part: an empty input gives one empty view and a trailing separator
// gives an empty last part, so "a::b" gives "a", "", "b". The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Only ASCII digits, at least one of them, so "" and "-1" are both false while "007" is true.
bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The entries of a colon-separated user database file, split into fields.
// Blank lines, comments ("#" after leading white space) and the "+"/"-"
// entries of NIS compatibility are left out.
std::vector<std::vector<std::string_view>> entries(std::string_view file) {
  std::vector<std::vector<std::string_view>> out;
  for (std::string_view line : splitOn(file, '\n')) {
    std::size_t start = line.find_first_not_of(" \t\r\v\f");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    out.push_back(splitOn(line, ':'));
  }
  return out;
}

// name:password:gid:members
bool validGroupEntry(const std::vector<std::string_view>& fields) {
  return fields.size() == 4 && !fields[0].empty() && isDecimal(fields[2]);
}

struct PasswdEntry {
  std::string name;
  std::string gid;
};

// The first entry of the passwd file whose uid field is `uid` in decimal.
Result<PasswdEntry> findUser(uid_t uid, const std::string& passwdFile) {
  Result<std::string> file = readWhole(passwdFile);
  if (!file) return fail(file.error());
  const std::string uidText = std::to_string(uid);
  // name:password:uid:gid:gecos:home:shell
  for (const auto& fields : entries(*file)) {
    // An entry with fewer than seven fields, an empty name or a non-numeric uid or gid is skipped
    // rather than failing the lookup; extra fields are tolerated.
    if (fields.size() < 7 || fields[0].empty() || !isDecimal(fields[2]) || !isDecimal(fields[3])) {
      continue;
    }
    // Name and gid are copied out because the views die with the file text when this function
    // returns.
    if (fields[2] == uidText) return PasswdEntry{std::string(fields[0]), std::string(fields[3])};
  }
  return fail("user: unknown userid " + uidText);
}

// The user's group ids as decimal texts: the primary one first, then those of
// the groups that list the user as a member.
Result<std::vector<std::string>> groupIds(const PasswdEntry& user, const std::string& groupFile) {
  Result<std::string> file = readWhole(groupFile);
  if (!file) return fail(file.error());
  // The primary gid goes first even when no group entry carries it.
  std::vector<std::string> ids{user.gid};
  for (const auto& fields : entries(*file)) {
    if (!validGroupEntry(fields) || fields[3].empty()) continue;
    // The primary group is skipped here so it is not listed twice.
    if (fields[2] == user.gid) continue;
    // Members are split on commas with no trimming, so " alice" does not match "alice".
    for (std::string_view member : splitOn(fields[3], ',')) {
      if (member == user.name) {
        ids.emplace_back(fields[2]);
        break;
      }
    }
  }
  return ids;
}

}  // namespace

Result<gid_t> resolveGroup(const std::string& name) {
  return resolveGroup(name, UserFiles{});
}

Result<gid_t> resolveGroup(const std::string& name, const UserFiles& files) {
  Result<std::string> file = readWhole(files.group);
  if (!file) return fail(file.error());
  for (const auto& fields : entries(*file)) {
    // Only the first entry with this name counts; a bad gid there fails the call rather than
    // moving on to a later entry.
    if (fields.size() != 4 || fields[0].empty() || fields[0] != name) continue;
    std::string_view text = fields[2];
    // An unsigned decimal number that fits in 32 bits.
    auto invalid = [&](std::string_view why, int errnum) {
      return fail(Error::wrap("invalid gid " + quote(text) + ": ",
                              Error("parsing " + quote(text) + ": " + std::string(why), errnum)));
    };
    if (!isDecimal(text)) return invalid("invalid syntax", EINVAL);
    std::uint64_t value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after every digit, so the value never exceeds 0xFFFFFFFF before the next multiply
      // and cannot wrap: "4294967295" is accepted, while "4294967296" fails here with ERANGE.
      if (value > 0xFFFFFFFFu) return invalid("value out of range", ERANGE);
    }
    return static_cast<gid_t>(value);
  }
  return fail("group: unknown group " + name);
}

Result<PeerCredentials> peerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the credentials the kernel recorded when the peer connected, not the peer's
  // current ones.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(Error::wrap("SO_PEERCRED control: ", Error::fromErrno(errno)));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

Result<> checkPeerGroup(int fd, gid_t gid) {
  return checkPeerGroup(fd, gid, UserFiles{});
}

Result<> checkPeerGroup(int fd, gid_t gid, const UserFiles& files) {
  Result<PeerCredentials> peer = peerCredentials(fd);
  if (!peer) return fail(peer.error());
  return checkPeerCredentials(*peer, gid, files);
}

Result<> checkPeerCredentials(const PeerCredentials& peer, gid_t gid, const UserFiles& files) {
  // The common case needs no file at all.
  if (peer.gid == gid) return {};
  const std::string uidText = std::to_string(peer.uid);
  Result<PasswdEntry> user = findUser(peer.uid, files.passwd);
  // A peer whose uid is not in the passwd file is refused, and the error carries the uid for the
  // log.
  if (!user) return fail(Error::wrap("peer uid " + uidText + " not found: ", user.error()));
  Result<std::vector<std::string>> ids = groupIds(*user, files.group);
  if (!ids) return fail(Error::wrap("group ids for uid " + uidText + ": ", ids.error()));
  const std::string gidText = std::to_string(gid);
  for (const std::string& id : *ids) {
    if (id == gidText) return {};
  }
  return fail("peer uid=" + uidText + " gid=" + std::to_string(peer.gid) +
              " is not a member of gid=" + gidText);
}

}  // namespace kivane
