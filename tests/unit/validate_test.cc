/*
 * Tests the validators for interface names, DNS domains, IP address literals, address/prefix
 * pairs, route destinations and configuration file paths. Table cases pin exact boundaries and
 * error messages. Two tests compare validAddr and validPrefix against reference functions built on
 * inet_pton, using hundreds of thousands of generated or combined texts. The ConfigPath fixture
 * gives each test a fresh temporary directory of sized files, a FIFO and symlinks, and removes it
 * afterwards.
 */
#include "kivaned/validate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kivane {
namespace {

namespace fs = std::filesystem;

// Pairs an input with whether the validator should accept it. The table tests share it.
struct Case {
  std::string in;
  bool want;
};

// A name starts with an ASCII letter, continues with letters, digits, '-', '_' or '.', and has at
// most 16 characters. A newline at either end fails, so the whole text must match. The four-byte
// string with an embedded NUL fails too, so the check reads the full length rather than stopping
// at the NUL.
TEST(ValidIfaceName, MatchesTheWholeName) {
  const std::vector<Case> cases = {
      {"a", true},
      {"eth0", true},
      {"kivane0", true},
      {"wg-vpn_1.2", true},
      {"Z", true},
      {"abcdefghijklmnop", true},    // 16
      {"abcdefghijklmnopq", false},  // 17
      {"", false},
      {"0eth", false},
      {"-eth", false},
      {".eth", false},
      {"_eth", false},
      {"eth:0", false},
      {"eth 0", false},
      {"eth0\n", false},
      {"\neth0", false},
      {"eth/0", false},
      {"\xc3\xa9th0", false},  // non-ASCII letter
      {"eth\xc3\xa9", false},
      {std::string("eth\0", 4), false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes newlines, NULs and non-ASCII bytes in the failure message.
    EXPECT_EQ(validIfaceName(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(ValidDnsDomain, MatchesTheWholeDomain) {
  // 126 + 1 + 126 gives 253 characters, the longest accepted, and one more character makes 254,
  // which is rejected.
  const std::string max = std::string(126, 'a') + "." + std::string(126, 'b');  // 253
  const std::vector<Case> cases = {
      {"a", true},
      {"7", true},
      {"example.com", true},
      {"a-b.c-d", true},
      {"a..b", true},  // nothing more than the pattern is asked for
      {"x" + std::string(100, 'y') + "z", true},
      {max, true},
      {max + "c", false},  // 254
      {"", false},
      {"-a", false},
      {"a-", false},
      {".a", false},
      {"a.", false},
      {"a_b", false},
      {"a b", false},
      {"a.com\n", false},
      {"caf\xc3\xa9.fr", false},
      {"a,b", false},
      {"*.a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validDnsDomain(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// Accepted forms are dotted IPv4 without leading zeros, or IPv6 with an optional non-empty zone.
// Brackets, prefixes, ports and surrounding whitespace are rejected. "::" must stand for at least
// one group: "1:2:3:4:5:6:7::" makes eight groups, while "1:2:3:4:5:6:7:8::" would leave it
// standing for none.
TEST(ValidAddr, AcceptsLiteralAddressesOnly) {
  const std::vector<Case> cases = {
      {"10.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"::", true},
      {"::ffff:10.0.0.1", true},
      {"fe80::1%eth0", true},
      {"fe80::1%1", true},
      {"fe80::1%a%b c", true},  // a zone is any text
      {"2001:DB8::aB", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},  // "::" for one group
      {"::2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"::1.2.3.4", true},
      {"10.0.0.01", false},
      {"010.0.0.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.0.0.1", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7:8::", false},  // "::" for no group
      {"1::2:3:4:5:6:7:8", false},
      {"::1:2:3:4:5:6:7:8", false},
      {"1:2:3:4:5:6:7::8", false},
      {"1::2::3", false},
      {":::", false},
      {"1:::2", false},
      {":1::", false},
      {"1::2:", false},
      {"12345::", false},
      {"g::1", false},
      {"1.2.3.4::", false},
      {"::1.2.3.04", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"10.0.0.1%eth0", false},  // no zone on IPv4
      {"fe80::1%", false},
      {"[::1]", false},
      {"10.0.0.1/32", false},
      {"::1/128", false},
      {"10.0.0.1:53", false},
      {" 10.0.0.1", false},
      {"10.0.0.1 ", false},
      {"10.0.0.1\n", false},
      {"", false},
      {"localhost", false},
      {"0x0a.0.0.1", false},
      {"+1.2.3.4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validAddr(c.in), c.want) << testing::PrintToString(c.in);
  }
}

bool ptonAny(const std::string& s) {
  // Sixteen bytes hold an IPv6 result; an IPv4 result uses the first four.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}
bool ptonV6(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The trusted reference: glibc's parser, with the zone split off by hand.
bool referenceAddr(const std::string& s) {
  // inet_pton reads a C string, so an embedded NUL would cut the text short; such input is
  // rejected before parsing.
  if (s.find('\0') != std::string::npos) return false;
  std::size_t percent = s.find('%');
  if (percent == std::string::npos) return ptonAny(s);
  // A zone needs at least one character after '%' and an IPv6 address before it, and its text is
  // not checked. For "fe80::1%", percent + 1 equals the size, so it fails.
  return percent + 1 < s.size() && ptonV6(s.substr(0, percent));
}

bool referencePrefix(const std::string& s) {
  std::size_t slash = s.rfind('/');
  if (slash == std::string::npos) return false;
  std::string addr = s.substr(0, slash), len = s.substr(slash + 1);
  if (addr.find('%') != std::string::npos || !referenceAddr(addr)) return false;
  // At most three digits, with no leading zero except "0" itself. This keeps stoi in range, so a
  // length like "99999999999999999999" is rejected before conversion.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return false;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(len) <= (ptonV6(addr) ? 128 : 32);
}

// Texts built from the pieces addresses are made of, so that near misses of
// every kind come up often.
std::vector<std::string> generatedAddrs() {
  // A fixed seed gives the same texts on every run, so a failure repeats.
  std::mt19937 rng(20240521);
  const std::vector<std::string> pieces = {
      "0", "1", "9", "00", "01",  "10", "255", "256",     "ff",  "FFFF", "abcd", "1234", "12345",
      "g", ".", ":", "::", ":::", "%",  "%z",  "1.2.3.4", "0.0", " ",    "/",    "x"};
  std::vector<std::string> out;
  for (int i = 0; i < 300000; ++i) {
    std::string s;
    // n runs from 0 to 13, so the list also holds the empty string.
    int n = static_cast<int>(rng() % 14);
    for (int j = 0; j < n; ++j) s += pieces[rng() % pieces.size()];
    out.push_back(s);
  }
  // Every shape of eight groups with one run of them left out.
  for (int groups = 0; groups <= 9; ++groups) {
    for (int gapAt = -1; gapAt <= groups; ++gapAt) {
      for (bool v4 : {false, true}) {
        std::string s;
        for (int g = 0; g < groups; ++g) {
          if (g == gapAt)
            s += "::";
          else if (g > 0)
            s += ":";
          s += std::to_string(g + 1);
        }
        if (gapAt == groups) s += "::";
        // The check for a trailing ':' keeps a trailing "::" from gaining a third colon before the
        // IPv4 part.
        if (v4) s += (s.empty() || s.ends_with(':') ? "" : ":") + std::string("10.1.2.3");
        out.push_back(s);
        out.push_back(s + "%eth0");
      }
    }
  }
  return out;
}

TEST(ValidAddr, AgreesWithInetPton) {
  int valid = 0;
  for (const std::string& s : generatedAddrs()) {
    bool want = referenceAddr(s);
    valid += want;
    // ASSERT stops at the first disagreement, so the output names one text instead of thousands.
    ASSERT_EQ(validAddr(s), want) << testing::PrintToString(s);
  }
  // Without this count, a generator that produced only invalid texts would pass.
  EXPECT_GT(valid, 1000);  // the generator reaches valid addresses too
}

// A prefix is a zoneless address and a decimal length within its family's bit count, with no sign,
// leading zero or spaces.
TEST(ValidPrefix, AcceptsAnAddressAndALengthOfItsFamily) {
  const std::vector<Case> cases = {
      {"10.8.0.2/24", true},  // host bits may be set
      {"0.0.0.0/0", true},
      {"10.0.0.0/32", true},
      {"::/0", true},
      {"2001:db8::/32", true},
      {"::1/128", true},
      {"::ffff:10.0.0.0/104", true},
      {"::ffff:10.0.0.0/128", true},  // IPv4-mapped counts as IPv6
      {"10.0.0.0/33", false},
      {"::/129", false},
      {"10.0.0.0/08", false},
      {"10.0.0.0/00", false},
      {"10.0.0.0/+8", false},
      {"10.0.0.0/-0", false},
      {"10.0.0.0/", false},
      {"10.0.0.0", false},
      {"/8", false},
      {"10.0.0.0/8/8", false},
      {"10.0.0.0/ 8", false},
      {"10.0.0.0/8\n", false},
      {"fe80::1%eth0/64", false},
      {"10.0.0.01/8", false},
      {"10.0.0.0/99999999999999999999", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validPrefix(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// Crosses 14 addresses with 20 lengths into 280 texts, including an address that already holds a
// '/', an empty address and an IPv4 address with a zone.
TEST(ValidPrefix, AgreesWithInetPton) {
  const std::vector<std::string> addrs = {
      "10.0.0.0",        "0.0.0.0",      "255.255.255.255", "::",      "::1",        "2001:db8::",
      "::ffff:1.2.3.4",  "fe80::1%eth0", "1.2.3",           "1::2::3", "10.0.0.0/8", "",
      "1:2:3:4:5:6:7::", "1.2.3.4%x"};
  const std::vector<std::string> lengths = {"0",   "1",   "8",   "32",   "33",   "64",        "100",
                                            "128", "129", "255", "00",   "08",   "+8",        "-1",
                                            "",    "1a",  " 8",  "1000", "0128", "4294967304"};
  int valid = 0;
  for (const std::string& a : addrs) {
    for (const std::string& l : lengths) {
      const std::string s = a + "/" + l;
      bool want = referencePrefix(s);
      valid += want;
      EXPECT_EQ(validPrefix(s), want) << s;
    }
  }
  EXPECT_GT(valid, 20);
}

// Only the exact lowercase "default" is taken as a keyword. Otherwise any text validPrefix or
// validAddr accepts is taken, including a zoned address.
TEST(ValidRouteDst, TakesDefaultAPrefixOrAnAddress) {
  const std::vector<Case> cases = {
      {"default", true},      {"10.1.2.3", true},   {"2001:db8::1", true},
      {"0.0.0.0/0", true},    {"10.0.0.0/8", true}, {"::/0", true},
      {"fe80::1%eth0", true}, {"Default", false},   {"DEFAULT", false},
      {" default", false},    {"default ", false},  {"default\n", false},
      {"10.0.0.0/33", false}, {"::/129", false},    {"", false},
      {"example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validRouteDst(c.in), c.want) << testing::PrintToString(c.in);
  }
}

class ConfigPath : public testing::Test {
 protected:
  // pattern.data() is writable, so mkdtemp can fill in the X's in place.
  ConfigPath() {
    std::string pattern = (fs::temp_directory_path() / "kivane-validate-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  // remove_all deletes the directory with everything created in it.
  ~ConfigPath() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, std::size_t size) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // path is used.
    std::ofstream(p) << std::string(size, 'c');
    return p;
  }
  std::string dir_;
};

TEST_F(ConfigPath, IsAbsoluteCanonicalRegularAndSmallEnough) {
  constexpr std::int64_t limit = 100;
  const std::string exact = file("exact.json", 100);
  const std::string over = file("over.json", 101);
  const std::string empty = file("empty.json", 0);
  const std::string fifo = dir_ + "/fifo";
  // The FIFO, links and missing path cover the kinds of path other than a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_ + "/link";
  fs::create_symlink(exact, link);
  const std::string dirLink = dir_ + "/dirlink";
  fs::create_directory_symlink(dir_, dirLink);
  const std::string dangling = dir_ + "/dangling";
  fs::create_symlink(dir_ + "/nowhere", dangling);
  const std::string missing = dir_ + "/missing.json";

  struct PathCase {
    std::string path;
    std::string want;  // "" when accepted
  };
  // Links are followed: a link to a file passes, a link to a directory is not a regular file, and
  // a dangling link fails at stat. Path shape is checked before the file is looked at, and size is
  // checked last. Stat errors carry the path and the lowercase errno text.
  const std::vector<PathCase> cases = {
      {exact, ""},
      {empty, ""},
      {link, ""},  // a link counts as its target
      {over, "config exceeds 100 bytes"},
      {"", "config path must be absolute"},
      {"config.json", "config path must be absolute"},
      {"./x", "config path must be absolute"},
      {dir_ + "//exact.json", "config path must be canonical"},
      {dir_ + "/./exact.json", "config path must be canonical"},
      {dir_ + "/../" + fs::path(dir_).filename().string() + "/exact.json",
       "config path must be canonical"},
      {dir_ + "/", "config path must be canonical"},
      {exact + "/", "config path must be canonical"},
      {dir_, "config must be a regular file"},
      {dirLink, "config must be a regular file"},
      {fifo, "config must be a regular file"},
      {"/dev/null", "config must be a regular file"},
      {missing, "stat " + missing + ": no such file or directory"},
      {dangling, "stat " + dangling + ": no such file or directory"},
      {exact + "/x", "stat " + exact + "/x: not a directory"},
      {exact + std::string("\0x", 2),
       "stat " + exact + std::string("\0x", 2) + ": invalid argument"},
  };
  for (const PathCase& c : cases) {
    Result<> got = validateConfigPath(c.path, limit);
    // An accepted path yields an empty string, matching the cases' "" for success.
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want) << c.path;
  }
  Result<> gone = validateConfigPath(missing, limit);
  ASSERT_FALSE(gone);
  // The error keeps the errno, so callers can test for ENOENT without parsing the message.
  EXPECT_TRUE(gone.error().is(ENOENT));
  // The limit is the caller's.
  EXPECT_TRUE(validateConfigPath(over, 101));
  Result<> small = validateConfigPath(exact, 99);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "config exceeds 99 bytes");
}

}  // namespace
}  // namespace kivane
