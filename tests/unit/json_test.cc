/*
 * Checks the JSON reader and writer against nlohmann::json as an oracle, after both sides' numbers
 * are turned into doubles. A shared set of valid documents drives the comparison with the oracle
 * and the round trip through write. Separate tests pin down malformed input, number limits, UTF-8
 * repair, duplicate keys, and the member order kept by parseTopLevel. The depth test runs parse
 * and write on a thread with a small stack, so that a recursive implementation would overflow it.
 * The Scanner tests feed a stream in chunks of several sizes to check where each value ends.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kivane::json {
namespace {

// Runs `fn` on a thread with a 256 KiB stack, far less than recursion over
// ten thousand levels would need.
void onSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 << 10 is 262144 bytes.
  pthread_attr_setstacksize(&attr, 256 << 10);
  pthread_t tid;
  // A lambda without captures converts to the plain function pointer that pthread_create takes.
  // The std::function is passed through the void* argument, and it outlives the thread because
  // pthread_join waits below.
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&tid, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(tid, nullptr);
  pthread_attr_destroy(&attr);
}

// Our value as nlohmann/json sees it, for comparison with the oracle.
nlohmann::json toOracle(const Value& v) {
  // Our int64 values become doubles here, and nlohmann numbers become doubles in numbersAsDoubles,
  // so that 1 and 1.0 compare equal. Objects are rebuilt key by key on the nlohmann side.
  if (v.isNull()) return nullptr;
  if (const auto* b = std::get_if<bool>(&v.v)) return *b;
  if (const auto* d = std::get_if<double>(&v.v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (const auto* a = std::get_if<Array>(&v.v)) {
    nlohmann::json out = nlohmann::json::array();
    for (const Value& e : *a) out.push_back(toOracle(e));
    return out;
  }
  // Reached only when every alternative above has been ruled out. std::get throws if the variant
  // holds anything other than Object.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, e] : std::get<Object>(v.v)) out[k] = toOracle(e);
  return out;
}

// nlohmann keeps integers apart from doubles; the wire has only doubles.
nlohmann::json numbersAsDoubles(const nlohmann::json& j) {
  // is_number covers nlohmann's integer, unsigned and floating kinds alike, and all of them are
  // read back as double.
  if (j.is_number()) return j.get<double>();
  if (j.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : j) out.push_back(numbersAsDoubles(e));
    return out;
  }
  if (j.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : j.items()) out[k] = numbersAsDoubles(e);
    return out;
  }
  return j;
}

// Shared by the oracle comparison and the write round trip, so a document added here is checked
// both ways.
const std::vector<std::string> validDocuments = {
    R"(null)",
    R"(true)",
    R"(  false  )",
    R"(0)",
    R"(-0.5e-3)",
    R"(1E+2)",
    R"(123456789012345678901234567890)",
    R"("")",
    R"("a\"b\\c\/d\b\f\n\r\t")",
    R"("\u00e9\u4e2d\ud83d\ude00")",
    "\"h\xc3\xa9llo \xe2\x82\xac\"",
    R"([])",
    R"({})",
    R"([1,[2,[3,[]]],{"a":{"b":[null]}}])",
    R"({"method":"setMtu","params":{"iface":"lo","mtu":1500}})",
    "{ \"a\" :\t1 ,\r\n \"b\" : [ true , false ] }",
};

TEST(JsonParse, AgreesWithOracleOnValidInput) {
  for (const std::string& doc : validDocuments) {
    auto ours = parse(doc);
    ASSERT_TRUE(ours) << doc << ": " << ours.error().message();
    EXPECT_EQ(toOracle(*ours), numbersAsDoubles(nlohmann::json::parse(doc))) << doc;
  }
}

// Among others, these include a leading zero, a trailing dot, a raw tab inside a string, two
// values in one document, and bytes before the opening brace.
TEST(JsonParse, RejectsMalformedInput) {
  const std::vector<std::string> bad = {
      "",       "{",         "[1,]",        "{\"a\"}",   "{\"a\":1,}", "01",
      "1.",     ".5",        "-",           "1e",        "tru",        "nul",
      "\"abc",  "\"\\x\"",   "\"\\u12g4\"", "[1 2]",     "{1:2}",      "\"a\tb\"",
      "1 2",    "\xef\xbb\xbf{}",
  };
  for (const std::string& doc : bad) {
    EXPECT_FALSE(parse(doc)) << doc;
  }
}

// 1e400 exceeds the largest double and fails, and so does -1e309 inside an array. 1e-400 is below
// the smallest double and reads as 0.0. 1.7976931348623157e308, the largest finite double, still
// parses.
TEST(JsonParse, NumbersBeyondDoubleFailButUnderflowReadsAsZero) {
  EXPECT_FALSE(parse("1e400"));
  EXPECT_FALSE(parse("[-1e309]"));
  auto tiny = parse("1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(std::get<double>(tiny->v), 0.0);
  auto big = parse("1.7976931348623157e308");
  ASSERT_TRUE(big);
}

TEST(JsonParse, RepairsInvalidUtf8AndLoneSurrogates) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"\"a\xff" "b\"", "a" + fffd + "b"},
      {"\"\xc3\"", fffd},                              // truncated sequence
      {"\"\xc0\xaf\"", fffd + fffd},                   // overlong: each byte
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},        // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(std::get<std::string>(v->v), c.want) << c.in;
  }
}

// The Object holds one entry per key, and a later value replaces an earlier one: two keys, with a
// ending as 3.
TEST(JsonParse, DuplicateKeysInAnObjectKeepTheLast) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  const auto& o = std::get<Object>(v->v);
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(std::get<double>(o.at("a").v), 3.0);
}

// parseTopLevel keeps members as a sequence, in input order and with duplicates, unlike parse.
TEST(JsonParse, TopLevelMembersKeepOrderAndDuplicates) {
  auto top = parseTopLevel(R"({"b":1,"a":2,"b":null})");
  ASSERT_TRUE(top);
  ASSERT_TRUE(top->isObject);
  ASSERT_EQ(top->members.size(), 3u);
  EXPECT_EQ(top->members[0].first, "b");
  EXPECT_EQ(top->members[1].first, "a");
  EXPECT_TRUE(top->members[2].second.isNull());
}

TEST(JsonParse, DepthLimitIsTenThousandWithoutRecursion) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(maxDepth)));
  EXPECT_FALSE(parse(nested(maxDepth + 1)));
  // Deep values are read, written and torn down without recursion.
  std::string deepObject;
  for (int i = 0; i < maxDepth / 2; ++i) deepObject += "{\"k\":[";
  deepObject += "1";
  for (int i = 0; i < maxDepth / 2; ++i) deepObject += "] }";
  std::string out;
  // Run on the 256 KiB thread: parsing, writing and destroying the values there would overflow the
  // stack if any of them recursed per level. A failed ASSERT inside the lambda only returns from
  // the lambda.
  onSmallStack([&] {
    auto v = parse(nested(maxDepth));
    EXPECT_TRUE(v);
    auto w = parse(deepObject);
    ASSERT_TRUE(w);
    out = write(*w);
  });
  deepObject.erase(std::remove(deepObject.begin(), deepObject.end(), ' '), deepObject.end());
  EXPECT_EQ(out, deepObject);
}

TEST(JsonScanner, FindsValueBoundariesAcrossChunks) {
  const std::string stream = " {\"a\":[1,2,{\"b\":\"}\"}]} [true]\n\"x\" null";
  const std::vector<std::string> want = {" {\"a\":[1,2,{\"b\":\"}\"}]}", " [true]", "\n\"x\"",
                                         " null"};
  // Only the consumed part of each piece is appended and pos moves by consumed, so bytes left over
  // after Done are fed again to the reset scanner. Leading blanks and line feeds therefore belong
  // to the value that follows them.
  for (size_t chunk : {1u, 2u, 3u, 7u, 100u}) {
    std::vector<std::string> got;
    Scanner scanner;
    std::string current;
    size_t pos = 0;
    while (pos < stream.size()) {
      std::string_view piece = std::string_view(stream).substr(pos, chunk);
      size_t consumed = 0;
      auto st = scanner.feed(piece, consumed);
      ASSERT_NE(st, Scanner::Status::Error) << scanner.error();
      current.append(piece.substr(0, consumed));
      pos += consumed;
      if (st == Scanner::Status::Done) {
        got.push_back(current);
        current.clear();
        scanner.reset();
      }
    }
    EXPECT_EQ(got, want) << "chunk " << chunk;
  }
}

// A top-level number cannot be known complete until something follows it. The delimiter itself is
// not consumed (consumed is 0) and is left for the next value. finish() marks the end of input: a
// complete number gives Done, while an open array gives Error.
TEST(JsonScanner, TopLevelNumberEndsAtDelimiterOrEndOfInput) {
  Scanner s;
  size_t consumed = 0;
  EXPECT_EQ(s.feed("123", consumed), Scanner::Status::NeedMore);
  EXPECT_EQ(s.feed(" ", consumed), Scanner::Status::Done);
  EXPECT_EQ(consumed, 0u);
  Scanner t;
  EXPECT_EQ(t.feed("-4.5e3", consumed), Scanner::Status::NeedMore);
  EXPECT_EQ(t.finish(), Scanner::Status::Done);
  Scanner u;
  EXPECT_EQ(u.feed("[1", consumed), Scanner::Status::NeedMore);
  EXPECT_EQ(u.finish(), Scanner::Status::Error);
}

TEST(JsonWrite, EscapesAsTheWireRequires) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc3\xa9\xf0\x9f\x98\x80\x7f/", "\"\xc3\xa9\xf0\x9f\x98\x80\x7f/\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write(Value(c.in)), c.want) << c.in;
  }
}

TEST(JsonWrite, CompactWithKeysSortedByBytes) {
  // Keys come out in byte order: uppercase B sorts before lowercase a and b, and the multibyte key
  // sorts last.
  Object o{{"b", 1}, {"a", Array{true, nullptr, "x"}}, {"\xc3\xa9", Object{}}, {"B", Array{}}};
  EXPECT_EQ(write(Value(o)), "{\"B\":[],\"a\":[true,null,\"x\"],\"b\":1,\"\xc3\xa9\":{}}");
  // -9007199254740993 is -(2^53 + 1), which no double can hold. It comes out exactly only because
  // the int64 alternative is written as an integer.
  EXPECT_EQ(write(Value(std::int64_t{-9007199254740993})), "-9007199254740993");
}

TEST(JsonWrite, OutputParsesBackToTheSameValue) {
  for (const std::string& doc : validDocuments) {
    auto v = parse(doc);
    ASSERT_TRUE(v);
    std::string out = write(*v);
    auto back = parse(out);
    ASSERT_TRUE(back) << out;
    // Needs the Value equality operator. The second check also holds the written text to the
    // oracle.
    EXPECT_EQ(*back, *v) << out;
    EXPECT_EQ(toOracle(*back), numbersAsDoubles(nlohmann::json::parse(out))) << out;
  }
}

}  // namespace
}  // namespace kivane::json
