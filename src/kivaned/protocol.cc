/*
 * Turns one JSON request text into a Request, and a Response into one reply line. decodeRequest
 * fills method and params, and the handlers then read params only through find. The accessors
 * built on find turn absence, null or a wrong type into an empty value instead of an error.
 * encodeResponse writes ok first, then error and data only when they are not empty.
 */
#include "kivaned/protocol.h"

#include <cmath>
#include <limits>

namespace kivane {

const json::Value* Request::find(std::string_view key) const {
  // A request without params, or whose params were reset by a null, reads as if every key were
  // missing.
  if (!params) return nullptr;
  auto it = params->find(key);
  return it == params->end() ? nullptr : &it->second;
}

bool Request::has(std::string_view key) const {
  return find(key) != nullptr;
}

std::string Request::param(std::string_view key) const {
  const json::Value* v = find(key);
  if (v == nullptr) return {};
  if (const auto* s = std::get_if<std::string>(&v->v)) return *s;
  return {};
}

std::vector<std::string> Request::paramStrings(std::string_view key) const {
  std::vector<std::string> out;
  const json::Value* v = find(key);
  if (v == nullptr) return out;
  // Elements that are not strings are skipped, so ["a",1,"b"] gives {"a","b"}, and a value that is
  // not an array gives an empty list.
  if (const auto* a = std::get_if<json::Array>(&v->v)) {
    for (const json::Value& e : *a) {
      if (const auto* s = std::get_if<std::string>(&e.v)) out.push_back(*s);
    }
  }
  return out;
}

std::int64_t Request::paramInt(std::string_view key) const {
  const json::Value* v = find(key);
  if (v == nullptr) return 0;
  if (const auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
  const auto* d = std::get_if<double>(&v->v);
  if (d == nullptr) return 0;
  // Doubles truncate toward zero: 3.9 gives 3 and -2.5 gives -2.
  double t = std::trunc(*d);
  // Out of range converts to the smallest integer, as the hardware conversion does.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // The negated test also catches NaN, and 1e19 gives the minimum, while -2^63 itself is in range
  // and exact.
  if (!(t < limit && t >= -limit)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

bool Request::paramBool(std::string_view key) const {
  const json::Value* v = find(key);
  if (v == nullptr) return false;
  const auto* b = std::get_if<bool>(&v->v);
  return b != nullptr && *b;
}

namespace {

// The simple case folding orbit of an ASCII letter includes two characters
// beyond ASCII: U+017F (long s) folds with s, U+212A (Kelvin sign) with k.
bool foldsTo(char32_t r, char ascii) {
  auto lower = [](char32_t c) -> char32_t { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  char32_t a = lower(static_cast<unsigned char>(ascii));
  if (lower(r) == a) return true;
  return (r == 0x017F && a == 's') || (r == 0x212A && a == 'k');
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  // b is walked as ASCII bytes while a is decoded rune by rune, so b must be the plain ASCII key;
  // "PARAMſ" matches "params" through the long s.
  for (char c : b) {
    if (i >= a.size()) return false;
    auto [r, n] = json::decodeRune(a.substr(i));
    if (!foldsTo(r, c)) return false;
    i += n;
  }
  // Rejects a when runes remain after b is used up.
  return i == a.size();
}

Result<Request> decodeRequest(std::string_view text, bool scanned) {
  Result<json::TopLevel> top =
      scanned ? json::parseTopLevelScanned(text) : json::parseTopLevel(text);
  if (!top) return fail(top.error());
  Request req;
  if (!top->isObject) {
    if (top->value.isNull()) return req;
    return fail("cannot read a request from a JSON value that is not an object");
  }
  for (auto& [key, value] : top->members) {
    if (equalFold(key, "method")) {
      // A null method is skipped, so an earlier method key keeps its value.
      if (value.isNull()) continue;
      auto* s = std::get_if<std::string>(&value.v);
      if (s == nullptr) return fail("method must be a string");
      req.method = std::move(*s);
    } else if (equalFold(key, "params")) {
      if (value.isNull()) {
        req.params.reset();
        continue;
      }
      auto* o = std::get_if<json::Object>(&value.v);
      if (o == nullptr) return fail("params must be an object");
      // Repeated params objects merge key by key, and a later value replaces an earlier one; a
      // null params in between discards everything before it.
      if (!req.params) req.params.emplace();
      for (auto& [k, v] : *o) req.params->insert_or_assign(k, std::move(v));
    }
  }
  return req;
}

std::string encodeResponse(const Response& response) {
  std::string out;
  out.reserve(64 + response.error.size());
  out += response.ok ? "{\"ok\":true" : "{\"ok\":false";
  if (!response.error.empty()) {
    out += ",\"error\":";
    json::writeString(out, response.error);
  }
  // Data members are written in the object's iteration order, so Response::success() alone yields
  // {"ok":true} followed by a line feed.
  if (!response.data.empty()) {
    out += ",\"data\":{";
    for (auto it = response.data.begin(); it != response.data.end(); ++it) {
      if (it != response.data.begin()) out += ',';
      json::writeString(out, it->first);
      out += ':';
      json::write(out, it->second);
    }
    out += '}';
  }
  out += "}\n";
  return out;
}

}  // namespace kivane
