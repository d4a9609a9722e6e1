/*
 * Builds the application's main menu and routes its actions, hands start-up, logout and
 * termination work to an AppStartup through a set of hooks, and opens the About, licence and
 * preferences windows. Each of those windows is created on first use, kept, and then reused. Quit
 * goes through terminate: if the dialer has a connection running, it is first taken down through
 * the dialer's disconnectThen, and only then does finishTerminate announce the quit and end the
 * application. The seams passed to the constructor let callers replace URL opening, the
 * move-to-folder offer, helper requests and the final quit. A single delegate is reachable through
 * sharedAppDelegate.
 */
#include "client/ui/app_delegate.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include "client/core/account_manager.h"
#include "client/core/crash_reporting_start.h"
#include "client/core/move_to_applications.h"
#include "client/ui/about_controller.h"
#include "client/ui/account_preferences_view_controller.h"
#include "client/ui/advanced_preferences_view_controller.h"
#include "client/ui/dialer_controller.h"
#include "client/ui/eula_window_controller.h"
#include "client/ui/general_preferences_view_controller.h"
#include "client/ui/localizable.h"
#include "client/ui/login_controller.h"
#include "client/ui/modal_alert_presenter.h"
#include "client/ui/move_to_applications_alert.h"
#include "client/ui/open_preferences_view_controller.h"
#include "client/ui/paned_preferences_window_controller.h"
#include "client/ui/text_fit.h"
#include "client/ui/window_placement.h"
#include "platform/defaults/user_defaults.h"
#include "platform/system/notification_center.h"
#include "sdk/analytics/tly_tally_controller.h"

namespace client::ui {

namespace {
// Returned by sharedAppDelegate: the most recently constructed delegate, or null once that one is
// destroyed.
AppDelegate* gSharedDelegate = nullptr;
// The delegate whose quit has been announced (one announcement per quit).
const AppDelegate* gTerminationAnnouncedBy = nullptr;
// Initial size of the About dialog in pixels, applied only when the dialog is first built.
constexpr int kAboutWidth = 197;
constexpr int kAboutHeight = 285;
// How long Quit waits for the helper to take a running connection down.
constexpr int kQuitDisconnectTimeoutMs = 15000;
}  // namespace

// With no account manager given, one is made by VRAccountManager::create, so accountManager_ is
// never null afterwards.
AppDelegate::AppDelegate(std::shared_ptr<VRAccountManager> accountManager, Seams seams,
                         QObject* parent)
    : QObject(parent),
      accountManager_(accountManager ? std::move(accountManager) : VRAccountManager::create()),
      seams_(std::move(seams)) {
  // Registered before the menu and the start-up object exist, so code reached from the hooks can
  // already find this delegate.
  gSharedDelegate = this;
  installTitleKeeper();
  // Each text with its access key (Alt+V opens the menu; the keys are
  // unique within it).
  mainMenu_ = new QMenu("&VarnelVPN Client");
  mainMenu_->setObjectName("mainMenu");
  aboutMenuItem_ = mainMenu_->addAction("&About VarnelVPN Client");
  aboutMenuItem_->setObjectName("aboutMenuItem");
  eulaMenuItem_ = mainMenu_->addAction("&License agreement");
  eulaMenuItem_->setObjectName("eulaMenuItem");
  mainMenu_->addSeparator();
  preferencesMenuItem_ = mainMenu_->addAction("&Preferences...");
  preferencesMenuItem_->setObjectName("preferencesMenuItem");
  preferencesMenuItem_->setShortcut(QKeySequence::Preferences);
  logoutMenuItem_ = mainMenu_->addAction("Log&out");
  logoutMenuItem_->setObjectName("logoutMenuItem");
  mainMenu_->addSeparator();
  quitMenuItem_ = mainMenu_->addAction("&Quit VarnelVPN Client");
  quitMenuItem_->setObjectName("quitMenuItem");
  quitMenuItem_->setShortcut(QKeySequence::Quit);
  // Quit is routed to terminate rather than straight to the application, so a running connection
  // is taken down first.
  connect(aboutMenuItem_, &QAction::triggered, this, &AppDelegate::openAboutWindow);
  connect(eulaMenuItem_, &QAction::triggered, this, &AppDelegate::openEULAWindow);
  connect(preferencesMenuItem_, &QAction::triggered, this, &AppDelegate::openPreferencesWindow);
  connect(logoutMenuItem_, &QAction::triggered, this, &AppDelegate::logoutAction);
  connect(quitMenuItem_, &QAction::triggered, this, &AppDelegate::terminate);

  // The start-up object calls back into the delegate only through these hooks; each lambda
  // captures this, so the delegate must outlive startup_.
  AppStartup::Hooks hooks;
  hooks.disableMenuItemsOnLogout = [this] { disableMenuItemsOnLogout(); };
  hooks.startCrashReporting = [] {
    // Crash reporting may ask the user whether to send a report.
    installModalAlertPresenter();
    startCrashReporting();
  };
  // A seam-supplied handler replaces the built-in alert entirely.
  hooks.offerMoveToApplicationsFolder = [this] {
    if (seams_.offerMoveToApplicationsFolder) {
      seams_.offerMoveToApplicationsFolder();
      return;
    }
    MoveToApplicationsAlert alert;
    client::offerMoveToApplicationsFolder(&alert);
  };
  // Centred on the screen and kept on it (the title bar stays reachable).
  hooks.centerWindow = [this] { centreOnParent(window(), nullptr); };
  // Deliberately does nothing here.
  hooks.becomeUserNotificationDelegate = [] {};
  // Quits requested during start-up take the same disconnect-first path as the menu's Quit.
  hooks.terminate = [this] { terminate(); };
  // applicationDidFinishLaunching, applicationWillTerminate and logoutAction are all forwarded to
  // this object later.
  startup_ = std::make_unique<AppStartup>(std::move(hooks), accountManager_->client());
}

AppDelegate::~AppDelegate() {
  // Cleared only if still pointing at this delegate, so a newer instance keeps its registration.
  if (gSharedDelegate == this) gSharedDelegate = nullptr;
  if (gTerminationAnnouncedBy == this) gTerminationAnnouncedBy = nullptr;
  // The dialer is reached through the login controller, so it is deleted first, while that lookup
  // still works.
  if (loginController_) {
    delete loginController_->dialerViewController();
    delete loginController_.data();
  }
  delete preferencesWindowController_;
  delete eulaWindowController_;
  delete aboutWindow_;
  delete mainMenu_;
}

AppDelegate* AppDelegate::sharedAppDelegate() { return gSharedDelegate; }

LoginController* AppDelegate::loginController() const { return loginController_.data(); }
void AppDelegate::setLoginController(LoginController* controller) { loginController_ = controller; }

void AppDelegate::launch() {
  // Whether closing the last window ends the application is decided once, at launch.
  QApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
  // Stored before the start-up runs, so window(), frontWindow() and the guard already find the
  // login window.
  auto* login = new LoginController(this);
  // The start-up runs first and disables the menu items; the login window's
  // automatic login then starts independently of it.
  loginController_ = login;
  applicationDidFinishLaunching();
  login->viewDidLoad();
}

void AppDelegate::applicationDidFinishLaunching() { startup_->applicationDidFinishLaunching(); }

void AppDelegate::applicationWillTerminate() {
  // A quit reaches here twice (the quit path itself, then Qt's aboutToQuit
  // signal); the notification is the application's one announcement of it.
  if (gTerminationAnnouncedBy != this) {
    gTerminationAnnouncedBy = this;
    platform::NotificationCenter::defaultCenter().post(
        sdk::kNSApplicationWillTerminateNotification);
  }
  startup_->applicationWillTerminate();
}

void AppDelegate::applicationStateChanged(bool active) {
  // Only real transitions post a notification: a repeated report of the same state is dropped.
  if (active == active_) return;
  active_ = active;
  platform::NotificationCenter::defaultCenter().post(
      active ? sdk::kNSApplicationDidBecomeActiveNotification
             : sdk::kNSApplicationWillResignActiveNotification);
}

// Brings an existing dialer to the front; with no dialer nothing is shown, and true is returned in
// both cases.
bool AppDelegate::applicationShouldHandleReopen() {
  if (loginController_ && loginController_->dialerViewController() != nullptr) {
    QWidget* dialer = loginController_->dialerViewController();
    dialer->show();
    dialer->raise();
    dialer->activateWindow();
  }
  return true;
}

QString AppDelegate::applicationFilesDirectory() const {
  return QString::fromStdString(AppStartup::applicationFilesDirectory());
}

// The login window stands in as the main window, for example as the owner of the guard alert when
// no dialer exists.
QWidget* AppDelegate::window() const { return loginController_.data(); }

void AppDelegate::installMainMenu(QMenuBar* bar) {
  // A null bar is ignored; the dialer adds this same menu to its own bar.
  if (bar != nullptr) bar->addMenu(mainMenu_);
}

// Counterpart of disableMenuItemsOnLogout, which the start-up calls through its hook.
void AppDelegate::enableMenuItemsOnLogin() {
  preferencesMenuItem_->setEnabled(true);
  logoutMenuItem_->setEnabled(true);
}

void AppDelegate::disableMenuItemsOnLogout() {
  preferencesMenuItem_->setEnabled(false);
  logoutMenuItem_->setEnabled(false);
}

void AppDelegate::openAboutWindow() {
  // A dialog of the window the user works in: no task-bar entry of its own,
  // above its owner, and Escape closes it.
  QWidget* owner = frontWindow();
  constexpr Qt::WindowFlags kAboutFlags =
      Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
  // A hidden About dialog is moved under whichever window is in front now, so it opens over that
  // window; a visible one is left where it is.
  if (aboutWindow_ != nullptr && owner != nullptr && aboutWindow_->parentWidget() != owner &&
      !aboutWindow_->isVisible()) {
    aboutWindow_->setParent(owner, kAboutFlags);
  }
  if (aboutWindow_ == nullptr) {
    aboutWindow_ = new QDialog(owner, kAboutFlags);
    aboutWindow_->setObjectName("aboutWindow");
    aboutWindow_->setWindowTitle("VarnelVPN Client");
    // While About is open, no other window of the application takes input.
    aboutWindow_->setWindowModality(Qt::ApplicationModal);
    aboutWindow_->resize(kAboutWidth, kAboutHeight);
    aboutController_ = new AboutController(aboutWindow_);
    auto* layout = new QVBoxLayout(aboutWindow_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(aboutController_);
    aboutController_->becomeDelegateOf(aboutWindow_);
  }
  // Over the window the user works in, not in a corner of the screen.
  if (!aboutWindow_->isVisible()) centreOnParent(aboutWindow_, frontWindow());
  aboutWindow_->show();
  aboutWindow_->raise();
  aboutWindow_->activateWindow();
}

void AppDelegate::openEULAWindow() {
  // Created once and reused; it is centred only when it is not already showing.
  if (eulaWindowController_ == nullptr) eulaWindowController_ = new EULAWindowController;
  if (!eulaWindowController_->isVisible()) centreOnParent(eulaWindowController_, frontWindow());
  eulaWindowController_->show();
  eulaWindowController_->raise();
  eulaWindowController_->activateWindow();
}

// The alert is window-modal over the given window and deletes itself on close. open() returns at
// once, so callers continue immediately and return false.
void AppDelegate::showPreferencesGuardAlert(QWidget* window) {
  auto* box = new QMessageBox(window);
  box->setObjectName("preferencesGuardAlert");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setText(kPreferencesGuardMessage);
  box->setInformativeText(kPreferencesGuardInformativeText);
  box->addButton("Ok", QMessageBox::AcceptRole);
  box->open();
}

// Preferences may open when there is no login controller, or when the dialer exists and is
// Disconnected. For example, while Connecting the alert appears over the dialer and nothing opens.
bool AppDelegate::preferencesGuard() {
  if (!loginController_) return true;
  DialerController* dialer = loginController_->dialerViewController();
  if (dialer == nullptr) {
    showPreferencesGuardAlert(window());
    return false;
  }
  if (dialer->status() != DialerStatus::Disconnected) {
    showPreferencesGuardAlert(dialer);
    return false;
  }
  return true;
}

void AppDelegate::openPreferencesWindow() {
  if (!preferencesGuard()) return;
  if (preferencesWindowController_ == nullptr) {
    // The order of these panes fixes the indices used by openAccountPreferences (1) and
    // openProtocolPreferences (3).
    std::vector<PreferencePane*> panes = {
        new GeneralPreferencesViewController,
        new AccountPreferencesViewController(accountManager_),
        new OpenPreferencesViewController,
        new AdvancedPreferencesViewController(accountManager_),
    };
    preferencesWindowController_ =
        new PanedPreferencesWindowController(std::move(panes), localized("Preferences"));
    // Where the user left it last time; otherwise over the dialer.
    if (!platform::UserDefaults::standardUserDefaults()->stringForKey(
            kPanedPreferencesFrameTopLeftKey)) {
      // Centred only when no saved top-left position is stored under the frame key.
      centreOnParent(preferencesWindowController_, frontWindow());
    }
  }
  preferencesWindowController_->show();
  preferencesWindowController_->raise();
  preferencesWindowController_->activateWindow();
}

void AppDelegate::openAccountPreferences() {
  openPreferencesWindow();
  if (preferencesWindowController_ != nullptr) {
    // Index 1 is the account pane in the list built above; nothing is selected when the guard
    // refused.
    preferencesWindowController_->selectControllerAtIndex(1);
  }
}

void AppDelegate::openProtocolPreferences() {
  openPreferencesWindow();
  if (preferencesWindowController_ != nullptr) {
    // Index 3 is the advanced pane, which holds the connection-type radios.
    preferencesWindowController_->selectControllerAtIndex(3);
  }
}

void AppDelegate::logoutAction() {
  // The remembered login email is removed before the start-up object performs the logout.
  platform::UserDefaults::standardUserDefaults()->removeObject(kLoginEmailDefaultsKey);
  startup_->logoutAction();
}

void AppDelegate::terminate() {
  if (terminating_) return;
  // A running connection is taken down through the helper first, as the
  // Disconnect button does; the application ends once it is down (or the
  // helper did not answer in time).
  DialerController* dialer = loginController_ ? loginController_->dialerViewController() : nullptr;
  if (dialer != nullptr && dialer->status() != DialerStatus::Disconnected) {
    // A second Quit while the first is still waiting does nothing. self guards the callback
    // against a delegate destroyed during the wait of up to 15 seconds.
    if (waitingForDisconnect_) return;
    waitingForDisconnect_ = true;
    QPointer<AppDelegate> self(this);
    dialer->disconnectThen(
        [self] {
          if (!self) return;
          self->waitingForDisconnect_ = false;
          self->finishTerminate();
        },
        kQuitDisconnectTimeoutMs);
    return;
  }
  finishTerminate();
}

// terminating_ blocks re-entry while the quit is in progress. It is cleared after quit returns, so
// a later call can run the whole sequence again.
void AppDelegate::finishTerminate() {
  if (terminating_) return;
  terminating_ = true;
  if (loginController_ && loginController_->dialerViewController() != nullptr) {
    // Tells the dialer that its closeEvent must let the window close instead of minimising it.
    loginController_->dialerViewController()->setQuitting(true);
  }
  applicationWillTerminate();
  if (seams_.terminate) {
    seams_.terminate();
  } else {
    QApplication::quit();
  }
  terminating_ = false;
}

// Returns the dialer if it is visible, otherwise the login window if it is visible, otherwise
// null; callers pass the result as the parent to centre over.
QWidget* AppDelegate::frontWindow() const {
  if (loginController_) {
    if (QWidget* dialer = loginController_->dialerViewController(); dialer && dialer->isVisible())
      return dialer;
    if (loginController_->isVisible()) return loginController_.data();
  }
  return nullptr;
}

}  // namespace client::ui
