/*
 * Checks a service (its plugin, whether that plugin is installed, the profile's values) on the
 * caller's thread, then does the bus work through `worker_->run` on its `Worker`, which owns the
 * sd-bus connection. The `Worker` opens the bus lazily in `ensureBus`, watches its descriptor with
 * a dispatch read source, and matches plugin Failure, NameOwnerChanged and local Disconnected
 * signals. The signals from NetworkManager's own connection objects are bound to its current
 * unique name by `bindToOwner`. `start` writes and activates a profile and keeps a `Tracked` entry
 * per attempt; `stop` deactivates it. Losing the bus or NetworkManager's owner ends the tracked
 * attempts through `endAll`.
 */
#include "platform/sysconfig/nm_connection_driver.h"

#include "platform/sysconfig/nm_driver_internal.h"

namespace platform::sysconfig {

using namespace nm_internal;

// Loops `sd_bus_process` until it returns 0 (nothing more queued); a negative result drops the bus
// and ends the attempts. A handler run during processing may itself drop the bus, so `bus_` is
// checked again before each further round. Queued output is flushed at the end when sd-bus asks
// for POLLOUT, since the source only watches reads.
void NMConnectionDriver::Worker::processBus() {
  if (!bus_) return;
  for (;;) {
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      dropBus("The connection to the system bus was lost.");
      return;
    }
    if (!bus_) return;  // a handler dropped it
    if (r == 0) break;
  }
  if (sd_bus_get_events(bus_) & POLLOUT) sd_bus_flush(bus_);
}

// With a custom address, each setup step runs only if the one before it succeeded. On any failure
// the half-made bus is released and `*error` gets the `strerror` of `-r`.
bool NMConnectionDriver::Worker::ensureBus(std::string* error) {
  if (bus_) return true;
  sd_bus* bus = nullptr;
  int r;
  if (options_.busAddress.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, options_.busAddress.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    if (bus) sd_bus_unref(bus);
    *error = platform::format("The system bus is not available (%s).", std::strerror(-r));
    return false;
  }
  bus_ = bus;
  // Seconds to microseconds: the default 20.0 becomes 20000000.
  sd_bus_set_method_call_timeout(bus_, static_cast<std::uint64_t>(options_.callTimeout * 1e6));
  // The bus's descriptor is watched on this queue: what arrives is
  // handled here, one message after another.
  busSource_ = dispatch::Source::read(sd_bus_get_fd(bus_), queue_);
  // The handler checks `*alive` before touching `this`, so an event delivered after the `Worker`
  // is gone does nothing.
  busSource_->setEventHandler([this, alive = alive_] {
    if (*alive) processBus();
  });
  busSource_->resume();
  auto match = [&](const char* sender, const char* path, const char* iface, const char* member,
                   sd_bus_message_handler_t handler) {
    sd_bus_slot* slot = nullptr;
    // A match that fails is skipped; only successful slots are kept, and `dropBus` releases them.
    if (sd_bus_match_signal(bus_, &slot, sender, path, iface, member, handler, this) >= 0)
      slots_.push_back(slot);
  };
  // The plugins' failures come from the plugin's own name (checked when
  // one arrives); NetworkManager's states only from its unique name (bound
  // in bindToOwner).
  match(nullptr, kNMPluginPath, kNMPluginIface, "Failure", &Worker::onPluginFailure);
  match("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        &Worker::onNameOwner);
  match("org.freedesktop.DBus.Local", "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local",
        "Disconnected", &Worker::onDisconnected);
  // The plugins already running; later ones are announced.
  BusCall names;
  std::vector<std::string> pluginNames;
  // Names that start with `kNMBusName` plus "." are taken as plugin names. Their current owners
  // are stored so that a later Failure can be checked against its sender. A name whose owner
  // lookup comes back empty is not stored.
  if (names.call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "ListNames", "") &&
      sd_bus_message_enter_container(names.reply(), 'a', "s") >= 0) {
    const char* n = nullptr;
    const std::string prefix = std::string(kNMBusName) + ".";
    while (sd_bus_message_read(names.reply(), "s", &n) > 0 && n)
      if (std::string(n).rfind(prefix, 0) == 0) pluginNames.emplace_back(n);
  }
  for (const std::string& n : pluginNames) {
    const std::string owner = nameOwner(bus_, n.c_str());
    if (!owner.empty()) pluginOwners_[n] = owner;
  }
  return true;
}

// Order matters: the source stops watching before the descriptor closes, the slots go before the
// bus is unreferenced, and the attempts are ended last, once no bus state remains.
void NMConnectionDriver::Worker::dropBus(const std::string& reason) {
  // No more watching before the descriptor closes.
  if (busSource_) busSource_->cancel();
  busSource_.reset();
  bindToOwner({});
  for (sd_bus_slot* s : slots_) sd_bus_slot_unref(s);
  slots_.clear();
  if (bus_) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
  pluginOwners_.clear();
  endAll(reason);
}

// Example: bound to ":1.5" while the name is now owned by ":1.9" ends every attempt and rebinds to
// ":1.9". An empty owner ends them and returns false. A first binding from empty ends nothing.
bool NMConnectionDriver::Worker::nmOnBus() {
  const std::string owner = nameOwner(bus_, kNMBusName);
  if (owner != nmOwner_) {
    // A different NetworkManager than the one that ran our connections.
    if (!nmOwner_.empty()) endAll("NetworkManager stopped while the connection was in use.");
    bindToOwner(owner);
  }
  return !nmOwner_.empty();
}

// The old slots are always released first, so rebinding never leaves matches on a former owner. An
// empty owner, or no bus, leaves none at all.
void NMConnectionDriver::Worker::bindToOwner(const std::string& owner) {
  for (sd_bus_slot* s : ownerSlots_) sd_bus_slot_unref(s);
  ownerSlots_.clear();
  nmOwner_ = owner;
  if (owner.empty() || !bus_) return;
  auto match = [&](const char* iface, const char* member, sd_bus_message_handler_t handler) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus_, &slot, owner.c_str(), nullptr, iface, member, handler, this) >= 0)
      ownerSlots_.push_back(slot);
  };
  match(kNMVpnIface, "VpnStateChanged", &Worker::onVpnState);
  match(kNMActiveIface, "StateChanged", &Worker::onActiveState);
}

// Steps in order: bus and NetworkManager, the existing profile by UUID, the session record,
// writing the profile, forgetting this connection's earlier entries, activation, then a new entry.
// Each failure sets the connection's reason and returns false; with session profiles, the profile
// is deleted again after a failure to write or to activate.
bool NMConnectionDriver::Worker::start(
    const NetworkConnectionPtr& connection, const NetworkService& /*service*/,
    const Profile& profile, const std::vector<std::pair<std::string, std::string>>& secrets,
    const NMPlugin& plugin) {
  std::string error;
  if (!ensureBus(&error) || !nmOnBus()) {
    // The plugin is installed (start checked it), and NetworkManager with
    // it: what is missing is the running service.
    connection->setFailureReason(platform::format(
        "NetworkManager is not running. %@ connections need it: start NetworkManager (for "
        "example with \"systemctl start NetworkManager\").",
        plugin.kindName));
    return false;
  }
  std::string profilePath = findProfile(profile.uuid);
  if (options_.sessionProfiles) {
    // Recorded before NetworkManager has it, so that a crash right after
    // still leaves its UUID for the next run to delete.
    std::vector<std::string> uuids = recorded();
    // The UUID is appended only when absent, so repeated starts of one service keep one record
    // entry.
    if (std::find(uuids.begin(), uuids.end(), profile.uuid) == uuids.end()) {
      uuids.push_back(profile.uuid);
      record(uuids);
    }
    // One made earlier for the same service is replaced whole (in memory).
    if (!profilePath.empty()) {
      // The result of Delete is not checked. Clearing the path means `writeProfile` is given no
      // existing profile to update.
      BusCall().call(bus_, kNMBusName, profilePath.c_str(), kNMConnectionIface, "Delete", "");
      profilePath.clear();
    }
  }
  if (!writeProfile(profile, secrets, profilePath, &profilePath, &error)) {
    connection->setFailureReason(error);
    if (options_.sessionProfiles) deleteProfile(profile.uuid);
    return false;
  }
  // Only one activation per connection object: forget a previous one.
  for (Tracked& t : tracked_) {
    if (t.connection == connection) {
      t.ended = true;
      t.connection.reset();
    }
  }
  BusCall c;
  const char* active = nullptr;
  // If the call succeeds, `r` is the result of reading the active path; if it fails, `r` is the
  // call's status. Either a negative `r` or no path fails the start.
  int r = c.call(bus_, kNMBusName, kNMPath, kNMBusName, "ActivateConnection", "ooo",
                 profilePath.c_str(), "/", "/")
              ? sd_bus_message_read(c.reply(), "o", &active)
              : c.status();
  if (r < 0 || !active) {
    connection->setFailureReason(platform::format(
        "NetworkManager could not start the connection: %@", errorText(&c.error(), r)));
    if (options_.sessionProfiles) deleteProfile(profile.uuid);
    return false;
  }
  Tracked t;
  t.connection = connection;
  t.activePath = active;
  t.uuid = profile.uuid;
  t.plugin = &plugin;
  t.serviceType = std::string(plugin.serviceType);
  t.server = serverAddress(profile);
  // Ended entries are pruned only here, when a new attempt is added.
  tracked_.erase(
      std::remove_if(tracked_.begin(), tracked_.end(), [](const Tracked& x) { return x.ended; }),
      tracked_.end());
  tracked_.push_back(std::move(t));
  // Clears any earlier ending before the first Connecting report.
  connection->setFailureReason({});
  connection->reportStatus(ConnectionStatus::Connecting);
  return true;
}

// Takes the last live entry for the connection. With none, the stop succeeds and reports nothing;
// with no bus, the attempt is ended with that reason and counts as stopped.
bool NMConnectionDriver::Worker::stop(const NetworkConnectionPtr& connection) {
  Tracked* found = nullptr;
  for (Tracked& t : tracked_)
    if (!t.ended && t.connection == connection) found = &t;
  if (!found) return true;  // nothing of ours runs for it
  if (!bus_) {
    end(*found, {std::nullopt, "The connection to the system bus was lost.", {}});
    return true;
  }
  // From here on nothing of this attempt is Connected, whatever arrives
  // (NetworkManager reports VPN ACTIVATED while it cancels a connect).
  found->deactivating = true;
  found->stopRequested = true;
  BusCall call;
  bool ok = call.call(bus_, kNMBusName, kNMPath, kNMBusName, "DeactivateConnection", "o",
                      found->activePath.c_str());
  if (!ok) {
    const sd_bus_error& e = call.error();
    const std::string name = sd_bus_error_is_set(&e) && e.name ? e.name : "";
    // Already gone: the stop has happened.
    if (name.find("ConnectionNotActive") != std::string::npos ||
        name.find("UnknownObject") != std::string::npos ||
        name.find("UnknownMethod") != std::string::npos || !nmOnBus()) {
      end(*found, {});
      ok = true;
    }
  } else if (auto c = found->connection) {
    // Only Disconnecting is reported here, not Disconnected.
    c->reportStatus(ConnectionStatus::Disconnecting);
  }
  return ok;
}

void NMConnectionDriver::Worker::remove(const std::string& uuid) {
  // Only the profile of this service, by its UUID: a profile of the same
  // name may be anyone's (another session's, the administrator's).
  std::string error;
  // Does nothing for an empty UUID or when NetworkManager cannot be reached.
  if (uuid.empty() || !ensureBus(&error) || !nmOnBus()) return;
  deleteProfile(uuid);
}

// ---------------------------------------------------------------------------

std::shared_ptr<NMConnectionDriver> NMConnectionDriver::create(Options options) {
  // Uses `new` because the constructor is private.
  return std::shared_ptr<NMConnectionDriver>(new NMConnectionDriver(std::move(options)));
}

NMConnectionDriver::NMConnectionDriver(Options options) : options_(std::move(options)) {
  // The default lookup takes the first System keychain item whose service is the reference and
  // turns its secret bytes into a string. An empty reference, a lookup error or no items give
  // nullopt.
  if (!options_.secretLookup) {
    options_.secretLookup = [](const std::string& reference) -> std::optional<std::string> {
      SystemKeychain keychain;
      KeychainQuery query;
      query.service = reference;
      std::vector<KeychainItem> items;
      if (reference.empty() || keychain.find(query, &items) != keychain::kSuccess || items.empty())
        return std::nullopt;
      return std::string(items.front().secret.begin(), items.front().secret.end());
    };
  }
  // Made after the default lookup is filled in, so the `Worker` is given complete options.
  worker_ = std::make_unique<Worker>(options_);
}

NMConnectionDriver::~NMConnectionDriver() = default;

std::optional<NMConnectionDriver::Profile> NMConnectionDriver::profileFor(
    const NetworkService& service, std::string* error) const {
  return nmProfileFor(service, options_.secretLookup, error);
}

bool NMConnectionDriver::start(const NetworkConnectionPtr& connection,
                               const NetworkService& service) {
  // These checks run before any bus work. Each failure sets the reason and returns false without
  // touching the bus.
  const NMPlugin* plugin = nmPluginForService(service);
  if (!plugin) {
    connection->setFailureReason("The network service has no VPN type that NetworkManager serves.");
    return false;
  }
  if (!nmPluginInstalled(*plugin, options_.pluginDirectories)) {
    connection->setFailureReason(platform::format(
        "The NetworkManager VPN plugin for %@ is not installed: install the Debian package "
        "\"%@\".",
        plugin->kindName, plugin->package));
    return false;
  }
  std::string error;
  std::optional<Profile> profile = profileFor(service, &error);
  if (profile && profile->uuid.empty()) {
    error = "The network service has no usable identifier.";
    profile.reset();
  }
  if (!profile) {
    connection->setFailureReason(error);
    return false;
  }
  auto secrets = std::move(profile->secrets);
  // A moved-from vector is only valid but unspecified, so it is cleared to make sure the profile
  // handed on carries no secrets.
  profile->secrets.clear();
  // Captures locals by reference, which relies on `run` finishing the block before it returns.
  return worker_->run(
      [&] { return worker_->start(connection, service, *profile, secrets, *plugin); });
}

// The `force` flag is not used: every stop is a DeactivateConnection.
bool NMConnectionDriver::stop(const NetworkConnectionPtr& connection, bool /*force*/) {
  return worker_->run([&] { return worker_->stop(connection); });
}

void NMConnectionDriver::removeService(const std::string& serviceID, const std::string& /*name*/) {
  // Lowered to match the lower-case UUID the profile was given; the name is not used, so a profile
  // that only shares the name is left alone.
  const std::string uuid = lower(serviceID);
  worker_->run([&] {
    worker_->remove(uuid);
    return true;
  });
}

void NMConnectionDriver::setProfileOwner(const std::string& user) {
  worker_->run([&] {
    worker_->setOwner(user);
    return true;
  });
}

void NMConnectionDriver::removeLeftovers() {
  worker_->run([&] {
    worker_->removeRecorded();
    return true;
  });
}

}  // namespace platform::sysconfig
