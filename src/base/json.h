// The daemon's own JSON reader and writer.
//
// The reader takes a byte stream one value at a time (Scanner finds where a
// value ends, parse() decodes it), repairs invalid UTF-8 and lone surrogates
// to U+FFFD instead of refusing them, and never recurses, so that a value
// nested 10000 levels deep costs no stack. The writer escapes < > & U+2028
// U+2029 and control characters, writes invalid UTF-8 as \ufffd, and sorts
// object keys by their bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kivane::json {

struct Value;
using Array = std::vector<Value>;
// std::string orders by unsigned bytes, so a map writes its keys sorted by bytes.
using Object = std::map<std::string, Value, std::less<>>;
// An object's members in the order written, duplicates kept.
using Members = std::vector<std::pair<std::string, Value>>;

struct Value {
  // Numbers read from the wire are doubles; integers are what handlers return.
  using Storage = std::variant<std::nullptr_t, bool, double, std::int64_t, std::string, Array, Object>;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  Value(int i) : v(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v(i) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Tears nested values down without recursion.
  ~Value();

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool isBool() const { return std::holds_alternative<bool>(v); }
  bool isNumber() const { return std::holds_alternative<double>(v) || std::holds_alternative<std::int64_t>(v); }
  bool isString() const { return std::holds_alternative<std::string>(v); }
  bool isArray() const { return std::holds_alternative<Array>(v); }
  bool isObject() const { return std::holds_alternative<Object>(v); }

  bool operator==(const Value& other) const;

  Storage v;
};

constexpr int maxDepth = 10000;

// Incremental boundary finder: feed it bytes until it reports that one whole
// value has been seen. It checks the syntax and the nesting depth as it goes.
class Scanner {
 public:
  enum class Status { NeedMore, Done, Error };
  // Scans from `data`; returns Done with `consumed` set to the bytes that end
  // the value (leading white space included), NeedMore when every byte was
  // taken and the value is still open, or Error with a message.
  Status feed(std::string_view data, size_t& consumed);
  // The end of the stream was reached: a pending top-level number ends here.
  Status finish();
  const std::string& error() const { return error_; }
  void reset();

 private:
  // What the next byte may be.
  enum class State : std::uint8_t {
    BeginValue,         // a value (after white space)
    BeginKeyOrEnd,      // after '{'
    BeginKey,           // after ',' in an object
    AfterKey,           // expecting ':'
    BeginValueOrEnd,    // after '['
    AfterValue,         // expecting ',' or the container's end
    InString,
    InStringEsc,
    InStringHex,        // inside \uXXXX; hexLeft_ digits to go
    Neg,                // after '-'
    Zero,               // after a leading 0
    Digits,             // integer digits
    Dot,                // after '.'
    Frac,               // fraction digits
    Exp,                // after 'e'
    ExpSign,            // after 'e+' or 'e-'
    ExpDigits,
    Literal,            // inside true/false/null
    Done,
    Failed,
  };
  enum class Step : std::uint8_t { Continue, Done, Redo, Error };
  Step step(unsigned char c);
  Step endValue();  // a value just ended
  Step fail(std::string msg);

  std::vector<char> stack_;  // '{' or '[' for each open container
  std::string error_;
  State state_ = State::BeginValue;
  bool stringIsKey_ = false;
  int hexLeft_ = 0;
  const char* literal_ = nullptr;  // the rest of true/false/null still to come
};

// Decodes one complete JSON text. Object keys repeated within an object: the
// last one wins. Fails on syntax errors, numbers beyond double range and
// nesting deeper than maxDepth.
Result<Value> parse(std::string_view text);

// Like parse(), but keeps the members of a top-level object in the order
// written, duplicates included. A top-level value that is not an object is
// returned in `value` with `isObject` false.
struct TopLevel {
  bool isObject = false;
  Members members;
  Value value;
};
Result<TopLevel> parseTopLevel(std::string_view text);
// The same for a text that a Scanner has just accepted whole.
Result<TopLevel> parseTopLevelScanned(std::string_view text);

// Decodes one UTF-8 sequence at the start of non-empty `s`: the rune and its
// length, or U+FFFD and length 1 for a byte that does not start a valid
// (shortest-form, non-surrogate) sequence.
std::pair<char32_t, size_t> decodeRune(std::string_view s);

// Compact JSON with the daemon's escaping rules.
void write(std::string& out, const Value& value);
std::string write(const Value& value);
void writeString(std::string& out, std::string_view s);

}  // namespace kivane::json
