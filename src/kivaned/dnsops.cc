/*
 * Handles requests that change the resolver: per-link settings through resolvectl, and replacing,
 * relinking or removing /etc/resolv.conf. Each handler checks its parameters first and returns a
 * failure Response before running anything. The resolvectl handlers then run one resolvectl
 * command and turn its result into a Response through toResponse. The file handlers hold
 * resolvConfMu() for the whole operation and call replaceResolvConf or relinkResolvConf, which act
 * on the paths they are given and take no lock themselves.
 */
#include "kivaned/dnsops.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/spawn.h"
#include "base/text.h"
#include "kivaned/dns.h"
#include "kivaned/validate.h"

namespace kivane {
namespace {

// One resolvectl run; a failure reads "resolvectl STEP: CAUSE — OUTPUT".
Result<> runResolvectl(std::string_view step, const std::vector<std::string>& args) {
  // On failure, resolvectlError puts the tool's trimmed output into the error text.
  ToolRun run = runTool("resolvectl", args);
  if (!run.status) return fail(resolvectlError(step, run.status.error(), run.output));
  return {};
}

// The error message becomes the failure text unchanged, with no prefix added.
Response toResponse(const Result<>& r) {
  if (!r) return Response::failure(r.error().message());
  return Response::success();
}

}  // namespace

// ---- per-link resolver commands ----------------------------------------------

Response handleResolvectlSet(const Request& req) {
  std::string iface = req.param("iface");
  std::vector<std::string> servers = req.paramStrings("servers");
  if (!validIfaceName(iface)) return Response::failure("resolvectlSet: invalid interface name");
  if (servers.empty() || servers.size() > maxDnsServers) {
    return Response::failure("resolvectlSet: servers must contain 1-8 entries");
  }
  for (const std::string& server : servers) {
    if (!validAddr(server)) {
      return Response::failure("resolvectlSet: server must be a literal IP address");
    }
  }
  // Builds "resolvectl dns IFACE S1 S2 ...", with each server as its own argument.
  std::vector<std::string> args{"dns", iface};
  args.insert(args.end(), servers.begin(), servers.end());
  return toResponse(runResolvectl("dns", args));
}

Response handleResolvectlDomain(const Request& req) {
  std::string iface = req.param("iface");
  std::string domain = req.param("domain");
  if (!validIfaceName(iface)) return Response::failure("resolvectlDomain: invalid interface name");
  // "~." routes every lookup that no other link claims to this link.
  if (domain != "~." && !validDnsDomain(domain)) {
    return Response::failure("resolvectlDomain: invalid domain");
  }
  return toResponse(runResolvectl("domain", {"domain", iface, domain}));
}

Response handleResolvectlRevert(const Request& req) {
  std::string iface = req.param("iface");
  if (!validIfaceName(iface)) return Response::failure("resolvectlRevert: invalid interface name");
  // revert drops the DNS settings made on that link.
  return toResponse(runResolvectl("revert", {"revert", iface}));
}

Response handleResolvectlFlushCache(const Request&) {
  // Takes no parameters, so the request is ignored.
  return toResponse(runResolvectl("flush-caches", {"flush-caches"}));
}

// ---- resolv.conf file operations ---------------------------------------------

Result<> validateSymlinkTarget(std::string_view target) {
  // Emptiness is tested first so that target[0] below is never read on an empty view.
  if (target.empty()) return fail("target is required");
  if (target[0] != '/') return fail("target must be absolute");
  // Canonical here means unchanged by cleanPath.
  if (cleanPath(target) != target) return fail("target must be canonical");
  if (target.size() > maxSymlinkTargetBytes) return fail("target too long");
  return {};
}

Result<> validateResolvConfContent(std::string_view content) {
  if (content.empty()) return fail("content is required");
  // The limit is inclusive: exactly 65536 bytes passes, and 65537 fails.
  if (content.size() > maxResolvConfBytes) {
    return fail("content exceeds " + std::to_string(maxResolvConfBytes) + " bytes");
  }
  return {};
}

Result<> replaceResolvConf(const std::string& confPath, const std::string& stagedPath,
                           std::string_view content) {
  // The handlers pass a staged path in /etc beside the target, so the rename below stays within
  // one file system.
  if (Result<> w = dnsfs::writeFile(stagedPath, content); !w) {
    return fail(Error::wrap("stage: ", w.error()));
  }
  // One rename: a reader sees the old file or the whole new one. A symbolic
  // link at confPath is replaced, its target left alone.
  if (::rename(stagedPath.c_str(), confPath.c_str()) != 0) {
    return fail(Error::wrap("rename: ", Error::sys("rename", stagedPath + " " + confPath, errno)));
  }
  return {};
}

Result<> relinkResolvConf(const std::string& confPath, std::string_view target) {
  // Absence is accepted, so relinking works whether or not anything stood there; between this
  // removal and the symlink call, confPath does not exist.
  if (Result<> r = dnsfs::removeEntry(confPath); !r && !r.error().is(ENOENT)) {
    return fail(Error::wrap("remove: ", r.error()));
  }
  std::string linkText = std::string(target) + " " + confPath;
  // A path cannot carry a NUL byte into the kernel; passing the text would
  // silently link to the part before it.
  if (target.find('\0') != std::string_view::npos) {
    return fail(Error::wrap("symlink: ", Error::sys("symlink", linkText, EINVAL)));
  }
  // symlink needs a NUL-terminated string, which a string_view does not guarantee.
  std::string t(target);
  if (::symlink(t.c_str(), confPath.c_str()) != 0) {
    return fail(Error::wrap("symlink: ", Error::sys("symlink", linkText, errno)));
  }
  return {};
}

Response handleWriteResolvConf(const Request& req) {
  std::string content = req.param("content");
  if (Result<> v = validateResolvConfContent(content); !v) {
    return Response::failure("writeResolvConf: " + v.error().message());
  }
  // Taken after validation so a bad request does not wait for the lock, and held through staging
  // and rename so two writers never share the staged file.
  std::lock_guard<std::mutex> lock(resolvConfMu());
  if (Result<> r = replaceResolvConf(resolvConfPath, resolvConfStagedPath, content); !r) {
    return Response::failure("writeResolvConf: " + r.error().message());
  }
  return Response::success();
}

Response handleRestoreResolvConfSymlink(const Request& req) {
  std::string target = req.param("target");
  if (Result<> v = validateSymlinkTarget(target); !v) {
    return Response::failure("restoreResolvConfSymlink: " + v.error().message());
  }
  // Held across the removal and the symlink so other resolv.conf operations in the daemon never
  // see the gap between them.
  std::lock_guard<std::mutex> lock(resolvConfMu());
  if (Result<> r = relinkResolvConf(resolvConfPath, target); !r) {
    return Response::failure("restoreResolvConfSymlink: " + r.error().message());
  }
  return Response::success();
}

Response handleRemoveResolvConf(const Request&) {
  std::lock_guard<std::mutex> lock(resolvConfMu());
  // A missing file counts as success, so repeating the request is harmless.
  if (Result<> r = dnsfs::removeEntry(resolvConfPath); !r && !r.error().is(ENOENT)) {
    return Response::failure("removeResolvConf: " + r.error().message());
  }
  return Response::success();
}

}  // namespace kivane
