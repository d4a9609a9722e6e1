/*
 * Builds a preferences window from a list of panes. Each pane gets a checkable action in an
 * exclusive toolbar group, null entries become expanding spacers, and one pane's view at a time is
 * the central widget. setSelectedViewController is the single path for changing panes: it asks the
 * old pane to commit, parks its view hidden under the window, sizes the window to the new pane and
 * posts kPanedPreferencesDidChangeViewNotification. The window stores the selected identifier, its
 * top-left point and each pane's view size in the user defaults as "{x, y}" and "{{x, y}, {w, h}}"
 * text, and reads them back by pulling the numbers out of that text. changingPane_ keeps the
 * resizes forced during a pane change from being saved as user sizes.
 */
#include "client/ui/paned_preferences_window_controller.h"

#include <QApplication>
#include <QCloseEvent>
#include <QRegularExpression>
#include <QSizePolicy>
#include <algorithm>

#include "client/ui/window_placement.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/format.h"
#include "platform/system/notification_center.h"

namespace client::ui {

namespace {
std::shared_ptr<platform::UserDefaults> defaults() {
  return platform::UserDefaults::standardUserDefaults();
}

std::string paneFrameKey(const QString& identifier) {
  // Builds the key for a pane's saved size from kPanedPreferencesPaneFrameFormat and the
  // identifier, so each pane has its own entry.
  return platform::format(kPanedPreferencesPaneFrameFormat, identifier.toStdString());
}

QString storedString(const std::string& key) {
  auto value = defaults()->stringForKey(key);
  return value ? QString::fromStdString(*value) : QString();
}

// A pane's size as it would first show: its own size once it was given
// one, else what its layout asks for.
QSize naturalSize(QWidget* view) {
  // WA_Resized is set once a size has been set on the widget explicitly, such as a resize in a
  // pane's constructor.
  if (view->testAttribute(Qt::WA_Resized)) return view->size();
  return view->sizeHint().expandedTo(view->minimumSizeHint());
}

std::vector<int> numbersIn(const QString& text) {
  std::vector<int> numbers;
  // Matches each signed decimal number in order and truncates it toward zero, so "{{10, -5},
  // {300.7, 200}}" gives 10, -5, 300, 200. The text between the numbers is not checked.
  static const QRegularExpression number(R"(-?\d+(\.\d+)?)");
  auto it = number.globalMatch(text);
  while (it.hasNext()) numbers.push_back(static_cast<int>(it.next().captured(0).toDouble()));
  return numbers;
}
}  // namespace

QString stringFromPoint(const QPoint& point) {
  return QString("{%1, %2}").arg(point.x()).arg(point.y());
}

QString stringFromRect(const QRect& rect) {
  return QString("{{%1, %2}, {%3, %4}}")
      .arg(rect.x())
      .arg(rect.y())
      .arg(rect.width())
      .arg(rect.height());
}

std::optional<QPoint> pointFromString(const QString& text) {
  auto n = numbersIn(text);
  // Exactly two numbers are needed; any other count gives nullopt.
  if (n.size() != 2) return std::nullopt;
  return QPoint(n[0], n[1]);
}

std::optional<QRect> rectFromString(const QString& text) {
  auto n = numbersIn(text);
  // Needs exactly four numbers and a non-negative width and height.
  if (n.size() != 4 || n[2] < 0 || n[3] < 0) return std::nullopt;
  return QRect(n[0], n[1], n[2], n[3]);
}

PanedPreferencesWindowController::PanedPreferencesWindowController(
    std::vector<PreferencePane*> viewControllers, const QString& title, QWidget* parent)
    : QMainWindow(parent), viewControllers_(std::move(viewControllers)), title_(title) {
  setObjectName("PanedPreferencesWindow");
  toolbar_ = new QToolBar(this);
  toolbar_->setObjectName("toolbar");
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  // Disabling the toggle action keeps the toolbar from being hidden through a context menu.
  toolbar_->toggleViewAction()->setEnabled(false);
  addToolBar(Qt::TopToolBarArea, toolbar_);
  group_ = new QActionGroup(this);
  // The group is exclusive, so checking one action unchecks the others and the toolbar shows a
  // single selected pane.
  group_->setExclusive(true);
  for (PreferencePane* pane : viewControllers_) {
    if (pane == nullptr) {
      auto* spacer = new QWidget(toolbar_);
      spacer->setObjectName(kFlexibleSpaceItemIdentifier);
      spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
      toolbar_->addWidget(spacer);
      continue;
    }
    // Each view becomes the window's child and stays hidden until selected, so the window owns and
    // destroys every pane view.
    pane->view()->setParent(this);
    pane->view()->hide();
    auto* item = new QAction(pane->toolbarItemImage(), pane->toolbarItemLabel(), group_);
    item->setObjectName(pane->identifier());
    // The identifier in the action's data is how a click is mapped back to its pane.
    item->setData(pane->identifier());
    item->setCheckable(true);
    toolbar_->addAction(item);
  }
  // Every pane shows at the largest one's size: a window that changed size
  // on every pane would grow away from where it was placed.
  for (PreferencePane* pane : viewControllers_) {
    if (pane != nullptr) commonPaneSize_ = commonPaneSize_.expandedTo(naturalSize(pane->view()));
  }
  connect(group_, &QActionGroup::triggered, this,
          &PanedPreferencesWindowController::toolbarItemDidClick);
  windowDidLoad();
}

// The panes' views are children of this window and go with it.
PanedPreferencesWindowController::~PanedPreferencesWindowController() = default;

void PanedPreferencesWindowController::windowDidLoad() {
  if (!title_.isEmpty()) setWindowTitle(title_);
  if (firstViewController() != nullptr) {
    PreferencePane* pane =
        viewControllerForIdentifier(storedString(kPanedPreferencesSelectedIdentifierKey));
    setSelectedViewController(pane != nullptr ? pane : firstViewController());
  }
  // Where it stood, kept whole on a screen: the screens (or their scale) may
  // have changed since.
  if (auto point = pointFromString(storedString(kPanedPreferencesFrameTopLeftKey)))
    placeWithinScreen(this, *point);
}

PreferencePane* PanedPreferencesWindowController::viewControllerForIdentifier(
    const QString& identifier) const {
  for (PreferencePane* pane : viewControllers_) {
    if (pane != nullptr && pane->identifier() == identifier) return pane;
  }
  return nullptr;
}

PreferencePane* PanedPreferencesWindowController::firstViewController() const {
  for (PreferencePane* pane : viewControllers_) {
    if (pane != nullptr) return pane;
  }
  return nullptr;
}

QStringList PanedPreferencesWindowController::toolbarItemIdentifiers() const {
  QStringList identifiers;
  for (PreferencePane* pane : viewControllers_) {
    identifiers << (pane != nullptr ? pane->identifier() : QString(kFlexibleSpaceItemIdentifier));
  }
  return identifiers;
}

int PanedPreferencesWindowController::indexOfSelectedController() const {
  if (selected_ == nullptr) return -1;
  // toolbarItemIdentifiers has one entry per element of viewControllers_, nulls included, so this
  // index is also valid in viewControllers_ for selectControllerAtIndex. With duplicate
  // identifiers, the first match wins.
  return static_cast<int>(toolbarItemIdentifiers().indexOf(selected_->identifier()));
}

QAction* PanedPreferencesWindowController::toolbarItem(const QString& identifier) const {
  for (QAction* item : group_->actions()) {
    if (item->data().toString() == identifier) return item;
  }
  return nullptr;
}

void PanedPreferencesWindowController::toolbarItemDidClick(QAction* item) {
  if (item == nullptr) return;
  // Clicking the item already selected reaches setSelectedViewController with the same pane and
  // changes nothing.
  PreferencePane* pane = viewControllerForIdentifier(item->data().toString());
  if (pane != nullptr) setSelectedViewController(pane);
}

void PanedPreferencesWindowController::selectToolbarItemOf(PreferencePane* pane) {
  for (QAction* item : group_->actions()) {
    // This also runs after a refused change: the exclusive group has already checked the clicked
    // item, and this puts the check back on the pane still shown.
    item->setChecked(pane != nullptr && item->data().toString() == pane->identifier());
  }
}

int PanedPreferencesWindowController::chromeHeight() const {
  // Before the window is first shown, the toolbar is not visible either, so its hinted height
  // still counts. Only a toolbar hidden in a visible window counts as 0.
  return toolbar_->isVisible() || !isVisible() ? toolbar_->sizeHint().height() : 0;
}

void PanedPreferencesWindowController::setSelectedViewController(PreferencePane* pane) {
  if (pane == selected_) return;
  if (selected_ != nullptr) {
    // A refusal leaves selected_, the central widget and the saved identifier untouched.
    if (!selected_->commitEditing()) {
      selectToolbarItemOf(selected_);
      return;
    }
    changingPane_ = true;
    // The window keeps owning the panes' views while they are not shown.
    QWidget* old = takeCentralWidget();
    if (old != nullptr) {
      old->setParent(this);
      old->hide();
    }
    // A placeholder central widget keeps the window from showing a hidden view while selected_ is
    // null; the next block deletes the placeholder.
    auto* empty = new QWidget;
    empty->setObjectName("emptyView");
    setCentralWidget(empty);
    selected_->viewDidDisappear();
    selected_ = nullptr;
    changingPane_ = false;
  }
  // Passing nullptr therefore only leaves the current pane and shows the placeholder, which is
  // also what selectControllerAtIndex does for a spacer entry.
  if (pane == nullptr) return;

  changingPane_ = true;
  if (title_.isEmpty()) setWindowTitle(pane->toolbarItemLabel());
  selectToolbarItemOf(pane);
  defaults()->setObject(platform::Value(pane->identifier().toStdString()),
                        kPanedPreferencesSelectedIdentifierKey);

  QWidget* view = pane->view();
  const QString identifier = pane->identifier();
  // For example, a natural size of 360x300 with a commonPaneSize_ of 500x400 gives bounds of
  // 500x400. The first time this identifier is shown, that size also becomes its fixed minimum.
  const QSize current = naturalSize(view).expandedTo(commonPaneSize_);
  QRect bounds(QPoint(0, 0), current);
  QRect saved = rectFromString(storedString(paneFrameKey(identifier))).value_or(bounds);
  auto found = minimumViewRects_.find(identifier);
  if (found == minimumViewRects_.end()) {
    found = minimumViewRects_.emplace(identifier, bounds).first;
  }
  const QRect minimum = found->second;

  // An explicit answer from the pane wins; otherwise an expanding size policy in that direction
  // makes the pane resizable.
  bool resizableWidth = pane->hasResizableWidth().value_or(
      (view->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag) != 0);
  bool resizableHeight = pane->hasResizableHeight().value_or(
      (view->sizePolicy().verticalPolicy() & QSizePolicy::ExpandFlag) != 0);
  // A resizable direction takes the saved size but never less than the minimum, and a fixed
  // direction takes the minimum. For example, a minimum of 500x400, a saved size of 600x350 and
  // only height resizable give 500x400.
  QSize size(resizableWidth ? std::max(minimum.width(), saved.width()) : minimum.width(),
             resizableHeight ? std::max(minimum.height(), saved.height()) : minimum.height());

  // Remove the old content (the empty view) and show the pane.
  if (QWidget* old = takeCentralWidget()) {
    if (old->objectName() == "emptyView") {
      old->deleteLater();
    } else {
      old->setParent(this);
      old->hide();
    }
  }
  view->setMinimumSize(minimum.size());
  view->setMaximumSize(resizableWidth ? QWIDGETSIZE_MAX : size.width(),
                       resizableHeight ? QWIDGETSIZE_MAX : size.height());
  view->resize(size);
  // selected_ is set before viewWillAppear, so the pane's hook runs with the window already
  // pointing at it.
  selected_ = pane;
  pane->viewWillAppear();
  setCentralWidget(view);
  view->show();
  // The window keeps its top-left corner; only its size follows the pane.
  const int chrome = chromeHeight();
  setMinimumSize(minimum.width(), minimum.height() + chrome);
  setMaximumSize(resizableWidth ? QWIDGETSIZE_MAX : size.width(),
                 resizableHeight ? QWIDGETSIZE_MAX : size.height() + chrome);
  resize(size.width(), size.height() + chrome);
  changingPane_ = false;

  // Focus moves only when it is not already on a widget inside this window; otherwise the user's
  // focus is kept.
  if (QApplication::focusWidget() == nullptr || QApplication::focusWidget() == this ||
      !isAncestorOf(QApplication::focusWidget())) {
    if (QWidget* key = pane->initialKeyView()) {
      key->setFocus(Qt::OtherFocusReason);
    } else {
      view->setFocus(Qt::OtherFocusReason);
      // Without an initial key view, the first widget after the view in the tab chain receives
      // focus.
      if (QWidget* next = view->nextInFocusChain()) next->setFocus(Qt::TabFocusReason);
    }
  }
  platform::NotificationCenter::defaultCenter().post(kPanedPreferencesDidChangeViewNotification,
                                                     platform::Notification::identity(this));
}

void PanedPreferencesWindowController::selectControllerAtIndex(std::size_t index) {
  // Out-of-range indexes are ignored.
  if (index >= viewControllers_.size()) return;
  setSelectedViewController(viewControllers_[index]);
}

void PanedPreferencesWindowController::goNextTab() {
  const int count = static_cast<int>(viewControllers_.size());
  int index = indexOfSelectedController();
  if (count == 0 || index < 0) return;
  // Wraps past the end and skips null spacer entries. For example, with [A, null, B] and A
  // selected, index 1 is skipped and B is chosen. At most count steps are taken, so a list with
  // one pane comes back to that pane.
  for (int step = 0; step < count; ++step) {
    index = (index + 1) % count;
    if (viewControllers_[index] != nullptr) break;
  }
  selectControllerAtIndex(static_cast<std::size_t>(index));
}

void PanedPreferencesWindowController::goPreviousTab() {
  const int count = static_cast<int>(viewControllers_.size());
  int index = indexOfSelectedController();
  if (count == 0 || index < 0) return;
  for (int step = 0; step < count; ++step) {
    // Adding count before the modulo keeps the index non-negative when stepping back from 0.
    index = (index + count - 1) % count;
    if (viewControllers_[index] != nullptr) break;
  }
  selectControllerAtIndex(static_cast<std::size_t>(index));
}

void PanedPreferencesWindowController::closeEvent(QCloseEvent* event) {
  if (selected_ != nullptr && !selected_->commitEditing()) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

void PanedPreferencesWindowController::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  // Positions taken while the window is hidden, such as its placement before the first show, are
  // not saved.
  if (!isVisible()) return;
  defaults()->setObject(platform::Value(stringFromPoint(pos()).toStdString()),
                        kPanedPreferencesFrameTopLeftKey);
}

void PanedPreferencesWindowController::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // Sizes forced during a pane change, or before the window is shown, are not saved. The view's
  // size, not the window's, is stored under the shown pane's key, where setSelectedViewController
  // reads it back.
  if (selected_ == nullptr || changingPane_ || !isVisible()) return;
  QRect bounds(QPoint(0, 0), selected_->view()->size());
  defaults()->setObject(platform::Value(stringFromRect(bounds).toStdString()),
                        paneFrameKey(selected_->identifier()));
}

}  // namespace client::ui
