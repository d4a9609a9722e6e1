/*
 * Finds which network interface the kernel would route a packet to a given IPv4 or IPv6 address
 * out of, by sending one RTM_GETROUTE request over a netlink route socket. It builds the request
 * with a host-length RTA_DST attribute, then reads replies until one with its sequence number
 * arrives. The reply is either an error, which maps to 0 or nullopt, or a route, whose RTA_OIF
 * attribute gives the index.
 */
#include "platform/sysconfig/route_lookup.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::sysconfig {

std::optional<int> routeInterfaceIndex(const std::string& address) {
  unsigned char bytes[16];
  int family = AF_INET;
  std::size_t length = 4;
  // IPv4 is tried first and IPv6 only if that fails; for example "::1" fails as IPv4 and is parsed
  // as IPv6, giving a 16-byte key and a 128-bit prefix.
  if (::inet_pton(AF_INET, address.c_str(), bytes) != 1) {
    if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return std::nullopt;
    family = AF_INET6;
    length = 16;
  }
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  // Closes the socket on every return path below, including the early nullopt returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Bounds each recv to one second; a timeout makes recv fail, which returns nullopt.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // RTM_GETROUTE for the one address: the route the kernel would use.
  struct {
    nlmsghdr header;
    rtmsg route;
    // Room for the RTA_DST attribute: RTA_LENGTH(16) is 20 bytes for IPv6, well within 64.
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(family);
  // A full-length prefix (32 or 128) asks about the single host, not a network.
  request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
  // The attribute goes right after the aligned rtmsg, where the kernel's RTM_RTA walk expects it.
  auto* destination = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                NLMSG_ALIGN(request.header.nlmsg_len));
  destination->rta_type = RTA_DST;
  destination->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  std::memcpy(RTA_DATA(destination), bytes, length);
  // The length grows to cover the attribute: for IPv4, NLMSG_LENGTH(12) is 28, plus RTA_LENGTH(4)
  // of 8 gives 36; for IPv6, 28 + 20 gives 48.
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_LENGTH(length);
  // A zeroed nl_pid addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return std::nullopt;

  // Aligned so that the buffer can be walked as nlmsghdr records.
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // Skips anything that is not the answer to this request's sequence number 1.
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // No route (ENETUNREACH, EHOSTUNREACH), or one that refuses
        // (EACCES for a prohibited one, EINVAL for a blackhole): nowhere to
        // send it. Any other error says nothing about the route.
        const int error = -e->error;
        if (error == ENETUNREACH || error == EHOSTUNREACH || error == EACCES || error == EINVAL)
          return 0;
        return std::nullopt;
      }
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
      // Any route type other than unicast or local, such as unreachable or blackhole, means there
      // is nowhere to send it.
      if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) return 0;
      int attributesLeft = static_cast<int>(RTM_PAYLOAD(h));
      // Walks the attributes that follow rtmsg, within the payload length, looking for the output
      // interface.
      for (rtattr* a = RTM_RTA(route); RTA_OK(a, attributesLeft); a = RTA_NEXT(a, attributesLeft)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
          int index = 0;
          std::memcpy(&index, RTA_DATA(a), sizeof index);
          return index;
        }
      }
      // A route without an output interface attribute counts as no route.
      return 0;
    }
  }
}

}  // namespace platform::sysconfig
