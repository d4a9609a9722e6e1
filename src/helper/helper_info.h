// The helper's two embedded property lists: its launch record ("Label" and
// "MachServices" "VarnelHelper") and its information property list (bundle
// identifier "VarnelHelper", version helperBundleVersion(), short version
// "1.2.0"). The installer reads them by running the helper with
// "--info-plist" or "--launchd-plist", which prints the list and ends.
//
// The bundle version is what the client's installation compares with the
// installed helper's: "<release>-p<protocol>", the package's version (or
// the one the build names with VARNEL_HELPER_BUNDLE_VERSION) and
// ipc::kHelperProtocolVersion. So an upgraded package, and any change of
// the protocol, always replaces the installed helper at the next login.
//
// Thread safety: constants.
#pragma once

#include <string>

#include "ipc/helper_protocol.h"
#include "platform/foundation/value.h"

namespace helper {

inline constexpr const char* kHelperBundleIdentifier = ipc::kHelperServiceName;
inline constexpr const char* kHelperShortVersion = "1.2.0";
inline constexpr const char* kClientBundleIdentifier = "com.varnelvpn.client";
inline constexpr const char* kSigningTeamIdentifier = "VARNELTEAM";

// "<release>-p<protocol>" (see above).
std::string helperBundleVersion();
platform::Value helperInfoDictionary();
platform::Value helperLaunchdDictionary();
// Prints the list that argv asks for ("--info-plist", "--launchd-plist");
// false when argv asks for neither.
bool printEmbeddedPropertyList(int argc, char** argv);

}  // namespace helper
