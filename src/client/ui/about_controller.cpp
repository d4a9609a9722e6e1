/*
 * Fills the About window with an icon, the product name, the installation's version and a button
 * that opens the acknowledgements file. The constructor builds the layout and fills in the version
 * from the bundle it is given, or from the running program's bundle when it gets none.
 * becomeDelegateOf installs this object as an event filter on a window, and eventFilter then turns
 * that window's close requests into hiding it.
 */
#include "client/ui/about_controller.h"

#include <QCloseEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "client/ui/images.h"
#include "client/ui/workspace.h"
#include "platform/foundation/format.h"
#include "platform/process/bundle.h"

namespace client::ui {

AboutController::AboutController(QWidget* parent, std::shared_ptr<const platform::Bundle> bundle)
    : QWidget(parent), bundle_(bundle ? std::move(bundle) : platform::Bundle::main()) {
  setObjectName("AboutView");
  auto* icon = new QLabel(this);
  icon->setPixmap(imageNamed("Status Bar Connected", 64, devicePixelRatioF()));
  icon->setAlignment(Qt::AlignCenter);
  auto* name = new QLabel("VarnelVPN Client", this);
  name->setAlignment(Qt::AlignCenter);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  versionNum_ = new QLabel(this);
  versionNum_->setObjectName("versionNum");
  versionNum_->setAlignment(Qt::AlignCenter);
  acknowledgementsButton_ = new QPushButton("Acknowledgements", this);
  acknowledgementsButton_->setObjectName("acknowledgementsButton");
  connect(acknowledgementsButton_, &QPushButton::clicked, this,
          &AboutController::RunAcknowledgement);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(icon);
  layout->addWidget(name);
  layout->addWidget(versionNum_);
  layout->addStretch(1);
  layout->addWidget(acknowledgementsButton_);

  // loadView
  // The version people read ("1.2.0"), as the update check names versions.
  const std::string shortVersion = bundle_->shortVersion();
  // An installation with an empty short version shows its full version string instead; with a
  // short version of "1.2.0" the label reads "Version 1.2.0".
  versionNum_->setText(versionText(shortVersion.empty() ? bundle_->version() : shortVersion));
}

QString AboutController::versionText(const std::string& version) {
  return QString::fromStdString(platform::format("Version %@", version));
}

void AboutController::RunAcknowledgement() {
  std::string path = bundle_->pathForResource("acknowledgements", "rtf");
  // An empty path means the resource was not found in the bundle, so the user is told about it and
  // nothing is opened.
  if (path.empty()) {
    Workspace::tellCannotOpen("The acknowledgements",
                              "The acknowledgements file is missing from this installation.", this);
    return;
  }
  Workspace::openURLOrTell(QUrl::fromLocalFile(QString::fromStdString(path)),
                           "The acknowledgements", this);
}

void AboutController::becomeDelegateOf(QWidget* window) {
  if (window != nullptr) window->installEventFilter(this);
}

bool AboutController::eventFilter(QObject* watched, QEvent* event) {
  // Only close events of widgets are taken over here; the isWidgetType check is what allows the
  // static_cast below. Every other event goes to the default filter.
  if (event->type() == QEvent::Close && watched->isWidgetType()) {
    // Hidden, not closed: hiding also ends its modal run.
    event->ignore();
    static_cast<QWidget*>(watched)->hide();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace client::ui
