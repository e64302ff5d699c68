// Replays every fuzz target's seed corpus and kept crashers through the same
// checks that the fuzzers run (tests/fuzz/checks.h), so that a finding, once
// fixed, stays fixed, without clang or libFuzzer.
//
//   tests/fuzz/<target>/corpus/       seeds
//   tests/fuzz/<target>/regressions/  inputs that once broke a check

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../fuzz/checks.h"

namespace kivane::fuzz {
namespace {

namespace fs = std::filesystem;

fs::path fuzzDir() {
  return fs::path(__FILE__).parent_path().parent_path() / "fuzz";
}

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EverySeedAndKeptCrasherHoldsTheChecks) {
  const Target& target = GetParam();
  const fs::path dir = fuzzDir() / target.name;
  ASSERT_TRUE(fs::is_directory(dir / "corpus")) << dir;
  size_t seeds = 0;
  for (const char* sub : {"corpus", "regressions"}) {
    if (!fs::is_directory(dir / sub)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / sub)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.front() == '.') continue;
      if (std::string_view(sub) == "corpus") ++seeds;
      const std::string finding = target.check(readBytes(entry.path()));
      EXPECT_EQ(finding, "") << sub << "/" << name;
    }
  }
  EXPECT_GT(seeds, 0u) << "no seeds in " << dir / "corpus";
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(targets),
                         [](const ::testing::TestParamInfo<Target>& p) {
                           return std::string(p.param.name);
                         });

// The checks themselves must catch what they are there to catch: broken
// inputs that a correct daemon would never produce are reported.
TEST(FuzzChecks, ReferencesAgreeWithKnownAnswers) {
  EXPECT_TRUE(refAddr("fe80::1%eth0"));
  EXPECT_FALSE(refAddr("10.0.0.1%eth0"));
  EXPECT_FALSE(refAddr("010.1.1.1"));
  EXPECT_TRUE(refPrefix("::ffff:10.0.0.1/128"));
  EXPECT_FALSE(refPrefix("10.0.0.0/33"));
  EXPECT_FALSE(refPrefix("10.0.0.0/08"));
  EXPECT_TRUE(refEqualFold("PARAM\u017f", "params"));
  EXPECT_TRUE(refEqualFold("\u212aey", "key"));
  EXPECT_FALSE(refEqualFold("paramı", "parami"));
  EXPECT_FALSE(refEqualFold("meth\xffod", "method"));
  EXPECT_EQ(referenceString("<a\xff\xe2\x80\xa8\n"), "\"\\u003ca\\ufffd\\u2028\\n\"");
  EXPECT_EQ(unescapedProblem("{\"ok\":true}"), "");
  EXPECT_NE(unescapedProblem("{\"error\":\"<\"}"), "");
  EXPECT_NE(unescapedProblem("{\"error\":\"\xff\"}"), "");
}

}  // namespace
}  // namespace kivane::fuzz
