// NMConnectionDriver's state tracking: NetworkManager's signals for the
// connections the worker follows, and how each of them ends.
#include "platform/sysconfig/nm_driver_internal.h"

namespace platform::sysconfig {

using namespace nm_internal;

std::string NMConnectionDriver::Worker::systemLack(const NMPlugin& plugin) const {
  if (plugin.device == NMPluginDevice::kNone) return {};
  const bool ppp = plugin.device == NMPluginDevice::kPPP;
  const std::string& device = ppp ? options_.pppDevice : options_.tunDevice;
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  return platform::format("this system cannot run %s, which %@ needs (%@: %s)",
                          ppp ? "PPP" : "tunnel devices", plugin.kindName, device,
                          std::strerror(errno));
}

bool NMConnectionDriver::Worker::readBackActivated(const Tracked& t) {
  if (nmOwner_.empty()) return false;
  std::uint32_t state = 0, vpnState = 0;
  sd_bus_error e1 = SD_BUS_ERROR_NULL, e2 = SD_BUS_ERROR_NULL;
  const bool ok = sd_bus_get_property_trivial(bus_, nmOwner_.c_str(), t.activePath.c_str(),
                                              kNMActiveIface, "State", &e1, 'u', &state) >= 0 &&
                  sd_bus_get_property_trivial(bus_, nmOwner_.c_str(), t.activePath.c_str(),
                                              kNMVpnIface, "VpnState", &e2, 'u', &vpnState) >= 0;
  sd_bus_error_free(&e1);
  sd_bus_error_free(&e2);
  return ok && state == kActiveActivated && vpnState == kVpnActivated;
}

NMConnectionDriver::Worker::Tracked* NMConnectionDriver::Worker::trackedByPath(const char* path) {
  if (!path) return nullptr;
  for (Tracked& t : tracked_)
    if (!t.ended && t.activePath == path) return &t;
  return nullptr;
}

void NMConnectionDriver::Worker::end(Tracked& t, ConnectionEnding ending) {
  if (t.ended) return;
  t.ended = true;
  // A session's profile ends with its attempt (when NetworkManager is
  // there to delete it; else the record keeps it for later).
  if (options_.sessionProfiles && bus_ && !nmOwner_.empty()) deleteProfile(t.uuid);
  NetworkConnectionPtr c = std::move(t.connection);
  t.connection.reset();
  if (c) {
    c->setEnding(std::move(ending));
    c->reportStatus(ConnectionStatus::Disconnected);
  }
}

void NMConnectionDriver::Worker::endAll(const std::string& reason) {
  for (Tracked& t : tracked_) end(t, {std::nullopt, reason, {}});
  tracked_.clear();
}

namespace {

// The end of an attempt. NetworkManager gives numbers only (its reason, and
// the plugin's failure code); the plugins' own texts (pppd's "Couldn't open
// the /dev/ppp device", nm-l2tp's "Could not establish IPsec connection.")
// go to NetworkManager's log and never to the bus. So: the plugin's
// failure, else how far the attempt got, with NetworkManager's reason
// beside it, and what this system lacks for the type. Never just "no
// reason". The reason stays a number: its words are the client's
// (ConnectionEnding).
ConnectionEnding endReason(std::uint32_t reason, const std::string& pluginFailure,
                           const NMPlugin& plugin, std::uint32_t stage, bool connected,
                           const std::string& systemLack) {
  const std::string_view name = plugin.kindName;
  // A plugin that quits after the link was up says it "could not connect":
  // what happened is that the link was lost.
  std::string what = connected ? std::string() : pluginFailure;
  if (what.empty()) {
    if (connected)
      what = platform::format("the %@ connection was lost", name);
    else if (stage == kVpnIPConfigGet)
      what = platform::format(
          "the %@ connection to the server was made, but its IP configuration did not arrive",
          name);
    else if (stage == kVpnConnect)
      what = platform::format("the %@ connection to the server could not be established", name);
    else
      what = platform::format("the %@ connection could not be started", name);
  }
  // Reasons that only say the plugin went away stand beside what happened;
  // the others say more than it. "No reason" is said only when nothing
  // else is.
  const bool serviceReason = reason == kReasonServiceStopped ||
                             reason == kReasonServiceStartTimeout ||
                             reason == kReasonServiceStartFailed;
  ConnectionEnding ending{std::nullopt, what, systemLack};
  if (reason == kReasonUnknown || reason == kReasonNone) {
    if (pluginFailure.empty() && systemLack.empty()) ending.systemReason = reason;
  } else {
    ending.systemReason = reason;
    if (!serviceReason && pluginFailure.empty()) ending.what.clear();
  }
  return ending;
}

// What a state of a VPN connection, and of an active connection, means for
// ours (Disconnected: it has ended); nullopt for states that change nothing.
std::optional<ConnectionStatus> vpnStateStatus(std::uint32_t state) {
  switch (state) {
    case kVpnPrepare:
    case kVpnNeedAuth:
    case kVpnConnect:
    case kVpnIPConfigGet:
      return ConnectionStatus::Connecting;
    case kVpnActivated:
      return ConnectionStatus::Connected;
    case kVpnFailed:
    case kVpnDisconnected:
      return ConnectionStatus::Disconnected;
    default:
      return std::nullopt;
  }
}

std::optional<ConnectionStatus> activeStateStatus(std::uint32_t state) {
  switch (state) {
    case kActiveActivating:
      return ConnectionStatus::Connecting;
    case kActiveActivated:
      return ConnectionStatus::Connected;
    case kActiveDeactivating:
      return ConnectionStatus::Disconnecting;
    case kActiveDeactivated:
      return ConnectionStatus::Disconnected;
    default:
      return std::nullopt;
  }
}

}  // namespace

int NMConnectionDriver::Worker::followState(sd_bus_message* m, bool vpnSignal) {
  // Only NetworkManager itself speaks for its connections: anybody on the
  // system bus may send a signal of this name to this path.
  if (!sentBy(m, nmOwner_)) return 0;
  Tracked* t = trackedByPath(sd_bus_message_get_path(m));
  std::uint32_t state = 0, reason = 0;
  if (!t || sd_bus_message_read(m, "uu", &state, &reason) < 0) return 0;
  auto c = t->connection;
  if (!c) return 0;
  if (!vpnSignal && state == kActiveDeactivating) t->deactivating = true;
  if (vpnSignal && state >= kVpnPrepare && state <= kVpnIPConfigGet)
    t->stage = std::max(t->stage, state);
  const std::optional<ConnectionStatus> status =
      vpnSignal ? vpnStateStatus(state) : activeStateStatus(state);
  if (!status) return 0;
  switch (*status) {
    case ConnectionStatus::Disconnected: {
      ConnectionEnding why;
      if (reason == kReasonUserDisconnected) {
        // The user's own stop is no failure; one from elsewhere is said.
        if (!t->stopRequested) why.what = "it was disconnected outside VarnelVPN";
      } else {
        why = endReason(reason, t->pluginFailure, *t->plugin, t->stage, t->connected,
                        t->connected ? std::string() : systemLack(*t->plugin));
      }
      end(*t, std::move(why));
      break;
    }
    case ConnectionStatus::Connected:
      // ACTIVATED counts only while no deactivation is under way, not with
      // a disconnect reason, and only when NetworkManager's properties
      // say so too.
      if (t->deactivating || reason == kReasonUserDisconnected || t->connected) break;
      if (!readBackActivated(*t)) break;
      t->connected = true;
      c->setFailureReason({});
      c->reportStatus(ConnectionStatus::Connected);
      // From now on its server must stay reachable outside the tunnel.
      watchServerRoute(*t);
      break;
    case ConnectionStatus::Disconnecting:
      c->reportStatus(ConnectionStatus::Disconnecting);
      break;
    default:
      // Connecting: not after the attempt reached Connected or began to end.
      if (!t->deactivating && !t->connected) c->reportStatus(*status);
      break;
  }
  return 0;
}

int NMConnectionDriver::Worker::onVpnState(sd_bus_message* m, void* self, sd_bus_error*) {
  return static_cast<Worker*>(self)->followState(m, true);
}

int NMConnectionDriver::Worker::onActiveState(sd_bus_message* m, void* self, sd_bus_error*) {
  return static_cast<Worker*>(self)->followState(m, false);
}

int NMConnectionDriver::Worker::onPluginFailure(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* w = static_cast<Worker*>(self);
  std::uint32_t failure = 0;
  if (sd_bus_message_read(m, "u", &failure) < 0) return 0;
  // The plugin's signal names no connection; it belongs to the attempt of
  // that plugin that is still running (one VPN of a kind at a time), and
  // counts only when it comes from the process that owns the plugin's name.
  std::map<std::string, bool> fromPlugin;
  for (Tracked& t : w->tracked_) {
    if (t.ended || !t.pluginFailure.empty()) continue;
    auto known = fromPlugin.find(t.serviceType);
    if (known == fromPlugin.end())
      known =
          fromPlugin.emplace(t.serviceType, sentByPlugin(m, t.serviceType, w->pluginOwners_)).first;
    if (known->second) t.pluginFailure = nmPluginFailureText(failure, t.plugin);
  }
  return 0;
}

int NMConnectionDriver::Worker::onNameOwner(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* w = static_cast<Worker*>(self);
  if (!sentBy(m, "org.freedesktop.DBus")) return 0;
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 || !name) return 0;
  const std::string owner = newOwner ? newOwner : "";
  if (std::string(name).rfind(std::string(kNMBusName) + ".", 0) == 0) {
    if (owner.empty())
      w->pluginOwners_.erase(name);
    else
      w->pluginOwners_[name] = owner;
    return 0;
  }
  if (std::string(name) != kNMBusName) return 0;
  if (owner == w->nmOwner_) return 0;
  // The NetworkManager that ran our connections has gone (a new one knows
  // nothing of them); the matches follow the name to its new owner.
  if (!w->nmOwner_.empty()) w->endAll("NetworkManager stopped while the connection was in use.");
  w->bindToOwner(owner);
  // A NetworkManager that comes (back) brings the profiles the last one
  // kept in memory, ours among them: they go, once this signal is handled.
  if (!owner.empty() && w->options_.sessionProfiles) {
    w->queue_->async([w, alive = w->alive_, owner] {
      if (!*alive) return;
      w->removeRecordedAfterRestart(owner, kRestartPolls);
      w->processBus();
    });
  }
  return 0;
}

int NMConnectionDriver::Worker::onDisconnected(sd_bus_message*, void* self, sd_bus_error*) {
  static_cast<Worker*>(self)->endAll("The connection to the system bus was lost.");
  return 0;
}

}  // namespace platform::sysconfig
