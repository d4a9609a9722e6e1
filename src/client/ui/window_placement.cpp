#include "client/ui/window_placement.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <limits>

namespace client::ui {

namespace {

// How far `point` is from `area` (0 inside it), squared.
qint64 distanceSquared(const QPoint& point, const QRect& area) {
  const qint64 dx = point.x() < area.left()    ? area.left() - point.x()
                    : point.x() > area.right() ? point.x() - area.right()
                                               : 0;
  const qint64 dy = point.y() < area.top()      ? area.top() - point.y()
                    : point.y() > area.bottom() ? point.y() - area.bottom()
                                                : 0;
  return dx * dx + dy * dy;
}

// The frame's margins (guarantee 3): its own once the window manager framed
// it, else those of a window it did frame.
QMargins frameMarginsOf(const QWidget* window) {
  if (const QWindow* handle = window->windowHandle(); handle && window->isVisible()) {
    if (const QMargins own = handle->frameMargins(); !own.isNull()) return own;
  }
  for (const QWidget* other : QApplication::topLevelWidgets()) {
    if (other == window || !other->isVisible() || other->windowHandle() == nullptr) continue;
    if (const QMargins theirs = other->windowHandle()->frameMargins(); !theirs.isNull())
      return theirs;
  }
  return {};
}

QList<QRect> availableAreas() {
  QList<QRect> areas;
  // The primary screen first: the one chosen when all else is equal.
  if (QScreen* primary = QGuiApplication::primaryScreen()) areas << primary->availableGeometry();
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen != QGuiApplication::primaryScreen()) areas << screen->availableGeometry();
  }
  return areas;
}

// The size the window will have when shown.
QSize shownSize(QWidget* window) {
  window->ensurePolished();
  QSize size = window->size();
  if (!window->testAttribute(Qt::WA_Resized)) size = size.expandedTo(window->sizeHint());
  return size;
}

constexpr const char* kKeeperName = "frameKeeper";
// How long after its first showing a window's frame is still checked: the
// window manager frames it within milliseconds.
constexpr int kKeeperLifeMs = 2000;

// Checks a window placed before the window manager framed it again once its
// frame is known (guarantee 3 was a guess), then goes. It never moves a
// window the user has moved: it is gone long before a hand could.
class FrameKeeper : public QObject {
 public:
  explicit FrameKeeper(QWidget* window) : QObject(window), window_(window) {
    setObjectName(kKeeperName);
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_) return false;
    switch (event->type()) {
      case QEvent::Show:
        if (!shown_) {
          shown_ = true;
          QTimer::singleShot(kKeeperLifeMs, this, [this] { deleteLater(); });
        }
        [[fallthrough]];
      case QEvent::Move:
      case QEvent::Resize:
        if (shown_) QTimer::singleShot(0, this, [this] { check(); });
        break;
      default:
        break;
    }
    return false;
  }

 private:
  void check() {
    if (!window_ || !window_->isVisible()) return;
    const QRect frame = window_->frameGeometry();
    const QRect inner = window_->geometry();
    const QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(),
                           frame.right() - inner.right(), frame.bottom() - inner.bottom());
    const QSize minimum =
        window_->minimumSize().expandedTo(window_->minimumSizeHint()).grownBy(margins);
    const QRect placed = placedWithin(frame, availableAreas(), minimum);
    if (placed != frame) {
      if (placed.size() != frame.size()) window_->resize(placed.size().shrunkBy(margins));
      window_->move(placed.topLeft());
    }
    if (!margins.isNull()) deleteLater();  // framed: the frame is known now
  }

  QPointer<QWidget> window_;
  bool shown_ = false;
};

}  // namespace

QRect placedWithin(const QRect& frame, const QList<QRect>& areas, const QSize& minimum) {
  if (areas.isEmpty()) return frame;
  // The screen it overlaps most; on none, the nearest.
  const QRect* area = nullptr;
  qint64 overlap = 0;
  for (const QRect& candidate : areas) {
    const QRect common = candidate.intersected(frame);
    const qint64 size = common.isEmpty() ? 0 : qint64(common.width()) * common.height();
    if (size > overlap) {
      overlap = size;
      area = &candidate;
    }
  }
  if (area == nullptr) {
    qint64 nearest = std::numeric_limits<qint64>::max();
    for (const QRect& candidate : areas) {
      const qint64 distance = distanceSquared(frame.center(), candidate);
      if (distance < nearest) {
        nearest = distance;
        area = &candidate;
      }
    }
  }
  const QSize size(std::min(frame.width(), std::max(area->width(), minimum.width())),
                   std::min(frame.height(), std::max(area->height(), minimum.height())));
  // Clamped so that the right and bottom edges come in first and the left
  // and top edges win: what does not fit hangs off the right and bottom.
  const int x =
      std::max(area->left(), std::min(frame.left(), area->x() + area->width() - size.width()));
  const int y =
      std::max(area->top(), std::min(frame.top(), area->y() + area->height() - size.height()));
  return QRect(QPoint(x, y), size);
}

void placeWithinScreen(QWidget* window, const QPoint& frameTopLeft) {
  if (window == nullptr) return;
  const QMargins margins = frameMarginsOf(window);
  const QSize size = shownSize(window);
  const QRect frame(frameTopLeft, size.grownBy(margins));
  const QSize minimum = window->minimumSize().expandedTo(window->minimumSizeHint());
  const QRect placed = placedWithin(frame, availableAreas(), minimum.grownBy(margins));
  if (placed.size() != frame.size()) window->resize(placed.size().shrunkBy(margins));
  window->move(placed.topLeft());
  // Not framed yet: checked again once it is.
  const bool framed = window->isVisible() && window->windowHandle() != nullptr &&
                      !window->windowHandle()->frameMargins().isNull();
  if (!framed && window->findChild<QObject*>(kKeeperName, Qt::FindDirectChildrenOnly) == nullptr)
    new FrameKeeper(window);
}

void centreOnParent(QWidget* window, QWidget* parent) {
  if (window == nullptr) return;
  QWidget* owner = parent != nullptr ? parent->window() : nullptr;
  if (owner == window) owner = nullptr;
  QPoint centre;
  if (owner != nullptr && owner->isVisible()) {
    centre = owner->frameGeometry().center();
  } else {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    centre = screen->availableGeometry().center();
  }
  const QSize frame = shownSize(window).grownBy(frameMarginsOf(window));
  placeWithinScreen(window,
                    QPoint(centre.x() - frame.width() / 2, centre.y() - frame.height() / 2));
}

}  // namespace client::ui
