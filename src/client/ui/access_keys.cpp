/*
 * Adds and removes the "&" access-key marks of menu texts; the callers pass one shared `used` set
 * for all the items of a menu.
 */
#include "client/ui/access_keys.h"

namespace client::ui {

QString withAccessKey(const QString& text, QSet<QChar>* used) {
  QString marked;
  bool keyed = false;
  for (const QChar c : text) {
    if (c == '&') {
      marked += "&&";
      continue;
    }
    // `used` may be null, and then the first letter or digit is always keyed; with `used` = {o},
    // "Open" becomes "O&pen".
    if (!keyed && c.isLetterOrNumber() && !(used && used->contains(c.toLower()))) {
      marked += '&';
      keyed = true;
      if (used) used->insert(c.toLower());
    }
    marked += c;
  }
  return marked;
}

QString withoutAccessKey(const QString& text) {
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;  // "&x" shows x, "&&" shows "&"
    shown += text[i];
  }
  return shown;
}

}  // namespace client::ui
