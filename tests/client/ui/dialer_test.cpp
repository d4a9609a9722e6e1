/*
 * Tests the desktop dialer window through a full AppDelegate logged in to a local demo account
 * service. Each test starts from init, which resets defaults and starts the service. init launches
 * the delegate with seams that fake helper installation, record every helper request, count
 * terminations and route URL opening. It then logs in through the login window and waits for the
 * dialer. Tests act through the status-bar menu, the delegate and the dialer's buttons. Posted VPN
 * connect and disconnect notifications take the helper's place. Each test then checks labels,
 * menus, the tray, focus, alerts and the visible-state file. cleanup releases the delegate before
 * the service it talks to.
 */
#include <QDir>
#include <QFile>
#include <QLayout>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>

#include "account-service/account_service.h"
#include "client/core/account_manager.h"
#include "client/core/app_startup.h"
#include "client/core/connection_failure.h"
#include "client/core/connection_state.h"
#include "client/core/pudip_client.h"
#include "client/ui/access_keys.h"
#include "client/ui/app_delegate.h"
#include "client/ui/diagnostics_view_controller.h"
#include "client/ui/dialer_controller.h"
#include "client/ui/login_controller.h"
#include "client/ui/paned_preferences_window_controller.h"
#include "client/ui/server_controller.h"
#include "client/ui/text_fit.h"
#include "client/ui/vr_menu_item.h"
#include "client/ui/workspace.h"
#include "platform/system/notification_center.h"
#include "ui_test_support.h"

using namespace client::ui;
using client::DialerStatus;
using varnel::testing::FakeHelperRequest;
using varnel::testing::waitFor;

namespace {
// Returns the first visible message box among the window's children, or null. Hidden boxes left
// from earlier dialogs are skipped.
QMessageBox* visibleAlert(QWidget* window) {
  for (auto* box : window->findChildren<QMessageBox*>()) {
    if (box->isVisible()) return box;
  }
  return nullptr;
}
}  // namespace

class DialerTest : public QObject {
  Q_OBJECT
 private:
  // Reset in cleanup only after delegate_, so the running application never outlives its account
  // service.
  std::unique_ptr<account_service::AccountService> service_;
  std::unique_ptr<AppDelegate> delegate_;
  // What the windows open pages with (the desktop when empty).
  Workspace::Opener opener_;
  // Replaced each time the delegate asks for a helper request. Waiting until it is non-null with
  // starts == 1 shows that a new request has started.
  std::shared_ptr<FakeHelperRequest> request_;
  DialerController* dialer_ = nullptr;
  // Counts calls of the terminate seam, so ending the application never ends the test process.
  int terminations_ = 0;

  // The status-bar menu's order is checked in disconnectedWindowAndMenu. Index 0 is the control
  // item, 2 the account submenu, 4 Preferences, 5 About and 6 Quit.
  QList<QAction*> menuItems() const { return dialer_->statusBarMenu()->actions(); }
  // A menu item's text as the menu shows it (without its access key).
  static QString shown(const QAction* item) { return withoutAccessKey(item->text()); }

  // The checks right after each post show that the dialer handles the notification before post
  // returns.
  void post(const char* name) { platform::NotificationCenter::defaultCenter().post(name); }

 private slots:
  void init() {
    varnel::testing::resetDefaults();
    service_ = varnel::testing::startDemoService();
    AppDelegate::Seams seams;
    // Installation always reports success, so launch goes straight on to login.
    seams.installHelper = [] { return true; };
    seams.helperRequestFactory = [this](std::weak_ptr<client::HelperRequestDelegate>) {
      request_ = std::make_shared<FakeHelperRequest>();
      return request_;
    };
    terminations_ = 0;
    seams.terminate = [this] { ++terminations_; };
    seams.offerMoveToApplicationsFolder = [] {};
    seams.openURL = [this](const QUrl& url) {
      // With no opener_ set, the desktop's own opener is used. buttonsOpenPagesAndWindows sets one
      // to record or refuse pages.
      return opener_ ? opener_(url) : Workspace::openURL(url);
    };
    // A real account manager and API client, which talk to the demo service started above.
    delegate_ = std::make_unique<AppDelegate>(
        client::VRAccountManager::create(client::VRPUDIPClient::make()), seams);
    delegate_->launch();
    LoginController* login = delegate_->loginController();
    login->emailInput()->setText("demo@varnelvpn.test");
    login->passwordInput()->setText("demo-password");
    login->loginButton()->click();
    // Login goes over the real client to the demo service, so it gets up to 20 s.
    QVERIFY(waitFor([&] { return login->dialerViewController() != nullptr; }, 20000));
    dialer_ = login->dialerViewController();
  }
  void cleanup() {
    // The delegate goes first, while the service it may still call is running. The opener is
    // cleared so the next test uses the desktop's own again.
    delegate_.reset();
    opener_ = nullptr;
    service_.reset();
    request_.reset();
  }

  void disconnectedWindowAndMenu() {
    QCOMPARE(dialer_->status(), DialerStatus::Disconnected);
    QVERIFY(waitFor([&] { return dialer_->conStatusLabel()->text() == "Disconnected"; }));
    QVERIFY(waitFor([&] { return dialer_->ipLabel()->text() == "127.0.0.1"; }));
    QVERIFY(dialer_->connectButton()->isVisibleTo(dialer_));
    QVERIFY(dialer_->changeLocationButton()->isVisibleTo(dialer_));
    QVERIFY(!dialer_->disconnectButton()->isVisibleTo(dialer_));
    QCOMPARE(dialer_->connectLabel()->text(), QString("Connect"));
    auto items = menuItems();
    // Seven entries: the control item, a separator, the account submenu, a separator, Preferences,
    // About and Quit.
    QCOMPARE(items.size(), 7);
    QStringList titles;
    for (auto* item : items) titles << (item->isSeparator() ? "-" : shown(item));
    QCOMPARE(titles,
             QStringList({"Connect", "-", "Active Account", "-", "Preferences", "About", "Quit"}));
    QVERIFY(items[0]->isEnabled() && items[2]->isEnabled());
    QCOMPARE(dialer_->statusBarImageName(), QString("Status Bar Disconnected"));
    // The menu stays reachable without a tray.
    QCOMPARE(dialer_->menuButton()->menu(), dialer_->statusBarMenu());
  }

  void accountSubmenuFollowsTheCurrentAccount() {
    auto manager = delegate_->accountManager();
    auto accounts = manager->accounts();
    QVERIFY(accounts.size() >= 3);
    auto subItems = dialer_->subMenu()->actions();
    // One item per account, in the manager's order. Only the current account's item is checked.
    QCOMPARE(subItems.size(), static_cast<int>(accounts.size()));
    for (int i = 0; i < subItems.size(); ++i) {
      auto* item = qobject_cast<VRMenuItem*>(subItems[i]);
      QVERIFY(item != nullptr);
      QCOMPARE(item->account(), accounts[i]);
      QCOMPARE(item->isChecked(), accounts[i] == manager->currentAccount());
      QCOMPARE(shown(item), QString::fromStdString(accounts[i]->accountString()));
    }
    // Choosing the third item changes the current account at once. The submenu is rebuilt, so the
    // test rereads its actions while it waits for the checks to move.
    subItems[2]->trigger();
    QCOMPARE(manager->currentAccount(), accounts[2]);
    QVERIFY(waitFor([&] {
      auto now = dialer_->subMenu()->actions();
      return now.size() == static_cast<int>(accounts.size()) && now[2]->isChecked() &&
             !now[0]->isChecked();
    }));
    QCOMPARE(dialer_->selectedAccountLabel()->text(),
             QString::fromStdString(manager->currentAccountString()));
    // The label shows the short account string, and its tool tip shows the long one.
    QCOMPARE(dialer_->selectedAccountLabel()->toolTip(),
             QString::fromStdString(manager->currentAccountLongString()));
  }

  void connectCycleDrivesLabelsAndMenu() {
    // Connecting: the control cancels; the helper request starts once the
    // API client is idle. The window keeps its size through the cycle.
    const QSize window = dialer_->size();
    menuItems()[0]->trigger();
    QCOMPARE(dialer_->size(), window);
    QCOMPARE(dialer_->status(), DialerStatus::Connecting);
    QCOMPARE(dialer_->conStatusLabel()->text(), QString("Connecting"));
    QCOMPARE(dialer_->connectionTimeLabel()->text(), QString("Connecting"));
    QCOMPARE(dialer_->disconnectLabel()->text(), QString("Cancel"));
    QVERIFY(dialer_->disconnectButton()->isVisibleTo(dialer_));
    QCOMPARE(shown(menuItems()[0]), QString("Connect"));
    // The control changes at once, but the helper request starts only when the API client is idle,
    // so the test waits for it.
    QVERIFY(waitFor([&] { return request_ && request_->starts == 1; }));

    // Preferences are refused while not Disconnected, with a sheet on the dialer.
    delegate_->openPreferencesWindow();
    QVERIFY(delegate_->preferencesWindowController() == nullptr);
    QMessageBox* alert = visibleAlert(dialer_);
    QVERIFY(alert != nullptr);
    QCOMPARE(alert->text(), QString(client::kPreferencesGuardMessage));
    QCOMPARE(alert->informativeText(), QString(client::kPreferencesGuardInformativeText));
    alert->buttons().first()->click();

    post(client::kVPNConnectNotification);
    QCOMPARE(dialer_->status(), DialerStatus::Connected);
    QCOMPARE(dialer_->conStatusLabel()->text(), QString("Connected"));
    QCOMPARE(dialer_->disconnectLabel()->text(), QString("Disconnect"));
    QCOMPARE(shown(menuItems()[0]), QString("Disconnect"));
    QVERIFY(menuItems()[0]->isEnabled());
    QCOMPARE(dialer_->statusBarImageName(), QString("Status Bar Connected"));
    QVERIFY(!dialer_->lastUserNotification().isEmpty());
    // The connected time ticks.
    QVERIFY(waitFor([&] { return dialer_->connectionTimeLabel()->text() == "0:01"; }, 4000));
    // Change location does nothing while connected.
    dialer_->clickChangeServerButton();
    QVERIFY(dialer_->serverController() == nullptr);

    menuItems()[0]->trigger();
    QCOMPARE(dialer_->status(), DialerStatus::Disconnecting);
    // Triggering the control while connected asks the helper once to disconnect.
    QCOMPARE(request_->disconnects, 1);
    QVERIFY(
        waitFor([&] { return dialer_->connectionTimeLabel()->text() == "Not Connected"; }, 4000));
    post(client::kVPNDisconnectNotification);
    QCOMPARE(dialer_->status(), DialerStatus::Disconnected);
    QCOMPARE(dialer_->size(), window);
    QCOMPARE(shown(menuItems()[0]), QString("Connect"));
    QCOMPARE(dialer_->statusBarImageName(), QString("Status Bar Disconnected"));
    QVERIFY(waitFor([&] { return dialer_->conStatusLabel()->text() == "Disconnected"; }));

    // Disconnected again: Preferences opens, and the server switcher is made once.
    delegate_->openPreferencesWindow();
    QVERIFY(delegate_->preferencesWindowController() != nullptr);
    delegate_->openProtocolPreferences();
    // openProtocolPreferences selects pane index 3 of the Preferences window.
    QCOMPARE(delegate_->preferencesWindowController()->indexOfSelectedController(), 3);
    dialer_->clickChangeServerButton();
    ServerController* switcher = dialer_->serverController();
    QVERIFY(switcher != nullptr && switcher->isVisible());
    switcher->hide();
    dialer_->clickChangeServerButton();
    // A second click shows the same server switcher again rather than creating another one.
    QCOMPARE(dialer_->serverController(), switcher);
    QVERIFY(switcher->isVisible());
  }

  // Space on the control, state after state: the focus never leaves it for
  // another button (Live help), so a second Space disconnects.
  void focusStaysOnTheControlButton() {
    QApplication::setActiveWindow(dialer_);
    // The window starts with focus on the Connect button. Space acts on whichever control item is
    // focused.
    QVERIFY(waitFor([&] { return QApplication::focusWidget() == dialer_->connectButton(); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(dialer_->status(), DialerStatus::Connecting);
    QVERIFY(waitFor([&] { return request_ && request_->starts == 1; }));
    // The control becomes the disconnect button while connecting, and focus follows it there.
    QVERIFY(waitFor([&] { return QApplication::focusWidget() == dialer_->disconnectButton(); }));
    post(client::kVPNConnectNotification);
    QCOMPARE(dialer_->status(), DialerStatus::Connected);
    QCOMPARE(QApplication::focusWidget(), dialer_->disconnectButton());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(dialer_->status(), DialerStatus::Disconnecting);
    QCOMPARE(request_->disconnects, 1);
    // The control is disabled while the connection goes down: the focus
    // waits on the window, not on another button.
    QVERIFY(QApplication::focusWidget() == dialer_ ||
            QApplication::focusWidget() == dialer_->disconnectButton());
    post(client::kVPNDisconnectNotification);
    QCOMPARE(dialer_->status(), DialerStatus::Disconnected);
    // Once disconnected, focus returns to the Connect button.
    QCOMPARE(QApplication::focusWidget(), dialer_->connectButton());

    // Focus the user gave to another button stays there.
    auto* help = dialer_->findChild<QPushButton*>("helpButton");
    help->setFocus(Qt::TabFocusReason);
    menuItems()[0]->trigger();
    QCOMPARE(dialer_->status(), DialerStatus::Connecting);
    // The focus follow applies only when focus was on the control. Focus the user moved elsewhere
    // stays where it is.
    QCOMPARE(QApplication::focusWidget(), help);
  }

  // Every item of every menu has an access key, unique within its menu.
  void menusHaveUniqueAccessKeys() {
    // Each non-separator item must have a mnemonic, and no two items in one menu may share a key.
    auto checkMenu = [](const QMenu* menu) {
      QSet<QString> keys;
      for (const QAction* item : menu->actions()) {
        if (item->isSeparator()) continue;
        const QString key = QKeySequence::mnemonic(item->text()).toString();
        QVERIFY2(!key.isEmpty(), qPrintable(menu->objectName() + ": " + item->text()));
        QVERIFY2(!keys.contains(key), qPrintable(menu->objectName() + ": " + item->text()));
        keys.insert(key);
      }
    };
    QVERIFY(!QKeySequence::mnemonic(delegate_->mainMenu()->title()).isEmpty());
    checkMenu(delegate_->mainMenu());
    checkMenu(dialer_->subMenu());
    // The first item in each of its states (Connect, Cancel, Disconnect).
    checkMenu(dialer_->statusBarMenu());
    menuItems()[0]->trigger();
    QCOMPARE(shown(menuItems()[0]), QString("Connect"));
    QVERIFY(waitFor([&] { return request_ && request_->starts == 1; }));
    post(client::kVPNConnectNotification);
    QCOMPARE(shown(menuItems()[0]), QString("Disconnect"));
    checkMenu(dialer_->statusBarMenu());

    // An account's name keeps its "&" and never loses its key to it.
    QSet<QChar> used{'t'};
    const QString marked = withAccessKey("Tom & Jerry #W1004", &used);
    QCOMPARE(marked, QString("T&om && Jerry #W1004"));
    QCOMPARE(withoutAccessKey(marked), QString("Tom & Jerry #W1004"));
    QCOMPARE(QKeySequence::mnemonic(marked).toString(), QString("Alt+O"));
    QVERIFY(used.contains('o'));
    QCOMPARE(withAccessKey("#1", &used), QString("#&1"));
    QCOMPARE(withAccessKey("too", &used), QString("too"));  // no free key: none
  }

  // A disconnect notification the user did not ask for, arriving while connected, starts a second
  // helper request and shows Reconnecting.
  void droppedConnectionReconnects() {
    menuItems()[0]->trigger();
    QVERIFY(waitFor([&] { return request_ && request_->starts == 1; }));
    post(client::kVPNConnectNotification);
    post(client::kVPNDisconnectNotification);
    QCOMPARE(dialer_->status(), DialerStatus::Reconnecting);
    QCOMPARE(request_->starts, 2);
    QCOMPARE(dialer_->disconnectLabel()->text(), QString("Cancel"));
    QVERIFY(waitFor([&] { return dialer_->conStatusLabel()->text() == "Reconnecting"; }));
  }

  void locationAndProtocolLinesFollowTheSelection() {
    auto manager = delegate_->accountManager();
    // The current server arrives from the service after login, so the test waits up to 10 s for
    // it.
    QVERIFY(waitFor([&] { return manager->currentServer() != nullptr; }, 10000));
    auto expectedLocation = [&] {
      auto server = manager->currentServer();
      return QString::fromStdString(server->cityName() + ", " + server->countryName());
    };
    QVERIFY(waitFor([&] { return dialer_->countryLabel()->text() == expectedLocation(); }));
    QVERIFY(!dialer_->countryLabel()->text().isEmpty());
    QCOMPARE(dialer_->selectedProtocolLabel()->text(),
             QString::fromStdString(*manager->connectionTypeString()));

    // Another account: its server's city.
    auto accounts = manager->accounts();
    int open = -1;
    for (int i = 0; i < static_cast<int>(accounts.size()); ++i) {
      // Picks the last open account other than the current one. An open account is needed because
      // its city names the server to expect.
      if (accounts[i]->isOpenAccount() && accounts[i] != manager->currentAccount()) open = i;
    }
    QVERIFY(open >= 0);
    dialer_->subMenu()->actions()[open]->trigger();
    QVERIFY(waitFor(
        [&] {
          return manager->currentAccount() == accounts[open] &&
                 manager->currentServer() != nullptr &&
                 manager->currentServer()->cityName() == accounts[open]->city().asString() &&
                 dialer_->countryLabel()->text() == expectedLocation();
        },
        10000));
    QCOMPARE(dialer_->selectedProtocolLabel()->text(),
             QString::fromStdString(*manager->connectionTypeString()));

    // Another connection type shows once the window is back in front.
    manager->setConnectionType(client::kConnectionTypeOpenVPNTCP);
    // Changing the connection type alone does not update the label; refreshConnectionDetails does.
    dialer_->refreshConnectionDetails();
    QCOMPARE(dialer_->selectedProtocolLabel()->text(), QString("OpenVPN TCP"));
    manager->setConnectionType(client::kConnectionTypeOpenVPNUDP);
    dialer_->refreshConnectionDetails();
    QCOMPARE(dialer_->selectedProtocolLabel()->text(), QString("OpenVPN UDP"));
  }

  void statusAndTheLineBelowAgree() {
    // A fade still running from an earlier state never puts its text back.
    dialer_->conStatusLabel()->setAnimatedStringValue("Disconnected (old)", 0.3);
    menuItems()[0]->trigger();
    QCOMPARE(dialer_->conStatusLabel()->text(), QString("Connecting"));
    QCOMPARE(dialer_->connectionTimeLabel()->text(), QString("Connecting"));
    QVERIFY(waitFor([&] { return request_ && request_->starts == 1; }));
    post(client::kVPNConnectNotification);
    // Connected at once over a connected time, not over "Connecting".
    QCOMPARE(dialer_->conStatusLabel()->text(), QString("Connected"));
    // The line below shows a time in m:ss form, not "Connecting".
    QVERIFY2(QRegularExpression("^\\d+:\\d\\d$")
                 .match(dialer_->connectionTimeLabel()->text())
                 .hasMatch(),
             qPrintable(dialer_->connectionTimeLabel()->text()));
    // The status stays "Connected" for a full second, so no delayed fade overwrites it.
    QVERIFY(!waitFor([&] { return dialer_->conStatusLabel()->text() != "Connected"; }, 1000));

    // Cancelled while connecting: "Disconnected" over "Not Connected".
    menuItems()[0]->trigger();
    post(client::kVPNDisconnectNotification);
    QCOMPARE(dialer_->status(), DialerStatus::Disconnected);
    menuItems()[0]->trigger();
    QCOMPARE(dialer_->connectionTimeLabel()->text(), QString("Connecting"));
    menuItems()[0]->trigger();  // cancel
    post(client::kVPNDisconnectNotification);
    QCOMPARE(dialer_->status(), DialerStatus::Disconnected);
    // A connection cancelled before it was up ends with "Not Connected", not a connected time.
    QCOMPARE(dialer_->connectionTimeLabel()->text(), QString("Not Connected"));
    QVERIFY(waitFor([&] { return dialer_->conStatusLabel()->text() == "Disconnected"; }));
  }

  void trayIconBringsTheWindowBack() {
    // Without a tray, closing the window minimises it instead of hiding it, since nothing could
    // bring a hidden window back.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      // Nothing could bring a hidden window back: closing minimises it.
      dialer_->close();
      QVERIFY(dialer_->isVisible());
      QVERIFY(dialer_->isMinimized());
    }
    dialer_->hide();
    QVERIFY(!dialer_->isVisible());
    // Both a click and a double click on the tray icon show the window, restoring it from
    // minimised.
    emit dialer_->statusBarIcon()->activated(QSystemTrayIcon::Trigger);
    QVERIFY(dialer_->isVisible());
    dialer_->showMinimized();
    emit dialer_->statusBarIcon()->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(dialer_->isVisible() && !dialer_->isMinimized());
  }

  void connectButtonStaysPutAsMessagesComeAndGo() {
    // Activating the layout first makes the button's position reflect the latest message.
    auto place = [&] {
      dialer_->layout()->activate();
      return QRect(dialer_->connectButton()->mapTo(dialer_, QPoint(0, 0)),
                   dialer_->connectButton()->size());
    };
    const QRect before = place();
    const QSize window = dialer_->size();
    QStringList lines;
    // Up to kMessageLines lines fit: the button and the window do not move, nothing goes to the
    // tool tip, and each line ends inside the label's parent.
    for (int n = 1; n <= DialerController::kMessageLines; ++n) {
      lines << QString("Line %1 of why it failed").arg(n);
      dialer_->showMessage(lines.join('\n'));
      QCOMPARE(place(), before);
      QCOMPARE(dialer_->size(), window);
      QVERIFY(dialer_->messageLabel()->toolTip().isEmpty());
      // Every line shows whole.
      QVERIFY(dialer_->messageLabel()->geometry().bottom() <
              dialer_->messageLabel()->parentWidget()->height());
    }
    dialer_->showWarning("The route to 10.0.0.0/8 could not be added.");
    QCOMPARE(place(), before);
    // Too long for the room: the whole text stays readable in the tool tip.
    const QString story = QString("The server did not answer. ").repeated(20);
    dialer_->showMessage(story);
    QCOMPARE(place(), before);
    // Text too long for the room keeps the button in place and puts the full text in the tool tip.
    QCOMPARE(dialer_->messageLabel()->toolTip(), story);
    // A path wider than the window wraps inside the window, cut nowhere.
    dialer_->showWarning("");
    const QString path =
        "The configuration /var/lib/varnel/connections/premium-w1001-amsterdam-netherlands-"
        "openvpn-udp-port-1289/client-profile-generated.conf could not be read.";
    dialer_->showMessage(path);
    dialer_->layout()->activate();
    QCOMPARE(client::ui::cutTexts(dialer_), QStringList());
    // The label may hold U+200B break points inside the long path. With them removed, the text
    // equals the path, and cutTexts finds nothing clipped.
    QCOMPARE(dialer_->messageLabel()->text().remove(QChar(0x200B)), path);
    QCOMPARE(place(), before);
    // Short words are left alone.
    dialer_->showMessage("The server did not answer.");
    QCOMPARE(dialer_->messageLabel()->text(), QString("The server did not answer."));
    dialer_->showMessage("");
    QCOMPARE(place(), before);
    // An empty message hides the label, and the button keeps its place.
    QVERIFY(!dialer_->messageLabel()->isVisibleTo(dialer_));
  }

  void trayToolTipTellsStateLocationAndTime() {
    QSystemTrayIcon* tray = dialer_->statusBarIcon();
    QCOMPARE(tray->toolTip(), QString("VarnelVPN Client: Disconnected"));
    menuItems()[0]->trigger();
    QCOMPARE(tray->toolTip(), QString("VarnelVPN Client: Connecting"));
    QVERIFY(waitFor([&] { return request_ && request_->starts == 1; }));
    post(client::kVPNConnectNotification);
    const QString location = dialer_->countryLabel()->text();
    QVERIFY(!location.isEmpty());
    // Connected, the tip has three lines: the state, the location label's text and the connected
    // time.
    QVERIFY2(
        QRegularExpression("^VarnelVPN Client: Connected\n" + QRegularExpression::escape(location) +
                           "\nConnected for \\d+:\\d\\d$")
            .match(tray->toolTip())
            .hasMatch(),
        qPrintable(tray->toolTip()));
    // The time in the tip ticks with the window's clock.
    QVERIFY(waitFor([&] { return tray->toolTip().endsWith("Connected for 0:01"); }, 4000));
    // A drop: the tip says so, without a stale location or time.
    post(client::kVPNDisconnectNotification);
    QCOMPARE(dialer_->status(), DialerStatus::Reconnecting);
    QCOMPARE(tray->toolTip(), QString("VarnelVPN Client: Reconnecting"));
    menuItems()[0]->trigger();
    post(client::kVPNDisconnectNotification);
    QCOMPARE(dialer_->status(), DialerStatus::Disconnected);
    QCOMPARE(tray->toolTip(), QString("VarnelVPN Client: Disconnected"));
  }

  void quitWhileConnectedDisconnectsFirst() {
    menuItems()[0]->trigger();
    QVERIFY(waitFor([&] { return request_ && request_->starts == 1; }));
    post(client::kVPNConnectNotification);
    QCOMPARE(dialer_->status(), DialerStatus::Connected);
    // Quitting while connected first asks the helper to disconnect and does not terminate. A
    // second Quit sends no second disconnect.
    menuItems()[6]->trigger();  // Quit
    QCOMPARE(request_->disconnects, 1);
    QCOMPARE(dialer_->status(), DialerStatus::Disconnecting);
    QCOMPARE(terminations_, 0);
    delegate_->quitMenuItem()->trigger();  // a second Quit sends nothing more
    QCOMPARE(request_->disconnects, 1);
    QCOMPARE(terminations_, 0);
    post(client::kVPNDisconnectNotification);  // the helper took it down
    // The application ends only when the disconnect notification arrives.
    QVERIFY(waitFor([&] { return terminations_ == 1; }));
    // Disconnected: Quit ends at once.
    delegate_->terminate();
    QCOMPARE(terminations_, 2);
    // Ending the application closes the window for good (a window that
    // refuses to close calls the application's quit off).
    QVERIFY(dialer_->close());
    dialer_->setQuitting(false);
    dialer_->show();

    // A helper that never confirms does not keep the program from ending.
    request_.reset();
    menuItems()[0]->trigger();
    QVERIFY(waitFor([&] { return request_ && request_->starts == 1; }));
    post(client::kVPNConnectNotification);
    bool done = false;
    // The callback runs even though the helper never confirms, once the bound given as 200 has
    // passed. The state stays Disconnecting.
    dialer_->disconnectThen([&] { done = true; }, 200);
    QCOMPARE(request_->disconnects, 1);
    QVERIFY(!done);
    QVERIFY(waitFor([&] { return done; }, 5000));
    QCOMPARE(dialer_->status(), DialerStatus::Disconnecting);
  }

  void accountChangeWhileConnectedSaysWhatHappens() {
    auto manager = delegate_->accountManager();
    QVERIFY(waitFor([&] { return !dialer_->countryLabel()->text().isEmpty(); }, 10000));
    const QString location = dialer_->countryLabel()->text();
    const QString protocol = dialer_->selectedProtocolLabel()->text();
    menuItems()[0]->trigger();
    QVERIFY(waitFor([&] { return request_ && request_->starts == 1; }));
    post(client::kVPNConnectNotification);
    auto accounts = manager->accounts();
    auto running = manager->currentAccount();
    QVERIFY(running != accounts[2]);
    // Choosing another account while connected opens a named alert and changes nothing about the
    // running connection: no disconnect, and the same labels.
    dialer_->subMenu()->actions()[2]->trigger();
    auto* alert = dialer_->findChild<QMessageBox*>(kAccountSwitchWhileConnectedAlertName);
    QVERIFY(alert != nullptr && alert->isVisible());
    // Each account's name is kept on one line (no break at its space).
    auto unbroken = [](const client::BaseAccount::Ptr& account) {
      // Spaces become U+00A0 so the alert never breaks an account name across lines.
      return QString::fromStdString(account->accountString()).replace(' ', QChar(0x00A0));
    };
    QVERIFY(alert->text().contains(unbroken(accounts[2])));
    QVERIFY(alert->informativeText().contains(unbroken(running)));
    QCOMPARE(alert->buttons().first()->text(), QString("OK"));
    alert->buttons().first()->click();
    // The lines keep describing the running connection, its account too.
    QTest::qWait(50);
    QCOMPARE(dialer_->selectedAccountLabel()->text(),
             QString::fromStdString(running->accountString()));
    QCOMPARE(dialer_->countryLabel()->text(), location);
    QCOMPARE(dialer_->selectedProtocolLabel()->text(), protocol);
    QCOMPARE(dialer_->status(), DialerStatus::Connected);
    QCOMPARE(request_->disconnects, 0);
    // A drop and its reconnect are still the running connection.
    post(client::kVPNDisconnectNotification);
    QCOMPARE(dialer_->status(), DialerStatus::Reconnecting);
    QCOMPARE(dialer_->selectedAccountLabel()->text(),
             QString::fromStdString(running->accountString()));
    // Once it has ended, the window shows the chosen account.
    menuItems()[0]->trigger();
    QCOMPARE(dialer_->status(), DialerStatus::Disconnecting);
    post(client::kVPNDisconnectNotification);
    // Only after the connection has ended does the account label show the account chosen during
    // it.
    QVERIFY(waitFor([&] {
      return dialer_->selectedAccountLabel()->text() ==
             QString::fromStdString(accounts[2]->accountString());
    }));
  }

  // The test hook that the end-to-end tests read: what the window shows,
  // written to a file whenever it changes.
  void visibleStateFileFollowsTheWindow() {
    const QString path = QDir(QDir::tempPath()).filePath("dialer-visible-state.txt");
    // Reads the whole file, or returns an empty string if it can't be opened.
    auto file = [&] {
      QFile f(path);
      return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    auto shows = [&](const QStringList& lines) {
      // Each expected entry must appear as a whole line ending in a newline, so "message: "
      // matches only an empty message.
      return waitFor([&] {
        const QString text = file();
        for (const QString& line : lines)
          if (!text.contains(line + "\n")) return false;
        return true;
      });
    };
    dialer_->setVisibleStateFile(path);
    QVERIFY2(shows({"status: Disconnected", "control: Connect", "shield: grey",
                    "message: ", "tray: Status Bar Disconnected"}),
             qPrintable(file()));
    QVERIFY(file().contains(
        "account: " +
        QString::fromStdString(delegate_->accountManager()->currentAccount()->accountString()) +
        "\n"));
    menuItems()[0]->trigger();
    QVERIFY(shows({"status: Connecting", "control: Cancel", "shield: grey"}));
    QVERIFY(waitFor([&] { return request_ && request_->starts == 1; }));
    post(client::kVPNConnectNotification);
    QVERIFY2(shows({"status: Connected", "control: Disconnect", "control-enabled: yes",
                    "shield: green", "warning: ", "tray: Status Bar Connected"}),
             qPrintable(file()));
    // The helper lost the connection: Reconnecting with its reason, grey.
    dialer_->state()->helperRequestDidLoseConnection();
    QVERIFY2(shows({"status: Reconnecting", "shield: grey",
                    QString("message: ") + client::kConnectionLostDefaultMessage}),
             qPrintable(file()));
    // Back, with a route that could not be added: the warning beside it.
    dialer_->state()->helperRequestDidReportProblem(
        client::ConnectionFailure::helper(ipc::HelperFailure::RouteError));
    post(client::kVPNConnectNotification);
    QVERIFY2(shows({"status: Connected", "shield: green",
                    "message: ", QString("warning: ") + client::kRouteErrorMessage}),
             qPrintable(file()));
    // A dialog over the window is listed while it is open: another account
    // chosen while connected.
    const auto accounts = delegate_->accountManager()->accounts();
    const auto running = delegate_->accountManager()->currentAccount();
    int other = 0;
    while (accounts[other] == running) ++other;
    dialer_->subMenu()->actions()[other]->trigger();
    QVERIFY2(waitFor([&] {
               return file().contains(QString("dialog: ") + kAccountSwitchWhileConnectedAlertName +
                                      ": ");
             }),
             qPrintable(file()));
    // The window still names the running connection's account.
    QVERIFY(file().contains("account: " + QString::fromStdString(running->accountString()) + "\n"));
    auto* alert = dialer_->findChild<QMessageBox*>(kAccountSwitchWhileConnectedAlertName);
    QVERIFY(alert != nullptr);
    alert->buttons().first()->click();
    // The dialog's line goes away from the file once the alert is dismissed.
    QVERIFY(waitFor([&] { return !file().contains("dialog: "); }));
    // Stopped: nothing more is written; the test removes its file.
    dialer_->setVisibleStateFile("");
    QVERIFY(QFile::remove(path));
    menuItems()[0]->trigger();
    QTest::qWait(300);
    QVERIFY(!QFile::exists(path));
  }

  void secondaryWindowsOpenOverTheDialer() {
    dialer_->move(100, 80);
    // Each window counts as over the dialer when its frame centre is within a Manhattan distance
    // of 40 px of the dialer's centre.
    auto near = [&](QWidget* w) {
      const QPoint d = w->frameGeometry().center() - dialer_->frameGeometry().center();
      return d.manhattanLength() < 40;
    };
    delegate_->openAboutWindow();
    QVERIFY(near(delegate_->aboutWindow()));
    // A dialog of the window the user works in (no task-bar entry of its
    // own), which Escape closes.
    QVERIFY(delegate_->aboutWindow()->parentWidget() != nullptr);
    // The About window is a dialog parented to the dialer, and Escape closes it. Opening it again
    // shows it again.
    QCOMPARE(delegate_->aboutWindow()->windowType(), Qt::Dialog);
    QTest::keyClick(delegate_->aboutWindow(), Qt::Key_Escape);
    QVERIFY(!delegate_->aboutWindow()->isVisible());
    delegate_->openAboutWindow();
    QVERIFY(delegate_->aboutWindow()->isVisible());
    delegate_->aboutWindow()->close();
    dialer_->clickChangeServerButton();
    QVERIFY(near(dialer_->serverController()));
    dialer_->serverController()->hide();
    dialer_->clickDiagnosticsButton();
    QVERIFY(near(dialer_->diagnosticsViewController()));
    delegate_->openPreferencesWindow();
    auto* preferences = delegate_->preferencesWindowController();
    QVERIFY(near(preferences));
    // Every pane, back and forth: one size, still over the dialer.
    const QRect first = preferences->geometry();
    // Moving between panes in both directions keeps the Preferences window at one geometry.
    for (std::size_t index : {1, 2, 3, 0, 3, 1}) {
      preferences->selectControllerAtIndex(index);
      QCOMPARE(preferences->indexOfSelectedController(), static_cast<int>(index));
      QCOMPARE(preferences->geometry(), first);
    }
    QVERIFY(near(preferences));
  }

  void buttonsOpenPagesAndWindows() {
    QList<QUrl> opened;
    // Records every page opened and reports success, so no desktop browser is used.
    opener_ = [&](const QUrl& url) {
      opened << url;
      return true;
    };
    // Without an address of its own, More Info still opens a web page.
    dialer_->clickMoreInfoButton();
    QCOMPARE(opened.size(), 1);
    QVERIFY(opened[0].scheme().startsWith("http"));
    dialer_->setNewsUrl(QUrl("https://varnelvpn.test/news"));
    dialer_->clickMoreInfoButton();
    dialer_->clickHelpButton();
    QCOMPARE(opened.size(), 3);
    QCOMPARE(opened[1], QUrl("https://varnelvpn.test/news"));
    // Help opens a page whose path is "/live.html".
    QCOMPARE(opened[2].path(), QString("/live.html"));
    QVERIFY(dialer_->findChild<QMessageBox*>(kOpenURLFailedAlertName) == nullptr);

    // Where the desktop has nothing to open a page with, a dialog says so.
    opener_ = [](const QUrl&) { return false; };
    dialer_->clickHelpButton();
    auto* failed = dialer_->findChild<QMessageBox*>(kOpenURLFailedAlertName);
    QVERIFY(failed != nullptr && failed->isVisible());
    QVERIFY(failed->informativeText().contains("/live.html"));
    failed->buttons().first()->click();
    QVERIFY(waitFor(
        [&] { return dialer_->findChild<QMessageBox*>(kOpenURLFailedAlertName) == nullptr; }));
    dialer_->clickMoreInfoButton();
    failed = dialer_->findChild<QMessageBox*>(kOpenURLFailedAlertName);
    QVERIFY(failed != nullptr && failed->isVisible());
    QVERIFY(failed->informativeText().contains("varnelvpn.test/news"));
    failed->close();
    opener_ = nullptr;
    dialer_->clickDiagnosticsButton();
    QVERIFY(waitFor([&] { return dialer_->diagnosticsViewController()->isVisible(); }));
    // Item 5 of the status-bar menu is About.
    menuItems()[5]->trigger();  // About
    QVERIFY(delegate_->aboutWindow() != nullptr && delegate_->aboutWindow()->isVisible());
  }
};

// Runs DialerTest under the project's UI test main.
VARNEL_UI_TEST_MAIN(DialerTest)
#include "dialer_test.moc"
