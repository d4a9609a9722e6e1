/*
 * Dials a PPP link by writing the account into a private options file, launching the dialer on a
 * pseudo-terminal with that file, and reading its log lines to decide when the link is up or gone.
 * Start prepares the file and the process, PPPLog classifies each line and calls ended() on a
 * failure or teardown line, and Disconnect stops the process and may be called from another
 * thread. Every ending path leads to FireDisconnectEvent, which deletes the options file and posts
 * the disconnect notification; its fired_ flag lets that happen once per Start. observing_ stops
 * log lines from changing state once an end is under way.
 */
#include "client/core/ppp_dialer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client/Singletons/varnel_log.h"
#include "client/core/connection_state.h"
#include "ipc/helper_protocol.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/format.h"
#include "platform/process/bundle.h"
#include "platform/system/file_util.h"
#include "platform/system/notification_center.h"
#include "platform/system/paths.h"

namespace client {

namespace {

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// pppd options take double-quoted words; a quote or backslash is escaped.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    // Line breaks are dropped rather than escaped, so a value can never begin a new option line;
    // for example a"b becomes "a\"b" with the surrounding quotes.
    if (c == '\n' || c == '\r') continue;
    out += c;
  }
  return out + "\"";
}

// A value that is not a string still yields text through its description.
std::string text(const platform::Value& v) { return v.isString() ? v.asString() : v.description(); }

// Calling sync from the main queue would wait on itself, so the block runs inline when the caller
// is already on the main queue.
void runOnMainAndWait(const std::function<void()>& block) {
  if (platform::dispatch::Queue::main()->isCurrent()) {
    block();
  } else {
    platform::dispatch::Queue::main()->sync(block);
  }
}

}  // namespace

std::shared_ptr<PPTPWrapper> PPTPWrapper::initWithController(std::shared_ptr<void> controller) {
  return initWithController(std::move(controller), Options());
}

std::shared_ptr<PPTPWrapper> PPTPWrapper::initWithController(std::shared_ptr<void> controller,
                                                             const Options& options) {
  std::shared_ptr<PPTPWrapper> wrapper(new PPTPWrapper());
  wrapper->settle_ = options.settleDelay;
  wrapper->l2tpExtra_ = options.l2tpExtraSettleDelay;
  wrapper->clock_ = options.clock;
  wrapper->controller_ = std::move(controller);
  const platform::BundlePtr bundle = options.bundle ? options.bundle : platform::Bundle::main();
  std::string own = bundle ? bundle->resourcePath() + "/pppd" : std::string();
  // The bundled pppd is used only when it exists and this process can execute it; with no bundle,
  // or no such file, the system path is used.
  wrapper->dialerPath_ = !own.empty() && ::access(own.c_str(), X_OK) == 0 ? own : "/usr/sbin/pppd";
  return wrapper;
}

PPTPWrapper::~PPTPWrapper() {
  // SIGINT asks a dialer that is still running to stop when the wrapper goes away; the options
  // file is removed in either case.
  if (task_) task_->signal(SIGINT);
  removeOptions();
}

std::string PPTPWrapper::optionsText() const {
  std::string host = account_ ? text(account_->ip()) : std::string();
  // The address is preferred, and the host name is used only when the address yields empty text.
  if (host.empty() && account_) host = text(account_->host());
  std::string out = "nodetach\nlogfd 1\nnoauth\nrefuse-eap\nnoipdefault\ndefaultroute\n";
  if (account_) {
    out += "user " + quoted(text(account_->username())) + "\n";
    out += "password " + quoted(text(account_->password())) + "\n";
  }
  // Only PPTP and SSTP get a pty line; any other type writes the file without one.
  if (type_ == ipc::kConnectionTypePPTP) {
    out += "require-mppe-128\npty " + quoted("pptp " + host + " --nolaunchpppd") + "\n";
  } else if (type_ == ipc::kConnectionTypeSSTP) {
    out += "pty " + quoted("sstpc --nolaunchpppd " + host) + "\n";
  }
  return out;
}

std::vector<std::string> PPTPWrapper::dialerArguments(const std::string& optionsPath) const {
  return {"file", optionsPath};
}

void PPTPWrapper::Start() {
  disconnecting_ = false;
  fired_ = false;
  std::weak_ptr<PPTPWrapper> weak = weak_from_this();
  // Even this early exit reports through the main queue asynchronously, so the disconnect
  // notification comes after Start returns, as it does for every other ending.
  if (type_ == ipc::kConnectionTypeL2TP || !account_) {
    VarnelLog::sharedInstance().AddToLog(
        type_ == ipc::kConnectionTypeL2TP
            ? "L2TP needs the system's IPSec service and cannot be dialed directly."
            : "No account to dial.");
    platform::dispatch::Queue::main()->async([weak] {
      if (auto self = weak.lock()) self->FireDisconnectEvent();
    });
    return;
  }
  const std::string folder = platform::paths::applicationSupport() + "/VarnelVPN/ppp";
  platform::paths::createDirectories(folder, 0700);
  ::chmod(folder.c_str(), 0700);
  // Any file left by an earlier Start is deleted first; the name carries the process id, so every
  // Start in one process uses the same path.
  removeOptions();
  optionsPath_ = folder + "/options-" + std::to_string(::getpid());
  platform::Error error;
  if (!platform::files::writeFileAtomically(optionsPath_, optionsText(), 0600, &error)) {
    VarnelLog::sharedInstance().AddToLog("The dialer's options could not be written.");
    optionsPath_.clear();
    platform::dispatch::Queue::main()->async([weak] {
      if (auto self = weak.lock()) self->FireDisconnectEvent();
    });
    return;
  }
  observing_ = true;
  // Both callbacks hold only a weak reference, so the process cannot keep the wrapper alive; the
  // exit callback does nothing once Disconnect is running or the event has fired.
  task_ = platform::pty::PtyProcess::launch(
      dialerPath_, dialerArguments(optionsPath_),
      [weak](const std::string& line) {
        if (auto self = weak.lock()) self->PPPLog(line);
      },
      [weak](int) {
        auto self = weak.lock();
        if (!self || self->disconnecting_ || self->fired_) return;
        VarnelLog::sharedInstance().AddToLog("The dialer ended.");
        self->ended();
      },
      &error);
  if (!task_) {
    VarnelLog::sharedInstance().AddToLog(
        platform::format("The dialer could not be started: %@", error.description()));
    // A launch failure also ends through ended(), so the caller still gets the notification
    // asynchronously.
    ended();
  }
}

void PPTPWrapper::PPPLog(const std::string& log) {
  std::string message = log;
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t at = message.find(" : ", start);
    parts.push_back(
        message.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 3;
  }
  if (parts.size() > 1) {
    message.clear();
    for (std::size_t i = 1; i < parts.size(); ++i) message += parts[i];
  }
  std::string clean;
  for (char c : message)
    if (c != '\n') clean += c;
  VarnelLog::sharedInstance().AddToLog(platform::format("%@", clean));
  // The line is always logged; only its effect on the connection is suppressed after Disconnect or
  // an end.
  if (disconnecting_ || !observing_) return;
  if (type_ == ipc::kConnectionTypeSSTP) {
    if (has(clean, "Connection Established")) {
      platform::NotificationCenter::defaultCenter().post(kVPNConnectNotification);
      return;
    }
    if (has(clean, "Connection Terminated") || has(clean, "Connection disconnected")) ended();
    return;
  }
  if (has(clean, "wait_input: Address added.") || has(clean, "local  IP address"))
    platform::NotificationCenter::defaultCenter().post(kVPNConnectNotification);
  if (has(clean, "error") || has(clean, "authentication failed") ||
      has(clean, "PPTP disconnected") || has(clean, "L2TP disconnected") ||
      has(clean, "Address deleted.") || has(clean, "Connection terminated") ||
      has(clean, "Modem hangup"))
    ended();
}

// Clears observing_ at once so later lines are ignored, and defers the event to the main queue.
void PPTPWrapper::ended() {
  observing_ = false;
  std::weak_ptr<PPTPWrapper> weak = weak_from_this();
  platform::dispatch::Queue::main()->async([weak] {
    if (auto self = weak.lock()) self->FireDisconnectEvent();
  });
}

void PPTPWrapper::Disconnect() {
  // Set before any waiting, so that the exit callback and PPPLog ignore what the dying process
  // still reports.
  disconnecting_ = true;
  std::shared_ptr<PPTPWrapper> self = shared_from_this();
  runOnMainAndWait([self] { self->observing_ = false; });
  if (task_) task_->signal(SIGTERM);
  VarnelLog::sharedInstance().AddToLog(
      "Disconnection complete. Waiting 3-5 seconds to let OSX fix things up.");
  // Blocks the calling thread: with the defaults for 3 s, or 3 + 2 = 5 s for L2TP.
  platform::dispatch::sleepFor(
      clock_, platform::dispatch::seconds(settle_ +
                                          (type_ == ipc::kConnectionTypeL2TP ? l2tpExtra_ : 0.0)));
  if (task_) task_->signal(SIGKILL);  // a dialer that ignored the request
  runOnMainAndWait([self] { self->FireDisconnectEvent(); });
}

void PPTPWrapper::FireDisconnectEvent() {
  // Only Start resets fired_, so later calls do nothing until the next Start.
  if (fired_) return;
  fired_ = true;
  observing_ = false;
  removeOptions();
  VarnelLog::sharedInstance().AddToLog("Firing disconnect event.");
  platform::NotificationCenter::defaultCenter().post(kVPNDisconnectNotification);
}

void PPTPWrapper::removeOptions() {
  if (!optionsPath_.empty()) ::unlink(optionsPath_.c_str());
  optionsPath_.clear();
}

}  // namespace client
