// The connection types, one row each: everything the client and the
// protocol know about a type is read from kConnectionTypes, so adding a type
// is adding a row (and its number in helper_protocol.h's ConnectionType).
//
// Guarantees:
//  1. kConnectionTypes holds exactly one row per ConnectionType, row i for
//     type i (checked when compiling); connectionTypeInfo(type) is that row,
//     nullptr for a number outside the enum.
//  2. connectionRequestOperation(type) is the row's operation: the request
//     that starts the type; nullptr for IKEv2 (set up by the system itself,
//     not by the helper) and for numbers outside the enum.
//  3. Rows that share a radio in the Advanced preferences are adjacent, and
//     the fallback ranks that are not 0 are distinct (checked when compiling).
//  4. A row's operation is one the helper serves (checked when compiling);
//     the client builds each type's request in one exhaustive switch
//     (client/core/xpc_wrapper.cpp), so a new type without its request
//     does not build.
//
// What the rows say is plain data (a plugin is its row of
// platform/sysconfig/nm_plugin.h): whether this machine has the plugin,
// program or device a row names is asked by the client (see
// client/ui/advanced_preferences_view_controller.h).
//
// Thread safety: constants and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "ipc/helper_protocol.h"
#include "platform/sysconfig/nm_plugin.h"

namespace ipc {

// The accounts that may use a type: BaseAccount::accountType() of the
// account kind.
enum class AccountFamily : int {
  kPPTP = 1,     // PPTPAccount
  kOpenVPN = 2,  // OpenAccount
};

// A program the helper runs to make a connection (where it lies is the
// client's XPCWrapper's to say).
enum class HelperProgram {
  kNone,
  kSSTPClient,
  kOpenVPN,
};

// A kernel device a connection needs, and the text that says it is missing
// (a localisation key of the client; nullptr: no text of its own).
struct KernelDevice {
  const char* path;
  const char* missingKey;
};
inline constexpr KernelDevice kPPPDevice{"/dev/ppp", "PreferencesProtocolPPPMissingDescription"};
inline constexpr KernelDevice kTunDevice{"/dev/net/tun", nullptr};

// The NetworkManager plugins that make types.
inline constexpr const platform::sysconfig::NMPlugin* kPPTPPlugin =
    &platform::sysconfig::nmPlugin(platform::sysconfig::NMPluginKind::kPPTP);
inline constexpr const platform::sysconfig::NMPlugin* kL2TPPlugin =
    &platform::sysconfig::nmPlugin(platform::sysconfig::NMPluginKind::kL2TP);
inline constexpr const platform::sysconfig::NMPlugin* kIPSecPlugin =
    &platform::sysconfig::nmPlugin(platform::sysconfig::NMPluginKind::kIPSec);

struct ConnectionTypeInfo {
  ConnectionType type;
  // The type's name in the menus and the status line ("OpenVPN UDP"); also
  // its entry in the transport pop-up when its radio has several rows.
  const char* name;
  // The title of the Advanced preferences radio that chooses it ("OpenVPN");
  // adjacent rows with the same title share the radio.
  const char* radio;
  // The radio's label (a localisation key) while the account's plan has
  // servers of the family.
  const char* descriptionKey;
  AccountFamily family;
  // The request that starts it (one of the operations); nullptr: the helper
  // does not make it.
  const char* operation;
  // What makes it on this machine: NetworkManager's plugin (nullptr: none),
  // the helper's program and the kernel device (nullptr: none).
  const platform::sysconfig::NMPlugin* plugin;
  HelperProgram program;
  const KernelDevice* device;
  // The greyed label (a localisation key) when what makes it is missing:
  // for a plugin's type when the plugin is not installed, for another when
  // this machine cannot make it (the device's own text first). nullptr: the
  // radio is never greyed for this machine's sake.
  const char* missingKey;
  // When the chosen type cannot be made, the account's types are tried in
  // this order (after the account's default); 0: never chosen that way.
  int fallbackRank;
  // A plan that cannot use the type (0: none).
  std::int64_t excludedPlan;
};

inline constexpr ConnectionTypeInfo kConnectionTypes[] = {
    {kConnectionTypePPTP, "PPTP", "PPTP", "PreferencesProtocolPPTPDescription",
     AccountFamily::kPPTP, kPPTPConnectionRequest, kPPTPPlugin, HelperProgram::kNone, &kPPPDevice,
     "PreferencesProtocolPPTPSierraDescription", 3, 0},
    {kConnectionTypeL2TP, "L2TP", "L2TP", "PreferencesProtocolL2TPDescription",
     AccountFamily::kPPTP, kL2TPConnectionRequest, kL2TPPlugin, HelperProgram::kNone, &kPPPDevice,
     "PreferencesProtocolL2TPMissingDescription", 1, 0},
    {kConnectionTypeSSTP, "SSTP", "SSTP", "PreferencesProtocolSSTPDescription",
     AccountFamily::kPPTP, kSSTPConnectionRequest, nullptr, HelperProgram::kSSTPClient, &kPPPDevice,
     "PreferencesProtocolSSTPMissingDescription", 2, 0},
    {kConnectionTypeOpenVPNUDP, "OpenVPN UDP", "OpenVPN", "PreferencesProtocolOpenVPNDescription",
     AccountFamily::kOpenVPN, kOpenVPNConnectionRequest, nullptr, HelperProgram::kOpenVPN,
     &kTunDevice, nullptr, 4, 0},
    {kConnectionTypeOpenVPNTCP, "OpenVPN TCP", "OpenVPN", "PreferencesProtocolOpenVPNDescription",
     AccountFamily::kOpenVPN, kOpenVPNConnectionRequest, nullptr, HelperProgram::kOpenVPN,
     &kTunDevice, nullptr, 5, 0},
    // Through a proxy OpenVPN needs settings of its own: never a fallback.
    {kConnectionTypeOpenVPNProxy, "OpenVPN Proxy", "OpenVPN",
     "PreferencesProtocolOpenVPNDescription", AccountFamily::kOpenVPN, kOpenVPNConnectionRequest,
     nullptr, HelperProgram::kOpenVPN, &kTunDevice, nullptr, 0, 0},
    {kConnectionTypeIPSec, "IPSec", "IPSec", "PreferencesProtocolIPSecDescription",
     AccountFamily::kOpenVPN, kIPSecConnectionRequest, kIPSecPlugin, HelperProgram::kNone,
     &kTunDevice, "PreferencesProtocolIPSecMissingDescription", 6, 131},
    {kConnectionTypeIKEv2, "IKEv2", "IKEv2", "PreferencesProtocolIKEv2Description",
     AccountFamily::kOpenVPN, nullptr, nullptr, HelperProgram::kNone, nullptr, nullptr, 0, 0},
};

namespace connection_types_detail {

constexpr bool oneRowPerTypeInOrder() {
  if (std::size(kConnectionTypes) != static_cast<std::size_t>(kConnectionTypeCount)) return false;
  for (std::size_t i = 0; i < std::size(kConnectionTypes); ++i) {
    if (static_cast<std::size_t>(kConnectionTypes[i].type) != i) return false;
  }
  return true;
}

constexpr bool radiosAdjacentAndRanksDistinct() {
  const std::size_t n = std::size(kConnectionTypes);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const int rank = kConnectionTypes[i].fallbackRank;
      if (rank != 0 && rank == kConnectionTypes[j].fallbackRank) return false;
      // Rows j > i + 1 with i's radio need every row between to share it.
      if (std::string_view(kConnectionTypes[i].radio) == kConnectionTypes[j].radio &&
          std::string_view(kConnectionTypes[j - 1].radio) != kConnectionTypes[j].radio)
        return false;
    }
  }
  return true;
}

// A row's operation is nullptr or one the helper serves.
constexpr bool operationsAreServed() {
  for (const ConnectionTypeInfo& row : kConnectionTypes) {
    if (!row.operation) continue;
    bool served = false;
    for (const HelperOperationName& entry : kHelperOperations)
      served = served || std::string_view(entry.name) == row.operation;
    if (!served) return false;
  }
  return true;
}

}  // namespace connection_types_detail

static_assert(connection_types_detail::operationsAreServed(),
              "a connection type's operation must be one of kHelperOperations");
static_assert(connection_types_detail::oneRowPerTypeInOrder(),
              "kConnectionTypes needs one row per ConnectionType, in the enum's order");
static_assert(connection_types_detail::radiosAdjacentAndRanksDistinct(),
              "rows sharing a radio must be adjacent, and fallback ranks distinct");

// The row of `type`; nullptr for a number outside the enum.
constexpr const ConnectionTypeInfo* connectionTypeInfo(std::int64_t type) {
  if (type < 0 || type >= kConnectionTypeCount) return nullptr;
  return &kConnectionTypes[type];
}

// The operation that starts a connection of `type`; nullptr for a type the
// helper has no request for.
constexpr const char* connectionRequestOperation(std::int64_t type) {
  const ConnectionTypeInfo* info = connectionTypeInfo(type);
  return info ? info->operation : nullptr;
}

// True for the types that share OpenVPN's request (UDP, TCP, proxy).
constexpr bool isOpenVPNConnectionType(std::int64_t type) {
  const char* operation = connectionRequestOperation(type);
  return operation != nullptr && std::string_view(operation) == kOpenVPNConnectionRequest;
}

}  // namespace ipc
