// routeInterfaceIndex: which interface the kernel would send a packet to an
// address out of, as `ip route get` tells it, asked over rtnetlink.
//
// The answer is this process's network namespace's (a helper that runs
// beside NetworkManager sees NetworkManager's routes).
//
// Thread safety: a pure function of the kernel's tables; any thread. It
// blocks for at most a second (the kernel answers at once).
#pragma once

#include <optional>
#include <string>

namespace platform::sysconfig {

// The index of the interface a packet to `address` (an IPv4 or IPv6
// address as text) would leave by; 0 when there is no route there (none,
// or one that refuses: unreachable, prohibited, a blackhole); nullopt when
// `address` is not an address, or the kernel could not be asked.
std::optional<int> routeInterfaceIndex(const std::string& address);

}  // namespace platform::sysconfig
