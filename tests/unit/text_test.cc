#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivane {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(TrimSpace, RemovesUnicodeWhiteSpaceFromBothEnds) {
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"\n\nline one\nline two\n", "line one\nline two"},  // inner line feeds stay
      {"a  b", "a  b"},
      {"   ", ""},
      {"\xC2\x85x\xC2\x85", "x"},                                  // U+0085 NEXT LINE
      {"\xC2\xA0x\xC2\xA0", "x"},                                  // U+00A0 NO-BREAK SPACE
      {"\xE1\x9A\x80x", "x"},                                      // U+1680 OGHAM SPACE MARK
      {"\xE2\x80\x80x\xE2\x80\x8A", "x"},                          // U+2000, U+200A
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},                          // U+2028, U+2029
      {"\xE2\x80\xAFx\xE2\x81\x9F", "x"},                          // U+202F, U+205F
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},                          // U+3000 IDEOGRAPHIC SPACE
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xC2\xA0\xFF \n", "\xFF"},                                 // stops at invalid UTF-8
      {" \xA0x\xA0 ", "\xA0x\xA0"},  // a lone continuation byte is not U+00A0
      {" \xC2", "\xC2"},             // a truncated sequence stays
      {"\xE2\x80 ", "\xE2\x80"},
      {"\xC0\xA0x", "\xC0\xA0x"},  // an overlong blank is not a blank
      {"\xE2\x80\x80", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(CleanPath, IsPurelyLexical) {
  const std::vector<Case> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/abc/", "/abc"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/etc/../x", "/x"},
      {"/etc/.hidden", "/etc/.hidden"},
      {"/etc/..x", "/etc/..x"},
      {"/etc/x.", "/etc/x."},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Join, PutsTheSeparatorBetweenParts) {
  EXPECT_EQ(join({}, " "), "");
  EXPECT_EQ(join({"one"}, " "), "one");
  EXPECT_EQ(join({"route", "add", "10.0.0.0/8"}, " "), "route add 10.0.0.0/8");
  EXPECT_EQ(join({"", "a", ""}, ","), ",a,");
  EXPECT_EQ(join({"a b", "c"}, " \xE2\x80\x94 "), "a b \xE2\x80\x94 c");
}

TEST(Quote, EscapesLikePercentQ) {
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"kivane", R"("kivane")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},                          // invalid UTF-8: one escape per byte
      {"\xc3", R"("\xc3")"},                          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},             // printable non-ASCII stays
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600
      {"a b", R"("a b")"},
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
      {"x\xffy\"z", R"("x\xffy\"z")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace kivane
