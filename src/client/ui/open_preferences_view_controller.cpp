/*
 * Keeps an ordered list of port numbers, as text, in the user defaults under kOpenPortsKey, and
 * lets the user edit, add, delete and reorder it in a one-column table. The constructor loads
 * portArray_ from the defaults, and reloadData rebuilds the table from that list. Each accepted
 * change goes into portArray_ first; store then writes the whole list back and the table is
 * rebuilt. PortTableView only carries drags: it asks the pane to encode the dragged rows, to check
 * a drop and to apply it. While a connection is under way, the observers set up in viewWillAppear
 * disable the table.
 */
#include "client/ui/open_preferences_view_controller.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

#include "client/core/account_manager.h"
#include "client/core/connection_state.h"
#include "client/ui/images.h"
#include "client/ui/localizable.h"
#include "platform/defaults/user_defaults.h"
#include "platform/system/notification_center.h"

namespace client::ui {

// Removes the element, then inserts it at `to` in the shortened list, or appends it when `to` is
// past that list's end. For example, [a,b,c] moved from 2 to 0 gives [c,a,b], and from 0 to 5
// gives [b,c,a]. An out-of-range `from`, a negative `to` or from == to leave the list unchanged.
void moveObjectFromIndex(QStringList& list, int from, int to) {
  if (from == to || from < 0 || from >= list.size() || to < 0) return;
  QString element = list.takeAt(from);
  if (to < list.size()) {
    list.insert(to, element);
  } else {
    list.append(element);
  }
}

// Reads a leading integer leniently: it skips leading whitespace, takes one optional sign, then
// reads digits up to the first non-digit. For example, "  -12ab" gives -12, and text with no
// digits gives 0.
long long integerValueOfText(const QString& text) {
  int i = 0;
  while (i < text.size() && text[i].isSpace()) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Clamping at 2^40 keeps the running value from overflowing on long digit strings; a clamped
    // value still lies far outside the accepted port range.
    value = std::min<long long>(value * 10 + (text[i].unicode() - '0'), 1LL << 40);
    ++i;
  }
  return negative ? -value : value;
}

PortTableView::PortTableView(OpenPreferencesViewController* pane, QWidget* parent)
    : QTableWidget(parent), pane_(pane) {
  // Drags start and end in this same table; the pane does the move on its portArray_, not the
  // view.
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  setDefaultDropAction(Qt::MoveAction);
}

void PortTableView::startDrag(Qt::DropActions) {
  QList<int> rows;
  // The table allows a single selection, so this list holds at most one row.
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows << index.row();
  if (rows.isEmpty()) return;
  auto* drag = new QDrag(this);
  drag->setMimeData(pane_->writeRowsWithIndexes(rows));
  drag->exec(Qt::MoveAction);
}

void PortTableView::dragEnterEvent(QDragEnterEvent* event) {
  // Row 0 is passed only so validateDrop can check the source; the row it writes back is not used
  // here.
  int row = 0;
  if (event->mimeData()->hasFormat(kPortDragType) &&
      pane_->validateDrop(event->source(), 0, false, &row) != Qt::IgnoreAction) {
    event->setDropAction(Qt::MoveAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void PortTableView::dragMoveEvent(QDragMoveEvent* event) {
  int row = 0;
  QModelIndex index = indexAt(event->position().toPoint());
  // Over empty space below the last row, the proposed row is rowCount(), so the drop appends.
  int proposed = index.isValid() ? index.row() : rowCount();
  if (pane_->validateDrop(event->source(), proposed, index.isValid(), &row) == Qt::IgnoreAction) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::MoveAction);
  event->accept();
}

void PortTableView::dropEvent(QDropEvent* event) {
  int row = 0;
  QModelIndex index = indexAt(event->position().toPoint());
  int proposed = index.isValid() ? index.row() : rowCount();
  if (pane_->validateDrop(event->source(), proposed, index.isValid(), &row) == Qt::IgnoreAction ||
      !pane_->acceptDrop(event->mimeData(), row)) {
    event->ignore();
    return;
  }
  // The pane moved the row itself; tell the view not to remove anything.
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

OpenPreferencesViewController::OpenPreferencesViewController(QWidget* parent) : QWidget(parent) {
  setObjectName("OpenPreferences");
  tableView_ = new PortTableView(this, this);
  tableView_->setObjectName("tableView");
  tableView_->setColumnCount(1);
  tableView_->setHorizontalHeaderLabels({"Port"});
  tableView_->horizontalHeader()->setStretchLastSection(true);
  tableView_->verticalHeader()->hide();
  tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
  tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
  addButton_ = new QPushButton("+", this);
  addButton_->setObjectName("addButton");
  deleteButton_ = new QPushButton("-", this);
  deleteButton_->setObjectName("deleteButton");
  connect(addButton_, &QPushButton::clicked, this, &OpenPreferencesViewController::addNewRow);
  connect(deleteButton_, &QPushButton::clicked, this,
          &OpenPreferencesViewController::deleteSelectedRow);
  connect(tableView_, &QTableWidget::itemChanged, this, &OpenPreferencesViewController::itemEdited);

  auto* hint = new QLabel("Ports are tried from the top. Drag a row to change the order.", this);
  hint->setWordWrap(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(addButton_);
  buttons->addWidget(deleteButton_);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(hint);
  layout->addWidget(tableView_, 1);
  layout->addLayout(buttons);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  resize(360, 300);

  // loadView
  platform::Value stored =
      platform::UserDefaults::standardUserDefaults()->arrayForKey(kOpenPortsKey);
  for (const platform::Value& port : stored.elements()) {
    if (port.isString()) {
      portArray_ << QString::fromStdString(port.asString());
    } else if (port.isNumber()) {
      portArray_ << QString::number(port.asInt64());
    }
  }
  reloadData();
}

OpenPreferencesViewController::~OpenPreferencesViewController() {
  // Drops the registrations made in viewWillAppear, so no callback reaches a destroyed pane.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

QIcon OpenPreferencesViewController::toolbarItemImage() const { return iconNamed("NSNetwork"); }
QString OpenPreferencesViewController::toolbarItemLabel() const { return localized("OpenVPN"); }

void OpenPreferencesViewController::viewWillAppear() {
  auto& center = platform::NotificationCenter::defaultCenter();
  // Removing first keeps repeated appearances from registering the same callbacks twice.
  center.removeObserver(this);
  // An upcoming connection locks the list before the request starts; observeConnectionActivity
  // then locks or frees it from the dialer's controls row.
  center.addObserver(
      this, [this](const platform::Notification&) { connectEvent(); }, kVPNWillConnectNotification,
      nullptr);
  observeConnectionActivity(
      this, [this] { connectEvent(); }, [this] { disconnectEvent(); });
}

void OpenPreferencesViewController::viewDidDisappear() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

void OpenPreferencesViewController::connectEvent() { tableView_->setEnabled(false); }
void OpenPreferencesViewController::disconnectEvent() { tableView_->setEnabled(true); }

void OpenPreferencesViewController::reloadData() {
  // reloading_ makes itemEdited ignore item changes made while the table is rebuilt from
  // portArray_.
  reloading_ = true;
  tableView_->setRowCount(numberOfRows());
  for (int row = 0; row < numberOfRows(); ++row) {
    auto* item = new QTableWidgetItem(portArray_[row]);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable |
                   Qt::ItemIsDragEnabled);
    tableView_->setItem(row, 0, item);
  }
  reloading_ = false;
}

void OpenPreferencesViewController::store() {
  platform::Value list = platform::Value::mutableArray();
  // Every port is written back as a string, including ports that were stored as numbers, and the
  // stored array is replaced whole.
  for (const QString& port : portArray_) list.append(platform::Value(port.toStdString()));
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->setObject(list, kOpenPortsKey);
  defaults->synchronize();
}

bool OpenPreferencesViewController::setObjectValue(const QString& value, int row) {
  if (row < 0 || row >= numberOfRows()) return false;
  long long port = integerValueOfText(value);
  // Accepted ports are 21 through 65500. For example, "8080x" becomes 8080 and is stored as
  // "8080", and "0443" is stored as "443". "20" and "abc" (which reads as 0) are refused, leaving
  // the entry and the defaults as they were.
  if (port <= 20 || port > 65500) return false;
  portArray_[row] = QString::asprintf("%d", static_cast<int>(port));
  store();
  return true;
}

void OpenPreferencesViewController::itemEdited(QTableWidgetItem* item) {
  if (reloading_ || item == nullptr) return;
  const int row = item->row();
  // The result is not checked, because the write-back below shows either the new value or the old
  // one.
  setObjectValue(item->text(), row);
  // Show what the list holds: the accepted form, or the old text.
  reloading_ = true;
  if (row >= 0 && row < numberOfRows()) item->setText(portArray_[row]);
  reloading_ = false;
}

void OpenPreferencesViewController::addNewRow() {
  // The new port goes to the top, where it is tried first, and opens for editing. It reaches the
  // defaults only with the next store, such as an accepted edit.
  portArray_.append("500");
  moveObjectFromIndex(portArray_, static_cast<int>(portArray_.size()) - 1, 0);
  reloadData();
  tableView_->setCurrentCell(0, 0);
  tableView_->editItem(tableView_->item(0, 0));
}

void OpenPreferencesViewController::deleteSelectedRow() {
  auto rows = tableView_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  // With single selection, the first selected row is the only one.
  int row = rows.first().row();
  if (row < 0 || row >= numberOfRows()) return;
  portArray_.removeAt(row);
  store();
  reloadData();
}

QMimeData* OpenPreferencesViewController::writeRowsWithIndexes(const QList<int>& rows) const {
  // Rows are sorted ascending and joined with commas; for example, rows {3, 1} become "1,3".
  QList<int> sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  QStringList parts;
  for (int row : sorted) parts << QString::number(row);
  auto* mime = new QMimeData;
  mime->setData(kPortDragType, parts.join(',').toUtf8());
  return mime;
}

Qt::DropAction OpenPreferencesViewController::validateDrop(const QObject* source, int proposedRow,
                                                           bool onRow, int* dropRow) const {
  (void)onRow;  // a drop onto a row becomes a drop above it
  // Only rows dragged from this pane's own table are accepted; drags from other widgets or
  // applications are ignored.
  if (source != tableView_) return Qt::IgnoreAction;
  if (dropRow != nullptr) *dropRow = proposedRow;
  return Qt::MoveAction;
}

bool OpenPreferencesViewController::acceptDrop(const QMimeData* mime, int row) {
  if (mime == nullptr || !mime->hasFormat(kPortDragType)) return false;
  QStringList parts = QString::fromUtf8(mime->data(kPortDragType)).split(',', Qt::SkipEmptyParts);
  if (parts.isEmpty()) return false;
  bool ok = false;
  // Only the first listed row is moved, which matches the table's single-row selection.
  int first = parts.first().toInt(&ok);
  if (!ok || first < 0 || first >= numberOfRows()) return false;
  // The order is move, save, then rebuild, so the table, the list and the defaults agree whenever
  // this returns true.
  moveObjectFromIndex(portArray_, first, row);
  store();
  reloadData();
  return true;
}

}  // namespace client::ui
