#include "kivaned/route.h"

#include "base/spawn.h"
#include "base/text.h"
#include "kivaned/validate.h"

namespace kivane {

Result<> runIP(const std::vector<std::string>& args) {
  ToolRun run = runTool("ip", args);
  if (run.status) return {};
  return fail(Error("ip " + join(args, " ") + ": " + run.status.error().message() + " \u2014 " +
                        trimSpace(run.output),
                    run.status.error()));
}

Response answerIP(const std::vector<std::string>& args) {
  Result<> r = runIP(args);
  if (!r) return Response::failure(r.error().message());
  return Response::success();
}

// Optional parameters count as given in three ways: replace when it is the
// boolean true, via and dev when they are non-empty texts, metric and table
// whenever their key is there at all (their value then read as an integer,
// so null or a text gives 0).
Response handleAddRoute(const Request& req) {
  std::string dst = req.param("dst");
  if (dst.empty()) return Response::failure("addRoute: dst is required");
  if (!validRouteDst(dst)) {
    return Response::failure("addRoute: dst must be 'default', an address or a CIDR prefix");
  }
  std::vector<std::string> args{"route", req.paramBool("replace") ? "replace" : "add", dst};
  if (std::string via = req.param("via"); !via.empty()) {
    if (!validAddr(via)) return Response::failure("addRoute: via must be a literal IP address");
    args.insert(args.end(), {"via", via});
  }
  if (std::string dev = req.param("dev"); !dev.empty()) {
    if (!validIfaceName(dev)) return Response::failure("addRoute: invalid interface name");
    args.insert(args.end(), {"dev", dev});
  }
  if (req.has("metric")) {
    args.insert(args.end(), {"metric", std::to_string(req.paramInt("metric"))});
  }
  if (req.has("table")) {
    args.insert(args.end(), {"table", std::to_string(req.paramInt("table"))});
  }
  return answerIP(args);
}

Response handleDelRoute(const Request& req) {
  std::string dst = req.param("dst");
  if (dst.empty()) return Response::failure("delRoute: dst is required");
  if (!validRouteDst(dst)) {
    return Response::failure("delRoute: dst must be 'default', an address or a CIDR prefix");
  }
  std::vector<std::string> args{"route", "del", dst};
  if (req.has("table")) {
    args.insert(args.end(), {"table", std::to_string(req.paramInt("table"))});
  }
  return answerIP(args);
}

}  // namespace kivane
