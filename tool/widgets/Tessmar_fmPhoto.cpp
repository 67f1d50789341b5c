/*
 * Builds the welcome dialog of the Kelvane installation: a heading, the product slogan, a
 * clickable picture and Cancel and Next buttons. Cancel rejects the dialog and Next accepts it, so
 * the caller learns the choice from the dialog's result. A left click on the picture is caught by
 * the dialog's event filter and handed to the process object's AboutPhoto. Each time the dialog is
 * shown, the picture is redrawn for the screen's pixel density, the dialog is centred and Next
 * gets the focus.
 */
#include "Tessmar_fmPhoto.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "Tessmar_dmProcess.h"
#include "Tessmar_uPicture.h"
#include "Tessmar_uProduct.h"

namespace kelvane {

// Does nothing when the window has no screen, and otherwise centres the window in the screen's
// available area, so a 400x300 frame on a 1920x1040 area moves to about (760, 370).
void CentreOnScreen(QWidget& window) {
  QScreen* screen = window.screen();
  if (screen == nullptr) return;
  const QRect available = screen->availableGeometry();
  // The frame size includes the window decorations but is not valid before the window has a frame,
  // so the widget size is used instead.
  const QSize size = window.frameSize().isValid() ? window.frameSize() : window.size();
  window.move(available.center() - QPoint(size.width() / 2, size.height() / 2));
}

TfmPhoto::TfmPhoto(TdmProcess& process, QWidget* parent) : QDialog(parent), FProcess(process) {
  setObjectName("fmPhoto");
  setWindowTitle("Kelvane: Welcome");

  auto* heading = new QLabel("Kelvane: Welcome", this);
  heading->setObjectName("LabelHeading");
  QFont headingFont = heading->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.6);
  headingFont.setBold(true);
  heading->setFont(headingFont);
  heading->setAlignment(Qt::AlignHCenter);

  auto* slogan = new QLabel(product::Slogan, this);
  slogan->setObjectName("LabelSlogan");
  slogan->setAlignment(Qt::AlignHCenter);

  FImage = new QLabel(this);
  FImage->setObjectName("Image1");
  // With the layout's fixed size constraint, this fixed size also sets the dialog's width whenever
  // the picture is the widest row.
  FImage->setFixedSize(PictureWidth, PictureHeight);
  FImage->setPixmap(DrawWelcomePicture(devicePixelRatioF()));
  FImage->setCursor(Qt::PointingHandCursor);
  FImage->setToolTip("About this picture");
  FImage->installEventFilter(this);

  FAbort = new QPushButton("Cancel", this);
  FAbort->setObjectName("btnAbort");
  FAbort->setToolTip("Cancel the Kelvane installation");
  // Without auto-default, focusing Cancel does not make it the default button, so Enter still goes
  // to Next.
  FAbort->setAutoDefault(false);
  FNext = new QPushButton("&Next", this);
  FNext->setObjectName("btnNext");
  FNext->setToolTip("Save settings, request secure certificate, and continue the Kelvane installation");
  FNext->setDefault(true);
  connect(FAbort, &QPushButton::clicked, this, &TfmPhoto::btnAbortClick);
  // Next only closes the dialog; what follows an accepted dialog is left to the caller.
  connect(FNext, &QPushButton::clicked, this, &QDialog::accept);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(FAbort);
  buttons->addWidget(FNext);

  auto* layout = new QVBoxLayout(this);
  // The dialog takes its size from the layout's size hint and cannot be resized by the user.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(heading);
  layout->addWidget(slogan);
  layout->addSpacing(6);
  layout->addWidget(FImage, 0, Qt::AlignHCenter);
  layout->addSpacing(6);
  layout->addLayout(buttons);
}

void TfmPhoto::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The picture follows the screen's pixel density, which is known only now.
  FImage->setPixmap(DrawWelcomePicture(devicePixelRatioF()));
  CentreOnScreen(*this);
  FNext->setFocus();
}

bool TfmPhoto::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FImage && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    Image1Click();
    return true;
  }
  // All other events, and events for other objects, get the base class's handling.
  return QDialog::eventFilter(watched, event);
}

void TfmPhoto::btnAbortClick() { reject(); }

void TfmPhoto::Image1Click() { FProcess.AboutPhoto(); }

}  // namespace kelvane
