/*
 * Tests LoginFlow with fake services and a fake view that record each call as a string in their
 * events lists, so a test can check the exact order of lookups, probes, logins, key stores,
 * installation and window changes. The fakes keep every asynchronous completion in a field until
 * the test invokes it. This lets a test advance the flow one step at a time, or fire a step after
 * the flow or view has been released. The answer helper drives one request: firing the held probe
 * makes the flow call login, and the reply then finishes the attempt.
 */
#include "client/core/login_flow.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/Singletons/varnel_log.h"
#include "platform/foundation/format.h"
#include "support/temp_root.h"

namespace {

using platform::Value;

// Holds every completion until the test answers it; the keychain answers
// at once unless `holdKeychain` is set.
class FakeServices : public client::LoginServices {
 public:
  void storedAPIKey(std::function<void(std::optional<std::string>)> completion) override {
    // When held, the completion reads stored at the moment it is run, not at the moment of the
    // lookup.
    events.push_back("lookup");
    if (holdKeychain) {
      keychainDone = [this, completion] { completion(stored); };
    } else {
      completion(stored);
    }
  }
  void storeAPIKey(const std::string& key, std::function<void()> completion) override {
    // stored changes at once, even while the completion is held. Tests can therefore see the new
    // key before the flow has heard that storing finished.
    stored = key;
    events.push_back("store " + key);
    if (holdKeychain) {
      keychainDone = completion;
    } else {
      completion();
    }
  }
  void skipDesktopKeyring() override { events.push_back("skip keyring"); }
  void probeBaseURL(std::function<void()> completion) override {
    events.push_back("probe");
    // Only the most recent probe is kept, and each new call replaces it.
    probe = std::move(completion);
  }
  void login(const std::string& email, const std::string& password,
             std::function<void(const Value&)> completion) override {
    // Email and password are joined with "/", so a key-only login with an empty email records as
    // "login /<key>".
    events.push_back("login " + email + "/" + password);
    loginReply = std::move(completion);
  }
  // The flow stores this key after a successful login; the installation-failure test shows it
  // replacing whatever was stored before.
  std::string accountAPIKey() override { return accountKey; }
  // Returns synchronously. The default {true, ""} means a successful installation with no reason.
  HelperInstallation installHelper() override {
    events.push_back("install");
    return installation;
  }

  std::optional<std::string> stored;
  bool holdKeychain = false;
  std::function<void()> keychainDone;
  std::string accountKey;
  HelperInstallation installation{true, ""};
  std::function<void()> probe;
  std::function<void(const Value&)> loginReply;
  std::vector<std::string> events;
};

class FakeView : public client::LoginView {
 public:
  std::string emailText() override { return email; }
  std::string passwordText() override { return password; }
  void setPasswordText(const std::string& text) override { password = text; }
  void focusEmailField() override { focus = "email"; }
  void focusPasswordField() override { focus = "password"; }
  void setProgressText(const std::string& text) override { progress.push_back(text); }
  void setEntriesEnabled(bool enabled) override { entriesEnabled = enabled; }
  void setIndicatorVisible(bool visible) override { indicator = visible; }
  void showLoginError(const std::string& message) override { errors.push_back(message); }
  void showHelperFailure(const std::string& message, const std::string& reason) override {
    // Holds exactly two entries, message then reason, once a failure has been shown.
    helperFailure = {message, reason};
  }
  void keyringWaitBegan() override { events.push_back("keyring wait"); }
  void keyringWaitEnded() override { events.push_back("keyring done"); }
  void loginDidSucceed() override { events.push_back("menus"); }
  void hideLoginWindow() override { events.push_back("hide"); }
  void openDialer() override { events.push_back("dialer"); }
  void terminateApplication() override { events.push_back("terminate"); }

  std::string email, password, focus;
  std::vector<std::string> progress, errors, events;
  std::vector<std::string> helperFailure;
  // It starts enabled, so staying true after failed validation shows that the flow never locked
  // the entries.
  bool entriesEnabled = true;
  bool indicator = false;
};

// The flow logs its failures to the client's log: it goes to the test's own root.
class LoginFlowTest : public varnel::testing::TempRootTest {
 protected:
  // Drops the shared log instance so the next test's log is written under that test's own
  // temporary root.
  void TearDown() override { client::VarnelLog::resetSharedInstanceForTesting(); }
  // Also called again by hand inside the installation-failure loop to get fresh fakes and a fresh
  // flow for each pass.
  void SetUp() override {
    services = std::make_shared<FakeServices>();
    view = std::make_shared<FakeView>();
    flow = client::LoginFlow::create(services, view);
  }
  // Runs the probe and the login up to the service's reply.
  void answer(const Value& reply) {
    ASSERT_TRUE(services->probe);
    // Each completion is moved out before it is called, so the field is empty afterwards and the
    // next answer() can only succeed if the flow issued a new request.
    auto probe = std::move(services->probe);
    probe();
    ASSERT_TRUE(services->loginReply);
    auto loginReply = std::move(services->loginReply);
    loginReply(reply);
  }

  std::shared_ptr<FakeServices> services;
  std::shared_ptr<FakeView> view;
  std::shared_ptr<client::LoginFlow> flow;
};

TEST_F(LoginFlowTest, EntriesAreCheckedBeforeAnythingIsSent) {
  // An empty e-mail needs a 20-character key; a 19 or 21 one focuses the e-mail.
  for (const char* password : {"1234567890123456789", "123456789012345678901", ""}) {
    view->password = password;
    view->focus.clear();
    flow->startLoginAction();
    EXPECT_EQ(view->focus, "email") << password;
  }
  // Twenty characters counted as the window counts them: "é" is one unit.
  view->password =
      "\xC3\xA9"
      "234567890123456789";
  flow->startLoginAction();
  EXPECT_EQ(view->focus, "email");
  // Once an email is present, an empty password moves the focus to the password field instead.
  view->email = "demo@varnelvpn.test";
  view->password.clear();
  flow->startLoginAction();
  EXPECT_EQ(view->focus, "password");
  EXPECT_TRUE(services->events.empty());
  EXPECT_TRUE(view->entriesEnabled);
  EXPECT_TRUE(view->progress.empty());

  view->email.clear();
  view->password =
      "\xC3\xA9"
      "2345678901234567890";  // 20 units, 21 bytes
  // An empty email with a key of exactly 20 units is a key login and goes straight to the probe.
  flow->startLoginAction();
  EXPECT_EQ(services->events, std::vector<std::string>{"probe"});
}

TEST_F(LoginFlowTest, FailedLoginShowsTheServerTextUnlocksOnDismissAndKeepsTheKey) {
  services->stored = "OLDKEY";
  view->email = "demo@varnelvpn.test";
  view->password = "wrong";
  flow->startLoginAction();
  EXPECT_FALSE(view->entriesEnabled);
  EXPECT_TRUE(view->indicator);
  EXPECT_TRUE(flow->isRunning());
  answer(Value::dictionary({{"error", "Invalid username or password."}}));
  // The progress shows the mirror check, then authentication, and is finally cleared with an empty
  // string.
  EXPECT_EQ(view->progress, (std::vector<std::string>{client::kCheckingMirrorsText,
                                                      client::kAuthenticatingText, ""}));
  ASSERT_EQ(view->errors.size(), 1u);
  EXPECT_EQ(view->errors[0], platform::format(client::kLoginErrorFormat,
                                              std::string("Invalid username or password.")));
  EXPECT_FALSE(view->indicator);
  EXPECT_FALSE(view->entriesEnabled);  // locked until the alert is dismissed
  flow->loginErrorDismissed();
  EXPECT_TRUE(view->entriesEnabled);
  EXPECT_FALSE(flow->isRunning());
  // A failed login leaves the previously stored key untouched.
  EXPECT_EQ(services->stored, "OLDKEY");
  EXPECT_TRUE(view->events.empty());  // no menus, no dialer

  // A reply that is no dictionary, and an error that is no text.
  flow->startLoginAction();
  // A reply that is not a dictionary uses the local error format with the no-answer text. A
  // numeric error is shown as its text, "42", in the server error format.
  answer(Value());
  EXPECT_EQ(view->errors.back(), platform::format(client::kLocalLoginErrorFormat,
                                                  std::string(client::kLoginNoAnswerText)));
  flow->startLoginAction();
  answer(Value::dictionary({{"error", 42}}));
  EXPECT_EQ(view->errors.back(), platform::format(client::kLoginErrorFormat, std::string("42")));
}

TEST_F(LoginFlowTest, StoredKeyLogsInByItselfStoresTheKeyAndOpensTheDialer) {
  services->stored = "DEKMHDZ4C8C0T7O0E2Q9";
  services->accountKey = "DEKMHDZ4C8C0T7O0E2Q9";
  flow->startAutomaticLogin();
  // The stored key is written into the password field and then used with an empty email.
  EXPECT_EQ(view->password, "DEKMHDZ4C8C0T7O0E2Q9");
  answer(Value::dictionary({{"accounts", Value::array()}}));
  // The key is looked up, then the login is made, then the account's key is stored, and only then
  // is the helper installed.
  EXPECT_EQ(services->events,
            (std::vector<std::string>{"lookup", "probe", "login /DEKMHDZ4C8C0T7O0E2Q9",
                                      "store DEKMHDZ4C8C0T7O0E2Q9", "install"}));
  // Each keychain call is framed by a keyring wait and a keyring done. The menus appear after the
  // login succeeds; the window hides and the dialer opens only after the key has been stored.
  EXPECT_EQ(view->events,
            (std::vector<std::string>{"keyring wait", "keyring done", "menus", "keyring wait",
                                      "keyring done", "hide", "dialer"}));
  EXPECT_FALSE(flow->isRunning());

  // Without a stored key the window waits for the user.
  auto quiet = std::make_shared<FakeServices>();
  auto quietView = std::make_shared<FakeView>();
  // Without a stored key the flow stops after the lookup and sends nothing.
  client::LoginFlow::create(quiet, quietView)->startAutomaticLogin();
  EXPECT_EQ(quiet->events, std::vector<std::string>{"lookup"});
  EXPECT_TRUE(quietView->password.empty());
}

// A keyring that prompts: the flow waits for the keychain without holding
// anything else up and goes on once it answers (which the user can make it
// do at once).
TEST_F(LoginFlowTest, KeychainCallsThatWaitForTheKeyringKeepTheWindowWaitingAndCanBeSkipped) {
  services->holdKeychain = true;
  services->stored = "DEKMHDZ4C8C0T7O0E2Q9";
  services->accountKey = "DEKMHDZ4C8C0T7O0E2Q9";
  flow->startAutomaticLogin();
  // While the lookup is pending, the entries stay usable and only the keyring wait is shown.
  EXPECT_TRUE(view->entriesEnabled);
  EXPECT_EQ(view->events, std::vector<std::string>{"keyring wait"});
  EXPECT_TRUE(view->password.empty());
  // Skipping tells the services to skip the desktop keyring, but the pending lookup still
  // completes afterwards.
  flow->continueWithoutKeyring();
  EXPECT_EQ(services->events, (std::vector<std::string>{"lookup", "skip keyring"}));
  auto lookedUp = std::move(services->keychainDone);
  lookedUp();
  EXPECT_EQ(view->password, "DEKMHDZ4C8C0T7O0E2Q9");
  answer(Value::dictionary({{"accounts", Value::array()}}));
  // The window stays (not hidden, no helper installed) until the key is stored.
  EXPECT_EQ(services->events.back(), "store DEKMHDZ4C8C0T7O0E2Q9");
  EXPECT_EQ(view->events,
            (std::vector<std::string>{"keyring wait", "keyring done", "menus", "keyring wait"}));
  // While the store is held, the entries stay locked and the window neither hides nor installs
  // anything.
  EXPECT_FALSE(view->entriesEnabled);
  auto stored = std::move(services->keychainDone);
  // Completing the store is what triggers the installation and opens the dialer.
  stored();
  EXPECT_EQ(services->events.back(), "install");
  EXPECT_EQ(view->events.back(), "dialer");

  // A user who typed while the keyring was asked is not overruled by the key.
  auto typed = std::make_shared<FakeServices>();
  typed->holdKeychain = true;
  typed->stored = "DEKMHDZ4C8C0T7O0E2Q9";
  auto typedView = std::make_shared<FakeView>();
  auto typedFlow = client::LoginFlow::create(typed, typedView);
  typedFlow->startAutomaticLogin();
  // Typing an email before the lookup returns keeps the found key out of the window and stops the
  // flow from logging in. The keyring wait is still ended.
  typedView->email = "demo@varnelvpn.test";
  auto found = std::move(typed->keychainDone);
  found();
  EXPECT_TRUE(typedView->password.empty());
  EXPECT_EQ(typed->events, std::vector<std::string>{"lookup"});
  EXPECT_EQ(typedView->events.back(), "keyring done");

  // A lookup that ends after the window has gone does nothing.
  auto gone = std::make_shared<FakeServices>();
  gone->holdKeychain = true;
  gone->stored = "DEKMHDZ4C8C0T7O0E2Q9";
  // This flow shares the fixture's view, but it is released before its lookup completes, so the
  // late completion must do nothing.
  auto goneFlow = client::LoginFlow::create(gone, view);
  goneFlow->startAutomaticLogin();
  auto late = std::move(gone->keychainDone);
  goneFlow.reset();
  late();
  EXPECT_EQ(gone->events, std::vector<std::string>{"lookup"});
}

TEST_F(LoginFlowTest, FailedHelperInstallationSaysWhyAndEndsTheApplicationOnceDismissed) {
  // A non-empty reason is shown as given; an empty one is replaced by the default reason text.
  for (const std::string& reason : {std::string("Authorization was refused."), std::string()}) {
    SetUp();
    services->installation = {false, reason};
    services->accountKey = "NEWKEY";
    view->email = "demo@varnelvpn.test";
    view->password = "demo-password";
    flow->startLoginAction();
    answer(Value::dictionary({{"accounts", Value::array()}}));
    // The key is stored before the installation, as after any good login.
    EXPECT_EQ(services->stored, "NEWKEY");
    ASSERT_EQ(view->helperFailure.size(), 2u);
    EXPECT_EQ(view->helperFailure[0], client::kHelperFailureMessage);
    EXPECT_EQ(view->helperFailure[1],
              reason.empty() ? std::string(client::kHelperFailureDefaultReason) : reason);
    // A typed login makes no lookup, so the only keyring wait is the one around storing the key.
    // The window hides but the dialer is never opened.
    EXPECT_EQ(view->events, (std::vector<std::string>{"menus", "keyring wait", "keyring done",
                                                      "hide"}));  // no dialer
    flow->helperFailureDismissed();
    // The application ends only once the failure alert has been dismissed.
    EXPECT_EQ(view->events.back(), "terminate");
  }
}

TEST_F(LoginFlowTest, RepliesAfterTheWindowHasGoneDoNothing) {
  view->email = "demo@varnelvpn.test";
  view->password = "demo-password";
  flow->startLoginAction();
  auto probe = std::move(services->probe);
  // The flow is released before its probe completes; the late probe must not lead to a login.
  flow.reset();
  probe();
  EXPECT_EQ(services->events, std::vector<std::string>{"probe"});

  flow = client::LoginFlow::create(services, view);
  flow->startLoginAction();
  services->probe();
  auto reply = std::move(services->loginReply);
  // Releasing both the view and the flow before the login reply means the reply stores nothing and
  // installs nothing.
  view.reset();
  flow.reset();
  reply(Value::dictionary({{"accounts", Value::array()}}));
  EXPECT_EQ(services->events.back(), "login demo@varnelvpn.test/demo-password");
}

TEST_F(LoginFlowTest, WithoutServicesEntriesAreCheckedButNothingIsSent) {
  // With null services, the entries are still validated, but a valid entry neither locks the
  // window nor shows any progress.
  auto bare = client::LoginFlow::create(nullptr, view);
  bare->startLoginAction();
  EXPECT_EQ(view->focus, "email");
  view->email = "demo@varnelvpn.test";
  view->password = "demo-password";
  bare->startLoginAction();
  bare->startAutomaticLogin();
  EXPECT_TRUE(view->entriesEnabled);
  EXPECT_TRUE(view->progress.empty());
}

}  // namespace
