// NMConnectionDriver's profiles: nmProfileFor, and the worker's writing,
// finding and deleting of profiles and its record of session profiles.
#include "platform/sysconfig/nm_driver_internal.h"

namespace platform::sysconfig {

using namespace nm_internal;

// Asks NetworkManager's settings object for the profile with this UUID and returns its object
// path; any failed call, an unreadable reply or a null path gives "", so a profile that is missing
// and a call that failed look the same here (deleteProfile tells them apart).
std::string NMConnectionDriver::Worker::findProfile(const std::string& uuid) {
  BusCall c;
  const char* path = nullptr;
  if (c.call(bus_, kNMBusName, kNMSettingsPath, kNMSettingsIface, "GetConnectionByUuid", "s",
             uuid.c_str()) &&
      sd_bus_message_read(c.reply(), "o", &path) >= 0 && path)
    return path;
  return {};
}

// Builds the settings as a{sa{sv}} with the groups connection, vpn, ipv4 and ipv6, then sends it.
// With no existingPath it adds a new profile and *path becomes the path in the reply; otherwise it
// updates that path in place and *path becomes existingPath. Returns false with *error set when
// the message cannot be built or NetworkManager refuses it.
bool NMConnectionDriver::Worker::writeProfile(
    const Profile& profile, const std::vector<std::pair<std::string, std::string>>& secrets,
    const std::string& existingPath, std::string* path, std::string* error) {
  sd_bus_message* m = nullptr;
  // A session's profile lives in NetworkManager's memory only (with its
  // secrets: in /run, a RAM file system, root-only) and is never written to
  // its folder on disk; nor is it ever brought up by NetworkManager itself.
  const bool session = options_.sessionProfiles;
  // Only a new session profile goes through AddConnection2, which takes the flags appended further
  // down; Update and AddConnection take the settings alone.
  int r =
      existingPath.empty()
          ? sd_bus_message_new_method_call(bus_, &m, kNMBusName, kNMSettingsPath, kNMSettingsIface,
                                           session ? "AddConnection2" : "AddConnection")
          : sd_bus_message_new_method_call(bus_, &m, kNMBusName, existingPath.c_str(),
                                           kNMConnectionIface, "Update");
  // Appends one variant holding an a{ss} of the entries. Like every step below, it runs only while
  // r is not negative, so the first failure stays in r and the later steps are skipped. For
  // example, data of two pairs gives one variant with two entries.
  auto dict = [&](const std::vector<std::pair<std::string, std::string>>& entries) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a{ss}");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{ss}");
    for (const auto& [k, v] : entries)
      if (r >= 0) r = sd_bus_message_append(m, "{ss}", k.c_str(), v.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
  };
  // The outer dict maps each group name to that group's own a{sv}; every open below is matched by
  // a close, and the order of closes must mirror the opens.
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
  // connection
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "s", "connection");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "id", "s", profile.id.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "uuid", "s", profile.uuid.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "type", "s", "vpn");
  // Set to false so that NetworkManager never starts the profile on its own; only the driver's
  // activation brings it up.
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "autoconnect", "b", 0);
  // A user set through setOwner takes precedence over options_.ownerUser; when both are empty, no
  // permissions key is written and the profile is not limited to any user.
  const std::string& user = owner_.empty() ? options_.ownerUser : owner_;
  if (r >= 0 && !user.empty()) {
    // One permissions entry in NetworkManager's "user:<name>:" form; for example, the user vpnuser
    // gives "user:vpnuser:".
    const std::string owner = "user:" + user + ":";
    r = sd_bus_message_append(m, "{sv}", "permissions", "as", 1, owner.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  // vpn
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "s", "vpn");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0)
    r = sd_bus_message_append(m, "{sv}", "service-type", "s", profile.serviceType.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "data");
  dict(profile.data);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "secrets");
  dict(secrets);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  // ipv4, ipv6: addresses from the server
  for (const char* ip : {"ipv4", "ipv6"}) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sa{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "s", ip);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "method", "s", "auto");
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  // The flags and an empty a{sv} of further arguments complete AddConnection2's signature
  // (a{sa{sv}}ua{sv}); the other two methods must not receive them.
  if (r >= 0 && session && existingPath.empty()) {
    // NM_SETTINGS_ADD_CONNECTION2_FLAG_IN_MEMORY | ..._BLOCK_AUTOCONNECT;
    // no further arguments.
    r = sd_bus_message_append(m, "u", static_cast<std::uint32_t>(0x2 | 0x20));
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  // The message never reaches send, so it is released here; r holds a negative errno.
  if (r < 0) {
    sd_bus_message_unref(m);
    *error = platform::format("The connection profile could not be built (%s).", std::strerror(-r));
    return false;
  }
  // send takes over m and releases it whether or not the call succeeds.
  BusCall c;
  if (!c.send(bus_, m)) {
    *error = platform::format("NetworkManager refused the connection profile: %@", c.failureText());
    return false;
  }
  const char* p = nullptr;
  // AddConnection and AddConnection2 both reply with the new object path first; Update replies
  // with none, so the path that is already known is kept.
  if (existingPath.empty()) {
    if (sd_bus_message_read(c.reply(), "o", &p) >= 0 && p) *path = p;
  } else {
    *path = existingPath;
  }
  return !path->empty();
}

// Reads the session record: one UUID per line, each kept in lowercase. Lines that are not in
// 36-character UUID form (blank lines included) are skipped. With no record path configured, or
// when the file cannot be read, the result is empty.
std::vector<std::string> NMConnectionDriver::Worker::recorded() const {
  std::vector<std::string> uuids;
  if (options_.sessionRecord.empty()) return uuids;
  const std::string text = platform::files::readFile(options_.sessionRecord).value_or("");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (isUUID(line)) uuids.push_back(lower(line));
    // Steps past the newline. A last line without one is still read, because end falls back to the
    // text's size, which also ends the loop.
    start = end + 1;
  }
  return uuids;
}

// Rewrites the whole record from the list. An empty list removes the file instead of leaving an
// empty one. The atomic write at mode 0600 means a later read sees either the old list or the new
// one.
void NMConnectionDriver::Worker::record(const std::vector<std::string>& uuids) const {
  if (options_.sessionRecord.empty()) return;
  if (uuids.empty()) {
    ::unlink(options_.sessionRecord.c_str());
    return;
  }
  std::string text;
  for (const std::string& u : uuids) text += u + "\n";
  platform::files::writeFileAtomically(options_.sessionRecord, text, 0600);
}

// Deletes the profile, then checks again that it is gone. The record is rewritten only once
// NetworkManager says it has no profile with this UUID. Any other outcome keeps the UUID recorded
// for a later try.
bool NMConnectionDriver::Worker::deleteProfile(const std::string& uuid) {
  // Gone only when NetworkManager says it has no such profile: one that
  // is not on the bus (restarting) may still hold it.
  auto lookup = [&](std::string* path) {
    BusCall c;
    const char* p = nullptr;
    if (c.call(bus_, kNMBusName, kNMSettingsPath, kNMSettingsIface, "GetConnectionByUuid", "s",
               uuid.c_str()) &&
        sd_bus_message_read(c.reply(), "o", &p) >= 0 && p) {
      *path = p;
      return true;
    }
    // A failed lookup counts as "no such profile" (true, with the path left empty) only when
    // NetworkManager's error names an invalid connection. Any other failure, such as
    // NetworkManager being off the bus, gives false.
    const sd_bus_error& e = c.error();
    return sd_bus_error_is_set(&e) && e.name &&
           std::string(e.name).find("InvalidConnection") != std::string::npos;
  };
  std::string path;
  if (!lookup(&path)) return false;
  bool gone = path.empty();
  if (!gone) {
    // The Delete call's own result is ignored: the second lookup decides.
    BusCall().call(bus_, kNMBusName, path.c_str(), kNMConnectionIface, "Delete", "");
    path.clear();
    gone = lookup(&path) && path.empty();
  }
  if (gone) {
    std::vector<std::string> uuids = recorded();
    // Compares exactly, so `uuid` must be lowercase, as recorded() gives it, to leave the record.
    std::erase(uuids, uuid);
    record(uuids);
  }
  return gone;
}

// Runs on the worker's queue, since it reads tracked_. A profile whose deletion fails stays in the
// record.
void NMConnectionDriver::Worker::removeRecorded(bool sparingRunning) {
  const std::vector<std::string> uuids = recorded();
  if (uuids.empty()) return;
  std::string error;
  // Without NetworkManager the record stays for the next run.
  if (!ensureBus(&error) || !nmOnBus()) return;
  for (const std::string& uuid : uuids) {
    // An attempt counts as running until it has ended, even while it is deactivating.
    const bool running = std::any_of(tracked_.begin(), tracked_.end(),
                                     [&](const Tracked& t) { return !t.ended && t.uuid == uuid; });
    if (!(sparingRunning && running)) deleteProfile(uuid);
  }
}

// Polls NetworkManager's Startup property on the unique name that came onto the bus. While it is
// still starting and tries remain, the check is scheduled again kRestartPoll seconds later: 240
// tries of 0.25 s wait at most about 60 s. Then the recorded profiles of no running attempt are
// deleted, whether or not startup was ever seen to end.
void NMConnectionDriver::Worker::removeRecordedAfterRestart(const std::string& owner,
                                                            int triesLeft) {
  // Gone again, or another one came meanwhile (which has its own turn).
  if (!bus_ || owner.empty() || nmOwner_ != owner) return;
  // It takes its name before it shows its objects; its profiles are all
  // there once it says it has started.
  int starting = 1;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // If the property cannot be read, NetworkManager is taken as still starting.
  if (sd_bus_get_property_trivial(bus_, owner.c_str(), kNMPath, kNMBusName, "Startup", &error, 'b',
                                  &starting) < 0)
    starting = 1;
  sd_bus_error_free(&error);
  if (starting && triesLeft > 0) {
    // The closure holds its own copy of alive_, so it does nothing once the worker's destructor
    // has cleared it. It calls processBus afterwards, as run does, because the calls it made may
    // have queued signals.
    queue_->after(kRestartPoll, [this, alive = alive_, owner, triesLeft] {
      if (!*alive) return;
      removeRecordedAfterRestart(owner, triesLeft - 1);
      processBus();
    });
    return;
  }
  removeRecorded(true);
}

// Maps a network service to a profile for the plugin that serves its interface type: id, UUID and
// service type, then each plugin's own data and secrets, checked last by nmValueProblem. Any
// failure returns nullopt with *error set.
std::optional<NMConnectionDriver::Profile> nmProfileFor(
    const NetworkService& service,
    const std::function<std::optional<std::string>(const std::string& reference)>& secretLookup,
    std::string* error) {
  using Profile = NMConnectionDriver::Profile;
  const NMPlugin* plugin = nmPluginForService(service);
  if (!plugin) {
    *error = "The network service has no VPN type that NetworkManager serves.";
    return std::nullopt;
  }
  Profile p;
  // Falls back to the service ID when the service has no name.
  p.id = service.name.empty() ? service.serviceID : service.name;
  // Only a service ID in UUID form becomes the profile's UUID, in lowercase; otherwise the UUID is
  // left empty.
  p.uuid = isUUID(service.serviceID) ? lower(service.serviceID) : std::string();
  p.serviceType = plugin->serviceType;
  // Looks the secret up by its reference. A missing lookup function or no answer sets *error,
  // naming `what`, and yields nullopt, which every caller returns at once.
  auto secret = [&](const std::string& reference, const char* what) -> std::optional<std::string> {
    std::optional<std::string> s =
        secretLookup ? secretLookup(reference) : std::optional<std::string>();
    if (!s) *error = platform::format("The %s of the network service is missing.", what);
    return s;
  };
  auto noServer = [&] {
    *error = "The network service names no server.";
    return std::nullopt;
  };
  // Each plugin's own keys (the names its NetworkManager plugin reads).
  switch (plugin->kind) {
    case NMPluginKind::kPPTP:
    case NMPluginKind::kL2TP: {
      // PPTP and L2TP both read the PPP interface's settings; the server goes under the row's
      // gateway key.
      Value ppp = service.interfaceConfiguration(kSCNetworkInterfaceTypePPP);
      const std::string server = text(ppp[kSCPropNetPPPCommRemoteAddress]);
      if (server.empty()) return noServer();
      // Flags of "0" have NetworkManager keep each secret with the profile, in the secrets below,
      // rather than ask an agent for it.
      p.data = {{std::string(plugin->gatewayKey), server},
                {"user", text(ppp[kSCPropNetPPPAuthName])},
                {"password-flags", "0"},
                {"lcp-echo-failure", kNMLCPEchoFailure},
                {"lcp-echo-interval", kNMLCPEchoInterval}};
      std::optional<std::string> password =
          secret(text(ppp[kSCPropNetPPPAuthPassword]), "password");
      if (!password) return std::nullopt;
      p.secrets = {{"password", *password}};
      // PPTP adds required MPPE. L2TP instead takes its IPsec pre-shared key from the PPP
      // interface's IPSec settings.
      if (plugin->kind == NMPluginKind::kPPTP) {
        p.data.emplace_back("require-mppe", "yes");
      } else {
        Value ipsec = service.extendedConfiguration(kSCNetworkInterfaceTypePPP, kSCEntNetIPSec);
        std::optional<std::string> psk =
            secret(text(ipsec[kSCPropNetIPSecSharedSecret]), "shared secret");
        if (!psk) return std::nullopt;
        p.data.emplace_back("ipsec-enabled", "yes");
        p.data.emplace_back("ipsec-psk-flags", "0");
        p.secrets.emplace_back("ipsec-psk", *psk);
      }
      break;
    }
    case NMPluginKind::kIKEv2: {
      // IKEv2 with a pre-shared key, in strongSwan's keys.
      Value ike = service.interfaceConfiguration(kSCNetworkInterfaceTypeIKEv2);
      const std::string server = text(ike[kSCPropNetIPSecRemoteAddress]);
      if (server.empty()) return noServer();
      std::optional<std::string> psk =
          secret(text(ike[kSCPropNetIPSecSharedSecret]), "shared secret");
      if (!psk) return std::nullopt;
      p.data = {{std::string(plugin->gatewayKey), server},
                {"method", "psk"},
                {"virtual", "yes"},
                {"encap", "no"},
                {"ipcomp", "no"},
                {"proposal", "no"},
                {"password-flags", "0"}};
      // The identities are added only when the service names them.
      const std::string local = text(ike["LocalIdentifier"]);
      if (!local.empty()) p.data.emplace_back("local-identity", local);
      const std::string remote = text(ike["RemoteIdentifier"]);
      if (!remote.empty()) p.data.emplace_back("remote-identity", remote);
      p.secrets = {{"password", *psk}};
      break;
    }
    case NMPluginKind::kIPSec: {
      // IKEv1 with the group's pre-shared key and XAuth, in vpnc's keys.
      Value ipsec = service.interfaceConfiguration(kSCNetworkInterfaceTypeIPSec);
      const std::string server = text(ipsec[kSCPropNetIPSecRemoteAddress]);
      if (server.empty()) return noServer();
      std::optional<std::string> psk =
          secret(text(ipsec[kSCPropNetIPSecSharedSecret]), "shared secret");
      if (!psk) return std::nullopt;
      // The group's name: the local identifier when the service has one.
      std::string group = text(ipsec["LocalIdentifier"]);
      if (group.empty()) group = kNMIPSecDefaultGroup;
      p.data = {{std::string(plugin->gatewayKey), server},
                {"IPSec ID", group},
                {"IPSec secret-flags", "0"},
                {"NAT Traversal Mode", "natt"},
                {"DPD idle timeout (our side)", kNMDPDIdleSeconds}};
      p.secrets = {{"IPSec secret", *psk}};
      // An explicit numeric XAuth flag decides; without one, any XAuth name turns XAuth on. For
      // example, a flag of 0 with a name gives no XAuth, while no flag with a name gives XAuth.
      const bool xauth = ipsec[kSCPropNetIPSecXAuthEnabled].isNumber()
                             ? ipsec[kSCPropNetIPSecXAuthEnabled].asInt64() != 0
                             : !text(ipsec[kSCPropNetIPSecXAuthName]).empty();
      if (xauth) {
        std::optional<std::string> password =
            secret(text(ipsec[kSCPropNetIPSecXAuthPassword]), "XAuth password");
        if (!password) return std::nullopt;
        p.data.emplace_back("Xauth username", text(ipsec[kSCPropNetIPSecXAuthName]));
        p.data.emplace_back("Xauth password-flags", "0");
        p.secrets.emplace_back("Xauth password", *password);
      }
      break;
    }
    // Listed so that the switch covers every enumerator; it gives the same answer as a service
    // with no plugin.
    case NMPluginKind::kEnd:
      *error = "The network service has no VPN type that NetworkManager serves.";
      return std::nullopt;
  }
  // Any non-empty answer from nmValueProblem becomes the error, and no profile is returned.
  std::string problem = nmValueProblem(p);
  if (!problem.empty()) {
    *error = problem;
    return std::nullopt;
  }
  return p;
}

}  // namespace platform::sysconfig
