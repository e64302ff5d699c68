#include "kivaned/firewall.h"

#include "base/spawn.h"
#include "base/text.h"

namespace kivane {

Result<> runNft(const std::string& script) {
  ToolRun run = runTool("nft", {"-f", "-"}, &script);
  if (run.status) return {};
  return fail(Error("nft: " + run.status.error().message() + " \u2014 " + trimSpace(run.output),
                    run.status.error()));
}

bool isMissingTable(const std::string& text) {
  return text.find("No such file") != std::string::npos ||
         text.find("no such table") != std::string::npos;
}

// Not built yet: these methods answer like any unknown method.
Response handleEnableKillSwitch(const Request& req) { return unknownMethod(req); }
Response handleDisableKillSwitch(const Request& req) { return unknownMethod(req); }

}  // namespace kivane
