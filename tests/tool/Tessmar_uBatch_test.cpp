/*
 * Tests the tool's command-line entry: ParseToolCommand chooses windows, help, version, batch or
 * an error from the arguments, and RunBatch runs a whole batch against string streams that stand
 * in for standard input, output and error. RunBatch works on the tool's shared globals, so each
 * batch test calls ResetGlobals before and after, or one run's state would reach the next. A fresh
 * TempDir is the installation folder each time. A run is judged by its exit status, by a fragment
 * of standard error or output, and by what it left in Vardex.cfg and the Cert folder.
 */
#include "Tessmar_uBatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "LoopbackHttpServer.h"
#include "TempDir.h"
#include "Tessmar_uGlobal.h"
#include "ucIniFile.h"
#include "ucPasswordHash.h"
#include "ucPaths.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// ------------------------------------------------------------ arguments

TEST(Tessmar_Batch, TheCommandLineChoosesWindowsOrNot) {
  struct TCase {
    std::vector<std::string> Arguments;
    TToolCommand Command;
  };
  // Unknown arguments such as "-platform offscreen" still open the windows, and --help wins even
  // after --batch. --answers without --batch is an error, because answers belong to batch mode
  // only.
  const TCase cases[] = {
      {{}, TToolCommand::Windows},
      {{"-platform", "offscreen"}, TToolCommand::Windows},
      {{"--help"}, TToolCommand::Help},
      {{"--batch", "--help"}, TToolCommand::Help},
      {{"--version"}, TToolCommand::Version},
      {{"--batch", "--answers", "a.cfg"}, TToolCommand::Batch},
      {{"--answers", "a.cfg"}, TToolCommand::Error},
  };
  for (const TCase& test : cases) {
    std::string error;
    EXPECT_EQ(ParseToolCommand(test.Arguments, error), test.Command) << ::testing::PrintToString(test.Arguments);
  }
}

// ------------------------------------------------------------ failures

// Batch runs that must end with 1, the reason on standard error and nothing
// written: the same checks and messages as the window.
TEST(Tessmar_Batch, RefusalsEndWithOneAndTheReason) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Arguments;
    std::string Input;
    std::string Reason;
  };
  // A valid answers file is written for every case, so each refusal comes from the case's own
  // arguments or input and not from the file.
  const std::string answers = "[Configuration]\nCommonName=localhost\nVardexPort=8443\n"
                              "[CertificateRequest]\nCountry=NZ\nAuthorityURL=http://127.0.0.1:9/certreq\n";
  // Reason is only a fragment searched for in standard error. The missing-file case therefore
  // checks nothing but the "tessmar: " prefix.
  const TCase cases[] = {
      {"no users", {"--answers", "answers.cfg"}, "", "error: Enter at least one Username and Password."},
      {"a user line without =", {"--answers", "answers.cfg", "--users", "-"}, "alice\n",
       "error: The syntax for Users and Passwords requires a = on each line."},
      {"port 443 not accepted", {"--answers", "answers.cfg", "--port", "443", "--users", "-"}, "a=b\n",
       "(answered no; --accept-port-443 answers yes)"},
      {"a password on the command line", {"--password", "secret"}, "",
       "tessmar: --password: passwords are never taken from the command line"},
      {"a one-letter country", {"--answers", "answers.cfg", "--users", "-", "--country", "q"}, "a=b\n",
       "error: The 2 letter country code is required for the secure certificate."},
      {"a missing answers file", {"--answers", "missing.cfg"}, "", "tessmar: "},
      {"an unknown switch", {"--colour", "red"}, "", "tessmar: unknown option --colour"},
      {"a second factor for nobody", {"--totp", "zed"}, "", "tessmar: --totp: there is no user zed in the [UserList]"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    ResetGlobals();
    TempDir folder;
    folder.WriteFile("answers.cfg", answers);
    // Path() is joined to file names without a separator, so it ends with one. An argument ending
    // in ".cfg" becomes a path in this folder: "answers.cfg" names the file written above, and
    // "missing.cfg" names one that is absent.
    std::vector<std::string> arguments = {"--batch", "--folder", folder.Path()};
    for (const std::string& argument : test.Arguments) {
      arguments.push_back(argument.ends_with(".cfg") ? folder.Path() + argument : argument);
    }
    std::istringstream in(test.Input);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunBatch(arguments, folder.Path(), folder.Path() + "tessmar", in, out, err), 1);
    EXPECT_NE(err.str().find(test.Reason), std::string::npos) << err.str();
    // A missing Vardex.cfg shows that the refusal came before any save.
    EXPECT_FALSE(FileExists(folder.Path() + "Vardex.cfg")) << "nothing saved";
  }
  ResetGlobals();
}

// A batch that gets no certificate saves the settings, reports the
// authority's failure, ends with 1 and leaves no key.
TEST(Tessmar_Batch, NoCertificateEndsWithOneAndLeavesNoKey) {
  ResetGlobals();
  TempDir folder;
  // Cert is made beforehand so that the check at the end can see the run leave nothing in it.
  fs::create_directories(folder.Path() + "Cert");
  const std::vector<std::string> arguments = {
      "--batch", "--folder", folder.Path(), "--common-name", "localhost", "--port", "8443", "--country", "nz",
      "--state", "Canterbury", "--locality", "Christchurch", "--organization", "Example Ltd", "--org-section", "Ops",
      "--email", "admin@example.com", "--users", "-", "--authority-url",
      "http://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + "/certreq"};
  // "--users -" reads the user lines from input, here one user with a password.
  std::istringstream in("alice=Crocus1\n");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunBatch(arguments, folder.Path(), folder.Path() + "tessmar", in, out, err), 1);
  EXPECT_NE(err.str().find("error: The certificate authority at http://127.0.0.1:"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("has not granted a certificate: it could not be reached"), std::string::npos) << err.str();
  EXPECT_NE(out.str().find("Generating certificate request"), std::string::npos) << out.str();
  const std::string config = testing::ReadFile(folder.Path() + "Vardex.cfg");
  // The country given as "nz" is saved as "NZ", and the saved lines end with CR LF.
  EXPECT_NE(config.find("Country=NZ\r\n"), std::string::npos) << config;
  EXPECT_NE(config.find("AuthorityURL=http://127.0.0.1:"), std::string::npos) << config;
  // The stored UserList value is checked with CheckPassword against the plain password, because it
  // is not the password itself.
  EXPECT_TRUE(CheckPassword(TIniReader(config).ReadString("UserList", "alice", ""), "Crocus1")) << config;
  EXPECT_TRUE(fs::is_empty(folder.Path() + "Cert"));
  ResetGlobals();
}

}  // namespace
}  // namespace kelvane
