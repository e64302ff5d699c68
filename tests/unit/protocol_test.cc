/*
 * Checks the request decoder and response encoder by their exact text. decodeRequest turns one
 * JSON object, or null, into a Request, matching the top-level keys method and params by simple
 * case folding and applying repeated keys in order. The Request accessors read params without ever
 * failing. encodeResponse is compared byte for byte, including key order, escaping and the
 * trailing line feed. equalFold is tested on its own because key matching rests on it.
 */
#include "kivaned/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kivane {
namespace {

// Records a test failure but does not stop the test when the text does not decode. The empty
// Request it then returns makes the expectations that follow fail with readable values.
Request decode(const std::string& text) {
  auto r = decodeRequest(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : Request{};
}

// A key counts only when it folds to exactly method or params, so methods and param set neither
// field. A params of null counts as absent. Keys nested inside other values are never taken for
// top-level ones.
TEST(DecodeRequest, MatchesKeysBySimpleCaseFolding) {
  struct Case {
    std::string text, method;
    bool hasParams;
  };
  const std::vector<Case> cases = {
      {R"({"method":"status"})", "status", false},
      {R"({"Method":"status","PARAMS":{}})", "status", true},
      {R"({"mEtHoD":"x","paramſ":{"a":1}})", "x", true},  // long s folds with s
      {R"({"methods":"x","param":{}})", "", false},
      {R"({"other":[1,{"deep":true}],"method":"m"})", "m", false},
      {R"({"method":"status","params":null})", "status", false},
      {R"(null)", "", false},
      {R"({})", "", false},
  };
  for (const Case& c : cases) {
    Request r = decode(c.text);
    EXPECT_EQ(r.method, c.method) << c.text;
    EXPECT_EQ(r.params.has_value(), c.hasParams) << c.text;
  }
}

// Repeated params objects merge key by key, with later values winning: y becomes 3 while x keeps
// 1. A params of null drops everything gathered so far, and a later object starts again from
// empty. A method of null is accepted, and the last string wins.
TEST(DecodeRequest, RepeatedKeysApplyInOrder) {
  Request r = decode(
      R"({"method":"a","params":{"x":1,"y":2},"METHOD":null,"params":{"y":3,"z":4},"method":"b"})");
  EXPECT_EQ(r.method, "b");
  ASSERT_TRUE(r.params);
  EXPECT_EQ(r.paramInt("x"), 1);
  EXPECT_EQ(r.paramInt("y"), 3);
  EXPECT_EQ(r.paramInt("z"), 4);

  Request cleared = decode(R"({"params":{"x":1},"params":null,"method":"m"})");
  EXPECT_FALSE(cleared.params);
  Request again = decode(R"({"params":{"x":1},"params":null,"params":{"y":1}})");
  ASSERT_TRUE(again.params);
  EXPECT_FALSE(again.has("x"));
  EXPECT_TRUE(again.has("y"));
}

// Each of these must be rejected. method must be a string or null, params must be an object or
// null, and the whole text must be an object or null. A number outside the double range, such as
// 1e999, fails even when nested inside params.
TEST(DecodeRequest, WrongTypesFail) {
  for (const char* text : {R"({"method":1})", R"({"method":true})", R"({"method":{}})",
                           R"({"params":[]})", R"({"params":"x"})", R"({"params":1})", "[]",
                           "\"status\"", "1", "true", R"({"method":"ok","params":{"a":1e999}})"}) {
    EXPECT_FALSE(decodeRequest(text)) << text;
  }
}

// A missing key or a value of the wrong type gives an empty or zero value, never an error. param
// reads only strings, paramStrings keeps only the string elements of an array, and paramBool is
// true only for the literal true.
TEST(Accessors, NeverFailAndYieldEmptyValues) {
  Request r = decode(R"({"params":{
      "s":"text","n":42,"z":null,"list":["a",1,"b",null,["c"]],"f":1500.9,"neg":-1.9,
      "half":-0.5,"huge":1e19,"max":9223372036854775807,"digits":"1500","t":true,
      "tt":"true","one":1,"f0":false}})");
  EXPECT_EQ(r.param("s"), "text");
  EXPECT_EQ(r.param("n"), "");
  EXPECT_EQ(r.param("z"), "");
  EXPECT_EQ(r.param("missing"), "");
  EXPECT_EQ(r.paramStrings("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.paramStrings("s").empty());
  // paramInt truncates toward zero: 1500.9 gives 1500, -1.9 gives -1 and -0.5 gives 0. 1e19 and
  // even 9223372036854775807 both come back as the int64 minimum. Numeric text such as "1500" is
  // not parsed.
  EXPECT_EQ(r.paramInt("f"), 1500);
  EXPECT_EQ(r.paramInt("neg"), -1);
  EXPECT_EQ(r.paramInt("half"), 0);
  EXPECT_EQ(r.paramInt("huge"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.paramInt("max"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.paramInt("digits"), 0);
  EXPECT_TRUE(r.paramBool("t"));
  EXPECT_FALSE(r.paramBool("tt"));
  EXPECT_FALSE(r.paramBool("one"));
  EXPECT_FALSE(r.paramBool("f0"));
  // has tests presence only, so a key whose value is null still counts.
  EXPECT_TRUE(r.has("z"));
  EXPECT_FALSE(r.has("missing"));
  EXPECT_FALSE(r.has("S"));  // keys inside params are case-sensitive

  // With no params at all, every accessor still answers with empty text or zero.
  Request none = decode(R"({"method":"x"})");
  EXPECT_FALSE(none.has("s"));
  EXPECT_EQ(none.param("s"), "");
  EXPECT_EQ(none.paramInt("s"), 0);
}

TEST(EncodeResponse, KeyOrderAndOmissions) {
  EXPECT_EQ(encodeResponse(Response::success()), "{\"ok\":true}\n");
  EXPECT_EQ(encodeResponse(Response::failure("unknown method: <x>")),
            "{\"ok\":false,\"error\":\"unknown method: \\u003cx\\u003e\"}\n");
  EXPECT_EQ(encodeResponse(Response::success({{"version", "0.1.0"}, {"status", "running"}})),
            "{\"ok\":true,\"data\":{\"status\":\"running\",\"version\":\"0.1.0\"}}\n");
  // A failure can still carry data, and then both fields appear.
  Response both{false, "e", {{"n", std::int64_t{3}}}};
  EXPECT_EQ(encodeResponse(both), "{\"ok\":false,\"error\":\"e\",\"data\":{\"n\":3}}\n");
  Response lists = Response::success(
      {{"rules", json::Array{}}, {"present", false}, {"pid", std::int64_t{12}}});
  EXPECT_EQ(encodeResponse(lists), "{\"ok\":true,\"data\":{\"pid\":12,\"present\":false,\"rules\":[]}}\n");
}

// Folding works per character and is simple: ASCII case, plus the two non-ASCII characters that
// fold onto s and k. é does not fold onto e, and the lengths, trailing blanks included, must match
// exactly.
TEST(EqualFold, SimpleFoldingOnly) {
  EXPECT_TRUE(equalFold("METHOD", "method"));
  EXPECT_TRUE(equalFold("param\xc5\xbf", "params"));         // U+017F
  EXPECT_TRUE(equalFold("\xe2\x84\xaa" "ey", "key"));          // U+212A Kelvin sign
  EXPECT_FALSE(equalFold("m\xc3\xa9thod", "method"));
  EXPECT_FALSE(equalFold("method ", "method"));
  EXPECT_FALSE(equalFold("metho", "method"));
}

}  // namespace
}  // namespace kivane
