/*
 * Ties one preferences service to a weakly held driver. `start` reads the preferences, checks that
 * the service exists and is enabled, and hands it to the driver. The driver then calls
 * `reportStatus` as the link changes. `reportStatus` stores the status under the mutex and posts a
 * block on the connection's own serial queue, which runs the callback on the chosen target queue.
 * The status, the ending and the target queue are shared across threads and guarded by the one
 * mutex. `SimulatorDriver` stands in for a driver: it replays scripted statuses and stop results
 * and counts the calls.
 */
#include "platform/sysconfig/network_connection.h"

namespace platform::sysconfig {

// Uses `new` because the constructor is private. The driver ends up held only weakly, so the
// caller must keep it alive for as long as starts should work.
NetworkConnectionPtr NetworkConnection::create(std::string serviceID, StatusCallback callback,
                                               void* context, std::string preferencesPath,
                                               std::shared_ptr<ConnectionDriver> driver) {
  NetworkConnectionPtr c(new NetworkConnection());
  c->serviceID_ = std::move(serviceID);
  c->callback_ = std::move(callback);
  c->context_ = context;
  c->preferencesPath_ = std::move(preferencesPath);
  c->driver_ = driver;
  // Made after `serviceID_` is set, since the queue's label carries the service identifier.
  c->serial_ = dispatch::Queue::createSerial("sysconfig.connection." + c->serviceID_);
  return c;
}

void NetworkConnection::setDispatchQueue(dispatch::QueuePtr queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_ = std::move(queue);
}

// A missing or disabled service fails before the driver is consulted and leaves the ending
// untouched; only a missing driver records a reason. The preferences are created afresh on each
// call.
bool NetworkConnection::start(const Value& /*userOptions*/, bool /*linger*/) {
  auto prefs = Preferences::create("connection", preferencesPath_);
  std::optional<NetworkService> service = prefs->service(serviceID_);
  if (!service || !service->enabled) return false;
  std::shared_ptr<ConnectionDriver> d = driver_.lock();
  if (!d) {
    setFailureReason("No connection driver is installed.");
    return false;
  }
  // `shared_from_this` needs the connection to be owned by a `shared_ptr`, which `create` ensures.
  return d->start(shared_from_this(), *service);
}

bool NetworkConnection::stop(bool forceDisconnect) {
  std::shared_ptr<ConnectionDriver> d = driver_.lock();
  // With no driver (none given, or already destroyed) there is nothing to stop, so the attempt
  // counts as a success.
  return d ? d->stop(shared_from_this(), forceDisconnect) : true;
}

ConnectionEnding NetworkConnection::ending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ending_;
}

void NetworkConnection::setEnding(ConnectionEnding ending) {
  std::lock_guard<std::mutex> lock(mutex_);
  ending_ = std::move(ending);
}

std::string NetworkConnection::failureReason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // For example, what "refused" and lack "no tun" give "refused; no tun"; only one of them gives
  // that one alone; both empty give "".
  if (ending_.lack.empty()) return ending_.what;
  return ending_.what.empty() ? ending_.lack : ending_.what + "; " + ending_.lack;
}

void NetworkConnection::setFailureReason(std::string reason) {
  // Also clears `systemReason` and `lack`, so the whole ending is replaced; an empty reason resets
  // it to "nothing went wrong".
  setEnding({std::nullopt, std::move(reason), {}});
}

ConnectionStatus NetworkConnection::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void NetworkConnection::reportStatus(ConnectionStatus status) {
  dispatch::QueuePtr target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    // Read under the same lock as the status, so a concurrent `setDispatchQueue` applies to the
    // whole report.
    target = queue_ ? queue_ : dispatch::Queue::global();
  }
  // The serial queue keeps the reports in order; each runs on `target`.
  // Every report is delivered: the queued report keeps the connection
  // until it has run (a driver may drop its reference right after).
  NetworkConnectionPtr self = shared_from_this();
  // `status` is captured by value, so each callback sees the status of its own report, not a later
  // `status_`.
  serial_->async([self, target, status] {
    if (!self->callback_) return;
    // On a serial or main target, `sync` holds the serial queue until the callback returns, so the
    // next report cannot overtake it. Otherwise the callback runs on the serial queue itself,
    // which already keeps the order.
    if (target->isSerial() || target->isMain()) {
      target->sync([&] { self->callback_(self, status, self->context_); });
    } else {
      self->callback_(self, status, self->context_);
    }
  });
}

// Every call is counted and its service recorded, failing ones included; `last_` changes only on
// success. The statuses are copied under the lock and reported after it is released, so a script
// change made meanwhile does not affect this start.
bool SimulatorDriver::start(const NetworkConnectionPtr& connection, const NetworkService& service) {
  std::vector<ConnectionStatus> statuses;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++starts_;
    started_.push_back(service);
    if (startFails_) return false;
    last_ = connection;
    statuses = startStatuses_;
  }
  for (ConnectionStatus s : statuses) connection->reportStatus(s);
  return true;
}

// A forced stop never consumes a scripted result and always succeeds. For example, after
// `setStopResults({false, true})` the first unforced stop returns false, the second true, and
// later ones true.
bool SimulatorDriver::stop(const NetworkConnectionPtr& connection, bool force) {
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stops_;
    if (force) ++forced_;
    if (!force && !stopResults_.empty()) {
      ok = stopResults_.front();
      stopResults_.pop_front();
    }
  }
  // As NetworkManager's driver: a connection that has ended already has
  // nothing running to stop, and reports nothing again (a second
  // Disconnected would repeat its ending to the helper's client).
  if (ok && connection->status() != ConnectionStatus::Disconnected) {
    connection->reportStatus(ConnectionStatus::Disconnecting);
    connection->reportStatus(ConnectionStatus::Disconnected);
  }
  return ok;
}

void SimulatorDriver::setStartStatuses(std::vector<ConnectionStatus> statuses) {
  std::lock_guard<std::mutex> lock(mutex_);
  startStatuses_ = std::move(statuses);
}

void SimulatorDriver::setStartFails(bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  startFails_ = fails;
}

void SimulatorDriver::setStopResults(std::deque<bool> results) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopResults_ = std::move(results);
}

// Does nothing until a start has succeeded, because until then `lastConnection()` is null.
void SimulatorDriver::report(ConnectionStatus status) {
  NetworkConnectionPtr c = lastConnection();
  if (c) c->reportStatus(status);
}

int SimulatorDriver::startCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}
int SimulatorDriver::stopCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stops_;
}
int SimulatorDriver::forcedStopCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return forced_;
}
NetworkConnectionPtr SimulatorDriver::lastConnection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}
// Returns a copy, so callers may read it while starts continue.
std::vector<NetworkService> SimulatorDriver::startedServices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

}  // namespace platform::sysconfig
