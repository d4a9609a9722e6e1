/*
 * Drives the login window end to end against a demo account service that init starts afresh for
 * each test. The checks cover entry validation, failed, key, stored-key and password logins,
 * desktop keyring prompts, link drawing and opening, a refused helper install, and logout.
 * makeLogin launches an AppDelegate whose seams count helper installs and terminations and can
 * capture opened URLs, so nothing real is installed, ended or opened. Lookups and logins finish
 * asynchronously, so results are polled with waitFor and its timeouts. cleanup destroys the
 * delegate before the service.
 */
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "account-service/account_service.h"
#include "client/core/account_manager.h"
#include "client/core/app_startup.h"
#include "client/core/pudip_client.h"
#include "client/ui/app_delegate.h"
#include "client/ui/dialer_controller.h"
#include "client/ui/login_controller.h"
#include "client/ui/workspace.h"
#include "codecs/keychain_store.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/format.h"
#include "platform/keychain/keychain.h"
#include "platform/keyring/secret_service.h"
#include "platform/secret_service_mock.h"
#include "platform/system/paths.h"
#include "ui_test_support.h"

using namespace client::ui;
using varnel::testing::waitFor;

namespace {
// The key used for key logins: 20 characters, sent with an empty e-mail, which the demo service
// accepts.
const char* kDemoKey = "DEMOKEY7Q2W9E4R6T1Y3";

// The key as the owner-only file holds it (never the desktop keyring).
std::optional<std::string> keyInFile() {
  // Reads the owner-only file directly, so a key held only by the desktop keyring is not found
  // here.
  const platform::keychain::Store file(platform::paths::userKeychain() + "/items.keychain");
  std::vector<platform::keychain::Item> items;
  if (file.find(std::string(client::kAPIKeychainService), std::string(client::kAPIKeychainAccount),
                &items) != platform::keychain::kSuccess)
    return std::nullopt;
  struct stat st;
  // Only the permission bits are compared: a file that others can read or write gives nullopt,
  // just as a missing key does.
  if (::stat(file.path().c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return std::nullopt;
  // On success the first item found is taken as the key.
  return std::string(items[0].data.begin(), items[0].data.end());
}

// The longest the main thread went without handling an event (a 10 ms
// timer's tick) while `during` processed events.
qint64 longestStall(const std::function<void()>& during) {
  // Each tick records the gap since the previous one. With a free main thread the gaps stay near
  // 10 ms; a 900 ms block shows as one gap of about 900 ms.
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, longest = 0;
  QTimer tick;
  tick.setInterval(10);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    longest = std::max(longest, clock.elapsed() - last);
    last = clock.elapsed();
  });
  tick.start();
  during();
  // The gap after the last tick counts too, so a block at the very end of `during` is measured.
  return std::max(longest, clock.elapsed() - last);
}

// Reads through KeychainStore, whichever backend holds the key; nullopt when nothing is stored.
std::optional<std::string> keychainKey() {
  return codecs::KeychainStore::passwordForService(std::string(client::kAPIKeychainService),
                                                   std::string(client::kAPIKeychainAccount));
}
}  // namespace

// Each private slot is one test; init and cleanup run around every one of them.
class LoginTest : public QObject {
  Q_OBJECT
 private:
  // Started in init and destroyed in cleanup, after the delegate that talks to it.
  std::unique_ptr<account_service::AccountService> service_;
  std::unique_ptr<AppDelegate> delegate_;
  // What the windows open pages with (the desktop when empty).
  Workspace::Opener opener_;
  // Counts installHelper calls; a successful login is expected to install once.
  int installs_ = 0;
  // Counts terminate calls in place of actually ending the process.
  int terminations_ = 0;
  // What installHelper returns; only the refused-install test sets it to false.
  bool installResult_ = true;

  // Replaces any earlier delegate, which destroys it with its windows. The returned controller is
  // owned by delegate_ and is valid only while that delegate lives.
  LoginController* makeLogin() {
    AppDelegate::Seams seams;
    seams.installHelper = [this] {
      ++installs_;
      return installResult_;
    };
    // Every helper request is a fake, whatever delegate is passed.
    seams.helperRequestFactory = [](std::weak_ptr<client::HelperRequestDelegate>) {
      return std::make_shared<varnel::testing::FakeHelperRequest>();
    };
    seams.terminate = [this] { ++terminations_; };
    // A no-op, so launching never offers to move the application.
    seams.offerMoveToApplicationsFolder = [] {};
    // opener_ is read at each call, so a test can set or clear it after launch; when it is empty,
    // pages go to the desktop.
    seams.openURL = [this](const QUrl& url) {
      return opener_ ? opener_(url) : Workspace::openURL(url);
    };
    delegate_ = std::make_unique<AppDelegate>(
        client::VRAccountManager::create(client::VRPUDIPClient::make()), seams);
    delegate_->launch();
    return delegate_->loginController();
  }

 private slots:
  // Deletes the stored key so that a key left by an earlier test does not start an automatic
  // login.
  void init() {
    varnel::testing::resetDefaults();
    codecs::KeychainStore::deletePasswordForService(std::string(client::kAPIKeychainService),
                                                    std::string(client::kAPIKeychainAccount));
    service_ = varnel::testing::startDemoService();
    installs_ = terminations_ = 0;
    installResult_ = true;
  }
  // The delegate goes first, so its windows are gone before the server they use, and the opener's
  // captures are dropped.
  void cleanup() {
    delegate_.reset();
    opener_ = nullptr;
    service_.reset();
  }

  // Invalid entries are refused locally: the button stays enabled, focus moves to the missing or
  // wrong field, and no login request is sent.
  void entriesAreCheckedBeforeAnythingIsSent() {
    LoginController* login = makeLogin();
    QVERIFY(!delegate_->preferencesMenuItem()->isEnabled());
    QVERIFY(!delegate_->logoutMenuItem()->isEnabled());
    QApplication::setActiveWindow(login);
    // 19 and 21 characters, one either side of the 20-character key length, with an empty e-mail:
    // neither a key nor a password login.
    for (const char* password : {"1234567890123456789", "123456789012345678901"}) {
      login->passwordInput()->setText(password);
      login->loginButton()->click();
      QVERIFY(login->loginButton()->isEnabled());
      QCOMPARE(QApplication::focusWidget(), login->emailInput());
    }
    login->emailInput()->setText("demo@varnelvpn.test");
    login->passwordInput()->clear();
    login->loginButton()->click();
    QVERIFY(login->loginButton()->isEnabled());
    QCOMPARE(QApplication::focusWidget(), login->passwordInput());
    // The server's request log proves that none of the three attempts reached the login endpoint.
    for (const auto& request : service_->server().requests()) QVERIFY(request.path != "/login/");
  }

  // While a wrong password is checked the controls stay locked. The server's message fills the
  // alert, and dismissing it unlocks the controls without storing a key.
  void failedLoginShowsTheServerTextAndUnlocks() {
    LoginController* login = makeLogin();
    QSignalSpy texts(login, &LoginController::loginTextChanged);
    login->emailInput()->setText("demo@varnelvpn.test");
    login->passwordInput()->setText("wrong");
    login->loginButton()->click();
    QVERIFY(!login->loginButton()->isEnabled());
    QVERIFY(!login->emailInput()->isEnabled());
    QVERIFY(waitFor([&] { return login->errorAlert() != nullptr; }, 20000));
    const QString expected = QString::fromStdString(
        platform::format(kLoginErrorFormat, std::string("Invalid username or password.")));
    QCOMPARE(login->errorAlert()->text(), expected);
    // At least two texts are needed before the first two are compared in order.
    QVERIFY(texts.size() >= 2);
    QCOMPARE(texts.at(0).at(0).toString(), QString(kCheckingMirrorsText));
    QCOMPARE(texts.at(1).at(0).toString(), QString(kAuthenticatingText));
    login->errorAlert()->buttons().first()->click();
    QVERIFY(waitFor([&] { return login->loginButton()->isEnabled(); }));
    QVERIFY(login->emailInput()->isEnabled() && login->passwordInput()->isEnabled());
    QVERIFY(!keychainKey().has_value());
    QVERIFY(login->dialerViewController() == nullptr);
  }

  // A key login reaches the dialer, installs the helper once, stores the key, and enables the menu
  // items.
  void keyLoginOpensTheDialerAndStoresTheKey() {
    LoginController* login = makeLogin();
    QSignalSpy texts(login, &LoginController::loginTextChanged);
    login->passwordInput()->setText(kDemoKey);  // empty e-mail, 20 characters
    login->loginButton()->click();
    QVERIFY(waitFor([&] { return login->dialerViewController() != nullptr; }, 20000));
    QCOMPARE(texts.at(0).at(0).toString(), QString(kCheckingMirrorsText));
    QCOMPARE(texts.at(1).at(0).toString(), QString(kAuthenticatingText));
    QCOMPARE(installs_, 1);
    QCOMPARE(*keychainKey(), std::string(kDemoKey));
    QVERIFY(!login->isVisible());
    QVERIFY(login->dialerViewController()->isVisible());
    QVERIFY(delegate_->preferencesMenuItem()->isEnabled());
    QVERIFY(delegate_->logoutMenuItem()->isEnabled());
    // The dialer's submenu has one action per account the manager holds.
    QCOMPARE(login->dialerViewController()->subMenu()->actions().size(),
             static_cast<int>(delegate_->accountManager()->accounts().size()));
  }

  void storedKeyLogsInByItself() {
    LoginController::storeAPIKey(kDemoKey);
    LoginController* login = makeLogin();
    // Looked up off the main thread, then put into the password field.
    QVERIFY(waitFor([&] { return login->passwordInput()->text() == QString(kDemoKey); }));
    QVERIFY(waitFor([&] { return login->dialerViewController() != nullptr; }, 20000));
    // Logging in from the stored key leaves it stored.
    QCOMPARE(*keychainKey(), std::string(kDemoKey));
  }

  // After a key login the account's e-mail is kept in the defaults, shown beside the key on the
  // next launch, and cleared by logout.
  void storedKeyLogInShowsTheAccountsEmail() {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    LoginController::storeAPIKey(kDemoKey);
    LoginController* login = makeLogin();
    QVERIFY(waitFor([&] { return login->dialerViewController() != nullptr; }, 20000));
    // The key's account named its e-mail; the next launch shows it.
    const auto stored = defaults->stringForKey(kLoginEmailDefaultsKey);
    QVERIFY(stored && stored->find('@') != std::string::npos);
    // Destroys the first launch's windows; login is then pointed at the second launch's
    // controller.
    delegate_.reset();
    login = makeLogin();
    QVERIFY(waitFor([&] { return !login->passwordInput()->text().isEmpty(); }));
    QCOMPARE(login->emailInput()->text(), QString::fromStdString(*stored));
    QCOMPARE(login->passwordInput()->text(), QString(kDemoKey));
    // Shown, not sent: the key alone still logs in.
    QVERIFY(waitFor([&] { return login->dialerViewController() != nullptr; }, 20000));
    delegate_->logoutAction();
    // Logout removes the e-mail that the key login stored.
    QVERIFY(!defaults->stringForKey(kLoginEmailDefaultsKey).has_value());
  }

  // A stored key that the service refuses leads to an alert. The e-mail kept from before is still
  // shown, so a typed password logs in with it.
  void refusedStoredKeyThenPasswordTypedLogsIn() {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    defaults->setObject(platform::Value("demo@varnelvpn.test"), kLoginEmailDefaultsKey);
    // A stored key the demo service refuses.
    LoginController::storeAPIKey("ZZZYRYQ4K4L9U4B9F1D0");
    LoginController* login = makeLogin();
    QVERIFY(waitFor([&] { return !login->emailInput()->text().isEmpty(); }));
    QCOMPARE(login->emailInput()->text(), QString("demo@varnelvpn.test"));
    QVERIFY(waitFor([&] { return login->errorAlert() != nullptr; }, 20000));
    login->errorAlert()->buttons().first()->click();
    QVERIFY(waitFor([&] { return login->passwordInput()->isEnabled(); }));
    // The user types the password beside the e-mail shown: both are sent.
    login->passwordInput()->clear();
    // Typed key by key, as a user would type it, rather than set in one call.
    QTest::keyClicks(login->passwordInput(), "demo-password");
    login->loginButton()->click();
    QVERIFY(waitFor([&] { return login->dialerViewController() != nullptr; }, 20000));
  }

  // A desktop keyring that asks for a new keyring's password and is never
  // answered (the mock replays gnome-keyring's prompt): the window keeps
  // answering, says what it waits for, and the login reaches the dialer when
  // the user goes on without the keyring, or at the keyring's deadline; the
  // key is then in the owner-only file.
  void keyringThatPromptsNeverHoldsTheWindow() {
    namespace secret_service = platform::keyring::secret_service;
    // Replays a keyring that asks for a new keyring's password and is never answered.
    varnel::testing::SecretServiceMock mock;
    // Released after 10 s: a window blocked on the prompt fails, not hangs.
    if (!mock.start("new-keyring", 10))
      QSKIP(qPrintable(QString::fromStdString(mock.skipReason())));
    // Clears the secret service client's state so that it talks to the mock.
    secret_service::resetForTesting();
    // True once the mock has recorded the first prompt, p1.
    auto prompted = [&] { return mock.command("prompts") == "p1:Prompt"; };
    auto logIn = [&] {
      LoginController* login = makeLogin();
      client::keychainQueue()->sync([] {});  // the start-up's lookup found nothing
      login->emailInput()->setText("demo@varnelvpn.test");
      login->passwordInput()->setText("demo-password");
      login->loginButton()->click();
      return login;
    };

    // The user goes on without the keyring.
    LoginController* login = logIn();
    QVERIFY(waitFor(prompted, 20000));
    const qint64 stalled = longestStall([&] {
      // The button for going on without the keyring appears while the prompt is pending; 300 ms
      // more are measured after it shows.
      QVERIFY(waitFor([&] { return login->keyringButton()->isVisible(); }));
      QTest::qWait(300);
    });
    qInfo("longest stall of the window while the keyring prompt was pending: %lld ms", stalled);
    // A window blocked on the prompt stalls until the prompt is released
    // (10 s); the bound leaves room for a loaded machine.
    QVERIFY2(stalled < 1000, qPrintable(QString("the window stalled %1 ms").arg(stalled)));
    QCOMPARE(login->loginStatusLabel()->text(), QString::fromUtf8(kWaitingForKeyringText));
    QVERIFY(login->isVisible());
    QVERIFY(login->dialerViewController() == nullptr);
    // Saves a picture of the waiting window only when the environment names a folder for it.
    if (qEnvironmentVariableIsSet("VARNEL_SCREENSHOT_DIR")) {
      const QString folder = qEnvironmentVariable("VARNEL_SCREENSHOT_DIR");
      QDir().mkpath(folder);
      login->grab().save(folder + "/login-waiting-for-keyring.png");
    }
    QElapsedTimer clock;
    clock.start();
    login->keyringButton()->click();
    QVERIFY(waitFor([&] { return login->dialerViewController() != nullptr; }, 20000));
    qInfo("Continue without keyring to the dialer: %lld ms", clock.elapsed());
    // 8000 ms stays below the mock's 10 s release, so the dialer came from the button, not from
    // the release.
    QVERIFY(clock.elapsed() < 8000);  // before the prompt's release
    // Dismiss recorded after p1 shows that going on also closed the pending prompt.
    QCOMPARE(mock.command("prompts"), std::string("p1:Prompt,Dismiss"));
    QCOMPARE(keyInFile(), std::optional<std::string>(kDemoKey));

    // Nobody answers and nobody goes on: the deadline ends the wait.
    delegate_.reset();
    ::unlink((platform::paths::userKeychain() + "/items.keychain").c_str());
    secret_service::resetForTesting();
    // A 1500 ms deadline ends the wait on an unanswered prompt.
    secret_service::setDeadlinesForTesting(std::chrono::milliseconds(0),
                                           std::chrono::milliseconds(1500));
    login = logIn();
    QVERIFY(
        waitFor([&] { return mock.command("prompts") == "p1:Prompt,Dismiss p2:Prompt"; }, 20000));
    // 800 ms is shorter than the 1500 ms deadline, so the window is measured while it still waits.
    const qint64 stalledAgain = longestStall([&] { QTest::qWait(800); });
    qInfo("longest stall while waiting out the deadline: %lld ms", stalledAgain);
    QVERIFY2(stalledAgain < 1000,
             qPrintable(QString("the window stalled %1 ms").arg(stalledAgain)));
    QVERIFY(waitFor([&] { return login->dialerViewController() != nullptr; }, 20000));
    QCOMPARE(keyInFile(), std::optional<std::string>(kDemoKey));

    // Stops the mock and sets both deadlines back to zero so later tests do not inherit them.
    delegate_.reset();
    mock.stop();
    secret_service::resetForTesting();
    secret_service::setDeadlinesForTesting(std::chrono::milliseconds(0),
                                           std::chrono::milliseconds(0));
  }

  // The two links are drawn in the palette's link colour and show a pointing hand, also after the
  // mouse enters one.
  void linksLookLikeLinks() {
    LoginController* login = makeLogin();
    const QColor link = login->palette().color(QPalette::Link);
    // Drawn in the desktop's link colour (the underline is drawn solid).
    auto drawsIn = [](QWidget* w, const QColor& colour) {
      // Any pixel whose RGB exactly matches the colour counts as drawn in it.
      const QImage image = w->grab().toImage();
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (image.pixelColor(x, y).rgb() == colour.rgb()) return true;
      return false;
    };
    QVERIFY(drawsIn(login->orderButton(), link));
    QVERIFY(drawsIn(login->resetButton(), link));
    QCOMPARE(login->resetButton()->textColor(), link);
    QCOMPARE(login->orderButton()->cursor().shape(), Qt::PointingHandCursor);
    // Enters at (2, 2), inside the button, to check that hovering keeps the pointing cursor.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(login->resetButton(), &enter);
    QCOMPARE(login->resetButton()->cursor().shape(), Qt::PointingHandCursor);
  }

  // A refused helper install shows the reason first; the application ends only after the alert is
  // dismissed.
  void refusedHelperInstallEndsTheApplication() {
    installResult_ = false;
    LoginController* login = makeLogin();
    login->emailInput()->setText("demo@varnelvpn.test");
    login->passwordInput()->setText("demo-password");
    login->loginButton()->click();
    // The user is told why before the application ends.
    QVERIFY(waitFor([&] { return login->helperFailureAlert() != nullptr; }, 20000));
    QMessageBox* alert = login->helperFailureAlert();
    QVERIFY(alert->isVisible());
    QCOMPARE(alert->text(), QString(client::ui::kHelperFailureMessage));
    QVERIFY(!alert->informativeText().isEmpty());
    // Not ended while the alert is still open.
    QCOMPARE(terminations_, 0);
    alert->buttons().first()->click();
    QVERIFY(waitFor([&] { return terminations_ == 1; }, 20000));
    QVERIFY(login->dialerViewController() == nullptr);
  }

  // Logout disables itself at once, removes the stored key, and then ends the application.
  void logoutRemovesTheKeyAndTerminates() {
    // Logged in (no automatic login running: Logout is enabled only after
    // a login has ended), with the key stored.
    makeLogin();
    client::keychainQueue()->sync([] {});  // the start-up's lookup found nothing
    LoginController::storeAPIKey(kDemoKey);
    // Stands in for the end of a login, which is what enables Logout.
    delegate_->enableMenuItemsOnLogin();
    delegate_->logoutAction();
    QVERIFY(!delegate_->logoutMenuItem()->isEnabled());
    // The key is removed off the main thread; the application ends after it.
    QVERIFY(waitFor([&] { return terminations_ == 1; }));
    QVERIFY(!keychainKey().has_value());
  }

  // Both links open through the delegate's openURL seam, each with its own page path.
  void linksOpenThroughTheWorkspace() {
    QList<QUrl> opened;
    opener_ = [&](const QUrl& url) {
      opened << url;
      return true;
    };
    LoginController* login = makeLogin();
    login->orderButton()->click();
    QTest::mouseClick(login->resetButton(), Qt::LeftButton);
    // Cleared before `opened` leaves scope, because the opener captures it by reference.
    opener_ = nullptr;
    QCOMPARE(opened.size(), 2);
    QCOMPARE(opened[0].path(), QString("/services/varnelvpn/"));
    QCOMPARE(opened[1].path(), QString("/services/intranet/password_reset/"));
  }
};

VARNEL_UI_TEST_MAIN(LoginTest)
#include "login_test.moc"
