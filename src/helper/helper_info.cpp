/*
 * Builds the helper's two embedded property lists as values and prints one on request.
 * helperBundleVersion joins the build's release with the protocol version, and
 * helperInfoDictionary puts it beside a code requirement naming the client's bundle identifier and
 * signing team. printEmbeddedPropertyList scans argv, serializes the chosen list and writes it to
 * standard output.
 */
#include "helper/helper_info.h"

#include <cstdio>
#include <cstring>

#include "platform/foundation/format.h"
#include "platform/plist/property_list.h"

// The release the helper belongs to (src/helper/CMakeLists.txt: the
// package's version, or what the build names in its place).
#ifndef VARNEL_HELPER_RELEASE
#define VARNEL_HELPER_RELEASE "0"
#endif

namespace helper {

using platform::Value;

std::string helperBundleVersion() {
  // With no release defined by the build this is "0"; release 3.1 and protocol 7 would give
  // "3.1-p7".
  return platform::format("%s-p%lld", VARNEL_HELPER_RELEASE,
                          static_cast<long long>(ipc::kHelperProtocolVersion));
}

Value helperInfoDictionary() {
  const std::string requirement = platform::format(
      "identifier \"%s\" and anchor apple generic and (certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] exists or certificate "
      "leaf[field.1.2.840.113635.100.6.1.12] exists) and certificate leaf[subject.OU] = %s",
      kClientBundleIdentifier, kSigningTeamIdentifier);
  // SMAuthorizedClients is a one-element array holding the requirement built above.
  return Value::dictionary({{"CFBundleIdentifier", kHelperBundleIdentifier},
                            {"CFBundleName", kHelperBundleIdentifier},
                            {"CFBundleInfoDictionaryVersion", "6.0"},
                            {"CFBundleShortVersionString", kHelperShortVersion},
                            {"CFBundleVersion", helperBundleVersion()},
                            {"CFBundleSupportedPlatforms", Value::array({"MacOSX"})},
                            {"SMAuthorizedClients", Value::array({Value(requirement)})}});
}

Value helperLaunchdDictionary() {
  return Value::dictionary(
      {{"Label", kHelperBundleIdentifier},
       {"MachServices", Value::dictionary({{kHelperBundleIdentifier, true}})}});
}

bool printEmbeddedPropertyList(int argc, char** argv) {
  Value list;
  // Every argument is checked, so the last recognised flag wins: "--info-plist --launchd-plist"
  // prints the launch record.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--info-plist") == 0) list = helperInfoDictionary();
    if (std::strcmp(argv[i], "--launchd-plist") == 0) list = helperLaunchdDictionary();
  }
  if (list.isNone()) return false;
  std::optional<std::string> text = platform::plist::serialize(list);
  // True is still returned when serialization gives no text, though nothing is printed then.
  if (text) std::fwrite(text->data(), 1, text->size(), stdout);
  return true;
}

}  // namespace helper
