/*
 * Creates the TUN device for the tunnel and serves the configureTun method. openTun opens the
 * clone device, asks TUNSETIFF for a TUN device without packet information, and reads the
 * resulting name back from the same record. handleConfigureTun checks iface, cidr and mtu before
 * handing them to configureInterface.
 */
#include "kivaned/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "kivaned/tunnel.h"
#include "kivaned/validate.h"

namespace kivane {

static_assert(sizeof(ifreq) == 40, "the interface request record is 40 bytes");
static_assert(TUNSETIFF == 1074025674, "TUNSETIFF as the kernel defines it");
static_assert((IFF_TUN | IFF_NO_PI) == 0x1001);

Result<OpenedTun> openTun(const std::string& name) {
  int fd = ::open(tunDevicePath, O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys("open", tunDevicePath, errno));

  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // A 16-character name fills ifr_name with no terminator, which is why the name is read back with
  // nullTerminatedString.
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // errno is saved first because close may change it.
    int err = errno;
    ::close(fd);
    return fail(Error::wrap("TUNSETIFF " + quote(name) + ": ", Error::fromErrno(err)));
  }
  // The name comes from the record the kernel filled, not from the argument.
  return OpenedTun{fd, nullTerminatedString(ifr.ifr_name)};
}

std::string nullTerminatedString(const char (&buffer)[16]) {
  const char* end = std::find(buffer, buffer + 16, '\0');
  return std::string(buffer, end);
}

Response handleConfigureTun(const Request& req) {
  std::string iface = req.param("iface");
  std::string cidr = req.param("cidr");
  if (iface.empty() || cidr.empty())
    return Response::failure("configureTun: iface and cidr are required");
  if (!validIfaceName(iface)) return Response::failure("configureTun: invalid interface name");
  if (!validPrefix(cidr)) {
    return Response::failure("configureTun: cidr must be an address/prefix like 10.8.0.2/24");
  }
  // Any positive MTU goes to ip as given: the kernel is the judge here.
  std::int64_t mtu = req.paramInt("mtu");
  // A missing, null, zero or negative mtu falls back to 1400.
  if (mtu <= 0) mtu = defaultTunMtu;
  if (auto done = configureInterface(iface, cidr, mtu); !done) {
    return Response::failure(done.error().message());
  }
  return Response::success();
}

}  // namespace kivane
