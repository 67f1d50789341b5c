/*
 * Implements the program's user-interface calls with Qt: message boxes for information, warnings
 * and errors, two kinds of yes-or-no question, opening a document or address with the desktop's
 * handler, a help viewer and event processing during long work. Every box goes through RunBox,
 * which parents it to the window DialogOwner picks and shows text after DisplayText has made its
 * line endings plain. The help viewer is built on first use, kept in a member and reused by later
 * calls.
 */
#include "Tessmar_uQtUserInterface.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace kelvane {
namespace {

// A standard message box with a fixed caption per kind, plain text and the
// given buttons; answers the button pressed.
QMessageBox::StandardButton RunBox(QMessageBox::Icon icon, const char* caption, const std::string& text,
                                   QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
  // Parenting the box to the window in front keeps it above that window, even while a modal dialog
  // is up.
  QMessageBox box(icon, caption, DisplayText(text), buttons, DialogOwner());
  // Plain text, so angle brackets or ampersands in messages are shown as typed and not read as
  // markup.
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(defaultButton);
  // exec answers the standard button that closed the box.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

QUrl TargetUrl(const std::string& target) {
  const QString text = QString::fromStdString(target);
  // A leading slash marks a local path, so "/tmp/a b.pdf" becomes a file URL; anything else is
  // parsed tolerantly as a URL.
  if (text.startsWith('/')) return QUrl::fromLocalFile(text);
  return QUrl(text, QUrl::TolerantMode);
}

}  // namespace

QString DisplayText(const std::string& text) {
  QString shown = QString::fromStdString(text);
  // Windows line endings become single newlines, so Qt does not show an extra break for each one.
  shown.replace("\r\n", "\n");
  return shown;
}

QWidget* DialogOwner() {
  // The active modal widget comes first because a dialog parented elsewhere would be blocked by
  // it. With neither a modal widget nor an active window, the answer is null.
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return QApplication::activeWindow();
}

TQtUserInterface::TQtUserInterface() = default;

TQtUserInterface::~TQtUserInterface() { delete FHelpViewer.data(); }

// Each kind has its own icon and caption, and every kind offers only Ok.
void TQtUserInterface::ShowMessage(TMessageKind kind, const std::string& text) {
  switch (kind) {
    case TMessageKind::Information:
      RunBox(QMessageBox::Information, "Information", text, QMessageBox::Ok, QMessageBox::Ok);
      break;
    case TMessageKind::Warning:
      RunBox(QMessageBox::Warning, "Warning", text, QMessageBox::Ok, QMessageBox::Ok);
      break;
    case TMessageKind::Error:
      RunBox(QMessageBox::Critical, "Error", text, QMessageBox::Ok, QMessageBox::Ok);
      break;
  }
}

// Only Ok counts as consent, so Cancel or closing the box answers false.
bool TQtUserInterface::Confirm(const std::string& text) {
  return RunBox(QMessageBox::Question, "Confirm", text, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok) ==
         QMessageBox::Ok;
}

// Same as Confirm but with Yes and No, and any answer but Yes is false.
bool TQtUserInterface::Ask(const std::string& text) {
  return RunBox(QMessageBox::Question, "Confirm", text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
         QMessageBox::Yes;
}

bool TQtUserInterface::OpenDocument(const std::string& target) { return QDesktopServices::openUrl(TargetUrl(target)); }

bool TQtUserInterface::ShowHelp(const std::string& helpFile, int topic) {
  const QString path = QString::fromStdString(helpFile);
  // An unreadable help file fails at once, before any viewer is built.
  if (!QFileInfo(path).isReadable()) return false;
  if (FHelpViewer == nullptr) {
    // The viewer belongs to the modal window in front, so that window does
    // not block it.
    FHelpViewer = new QDialog(DialogOwner(), Qt::Window);
    FHelpViewer->setObjectName("HelpViewer");
    FHelpViewer->setWindowTitle("Kelvane: Help");
    FHelpViewer->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(FHelpViewer);
    layout->setContentsMargins(0, 0, 0, 0);
    FHelpBrowser = new QTextBrowser(FHelpViewer);
    FHelpBrowser->setObjectName("HelpBrowser");
    FHelpBrowser->setOpenExternalLinks(true);
    layout->addWidget(FHelpBrowser);
    FHelpViewer->resize(640, 520);
  }
  QUrl source = QUrl::fromLocalFile(path);
  // The topic number becomes the URL fragment, so topic 12 opens the file at "#12".
  source.setFragment(QString::number(topic));
  FHelpBrowser->setSource(source);
  // A file that loads as an empty document counts as failure, and the viewer stays as it was.
  if (FHelpBrowser->document()->isEmpty()) return false;
  FHelpBrowser->scrollToAnchor(QString::number(topic));
  // Show, raise and activate together bring a viewer that is already open back to the front.
  FHelpViewer->show();
  FHelpViewer->raise();
  FHelpViewer->activateWindow();
  return true;
}

// Handles pending events, such as repaints and clicks, so the interface keeps responding during
// long work on the same thread.
void TQtUserInterface::ProcessMessages() { QCoreApplication::processEvents(); }

}  // namespace kelvane
