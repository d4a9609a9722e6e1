/*
 * Shows the Accounts preference pane: a read-only, single-row-selection table of the account
 * manager's accounts with their names and locations. Clicking a row makes that account the current
 * one. While the pane is shown, it moves the selection to the current account when that changes
 * and disables the table from a connect until a disconnect. viewWillAppear subscribes to these
 * notifications, and viewDidDisappear and the destructor unsubscribe. reloadAccounts rebuilds the
 * rows from the manager's list, so a row's index is the account's index in that list.
 */
#include "client/ui/account_preferences_view_controller.h"

#include <QHeaderView>
#include <QVBoxLayout>

#include "client/core/account_manager.h"
#include "client/core/connection_state.h"
#include "client/ui/images.h"
#include "client/ui/localizable.h"
#include "client/ui/text_fit.h"
#include "platform/system/notification_center.h"

namespace client::ui {

AccountPreferencesViewController::AccountPreferencesViewController(
    std::shared_ptr<VRAccountManager> accountManager, QWidget* parent)
    : QWidget(parent), accountManager_(std::move(accountManager)) {
  setObjectName("AccountPreferences");
  accountTableView_ = new QTableWidget(this);
  accountTableView_->setObjectName("accountTableView");
  accountTableView_->setColumnCount(2);
  accountTableView_->setHorizontalHeaderLabels({"Account", "Location"});
  accountTableView_->horizontalHeader()->setStretchLastSection(true);
  accountTableView_->verticalHeader()->hide();
  accountTableView_->setSelectionMode(QAbstractItemView::SingleSelection);
  accountTableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
  accountTableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  connect(accountTableView_, &QTableWidget::cellClicked, this,
          &AccountPreferencesViewController::rowClickAction);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(accountTableView_);
  resize(460, 260);
  reloadAccounts();
}

AccountPreferencesViewController::~AccountPreferencesViewController() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

QIcon AccountPreferencesViewController::toolbarItemImage() const {
  return iconNamed("NSUserAccounts");
}
QString AccountPreferencesViewController::toolbarItemLabel() const { return localized("Accounts"); }

void AccountPreferencesViewController::reloadAccounts() {
  // A null manager gives an empty table. Row i stands for accounts()[i], and both rowClickAction
  // and indexSetForCurrentAccount rely on that order.
  auto accounts = accountManager_ ? accountManager_->accounts() : std::vector<BaseAccount::Ptr>{};
  accountTableView_->setRowCount(static_cast<int>(accounts.size()));
  for (int row = 0; row < static_cast<int>(accounts.size()); ++row) {
    accountTableView_->setItem(
        row, 0, new QTableWidgetItem(QString::fromStdString(accounts[row]->accountString())));
    accountTableView_->setItem(
        row, 1, new QTableWidgetItem(QString::fromStdString(accounts[row]->countryString())));
  }
  fitColumnsToText(accountTableView_);
}

std::optional<int> AccountPreferencesViewController::indexSetForCurrentAccount() const {
  if (!accountManager_) return std::nullopt;
  // A null current account, or one that is not in the list, means no row is selected.
  auto current = accountManager_->currentAccount();
  if (!current) return std::nullopt;
  auto accounts = accountManager_->accounts();
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    // Accounts are matched by pointer identity, so the current account's row is found only when
    // the list holds that same object.
    if (accounts[i] == current) return static_cast<int>(i);
  }
  return std::nullopt;
}

void AccountPreferencesViewController::currentAccountDidChange() {
  // The rows are rebuilt only when the number of accounts differs from the table's row count;
  // otherwise the existing rows stay and only the selection is moved.
  if (accountTableView_->rowCount() != static_cast<int>(accountManager_->accounts().size())) {
    reloadAccounts();
  }
  accountTableView_->clearSelection();
  if (auto row = indexSetForCurrentAccount()) accountTableView_->selectRow(*row);
}

void AccountPreferencesViewController::viewWillAppear() {
  reloadAccounts();
  currentAccountDidChange();
  auto& center = platform::NotificationCenter::defaultCenter();
  // Removing the old observers first means a repeated viewWillAppear does not subscribe twice,
  // which would run each handler twice for every notification.
  center.removeObserver(this);
  center.addObserver(
      this, [this](const platform::Notification&) { currentAccountDidChange(); },
      kCurrentAccountDidChangeNotification, nullptr);
  // The table is also disabled on the will-connect notification, so it locks as soon as a connect
  // begins, not only once the connection activity reports it.
  center.addObserver(
      this, [this](const platform::Notification&) { connectEvent(); }, kVPNWillConnectNotification,
      nullptr);
  observeConnectionActivity(
      this, [this] { connectEvent(); }, [this] { disconnectEvent(); });
}

void AccountPreferencesViewController::viewDidDisappear() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

// Disabling the table is what blocks account changes, because rowClickAction returns early while
// the table is disabled.
void AccountPreferencesViewController::connectEvent() { accountTableView_->setEnabled(false); }
void AccountPreferencesViewController::disconnectEvent() { accountTableView_->setEnabled(true); }

void AccountPreferencesViewController::rowClickAction() {
  // A null manager or a disabled table ignores the click.
  if (!accountManager_ || !accountTableView_->isEnabled()) return;
  auto rows = accountTableView_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  auto accounts = accountManager_->accounts();
  int row = rows.first().row();
  // The row is checked against the manager's current list, which may have changed since the table
  // was filled.
  if (row < 0 || row >= static_cast<int>(accounts.size())) return;
  accountManager_->setCurrentAccount(accounts[row]);
}

}  // namespace client::ui
