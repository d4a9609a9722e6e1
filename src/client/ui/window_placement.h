// Where the client's windows open, always whole on a screen: secondary
// windows over the window they belong to (the dialer, or the login window
// before login), centred on it, never in a corner of the screen; a window
// whose place was remembered (Preferences) where it was, kept on the screen.
//
// Guarantees:
//  1. A window placed here has its frame (title bar and borders included)
//     within the available area of the screen it lands on, at every scale:
//     the screen it overlaps most, else (a remembered place on a screen that
//     is gone) the screen nearest to it.
//  2. It moves no further than it must to get there, and shrinks only when
//     it is larger than that area, as far as its minimum size allows; what
//     still does not fit keeps its top-left corner (title bar, window menu)
//     on the screen.
//  3. Before the window manager has framed a window, its frame is taken to
//     be as wide as those of the windows it has framed.
//
// Thread safety: main thread only.
#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace client::ui {

// Guarantees 1 and 2 for the frame `frame` of a window whose frame may not
// be smaller than `minimum`, among screens with the available areas `areas`.
// Without screens the frame stays as it is.
QRect placedWithin(const QRect& frame, const QList<QRect>& areas, const QSize& minimum);

// Moves (and, when it must, shrinks) the top-level `window`, shown or not,
// so that the top-left corner of its frame is at `frameTopLeft`, or as near
// to it as keeps the frame on a screen (guarantees 1 to 3).
void placeWithinScreen(QWidget* window, const QPoint& frameTopLeft);

// Moves `window` (a top-level widget, shown or not) so that its centre is the
// centre of `parent`'s window; without a visible parent, the centre of the
// primary screen's available area. The result is kept on the screen as
// placeWithinScreen keeps it.
void centreOnParent(QWidget* window, QWidget* parent);

}  // namespace client::ui
