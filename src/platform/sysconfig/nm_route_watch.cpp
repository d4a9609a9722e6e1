// NMConnectionDriver's watch of the route to each connected server: a
// connection whose server the kernel no longer routes outside the tunnel is
// ended, rather than left to a VPN program that spins on its own packets.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "platform/sysconfig/nm_driver_internal.h"
#include "platform/sysconfig/route_lookup.h"

namespace platform::sysconfig {

using namespace nm_internal;

void NMConnectionDriver::Worker::watchServerRoute(Tracked& t) {
  t.serverDevice = 0;
  t.serverRouteGone = false;
  // A server given by name is not watched (vpnc resolved it; we do not).
  const std::optional<int> device = routeInterfaceIndex(t.server);
  if (!device || *device <= 0) return;
  t.serverDevice = *device;
  if (routeEvents_ >= 0) return;
  // The kernel tells every change of routes and links on this socket.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
    ::close(fd);
    return;
  }
  routeEvents_ = fd;
  routeSource_ = dispatch::Source::read(fd, queue_);
  routeSource_->setEventHandler([this, alive = alive_, fd] {
    if (!*alive) return;
    // What changed does not matter: the look asks the kernel afresh.
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      break;
    }
    scheduleRouteCheck();
  });
  routeSource_->setCancelHandler([fd] { ::close(fd); });
  routeSource_->resume();
}

void NMConnectionDriver::Worker::scheduleRouteCheck() {
  const bool watched = std::any_of(tracked_.begin(), tracked_.end(), [](const Tracked& t) {
    return !t.ended && t.connected && t.serverDevice > 0;
  });
  if (!watched || routeCheckPending_) return;
  routeCheckPending_ = true;
  // Routes often change in several steps (a route replaced is one deleted,
  // then one added): the look waits for them to settle.
  queue_->after(kRouteSettle, [this, alive = alive_] {
    if (!*alive) return;
    routeCheckPending_ = false;
    checkServerRoutes();
    processBus();
  });
}

void NMConnectionDriver::Worker::checkServerRoutes() {
  bool again = false;
  for (Tracked& t : tracked_) {
    if (t.ended || !t.connected || t.deactivating || t.serverDevice <= 0) continue;
    const std::optional<int> device = routeInterfaceIndex(t.server);
    if (!device || *device == t.serverDevice) {
      t.serverRouteGone = false;
      continue;
    }
    if (!t.serverRouteGone) {
      // Once more, a little later, before it counts.
      t.serverRouteGone = true;
      again = true;
      continue;
    }
    // Gone at two looks: nothing of the tunnel reaches the server any
    // more. NetworkManager stops the plugin and its program.
    t.deactivating = true;
    t.stopRequested = true;
    if (bus_ && !nmOwner_.empty())
      BusCall().call(bus_, kNMBusName, kNMPath, kNMBusName, "DeactivateConnection", "o",
                     t.activePath.c_str());
    end(t, {std::nullopt,
            platform::format("the route to the %@ server (%@) went away", t.plugin->kindName,
                             t.server),
            {}});
  }
  if (again) scheduleRouteCheck();
}

}  // namespace platform::sysconfig
