// The properties that the fuzz targets check, shared with the unit test that
// replays every seed and every kept crasher (tests/unit/fuzz_regression_test.cc),
// so that a finding, once fixed, stays fixed.
//
// Each check takes the fuzzer's bytes and returns an empty text when every
// property held, or a description of the first one that broke. Oracles: glibc's
// inet_pton for addresses, std::regex for the two name patterns, nlohmann/json
// for JSON syntax, and glibc's case tables for key folding.
//
//   request_stream  a byte stream in chunks of any size through the
//                   connection's reading steps (Scanner, decodeRequest) and
//                   encodeResponse: well-formed, canonical reply lines, and the
//                   same outcome however the stream was cut
//   writer          any value written parses back to the same value
//   validators      validAddr, validPrefix, validIfaceName, validDnsDomain
//   nft_listing     parseNftListing on any bytes, and on listings built from a
//                   known table
//   keys_accessors  equalFold, the request's key matching, the four accessors
#pragma once

#include <arpa/inet.h>
#include <locale.h>
#include <netinet/in.h>
#include <wctype.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "kivaned/nftops.h"
#include "kivaned/protocol.h"
#include "kivaned/validate.h"

namespace kivane::fuzz {

using Check = std::string (*)(std::string_view);

// ---- helpers ------------------------------------------------------------------

// Bytes as a C string literal, for findings.
inline std::string show(std::string_view s, size_t limit = 200) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < limit; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  if (s.size() > limit) out += "...";
  return out + "\"";
}

// One UTF-8 sequence by RFC 3629: shortest form, no surrogates, nothing
// beyond U+10FFFF. A byte that starts no valid sequence counts as one
// invalid rune of length 1.
struct Rune {
  char32_t code;
  size_t length;
  bool valid;
};

inline Rune decodeStrict(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t more;
  char32_t code;
  char32_t least;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    more = 1;
    code = b0 & 0x1fu;
    least = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    more = 2;
    code = b0 & 0x0fu;
    least = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    more = 3;
    code = b0 & 0x07u;
    least = 0x10000;
  } else {
    return {0xfffd, 1, false};
  }
  if (s.size() <= more) return {0xfffd, 1, false};
  for (size_t i = 1; i <= more; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return {0xfffd, 1, false};
    code = (code << 6) | (b & 0x3fu);
  }
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    return {0xfffd, 1, false};
  }
  return {code, more + 1, true};
}

inline bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeStrict(s.substr(i));
    if (!r.valid) return false;
    i += r.length;
  }
  return true;
}

// Every byte that starts no valid sequence becomes U+FFFD.
inline std::string repairUtf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeStrict(s.substr(i));
    if (r.valid) {
      out.append(s.substr(i, r.length));
    } else {
      out += "\xef\xbf\xbd";
    }
    i += r.length;
  }
  return out;
}

inline void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// The deepest nesting of brackets outside strings; an upper bound for any
// prefix, good enough to keep recursive oracles off deep inputs.
inline size_t nestingDepth(std::string_view s) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Reads the fuzzer's bytes as a sequence of small decisions; zeros once they
// run out.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  bool empty() const { return pos_ >= data_.size(); }
  std::uint8_t byte() { return empty() ? 0 : static_cast<std::uint8_t>(data_[pos_++]); }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  // Raw bytes, of a length chosen by the next byte.
  std::string raw(size_t maxLength) {
    size_t n = byte() % (maxLength + 1);
    n = std::min(n, data_.size() - std::min(pos_, data_.size()));
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // Valid UTF-8 of up to maxRunes runes, each byte giving one rune (bytes from
  // 0x80 up stand for the runes of that number, two bytes long in UTF-8, and a
  // few select ones reach further).
  std::string text(size_t maxRunes) {
    size_t n = byte() % (maxRunes + 1);
    std::string s;
    for (size_t i = 0; i < n && !empty(); ++i) {
      std::uint8_t b = byte();
      switch (b) {
        case 0xfa:
          appendUtf8(s, 0x2028);
          break;
        case 0xfb:
          appendUtf8(s, 0x17f);
          break;
        case 0xfc:
          appendUtf8(s, 0x212a);
          break;
        case 0xfd:
          appendUtf8(s, 0xfffd);
          break;
        case 0xfe:
          appendUtf8(s, 0x1f600);
          break;
        default:
          appendUtf8(s, b);
      }
    }
    return s;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Visits every value under `root`, the root included, without recursion.
template <class Visit>
void forEachValue(const json::Value& root, Visit visit) {
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    visit(*v);
    if (const auto* a = std::get_if<json::Array>(&v->v)) {
      for (const json::Value& e : *a) pending.push_back(&e);
    } else if (const auto* o = std::get_if<json::Object>(&v->v)) {
      for (const auto& [k, e] : *o) {
        visit(json::Value(k));
        pending.push_back(&e);
      }
    }
  }
}

// A nlohmann value as ours: numbers become doubles. Recursive: shallow values only.
inline json::Value fromNlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return nullptr;
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return static_cast<double>(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<double>(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return j.get<double>();
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      json::Array a;
      for (const auto& e : j) a.push_back(fromNlohmann(e));
      return a;
    }
    case nlohmann::json::value_t::object: {
      json::Object o;
      for (const auto& [k, e] : j.items()) o.insert_or_assign(k, fromNlohmann(e));
      return o;
    }
    default:
      return nullptr;
  }
}

// What a reply line may never hold: raw control characters, < > &, U+2028,
// U+2029 or invalid UTF-8 (all of them escaped by the writer).
inline std::string unescapedProblem(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    Rune r = decodeStrict(line.substr(i));
    if (!r.valid) return "invalid UTF-8 at byte " + std::to_string(i);
    if (r.code < 0x20 || r.code == '<' || r.code == '>' || r.code == '&' || r.code == 0x2028 ||
        r.code == 0x2029) {
      return "unescaped U+" + std::to_string(static_cast<unsigned>(r.code)) + " at byte " +
             std::to_string(i);
    }
    i += r.length;
  }
  return {};
}

// ---- request_stream -------------------------------------------------------------

// How a connection ended, and what it wrote before.
struct Served {
  std::string replies;
  std::string end;
  size_t requests = 0;
  bool operator==(const Served&) const = default;
};

// Serves `stream` the way a connection does, arriving in chunks whose sizes
// come from `chunkSize`: one value at a time through a fresh Scanner, bytes
// beyond its end kept for the next, each value decoded and answered.
template <class ChunkSize, class Answer, class OnValue>
Served serve(std::string_view stream, ChunkSize chunkSize, Answer answer, OnValue onValue) {
  Served out;
  std::string buf;
  size_t start = 0, scanned = 0, pos = 0;
  json::Scanner scanner;
  for (;;) {
    if (scanned < buf.size()) {
      size_t consumed = 0;
      json::Scanner::Status st = scanner.feed(std::string_view(buf).substr(scanned), consumed);
      if (st == json::Scanner::Status::Error) {
        out.end = "malformed: " + scanner.error();
        return out;
      }
      if (st == json::Scanner::Status::Done) {
        std::string text = buf.substr(start, scanned + consumed - start);
        start = scanned = scanned + consumed;
        scanner = json::Scanner();
        onValue(text);
        Result<Request> req = decodeRequest(text);
        if (!req) {
          out.end = "bad request: " + req.error().message();
          return out;
        }
        out.replies += encodeResponse(answer(*req));
        ++out.requests;
        continue;
      }
      if (consumed != buf.size() - scanned) {
        out.end = "scanner took " + std::to_string(consumed) + " of " +
                  std::to_string(buf.size() - scanned) + " bytes without an end";
        return out;
      }
      scanned = buf.size();
    }
    if (pos == stream.size()) {
      out.end = "end of stream";
      return out;
    }
    size_t n = std::min<size_t>(std::max<size_t>(chunkSize(), 1), stream.size() - pos);
    buf.append(stream.substr(pos, n));
    pos += n;
  }
}

// The first byte seeds the chunk sizes; the rest is the stream.
inline std::string checkRequestStream(std::string_view data) {
  if (data.empty()) return {};
  const auto seed = static_cast<std::uint8_t>(data[0]);
  const std::string_view stream = data.substr(1);
  std::string problem;

  // Echoes what was decoded, so that the writer meets whatever the reader made.
  // Moves rather than copies: a copy of a value nested 10000 deep recurses.
  auto answer = [&problem](Request& req) {
    if (!validUtf8(req.method)) problem = "decoded method is not valid UTF-8: " + show(req.method);
    Response r = req.method.size() % 2 == 1 ? Response::failure(req.method) : Response::success();
    if (req.params) {
      json::Value params(std::move(*req.params));
      forEachValue(params, [&problem](const json::Value& v) {
        if (const auto* s = std::get_if<std::string>(&v.v);
            s && !validUtf8(*s) && problem.empty()) {
          problem = "decoded text is not valid UTF-8: " + show(*s);
        }
      });
      r.data = std::move(std::get<json::Object>(params.v));
    }
    if (!req.method.empty()) r.data.insert_or_assign("method", req.method);
    return r;
  };

  // Each value whose text nlohmann/json accepts must read the same here.
  auto differential = [&problem](const std::string& text) {
    if (!problem.empty() || nestingDepth(text) > 200) return;
    nlohmann::json oracle = nlohmann::json::parse(text, nullptr, false);
    if (oracle.is_discarded()) return;
    Result<json::Value> ours = json::parse(text);
    if (!ours) {
      problem = "nlohmann/json reads " + show(text) + " but we fail: " + ours.error().message();
    } else if (!(*ours == fromNlohmann(oracle))) {
      problem = "value of " + show(text) + " differs from nlohmann/json's " + oracle.dump();
    }
  };
  auto none = [](const std::string&) {};

  Served whole = serve(
      stream, [&] { return stream.size(); }, answer, differential);
  if (!problem.empty()) return problem;

  // The same stream byte by byte, and in chunks of sizes drawn from the seed.
  Served bytewise = serve(
      stream, [] { return size_t{1}; }, answer, none);
  std::uint32_t state = seed * 2654435761u + 1;
  const size_t span = 1 + seed % 64;
  Served chunked = serve(
      stream,
      [&] {
        state = state * 1103515245u + 12345u;
        return size_t{1} + (state >> 16) % span;
      },
      answer, none);
  if (!(bytewise == whole)) {
    return "byte by byte: " + bytewise.end + " after " + std::to_string(bytewise.requests) +
           " replies; whole: " + whole.end + " after " + std::to_string(whole.requests);
  }
  if (!(chunked == whole)) {
    return "in chunks up to " + std::to_string(span) + ": " + chunked.end + " after " +
           std::to_string(chunked.requests) + " replies; whole: " + whole.end + " after " +
           std::to_string(whole.requests);
  }
  if (!problem.empty()) return problem;

  // Every reply: one line, escaped, canonical, parsing back to itself.
  std::string_view rest = whole.replies;
  size_t lines = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return "reply stream does not end with a line feed";
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    ++lines;
    if (std::string p = unescapedProblem(line); !p.empty()) return "reply " + show(line) + ": " + p;
    if (line.rfind("{\"ok\":true", 0) != 0 && line.rfind("{\"ok\":false", 0) != 0) {
      return "reply does not begin with \"ok\": " + show(line);
    }
    if (!nlohmann::json::accept(line)) return "reply is not JSON to nlohmann/json: " + show(line);
    // Read back as a reply and written again, it must come out the same.
    Result<json::Value> back = json::parse(line);
    if (!back) return "reply does not parse: " + back.error().message();
    auto* fields = std::get_if<json::Object>(&back->v);
    if (fields == nullptr) return "reply is not an object: " + show(line);
    Response again;
    for (auto& [key, value] : *fields) {
      if (key == "ok" && value.isBool()) {
        again.ok = std::get<bool>(value.v);
      } else if (key == "error" && value.isString()) {
        again.error = std::get<std::string>(value.v);
      } else if (key == "data" && value.isObject()) {
        again.data = std::move(std::get<json::Object>(value.v));  // a copy would recurse
      } else {
        return "reply holds an unexpected " + show(key) + ": " + show(line);
      }
    }
    if (std::string rewritten = encodeResponse(again); rewritten != std::string(line) + "\n") {
      return "reply is not canonical: " + show(line) + " rewrites as " + show(rewritten);
    }
  }
  if (lines != whole.requests) return "replies and requests differ in number";
  return {};
}

// ---- writer ---------------------------------------------------------------------

// A value built from the fuzzer's bytes: containers up to `maxDepth` deep,
// texts of raw bytes (invalid UTF-8 and control characters included).
inline json::Value buildValue(Bytes& in, size_t maxDepth, size_t maxNodes) {
  struct Open {
    json::Value container;
  };
  std::vector<Open> stack;
  stack.push_back({json::Value(json::Array{})});
  auto add = [&](json::Value v) {
    json::Value& top = stack.back().container;
    if (auto* a = std::get_if<json::Array>(&top.v)) {
      a->push_back(std::move(v));
    } else {
      std::get<json::Object>(top.v).insert_or_assign(in.raw(12), std::move(v));
    }
  };
  for (size_t nodes = 0; !in.empty() && nodes < maxNodes; ++nodes) {
    switch (in.byte() % 10) {
      case 0:
        add(nullptr);
        break;
      case 1:
        add(true);
        break;
      case 2:
        add(false);
        break;
      case 3:
        add(static_cast<std::int64_t>(in.u64()));
        break;
      case 4: {
        std::uint64_t bits = in.u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) add(d);
        break;
      }
      case 5:
        add(in.raw(40));
        break;
      case 6:
        if (stack.size() < maxDepth) stack.push_back({json::Value(json::Array{})});
        break;
      case 7:
        if (stack.size() < maxDepth) stack.push_back({json::Value(json::Object{})});
        break;
      case 8:
        if (stack.size() > 1) {
          json::Value done = std::move(stack.back().container);
          stack.pop_back();
          add(std::move(done));
        }
        break;
      default:
        add(static_cast<std::int64_t>(in.byte()) - 128);
        break;
    }
  }
  while (stack.size() > 1) {
    json::Value done = std::move(stack.back().container);
    stack.pop_back();
    add(std::move(done));
  }
  return std::move(stack.back().container);
}

// What reading the written value must give: texts and keys repaired, keys
// that repair to the same text merged (the later one in written order wins).
inline json::Value repaired(const json::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.v)) return repairUtf8(*s);
  if (const auto* a = std::get_if<json::Array>(&v.v)) {
    json::Array out;
    for (const json::Value& e : *a) out.push_back(repaired(e));
    return out;
  }
  if (const auto* o = std::get_if<json::Object>(&v.v)) {
    json::Object out;
    for (const auto& [k, e] : *o) out.insert_or_assign(repairUtf8(k), repaired(e));
    return out;
  }
  return v;
}

// writeString built another way: valid stretches through nlohmann/json's
// escaping, then the daemon's extra escapes; each invalid byte as \ufffd.
inline std::string referenceString(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && decodeStrict(s.substr(j)).valid) j += decodeStrict(s.substr(j)).length;
    if (j > i) {
      std::string dumped = nlohmann::json(std::string(s.substr(i, j - i))).dump();
      std::string_view inner = std::string_view(dumped).substr(1, dumped.size() - 2);
      for (size_t k = 0; k < inner.size(); ++k) {
        char c = inner[k];
        if (c == '<') {
          out += "\\u003c";
        } else if (c == '>') {
          out += "\\u003e";
        } else if (c == '&') {
          out += "\\u0026";
        } else if (inner.substr(k, 3) == "\xe2\x80\xa8") {
          out += "\\u2028";
          k += 2;
        } else if (inner.substr(k, 3) == "\xe2\x80\xa9") {
          out += "\\u2029";
          k += 2;
        } else {
          out += c;
        }
      }
      i = j;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  return out + "\"";
}

inline std::string checkWriter(std::string_view data) {
  Bytes in(data);
  // The first text on its own, against the reference escaping.
  std::string first = in.raw(64);
  std::string written;
  json::writeString(written, first);
  if (std::string want = referenceString(first); written != want) {
    return "writeString(" + show(first) + ") = " + show(written) + ", want " + show(want);
  }

  json::Value value = buildValue(in, 64, 4000);
  std::string out = json::write(value);
  if (std::string p = unescapedProblem(out); !p.empty()) return show(out) + ": " + p;
  Result<json::Value> back = json::parse(out);
  if (!back) return "written " + show(out) + " does not parse: " + back.error().message();
  if (!(*back == repaired(value))) return "written " + show(out) + " reads back as another value";
  nlohmann::json oracle = nlohmann::json::parse(out, nullptr, false);
  if (oracle.is_discarded()) return "nlohmann/json refuses what we wrote: " + show(out);
  if (!(fromNlohmann(oracle) == *back)) return "nlohmann/json reads " + show(out) + " otherwise";
  return {};
}

// ---- validators -----------------------------------------------------------------

inline bool refPton(int family, std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(family, std::string(s).c_str(), buf) == 1;
}

inline bool refAddr(std::string_view s) {
  size_t percent = s.find('%');
  if (percent != std::string_view::npos) {
    return percent + 1 < s.size() && refPton(AF_INET6, s.substr(0, percent));
  }
  return refPton(AF_INET, s) || refPton(AF_INET6, s);
}

inline bool refPrefix(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = s.substr(0, slash);
  std::string_view len = s.substr(slash + 1);
  if (addr.find('%') != std::string_view::npos) return false;
  int most;
  if (refPton(AF_INET, addr)) {
    most = 32;
  } else if (refPton(AF_INET6, addr)) {
    most = 128;
  } else {
    return false;
  }
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return false;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= most;
}

inline bool refPattern(const std::regex& pattern, std::string_view s) {
  // Neither pattern matches more than 253 characters; std::regex recurses per character.
  return s.size() <= 300 && std::regex_match(s.begin(), s.end(), pattern);
}

inline std::string checkValidators(std::string_view s) {
  static const std::regex ifacePattern{std::string(ifaceNamePattern)};
  static const std::regex dnsPattern{std::string(dnsDomainPattern)};
  auto differs = [&s](const char* name, bool got) {
    return std::string(name) + "(" + show(s) + ") = " + (got ? "true" : "false") +
           ", the reference says otherwise";
  };
  if (bool got = validAddr(s); got != refAddr(s)) return differs("validAddr", got);
  if (bool got = validPrefix(s); got != refPrefix(s)) return differs("validPrefix", got);
  if (bool got = validIfaceName(s); got != refPattern(ifacePattern, s)) {
    return differs("validIfaceName", got);
  }
  if (bool got = validDnsDomain(s); got != refPattern(dnsPattern, s)) {
    return differs("validDnsDomain", got);
  }
  return {};
}

// ---- nft_listing ----------------------------------------------------------------

inline std::string describe(const nftTableSnapshot& s) {
  std::string out = s.present ? "present" : "absent";
  for (const auto& c : s.chains) out += " chain(" + show(c.name) + "," + show(c.policy) + ")";
  for (const auto& r : s.rules) {
    out += " rule(" + show(r.chain) + "," + std::to_string(r.handle) + "," + show(r.comment) + ")";
  }
  return out;
}

inline bool sameSnapshot(const nftTableSnapshot& a, const nftTableSnapshot& b) {
  if (a.present != b.present || a.chains.size() != b.chains.size() ||
      a.rules.size() != b.rules.size()) {
    return false;
  }
  for (size_t i = 0; i < a.chains.size(); ++i) {
    if (a.chains[i].name != b.chains[i].name || a.chains[i].policy != b.chains[i].policy)
      return false;
  }
  for (size_t i = 0; i < a.rules.size(); ++i) {
    if (a.rules[i].chain != b.rules[i].chain || a.rules[i].handle != b.rules[i].handle ||
        a.rules[i].comment != b.rules[i].comment) {
      return false;
    }
  }
  return true;
}

// A listing in the shape nft -j prints, built from the fuzzer's bytes, and the
// snapshot it stands for (nothing when the listing must be refused).
inline std::pair<std::string, std::optional<nftTableSnapshot>> buildListing(Bytes& in) {
  using J = nlohmann::json;
  nftTableSnapshot want;
  want.present = true;
  bool refused = false;
  J entries = J::array();
  entries.push_back(
      {{"metainfo",
        {{"version", "1.0.6"}, {"release_name", "Lester Gooch #5"}, {"json_schema_version", 1}}}});
  entries.push_back({{"table", {{"family", "inet"}, {"name", "kivane"}, {"handle", 1}}}});
  const int items = in.byte() % 10;
  for (int i = 0; i < items; ++i) {
    const std::uint8_t kind = in.byte() % 7;
    J chain = {{"family", "inet"}, {"table", "kivane"}, {"handle", i + 1}};
    J rule = {{"family", "inet"}, {"table", "kivane"}, {"expr", J::array({{{"accept", nullptr}}})}};
    nftChainInfo c;
    nftRuleEntry r;
    if (kind == 0 || kind == 5) {
      c.name = in.text(10);
      chain["name"] = c.name;
      if (in.byte() & 1) {
        c.policy = in.byte() & 1 ? "accept" : "drop";
        chain["type"] = "filter";
        chain["hook"] = "output";
        chain["prio"] = 0;
        chain["policy"] = c.policy;
      }
    }
    if (kind == 1 || kind == 5) {
      r.chain = in.text(10);
      rule["chain"] = r.chain;
      switch (in.byte() % 5) {
        case 0:
          r.handle = in.byte();
          break;
        case 1:
          r.handle = static_cast<std::int64_t>(in.u64() >> 1);
          break;
        case 2:
          r.handle = -static_cast<std::int64_t>(in.byte());
          break;
        case 3:
          // Beyond the signed 64-bit range: refused.
          rule["handle"] = in.u64() | (std::uint64_t{1} << 63);
          refused = true;
          break;
        default:
          break;  // no handle: reads as 0
      }
      if (!rule.contains("handle") && r.handle != 0) rule["handle"] = r.handle;
      if (in.byte() & 1) {
        r.comment = in.text(20);
        rule["comment"] = r.comment;
      }
    }
    switch (kind) {
      case 0:
        entries.push_back({{"chain", chain}});
        want.chains.push_back(c);
        break;
      case 1:
        entries.push_back({{"rule", rule}});
        want.rules.push_back(r);
        break;
      case 2:
        entries.push_back(nullptr);
        break;
      case 3:
        entries.push_back({{"set", {{"name", in.text(5)}, {"type", "ipv4_addr"}}}});
        break;
      case 4:
        entries.push_back({{"chain", nullptr}, {"rule", nullptr}});
        break;
      case 5:
        entries.push_back({{"chain", chain}, {"rule", rule}});
        want.chains.push_back(c);
        want.rules.push_back(r);
        break;
      default: {
        // A chain whose name is not a text: refused.
        J bad = chain;
        bad["name"] = in.byte();
        entries.push_back({{"chain", bad}});
        refused = true;
      }
    }
  }
  J doc = {{"nftables", entries}};
  std::string text = in.byte() & 1 ? doc.dump(2) : doc.dump();
  if (refused) return {text, std::nullopt};
  return {text, want};
}

inline std::string checkNftListing(std::string_view data) {
  // The bytes as they are.
  Result<nftTableSnapshot> raw = parseNftListing(data);
  if (!raw && raw.error().message().rfind("parse nft json: ", 0) != 0) {
    return "error without its prefix: " + raw.error().message();
  }
  if (raw && !nlohmann::json::accept(data)) return "read a listing that is not JSON: " + show(data);
  if (raw && !raw->present) return "a listing that was read says the table is absent";

  // A listing built from the bytes, against what it holds.
  Bytes in(data);
  auto [text, want] = buildListing(in);
  Result<nftTableSnapshot> got = parseNftListing(text);
  if (!want) {
    if (got) return "read a listing that must be refused: " + show(text, 2000);
    return {};
  }
  if (!got) return "refused " + show(text, 2000) + ": " + got.error().message();
  if (!sameSnapshot(*got, *want)) {
    return "read " + describe(*got) + ", want " + describe(*want) + " from " + show(text, 2000);
  }
  return {};
}

// ---- keys_accessors ---------------------------------------------------------------

// The runes whose simple case folding orbit holds the ASCII character c, from
// glibc's case tables: c itself, its other case, and the runes whose upper or
// lower case is one of them. U+0130 and U+0131 (dotted and dotless i) map to
// ASCII only in Turkic folding, which simple folding leaves out.
inline bool refFoldsTo(char32_t r, char c) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  const auto u = static_cast<unsigned char>(c);
  if (r == u) return true;
  if (r == 0x130 || r == 0x131 || utf8 == nullptr) return false;
  const wint_t upper = towupper_l(u, utf8), lower = towlower_l(u, utf8);
  if (upper == lower) return false;  // not a letter
  const auto w = static_cast<wint_t>(r);
  return w == upper || w == lower || towupper_l(w, utf8) == upper || towlower_l(w, utf8) == lower;
}

inline bool refEqualFold(std::string_view a, std::string_view asciiKey) {
  size_t i = 0;
  for (char c : asciiKey) {
    if (i >= a.size()) return false;
    Rune r = decodeStrict(a.substr(i));
    if (!r.valid || !refFoldsTo(r.code, c)) return false;
    i += r.length;
  }
  return i == a.size();
}

inline std::int64_t refInt(const json::Value* v) {
  if (v == nullptr) return 0;
  if (const auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
  const auto* d = std::get_if<double>(&v->v);
  if (d == nullptr) return 0;
  const long double t = std::trunc(static_cast<long double>(*d));
  if (t >= 9223372036854775808.0L || t < -9223372036854775808.0L) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(t);
}

inline std::string checkAccessors(const Request& req, const std::string& key) {
  const json::Value* v = nullptr;
  if (req.params) {
    auto it = req.params->find(key);
    if (it != req.params->end()) v = &it->second;
  }
  const std::string where = " for key " + show(key);
  if (req.has(key) != (v != nullptr)) return "has() wrong" + where;
  const auto* s = v ? std::get_if<std::string>(&v->v) : nullptr;
  if (req.param(key) != (s ? *s : std::string())) return "param() wrong" + where;
  std::vector<std::string> strings;
  if (const auto* a = v ? std::get_if<json::Array>(&v->v) : nullptr) {
    for (const json::Value& e : *a) {
      if (const auto* es = std::get_if<std::string>(&e.v)) strings.push_back(*es);
    }
  }
  if (req.paramStrings(key) != strings) return "paramStrings() wrong" + where;
  if (req.paramInt(key) != refInt(v)) {
    return "paramInt() = " + std::to_string(req.paramInt(key)) + ", want " +
           std::to_string(refInt(v)) + where;
  }
  const auto* b = v ? std::get_if<bool>(&v->v) : nullptr;
  if (req.paramBool(key) != (b != nullptr && *b)) return "paramBool() wrong" + where;
  return {};
}

// Bytes up to the first zero byte are a key; the bytes after it a request.
inline std::string checkKeysAndAccessors(std::string_view data) {
  size_t zero = data.find('\0');
  std::string_view key = data.substr(0, zero);
  std::string_view request = zero == std::string_view::npos ? data : data.substr(zero + 1);

  // equalFold against the reference, for the request's two keys and an
  // ASCII key made from the bytes.
  std::string asciiKey;
  for (char c : key) {
    if (c > ' ' && c < 0x7f && asciiKey.size() < 12) asciiKey += c;
  }
  for (const std::string& target : {std::string("method"), std::string("params"), asciiKey}) {
    if (bool got = equalFold(key, target); got != refEqualFold(key, target)) {
      return "equalFold(" + show(key) + ", " + show(target) + ") = " + (got ? "true" : "false");
    }
  }

  // The request's keys are matched the same way: the key with a text, then
  // with an object.
  std::string quoted;
  json::writeString(quoted, key);
  const std::string fixed = repairUtf8(key);
  const bool isMethod = refEqualFold(fixed, "method"), isParams = refEqualFold(fixed, "params");
  Result<Request> withText = decodeRequest("{" + quoted + ":\"x\"}");
  if (isParams != !withText) return "a text under key " + show(key) + ": wrong outcome";
  if (withText && (withText->method == "x") != isMethod)
    return "key " + show(key) + " misread as method";
  Result<Request> withObject = decodeRequest("{" + quoted + ":{\"k\":true}}");
  if (isMethod != !withObject) return "an object under key " + show(key) + ": wrong outcome";
  if (withObject && withObject->paramBool("k") != isParams)
    return "key " + show(key) + " misread as params";

  // The accessors, on every key of a request that decodes, and on keys it lacks.
  Result<Request> req = decodeRequest(request);
  if (!req) return {};
  std::vector<std::string> keys = {"", std::string(key), "iface", "mtu", "servers", "replace"};
  if (req->params) {
    for (const auto& [k, v] : *req->params) {
      keys.push_back(k);
      std::string other = k;
      for (char& c : other) c = static_cast<char>(c ^ 0x20);  // another case: a different key
      keys.push_back(other);
    }
  }
  for (const std::string& k : keys) {
    if (std::string p = checkAccessors(*req, k); !p.empty()) return p + " in " + show(request);
  }
  return {};
}

// ---- the targets ------------------------------------------------------------------

struct Target {
  const char* name;  // its directory under tests/fuzz
  Check check;
};

inline constexpr Target targets[] = {
    {"request_stream", checkRequestStream},    {"writer", checkWriter},
    {"validators", checkValidators},           {"nft_listing", checkNftListing},
    {"keys_accessors", checkKeysAndAccessors},
};

// The fuzzers' entry: a finding aborts, and libFuzzer keeps the input.
inline int runFuzzCheck(Check check, const std::uint8_t* data, size_t size) {
  std::string finding = check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!finding.empty()) {
    std::fprintf(stderr, "\n==== finding: %s\n", finding.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace kivane::fuzz
