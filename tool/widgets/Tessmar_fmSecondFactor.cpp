/*
 * Lets the user give a chosen user a new TOTP second factor and shows it as a QR code. The dialog
 * lists the given users and preselects the chosen one. Make Secret asks for confirmation, has the
 * process give the user a secret, encodes the returned address as a QR matrix and draws that
 * matrix through QRCodeImage. The enrolment is stored and shown only when both steps succeed, and
 * errors go to the process's error report. Close rejects the dialog.
 */
#include "Tessmar_fmSecondFactor.h"

#include <algorithm>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tessmar_dmProcess.h"

namespace kelvane {
namespace {

// Blank modules kept on every side of the code, so a scanner can find its edges.
constexpr int QuietZone = 4;
// Big enough for a phone's camera at arm's length, small enough for the window.
constexpr int ModulePixels = 5;

QString Text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Each module becomes a square of moduleSize pixels, with QuietZone white modules around it, so a
// 21-module matrix at 5 pixels gives (21 + 8) * 5 = 145 pixels a side. Each pixel finds its module
// by integer division less the quiet zone, so pixel 22 falls in module 22 / 5 - 4 = 0, and pixels
// outside the matrix stay white.
QImage QRCodeImage(const TQRMatrix& matrix, int moduleSize) {
  const int side = (matrix.Width + 2 * QuietZone) * moduleSize;
  QImage image(side, side, QImage::Format_Mono);
  image.setColor(0, qRgb(255, 255, 255));
  image.setColor(1, qRgb(0, 0, 0));
  // A new QImage's pixels are not set, so every pixel is made colour index 0, which is white,
  // before the dark modules are drawn.
  image.fill(0);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int moduleX = x / moduleSize - QuietZone;
      const int moduleY = y / moduleSize - QuietZone;
      if (moduleX >= 0 && moduleY >= 0 && moduleX < matrix.Width && moduleY < matrix.Width &&
          matrix.At(moduleX, moduleY)) {
        image.setPixel(x, y, 1);
      }
    }
  }
  return image;
}

TfmSecondFactor::TfmSecondFactor(TdmProcess& process, const std::vector<std::string>& users,
                                 const std::string& chosen, std::string issuer, QWidget* parent)
    : QDialog(parent), FProcess(process), FIssuer(std::move(issuer)) {
  setObjectName("fmSecondFactor");
  setWindowTitle("Kelvane: Second Factor (TOTP)");

  auto* explanation = new QLabel(
      "A user with a second factor signs in with a password and the 6-digit code an authenticator app shows. "
      "Make a secret, then scan the QR code with the user's app. A new secret replaces the user's old one.",
      this);
  explanation->setObjectName("LabelExplanation");
  explanation->setWordWrap(true);

  FUserChoice = new QComboBox(this);
  FUserChoice->setObjectName("ComboUser");
  for (const std::string& user : users) FUserChoice->addItem(Text(user));
  // findText answers -1 when the chosen user is not in the list, and max turns that into the first
  // entry.
  FUserChoice->setCurrentIndex(std::max(0, FUserChoice->findText(Text(chosen))));
  FMakeSecret = new QPushButton("&Make Secret", this);
  FMakeSecret->setObjectName("btnMakeSecret");
  // With no users there is no one to give a secret to.
  FMakeSecret->setEnabled(!users.empty());
  connect(FMakeSecret, &QPushButton::clicked, this, &TfmSecondFactor::btnMakeSecretClick);

  auto* form = new QFormLayout;
  auto* userLabel = new QLabel("&User", this);
  userLabel->setBuddy(FUserChoice);
  form->addRow(userLabel, FUserChoice);

  FImage = new QLabel(this);
  FImage->setObjectName("ImageQRCode");
  FImage->setAlignment(Qt::AlignCenter);
  // The picture gets the layout's extra height and at least 200 pixels, enough for the QR code at
  // ModulePixels.
  FImage->setMinimumSize(200, 200);
  FAddress = new QLineEdit(this);
  FAddress->setObjectName("EditAddress");
  // Read-only, so the address can be selected and copied but not changed.
  FAddress->setReadOnly(true);
  FAddress->setToolTip("The address in the QR code, for an app that takes it typed or pasted");

  auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(explanation);
  layout->addLayout(form);
  layout->addWidget(FMakeSecret);
  layout->addWidget(FImage, 1);
  layout->addWidget(FAddress);
  layout->addWidget(close);
}

void TfmSecondFactor::btnMakeSecretClick() {
  const std::string user = FUserChoice->currentText().toStdString();
  // A combo box with no entries has empty text, so the click does nothing.
  if (user.empty()) return;
  // A new secret replaces the user's old one, so the user must confirm first.
  if (!FProcess.UI().Confirm("Give " + user + " a new second factor? A secret " + user +
                             " had before stops working.")) {
    return;
  }
  TTOTPEnrolment enrolment;
  std::string error;
  TQRMatrix matrix;
  // Encoding runs only when the secret was given, and either failure reports the error while
  // leaving the earlier enrolment, picture and address as they were.
  if (!GiveTOTPSecret(FProcess, user, FIssuer, enrolment, error) ||
      !EncodeQRCode(enrolment.Address, matrix, error)) {
    FProcess.ReportError(error);
    return;
  }
  // The stored enrolment changes only once both the secret and its QR code exist.
  FEnrolment = std::move(enrolment);
  FImage->setPixmap(QPixmap::fromImage(QRCodeImage(matrix, ModulePixels)));
  FAddress->setText(Text(FEnrolment.Address));
}

}  // namespace kelvane
