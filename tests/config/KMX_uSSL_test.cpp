/*
 * Tests certificate helpers in two groups. Pure parsers read openssl's text output: common names
 * from both subject forms, certificate dates with one- and two-digit days, years beyond the
 * clock's range, and dates that cannot be read. TCertificateChecks runs the openssl program found
 * in a folder set by CheckOpenSSLFolder. It reports problems as lines through the callback it was
 * built with and answers each check with true or false. Its cases run the real program on a test
 * PKI and shell scripts posing as openssl that hang or print garbage.
 */
#include "KMX_uSSL.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cerrno>
#include <chrono>
#include <vector>

#include "TempDir.h"
#include "TestPki.h"
#include "TestShell.h"
#include "ucPaths.h"
#include "ucTime.h"

namespace kelvane {
namespace {

// Owner rwx, group and others r-x, so the shell script can be started as the openssl program.
void MakeExecutable(const std::string& file) {
  using std::filesystem::perms;
  std::filesystem::permissions(file, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                         perms::others_exec);
}

using testing::TempDir;
using testing::ReadFile;
using testing::WriteTestPki;
using testing::InstallOpensslProgram;
using testing::PosixOnly;
using testing::NativePath;

struct CommonNameCase {
  const char* Output;
  const char* CommonName;
};

TEST(KMX_uSSL, ExtractsTheCommonNameFromBothSubjectForms) {
  // The cases show that a name ends at the next ", key =" part or at "/", that an escaped comma is
  // kept with its backslash, and that a subject without CN still succeeds with an empty name.
  const std::vector<CommonNameCase> cases = {
      {"        Subject: C = US, ST = Ohio, O = Acme, CN = server.example, emailAddress = a@b.c\n", "server.example"},
      {"Subject: C=US, O=Acme, CN=server.example/emailAddress=a@b.c\r\nNext: x\n", "server.example"},
      {"Subject: CN = localhost\n", "localhost"},
      {"Subject: CN = Acme\\, Inc, O = Acme\n", "Acme\\, Inc"},
      {"Subject: CN = a, b, O = c\n", "a, b"},
      {"Subject: C = US, O = Acme\n        Issuer: CN = root\n", ""},
      {"Subject: CN=", ""},
  };
  for (const CommonNameCase& c : cases) {
    // Starting from "stale" shows the name is overwritten, even with an empty one.
    std::string name = "stale";
    EXPECT_TRUE(ExtractCommonName(c.Output, name)) << c.Output;
    EXPECT_EQ(name, c.CommonName) << c.Output;
  }
  std::string name;
  // Without a Subject line the extraction fails.
  EXPECT_FALSE(ExtractCommonName("Issuer: CN = root\n", name));
}

TEST(KMX_uSSL, ReadsCertificateDatesWithOneAndTwoDigitDays) {
  TimePoint date;
  TimePoint expected;
  // openssl pads a one-digit day with a space, as in "Jan  9".
  ASSERT_TRUE(ReadCertDate("            Not After : Jan  9 12:30:00 2014 GMT\n", "Not After :", date));
  ASSERT_TRUE(TryEncodeUtc(2014, 1, 9, 12, 30, 0, expected));
  EXPECT_EQ(date, expected);
  ASSERT_TRUE(ReadCertDate("Not Before: Dec 10 00:30:05 2026 GMT\n", "Not Before:", date));
  ASSERT_TRUE(TryEncodeUtc(2026, 12, 10, 0, 30, 5, expected));
  EXPECT_EQ(date, expected);
  // A missing label gives false; an unreadable date under the label throws instead, as the later
  // test shows.
  EXPECT_FALSE(ReadCertDate("Not Before: Dec 10 00:30:05 2026 GMT\n", "Not After :", date));
}

// Found by fuzzing: a year outside what TimePoint holds overflowed while the
// date was converted. Certificates do carry such years ("no expiry" is
// 9999-12-31); they read as the earliest or latest moment, in order.
TEST(KMX_uSSL, CertificateDatesBeyondTheClockRangeAreHeldAtItsEnds) {
  TimePoint date;
  // The year 2 lies before the clock's range and reads as its earliest moment.
  ASSERT_TRUE(ReadCertDate("            Not Before: Jan  9 12:30:00 2   ", "Not Before:", date));
  EXPECT_EQ(date, TimePoint::min());
  ASSERT_TRUE(ReadCertDate("Not After : Dec 31 23:59:59 9999 GMT\n", "Not After :", date));
  EXPECT_EQ(date, TimePoint::max());
  // This date is expected to fall past the clock's end and to read as its latest moment.
  ASSERT_TRUE(ReadCertDate("Not After : Apr 11 23:47:16 2262 GMT\n", "Not After :", date));
  EXPECT_EQ(date, TimePoint::max());
  // The last whole seconds inside the range are still exact.
  TimePoint expected;
  // One second earlier still encodes to a moment below max.
  ASSERT_TRUE(TryEncodeUtc(2262, 4, 11, 23, 47, 15, expected));
  EXPECT_LT(expected, TimePoint::max());
  ASSERT_TRUE(TryEncodeUtc(1677, 9, 21, 0, 12, 45, expected));
  EXPECT_GT(expected, TimePoint::min());
}

TEST(KMX_uSSL, UnreadableCertificateDatesAreRaised) {
  TimePoint date;
  // The cases cover an unknown month, day 32, 30 February, hour 25, a missing year and a line cut
  // short.
  for (const char* output : {"Not After : Foo  9 12:30:00 2014 GMT", "Not After : Jan 32 12:30:00 2014 GMT",
                             "Not After : Feb 30 12:30:00 2014 GMT", "Not After : Jan  9 25:30:00 2014 GMT",
                             "Not After : Jan  9 12:30:00 GMT", "Not After : Jan", "Not After :"}) {
    EXPECT_THROW(ReadCertDate(output, "Not After :", date), ECertDateError) << output;
  }
}

// The checks run against the real openssl program on a test PKI.
class KMX_uSSLChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes CAcert.pem, WSScert.pem and WSSkey.pem under Cert/; the tests below open the key with
    // "plover".
    WriteTestPki(Dir.Path() + "Cert/");
    InstallOpensslProgram(Dir.Path());
    // Every check needs the program folder set first.
    ASSERT_TRUE(Checks.CheckOpenSSLFolder(Dir.Path()));
  }

  TempDir Dir;
  std::vector<std::string> Errors;
  // Each error line a check reports is collected here for the tests to compare.
  TCertificateChecks Checks{[this](std::string_view line) { Errors.emplace_back(line); }};
};

TEST_F(KMX_uSSLChecks, GoodFilesPass) {
  // Paths are given with backslashes and in either letter case.
  EXPECT_TRUE(Checks.CheckCert("Cert\\CAcert.pem"));
  EXPECT_TRUE(Checks.CheckCert("CERT\\WSScert.pem"));
  EXPECT_TRUE(Checks.CheckKey("Cert\\WSSkey.pem", "plover"));
  TimePoint notBefore, notAfter;
  std::string commonName;
  ASSERT_TRUE(Checks.GetCertValues("Cert\\WSScert.pem", notBefore, notAfter, commonName));
  EXPECT_EQ(commonName, "localhost");
  // A minute of slack allows for clocks that differ slightly.
  EXPECT_LT(notBefore, std::chrono::system_clock::now() + std::chrono::minutes(1));
  EXPECT_GT(notAfter, std::chrono::system_clock::now());
  EXPECT_TRUE(Checks.CheckSignRootServer("Cert\\CAcert.pem", "Cert\\WSScert.pem"));
  EXPECT_TRUE(Errors.empty());
}

TEST_F(KMX_uSSLChecks, BrokenFilesFail) {
  Dir.WriteFile("Cert/empty.pem", "");
  Dir.WriteFile("Cert/garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(Checks.CheckCert("Cert\\empty.pem"));
  EXPECT_FALSE(Checks.CheckCert("Cert\\garbage.pem"));
  EXPECT_FALSE(Checks.CheckCert("Cert\\missing.pem"));
  EXPECT_FALSE(Checks.CheckKey("Cert\\WSSkey.pem", "wrong"));
  EXPECT_FALSE(Checks.CheckKey("Cert\\garbage.pem", "plover"));
  EXPECT_FALSE(Checks.CheckKey("Cert\\missing.pem", "plover"));
  TimePoint notBefore, notAfter;
  std::string commonName;
  EXPECT_FALSE(Checks.GetCertValues("Cert\\garbage.pem", notBefore, notAfter, commonName));
  // Nothing was started for the missing files, and openssl did start for the rest.
  EXPECT_TRUE(Errors.empty());
}

TEST_F(KMX_uSSLChecks, ServerCertificateOfAnotherAuthorityFailsTheSignerCheck) {
  const auto foreign = WriteTestPki(Dir.Path() + "Foreign/", {.ForeignAuthority = true});
  Dir.WriteFile("Cert/other.pem", ReadFile(foreign.Certificate));
  EXPECT_FALSE(Checks.CheckSignRootServer("Cert\\CAcert.pem", "Cert\\other.pem"));
  EXPECT_FALSE(Checks.CheckSignRootServer("Cert\\CAcert.pem", "Cert\\none.pem"));
  // Only the missing file produced an error line; the wrong signer just gives false.
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0], "CheckSignRootServer: File not found: " + NativePath(Dir.Path() + "Cert/none.pem"));
}

TEST(KMX_uSSLFolder, NeedsTheProgramInTheFolder) {
  TempDir dir;
  TCertificateChecks checks{[](std::string_view) {}};
  // A folder without the program fails, yet the folder is still kept with a trailing delimiter.
  EXPECT_FALSE(checks.CheckOpenSSLFolder(dir.Path() + "sub"));
  EXPECT_EQ(checks.OpenSSLFolder(), dir.Path() + "sub" + PathDelimiter);
}

// After one time-out the rest of the series fails at once: each check waiting
// out its own time-out would make a start with a hanging openssl last minutes.
TEST(KMX_uSSLFolder, AProgramThatHangsIsStoppedAndTheLaterChecksFailAtOnce) {
  const std::string why = PosixOnly("Windows starts only compiled programs: a shell script cannot pose as openssl.exe");
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string runs = dir.Path() + "runs";
  // Each start appends one line to runs and then sleeps 30 s.
  const std::string fake = dir.WriteFile("openssl", "#!/bin/sh\necho run >> '" + runs + "'\nsleep 30\n");
  MakeExecutable(fake);
  dir.WriteFile("Cert/WSScert.pem", "x");
  std::vector<std::string> errors;
  // The second argument is the time-out for each openssl run: 300 ms here.
  TCertificateChecks checks{[&](std::string_view line) { errors.emplace_back(line); }, std::chrono::milliseconds(300)};
  ASSERT_TRUE(checks.CheckOpenSSLFolder(dir.Path()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(checks.CheckCert("Cert\\WSScert.pem"));
  EXPECT_FALSE(checks.CheckKey("Cert\\WSScert.pem", "plover"));
  TimePoint notBefore, notAfter;
  std::string commonName;
  EXPECT_FALSE(checks.GetCertValues("Cert\\WSScert.pem", notBefore, notAfter, commonName));
  EXPECT_FALSE(checks.CheckSignRootServer("Cert\\WSScert.pem", "Cert\\WSScert.pem"));
  // The four checks together take well under the script's 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // A single line shows openssl was started only once.
  EXPECT_EQ(ReadFile(runs), "run\n");
  const std::string timedOut = " ErrorCode=" + std::to_string(ETIMEDOUT);
  // Three lines with the time-out code; CheckSignRootServer adds none.
  EXPECT_EQ(errors, (std::vector<std::string>{"CheckCert" + timedOut, "CheckKey" + timedOut, "GetCertValues" + timedOut}));
}

TEST(KMX_uSSLFolder, GarbageOutputFailsEveryCheck) {
  const std::string why = PosixOnly("Windows starts only compiled programs: a shell script cannot pose as openssl.exe");
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  // Prints a subject with no CN and exits with status 1.
  const std::string fake = dir.WriteFile("openssl", "#!/bin/sh\necho 'Subject: garbage'\nexit 1\n");
  MakeExecutable(fake);
  dir.WriteFile("Cert/a.pem", "x");
  TCertificateChecks checks{[](std::string_view) {}};
  ASSERT_TRUE(checks.CheckOpenSSLFolder(dir.Path()));
  TimePoint notBefore, notAfter;
  std::string commonName;
  EXPECT_FALSE(checks.CheckCert("Cert\\a.pem"));
  EXPECT_FALSE(checks.CheckKey("Cert\\a.pem", "plover"));
  EXPECT_FALSE(checks.GetCertValues("Cert\\a.pem", notBefore, notAfter, commonName));
  EXPECT_FALSE(checks.CheckSignRootServer("Cert\\a.pem", "Cert\\a.pem"));
}

}  // namespace
}  // namespace kelvane
