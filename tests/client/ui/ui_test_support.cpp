/*
 * Runs a Qt test body inside a prepared process: an offscreen platform unless one is already
 * chosen, a temporary root with a home/.config directory, a QApplication with a QtRunLoopDriver
 * installed, and standard user defaults reset before and after. waitFor polls a condition while
 * pumping Qt events, and resetDefaults empties the standard defaults between tests. The demo
 * helpers start a plain account service from its demo data file, point the client at it through an
 * environment variable, and build an account manager already filled from the demo data's first
 * user. ScriptedDialer links a DialerState to a single fake helper request, so a test can see a
 * connection attempt start.
 */
#include "ui_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "client/ui/qt_run_loop_driver.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/dispatch.h"
#include "support/temp_root.h"

namespace varnel::testing {

int runUiTest(int argc, char** argv, const std::function<int(int, char**)>& run) {
  // Only set when absent, so a platform chosen by the caller is kept.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The root lives until the function returns, which is after the application scope below has
  // closed.
  auto root = std::make_unique<TempRoot>();
  std::filesystem::create_directories(root->file("home/.config"));
  int status;
  {
    // The inner scope destroys the driver and the application before the final reset of the
    // defaults.
    QApplication app(argc, argv);
    client::ui::QtRunLoopDriver driver;
    driver.install();
    // Reset once the application exists, so each run starts from fresh standard defaults.
    platform::UserDefaults::resetStandardUserDefaults();
    status = run(argc, argv);
    // Uninstalled while the application still exists, ahead of its destruction at the closing
    // brace.
    driver.uninstall();
  }
  platform::UserDefaults::resetStandardUserDefaults();
  return status;
}

// On timeout it returns one last check of done rather than false, so a condition met during the
// final event pass still counts.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return true;
}

// Removes every key listed in the dictionary representation, then synchronizes so the stored
// defaults match.
void resetDefaults() {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  auto all = defaults->dictionaryRepresentation();
  for (const auto& key : all.keys()) defaults->removeObject(key.asString());
  defaults->synchronize();
}

}  // namespace varnel::testing

#include "account-service/account_service.h"
#include "client/core/account_manager.h"
#include "client/core/pudip_client.h"

namespace varnel::testing {

// The shared client is reset after the environment variable is set, so a shared client made
// earlier is not reused against an older service URL.
std::unique_ptr<account_service::AccountService> startDemoService() {
  auto data = account_service::AccountService::loadDataFile(
      account_service::AccountService::demoDataFilePath());
  auto service = account_service::AccountService::startPlain(data);
  setenv(client::kAccountServiceURLsEnvironmentVariable, service->baseURL().c_str(), 1);
  client::VRPUDIPClient::resetSharedClientForTesting();
  return service;
}

platform::Value demoLoginReply() {
  auto data = account_service::AccountService::loadDataFile(
      account_service::AccountService::demoDataFilePath());
  platform::Value user = data["users"][0];
  platform::Value reply = platform::Value::mutableDictionary();
  // The profile entries go in first, so the five account fields set next replace any entries of
  // the same name.
  reply.addEntriesFrom(user["profile"]);
  reply.set("key", user["key"]);
  reply.set("hash", user["hash"]);
  reply.set("email", user["email"]);
  reply.set("open", user["open"]);
  reply.set("pptp", user["pptp"]);
  return reply;
}

std::shared_ptr<client::VRAccountManager> demoAccountManager(
    client::ServerModel::ToolPaths serverTools) {
  auto manager = client::VRAccountManager::create(client::VRPUDIPClient::make(), nullptr,
                                                  std::move(serverTools));
  manager->updateAccountInfoWithDictionary(demoLoginReply());
  return manager;
}

namespace {
// waitForOperations posts its completion to the main queue instead of calling it inline; the other
// services report no account or do nothing.
class ImmediateDialerServices : public client::DialerServices {
 public:
  void waitForOperations(std::function<void()> completion) override {
    platform::dispatch::Queue::main()->async(std::move(completion));
  }
  client::BaseAccount::Ptr currentAccount() override { return nullptr; }
  std::int64_t connectionType() override { return 3; }
  void pollWithCompletionHandler(std::function<void(const platform::Value&)>) override {}
  void clearKeepaliveToken() override {}
};
}  // namespace

ScriptedDialer::ScriptedDialer() : request(std::make_shared<FakeHelperRequest>()) {
  // The factory captures its own copy of the pointer and returns that same request for every
  // delegate, so the test watches whatever request the state starts.
  auto made = request;
  state = client::DialerState::create(
      std::make_shared<ImmediateDialerServices>(), std::weak_ptr<client::DialerView>(),
      [made](std::weak_ptr<client::HelperRequestDelegate>) { return made; });
}

// Returns whether the start count grew after one click, within waitFor's timeout.
bool ScriptedDialer::connect() {
  const int before = request->starts;
  state->clickControlButton();
  return waitFor([&] { return request->starts > before; });
}

}  // namespace varnel::testing
