// Access keys of menu texts: the underlined letter that chooses an item (or
// opens a menu) from the keyboard, marked by an "&" before it.
//
// Guarantees:
//  1. withAccessKey marks the first letter or digit of the text that no
//     other item of the same menu uses (`used`, compared case-insensitively)
//     and adds it to `used`: keys stay unique within a menu. A text with no
//     such character gets no key.
//  2. An "&" of the text itself (an account's name may hold one) is doubled,
//     so that it shows as itself and never steals the key.
//  3. withoutAccessKey gives the text as the menu shows it.
//
// Thread safety: any thread (plain functions of their arguments).
#pragma once

#include <QChar>
#include <QSet>
#include <QString>

namespace client::ui {

QString withAccessKey(const QString& text, QSet<QChar>* used);
QString withoutAccessKey(const QString& text);

}  // namespace client::ui
