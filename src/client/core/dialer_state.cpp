/*
 * Drives the dialer window through the connection's states: user clicks, notifications and the
 * helper request's callbacks all end in changeState, which updates the view, records the new
 * status and publishes the controls derived from it. A connect waits for the account service's
 * pending operations, builds a request account for the selected type and starts a HelperRequest
 * made by the factory. Helper failures either end the attempt (endWith), drop the connection so it
 * reconnects (dropped), or show as a problem or warning while it runs. attempt_ numbers the
 * attempts, so a delayed retry or wait scheduled for an earlier attempt does nothing once it
 * changes.
 */
#include "client/core/dialer_state.h"

#include "client/Singletons/varnel_log.h"
#include "client/core/account_manager.h"
#include "client/core/connection_failure.h"
#include "client/core/helper_installer.h"
#include "client/core/xpc_wrapper.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/format.h"

namespace client {

namespace {

using platform::runloop::RunLoop;
using platform::runloop::Timer;

// Seconds between a failed connect and its retry (see changeState).
constexpr double kRetryDelay = 2.0;
// Problems that come in a burst (a lost connection after a resume brings
// several at once) make one user notification; the message line shows each.
constexpr auto kProblemNotificationInterval = std::chrono::seconds(10);

// A missing localizer or an empty translation falls back to the key itself, e.g. "Days".
std::string localized(const std::string& key, const DialerState::Localizer& localize) {
  std::string value = localize ? localize(key) : std::string();
  return value.empty() ? key : value;
}

// Posts with no object; used for kVPNWillConnectNotification before each Start.
void post(const char* name) { platform::NotificationCenter::defaultCenter().post(name); }

// Holds the most recently created DialerState weakly, so current() gives nullptr once that object
// is gone.
std::weak_ptr<DialerState>& currentSlot() {
  static std::weak_ptr<DialerState> slot;
  return slot;
}

// create() accepts any DialerServices; this one forwards each call to the account manager or its
// API client.
class AccountManagerServices : public DialerServices {
 public:
  explicit AccountManagerServices(std::shared_ptr<VRAccountManager> manager)
      : manager_(std::move(manager)) {}
  void waitForOperations(std::function<void()> completion) override {
    manager_->client()->waitForOperations(std::move(completion));
  }
  BaseAccount::Ptr currentAccount() override { return manager_->currentAccount(); }
  std::int64_t connectionType() override { return manager_->connectionType(); }
  void pollWithCompletionHandler(std::function<void(const platform::Value&)> completion) override {
    manager_->pollWithCompletionHandler(std::move(completion));
  }
  void clearKeepaliveToken() override { manager_->client()->clearKeepaliveToken(); }
  BaseAccount::Ptr requestAccount(const BaseAccount::Ptr& account, std::int64_t type) override {
    return manager_->accountForConnection(account, static_cast<int>(type));
  }
  // Returns whether the helper was replaced; on failure the installer's message goes to the log
  // and helperRequestDidFail ends the attempt.
  bool replaceHelper() override {
    CodesigningUtilities installer;
    if (installer.replaceHelperWithLabel(kHelperLabel)) return true;
    VarnelLog::sharedInstance().AddToLog(
        platform::format("The helper could not be replaced: %@", installer.failureMessage()));
    return false;
  }

 private:
  std::shared_ptr<VRAccountManager> manager_;
};

}  // namespace

std::shared_ptr<DialerServices> makeDialerServices(std::shared_ptr<VRAccountManager> manager) {
  return std::make_shared<AccountManagerServices>(std::move(manager));
}

std::shared_ptr<DialerState> DialerState::create(std::shared_ptr<DialerServices> services,
                                                 std::weak_ptr<DialerView> view,
                                                 HelperRequestFactory factory,
                                                 platform::dispatch::TimeSourcePtr clock) {
  std::shared_ptr<DialerState> state(
      new DialerState(std::move(services), std::move(view), std::move(factory), std::move(clock)));
  // observe() needs weak_from_this, which works only once a shared_ptr owns the object, so it runs
  // here after construction and not in the constructor.
  state->observe();
  // The slot keeps only a weak reference; the caller's shared_ptr decides the lifetime.
  currentSlot() = state;
  return state;
}

std::shared_ptr<DialerState> DialerState::current() { return currentSlot().lock(); }

DialerControls DialerState::currentControls() {
  if (auto state = current()) return state->controls();
  // With no live DialerState the controls are the plain Disconnected ones, not switching.
  return controlsFor(DialerStatus::Disconnected, false);
}

// Starts from DialerControls' defaults (Disconnected changes none) and turns off what each status
// forbids; e.g. Connected while switching keeps "Disconnect" enabled but disables location,
// settings and the account menu.
DialerControls DialerState::controlsFor(DialerStatus status, bool switching) {
  DialerControls c;
  switch (status) {
    case DialerStatus::Disconnected:
      break;
    case DialerStatus::Connecting:
    case DialerStatus::Reconnecting:
      c.controlTitle = "Cancel";
      c.changeLocationEnabled = false;
      c.settingsEnabled = false;
      break;
    case DialerStatus::Connected:
      c.controlTitle = "Disconnect";
      c.changeLocationEnabled = false;
      c.settingsEnabled = false;
      c.shieldConnected = true;
      break;
    case DialerStatus::Disconnecting:
      c.controlEnabled = false;
      c.changeLocationEnabled = false;
      c.settingsEnabled = false;
      break;
  }
  if (switching) {
    // A switch replaces the account's settings: nothing may start or change
    // them meanwhile; a running connection can still be stopped.
    if (status == DialerStatus::Disconnected) c.controlEnabled = false;
    c.changeLocationEnabled = false;
    c.settingsEnabled = false;
    c.accountMenuEnabled = false;
  }
  return c;
}

DialerState::DialerState(std::shared_ptr<DialerServices> services, std::weak_ptr<DialerView> view,
                         HelperRequestFactory factory, platform::dispatch::TimeSourcePtr clock)
    : services_(std::move(services)),
      view_(std::move(view)),
      factory_(std::move(factory)),
      clock_(std::move(clock)) {
  // With no factory given, each connect builds an XPCWrapper with this object as its delegate.
  if (!factory_) {
    factory_ = [](std::weak_ptr<HelperRequestDelegate> delegate) {
      return std::shared_ptr<HelperRequest>(XPCWrapper::initWithController(std::move(delegate)));
    };
  }
}

// Removes every observer observe() added and stops the clock timer, so neither fires after
// destruction.
DialerState::~DialerState() {
  for (const auto& token : tokens_)
    platform::NotificationCenter::defaultCenter().removeObserver(token);
  if (connectionTimer_) connectionTimer_->invalidate();
}

void DialerState::observe() {
  std::weak_ptr<DialerState> weak = weak_from_this();
  // Each observer captures only a weak reference, so a notification after the state is gone does
  // nothing and the center does not keep it alive.
  auto add = [&](const char* name, void (DialerState::*method)()) {
    tokens_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        name, nullptr, nullptr, [weak, method](const platform::Notification&) {
          if (auto self = weak.lock()) ((*self).*method)();
        }));
  };
  add(kVPNConnectNotification, &DialerState::connectEvent);
  add(kVPNDisconnectNotification, &DialerState::disconnectEvent);
  add(kSwitchWillStartNotification, &DialerState::switchWillStart);
  add(kSwitchDidStopNotification, &DialerState::switchDidStop);
  // Both a new account and a new connection type clear a failure shown for the old selection.
  add(kCurrentAccountDidChangeNotification, &DialerState::selectionDidChange);
  add(kConnectionTypeDidChangeNotification, &DialerState::selectionDidChange);
}

std::int64_t DialerState::connectedSeconds() const {
  // 0 when never connected, or after endWith or updateConnectedTime cleared the start date.
  if (!connectionStartDate_) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(platform::dispatch::nowOf(clock_) -
                                                          *connectionStartDate_)
      .count();
}

void DialerState::changeState(DialerStatus n) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  VarnelLog::sharedInstance().AddToLog(
      platform::format("Changing status to: %ld", static_cast<long>(n)));
  switch (n) {
    case DialerStatus::Disconnected:
      withView([](DialerView& v) { v.showConnectControl(); });
      // status_ still holds the old status here, because it is set only at the end, so these
      // checks compare against where the dialer came from.
      if (status_ == DialerStatus::Connecting) {
        // A connect failed: try again in 2 s, unless the user cancels first.
        displayNotification("An error occurred trying to connect to the VPN server. Trying again.");
        // The retry captures the current attempt: a cancel or endWith raises attempt_, and the
        // retry then does nothing; it also needs status Reconnecting, which the recursive call
        // below sets.
        std::weak_ptr<DialerState> weak = weak_from_this();
        const std::uint64_t attempt = attempt_;
        platform::dispatch::Queue::main()->after(
            platform::dispatch::seconds(kRetryDelay),
            [weak, attempt] {
              auto self = weak.lock();
              if (!self || self->attempt_ != attempt || self->status_ != DialerStatus::Reconnecting)
                return;
              post(kVPNWillConnectNotification);
              // The same wrapper is restarted; a new one is only made by startRequest.
              if (self->xpcWrapper_) self->xpcWrapper_->Start();
            },
            clock_);
        // The recursive call sets status_ to Reconnecting and publishes; returning keeps the plain
        // Disconnected steps below from running.
        changeState(DialerStatus::Reconnecting);
        return;
      }
      // An unexpected drop while up or already reconnecting restarts the wrapper at once, with no
      // delay.
      if (status_ == DialerStatus::Connected || status_ == DialerStatus::Reconnecting) {
        displayNotification(
            "The connection to the VPN server has been disconnected unexpectedly. Reconnecting "
            "now.");
        post(kVPNWillConnectNotification);
        if (xpcWrapper_) xpcWrapper_->Start();
        changeState(DialerStatus::Reconnecting);
        return;
      }
      // Only a Disconnected reached from Disconnecting or Disconnected gets here, and it clears
      // everything that belonged to the finished connection.
      helperReconnecting_ = false;
      lostReason_.reset();
      runningAccount_.reset();
      runningType_ = -1;
      clearWarning();
      showDisconnected();
      break;
    case DialerStatus::Connecting:
      withView([](DialerView& v) {
        v.setStatusText("Connecting", 0);
        v.showDisconnectControl("Cancel");
        v.setConnectedTimeText("Connecting");
      });
      break;
    case DialerStatus::Disconnecting:
      helperReconnecting_ = false;
      lostReason_.reset();
      clearWarning();
      withView([](DialerView& v) {
        v.setStatusText("Disconnecting", 0.5);
        v.showConnectControl();
      });
      break;
    case DialerStatus::Connected: {
      // Reaching Connected ends any "trying again" problem, and the warning kept by
      // helperRequestDidReportProblem is shown now.
      clearProblem();
      helperReconnecting_ = false;
      withView([&](DialerView& v) {
        v.showMessage("");
        v.showWarning(warning_);
      });
      // The start date and a one-second repeating timer drive the time display; any old timer is
      // stopped first so only one runs.
      connectionStartDate_ = platform::dispatch::nowOf(clock_);
      if (connectionTimer_) connectionTimer_->invalidate();
      std::weak_ptr<DialerState> weak = weak_from_this();
      connectionTimer_ = Timer::create(
          1.0, true,
          [weak](Timer&) {
            if (auto self = weak.lock()) self->updateConnectedTime();
          },
          clock_);
      RunLoop::main().addTimer(connectionTimer_, platform::runloop::kCommonModes);
      services_->clearKeepaliveToken();
      withView([](DialerView& v) {
        v.setStatusText("Connected", 0);
        v.showDisconnectControl("Disconnect");
      });
      refreshIPAddress();
      BaseAccount::Ptr account = services_->currentAccount();
      platform::Value city = account ? account->city() : platform::Value();
      platform::Value country = account ? account->country() : platform::Value();
      displayNotification(platform::format("You have been connected to %@, %@.", city, country));
      break;
    }
    case DialerStatus::Reconnecting:
      // A warning about the connection that was up no longer holds, nor
      // does the address it showed.
      clearWarning();
      withView([](DialerView& v) {
        v.setIPAddressText("", 0);
        v.setStatusText("Reconnecting", 0.5);
        v.showDisconnectControl("Cancel");
      });
      break;
  }
  // Set after the view updates so the switch above sees the previous status; publishControls then
  // reads the new one.
  status_ = n;
  publishControls();
}

void DialerState::publishControls() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  const DialerControls row = controls();
  withView([&](DialerView& v) {
    v.applyControls(row);
    v.updateMenu();
  });
  // Posted with this object after the view has applied the controls and updated its menu.
  platform::NotificationCenter::defaultCenter().post(kDialerStatusDidChangeNotification,
                                                     shared_from_this());
}

void DialerState::clearWarning() {
  warningFailure_.reset();
  // The view is told only when there was a warning to remove; warningFailure_ is reset either way.
  if (warning_.empty()) return;
  warning_.clear();
  withView([&](DialerView& v) { v.showWarning(""); });
}

void DialerState::clearProblem() {
  lastProblem_.reset();
  lastProblemText_.clear();
}

void DialerState::selectionDidChange() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // The failure was about the selection the user has just left.
  if (status_ != DialerStatus::Disconnected) return;
  // Nothing to clear means no view update.
  if (!lastFailure_ && !lastProblem_) return;
  lastFailure_.reset();
  lastError_.clear();
  clearProblem();
  withView([](DialerView& v) { v.showMessage(""); });
}

void DialerState::showDisconnected() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  withView([](DialerView& v) { v.setStatusText("Disconnected", 0.5); });
  refreshIPAddress();
}

void DialerState::refreshIPAddress() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  std::weak_ptr<DialerView> view = view_;
  // The completion captures only the view weakly, so a reply after the window is gone is ignored;
  // a reply without a string "ip" changes nothing.
  services_->pollWithCompletionHandler([view](const platform::Value& reply) {
    platform::Value ip = reply["ip"];
    if (!ip.isString()) return;
    VarnelLog::sharedInstance().AddToLog(platform::format("Visible IP address: %@", ip));
    if (auto v = view.lock()) v->setIPAddressText(ip.asString(), 0.25);
  });
}

void DialerState::clickControlButton() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  switch (status_) {
    case DialerStatus::Disconnected: {
      // Nothing may start while a server switch replaces the settings.
      if (switching_) return;
      // A new click resets the once-per-click helper replacement and every message from the
      // previous attempt.
      helperReplaced_ = false;
      lastFailure_.reset();
      lastError_.clear();
      clearProblem();
      clearWarning();
      withView([](DialerView& v) { v.showMessage(""); });
      // The old wrapper is dropped now; startRequest makes a new one when the wait ends.
      xpcWrapper_.reset();
      changeState(DialerStatus::Connecting);
      std::weak_ptr<DialerState> weak = weak_from_this();
      const std::uint64_t attempt = attempt_;
      // The request starts only after the account service's pending operations finish; the
      // captured attempt and the Connecting check drop it if the user cancelled meanwhile.
      services_->waitForOperations([weak, attempt] {
        auto self = weak.lock();
        if (!self) return;
        // Cancelled while the API client finished its requests: send nothing.
        if (self->attempt_ != attempt || self->status_ != DialerStatus::Connecting) return;
        self->startRequest();
      });
      break;
    }
    case DialerStatus::Connected:
    case DialerStatus::Connecting:
    case DialerStatus::Reconnecting:
      ++attempt_;  // withdraws a waiting retry
      // "Trying again" no longer holds once the user stops.
      clearProblem();
      withView([](DialerView& v) { v.showMessage(""); });
      changeState(DialerStatus::Disconnecting);
      // With no connection held, e.g. a cancel during the wait in the Disconnected case, the state
      // goes straight on to Disconnected.
      if (xpcWrapper_ && xpcWrapper_->hasConnection()) {
        xpcWrapper_->Disconnect();
      } else {
        // Nothing was sent yet: there is nothing to tear down.
        changeState(DialerStatus::Disconnected);
      }
      break;
    // A second click while disconnecting does nothing.
    case DialerStatus::Disconnecting:
      break;
  }
}

void DialerState::startRequest() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  const std::int64_t type = services_->connectionType();
  // Built afresh for this connect from the account, its server and the
  // type: nothing an earlier type or server left behind reaches it.
  BaseAccount::Ptr account = services_->requestAccount(services_->currentAccount(), type);
  // runningAccount_ keeps the selected account, not the request account built above; it and
  // runningType_ are reset when the plain Disconnected path runs.
  runningAccount_ = services_->currentAccount();
  runningType_ = type;
  // The wrapper gets this state as its delegate through a weak pointer.
  xpcWrapper_ = factory_(weak_from_this());
  post(kVPNWillConnectNotification);
  xpcWrapper_->SetAccount(account, type);
  xpcWrapper_->Start();
}

void DialerState::connectEvent() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // A connection that comes up after the user cancelled is being torn down.
  if (status_ == DialerStatus::Disconnecting || status_ == DialerStatus::Disconnected) return;
  changeState(DialerStatus::Connected);
}

void DialerState::disconnectEvent() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // helperReconnecting_ is set only by helperRequestDidLoseConnection, so this branch means the
  // helper ended a restore it had started itself.
  if (helperReconnecting_ && status_ == DialerStatus::Reconnecting) {
    // The helper tried to restore the connection and gave up: say so, and do
    // not start a loop of our own over its decision.
    endWith(ConnectionFailure::client(ClientFailure::ConnectionGivenUp));
    return;
  }
  changeState(DialerStatus::Disconnected);
}

void DialerState::switchWillStart() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  switching_ = true;
  publishControls();
}

void DialerState::switchDidStop() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  switching_ = false;
  changeState(DialerStatus::Disconnected);
}

void DialerState::helperRequestDidFail(const ConnectionFailure& failure) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // A failure reported after the dialer settled at Disconnected is ignored.
  if (status_ == DialerStatus::Disconnected) return;
  // By the code: a helper that no longer holds the connection (it ended)
  // dropped it; every other failure ends the attempt, and retrying would
  // repeat it.
  if (failure.is(ClientFailure::HelperLost) || failure.is(ipc::HelperFailure::HelperStopped)) {
    dropped(failure);
    return;
  }
  // A helper of another protocol version: replaced once, then asked again.
  if (failure.is(ClientFailure::HelperProtocolMismatch) && !helperReplaced_ &&
      status_ != DialerStatus::Disconnecting) {
    helperReplaced_ = true;
    VarnelLog::sharedInstance().AddToLog(
        "The installed helper speaks another protocol version: replacing it.");
    if (services_->replaceHelper() && xpcWrapper_) {
      post(kVPNWillConnectNotification);
      xpcWrapper_->Start();
      return;
    }
  }
  endWith(failure);
}

void DialerState::dropped(const ConnectionFailure& failure) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // Not the helper giving up on a connection it was restoring: the helper
  // itself ended. Reconnected by the usual rules, with the reason shown.
  helperReconnecting_ = false;
  lostReason_.reset();
  // The problem is shown without a notification. Leaving Connected or Reconnecting then makes
  // changeState restart the wrapper, leaving Connecting schedules the 2 s retry, and from
  // Disconnecting the plain disconnect runs with nothing shown.
  if (status_ != DialerStatus::Disconnecting) showProblem(failure, false);
  changeState(DialerStatus::Disconnected);
}

void DialerState::endWith(const ConnectionFailure& failure) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // Raising attempt_ withdraws any retry or wait scheduled for the failed attempt.
  ++attempt_;
  helperReconnecting_ = false;
  lastFailure_ = failure;
  lastError_ = failureMessage(failure);
  VarnelLog::sharedInstance().AddToLog(platform::format("Connection failed: %@", lastError_));
  withView([&](DialerView& v) {
    v.showMessage(lastError_);
    v.setConnectedTimeText("Not Connected");
  });
  stopClock();
  connectionStartDate_.reset();
  displayNotification(lastError_);
  // Straight to Disconnected: a failure the helper reported is not retried.
  status_ = DialerStatus::Disconnecting;
  changeState(DialerStatus::Disconnected);
}

void DialerState::helperRequestDidReportProblem(const ConnectionFailure& failure) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  if (failure.is(ipc::HelperFailure::RouteError) || failure.is(ipc::HelperFailure::SetupError)) {
    // Shown beside Connected; it may arrive just before the state that
    // brings Connected, so it is kept until then.
    if (status_ == DialerStatus::Disconnected || status_ == DialerStatus::Disconnecting) return;
    // A repeated identical warning is shown and notified only once; clearWarning resets
    // warningFailure_, so it can show again later.
    if (warningFailure_ == failure) return;
    warningFailure_ = failure;
    warning_ = failureMessage(failure);
    VarnelLog::sharedInstance().AddToLog(platform::format("Connection warning: %@", warning_));
    if (status_ == DialerStatus::Connected) {
      withView([&](DialerView& v) { v.showWarning(warning_); });
      displayNotification(warning_);
    }
    return;
  }
  if (status_ == DialerStatus::Connected && failure.is(ipc::HelperFailure::ConnectionLost)) {
    // The helper's reason comes before the state that says so.
    lostReason_ = failure;
    return;
  }
  // Other problems count only while connecting or reconnecting, and an identical repeat of the
  // last one is ignored so the message and notification do not repeat.
  if (status_ != DialerStatus::Connecting && status_ != DialerStatus::Reconnecting) return;
  if (lastProblem_ == failure) return;
  showProblem(failure, true);
}

void DialerState::showProblem(const ConnectionFailure& failure, bool notify) {
  // lastProblem_ is what the repeat check compares against; clearProblem, called on Connected, a
  // new click or a changed selection, empties it.
  lastProblem_ = failure;
  lastProblemText_ = failureMessage(failure);
  VarnelLog::sharedInstance().AddToLog(
      platform::format("Connection problem: %@", lastProblemText_));
  withView([&](DialerView& v) { v.showMessage(lastProblemText_); });
  if (notify) notifyProblem(lastProblemText_);
}

void DialerState::notifyProblem(const std::string& message) {
  const auto now = platform::dispatch::nowOf(clock_);
  // Notifications less than 10 s after the last one are dropped, while the message line is already
  // updated; problems at 0 s, 4 s and 12 s notify at 0 s and 12 s.
  if (lastProblemNotification_ && now - *lastProblemNotification_ < kProblemNotificationInterval)
    return;
  lastProblemNotification_ = now;
  displayNotification(message);
}

void DialerState::helperRequestDidLoseConnection() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // Only a connection that was up can be lost; the reason is the one the helper sent earlier, or
  // else the generic ConnectionLost.
  if (status_ != DialerStatus::Connected) return;
  const ConnectionFailure reason =
      lostReason_.value_or(ConnectionFailure::client(ClientFailure::ConnectionLost));
  lostReason_.reset();
  // Set before changeState so disconnectEvent can tell that the helper gave up on its own restore.
  helperReconnecting_ = true;
  changeState(DialerStatus::Reconnecting);
  showProblem(reason, true);
}

void DialerState::stopClock() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  if (connectionTimer_) connectionTimer_->invalidate();
  // Reset after invalidating so the checks on connectionTimer_ elsewhere see no timer.
  connectionTimer_.reset();
}

void DialerState::updateConnectedTime() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // Connected and Connecting refresh the time; in any other status the timer stops itself and the
  // text becomes "Not Connected".
  if (status_ == DialerStatus::Connected || status_ == DialerStatus::Connecting) {
    const std::string text = connectTimeString(connectedSeconds());
    withView([&](DialerView& v) { v.setConnectedTimeText(text); });
    return;
  }
  // Clearing the start date makes connectedSeconds return 0 until the next Connected.
  connectionStartDate_.reset();
  stopClock();
  withView([](DialerView& v) { v.setConnectedTimeText("Not Connected"); });
}

// E.g. 90061 s gives h = 25, m = 1, sec = 1, so the prefix is "1 Days " and the time "1:01:01"
// (hour 25 % 24); 59 s gives "0:59" with no hour field.
std::string DialerState::connectTimeString(std::int64_t s, const Localizer& localize) {
  const long h = static_cast<long>(s / 3600);
  const long m = static_cast<long>((s % 3600) / 60);
  const long sec = static_cast<long>(s % 60);
  std::string prefix;
  if (h >= 24) prefix = platform::format("%ld %@ ", h / 24, localized("Days", localize));
  const long hour = h < 24 ? h : h % 24;
  std::string time = hour != 0 ? platform::format("%ld:%02ld:%02ld", hour, m, sec)
                               : platform::format("%ld:%02ld", m, sec);
  return prefix + time;
}

void DialerState::displayNotification(const std::string& text) {
  // Every user notification from this class passes through here and is skipped while the user
  // defaults key is off.
  if (!platform::UserDefaults::standardUserDefaults()->boolForKey(kShowNotificationsDefaultsKey))
    return;
  withView([&](DialerView& v) { v.presentUserNotification(kUserNotificationTitle, text); });
}

}  // namespace client
