/*
 * Shows the Advanced preference pane, which chooses the current account's connection type. It
 * makes one radio for each run of consecutive ipc::kConnectionTypes rows that share a radio title,
 * plus a single pop-up that lists the rows of the run that has several; each radio's id is its
 * first row's type. prepareViewWithAccount labels every radio, greys out types this machine cannot
 * make or that the account's plan excludes, and moves a chosen type that cannot be made to one
 * that can. updateRadioEnabling then enables the controls from stateAllowsChanges_ and
 * unavailable_. While shown, the pane follows connect, disconnect and server-switch notifications,
 * and choosing a type the account cannot use asks first whether to switch servers.
 */
#include "client/ui/advanced_preferences_view_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <string_view>

#include "client/core/account_manager.h"
#include "client/core/connection_state.h"
#include "client/core/xpc_wrapper.h"
#include "client/ui/images.h"
#include "client/ui/localizable.h"
#include "client/ui/srgb_color.h"
#include "platform/dispatch/dispatch.h"
#include "platform/sysconfig/nm_plugin.h"
#include "platform/system/notification_center.h"

namespace client::ui {

namespace {

void setLabel(QLabel* label, const char* key) { label->setText(localized(key)); }

// A failed stat, such as for a missing path, counts as no character device.
bool isCharacterDevice(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}
// access with X_OK checks whether this process may execute the file, so an empty or missing path
// gives false.
bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Maps a helper program to the executable path of the client's installation through XPCWrapper.
// kNone gives an empty string.
std::string programPath(ipc::HelperProgram program) {
  switch (program) {
    case ipc::HelperProgram::kSSTPClient:
      return XPCWrapper::sstpLocation();
    case ipc::HelperProgram::kOpenVPN:
      return XPCWrapper::openVPNPath();
    case ipc::HelperProgram::kNone:
      break;
  }
  return std::string();
}

// Rows of the PPTP family need the account's PPTP servers; rows of every other family are judged
// by its open servers.
bool familyHasServers(const BaseAccount& account, ipc::AccountFamily family) {
  return family == ipc::AccountFamily::kPPTP ? account.hasPPTPServers() : account.hasOpenServers();
}

// The pane has one transport pop-up: at most one radio may have several rows.
constexpr bool atMostOneSharedRadio() {
  // Counts the runs of two or more consecutive rows that share a radio title. A run starts at i
  // when row i matches row i-1 and row i-2 is absent or differs; for radios A,B,B,B,C only i=2
  // starts a run, so the count is 1.
  int shared = 0;
  for (std::size_t i = 1; i < std::size(ipc::kConnectionTypes); ++i) {
    const bool same =
        std::string_view(ipc::kConnectionTypes[i - 1].radio) == ipc::kConnectionTypes[i].radio;
    const bool startsGroup =
        same && (i < 2 || std::string_view(ipc::kConnectionTypes[i - 2].radio) !=
                              ipc::kConnectionTypes[i].radio);
    if (startsGroup) ++shared;
  }
  return shared <= 1;
}
// The constructor places one pop-up, and updateRadioEnabling tracks one transportChosen flag, so
// the table is checked against that at compile time.
static_assert(atMostOneSharedRadio(), "the Advanced pane has one transport pop-up");

}  // namespace

// True only for a known type whose row names a plugin that nmPluginInstalled reports as present; a
// type without a plugin gives false.
bool systemOffers(int connectionType) {
  const ipc::ConnectionTypeInfo* info = ipc::connectionTypeInfo(connectionType);
  return info != nullptr && info->plugin != nullptr &&
         platform::sysconfig::nmPluginInstalled(*info->plugin);
}
bool systemOffersPPTP() { return systemOffers(kConnectionTypePPTP); }
bool systemOffersL2TP() { return systemOffers(kConnectionTypeL2TP); }
bool systemOffersIPSec() { return systemOffers(kConnectionTypeIPSec); }

// A type must have an operation. After that, each requirement its row names must be met: a
// character device at the given path, an installed plugin, and an executable program.
bool systemCanMake(int connectionType) {
  const ipc::ConnectionTypeInfo* info = ipc::connectionTypeInfo(connectionType);
  if (info == nullptr || info->operation == nullptr) return false;
  if (info->device != nullptr && !isCharacterDevice(info->device->path)) return false;
  if (info->plugin != nullptr && !platform::sysconfig::nmPluginInstalled(*info->plugin))
    return false;
  // kNone needs no program. For any other program, an empty path from programPath fails the access
  // check.
  return info->program == ipc::HelperProgram::kNone || isExecutable(programPath(info->program));
}

// When given, offersPPTP overrides offers() for PPTP only, offersType replaces the system probe
// for every type, and canMake replaces systemCanMake; without them the machine itself is probed.
AdvancedPreferencesViewController::AdvancedPreferencesViewController(
    std::shared_ptr<VRAccountManager> accountManager, QWidget* parent,
    std::optional<bool> offersPPTP, std::function<bool(int)> offersType,
    std::function<bool(int)> canMake)
    : QWidget(parent),
      accountManager_(std::move(accountManager)),
      offersPPTP_(offersPPTP),
      offersType_(std::move(offersType)),
      canMake_(canMake ? std::move(canMake) : std::function<bool(int)>(systemCanMake)) {
  setObjectName("AdvancedPreferences");
  radios_ = new QButtonGroup(this);
  radios_->setExclusive(true);
  automaticRadio_ = new QRadioButton("Automatic", this);
  automaticRadio_->setObjectName("automaticRadio");
  // One radio per run of rows with the same radio title, tagged with the
  // first row's type; then their labels.
  for (const ipc::ConnectionTypeInfo& row : ipc::kConnectionTypes) {
    // A row whose radio title matches the previous run extends that run. radioOfType then treats
    // the run as every type from its first row's type to its last row's.
    if (!radioList_.empty() && std::string_view(radioList_.back().first->radio) == row.radio) {
      radioList_.back().last = &row;
      continue;
    }
    auto* radio = new QRadioButton(QString::fromUtf8(row.radio), this);
    radio->setObjectName(QString::fromUtf8(row.radio).toLower() + "Radio");
    // The button's id in radios_ is the first row's type. changeProtocol reads it back and, for
    // the multi-row radio, replaces it with the pop-up's choice.
    radios_->addButton(radio, row.type);
    // Radio keeps pointers into the static table. first == last marks a single-row radio
    // everywhere in this class.
    radioList_.push_back({&row, &row, radio, nullptr});
  }
  for (Radio& radio : radioList_) {
    auto* label = new QLabel(this);
    label->setObjectName(QString::fromUtf8(radio.first->radio).toLower() + "Label");
    label->setWordWrap(true);
    label->setMinimumWidth(300);
    radio.label = label;
  }
  openVPNProtocolPopUpButton_ = new QComboBox(this);
  openVPNProtocolPopUpButton_->setObjectName("openVPNProtocolPopUpButton");
  for (const Radio& radio : radioList_) {
    if (radio.first == radio.last) continue;
    for (const ipc::ConnectionTypeInfo* row = radio.first; row <= radio.last; ++row) {
      // The item data is the row's type, which findData later uses to select the matching entry.
      openVPNProtocolPopUpButton_->addItem(QString::fromUtf8(row->name), int(row->type));
    }
  }
  // updateRadioEnabling later enables the pop-up only while its radio is checked and enabled.
  openVPNProtocolPopUpButton_->setEnabled(false);
  scrambleCheckbox_ = new QCheckBox("Scramble", this);
  scrambleCheckbox_->setObjectName("scrambleCheckbox");
  switchingIndicator_ = new QProgressBar(this);
  switchingIndicator_->setObjectName("switchingIndicator");
  // A range of 0 to 0 turns the progress bar into a busy indicator with no fixed progress.
  switchingIndicator_->setRange(0, 0);
  switchingIndicator_->setMaximumWidth(80);
  switchingIndicator_->hide();
  switchingLabel_ = new QLabel("Switching server...", this);
  switchingLabel_->setObjectName("switchingLabel");
  switchingLabel_->hide();

  auto* grid = new QGridLayout;
  int row = 0;
  grid->addWidget(automaticRadio_, row++, 0);
  // automaticRadio_ takes a grid row but stays hidden and is never added to radios_, so it takes
  // no part in the exclusive group.
  automaticRadio_->hide();
  for (const Radio& radio : radioList_) {
    grid->addWidget(radio.button, row, 0);
    grid->addWidget(radio.label, row, 1);
    // Only the row of the multi-row radio gets the pop-up beside it.
    if (radio.first != radio.last) grid->addWidget(openVPNProtocolPopUpButton_, row, 2);
    ++row;
  }
  scrambleCheckbox_->hide();
  auto* status = new QHBoxLayout;
  status->addWidget(switchingIndicator_);
  status->addWidget(switchingLabel_);
  status->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(status);
  layout->addStretch(1);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  resize(560, 280);

  // A radio click goes through changeProtocol, which may ask the user first; a pop-up choice is
  // stored directly.
  connect(radios_, &QButtonGroup::buttonClicked, this,
          [this](QAbstractButton* button) { changeProtocol(button); });
  connect(openVPNProtocolPopUpButton_, QOverload<int>::of(&QComboBox::activated), this,
          [this](int) { changeOpenVPNProtocol(); });
}

AdvancedPreferencesViewController::~AdvancedPreferencesViewController() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

QIcon AdvancedPreferencesViewController::toolbarItemImage() const {
  return iconNamed("NSAdvanced");
}
QString AdvancedPreferencesViewController::toolbarItemLabel() const {
  return localized("Advanced");
}

const AdvancedPreferencesViewController::Radio* AdvancedPreferencesViewController::radioOfType(
    int type) const {
  for (const Radio& radio : radioList_) {
    // A type outside every run gives nullptr, and radioForTag and labelForTag pass that on as a
    // null widget.
    if (type >= radio.first->type && type <= radio.last->type) return &radio;
  }
  return nullptr;
}

QRadioButton* AdvancedPreferencesViewController::radioForTag(int tag) const {
  const Radio* radio = radioOfType(tag);
  return radio ? radio->button : nullptr;
}

QLabel* AdvancedPreferencesViewController::labelForTag(int tag) const {
  const Radio* radio = radioOfType(tag);
  return radio ? radio->label : nullptr;
}

bool AdvancedPreferencesViewController::offers(int type) const {
  // The PPTP override comes first, then the injected predicate, then the system probe.
  if (type == kConnectionTypePPTP && offersPPTP_) return *offersPPTP_;
  return offersType_ ? offersType_(type) : systemOffers(type);
}

// The view is refreshed from the current account before subscribing. Removing the old observers
// first keeps a repeated appearance from subscribing twice.
void AdvancedPreferencesViewController::viewWillAppear() {
  prepareViewWithAccount(accountManager_->currentAccount());
  auto& center = platform::NotificationCenter::defaultCenter();
  center.removeObserver(this);
  center.addObserver(
      this, [this](const platform::Notification&) { connectEvent(); }, kVPNWillConnectNotification,
      nullptr);
  observeConnectionActivity(
      this, [this] { connectEvent(); }, [this] { disconnectEvent(); });
  center.addObserver(
      this, [this](const platform::Notification&) { serverWillSwitch(); },
      kSwitchWillStartNotification, nullptr);
  center.addObserver(
      this, [this](const platform::Notification&) { serverDidSwitch(); },
      kSwitchDidStopNotification, nullptr);
  center.addObserver(
      this, [this](const platform::Notification&) { serversDidChange(); },
      kServersDidChangeNotification, nullptr);
}

void AdvancedPreferencesViewController::viewDidDisappear() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

void AdvancedPreferencesViewController::prepareViewWithAccount(const BaseAccount::Ptr& account) {
  // Every preparation starts afresh: what the last one greyed may be there now.
  for (const Radio& radio : radioList_) {
    radio.label->setStyleSheet(QString());
    radio.label->setEnabled(true);
  }
  // unavailable_ is rebuilt from scratch on every preparation.
  unavailable_.clear();
  if (!account) {
    // With no account, every radio is enabled or not by stateAllowsChanges_ alone, and each one
    // reads the no-active-account text.
    updateRadioEnabling();
    for (const Radio& radio : radioList_)
      setLabel(radio.label, "PreferencesProtocolNoActiveAccountDescription");
    return;
  }
  const int type = accountManager_->connectionType();
  // The stored type's radio is checked, and for the multi-row radio the pop-up shows that type; a
  // type that is in no run checks nothing.
  if (const Radio* radio = radioOfType(type)) {
    radio->button->setChecked(true);
    if (radio->first != radio->last) {
      openVPNProtocolPopUpButton_->setCurrentIndex(openVPNProtocolPopUpButton_->findData(type));
    }
  }
  const char* unsupported = "PreferencesProtocolUnsupportedDescription";
  for (const Radio& radio : radioList_) {
    // Each radio gets its first row's description when the account has servers of that row's
    // family, and the unsupported text otherwise.
    setLabel(radio.label, familyHasServers(*account, radio.first->family)
                              ? radio.first->descriptionKey
                              : unsupported);
  }
  // A type the account's plan cannot use.
  for (const ipc::ConnectionTypeInfo& row : ipc::kConnectionTypes) {
    // An excludedPlan of 0 excludes nothing. Otherwise the account's planId must be a number equal
    // to it. Because updateRadioEnabling disables a radio only by its first row's type, excluding
    // a later row of the multi-row run only relabels that radio.
    if (row.excludedPlan == 0 || !account->planId().isNumber() ||
        account->planId().asInt64() != row.excludedPlan)
      continue;
    unavailable_.insert(row.type);
    setLabel(radioOfType(row.type)->label, unsupported);
  }
  // A type whose plugin is missing cannot be made: it is greyed out with the
  // package that brings it. A type the helper makes itself (SSTP) likewise
  // when this machine cannot make it: no device, or no program.
  const QString grey = QString("color: %1;").arg(colorWithSRGB(0.64, 0.64, 0.64, 1).name());
  QSet<int> missing;
  for (const Radio& radio : radioList_) {
    const ipc::ConnectionTypeInfo& row = *radio.first;
    // Only the first row of each run is examined, and a row without a missingKey is never greyed
    // here.
    if (row.missingKey == nullptr) continue;
    const char* why = nullptr;
    if (row.plugin != nullptr) {
      if (!offers(row.type)) why = row.missingKey;
    } else if (!canMake_(row.type)) {
      const bool noDevice = row.device != nullptr && row.device->missingKey != nullptr &&
                            !isCharacterDevice(row.device->path);
      why = noDevice ? row.device->missingKey : row.missingKey;
    }
    if (why == nullptr) continue;
    setLabel(radio.label, why);
    radio.label->setStyleSheet(grey);
    radio.label->setEnabled(false);
    // Every type of the run becomes unavailable, not just the first row's.
    for (const ipc::ConnectionTypeInfo* r = radio.first; r <= radio.last; ++r) {
      unavailable_.insert(r->type);
      missing.insert(r->type);
    }
  }
  // A chosen type that cannot be made here gives way to the first type of
  // the account that this machine can make: the account's default first,
  // then by the rows' fallback ranks. When none can be made the choice
  // stays, greyed out with what it needs: another type that fails as well
  // helps nobody.
  int chosen = type;
  if (missing.contains(type)) {
    std::vector<const ipc::ConnectionTypeInfo*> ranked;
    for (const ipc::ConnectionTypeInfo& row : ipc::kConnectionTypes) {
      // Rows with a fallbackRank of 0 never act as fallbacks.
      if (row.fallbackRank != 0) ranked.push_back(&row);
    }
    std::sort(ranked.begin(), ranked.end(),
              [](const auto* a, const auto* b) { return a->fallbackRank < b->fallbackRank; });
    // The candidates are the account's default type, then the ranked rows in ascending rank. For
    // example, if the stored type is missing and the default is compatible, available and
    // makeable, the default wins; if not, the rank-1 row is tried next.
    std::vector<int> candidates = {account->defaultConnectionTypeForAccountType()};
    for (const ipc::ConnectionTypeInfo* row : ranked) candidates.push_back(row->type);
    for (int t : candidates) {
      if (t == type || !account->isCompatibleConnectionType(t) || unavailable_.contains(t) ||
          !canMake_(t))
        continue;
      chosen = t;
      break;
    }
  }
  if (chosen != type) {
    // The stored type is in a run here, because it is in `missing`, so radioForTag does not return
    // null.
    radioForTag(type)->setChecked(false);
    const Radio* radio = radioOfType(chosen);
    radio->button->setChecked(true);
    if (radio->first != radio->last) {
      openVPNProtocolPopUpButton_->setCurrentIndex(openVPNProtocolPopUpButton_->findData(chosen));
    }
    // The fallback is saved to the manager, so it replaces the stored choice and is not only
    // shown.
    accountManager_->setConnectionType(chosen);
  }
  updateRadioEnabling();
}

void AdvancedPreferencesViewController::setRadioEnabledStatus(bool enabled) {
  stateAllowsChanges_ = enabled;
  updateRadioEnabling();
}

void AdvancedPreferencesViewController::updateRadioEnabling() {
  bool transportChosen = false;
  for (const Radio& radio : radioList_) {
    radio.button->setEnabled(stateAllowsChanges_ && !unavailable_.contains(radio.first->type));
    if (radio.first != radio.last)
      transportChosen = radio.button->isChecked() && radio.button->isEnabled();
  }
  openVPNProtocolPopUpButton_->setEnabled(stateAllowsChanges_ && transportChosen);
}

void AdvancedPreferencesViewController::showSheet(const QString& message, const QString& info,
                                                  const QStringList& buttons,
                                                  std::function<void(int)> done) {
  // The sheet is window-modal and deletes itself on close. done gets the clicked button's position
  // in `buttons`, or -1 for a button that is not one of them.
  auto* box = new QMessageBox(window());
  box->setObjectName("advancedPreferencesAlert");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setText(message);
  box->setInformativeText(info);
  QList<QPushButton*> added;
  for (const QString& title : buttons) added << box->addButton(title, QMessageBox::ActionRole);
  connect(box, &QMessageBox::buttonClicked, this,
          [added, done = std::move(done)](QAbstractButton* clicked) {
            int index = static_cast<int>(added.indexOf(static_cast<QPushButton*>(clicked)));
            if (done) done(index);
          });
  box->open();
}

void AdvancedPreferencesViewController::changeProtocol(QAbstractButton* sender) {
  if (sender == nullptr) return;
  int type = radios_->id(sender);
  const Radio* radio = radioOfType(type);
  // For the multi-row radio the type comes from the pop-up's current entry, not from the radio's
  // id.
  if (radio == nullptr || radio->first == radio->last) {
    openVPNProtocolPopUpButton_->setEnabled(false);
  } else {
    openVPNProtocolPopUpButton_->setEnabled(stateAllowsChanges_);
    type = openVPNProtocolPopUpButton_->currentData().toInt();
  }
  auto account = accountManager_->currentAccount();
  // A type the account can use is stored at once, without a prompt.
  if (account && account->isCompatibleConnectionType(type)) {
    accountManager_->setConnectionType(type);
    return;
  }
  // Each step checks the QPointer because the pane may be destroyed before the sheet is answered
  // or the reply arrives. The async call shows the sheet after the click handler has returned.
  QPointer<AdvancedPreferencesViewController> self(this);
  platform::dispatch::Queue::main()->async([self, type] {
    if (!self) return;
    self->showSheet(
        localized("IncompatibleConnectionType"), localized("IncompatibleConnectionTypeInfo"),
        {"Yes", "No"}, [self, type](int answer) {
          if (!self) return;
          // Answer 0 is "Yes". Any other answer re-prepares the view, which puts the radios back
          // to the stored type.
          if (answer != 0) {
            self->prepareViewWithAccount(self->accountManager_->currentAccount());
            return;
          }
          self->accountManager_->selectNewServerForCurrentAccountWithConnectionType(
              type, [self](const platform::Value& reply) {
                // A reply that is not a dictionary, or that carries "error", counts as failure.
                // Only a failure is shown, and it is posted to the main queue whichever queue the
                // reply comes on.
                bool failed = !reply.isDictionary() || reply.contains("error");
                if (!failed) return;
                platform::dispatch::Queue::main()->async([self] {
                  if (!self) return;
                  self->showSheet(localized("ServerWindowSwitchFailedLabel"),
                                  localized("ServerWindowSwitchFailedText"), {"Ok"}, nullptr);
                });
              });
        });
  });
}

void AdvancedPreferencesViewController::changeOpenVPNProtocol() {
  // The pop-up is enabled only while its radio is checked and enabled, so its choice is stored
  // directly, with no compatibility prompt.
  accountManager_->setConnectionType(openVPNProtocolPopUpButton_->currentData().toInt());
}

// Connecting locks every radio through stateAllowsChanges_. Disconnecting unlocks them, but types
// in unavailable_ stay disabled.
void AdvancedPreferencesViewController::connectEvent() { setRadioEnabledStatus(false); }
void AdvancedPreferencesViewController::disconnectEvent() { setRadioEnabledStatus(true); }

// The switch's lock comes from the dialer's controls table; these only
// refresh the view and show the progress.
void AdvancedPreferencesViewController::serverWillSwitch() {
  // The view is prepared again so that the labels and the choice match the account as the switch
  // begins, and again when it ends.
  prepareViewWithAccount(accountManager_->currentAccount());
  switchingLabel_->show();
  switchingIndicator_->show();
}

void AdvancedPreferencesViewController::serverDidSwitch() {
  prepareViewWithAccount(accountManager_->currentAccount());
  switchingLabel_->hide();
  switchingIndicator_->hide();
}

void AdvancedPreferencesViewController::serversDidChange() {
  // A changed server list can change which families have servers, and so the labels and the
  // fallback choice.
  prepareViewWithAccount(accountManager_->currentAccount());
}

}  // namespace client::ui
