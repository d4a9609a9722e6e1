/*
 * Drives the login window. An automatic login fills in a stored API key; otherwise the typed
 * entries are validated. The flow then probes the service base URL, logs in, stores the returned
 * key in the keychain, installs the helper and opens the dialer. LoginFlow reaches the window only
 * through a weakly held LoginView and everything else through LoginServices. Service completions
 * return on the main queue through weak pointers. running_ marks a login in progress so a late
 * stored key cannot start a second one.
 */
#include "client/core/login_flow.h"

#include "client/Singletons/varnel_log.h"
#include "client/core/account_manager.h"
#include "client/core/app_startup.h"
#include "client/core/helper_installer.h"
#include "codecs/keychain_store.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/format.h"

namespace client {

namespace {

// The length the window's text field reports: UTF-16 code units.
std::size_t utf16Length(const std::string& text) {
  // Only bytes that start a UTF-8 sequence count: "é" (two bytes) gives 1, and a four-byte emoji
  // gives 2.
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

class AccountManagerLoginServices : public LoginServices {
 public:
  AccountManagerLoginServices(std::shared_ptr<VRAccountManager> manager,
                              std::function<bool()> installHelper)
      : manager_(std::move(manager)), installHelper_(std::move(installHelper)) {}

  void storedAPIKey(std::function<void(std::optional<std::string>)> completion) override {
    // Keychain work runs on keychainQueue; the completion is always delivered on the main queue,
    // which LoginFlow's queue checks require.
    keychainQueue()->async([completion = std::move(completion)] {
      std::optional<std::string> key = loadStoredAPIKey();
      platform::dispatch::Queue::main()->async([completion, key] { completion(key); });
    });
  }
  void storeAPIKey(const std::string& key, std::function<void()> completion) override {
    keychainQueue()->async([key, completion = std::move(completion)] {
      saveStoredAPIKey(key);
      platform::dispatch::Queue::main()->async(completion);
    });
  }
  void skipDesktopKeyring() override {
    codecs::KeychainStore::stopUsingDesktopKeyring("you chose to go on without it");
  }
  void probeBaseURL(std::function<void()> completion) override {
    BaseURLProbe::run(manager_->client(), std::move(completion));
  }
  void login(const std::string& email, const std::string& password,
             std::function<void(const platform::Value&)> completion) override {
    manager_->loginWithUsername(email, password, std::move(completion));
  }
  std::string accountAPIKey() override {
    auto info = manager_->accountInfo();
    if (!info || !info->key().isString()) return {};
    return info->key().asString();
  }
  // An injected closure replaces the real installation and leaves failure empty, so a false result
  // gets the flow's default reason.
  HelperInstallation installHelper() override {
    HelperInstallation result;
    if (installHelper_) {
      result.installed = installHelper_();
      return result;
    }
    CodesigningUtilities utilities;
    result.installed = utilities.installHelperWithLabel(kHelperLabel);
    result.failure = utilities.failureMessage();
    return result;
  }

 private:
  std::shared_ptr<VRAccountManager> manager_;
  std::function<bool()> installHelper_;
};

}  // namespace

std::optional<std::string> loadStoredAPIKey() {
  platform::Error error;
  auto key = codecs::KeychainStore::passwordForService(std::string(kAPIKeychainService),
                                                       std::string(kAPIKeychainAccount), &error);
  // A keychain error and a missing entry both mean no stored key, so automatic login does not
  // start.
  if (error || !key) return std::nullopt;
  return key;
}

void saveStoredAPIKey(const std::string& key) {
  codecs::KeychainStore::setPassword(key, std::string(kAPIKeychainService),
                                     std::string(kAPIKeychainAccount));
}

std::shared_ptr<LoginServices> makeLoginServices(std::shared_ptr<VRAccountManager> manager,
                                                 std::function<bool()> installHelper) {
  // Without a manager there are no services: LoginFlow then ignores login actions, and
  // changeToDialer only hides the window.
  if (!manager) return nullptr;
  return std::make_shared<AccountManagerLoginServices>(std::move(manager),
                                                       std::move(installHelper));
}

std::shared_ptr<LoginFlow> LoginFlow::create(std::shared_ptr<LoginServices> services,
                                             std::weak_ptr<LoginView> view) {
  return std::shared_ptr<LoginFlow>(new LoginFlow(std::move(services), std::move(view)));
}

LoginFlow::LoginFlow(std::shared_ptr<LoginServices> services, std::weak_ptr<LoginView> view)
    : services_(std::move(services)), view_(std::move(view)) {}

void LoginFlow::startAutomaticLogin() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  if (!services_) return;
  withView([](LoginView& v) { v.keyringWaitBegan(); });
  std::weak_ptr<LoginFlow> weak = weak_from_this();
  services_->storedAPIKey([weak](std::optional<std::string> key) {
    if (auto flow = weak.lock()) flow->storedKeyLoaded(key);
  });
}

void LoginFlow::storedKeyLoaded(const std::optional<std::string>& key) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  auto view = view_.lock();
  if (!view) return;
  view->keyringWaitEnded();
  // The user did not wait for the keyring: what they typed stands.
  if (!key || running_ || !view->emailText().empty() || !view->passwordText().empty()) return;
  view->setPasswordText(*key);
  startLoginAction();
}

void LoginFlow::continueWithoutKeyring() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  if (services_) services_->skipDesktopKeyring();
}

void LoginFlow::startLoginAction() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  auto view = view_.lock();
  if (!view) return;
  const std::string email = view->emailText();
  const std::string password = view->passwordText();
  // An empty email passes only when the password has exactly kAPIKeyLength UTF-16 units, i.e. is
  // an API key. A non-empty email with an empty password focuses the password field.
  if (email.empty() && utf16Length(password) != static_cast<std::size_t>(kAPIKeyLength)) {
    view->focusEmailField();
    return;
  }
  if (password.empty()) {
    view->focusPasswordField();
    return;
  }
  if (!services_) return;
  // From here the fields stay disabled; only a successful helper installation clears running_.
  running_ = true;
  view->setEntriesEnabled(false);
  view->setIndicatorVisible(true);
  view->setProgressText(kCheckingMirrorsText);

  // The callbacks hold the flow weakly and the services not at all: a
  // service that keeps a completion must not keep itself alive through it.
  std::weak_ptr<LoginFlow> weak = weak_from_this();
  // The probe runs first; the credentials are then read from the view again. Either step stops
  // quietly if the flow, services or view are gone.
  services_->probeBaseURL([weak] {
    auto self = weak.lock();
    if (!self || !self->services_) return;
    auto current = self->view_.lock();
    if (!current) return;
    current->setProgressText(kAuthenticatingText);
    // The entries as they are now: the fields stay locked meanwhile.
    self->services_->login(current->emailText(), current->passwordText(),
                           [weak](const platform::Value& reply) {
                             if (auto flow = weak.lock()) flow->loginAnswered(reply);
                           });
  });
}

void LoginFlow::loginAnswered(const platform::Value& reply) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // isLocalLoginFailure separates failures made on this side from the service's refusals, which
  // choose the log wording and the error format.
  if (reply.isDictionary() && reply.contains("error")) {
    const platform::Value error = reply["error"];
    const std::string text = error.isString() ? error.asString() : error.description();
    // Only the service's own words are its report.
    fireError(text, !VRAccountManager::isLocalLoginFailure(reply));
    return;
  }
  if (!reply.isDictionary()) {
    fireError(kLoginNoAnswerText, false);
    return;
  }
  withView([](LoginView& v) { v.loginDidSucceed(); });
  changeToDialer();
}

void LoginFlow::fireError(const std::string& text, bool fromService) {
  VarnelLog::sharedInstance().AddToLog(platform::format(
      fromService ? "Log-in refused by the service: %@" : "Log-in failed: %@", text));
  withView([&](LoginView& v) {
    v.setIndicatorVisible(false);
    v.setProgressText("");
    v.showLoginError(
        platform::format(fromService ? kLoginErrorFormat : kLocalLoginErrorFormat, text));
  });
}

void LoginFlow::clearLock() {
  running_ = false;
  withView([](LoginView& v) {
    v.setEntriesEnabled(true);
    v.setIndicatorVisible(false);
    v.setProgressText("");
  });
}

void LoginFlow::changeToDialer() {
  if (!services_) {
    withView([](LoginView& v) { v.hideLoginWindow(); });
    return;
  }
  // An empty key skips the keychain; otherwise the helper is installed only after the key is
  // stored.
  const std::string key = services_->accountAPIKey();
  if (key.empty()) {
    installHelperAndOpenDialer();
    return;
  }
  // The window stays, saying what it waits for, until the key is stored.
  withView([](LoginView& v) { v.keyringWaitBegan(); });
  std::weak_ptr<LoginFlow> weak = weak_from_this();
  services_->storeAPIKey(key, [weak] {
    auto flow = weak.lock();
    if (!flow) return;
    flow->withView([](LoginView& v) { v.keyringWaitEnded(); });
    flow->installHelperAndOpenDialer();
  });
}

void LoginFlow::installHelperAndOpenDialer() {
  // The window is hidden before the installation, which blocks until it ends.
  withView([](LoginView& v) { v.hideLoginWindow(); });
  if (!services_) return;
  const LoginServices::HelperInstallation installation = services_->installHelper();
  if (!installation.installed) {
    // On failure running_ stays set, and helperFailureDismissed then terminates the application.
    const std::string reason =
        installation.failure.empty() ? kHelperFailureDefaultReason : installation.failure;
    withView([&](LoginView& v) { v.showHelperFailure(kHelperFailureMessage, reason); });
    return;
  }
  running_ = false;
  withView([](LoginView& v) { v.openDialer(); });
}

void LoginFlow::helperFailureDismissed() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  withView([](LoginView& v) { v.terminateApplication(); });
}

}  // namespace client
