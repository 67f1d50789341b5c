/*
 * Tests the installer's Qt windows (settings, welcome, second factor and help viewer) on the
 * offscreen platform, all sharing one QApplication that lives for the whole process. Each
 * SettingsWindow test builds a TfmTessmar on a fresh TToolInstallation. The installation's
 * scripted user interface records errors, confirmations and shown help, and the tests compare
 * those records with what they expect. Show arranges the layout, loads the settings, clears
 * Global().SettingsActivated and shows the form, so it must run before any check that depends on
 * layout, activation or focus. The standalone tests cover the layout arithmetic, the welcome
 * picture, the modal run of windows and the topics in the shipped help file.
 */
#include "Tessmar_fmMain.h"

#include <gtest/gtest.h>

#include <regex>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest/QTest>

#include "ScriptedUserInterface.h"
#include "Tessmar_fmPhoto.h"
#include "Tessmar_fmSecondFactor.h"
#include "Tessmar_uGlobal.h"
#include "Tessmar_uLog.h"
#include "Tessmar_uPicture.h"
#include "Tessmar_uQtUserInterface.h"
#include "Tessmar_uToolWindows.h"
#include "ToolInstallation.h"
#include "ucIniFile.h"
#include "ucText.h"

#include <qrencode.h>

// Fontconfig keeps a cache for the life of the process and frees it never.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace kelvane {
namespace {

using enum TSettingsControl;
using testing::TToolInstallation;

// Every Qt warning fails the test that caused it, except the offscreen
// platform's notes about window-manager features it does not have.
void FailOnQtWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // Debug and info messages pass; warnings, critical and fatal messages go on to the checks below.
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  // Notes from the offscreen plugin about features it lacks begin with this phrase and are
  // expected, so they are not failures.
  if (message.startsWith("This plugin does not support")) return;
  ADD_FAILURE() << "Qt: " << message.toStdString();
}

QApplication& App() {
  // A function-local static runs this lambda once, on the first call. That sets the platform and
  // the message handler before QApplication is built. The application is never deleted, so it
  // outlives every test.
  static QApplication* application = [] {
    // The platform plugin is chosen when QApplication is constructed, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(FailOnQtWarnings);
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
      // Qt warns when the runtime folder is missing; a private one will do.
      static QTemporaryDir runtime;
      // Owner-only read, write and execute, the permissions Qt expects of a runtime folder.
      QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
      qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    }
    // QApplication keeps references to argc and argv, so they must stay alive after the
    // constructor returns.
    static int argc = 1;
    static char name[] = "Tessmar_fmMain_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

void Settle() {
  // Several passes let events posted by the handlers of earlier events also run. This is a fixed
  // count of passes, not a wait until the queue is idle.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

std::string Std(const QString& text) { return text.toStdString(); }

class SettingsWindow : public ::testing::Test {
 protected:
  // Widgets need a QApplication, so App() runs before the form is built.
  SettingsWindow() {
    App();
    Form = std::make_unique<TfmTessmar>(*Tool.Process);
  }
  // Destroys the form while Tool, whose process it was given, is still alive.
  ~SettingsWindow() override { Form.reset(); }

  void Show() {
    // The layout is arranged before the settings are loaded and the form is shown, matching the
    // order the tests rely on.
    Form->ArrangeLayout();
    Form->LoadSettings();
    // Cleared so that showing counts as the first activation;
    // FirstActivationFocusesTheCommonNameAndShowsThePreview expects it to be set again afterwards.
    Global().SettingsActivated = false;
    Form->show();
    Settle();
  }

  std::string Status() const { return Std(Form->StatusPanel()->text()); }

  // Declared before Form, so it is constructed first and *Tool.Process is ready for the form's
  // constructor.
  TToolInstallation Tool;
  std::unique_ptr<TfmTessmar> Form;
};

TEST_F(SettingsWindow, GroupsFieldsAndTheirFacts) {
  EXPECT_EQ(Std(Form->windowTitle()), "Kelvane: Settings");
  // Pairs of each group box's object name and its expected title.
  const std::vector<std::pair<const char*, const char*>> groups = {
      {"GroupBoxKMXCertificate", "Vardex Secure Certificate"},
      {"GroupBoxKMXConfig", "Vardex Configuration Settings"},
      {"GroupBoxUserList", "Users and Passwords"},
      {"GroupBoxProxy", "Proxy"}};
  for (const auto& [name, title] : groups) {
    auto* group = Form->findChild<QGroupBox*>(name);
    ASSERT_NE(group, nullptr) << name;
    EXPECT_EQ(Std(group->title()), title);
  }
  struct TFieldFacts {
    TSettingsControl Control;
    const char* Label;
    int MaxLength;
    const char* DesignText;
  };
  // 32767 is QLineEdit's default maxLength, so those fields have no limit of their own.
  const TFieldFacts fields[] = {
      {EditCommonName, "Common &Name", 64, ""},   {EditCountry, "Country Code", 2, "US"},
      {EditProvince, "State", 32767, ""},         {EditLocality, "Locality (City)", 32767, ""},
      {EditOrganization, "Organization", 32767, ""}, {EditOrgSection, "Org Section", 32767, ""},
      {EditEMail, "EMail", 40, ""},               {EditIPNumber, "IP Number", 15, ""},
      {EditPort, "Vardex Port", 5, "443"},        {EditLoginPath, "Login Path", 32767, ""},
      {EditProxy, "Proxy IP or name:", 32767, ""}, {EditProxyPort, "Proxy Port", 5, ""},
  };
  for (const TFieldFacts& facts : fields) {
    QLineEdit* edit = Form->Edit(facts.Control);
    EXPECT_EQ(edit->maxLength(), facts.MaxLength) << facts.Label;
    EXPECT_EQ(Std(edit->text()), facts.DesignText) << facts.Label;
    const auto labels = Form->findChildren<QLabel*>();
    // A field counts as labelled only if some QLabel has it as buddy and shows exactly the
    // expected caption, including any & accelerator.
    const bool labelled = std::any_of(labels.begin(), labels.end(),
                                      [&](QLabel* label) { return label->buddy() == edit && Std(label->text()) == facts.Label; });
    EXPECT_TRUE(labelled) << facts.Label;
  }
  EXPECT_EQ(Std(Form->MemoUser()->toPlainText()), "") << "no sample users with known passwords";
  EXPECT_EQ(Form->MemoUser()->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_FALSE(Form->MemoUser()->tabChangesFocus());
  EXPECT_EQ(Std(Form->findChild<QLabel*>("GroupBoxProxyExplanation")->text()),
            "If there is a proxy between you and your certificate authority right now, enter details:");
  // Before the form is shown, the status panel holds a single space rather than being empty.
  EXPECT_EQ(Status(), " ");
  EXPECT_EQ(Std(Form->LabelURL()->text()), "");
}

// The choice of the certificate's source shows the fields that source needs,
// travels with the fields both ways, and the proxy's explanation names the
// authority's host as it is typed.
TEST_F(SettingsWindow, TheSourceChoiceShowsItsFields) {
  QComboBox* choice = Form->SourceChoice();
  ASSERT_EQ(choice->count(), 3);
  struct TCase {
    TCertificateSource Source;
    bool Subject, Authority, Acme, Proxy;
  };
  // Country stands for the subject fields, which Authority and LocalRoot show; only Authority
  // shows the authority URL and the proxy group; only Acme shows its two fields.
  const TCase cases[] = {
      {TCertificateSource::Authority, true, true, false, true},
      {TCertificateSource::Acme, false, false, true, false},
      {TCertificateSource::LocalRoot, true, false, false, false},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(CertificateSourceName(test.Source));
    // Round trip: read the fields, change only the source, write them back, and read again to
    // check that the source survives.
    TSettingsFields fields = Form->Fields();
    fields.Source = test.Source;
    Form->SetFields(fields);
    EXPECT_EQ(Form->Fields().Source, test.Source);
    EXPECT_EQ(!Form->Edit(EditCountry)->isHidden(), test.Subject);
    EXPECT_EQ(!Form->Edit(EditAuthorityURL)->isHidden(), test.Authority);
    EXPECT_EQ(!Form->Edit(EditAcmeDirectory)->isHidden(), test.Acme);
    EXPECT_EQ(!Form->Edit(EditAcmeEMail)->isHidden(), test.Acme);
    EXPECT_EQ(!Form->findChild<QGroupBox*>("GroupBoxProxy")->isHidden(), test.Proxy);
    // The Common Name is shown for every source.
    EXPECT_FALSE(Form->Edit(EditCommonName)->isHidden());
  }
  EXPECT_EQ(Std(Form->Edit(EditAcmeDirectory)->text()), "https://acme-v02.api.letsencrypt.org/directory");
  // The proxy explanation takes host and port from the URL, so this address yields
  // "ca.example.org:8080".
  Form->Edit(EditAuthorityURL)->setText("http://ca.example.org:8080/certreq");
  EXPECT_EQ(Std(Form->findChild<QLabel*>("GroupBoxProxyExplanation")->text()),
            "If there is a proxy between you and ca.example.org:8080 right now, enter details:");
}

TEST_F(SettingsWindow, ButtonsAndMenu) {
  const std::vector<std::pair<TSettingsControl, const char*>> buttons = {
      {btnAbort, "Ba&ck"}, {btnHelp, "Help"}, {BtnManual, "Manual"}, {btnTutorial, "Tutorial"},
      {btnConfigure, "C&ontinue Installation"}};
  // Buttons are listed left to right; starting at -1 lets a first button at x 0 pass.
  int previousX = -1;
  // Shown first so that the layout has given the buttons their positions.
  Show();
  for (const auto& [control, caption] : buttons) {
    EXPECT_EQ(Std(Form->Button(control)->text()), caption);
    EXPECT_GT(Form->Button(control)->x(), previousX) << caption << " stands right of the one before";
    previousX = Form->Button(control)->x();
  }
  EXPECT_TRUE(Form->Button(btnConfigure)->isDefault());

  std::vector<std::string> items;
  // Each top-level action is a menu. Its items are indented by two spaces, and any shortcut is
  // added in brackets, e.g. "  Display &Help File [F1]".
  for (QAction* menu : Form->MainMenu()->actions()) {
    items.push_back(Std(menu->text()));
    for (QAction* item : menu->menu()->actions()) {
      items.push_back("  " + Std(item->text()) +
                      (item->shortcut().isEmpty() ? "" : " [" + Std(item->shortcut().toString()) + "]"));
    }
  }
  EXPECT_EQ(items, (std::vector<std::string>{"&File", "  &Save (Continue Installation)",
                                             "  E&xit (Go Back without saving)", "&Help",
                                             "  Display &Help File [F1]",
                                             "  Display Vardex &Manual", "  &EMail Support (FREE)",
                                             "  Start Vardex &Tutorial (FREE, in web browser)", "  &About"}));
}

// An X server without a window manager, or a tool driving the mouse, may
// hand over a button's press and release together. The press gives the
// button the focus, whose hint must not run the pending release before the
// press itself has been handled: that lost the click, and "Continue
// Installation" needed a second one.
TEST_F(SettingsWindow, APressAndReleaseThatArriveTogetherAreOneClick) {
  // Lets the scripted UI's process-messages hook dispatch Qt events, the path by which a pending
  // release could otherwise be handled too early.
  Tool.UI.OnProcessMessages = [] { QCoreApplication::processEvents(); };
  Show();
  Form->Edit(EditPort)->setText("8443");
  QPushButton* button = Form->Button(btnConfigure);
  // The button must not have the focus yet, so that the press is what gives it the focus.
  ASSERT_NE(QApplication::focusWidget(), button);
  const QPointF centre = QRectF(button->rect()).center();
  // The release is posted to the queue before the press is sent, so it is already waiting when the
  // press is handled, as if both had arrived together.
  QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, centre, button->mapToGlobal(centre),
                                                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
  // QTest::mousePress delivers the press at once, while the release is still queued.
  QTest::mousePress(button, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  Settle();
  // The click reached validation exactly once: one error, not none and not two.
  EXPECT_EQ(Tool.UI.Of("error"), (std::vector<std::string>{"Enter at least one Username and Password."}))
      << "one press and one release make one click";
  // The release was handled after the press, so the button is not left held down.
  EXPECT_FALSE(button->isDown());
}

TEST_F(SettingsWindow, FirstActivationFocusesTheCommonNameAndShowsThePreview) {
  Show();
  EXPECT_TRUE(Global().SettingsActivated);
  EXPECT_EQ(QApplication::focusWidget(), Form->Edit(EditCommonName));
  // On first activation the Common Name gets the focus and the status bar shows its hint.
  EXPECT_EQ(Status(), "Enter domain name or IP number of machine-to-be-rebooted, e.g. server.example.com");
  const std::string proposed = Std(Form->Edit(EditLoginPath)->text());
  // A new login path is "Door_" followed by 16 letters or digits.
  EXPECT_TRUE(std::regex_match(proposed, std::regex("Door_[A-Za-z0-9]{16}"))) << proposed;
  EXPECT_EQ(Std(Form->LabelURL()->text()), " https://:443/" + proposed + " ");

  // The IP number fills the host while the Common Name is empty; once a Common Name is typed it
  // takes the host's place, as the next check shows.
  Form->Edit(EditIPNumber)->setText("203.0.113.5");
  EXPECT_EQ(Std(Form->LabelURL()->text()), " https://203.0.113.5:443/" + proposed + " ");
  Form->Edit(EditCommonName)->setText("reboot.example.com");
  Form->Edit(EditPort)->setText("8443");
  Form->Edit(EditLoginPath)->setText("Door");
  EXPECT_EQ(Std(Form->LabelURL()->text()), " https://reboot.example.com:8443/Door ");
}

TEST_F(SettingsWindow, EachControlPutsItsHintIntoTheStatusBar) {
  Show();
  // Each focus change is followed by Settle so that the focus event, and the hint it sets, is
  // processed before the check.
  Form->Edit(EditProvince)->setFocus();
  Settle();
  EXPECT_EQ(Status(), "Enter state or province, such as California. Enter \"n/a\" if not applicable.");
  Form->Edit(EditIPNumber)->setFocus();
  Settle();
  EXPECT_EQ(Status(), "Enter the IP number corresponding to the Common Name, or blank to use first IP on the machine. ");
  Form->MemoUser()->setFocus();
  Settle();
  EXPECT_EQ(Status(), "Enter list of one or more users who may reboot the computer.");
  Form->Edit(EditEMail)->setFocus();
  Settle();
  // EMail has no hint, so focusing it clears the panel rather than leaving the previous text.
  EXPECT_EQ(Status(), "") << "a control without a hint empties the panel";
  Form->Button(btnTutorial)->setFocus();
  Settle();
  EXPECT_EQ(Status(), "Launch Vardex tutorial in your web browser");
  Form->Button(BtnManual)->setFocus();
  Settle();
  // Manual has no hint of its own, so the Tutorial text stays.
  EXPECT_EQ(Status(), "Launch Vardex tutorial in your web browser") << "Manual leaves the panel alone";
}

TEST_F(SettingsWindow, LoadsTheFileBeforeEachShowing) {
  // The file uses CRLF line ends, as the program writes them.
  Tool.Dir.WriteFile("Vardex.cfg", "[Configuration]\r\nCommonName=from.file\r\n[UserList]\r\na=b\r\n");
  Show();
  // This edit is lost because each Show loads the file again.
  Form->Edit(EditCommonName)->setText("edited");
  Form->hide();
  Show();
  EXPECT_EQ(Std(Form->Edit(EditCommonName)->text()), "from.file");
  EXPECT_EQ(Std(Form->MemoUser()->toPlainText()), "a=b");
}

// A stored hash is shown as "(password set)" and saved back unchanged; a
// password typed in its place, a new user and a removed line take effect.
TEST_F(SettingsWindow, UsersShowWhetherAPasswordIsSetNotItsHash) {
  // A SHA-512 crypt hash (the $6$ prefix), shown to the user only as "(password set)".
  const std::string hash =
      "$6$Qm7pX2$7jLElaB/DrO1iF261C02d10lBzEW5pVRJEF8W6ZMeTnJAbzqD49hqkHf5.KsG5jhFfk56wHf6vhVlQdCd00ob0";
  Tool.Dir.WriteFile("Vardex.cfg", "[UserList]\r\nadmin=" + hash + "\r\ncarol=" + hash + "\r\nold=" + hash + "\r\n");
  Show();
  EXPECT_EQ(Std(Form->MemoUser()->toPlainText()),
            "admin=(password set)\ncarol=(password set)\nold=(password set)");
  EXPECT_NE(Std(Form->findChild<QLabel*>("LabelUserHowTo")->text()).find("to remove a user, delete the line"),
            std::string::npos);
  // "Admin" matches the stored "admin" without regard to case and keeps its hash. Carol's typed
  // password replaces hers. Dave has no stored hash, so his mark is taken as a literal password.
  // Old's line is gone, so that user is dropped.
  Form->MemoUser()->setPlainText("Admin=(password set)\ncarol=New secret\ndave=(password set)");
  EXPECT_EQ(Form->Fields().UserLines,
            (std::vector<std::string>{"Admin=" + hash, "carol=New secret", "dave=(password set)"}))
      << "a name matches without case; a mark for a user with no stored password is a password";
}

// The second-factor window proposes the user on the memo's cursor line,
// writes the secret it makes to [TOTP], and draws exactly the QR code of the
// address it shows.
TEST_F(SettingsWindow, SecondFactorWritesTheSecretAndDrawsItsAddress) {
  Tool.Dir.WriteFile("Vardex.cfg", "[Configuration]\r\nCommonName=reboot.example.com\r\n"
                                   "[UserList]\r\nalice=a\r\nbob=$y$j9T$abc$def\r\ncarol=c\r\n");
  Show();
  QTextCursor cursor = Form->MemoUser()->textCursor();
  // Moves the cursor one line down to bob's line, so the second-factor window proposes bob.
  cursor.movePosition(QTextCursor::Down);
  Form->MemoUser()->setTextCursor(cursor);
  Form->btnSecondFactor()->click();
  Settle();
  auto* window = Form->findChild<TfmSecondFactor*>();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  ASSERT_EQ(window->UserChoice()->count(), 3);
  EXPECT_EQ(Std(window->UserChoice()->currentText()), "bob");
  // No QR code is drawn until a secret has been made.
  EXPECT_TRUE(window->ImageQRCode()->pixmap().isNull());

  // One scripted "yes" for the single confirmation that making a secret asks.
  Tool.UI.Answers = {true};
  window->btnMakeSecret()->click();
  ASSERT_EQ(Tool.UI.Of("confirm").size(), 1u);
  // The secret is read back from the file itself, not from the window.
  const std::string secret = TIniReader(Tool.Read("Vardex.cfg")).ReadString("TOTP", "bob", "");
  ASSERT_EQ(secret.size(), 32u);
  const std::string address =
      "otpauth://totp/Vardex%20reboot.example.com:bob?secret=" + secret + "&issuer=Vardex%20reboot.example.com";
  EXPECT_EQ(Std(window->EditAddress()->text()), address);

  // Encodes a reference code for the same address: version 0 lets the library pick the size, level
  // M, 8-bit mode, case-sensitive.
  QRcode* code = QRcode_encodeString(address.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(code, nullptr);
  const QImage image = window->ImageQRCode()->pixmap().toImage();
  // A quiet zone four modules wide is expected around the code.
  const int quiet = 4;
  // The image must be a whole number of modules wide. For example, a 29-module code plus 8 quiet
  // modules is 37 modules; at 370 pixels that gives 10 pixels per module.
  ASSERT_EQ(image.width() % (code->width + 2 * quiet), 0);
  const int module = image.width() / (code->width + 2 * quiet);
  int differing = 0;
  // The loops also cover the quiet zone, which must come out light.
  for (int y = -quiet; y < code->width + quiet; ++y) {
    for (int x = -quiet; x < code->width + quiet; ++x) {
      const bool inside = x >= 0 && y >= 0 && x < code->width && y < code->width;
      // In libqrencode's data, bit 0 of each byte marks a dark module.
      const bool dark = inside && (code->data[y * code->width + x] & 1) != 0;
      // Samples each module at its centre, away from the module's edges.
      const QRgb pixel = image.pixel((x + quiet) * module + module / 2, (y + quiet) * module + module / 2);
      // A pixel counts as dark when its grey value is below 128.
      if (dark != (qGray(pixel) < 128)) ++differing;
    }
  }
  QRcode_free(code);
  EXPECT_EQ(differing, 0);
  window->close();
}

TEST_F(SettingsWindow, WhileTheSequenceRunsItCannotBeStartedAgainOrClosed) {
  Show();
  // While the sequence runs, every way to restart it or to leave is disabled, but Help stays
  // available.
  Form->SetSequenceRunning(true);
  EXPECT_FALSE(Form->Button(btnConfigure)->isEnabled());
  EXPECT_FALSE(Form->Button(btnAbort)->isEnabled());
  EXPECT_FALSE(Form->miSave()->isEnabled());
  EXPECT_FALSE(Form->miExit()->isEnabled());
  EXPECT_TRUE(Form->Button(btnHelp)->isEnabled());
  // Both reject and close are ignored while the sequence runs, so the form stays visible.
  Form->reject();
  Form->close();
  Settle();
  EXPECT_TRUE(Form->isVisible());
  Form->SetSequenceRunning(false);
  // Once the sequence has stopped, Back closes the dialog with Rejected.
  Form->Button(btnAbort)->click();
  Settle();
  EXPECT_FALSE(Form->isVisible());
  EXPECT_EQ(Form->result(), QDialog::Rejected);
}

TEST_F(SettingsWindow, HelpButtonAndF1OpenTheWindowsTopic) {
  Show();
  Form->Button(btnHelp)->click();
  Form->findChild<QAction*>("miKMXHelp")->trigger();
  // Both the button and F1 open topic 1999 of the shipped help file.
  const std::string help = "help: " + Tool.Folder + "Docs/vardex.html#1999";
  EXPECT_EQ(Tool.UI.Shown, (std::vector<std::string>{help, help}));
}

TEST_F(SettingsWindow, ContinueRunsTheSaveSequence) {
  Show();
  Form->Edit(EditPort)->setText("8443");
  Form->Edit(EditCountry)->setText("nz");
  Form->MemoUser()->setPlainText("");
  Form->Button(btnConfigure)->click();
  EXPECT_EQ(Tool.UI.Of("error"), (std::vector<std::string>{"Enter at least one Username and Password."}));
  EXPECT_TRUE(Form->Button(btnConfigure)->isEnabled());
  EXPECT_TRUE(Form->isVisible());
}

TEST(Tessmar_fmMain, LayoutFollowsTheDensity) {
  // The margin grows by one step per 24 dpi: 6 at 96, 7 at 120, 8 at 144.
  EXPECT_EQ(LayoutMargin(96), 6);
  EXPECT_EQ(LayoutMargin(120), 7);
  EXPECT_EQ(LayoutMargin(144), 8);
  // At 96 dpi the height grows by 5 to 605; at 120 dpi the size is kept. The maximum size adds 10
  // to each side.
  EXPECT_EQ(ArrangeWindowSize({780, 600}, 96), (TWindowSize{780, 605}));
  EXPECT_EQ(ArrangeWindowSize({780, 600}, 120), (TWindowSize{780, 600}));
  EXPECT_EQ(MaximumWindowSize({780, 605}), (TWindowSize{790, 615}));

  App();
  TToolInstallation tool;
  TfmTessmar form(*tool.Process);
  form.ArrangeLayout();
  // Arranged twice to check that a second arrangement leaves the size as the first one set it.
  form.ArrangeLayout();
  EXPECT_EQ(Global().ScreenDensity, 96);
  EXPECT_EQ(form.size(), QSize(780, 605)) << "arranging again does not grow the window";
  EXPECT_EQ(form.maximumSize(), QSize(790, 615));
}

// ---------------------------------------------------------------- welcome

TEST(Tessmar_fmPhoto, WelcomeWindow) {
  App();
  TToolInstallation tool;
  TfmPhoto photo(*tool.Process);
  EXPECT_EQ(Std(photo.windowTitle()), "Kelvane: Welcome");
  EXPECT_EQ(Std(photo.findChild<QLabel*>("LabelHeading")->text()), "Kelvane: Welcome");
  // The image label takes the picture's size constants.
  EXPECT_EQ(photo.Image1()->size(), QSize(PictureWidth, PictureHeight));
  EXPECT_EQ(Std(photo.btnAbort()->text()), "Cancel");
  EXPECT_EQ(Std(photo.btnAbort()->toolTip()), "Cancel the Kelvane installation");
  EXPECT_EQ(Std(photo.btnNext()->text()), "&Next");
  EXPECT_EQ(Std(photo.btnNext()->toolTip()),
            "Save settings, request secure certificate, and continue the Kelvane installation");

  photo.show();
  Settle();
  // A release at (5, 5) counts as the click on the picture; sendEvent delivers it at once, so the
  // information message is recorded by the next line.
  QMouseEvent click(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(photo.Image1(), &click);
  ASSERT_EQ(tool.UI.Of("information").size(), 1u);
  EXPECT_NE(tool.UI.Of("information")[0].find("drawn for Kelvane"), std::string::npos);

  photo.btnAbort()->click();
  EXPECT_EQ(photo.result(), QDialog::Rejected);
}

TEST(Tessmar_fmPhoto, ThePictureIsDrawnAtTheScreensDensity) {
  App();
  // At 1.25 the picture is 460 by 344 pixels; dividing by 1.25 gives 368 by 275.2, which toSize
  // rounds to 275.
  const QPixmap picture = DrawWelcomePicture(1.25);
  EXPECT_EQ(picture.size(), QSize(460, 344));
  EXPECT_EQ(picture.deviceIndependentSize().toSize(), QSize(368, 275));
  const QImage image = picture.toImage();
  // A pixel near the top and one near the bottom must differ in colour.
  EXPECT_NE(image.pixelColor(10, 10), image.pixelColor(10, 330)) << "sky above, hills below";
}

// ------------------------------------------------------------ the windows

TEST(Tessmar_ToolWindows, BackReturnsToTheWelcomeWindowAndCancelEndsTheRun) {
  App();
  TToolInstallation tool;
  TToolWindows windows(*tool.Process);
  // One scripted "yes" answers the question asked on cancelling.
  tool.UI.Answers = {true};
  std::vector<std::string> seen;
  // Presses the buttons a person would, as each modal window comes up.
  QTimer driver;
  // Main runs each window modally, so this timer, polling every 20 ms, fires inside those loops
  // and presses the buttons.
  driver.setInterval(20);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    // The first welcome presses Next and the later one presses Cancel; the settings window always
    // presses Back.
    if (windows.fmPhoto().isVisible()) {
      seen.push_back("welcome");
      (seen.size() == 1 ? windows.fmPhoto().btnNext() : windows.fmPhoto().btnAbort())->click();
    } else if (windows.fmTessmar().isVisible()) {
      seen.push_back("settings: " + Std(windows.fmTessmar().LabelURL()->text()));
      windows.fmTessmar().Button(btnAbort)->click();
    }
  });
  driver.start();
  // Returns only after the second welcome's Cancel has been confirmed.
  tool.Process->Main(windows);
  // Three windows in turn: welcome, settings, and welcome again after Back.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "welcome");
  EXPECT_TRUE(std::regex_match(seen[1], std::regex("settings:  https://:443/Door_[A-Za-z0-9]{16} ")))
      << seen[1] << ": a new installation is proposed a login path nobody can guess";
  EXPECT_EQ(seen[2], "welcome");
  EXPECT_FALSE(tool.Exists("Vardex.cfg")) << "showing the settings writes nothing";
  EXPECT_EQ(tool.UI.Shown, (std::vector<std::string>{"ask: Do you want to cancel the installation of Kelvane?"}));
  EXPECT_FALSE(tool.Exists("tessmar_cancel.log")) << "cancelling leaves nothing behind";
}

// ------------------------------------------------------------ help viewer

TEST(Tessmar_QtUserInterface, HelpViewerOpensAtTheTopic) {
  App();
  TToolInstallation tool;
  tool.Dir.WriteFile("Docs/help.html",
                     "<html><body><h1><a name=\"1999\"></a>Start</h1><p>text</p><h2><a name=\"1097\"></a>Users</h2>"
                     "</body></html>");
  TQtUserInterface ui;
  // A missing help file makes ShowHelp return false.
  EXPECT_FALSE(ui.ShowHelp(tool.Folder + "Docs/missing.html", 1999));
  ASSERT_TRUE(ui.ShowHelp(tool.Folder + "Docs/help.html", 1097));
  ASSERT_NE(ui.HelpViewer(), nullptr);
  EXPECT_TRUE(ui.HelpViewer()->isVisible());
  auto* browser = ui.HelpViewer()->findChild<QTextBrowser*>("HelpBrowser");
  // The browser opens the file at the topic number as its fragment.
  EXPECT_EQ(Std(browser->source().fragment()), "1097");
  EXPECT_NE(Std(browser->toPlainText()).find("Users"), std::string::npos);
}

TEST(Tessmar_QtUserInterface, ShippedHelpFileHasEveryTopic) {
  App();
  // KELVANE_SOURCE_DIR is given at build time, so the check reads the help file from the source
  // tree, not from an installation.
  const QString helpFile = QString(KELVANE_SOURCE_DIR) + "/Docs/vardex.html";
  QFile file(helpFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const std::string html = file.readAll().toStdString();
  // Every topic number the program opens needs its own anchor in the file.
  for (int topic : {1091, 1092, 1093, 1094, 1095, 1096, 1097, 1999}) {
    EXPECT_NE(html.find("<a name=\"" + std::to_string(topic) + "\"></a>"), std::string::npos) << topic;
  }
}

}  // namespace
}  // namespace kelvane
