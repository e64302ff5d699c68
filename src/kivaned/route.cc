#include "kivaned/route.h"

#include "base/spawn.h"
#include "base/text.h"

namespace kivane {

Result<> runIP(const std::vector<std::string>& args) {
  ToolRun run = runTool("ip", args);
  if (run.status) return {};
  return fail(Error("ip " + join(args, " ") + ": " + run.status.error().message() + " \u2014 " +
                        trimSpace(run.output),
                    run.status.error()));
}

// Not built yet: these methods answer like any unknown method.
Response handleAddRoute(const Request& req) { return unknownMethod(req); }
Response handleDelRoute(const Request& req) { return unknownMethod(req); }

}  // namespace kivane
