/*
 * Tests the peer-credential checks against passwd and group files: checkPeerCredentials,
 * resolveGroup, peerCredentials and checkPeerGroup. The UserDb fixture gives each test a fresh
 * temporary directory, with passwd and group paths in a UserFiles that the test fills through
 * write() before calling the functions. Most cases compare the exact error text, with an empty
 * string standing for admission, and some also check the errno the error carries. The last test
 * needs root: it forks children that take chosen ids and connect over an abstract Unix socket.
 */
#include "kivaned/auth.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kivane {
namespace {

namespace fs = std::filesystem;

// The gid every check asks about; it is the gid of the kivane entries in kGroupFile.
constexpr gid_t kGroup = 4242;

// passwd and group files of a test's own, in a temporary directory.
class UserDb : public testing::Test {
 protected:
  UserDb() {
    std::string pattern = (fs::temp_directory_path() / "kivane-auth-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the pattern in place and returns the directory it created.
    dir_ = ::mkdtemp(pattern.data());
    files_.passwd = dir_ + "/passwd";
    files_.group = dir_ + "/group";
  }
  // Removes the directory together with every file the test wrote into it.
  ~UserDb() override { fs::remove_all(dir_); }

  // The temporary stream truncates the file and is closed at the end of the statement, so the next
  // check sees the whole new content.
  void write(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
  }

  std::string dir_;
  UserFiles files_;
};

// One line per rule of the passwd parser, as the cases show: comment, '+', '-', blank and short
// lines are skipped, as are an empty name and a non-decimal gid. Leading blanks and an eighth
// field are still accepted, a uid with a leading zero does not match, and the last line counts
// without a line feed.
const char* const kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "# comment:x:4001:4242::/:/bin/sh\n"
    "+nisuser:x:4100:4242::/:/bin/sh\n"
    "-minus:x:4101:4242::/:/bin/sh\n"
    "\n"
    "   \t\n"
    "alice:x:4001:4001:Alice,,,:/home/alice:/bin/sh\n"
    "bob:x:4002:4242::/home/bob:/bin/sh\n"
    "carol:x:4003:4003::/home/carol:/bin/sh\n"
    "dave:x:4004:4004::/home/dave:/bin/sh\n"
    "short:x:4005:4242:/home/short:/bin/sh\n"  // six fields
    ":x:4006:4242::/:/bin/sh\n"                // no name
    "badgid:x:4007:42x::/:/bin/sh\n"
    "dup:x:4008:4008::/:/bin/sh\n"
    "dup2:x:4008:4242::/:/bin/sh\n"  // the first entry for a uid wins
    "  erin:x:4009:4009::/:/bin/sh\n"
    "frank:x:4010:4010::/:/bin/sh:extra\n"
    "zero:x:04011:4242::/:/bin/sh\n"  // uid 4011 is not written 04011
    "grace:x:4012:4012::/:/bin/sh\n"
    "henry:x:4013:04242::/:/bin/sh\n"
    "ivan:x:4014:4014::/:/bin/sh\n"
    "judy:x:4015:4015::/:/bin/sh";  // no final line feed

// Member lists are split on commas and compared exactly, so " carol " and "dave-x" match nobody.
// Entries that are commented, start with '+' or '-', have five fields or a gid that is not exactly
// 4242 are skipped. Every remaining entry with gid 4242 counts, whatever its name.
const char* const kGroupFile =
    "root:x:0:\n"
    "kivane:x:4242:alice,dave-x, carol ,erin\n"
    "   # kivane:x:4242:frank\n"
    "+:::\n"
    "-kivane2:x:4242:frank\n"
    "big:x:4242:frank:extra\n"  // five fields
    "odd:x:42x:frank\n"
    "lz:x:04242:grace\n"  // compared as text: 04242 is not 4242
    "kivane:x:4242:ivan\n"
    "other:x:4300:judy\n"
    "kivane3:x:4242:carolx,xjudy,judy";

// The peer's own gid equal to the group's admits it even without a passwd entry. Otherwise the
// user must be found in passwd, and then admitted by a primary gid or a listing. Root gets no
// exception.
TEST_F(UserDb, CheckPeerCredentialsJudgesByTheFiles) {
  write(files_.passwd, kPasswd);
  write(files_.group, kGroupFile);
  // The refusal for a user that is found but matches the group nowhere.
  auto notMember = [](uid_t uid, gid_t gid) {
    return "peer uid=" + std::to_string(uid) + " gid=" + std::to_string(gid) +
           " is not a member of gid=4242";
  };
  // The refusal when passwd has no usable entry for the uid.
  auto notFound = [](uid_t uid) {
    return "peer uid " + std::to_string(uid) + " not found: user: unknown userid " +
           std::to_string(uid);
  };
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::string want;  // "" when admitted
  };
  // For example, uid 4008 resolves to "dup" with gid 4008, so the later "dup2" line with gid 4242
  // does not admit it; bob (4002) is admitted through his passwd gid although he connects with gid
  // 100.
  const std::vector<Case> cases = {
      {"the group's gid, without a passwd entry", 4099, kGroup, ""},
      {"root with the group's gid", 0, kGroup, ""},
      {"listed in the group", 4001, 4001, ""},
      {"primary group", 4002, 100, ""},
      {"listed with blanks around the name", 4003, 4003, notMember(4003, 4003)},
      {"listed only inside a longer name", 4004, 4004, notMember(4004, 4004)},
      {"root outside the group", 0, 0, notMember(0, 0)},
      {"no passwd entry", 4099, 100, notFound(4099)},
      {"passwd entry of six fields", 4005, 4005, notFound(4005)},
      {"passwd entry without a name", 4006, 4006, notFound(4006)},
      {"passwd entry with a gid not decimal", 4007, 4007, notFound(4007)},
      {"first passwd entry of a uid", 4008, 4008, notMember(4008, 4008)},
      {"passwd entry after leading blanks", 4009, 4009, ""},
      {"listed only in skipped group entries", 4010, 4010, notMember(4010, 4010)},
      {"uid written with a leading zero", 4011, 4011, notFound(4011)},
      {"a '+' passwd entry", 4100, 4100, notFound(4100)},
      {"a '-' passwd entry", 4101, 4101, notFound(4101)},
      {"group gid with a leading zero", 4012, 4012, notMember(4012, 4012)},
      {"primary gid with a leading zero", 4013, 4013, notMember(4013, 4013)},
      {"listed in a second entry of the group", 4014, 4014, ""},
      {"listed in another group of that gid, last line", 4015, 4015, ""},
  };
  for (const Case& c : cases) {
    Result<> got = checkPeerCredentials(PeerCredentials{1, c.uid, c.gid}, kGroup, files_);
    // Admission maps to an empty string, so one comparison covers both outcomes; c.what names the
    // failing case.
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want) << c.what;
  }
}

TEST_F(UserDb, UnreadableFilesRefuseThePeer) {
  write(files_.passwd, kPasswd);
  write(files_.group, kGroupFile);
  const PeerCredentials alice{1, 4001, 4001};

  UserFiles noPasswd = files_;
  noPasswd.passwd = dir_ + "/missing";
  Result<> got = checkPeerCredentials(alice, kGroup, noPasswd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "peer uid 4001 not found: open " + dir_ + "/missing: no such file or directory");
  // Besides the text, the error keeps the errno of the failed open.
  EXPECT_TRUE(got.error().is(ENOENT));

  UserFiles noGroup = files_;
  // Opening a directory succeeds, but reading it fails with EISDIR, hence "read" in the message.
  noGroup.group = dir_;  // a directory cannot be read
  got = checkPeerCredentials(alice, kGroup, noGroup);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "group ids for uid 4001: read " + dir_ + ": is a directory");
  EXPECT_TRUE(got.error().is(EISDIR));

  // A primary group that matches does not excuse an unreadable group file.
  got = checkPeerCredentials(PeerCredentials{1, 4002, 4002}, kGroup, noGroup);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "group ids for uid 4002: read " + dir_ + ": is a directory");

  // The group's gid needs neither file.
  UserFiles none{dir_ + "/none", dir_ + "/none"};
  EXPECT_TRUE(checkPeerCredentials(PeerCredentials{1, 4099, kGroup}, kGroup, none));
}

// Changing the files between calls changes the verdict, so nothing read by one check is reused by
// the next.
TEST_F(UserDb, FilesAreReadOnEveryCheck) {
  write(files_.passwd, kPasswd);
  write(files_.group, "kivane:x:4242:bob\n");
  const PeerCredentials carol{1, 4003, 4003};
  EXPECT_FALSE(checkPeerCredentials(carol, kGroup, files_));
  write(files_.group, "kivane:x:4242:bob,carol\n");
  EXPECT_TRUE(checkPeerCredentials(carol, kGroup, files_));
  // An empty passwd file makes carol unknown, no longer merely not a member.
  write(files_.passwd, "");
  Result<> gone = checkPeerCredentials(carol, kGroup, files_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "peer uid 4003 not found: user: unknown userid 4003");
}

// The first entry named kivane with exactly four fields wins. Its gid must be plain unsigned
// decimal within 32 bits, so 4294967295 is accepted and 4294967296 is out of range. A sign or an
// empty field is invalid syntax.
TEST_F(UserDb, ResolveGroupReadsTheGroupFile) {
  struct Case {
    std::string file;
    std::string want;  // the gid in decimal, or the error text
  };
  const std::vector<Case> cases = {
      {"root:x:0:\nkivane:x:4242:alice\n", "4242"},
      {"kivane:x:4242:", "4242"},
      {"kivane:x:1:\nkivane:x:2:\n", "1"},
      {"# kivane:x:1:\n+kivane:x:2:\n-kivane:x:3:\n\n  kivane:x:4:\n", "4"},
      {"kivane:x:4294967295:", "4294967295"},
      {"kivanex:x:5:\nkivan:x:6:\n", "group: unknown group kivane"},
      {"kivane:x:7\n", "group: unknown group kivane"},
      {"kivane:x:7:a:b\n", "group: unknown group kivane"},
      {"", "group: unknown group kivane"},
      {"kivane:x:abc:\n", R"(invalid gid "abc": parsing "abc": invalid syntax)"},
      {"kivane:x::\n", R"(invalid gid "": parsing "": invalid syntax)"},
      {"kivane:x:-1:\n", R"(invalid gid "-1": parsing "-1": invalid syntax)"},
      {"kivane:x:+1:\n", R"(invalid gid "+1": parsing "+1": invalid syntax)"},
      {"kivane:x:4294967296:\n",
       R"(invalid gid "4294967296": parsing "4294967296": value out of range)"},
      {"kivane:x:99999999999999999999999:\n",
       R"(invalid gid "99999999999999999999999": parsing "99999999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    write(files_.group, c.file);
    Result<gid_t> got = resolveGroup("kivane", files_);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message(), c.want) << c.file;
  }
  // With the file gone, the error comes from open and carries ENOENT.
  fs::remove(files_.group);
  Result<gid_t> missing = resolveGroup("kivane", files_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + files_.group + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(ENOENT));
}

TEST(ResolveGroup, FindsTheSystemsRootGroup) {
  // Relies on the host's own group database naming root with gid 0.
  Result<gid_t> root = resolveGroup("root");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, 0u);
}

TEST_F(UserDb, PeerCredentialsComeFromTheSocket) {
  int sv[2];
  // Both ends belong to this process, so the peer credentials are its own pid, effective uid and
  // effective gid.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Result<PeerCredentials> cred = peerCredentials(sv[0]);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::geteuid());
  EXPECT_EQ(cred->gid, ::getegid());

  // The peer's own gid admits it without reading any file.
  UserFiles none{dir_ + "/none", dir_ + "/none"};
  EXPECT_TRUE(checkPeerGroup(sv[0], ::getegid(), none));
  // Any other gid sends the check to the files.
  Result<> refused = checkPeerGroup(sv[0], ::getegid() + 1, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "peer uid " + std::to_string(::geteuid()) +
                                           " not found: open " + dir_ +
                                           "/none: no such file or directory");
  ::close(sv[0]);
  ::close(sv[1]);

  // A pipe end is a descriptor but not a socket, giving ENOTSOCK; after it is closed the same call
  // fails with a bad descriptor.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Result<> notSocket = checkPeerGroup(p[0], kGroup, none);
  ASSERT_FALSE(notSocket);
  EXPECT_EQ(notSocket.error().message(), "SO_PEERCRED control: socket operation on non-socket");
  EXPECT_TRUE(notSocket.error().is(ENOTSOCK));
  ::close(p[0]);
  ::close(p[1]);
  // p[0] is closed now.
  Result<> closed = checkPeerGroup(p[0], kGroup, none);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "SO_PEERCRED control: bad file descriptor");
}

// A peer of another user connects for real: the credentials are those the
// process had when it connected.
TEST_F(UserDb, APeerOfAnotherUserIsJudgedByItsCredentials) {
  // Only root can take on the other uids and gids in the children.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  write(files_.passwd, kPasswd);
  write(files_.group, kGroupFile);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "kivane-auth-test-" + std::to_string(::getpid());
  // The zeroed address keeps sun_path[0] at zero, which makes the name abstract: no file is
  // created and none needs removing.
  std::copy(name.begin(), name.end(), addr.sun_path + 1);  // abstract namespace
  // The length covers the leading zero byte and the name only, with no terminator; connect in the
  // child uses the same length.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  struct Case {
    uid_t uid;
    gid_t gid;
    std::string want;
  };
  const std::vector<Case> cases = {
      {4001, 4001, ""},  // listed in the group
      {4003, 4003, "peer uid=4003 gid=4003 is not a member of gid=4242"},
      {4099, kGroup, ""},
  };
  for (const Case& c : cases) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      gid_t groups[1] = {c.gid};
      // Supplementary groups and gids are set while still root; once setresuid drops root, they
      // could no longer change. Exit codes 2 and 3 show which step failed.
      if (::setgroups(1, groups) != 0 || ::setresgid(c.gid, c.gid, c.gid) != 0 ||
          ::setresuid(c.uid, c.uid, c.uid) != 0) {
        ::_exit(2);
      }
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(3);
      char ch;
      (void)::read(s, &ch, 1);  // stays until the parent has checked
      ::_exit(0);
    }
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    Result<> got = checkPeerGroup(conn, kGroup, files_);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want) << c.uid;
    Result<PeerCredentials> cred = peerCredentials(conn);
    ASSERT_TRUE(cred);
    // The pid is the forked child's, confirming the credentials were taken from the connecting
    // process.
    EXPECT_EQ(cred->pid, pid);
    EXPECT_EQ(cred->uid, c.uid);
    EXPECT_EQ(cred->gid, c.gid);
    ::close(conn);
    int status = -1;
    ::waitpid(pid, &status, 0);
    // Zero means the child took on its ids and connected.
    EXPECT_EQ(status, 0);
  }
  ::close(listener);
}

}  // namespace
}  // namespace kivane
