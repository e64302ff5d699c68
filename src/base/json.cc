/*
 * Reads and writes JSON in three stages that share one set of character rules. First, a
 * byte-at-a-time Scanner state machine checks syntax and depth and finds where a value ends. Next,
 * a Decoder walks the already-checked text and builds Values. Finally, a writer emits compact,
 * escaped text. The Decoder, the writer and the Value destructor all keep explicit work stacks
 * instead of recursing. The Decoder reads bytes with no bounds or syntax checks, so parse and
 * parseTopLevel run validate first, and parseTopLevelScanned relies on the caller's Scanner having
 * accepted the text.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kivane::json {

// ---- Value --------------------------------------------------------------------

namespace {

bool isContainer(const Value& v) { return v.isArray() || v.isObject(); }

// Moves the nested containers of `v` onto `pending`, leaving `v` shallow.
void takeChildren(Value& v, std::vector<Value>& pending) {
  // Only container children are moved out. Scalars stay where they are and are destroyed along
  // with `v`.
  if (auto* a = std::get_if<Array>(&v.v)) {
    for (Value& c : *a) {
      if (isContainer(c)) pending.push_back(std::move(c));
    }
  } else if (auto* o = std::get_if<Object>(&v.v)) {
    for (auto& member : *o) {
      if (isContainer(member.second)) pending.push_back(std::move(member.second));
    }
  }
}

}  // namespace

// Tears the tree down from a work list. Each value popped from `pending` first hands over its own
// container children, so when `next` is destroyed at the end of the iteration nothing nested is
// left beneath it.
Value::~Value() {
  if (!isContainer(*this)) return;
  std::vector<Value> pending;
  takeChildren(*this, pending);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    takeChildren(next, pending);
  }
}

// Mixed integer and double numbers compare as doubles, so Value(2) == Value(2.0) is true. Any
// other pair goes through the variant comparison, which needs the same alternative and compares
// array elements and object members through this operator.
bool Value::operator==(const Value& other) const {
  // Numbers compare by value whichever way they are held.
  if (isNumber() && other.isNumber()) {
    auto asDouble = [](const Value& x) {
      if (auto* d = std::get_if<double>(&x.v)) return *d;
      return static_cast<double>(std::get<std::int64_t>(x.v));
    };
    return asDouble(*this) == asDouble(other);
  }
  return v == other.v;
}

// ---- Scanner ------------------------------------------------------------------

namespace {

// JSON white space is exactly these four bytes; vertical tab and form feed are not included.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Makes the scanner usable for the next top-level value. This is needed because step() rejects
// every byte once Done or Failed is reached.
void Scanner::reset() {
  stack_.clear();
  error_.clear();
  state_ = State::BeginValue;
  stringIsKey_ = false;
  hexLeft_ = 0;
  literal_ = nullptr;
}

// Failed is sticky: feed returns Error at once and step rejects every byte until reset.
Scanner::Step Scanner::fail(std::string msg) {
  error_ = std::move(msg);
  state_ = State::Failed;
  return Step::Error;
}

// A value closed at depth zero finishes the scan. Inside a container, the next byte must be a
// separator or a closer.
Scanner::Step Scanner::endValue() {
  if (stack_.empty()) {
    state_ = State::Done;
    return Step::Done;
  }
  state_ = State::AfterValue;
  return Step::Continue;
}

// Advances the machine by one byte. Continue means the byte was taken. Redo means a number ended
// just before it, so the caller must present the same byte again in the new state. Done marks the
// end of the top-level value.
Scanner::Step Scanner::step(unsigned char c) {
  switch (state_) {
    // Right after '[', a ']' closes an empty array. Any other byte is handled as the start of the
    // first element.
    case State::BeginValueOrEnd:
      if (isSpace(c)) return Step::Continue;
      if (c == ']') {
        stack_.pop_back();
        return endValue();
      }
      [[fallthrough]];
    case State::BeginValue:
      if (isSpace(c)) return Step::Continue;
      switch (c) {
        case '{':
        case '[':
          // Depth counts open containers. With maxDepth 10000, the 10001st nested opener fails
          // before it is pushed.
          if (stack_.size() >= static_cast<size_t>(maxDepth)) return fail("exceeded max depth");
          stack_.push_back(static_cast<char>(c));
          state_ = c == '{' ? State::BeginKeyOrEnd : State::BeginValueOrEnd;
          return Step::Continue;
        case '"':
          // A string in value position: its closing quote ends a value instead of leading to ':'.
          stringIsKey_ = false;
          state_ = State::InString;
          return Step::Continue;
        case '-':
          state_ = State::Neg;
          return Step::Continue;
        case '0':
          state_ = State::Zero;
          return Step::Continue;
        // Literals keep their remaining letters in literal_ and match them one at a time; for
        // example, 'n' leaves "ull" still to come.
        case 't':
          literal_ = "rue";
          state_ = State::Literal;
          return Step::Continue;
        case 'f':
          literal_ = "alse";
          state_ = State::Literal;
          return Step::Continue;
        case 'n':
          literal_ = "ull";
          state_ = State::Literal;
          return Step::Continue;
        default:
          if (isDigit(c)) {
            state_ = State::Digits;
            return Step::Continue;
          }
          return fail("invalid character looking for beginning of value");
      }
    // Right after '{', a '}' closes an empty object. Otherwise only a quoted key may follow, so
    // "{1" fails.
    case State::BeginKeyOrEnd:
      if (isSpace(c)) return Step::Continue;
      if (c == '}') {
        stack_.pop_back();
        return endValue();
      }
      [[fallthrough]];
    case State::BeginKey:
      if (isSpace(c)) return Step::Continue;
      if (c != '"') return fail("invalid character looking for beginning of object key string");
      stringIsKey_ = true;
      state_ = State::InString;
      return Step::Continue;
    case State::AfterKey:
      if (isSpace(c)) return Step::Continue;
      if (c != ':') return fail("invalid character after object key");
      state_ = State::BeginValue;
      return Step::Continue;
    case State::AfterValue:
      if (isSpace(c)) return Step::Continue;
      // endValue enters AfterValue only inside a container, so stack_ is non-empty here. Its top
      // decides which separator and closer are allowed.
      if (stack_.back() == '{') {
        if (c == ',') {
          state_ = State::BeginKey;
          return Step::Continue;
        }
        if (c == '}') {
          stack_.pop_back();
          return endValue();
        }
        return fail("invalid character after object key:value pair");
      }
      if (c == ',') {
        state_ = State::BeginValue;
        return Step::Continue;
      }
      if (c == ']') {
        stack_.pop_back();
        return endValue();
      }
      return fail("invalid character after array element");
    case State::InString:
      // The closing quote of a key leads to ':'; the closing quote of a value ends that value.
      if (c == '"') {
        if (stringIsKey_) {
          state_ = State::AfterKey;
          return Step::Continue;
        }
        return endValue();
      }
      if (c == '\\') {
        state_ = State::InStringEsc;
        return Step::Continue;
      }
      // Raw control bytes must be escaped. Bytes from 0x80 up pass unchecked and are repaired
      // later by the Decoder.
      if (c < 0x20) return fail("invalid character in string literal");
      return Step::Continue;
    case State::InStringEsc:
      switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          state_ = State::InString;
          return Step::Continue;
        case 'u':
          hexLeft_ = 4;
          state_ = State::InStringHex;
          return Step::Continue;
        default:
          return fail("invalid character in string escape code");
      }
    case State::InStringHex:
      if (!isHex(c)) return fail("invalid character in \\u hexadecimal character escape");
      if (--hexLeft_ == 0) state_ = State::InString;
      return Step::Continue;
    // '-' must be followed by a digit. "-0" goes to Zero, so a following digit ends the number
    // after the 0.
    case State::Neg:
      if (c == '0') {
        state_ = State::Zero;
        return Step::Continue;
      }
      if (isDigit(c)) {
        state_ = State::Digits;
        return Step::Continue;
      }
      return fail("invalid character in numeric literal");
    case State::Digits:
      if (isDigit(c)) return Step::Continue;
      [[fallthrough]];
    // Zero never loops on digits. In "[01]" the 0 ends the number, and the '1' is then redone in
    // AfterValue and rejected.
    case State::Zero:
      if (c == '.') {
        state_ = State::Dot;
        return Step::Continue;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::Exp;
        return Step::Continue;
      }
      break;  // the number ended before this byte
    // A fraction needs at least one digit, so "1." followed by anything else fails.
    case State::Dot:
      if (!isDigit(c)) return fail("invalid character after decimal point in numeric literal");
      state_ = State::Frac;
      return Step::Continue;
    case State::Frac:
      if (isDigit(c)) return Step::Continue;
      if (c == 'e' || c == 'E') {
        state_ = State::Exp;
        return Step::Continue;
      }
      break;
    // The exponent sign is optional, but at least one digit must follow it.
    case State::Exp:
      if (c == '+' || c == '-') {
        state_ = State::ExpSign;
        return Step::Continue;
      }
      [[fallthrough]];
    case State::ExpSign:
      if (!isDigit(c)) return fail("invalid character in exponent of numeric literal");
      state_ = State::ExpDigits;
      return Step::Continue;
    case State::ExpDigits:
      if (isDigit(c)) return Step::Continue;
      break;
    case State::Literal:
      if (c != static_cast<unsigned char>(*literal_)) return fail("invalid character in literal");
      // Advancing literal_ past the last letter reaches its terminator and ends the value, so
      // "nul" followed by any byte other than 'l' fails.
      if (*++literal_ == '\0') return endValue();
      return Step::Continue;
    case State::Done:
    case State::Failed:
      return fail("scanner used after the end of its value");
  }
  // A number ended just before `c`: the byte belongs to what follows.
  Step s = endValue();
  return s == Step::Done ? s : Step::Redo;
}

// State persists across calls, so a value split over several chunks resumes where it stopped. The
// call returns at the first Done and leaves the later bytes for the caller.
Scanner::Status Scanner::feed(std::string_view data, size_t& consumed) {
  consumed = 0;
  if (state_ == State::Failed) return Status::Error;
  size_t i = 0;
  while (i < data.size()) {
    // Skips plain string bytes without stepping through them. The inner loop stops only on the
    // three kinds of byte that step() treats specially inside a string.
    if (state_ == State::InString) {
      // The body of a text: only a quote, a backslash or a control byte matters.
      while (i < data.size()) {
        auto c = static_cast<unsigned char>(data[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i;
      }
      // The chunk ended inside a string: every byte is consumed and the result is NeedMore.
      if (i == data.size()) break;
    }
    // Recorded before step() changes the state, so that Done can tell whether a number was ended
    // by this byte.
    State before = state_;
    Step s = step(static_cast<unsigned char>(data[i]));
    switch (s) {
      case Step::Continue:
        ++i;
        break;
      case Step::Redo:
        break;  // same byte again in the new state
      case Step::Error:
        return Status::Error;
      case Step::Done:
        // A top-level number ends before the byte that ended it.
        bool numberEnded = before == State::Digits || before == State::Zero ||
                           before == State::Frac || before == State::ExpDigits;
        // For "12 ", the space ends 12 while before is Digits, so consumed is 2. For "[1] ", the
        // ']' belongs to the value, so consumed is 3.
        consumed = numberEnded ? i : i + 1;
        return Status::Done;
    }
  }
  // Every byte was taken. A top-level number such as "42" stays open here until finish().
  consumed = i;
  return Status::NeedMore;
}

// Only a number can end at end of input, because none of its bytes shows it is complete; a
// top-level "42" becomes Done. Anything else still open fails, including empty input (still
// BeginValue), "1." and half a literal.
Scanner::Status Scanner::finish() {
  switch (state_) {
    case State::Digits:
    case State::Zero:
    case State::Frac:
    case State::ExpDigits:
      if (stack_.empty()) {
        state_ = State::Done;
        return Status::Done;
      }
      break;
    case State::Done:
      return Status::Done;
    default:
      break;
  }
  error_ = "unexpected end of JSON input";
  state_ = State::Failed;
  return Status::Error;
}

// ---- Decoding -------------------------------------------------------------------

namespace {

constexpr char32_t replacementChar = 0xFFFD;

// Encodes by range into 1 to 4 bytes. For example, U+00E9 is below 0x800, so it becomes 0xC0|3 =
// 0xC3 followed by 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

// Decodes one UTF-8 sequence at the start of `s`: the rune and its length, or
// U+FFFD and length 1 for a byte that does not start a valid (shortest-form,
// non-surrogate) sequence.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  // b(0) is read unchecked, which is why `s` must be non-empty. Each continuation byte is
  // bounds-checked by cont, so a sequence cut short at the end becomes U+FFFD.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // 0xC0 and 0xC1 are left out of the lead range because they could only start overlong two-byte
  // forms.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Rejects overlong three-byte forms (below 0x800) and encoded surrogates.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // Rejects overlong four-byte forms. The 0xF4 lead limit and this check cap code points at
    // U+10FFFF.
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {replacementChar, 1};
}

namespace {

// Callers check isHex first, so any byte that is not a digit or a lower-case hex letter is taken
// to be 'A' to 'F'.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads \uXXXX at s[i] if there is one.
bool readU4(std::string_view s, size_t i, char32_t& out) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
  char32_t r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(static_cast<unsigned char>(s[k]))) return false;
    r = r * 16 + static_cast<char32_t>(hexValue(s[k]));
  }
  out = r;
  return true;
}

// Decoder over a text the Scanner has accepted whole.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : s_(text) {}

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // No bounds check: this relies on a validated text, in which every value ends before the text
  // does.
  char peek() const { return s_[pos_]; }
  void advance() { ++pos_; }

  // A string starting at the opening quote.
  std::string string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        // The Scanner has already accepted this escape, so `e` is one of its allowed letters.
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            char32_t r = 0;
            // readU4 is given the backslash position. The Scanner guaranteed the four hex digits,
            // so the result is not checked.
            readU4(s_, pos_ - 2, r);
            pos_ += 4;
            if (r >= 0xD800 && r <= 0xDFFF) {
              char32_t lo = 0;
              if (r <= 0xDBFF && readU4(s_, pos_, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                pos_ += 6;
              } else {
                r = replacementChar;  // a lone surrogate
              }
            }
            appendUtf8(out, r);
            break;
          }
          default: out += e; break;  // " \ /
        }
        continue;
      }
      // Copies an ASCII run in one append, up to the next quote, backslash or non-ASCII byte.
      // Control bytes cannot appear, since the Scanner rejected them.
      if (static_cast<unsigned char>(c) < 0x80) {
        size_t run = pos_ + 1;
        while (run < s_.size()) {
          auto d = static_cast<unsigned char>(s_[run]);
          if (d >= 0x80 || d == '"' || d == '\\') break;
          ++run;
        }
        out.append(s_.data() + pos_, run - pos_);
        pos_ = run;
        continue;
      }
      // A valid multibyte sequence is copied as its original bytes. An invalid byte becomes the
      // three-byte U+FFFD, and decoding resumes at the next byte.
      auto [r, n] = decodeRune(s_.substr(pos_));
      if (r == replacementChar && n == 1) {
        appendUtf8(out, replacementChar);
      } else {
        out.append(s_.substr(pos_, n));
      }
      pos_ += n;
    }
  }

  // Collects the run of number characters that the Scanner validated and converts it with strtod,
  // so every decoded number is a double: "3" becomes 3.0.
  Result<Value> number() {
    size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (!(isDigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' ||
            c == 'e' || c == 'E')) {
        break;
      }
      ++pos_;
    }
    std::string literal(s_.substr(start, pos_ - start));
    errno = 0;
    double d = std::strtod(literal.c_str(), nullptr);
    // Underflow reads as the nearest double (zero); overflow fails.
    if (std::isinf(d)) return fail("number " + literal + " out of range");
    return Value(d);
  }

  // One whole value, without recursion.
  Result<Value> value() {
    // One open container, plus, for an object, the key still waiting for its value.
    struct Frame {
      Value container;
      std::string key;
    };
    std::vector<Frame> stack;
    for (;;) {
      skipSpace();
      Value v;
      char c = peek();
      // An empty container is complete at once. A non-empty one is pushed, and for an object its
      // first key is read before looping back to read the first value.
      if (c == '{' || c == '[') {
        advance();
        skipSpace();
        if (peek() == (c == '{' ? '}' : ']')) {
          advance();
          v = c == '{' ? Value(Object{}) : Value(Array{});
        } else {
          stack.push_back(Frame{c == '{' ? Value(Object{}) : Value(Array{}), {}});
          if (c == '{') stack.back().key = key();
          continue;
        }
      } else if (c == '"') {
        v = string();
      } else if (c == 't') {
        // Skips the whole literal, since the Scanner checked its letters. The 'n' branch leaves
        // `v` at its default null.
        pos_ += 4;
        v = true;
      } else if (c == 'f') {
        pos_ += 5;
        v = false;
      } else if (c == 'n') {
        pos_ += 4;
      } else {
        auto n = number();
        if (!n) return n;
        v = std::move(*n);
      }
      // Complete the containers that this value closes.
      for (;;) {
        // Adds `v` to the innermost container. After that, a ',' means another element follows
        // (for an object, its key is read too) and the outer loop reads it. A closer completes the
        // container, which becomes `v` for its parent. In [[1]], the 1 completes the inner array,
        // then the outer one, and the outer array is returned.
        if (stack.empty()) return v;
        Frame& top = stack.back();
        if (auto* a = std::get_if<Array>(&top.container.v)) {
          a->push_back(std::move(v));
        } else {
          // insert_or_assign makes a repeated key keep its last value.
          std::get<Object>(top.container.v).insert_or_assign(std::move(top.key), std::move(v));
        }
        skipSpace();
        char d = peek();
        advance();
        if (d == ',') {
          if (top.container.isObject()) top.key = key();
          break;
        }
        v = std::move(top.container);
        stack.pop_back();
      }
    }
  }

  // An object key and its colon.
  std::string key() {
    // Follows the layout the Scanner checked: optional spaces, the quoted key, more spaces, then
    // the colon, which is skipped without a check.
    skipSpace();
    std::string k = string();
    skipSpace();
    advance();  // ':'
    return k;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Accepts exactly one value followed by nothing but white space.
Result<> validate(std::string_view text) {
  // One feed covers the whole text. NeedMore means the input ended with the value still open, and
  // finish() either completes a top-level number or reports the end-of-input error. Empty input
  // fails there.
  Scanner scanner;
  size_t consumed = 0;
  Scanner::Status st = scanner.feed(text, consumed);
  if (st == Scanner::Status::NeedMore) st = scanner.finish();
  if (st == Scanner::Status::Error) return fail(scanner.error());
  // Only white space may follow the value, so "1 2" fails: the feed stops with consumed 1, and the
  // '2' is rejected here.
  for (size_t i = consumed; i < text.size(); ++i) {
    if (!isSpace(static_cast<unsigned char>(text[i]))) {
      return fail("invalid character after top-level value");
    }
  }
  return {};
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // Validating first keeps the Decoder's unchecked reads inside the text.
  if (auto ok = validate(text); !ok) return fail(ok.error());
  return Decoder(text).value();
}

Result<TopLevel> parseTopLevel(std::string_view text) {
  if (auto ok = validate(text); !ok) return fail(ok.error());
  return parseTopLevelScanned(text);
}

// A top-level object is walked member by member here, so order and duplicates are kept in
// top.members instead of collapsing into an Object. Each member goes through value(), which
// returns after one complete value.
Result<TopLevel> parseTopLevelScanned(std::string_view text) {
  Decoder d(text);
  TopLevel top;
  d.skipSpace();
  if (d.peek() != '{') {
    auto v = d.value();
    if (!v) return fail(v.error());
    top.value = std::move(*v);
    return top;
  }
  top.isObject = true;
  d.advance();
  d.skipSpace();
  // "{}" yields isObject true with no members.
  if (d.peek() == '}') return top;
  for (;;) {
    std::string k = d.key();
    auto v = d.value();
    if (!v) return fail(v.error());
    top.members.emplace_back(std::move(k), std::move(*v));
    d.skipSpace();
    // A ',' is consumed and the loop reads the next key. A '}' ends the object.
    char c = d.peek();
    d.advance();
    if (c == '}') return top;
  }
}

// ---- Writing ----------------------------------------------------------------------

void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto escapeU = [&out](unsigned code) {
    out += "\\u";
    out += hex[(code >> 12) & 0xF];
    out += hex[(code >> 8) & 0xF];
    out += hex[(code >> 4) & 0xF];
    out += hex[code & 0xF];
  };
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t run = i;
    while (run < s.size()) {
      auto d = static_cast<unsigned char>(s[run]);
      if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\' || d == '<' || d == '>' || d == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': escapeU(c); break;
        default:
          if (c < 0x20) {
            escapeU(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = decodeRune(s.substr(i));
    if ((r == replacementChar && n == 1) || r == 0x2028 || r == 0x2029) {
      escapeU(static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

namespace {

// Integers are written without a decimal point. Doubles use the shortest to_chars form, so 3.0 is
// written "3". Containers are ignored here because write() handles them.
void writeScalar(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[32];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, ec == std::errc() ? end : buf);
        } else if constexpr (std::is_same_v<T, std::string>) {
          writeString(out, x);
        }
      },
      v.v);
}

}  // namespace

// An iterative pre-order walk. Each container is opened and pushed and each scalar is written. The
// inner loop then writes closers and pops finished frames until it finds the next child. Array
// frames track an index, and object frames track an iterator over the byte-sorted map. A comma
// goes before every child except the first.
void write(std::string& out, const Value& value) {
  // An explicit stack of open containers and where each one stands.
  struct Frame {
    const Value* container;
    size_t index;                 // arrays
    Object::const_iterator next;  // objects
  };
  std::vector<Frame> stack;
  const Value* v = &value;
  for (;;) {
    if (const auto* a = std::get_if<Array>(&v->v)) {
      out += '[';
      stack.push_back(Frame{v, 0, {}});
      (void)a;
    } else if (const auto* o = std::get_if<Object>(&v->v)) {
      out += '{';
      stack.push_back(Frame{v, 0, o->begin()});
    } else {
      writeScalar(out, *v);
    }
    // Find the next value to write, closing finished containers.
    v = nullptr;
    while (!stack.empty() && v == nullptr) {
      Frame& top = stack.back();
      if (const auto* a = std::get_if<Array>(&top.container->v)) {
        if (top.index < a->size()) {
          if (top.index > 0) out += ',';
          v = &(*a)[top.index++];
        } else {
          out += ']';
          stack.pop_back();
        }
      } else {
        const auto& o = std::get<Object>(top.container->v);
        if (top.next != o.end()) {
          if (top.next != o.begin()) out += ',';
          writeString(out, top.next->first);
          out += ':';
          v = &top.next->second;
          ++top.next;
        } else {
          out += '}';
          stack.pop_back();
        }
      }
    }
    // The stack emptied after the root's last closer, or the root was a scalar.
    if (v == nullptr) return;
  }
}

std::string write(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace kivane::json
