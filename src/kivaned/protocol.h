// Requests, replies and the parameter accessors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kivane {

struct Request {
  std::string method;
  // Absent when the request had no "params", or null.
  std::optional<json::Object> params;

  // The accessors never fail: a missing or ill-typed value reads as empty.
  std::string param(std::string_view key) const;
  std::vector<std::string> paramStrings(std::string_view key) const;
  std::int64_t paramInt(std::string_view key) const;
  bool paramBool(std::string_view key) const;
  // Present whatever its value, null included.
  bool has(std::string_view key) const;

  const json::Value* find(std::string_view key) const;
};

struct Response {
  bool ok = false;
  std::string error;  // written only when not empty
  json::Object data;  // written only when not empty

  static Response success(json::Object data = {}) { return Response{true, {}, std::move(data)}; }
  static Response failure(std::string error) { return Response{false, std::move(error), {}}; }
};

// Decodes one complete JSON value (as found by json::Scanner) into a Request:
// keys matched to "method" and "params" by simple case folding, repeated keys
// applied in order, null read as an empty request.
Result<Request> decodeRequest(std::string_view text, bool scanned = false);

// One reply line: compact, keys "ok", "error", "data", ended by a line feed.
std::string encodeResponse(const Response& response);

// The reply to a method that the daemon does not know.
inline Response unknownMethod(const Request& req) {
  return Response::failure("unknown method: " + req.method);
}

// Unicode simple case folding equality, as used to match "method" and "params".
bool equalFold(std::string_view a, std::string_view b);

}  // namespace kivane
