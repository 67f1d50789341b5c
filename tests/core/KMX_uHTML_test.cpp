/*
 * Tests THTML, which builds the login, confirmation and error pages from template files in a Web
 * folder. It replaces $-macros with the caller's text, the time from an injected clock, and
 * settings such as certificate name and expiry, version, shutdown permission and a
 * scheduled-action message. A template file is looked at again once the fake clock has moved on by
 * more than a second. An empty file gives a built-in page equal to the shipped template, and so
 * does an oversize file, which is reported once. Files are decoded according to their byte-order
 * mark into ISO-8859-1, with numeric references for characters beyond it, and the last test
 * renders from four threads while templates and settings change.
 */
#include "KMX_uHTML.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "TempDir.h"
#include "TestShell.h"

namespace kelvane {
namespace {

using testing::FakeClock;
using testing::LocalTimePoint;
using testing::ReadFile;
using testing::TempDir;
using testing::NativePath;
using testing::PosixOnly;

// The exact markup the login page puts in for $OptionalShutdown when shutdown is allowed; several
// tests search for it verbatim.
const std::string ShutdownButton =
    "&nbsp;&nbsp; or &nbsp;&nbsp;<input type=\"submit\" name=\"Action\" value=\"Shutdown\"/>";
// Every macro name separated by bars, so a page rendered from it shows which macros that page
// replaces and which it leaves as plain text; $CommonName appears twice to show that every
// occurrence is replaced, not just the first.
const std::string AllMacros =
    "$Request|$ActionTime|$ActionTaken|$SecurityNote|$Error|$CommonName|$EvalEnds|$OptionalShutdown|$KMXVer|$CommonName|"
    "$FollowServer|$WhenOptions|$MessageLimit|$Scheduled";
// What the login page offers for "When".
const std::string WhenOptions =
    "<option value=\"now\" selected>Now</option><option value=\"1\">In 1 minute</option>"
    "<option value=\"5\">In 5 minutes</option><option value=\"15\">In 15 minutes</option>"
    "<option value=\"30\">In 30 minutes</option><option value=\"60\">In 60 minutes</option>"
    "<option value=\"at\">At (time today)</option>";
// What a reboot confirmation puts in for "$FollowServer".
const std::string FollowElement = "<script src=\"/Vardex_Login/follow.js\" data-action=\"reboot\" defer></script>";

// Writes each UTF-16 code unit as two bytes, low byte first, so a test can build a little-endian
// template file; for example u"A" becomes the two bytes 'A' and zero. The caller prepends the mark
// itself.
std::string Utf16Le(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// Collects each distinct $-word; a name stops at the first non-letter, so
// "$KMXVer$OptionalShutdown" gives two macros and "$" alone gives none.
std::set<std::string> MacrosIn(const std::string& text) {
  std::set<std::string> macros;
  const std::regex macro(R"(\$[A-Za-z]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), macro); it != std::sregex_iterator(); ++it) {
    macros.insert(it->str());
  }
  return macros;
}

class HTMLTest : public ::testing::Test {
 protected:
  // A fixed certificate name, expiry and version give every page known text for $CommonName,
  // $EvalEnds and $KMXVer.
  void SetUp() override {
    html.SetCertificate({"server.example", LocalTimePoint(2030, 12, 31, 12, 0, 0)});
    html.SetVersion("4.5.0.8");
  }

  void WriteTemplate(const std::string& name, const std::string& content) const {
    dir.WriteFile("Web/" + name, content);
  }
  // Replaces a template the way an editor saves it: written beside it, then
  // renamed over it, so a reader sees the old or the new file, never half.
  void ReplaceTemplate(const std::string& name, const std::string& content) const {
    // The new content gets its own file first, and the rename then swaps it in under the
    // template's name in one step.
    const std::string staged = dir.WriteFile("Web/" + name + ".new", content);
    std::filesystem::rename(staged, dir.Path() + "Web/" + name);
  }
  // Empty files are how a test asks for the built-in pages; a missing file would instead make that
  // page throw EFileOpenError.
  void EmptyTemplates() const {
    for (const char* name : {"KMX_Login.html", "KMX_Confirm.html", "KMX_Error.html"}) WriteTemplate(name, "");
  }

  // The argument fills $Request, which the login page uses as its form's action.
  std::string Login() const { return html.GetLoginPage("Result_Vardex_Login"); }
  // The three arguments fill $ActionTaken, $SecurityNote and $FollowServer; an empty follow leaves
  // nothing where $FollowServer stood.
  std::string Confirm(std::string_view follow = FollowElement) const {
    return html.GetConfirmPage("Server reboot initiated.", "It was the first usage by admin", follow);
  }
  std::string Error() const { return html.GetErrorPage("You are not authorized."); }

  TempDir dir;
  // The injected clock fixes the $ActionTime text, and Advance lets a test push past the re-read
  // interval without sleeping.
  FakeClock clock{LocalTimePoint(2013, 1, 9, 7, 50, 29)};
  // Declared after dir and clock, so both are already constructed when html is built from them.
  THTML html{dir.Path(), clock.AsClock()};
};

struct PageCase {
  const char* file;
  std::function<std::string()> render;
  std::string expected;
};

// Login fills its own macros ($MessageLimit becomes 200, $Scheduled becomes empty) but leaves
// $ActionTaken, $SecurityNote, $Error and $FollowServer; confirm and error leave the login-only
// macros as text.
TEST_F(HTMLTest, EveryMacroOfThePageIsReplacedAndTheOthersStay) {
  html.SetShutdownAllowed(true);
  const std::vector<PageCase> cases = {
      {"KMX_Login.html", [this] { return Login(); },
       "Result_Vardex_Login|09-Jan-2013 07:50:29|$ActionTaken|$SecurityNote|$Error|server.example|"
       "31-Dec-2030 12:00:00|" + ShutdownButton + "|4.5.0.8|server.example|$FollowServer|" + WhenOptions + "|200|"},
      {"KMX_Confirm.html", [this] { return Confirm(); },
       "$Request|09-Jan-2013 07:50:29|Server reboot initiated.|It was the first usage by admin|$Error|"
       "server.example|31-Dec-2030 12:00:00|$OptionalShutdown|4.5.0.8|server.example|" + FollowElement +
           "|$WhenOptions|$MessageLimit|$Scheduled"},
      {"KMX_Error.html", [this] { return Error(); },
       "$Request|09-Jan-2013 07:50:29|$ActionTaken|$SecurityNote|You are not authorized.|server.example|"
       "31-Dec-2030 12:00:00|$OptionalShutdown|4.5.0.8|server.example|$FollowServer|$WhenOptions|$MessageLimit|"
       "$Scheduled"},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case writes a different file, so every page here reads its template for the first time
    // and no clock advance is needed.
    WriteTemplate(c.file, AllMacros);
    EXPECT_EQ(c.render(), c.expected);
  }
  // Any other confirmation follows nothing: the macro leaves nothing behind.
  EXPECT_EQ(Confirm("").find("$FollowServer"), std::string::npos);
  EXPECT_EQ(Confirm("").find("<script"), std::string::npos);
}

TEST_F(HTMLTest, EachReplacementWorksOnTheResultOfTheOneBefore) {
  WriteTemplate("KMX_Error.html", "[$Error]");
  WriteTemplate("KMX_Confirm.html", "[$ActionTaken]");
  // "$KMXVer" comes after "$Error", "$ActionTime" before it.
  EXPECT_EQ(html.GetErrorPage("v$KMXVer at $ActionTime"), "[v4.5.0.8 at $ActionTime]");
  // The same on the confirmation page: $ActionTaken is replaced before $SecurityNote, so the note
  // also fills the macro inside the action text.
  EXPECT_EQ(html.GetConfirmPage("done; $SecurityNote", "note"), "[done; note]");
}

TEST_F(HTMLTest, TheLoginPageOffersShutdownOnlyWhenAllowed) {
  EmptyTemplates();
  const std::string without = Login();
  EXPECT_EQ(without.find("value=\"Shutdown\""), std::string::npos);
  EXPECT_EQ(without.find("$OptionalShutdown"), std::string::npos);
  // Without shutdown the wrapper div is still there but empty, so the page layout does not depend
  // on the setting.
  EXPECT_NE(without.find("<div class=\"apart\"></div>"), std::string::npos);

  html.SetShutdownAllowed(true);
  const std::string with = Login();
  EXPECT_NE(with.find("<div class=\"apart\">" + ShutdownButton + "</div>"), std::string::npos);
  html.SetShutdownAllowed(false);
  // Switching back off gives the same page byte for byte, so the allowed render leaves no state
  // behind.
  EXPECT_EQ(Login(), without);
}

TEST_F(HTMLTest, TheLoginPageTellsOfAScheduledActionUntilItIsOver) {
  WriteTemplate("KMX_Login.html", "[$Scheduled]");
  EXPECT_EQ(Login(), "[]");
  html.SetScheduled("A reboot is scheduled for 16:00.");
  EXPECT_EQ(Login(), "[A reboot is scheduled for 16:00.]");
  // Setting an empty message clears the notice, and $Scheduled again renders as nothing.
  html.SetScheduled("");
  EXPECT_EQ(Login(), "[]");
}

// The built-in pages are the shipped templates: with the template files empty
// (or unusable) the pages come out exactly as from the files in Web/.
TEST_F(HTMLTest, EmptyTemplateFilesGiveTheShippedPages) {
  // Shutdown is allowed so that the login page includes the button, which the parts list below
  // looks for.
  html.SetShutdownAllowed(true);
  for (const char* name : {"KMX_Login.html", "KMX_Confirm.html", "KMX_Error.html"}) {
    // Copies each shipped template from the source tree into the test's Web folder, read as raw
    // bytes.
    std::ifstream file(std::string(KELVANE_SOURCE_DIR) + "/Web/" + name, std::ios::binary);
    WriteTemplate(name, std::string(std::istreambuf_iterator<char>(file), {}));
  }
  const std::string login = Login(), confirm = Confirm(), error = Error();
  EmptyTemplates();
  // Built-in and file-rendered pages must match byte for byte, so changing a shipped template
  // means changing the built-in page too.
  EXPECT_EQ(Login(), login);
  EXPECT_EQ(Confirm(), confirm);
  EXPECT_EQ(Error(), error);

  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {login,
       {"<title>Kelvane Login</title>", "action=\"Result_Vardex_Login\"", "server.example", "09-Jan-2013 07:50:29",
        "name=\"UserName\"", "name=\"Password\"", "name=\"Code\"", "value=\"Reload Configuration\"",
        "value=\"Reboot\"", ShutdownButton, "31-Dec-2030 12:00:00", "4.5.0.8"}},
      {confirm, {"<title>Kelvane Confirmation</title>", "Server reboot initiated.", "It was the first usage by admin"}},
      {error, {"<title>Kelvane Error</title>", "You are not authorized."}},
  };
  for (const auto& [page, parts] : cases) {
    // No '$' remains, so every macro in the shipped pages was replaced.
    EXPECT_EQ(page.find('$'), std::string::npos) << page;
    for (const std::string& part : parts) EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
  }
  // The confirmation page carries no form.
  EXPECT_EQ(confirm.find("<form"), std::string::npos);
}

struct DecodeCase {
  const char* name;
  std::string file;
  std::string page;  // empty: the built-in page
};

// A mark selects UTF-16 LE or UTF-8; without one the bytes are read as code page 1252. Characters
// inside ISO-8859-1 stay single bytes, others become &#N; references, malformed sequences and lone
// surrogates become &#65533;, and a trailing odd UTF-16 byte is dropped. A file that decodes to
// nothing gives the built-in page.
TEST_F(HTMLTest, TemplateFilesAreDecodedToIso88591WithReferencesBeyondIt) {
  const std::vector<DecodeCase> cases = {
      {"UTF-16 LE with mark", "\xFF\xFE" + Utf16Le(u"<p>\u00E9\u20AC\U0001F600</p>"),
       "<p>\xE9&#8364;&#128512;</p>"},
      {"UTF-16 odd last byte dropped", std::string("\xFF\xFE" "A\0B\0C", 7), "AB"},
      {"UTF-16 lone surrogate", std::string("\xFF\xFE\x00\xD8" "A\0", 6), "&#65533;A"},
      {"UTF-8 with mark", "\xEF\xBB\xBF<p>\xC3\xA9\xE2\x82\xAC</p>", "<p>\xE9&#8364;</p>"},
      {"UTF-8 with mark, malformed bytes", "\xEF\xBB\xBF" "a\xC3(\xFF\xE2\x82" "b", "a&#65533;(&#65533;&#65533;b"},
      {"ASCII with UTF-8 mark", "\xEF\xBB\xBF<p>Hi</p>", "<p>Hi</p>"},
      {"ASCII without mark", "<p>Hi</p>", "<p>Hi</p>"},
      {"UTF-8 without mark is read as code page 1252", "<p>\xE2\x82\xAC</p>", "<p>\xE2&#8218;\xAC</p>"},
      {"code page 1252", "\x80 \x93q\x94 \xE9 \x81", "&#8364; &#8220;q&#8221; \xE9 \x81"},
      {"file shorter than a mark", "\xE9!", "\xE9!"},
      {"zero bytes", "", ""},
      {"nothing but the UTF-8 mark", "\xEF\xBB\xBF", ""},
      {"nothing but the UTF-16 mark", "\xFF\xFE", ""},
      {"UTF-16 mark and one odd byte", "\xFF\xFE" "A", ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir app;
    app.WriteFile("Web/KMX_Error.html", c.file);
    // A fresh folder and renderer for each case, so no template read in an earlier case can be
    // reused.
    THTML renderer(app.Path(), clock.AsClock());
    const std::string page = renderer.GetErrorPage("x");
    if (c.page.empty()) {
      EXPECT_NE(page.find("<title>Kelvane Error</title>"), std::string::npos) << page;
    } else {
      EXPECT_EQ(page, c.page);
    }
  }
}

TEST_F(HTMLTest, AMissingTemplateFileFailsThatPageOnly) {
  WriteTemplate("KMX_Login.html", "login");
  WriteTemplate("KMX_Error.html", "error");
  try {
    Confirm();
    FAIL() << "no error for a missing template";
  } catch (const EFileOpenError& error) {
    // The message names the native form of the path and the system's reason.
    EXPECT_EQ(std::string(error.what()),
              "Cannot open file \"" + NativePath(dir.Path() + "Web/KMX_Confirm.html") + "\". No such file or directory");
  }
  // The other two pages still render from their own files, so one bad template does not stop the
  // rest.
  EXPECT_EQ(Login(), "login");
  EXPECT_EQ(Error(), "error");
  // A folder in place of the file cannot be opened as a template either.
  std::filesystem::create_directories(dir.Path() + "Web/KMX_Confirm.html");
  // Moving past the re-read interval makes the renderer look at the path again, where it now finds
  // a folder.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_THROW(Confirm(), EFileOpenError);
}

TEST_F(HTMLTest, TemplateNamesMatchWhateverTheirCase) {
  // A lower-case folder and file name with an upper-case extension are still found.
  dir.WriteFile("web/kmx_error.HTML", "[$Error]");
  EXPECT_EQ(Error(), "[You are not authorized.]");
}

TEST_F(HTMLTest, AChangedTemplateFileShowsWithinASecond) {
  WriteTemplate("KMX_Error.html", "old $Error");
  EXPECT_EQ(html.GetErrorPage("e"), "old e");

  WriteTemplate("KMX_Error.html", "new $Error");
  // 1100 ms is past the one-second interval, so the new content shows; the same step below lets
  // the removal and the emptying be seen.
  clock.Advance(std::chrono::milliseconds(1100));
  EXPECT_EQ(html.GetErrorPage("e"), "new e");

  std::filesystem::remove(dir.Path() + "Web/KMX_Error.html");
  clock.Advance(std::chrono::milliseconds(1100));
  // Once the file is gone the page throws again rather than keep serving the text it read before.
  EXPECT_THROW(html.GetErrorPage("e"), EFileOpenError);

  WriteTemplate("KMX_Error.html", "");
  clock.Advance(std::chrono::milliseconds(1100));
  EXPECT_NE(html.GetErrorPage("e").find("<title>Kelvane Error</title>"), std::string::npos);
}

TEST_F(HTMLTest, ATemplateTooLargeToServeGivesTheBuiltInPageAndIsReported) {
  std::vector<std::string> problems;
  html.SetProblemSink([&](const std::string& problem) { problems.push_back(problem); });
  // "$Error" plus 262144 filler bytes is 262150 bytes, over the limit.
  WriteTemplate("KMX_Error.html", "$Error" + std::string(256 * 1024, 'x'));
  EXPECT_NE(html.GetErrorPage("e").find("<title>Kelvane Error</title>"), std::string::npos);
  clock.Advance(std::chrono::milliseconds(1100));
  // After the re-read interval the file is looked at again, still too large, and the problem is
  // not reported a second time.
  EXPECT_NE(html.GetErrorPage("e").find("<title>Kelvane Error</title>"), std::string::npos);
  ASSERT_EQ(problems.size(), 1u) << "reported once, not on every look at the file";
  EXPECT_EQ(problems[0], "Template file \"" + NativePath(dir.Path() + "Web/KMX_Error.html") + "\" is larger than 262144 bytes; the "
                         "built-in page is sent instead.");

  WriteTemplate("KMX_Error.html", "$Error" + std::string(256 * 1024 - 6, 'x'));
  clock.Advance(std::chrono::milliseconds(1100));
  // Six macro bytes plus 262138 filler bytes is exactly 262144 bytes and is served; "$Error"
  // becomes "e", so the page is 262139 bytes.
  EXPECT_EQ(html.GetErrorPage("e").size(), 256u * 1024 - 5);
}

// Ties each shipped template to the exact set of macros its page uses, $PasskeyScript included on
// the login page, and checks that rendering leaves none of them behind.
TEST_F(HTMLTest, TheShippedTemplatesUseThePagesMacrosAndRenderCompletely) {
  const std::filesystem::path shipped = std::filesystem::path(KELVANE_SOURCE_DIR) / "Web";
  struct ShippedCase {
    const char* file;
    std::set<std::string> macros;
    std::function<std::string()> render;
    std::vector<std::string> parts;
  };
  html.SetShutdownAllowed(true);
  const std::vector<ShippedCase> cases = {
      {"KMX_Login.html",
       {"$Request", "$ActionTime", "$CommonName", "$EvalEnds", "$OptionalShutdown", "$KMXVer", "$WhenOptions",
        "$MessageLimit", "$Scheduled", "$PasskeyScript"},
       [this] { return Login(); },
       {"<title>Kelvane Login</title>", "action=\"Result_Vardex_Login\"", "name=\"UserName\"", "name=\"Password\"",
        "value=\"Reload Configuration\"", "value=\"Reboot\"", ShutdownButton,
        "<select name=\"When\" aria-label=\"When\">" + WhenOptions + "</select>", "type=\"time\" name=\"At\"",
        "name=\"Message\" size=\"30\" maxlength=\"200\"", "value=\"Cancel scheduled action\"",
        "value=\"Add a passkey\"", "id=\"PasskeyPlace\""}},
      {"KMX_Confirm.html",
       {"$ActionTime", "$ActionTaken", "$SecurityNote", "$CommonName", "$EvalEnds", "$KMXVer", "$FollowServer"},
       [this] { return Confirm(); },
       {"<title>Kelvane Confirmation</title>", "Server reboot initiated.", "It was the first usage by admin",
        FollowElement, "id=\"ServerState\""}},
      {"KMX_Error.html",
       {"$ActionTime", "$Error", "$CommonName", "$EvalEnds", "$KMXVer"},
       [this] { return Error(); },
       {"<title>Kelvane Error</title>", "You are not authorized."}},
  };
  for (const ShippedCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = ReadFile((shipped / c.file).string());
    ASSERT_FALSE(text.empty());
    // Plain ASCII reads the same whichever way a file is decoded.
    for (char ch : text) ASSERT_LT(static_cast<unsigned char>(ch), 0x80);
    // An exact set: a macro added to a template, or one dropped from it, makes this fail.
    EXPECT_EQ(MacrosIn(text), c.macros);

    WriteTemplate(c.file, text);
    const std::string page = c.render();
    EXPECT_TRUE(MacrosIn(page).empty()) << page;
    std::vector<std::string> parts = c.parts;
    // Text every page shows: certificate name, action time, expiry and version.
    parts.insert(parts.end(), {"server.example", "09-Jan-2013 07:50:29", "Valid until 31-Dec-2030 12:00:00", "4.5.0.8"});
    for (const std::string& part : parts) EXPECT_NE(page.find(part), std::string::npos) << part;
  }
}

// Four readers render the login page in a loop while the main thread swaps the template between
// "B", an empty file and a macro template, and flips the shutdown and version settings. Any page
// outside the set of expected results counts as bad.
TEST_F(HTMLTest, PagesRenderConcurrentlyWhileTheTemplateAndSettingsChange) {
  // PosixOnly returns a reason to skip, or an empty string where the test can run.
  const std::string why = PosixOnly("Windows refuses to rename a file over a template that a reader holds open");
  if (!why.empty()) GTEST_SKIP() << why;
  WriteTemplate("KMX_Login.html", "A $KMXVer$OptionalShutdown");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string page = html.GetLoginPage("r");
        // Any version may pair with either shutdown state, because the two setters run one after
        // the other and a render can fall between them; the empty file gives the built-in page,
        // recognised by its doctype prefix.
        const bool known = page == "A 4.5.0.8" || page == "A 4.5.0.9" || page == "A 4.5.0.8" + ShutdownButton ||
                           page == "A 4.5.0.9" + ShutdownButton || page == "B" || page.rfind("<!DOCTYPE html>", 0) == 0;
        if (!known) ++bad;
        // Moving the clock on at every render keeps crossing the re-read interval, so the replaced
        // templates are really read while the test runs.
        clock.Advance(std::chrono::milliseconds(50));
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ReplaceTemplate("KMX_Login.html", i % 3 == 0 ? "B" : i % 3 == 1 ? "" : "A $KMXVer$OptionalShutdown");
    html.SetShutdownAllowed(i % 2 == 0);
    html.SetVersion(i % 2 == 0 ? "4.5.0.8" : "4.5.0.9");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  // Reached only after every reader has been joined, so the count is final.
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kelvane
