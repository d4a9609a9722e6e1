/*
 * Builds the login window and connects it to a LoginFlow. The window creates its widgets, gives
 * the flow a LoginWindowView through which every flow request reaches the window, and forwards its
 * buttons to the flow. viewDidLoad must run once after construction: it takes the account manager
 * and services from the app delegate, shows the window and starts the automatic login. Progress
 * texts are posted through the event loop. The keyring notice appears only after a timer. Each
 * alert reports its dismissal back to the flow through a weak pointer.
 */
#include "client/ui/login_controller.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

#include "client/core/account_info.h"
#include "client/core/account_manager.h"
#include "client/ui/app_delegate.h"
#include "client/ui/dialer_controller.h"
#include "client/ui/images.h"
#include "client/ui/workspace.h"
#include "platform/defaults/user_defaults.h"

namespace client::ui {

namespace {
// Pages opened by the two link buttons below.
const char* kOrderURL = "https://www.varnelvpn.net/services/varnelvpn/";
const char* kResetURL = "https://www.varnelvpn.net/services/intranet/password_reset/";
}  // namespace

// The window as the login flow sees it.
class LoginWindowView : public client::LoginView {
 public:
  explicit LoginWindowView(LoginController* window) : window_(window) {}
  std::string emailText() override {
    // While the field only displays the stored account's e-mail, the flow gets an empty e-mail, so
    // it logs in with the key alone.
    if (!window_ || window_->showingStoredEmail_) return std::string();
    return window_->emailInput_->text().toStdString();
  }
  std::string passwordText() override {
    return window_ ? window_->passwordInput_->text().toStdString() : std::string();
  }
  void setPasswordText(const std::string& text) override {
    if (window_) window_->showStoredKey(QString::fromStdString(text));
  }
  void focusEmailField() override {
    if (window_) window_->emailInput_->setFocus(Qt::OtherFocusReason);
  }
  void focusPasswordField() override {
    if (window_) window_->passwordInput_->setFocus(Qt::OtherFocusReason);
  }
  void setProgressText(const std::string& text) override {
    if (window_) window_->updateLoginText(QString::fromStdString(text));
  }
  // Only the button and the two fields; the order and reset links stay usable during a login.
  void setEntriesEnabled(bool enabled) override {
    if (!window_) return;
    window_->loginButton_->setEnabled(enabled);
    window_->emailInput_->setEnabled(enabled);
    window_->passwordInput_->setEnabled(enabled);
  }
  void setIndicatorVisible(bool visible) override {
    if (window_) window_->loadingIndicator_->setVisible(visible);
  }
  void keyringWaitBegan() override {
    if (window_) window_->keyringWaitBegan();
  }
  void keyringWaitEnded() override {
    if (window_) window_->keyringWaitEnded();
  }
  void showLoginError(const std::string& message) override {
    if (window_) window_->showLoginError(QString::fromStdString(message));
  }
  void showHelperFailure(const std::string& message, const std::string& reason) override {
    if (window_)
      window_->showHelperFailure(QString::fromStdString(message), QString::fromStdString(reason));
  }
  // Saves the account e-mail before the delegate enables its menu items for a logged-in user.
  void loginDidSucceed() override {
    if (!window_) return;
    window_->rememberAccountEmail();
    if (window_->appDelegate_ != nullptr) window_->appDelegate_->enableMenuItemsOnLogin();
  }
  void hideLoginWindow() override {
    if (window_) window_->hide();
  }
  void openDialer() override {
    if (window_) window_->openDialer();
  }
  void terminateApplication() override {
    if (window_) window_->terminateApplication();
  }

 private:
  // Becomes null when the window is destroyed, so every method above checks it and does nothing
  // afterwards.
  QPointer<LoginController> window_;
};

LoginController::LoginController(AppDelegate* appDelegate, QWidget* parent)
    : QWidget(parent, Qt::Window), appDelegate_(appDelegate) {
  setObjectName("loginWindow");
  setWindowTitle("VarnelVPN Client");
  auto* logo = new QLabel(this);
  // The 48-point logo is drawn at the window's device pixel ratio.
  logo->setPixmap(imageNamed("Status Bar Connected", 48, devicePixelRatioF()));
  logo->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel("Log in to VarnelVPN", this);
  title->setAlignment(Qt::AlignCenter);
  QFont big = title->font();
  // Scales the default title size, e.g. 10 pt becomes 13 pt, shown bold.
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setBold(true);
  title->setFont(big);
  emailInput_ = new QLineEdit(this);
  emailInput_->setObjectName("emailInput");
  emailInput_->setPlaceholderText("E-mail");
  passwordInput_ = new QLineEdit(this);
  passwordInput_->setObjectName("passwordInput");
  passwordInput_->setPlaceholderText("Password or API key");
  passwordInput_->setEchoMode(QLineEdit::Password);
  loginButton_ = new QPushButton("Log in", this);
  loginButton_->setObjectName("loginButton");
  loginButton_->setDefault(true);
  loadingIndicator_ = new QProgressBar(this);
  loadingIndicator_->setObjectName("loadingIndicator");
  // A 0-to-0 range turns the bar into an indeterminate busy indicator.
  loadingIndicator_->setRange(0, 0);
  loadingIndicator_->setMaximumHeight(8);
  loadingIndicator_->setTextVisible(false);
  loginStatusLabel_ = new QLabel(this);
  loginStatusLabel_->setObjectName("loginStatusLabel");
  loginStatusLabel_->setAlignment(Qt::AlignCenter);
  loadingGif_ = new QLabel(this);
  loadingGif_->setObjectName("loadingGif");
  loadingGif_->hide();
  // Both links look like the desktop's links: its link colour, underlined,
  // and a pointing hand over them.
  orderButton_ = new QPushButton("Order an account", this);
  orderButton_->setObjectName("orderButton");
  orderButton_->setFlat(true);
  orderButton_->setCursor(Qt::PointingHandCursor);
  orderButton_->setStyleSheet(
      "QPushButton { border: none; padding: 0; color: palette(link); text-decoration: underline; "
      "background: transparent; }");
  resetButton_ = new NSTextMouseoverView(this);
  resetButton_->setObjectName("resetButton");
  resetButton_->setText("Forgot your password?");
  resetButton_->setAlignment(Qt::AlignCenter);
  const QPalette colours = palette();
  resetButton_->setLinkColors(colours.color(QPalette::Link), colours.color(QPalette::LinkVisited));
  QFont underlined = resetButton_->font();
  underlined.setUnderline(true);
  resetButton_->setFont(underlined);
  keyringButton_ = new QPushButton(kContinueWithoutKeyringTitle, this);
  keyringButton_->setObjectName("keyringButton");
  keyringButton_->setToolTip("Your key is then kept in a file that only you can read.");
  keyringButton_->hide();
  keyringNoticeTimer_ = new QTimer(this);
  // Single-shot, so each keyring wait shows the notice at most once.
  keyringNoticeTimer_->setSingleShot(true);
  keyringNoticeTimer_->setInterval(kKeyringNoticeDelayMs);

  auto* form = new QFormLayout;
  form->addRow("E-mail", emailInput_);
  form->addRow("Password", passwordInput_);
  auto* links = new QHBoxLayout;
  links->addWidget(orderButton_);
  links->addStretch(1);
  links->addWidget(resetButton_);
  auto* layout = new QVBoxLayout(this);
  // Without a delegate the window has no menu bar.
  if (appDelegate_ != nullptr) {
    auto* bar = new QMenuBar(this);
    appDelegate_->installMainMenu(bar);
    layout->setMenuBar(bar);
  }
  layout->addWidget(logo);
  layout->addWidget(title);
  layout->addLayout(form);
  layout->addWidget(loginButton_);
  layout->addWidget(loadingIndicator_);
  layout->addWidget(loginStatusLabel_);
  layout->addWidget(keyringButton_, 0, Qt::AlignHCenter);
  layout->addLayout(links);
  resize(340, 320);

  connect(loginButton_, &QPushButton::clicked, this, &LoginController::startLoginAction);
  // Return in the password field logs in; Return in the e-mail field only moves to the password
  // field.
  connect(passwordInput_, &QLineEdit::returnPressed, this, &LoginController::startLoginAction);
  connect(emailInput_, &QLineEdit::returnPressed, this, &LoginController::selectPasswordField);
  connect(orderButton_, &QPushButton::clicked, this, &LoginController::orderAccountAction);
  connect(resetButton_, &MoreInfoText::clicked, this, &LoginController::resetPasswordAction);
  // textEdited fires only for user edits, so setText in showStoredKey keeps the flag while any
  // typing clears it.
  connect(emailInput_, &QLineEdit::textEdited, this, [this] { showingStoredEmail_ = false; });
  connect(passwordInput_, &QLineEdit::textEdited, this, [this] { showingStoredEmail_ = false; });
  connect(keyringNoticeTimer_, &QTimer::timeout, this, &LoginController::showKeyringNotice);
  connect(keyringButton_, &QPushButton::clicked, this, [this] {
    // Disabled at once so a second click cannot ask the flow again.
    keyringButton_->setEnabled(false);
    flow_->continueWithoutKeyring();
  });

  // The view is kept in view_; the flow starts without services until viewDidLoad supplies them.
  view_ = std::make_shared<LoginWindowView>(this);
  flow_ = client::LoginFlow::create(nullptr, view_);
}

LoginController::~LoginController() = default;

// Both static helpers call the keychain directly and block until it answers.
std::optional<std::string> LoginController::storedAPIKey() { return client::loadStoredAPIKey(); }

void LoginController::storeAPIKey(const std::string& key) { client::saveStoredAPIKey(key); }

void LoginController::viewDidLoad() {
  if (appDelegate_ != nullptr) {
    accountManager_ = appDelegate_->accountManager();
    appDelegate_->setLoginController(this);
    // Without a delegate the flow keeps running without the services set here.
    flow_->setServices(
        client::makeLoginServices(accountManager_, appDelegate_->seams().installHelper));
  }
  // Hidden before the automatic login; the flow shows it through setIndicatorVisible when a login
  // runs.
  loadingIndicator_->hide();
  show();
  raise();
  activateWindow();
  flow_->startAutomaticLogin();
}

void LoginController::startLoginAction() { flow_->startLoginAction(); }

void LoginController::showStoredKey(const QString& key) {
  passwordInput_->setText(key);
  // A log-in with the stored key says whose account it is.
  if (auto email =
          platform::UserDefaults::standardUserDefaults()->stringForKey(kLoginEmailDefaultsKey);
      email && !email->empty()) {
    emailInput_->setText(QString::fromStdString(*email));
    showingStoredEmail_ = true;
  }
}

// If the wait ends within kKeyringNoticeDelayMs, keyringWaitEnded stops the timer and nothing is
// shown.
void LoginController::keyringWaitBegan() { keyringNoticeTimer_->start(); }

// The notice's text is set at once, not queued as updateLoginText's are: the
// end of the wait must find it there (a progress text queued later wins).
void LoginController::showKeyringNotice() {
  // Saves the label text and indicator visibility that the notice covers, for keyringWaitEnded to
  // restore.
  textBeforeKeyringNotice_ = loginStatusLabel_->text();
  indicatorBeforeKeyringNotice_ = !loadingIndicator_->isHidden();
  loginStatusLabel_->setText(QString::fromUtf8(kWaitingForKeyringText));
  emit loginTextChanged(loginStatusLabel_->text());
  loadingIndicator_->show();
  keyringButton_->setEnabled(true);
  keyringButton_->show();
}

void LoginController::keyringWaitEnded() {
  keyringNoticeTimer_->stop();
  // A hidden button means the notice never appeared, so there is nothing to restore.
  if (keyringButton_->isHidden()) return;
  keyringButton_->hide();
  // Put back what the notice covered, unless a login said more meanwhile.
  if (loginStatusLabel_->text() == QString::fromUtf8(kWaitingForKeyringText)) {
    // Visible if it was visible before the notice or a login still runs; e.g. hidden before and
    // flow running gives visible.
    loadingIndicator_->setVisible(indicatorBeforeKeyringNotice_ || flow_->isRunning());
    loginStatusLabel_->setText(textBeforeKeyringNotice_);
    emit loginTextChanged(textBeforeKeyringNotice_);
  }
}

// Saves the account manager's e-mail when it has one; otherwise the typed e-mail, but not a merely
// displayed stored one. Nothing is saved when both are empty.
void LoginController::rememberAccountEmail() {
  std::string email;
  if (accountManager_) {
    if (auto info = accountManager_->accountInfo(); info && info->email().isString()) {
      email = info->email().asString();
    }
  }
  if (email.empty() && !showingStoredEmail_) email = emailInput_->text().toStdString();
  if (email.empty()) return;
  platform::UserDefaults::standardUserDefaults()->setObject(platform::Value(email),
                                                            kLoginEmailDefaultsKey);
  // Afterwards the field holds the saved e-mail as ordinary text, not as a displayed stored one.
  showingStoredEmail_ = false;
  emailInput_->setText(QString::fromStdString(email));
}

// Posts the change to this window's thread, so it may be called from any thread; successive calls
// apply in the order made.
void LoginController::updateLoginText(const QString& text) {
  QPointer<LoginController> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, text] {
        // Dropped if the window was destroyed before the queued call ran.
        if (!self) return;
        self->loginStatusLabel_->setText(text);
        emit self->loginTextChanged(text);
      },
      Qt::QueuedConnection);
}

void LoginController::FireError(const QString& text) { flow_->fireError(text.toStdString()); }

void LoginController::showLoginError(const QString& message) {
  auto* box = new QMessageBox(this);
  box->setObjectName("loginErrorAlert");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  box->setText(message);
  box->addButton("OK", QMessageBox::AcceptRole);
  // Points at the alert until its finished signal clears it.
  errorAlert_ = box;
  // A weak pointer, so the alert does not keep the flow alive; if the flow is gone, dismissal only
  // clears the pointer.
  std::weak_ptr<client::LoginFlow> flow = flow_;
  connect(box, &QMessageBox::finished, this, [this, flow] {
    errorAlert_ = nullptr;
    if (auto f = flow.lock()) f->loginErrorDismissed();
  });
  box->open();
}

// Says why the application cannot go on; the flow ends it when dismissed.
void LoginController::showHelperFailure(const QString& message, const QString& reason) {
  auto* box = new QMessageBox(this);
  box->setObjectName("helperFailureAlert");
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Application-modal, unlike the login error alert, because the application ends once this alert
  // is dismissed.
  box->setWindowModality(Qt::ApplicationModal);
  box->setIcon(QMessageBox::Critical);
  box->setText(message);
  box->setInformativeText(reason);
  box->addButton("Quit", QMessageBox::AcceptRole);
  helperFailureAlert_ = box;
  std::weak_ptr<client::LoginFlow> flow = flow_;
  connect(box, &QMessageBox::finished, this, [this, flow] {
    helperFailureAlert_ = nullptr;
    if (auto f = flow.lock()) f->helperFailureDismissed();
  });
  box->open();
}

// With a delegate the delegate ends the application; otherwise the Qt event loop is asked to quit.
void LoginController::terminateApplication() {
  if (appDelegate_ != nullptr) {
    appDelegate_->terminate();
  } else {
    QApplication::quit();
  }
}

void LoginController::ClearLock() { flow_->clearLock(); }

void LoginController::changeToDialer() { flow_->changeToDialer(); }

void LoginController::openDialer() {
  // The pointer is kept so dialerViewController() returns it; the login window closes before the
  // dialer loads its view.
  dialerViewController_ = new DialerController(appDelegate_, accountManager_);
  close();
  dialerViewController_->loadView();
}

void LoginController::orderAccountAction() {
  Workspace::openURLOrTell(QUrl(kOrderURL), "The order page", this,
                           appDelegate_ ? appDelegate_->seams().openURL : Workspace::Opener());
}
void LoginController::resetPasswordAction() {
  Workspace::openURLOrTell(QUrl(kResetURL), "The password reset page", this,
                           appDelegate_ ? appDelegate_->seams().openURL : Workspace::Opener());
}
void LoginController::selectPasswordField() { passwordInput_->setFocus(Qt::OtherFocusReason); }

bool LoginController::isRetina() {
  if (QGuiApplication::primaryScreen() == nullptr) return false;
  double largest = 1.0;
  for (QScreen* screen : QGuiApplication::screens()) {
    largest = std::max(largest, screen->devicePixelRatio());
  }
  return largest >= 2.0;
}

}  // namespace client::ui
