// What NetworkManager takes and says, apart from the bus: the checks of a
// profile's values, the VPN plugins and whether one is installed, and its
// plugin failure reasons in words (nm_connection_driver.h).
#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/foundation/format.h"
#include "platform/sysconfig/nm_connection_driver.h"

namespace platform::sysconfig {

namespace {

// NetworkManager's NMVpnPluginFailure: what a plugin's Failure signal says.
constexpr std::uint32_t kNMPluginFailureLoginFailed = 0;
constexpr std::uint32_t kNMPluginFailureConnectFailed = 1;
constexpr std::uint32_t kNMPluginFailureBadIPConfig = 2;

// Checks the bytes only as UTF-8 sequences: a lead byte sets how many continuation bytes follow (0
// to 3), a lead of the form 11111xxx is refused, and so is a two-byte lead below 0xc2. For "é" (c3
// a9, size 2): at i=0, more=1 and 0+1 >= 2 is false, a9 has the 10xxxxxx form, so i becomes 2 and
// the text passes.
bool validUTF8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t more = c < 0x80             ? 0
                             : (c & 0xe0) == 0xc0 ? 1
                             : (c & 0xf0) == 0xe0 ? 2
                             : (c & 0xf8) == 0xf0 ? 3
                                                  : 4;
    // For more > 0, i + more >= size means the sequence runs past the end. The extra 1 for ASCII
    // keeps that test from ever firing on a single byte, since i < size always holds here.
    if (more == 4 || (more == 1 && c < 0xc2) || i + more >= s.size() + (more == 0 ? 1 : 0))
      return false;
    for (std::size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

// One trailing dot is dropped first, so "vpn.example.org." passes like "vpn.example.org". Each
// label must hold 1 to 63 letters, digits, '-' or '_' and may not begin or end with '-'. Two dots
// in a row give an empty label and fail.
bool isHostName(const std::string& s) {
  std::string name = s;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    // When there is no further dot, substr with npos takes the rest of the name as the last label.
    const std::string label = name.substr(start, dot == std::string::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// An empty result means the gateway is acceptable: an IPv4 or IPv6 literal that inet_pton takes,
// or a name isHostName accepts.
std::string nmGatewayProblem(const std::string& gateway) {
  if (gateway.empty()) return "The network service names no server.";
  in6_addr a6;
  in_addr a4;
  if (::inet_pton(AF_INET, gateway.c_str(), &a4) == 1 ||
      ::inet_pton(AF_INET6, gateway.c_str(), &a6) == 1 || isHostName(gateway))
    return {};
  return "The server address is neither a host name nor an IP address.";
}

// Bytes below 0x20 fail, tab included, and so does 0x7f. Bytes of 0x80 and above pass this loop
// and are then checked as UTF-8.
std::string nmTextProblem(const std::string& what, const std::string& value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f)
      return platform::format("The %@ contains control characters or line breaks.", what);
  }
  if (!validUTF8(value)) return platform::format("The %@ is not valid UTF-8 text.", what);
  return {};
}

// Unlike other text, a shared secret is limited to printable ASCII (0x20 to 0x7e), so any UTF-8
// byte fails, and it may not be empty.
std::string nmKeyProblem(const std::string& what, const std::string& value) {
  if (value.empty()) return platform::format("The %@ is empty.", what);
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e)
      return platform::format("The %@ may hold only printable characters.", what);
  }
  return {};
}

// Data entries are checked before secrets, and the first problem found is the only one returned.
// The label follows the key: "user" or "Xauth username" gives "user name", any other secret gives
// "password", and any other data key such as "remote" gives setting "remote".
std::string nmValueProblem(const NMConnectionDriver::Profile& profile) {
  for (const auto* entries : {&profile.data, &profile.secrets}) {
    for (const auto& [key, value] : *entries) {
      std::string problem;
      if (nmIsGatewayKey(key))
        problem = nmGatewayProblem(value);
      else if (key == "ipsec-psk" || key == "IPSec secret")
        problem = nmKeyProblem("shared secret", value);
      else
        problem = nmTextProblem(key == "user" || key == "Xauth username" ? "user name"
                                : entries == &profile.secrets            ? "password"
                                                              : "setting \"" + key + "\"",
                                value);
      if (!problem.empty()) return problem;
    }
  }
  return {};
}

// The first entry of kNMPlugins whose interfaceType appears anywhere in the chain wins, so the
// order of that table decides between plugins.
const NMPlugin* nmPluginForService(const NetworkService& service) {
  const auto& chain = service.interfaceChain;
  for (const NMPlugin& plugin : kNMPlugins)
    if (std::find(chain.begin(), chain.end(), plugin.interfaceType) != chain.end()) return &plugin;
  return nullptr;
}

bool nmPluginInstalled(const NMPlugin& plugin, const std::vector<std::string>& directories) {
  // What NetworkManager itself does: every "*.name" file of its plugin
  // folders is read, and the one whose service is the plugin's counts.
  const std::string wanted = "service=" + std::string(plugin.serviceType);
  for (const std::string& dir : directories) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // Only names longer than ".name" itself that end in it are read.
      if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".name") != 0) continue;
      std::ifstream in(dir + "/" + name);
      std::string line;
      while (!found && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        found = line == wanted;
      }
      if (found) break;
    }
    ::closedir(d);
    // A folder that cannot be opened is skipped, and the search stops at the first folder holding
    // a match.
    if (found) return true;
  }
  return false;
}

std::string nmPluginFailureText(std::uint32_t failure, const NMPlugin* plugin) {
  switch (failure) {
    case kNMPluginFailureLoginFailed:
      return "the server refused the login (wrong user name, password or shared secret)";
    case kNMPluginFailureConnectFailed:
      // For a connect failure, the plugin's own linkFailure text is used when the plugin is known.
      return plugin ? std::string(plugin->linkFailure)
                    : "the VPN program could not establish the link";
    case kNMPluginFailureBadIPConfig:
      return "the server sent an unusable IP configuration";
    default:
      return platform::format("the VPN plugin failed (failure code %u)", failure);
  }
}

}  // namespace platform::sysconfig
