// Who may use the daemon: members of the group kivane.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace kivane {

inline constexpr const char* passwdPath = "/etc/passwd";
inline constexpr const char* groupPath = "/etc/group";

// The gid of the named group, from the group file.
Result<gid_t> resolveGroup(const std::string& name);

struct PeerCredentials {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};

// The credentials the kernel recorded for the peer of a connected socket.
Result<PeerCredentials> peerCredentials(int fd);

// None when the peer of `fd` may connect; otherwise the reason to log.
Result<> checkPeerGroup(int fd, gid_t gid);

// The user and group files that membership is judged from; tests point them
// at files of their own.
struct UserFiles {
  std::string passwd = passwdPath;
  std::string group = groupPath;
};

Result<gid_t> resolveGroup(const std::string& name, const UserFiles& files);
Result<> checkPeerGroup(int fd, gid_t gid, const UserFiles& files);
// The decision for credentials already read: the group's gid, then the
// user's groups in the files, both read anew on every call.
Result<> checkPeerCredentials(const PeerCredentials& peer, gid_t gid, const UserFiles& files);

}  // namespace kivane
