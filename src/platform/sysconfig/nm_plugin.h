// platform::sysconfig::NMPlugin: the NetworkManager VPN plugins that make
// this system's PPTP, L2TP, IPSec and IKEv2 services, one row each, as plain
// data. Whatever the connection types (ipc/connection_types.h), the client's
// windows and the connection driver (nm_connection_driver.h) know of a
// plugin is read from its row; the driver builds each kind's profile in one
// exhaustive switch over NMPluginKind (nm_profiles.cpp), so a new kind
// without its profile does not build.
//
// Guarantees:
//  1. kNMPlugins holds exactly one row per NMPluginKind, row i for kind i
//     (checked when compiling); nmPlugin(kind) is that row.
//  2. nmPluginInstalled answers as NetworkManager finds its plugins: a
//     "*.name" file in one of the folders names the row's D-Bus service.
//
// Thread safety: constants and pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysconfig/preferences.h"

namespace platform::sysconfig {

inline constexpr const char* kNMPluginDirectory = "/usr/lib/NetworkManager/VPN";
inline constexpr const char* kNMLocalPluginDirectory = "/etc/NetworkManager/VPN";

enum class NMPluginKind {
  kPPTP,
  kL2TP,   // L2TP over IPsec
  kIPSec,  // IKEv1 with a group pre-shared key and XAuth, served by vpnc
  kIKEv2,  // IKEv2 with a pre-shared key (strongSwan's charon-nm)
  // Not a kind: one past the last. A new kind goes just above it, with its
  // row at the end of kNMPlugins.
  kEnd
};

// The kernel device the plugin's programs open: none of their own, PPP's
// (/dev/ppp) or a tunnel device (/dev/net/tun).
enum class NMPluginDevice { kNone, kPPP, kTun };

struct NMPlugin {
  NMPluginKind kind;
  // The plugin's short name ("pptp").
  std::string_view name;
  // Its D-Bus service type, which its profiles name.
  std::string_view serviceType;
  // The Debian package that brings it.
  std::string_view package;
  // The type's name in what the user reads ("PPTP").
  std::string_view kindName;
  // The network service's interface type that it serves (a service whose
  // interface chain holds it is made by this plugin).
  std::string_view interfaceType;
  // The key of the profile's data that names the server.
  std::string_view gatewayKey;
  // The plugin's "could not connect" failure in words.
  std::string_view linkFailure;
  NMPluginDevice device;
};

inline constexpr NMPlugin kNMPlugins[] = {
    {NMPluginKind::kPPTP, "pptp", "org.freedesktop.NetworkManager.pptp", "network-manager-pptp",
     "PPTP", kSCNetworkInterfaceTypePPTP, "gateway",
     "the PPTP program (pppd) could not establish the link", NMPluginDevice::kPPP},
    {NMPluginKind::kL2TP, "l2tp", "org.freedesktop.NetworkManager.l2tp", "network-manager-l2tp",
     "L2TP", kSCNetworkInterfaceTypeL2TP, "gateway",
     "the L2TP and IPsec programs could not establish the link", NMPluginDevice::kPPP},
    {NMPluginKind::kIPSec, "vpnc", "org.freedesktop.NetworkManager.vpnc", "network-manager-vpnc",
     "IPSec", kSCNetworkInterfaceTypeIPSec, "IPSec gateway",
     "the IPSec program (vpnc) could not establish the link", NMPluginDevice::kTun},
    {NMPluginKind::kIKEv2, "strongswan", "org.freedesktop.NetworkManager.strongswan",
     "network-manager-strongswan", "IPsec/IKEv2", kSCNetworkInterfaceTypeIKEv2, "address",
     "the VPN program could not establish the link", NMPluginDevice::kNone},
};

namespace nm_plugin_detail {

constexpr bool onePluginRowPerKindInOrder() {
  if (std::size(kNMPlugins) != static_cast<std::size_t>(NMPluginKind::kEnd)) return false;
  for (std::size_t i = 0; i < std::size(kNMPlugins); ++i)
    if (static_cast<std::size_t>(kNMPlugins[i].kind) != i) return false;
  return true;
}

}  // namespace nm_plugin_detail

static_assert(nm_plugin_detail::onePluginRowPerKindInOrder(),
              "kNMPlugins needs one row per NMPluginKind, in the enum's order");

constexpr const NMPlugin& nmPlugin(NMPluginKind kind) {
  return kNMPlugins[static_cast<std::size_t>(kind)];
}

// Whether `key` of a profile's data names the server (some row's gatewayKey).
constexpr bool nmIsGatewayKey(std::string_view key) {
  for (const NMPlugin& plugin : kNMPlugins)
    if (plugin.gatewayKey == key) return true;
  return false;
}

// Whether NetworkManager would find the plugin (guarantee 2).
bool nmPluginInstalled(const NMPlugin& plugin, const std::vector<std::string>& directories = {
                                                   kNMPluginDirectory, kNMLocalPluginDirectory});

}  // namespace platform::sysconfig
