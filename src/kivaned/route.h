// The ip tool runner and the route methods.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kivaned/protocol.h"

namespace kivane {

// Runs ip with the arguments. Failure text: "ip ARGS: CAUSE — OUTPUT".
Result<> runIP(const std::vector<std::string>& args);

// Runs ip and answers ok, or ok false with runIP's text unchanged: the text
// already names "ip" and the arguments, so no method name goes before it.
Response answerIP(const std::vector<std::string>& args);

Response handleAddRoute(const Request& req);
Response handleDelRoute(const Request& req);

}  // namespace kivane
