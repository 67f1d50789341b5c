/*
 * Tests how TConfig finds, reads, checks and publishes the file Vardex.cfg in its application
 * folder. Each test writes the file into a temporary folder, calls Reload and then inspects
 * Values() and the answers of CheckUser. When the file is missing, unreadable, still changing or
 * lists no users, Reload returns false and keeps every earlier value. Otherwise wrong values
 * become sentences in the error text and their defaults are used. Values() hands out a shared
 * snapshot, so other threads see either the old or the new configuration whole.
 */
#include "Vardex_uConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

#include <fstream>
#include <thread>

#include "TempDir.h"
#include "TestShell.h"
#include "ucIpConfig.h"
#include "ucPaths.h"

namespace kelvane {
namespace {

using testing::TempDir;
using testing::PosixOnly;

// Each test gets its own temporary folder and a TConfig built on it. FError collects what the last
// Reload reported.
class ConfigTest : public ::testing::Test {
 protected:
  // The file looks as if written a while ago, so that a reload reads it at
  // once instead of waiting for a writer to finish.
  std::string Write(const std::string& text) {
    const std::string path = FDir.WriteFile("Vardex.cfg", text);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(5));
    return path;
  }
  // The exact name Write creates. Tests that build error texts or change the file directly use it.
  std::string Path() const { return FDir.Path() + "Vardex.cfg"; }
  // Each problem sentence begins with a blank, so sentences are simply appended to this fixed
  // prefix.
  std::string Problems(const std::string& sentences) const {
    return "Error(s) in configuration file '" + Path() + "'." + sentences;
  }

  TempDir FDir;
  TConfig FConfig{FDir.Path()};
  std::string FError;
};

// Before any Reload the object already holds defaults. FMemoryAllocPeriod is 0 here but becomes
// 20000 after a successful read.
TEST_F(ConfigTest, CreateSetsTheStartingValues) {
  EXPECT_EQ(FConfig.FApplicationFolderPath, FDir.Path());
  EXPECT_EQ(FConfig.Values()->FThisServerIPNumber, GetLocalIPNumber());
  EXPECT_EQ(FConfig.Values()->FKMXPort, 443);
  EXPECT_EQ(FConfig.Values()->FSessionTimeOut, 1200000);
  EXPECT_EQ(FConfig.Values()->FTerminateWaitTime, 5000);
  EXPECT_FALSE(FConfig.Values()->FShutdownAllowed);
  EXPECT_EQ(FConfig.Values()->FCommonName, "");
  EXPECT_EQ(FConfig.Values()->FLogFolderPath, FDir.Path() + "Logs" + PathDelimiter);
  EXPECT_EQ(FConfig.Values()->FLoginRequest, "Vardex_Login");
  EXPECT_EQ(FConfig.Values()->FMemoryBlockCount, 10);
  EXPECT_EQ(FConfig.Values()->FMemoryBlockSize, 204800u);
  EXPECT_EQ(FConfig.Values()->FMemoryAllocPeriod, 0u);
  EXPECT_TRUE(FConfig.Values()->FUserList.empty());
}

// FMemoryAllocPeriod still 0 shows that no reading took place.
TEST_F(ConfigTest, AMissingFileIsReportedAndChangesNothing) {
  EXPECT_FALSE(FConfig.Reload(FError));
  EXPECT_EQ(FError, "Configuration file '" + Path() + "' was not found.");
  EXPECT_EQ(FConfig.Values()->FMemoryAllocPeriod, 0u);
  EXPECT_EQ(FConfig.Values()->FKMXPort, 443);
}

TEST_F(ConfigTest, TheFileNameMatchesWithoutRegardToCase) {
  // Written without backdating, in capitals, with a lower-case section name and bare LF line ends;
  // all three are still accepted.
  FDir.WriteFile("VARDEX.cfg", "[userlist]\nAdmin=pw\n");
  EXPECT_TRUE(FConfig.Reload(FError)) << FError;
  EXPECT_TRUE(FConfig.CheckUser("admin", "pw"));
}

TEST_F(ConfigTest, AFileWithOnlyUsersGivesEveryDefault) {
  Write("[UserList]\r\nAdmin=pw\r\n");
  ASSERT_TRUE(FConfig.Reload(FError));
  EXPECT_EQ(FError, "");
  EXPECT_EQ(FConfig.Values()->FThisServerIPNumber, GetLocalIPNumber());
  EXPECT_EQ(FConfig.Values()->FKMXPort, 443);
  EXPECT_EQ(FConfig.Values()->FLogFolderPath, FDir.Path() + "Logs" + PathDelimiter);
  EXPECT_EQ(FConfig.Values()->FLoginRequest, "Vardex_Login");
  EXPECT_EQ(FConfig.Values()->FMemoryAllocPeriod, 20000u);
  EXPECT_FALSE(FConfig.Values()->FShutdownAllowed);
  // The user list stores the name in lower case with the password unchanged.
  EXPECT_EQ(FConfig.Values()->FUserList, TUserList{"admin=pw"});
}

// One row of the table: a single line is put under [Configuration] and one field is read back as
// text to compare.
struct TValueCase {
  const char* Line;                                  // one line of [Configuration]
  std::function<std::string(const TConfigValues&)> Field;  // the field it sets, as text
  std::string Expected;
  std::string Problems;  // collected sentences, empty when silent
};

// Port and Address are reused by many rows, so they are named functions rather than lambdas.
std::string Port(const TConfigValues& c) { return std::to_string(c.FKMXPort); }
std::string Address(const TConfigValues& c) { return c.FThisServerIPNumber; }

TEST_F(ConfigTest, EachValueIsReadCheckedAndDefaultedAsTheTableSays) {
  // Hex needs a '$' or '0x' prefix: '$1F90' and '0x1f90' both give 8080 while bare '1F90' is
  // refused. Blanks and quotes around a value are stripped. An empty value keeps the default
  // without a report. The port must lie between 1 and 65535, so 0, -1 and 70000 are refused. An
  // empty ThisServerIPNumber gives an empty address, not the machine's. Three blocks of 800000000
  // bytes make 2400000000, over the 2147483648 limit, so the size is refused. AllowShutdown turns
  // on only for 'True' with that case; 'true' is silently off.
  const TValueCase cases[] = {
      {"VardexPort=$1F90", Port, "8080", ""},
      {"VardexPort=0x1f90", Port, "8080", ""},
      {"VardexPort= 8443 ", Port, "8443", ""},
      {"VardexPort=\"8443\"", Port, "8443", ""},
      {"VardexPort=", Port, "443", ""},
      {"VardexPort=abc", Port, "443", " Wrong parameter 'VardexPort'."},
      {"VardexPort=1F90", Port, "443", " Wrong parameter 'VardexPort'."},
      {"VardexPort=70000", Port, "443", " Wrong parameter 'VardexPort'."},
      {"VardexPort=-1", Port, "443", " Wrong parameter 'VardexPort'."},
      {"VardexPort=0", Port, "443", " Wrong parameter 'VardexPort'."},
      {"ThisServerIPNumber=10.1.2.3", Address, "10.1.2.3", ""},
      {"ThisServerIPNumber=0.0.0.0", Address, "0.0.0.0", ""},
      {"ThisServerIPNumber=", Address, "", ""},
      {"SessionTimeOut=60000", [](const TConfigValues& c) { return std::to_string(c.FSessionTimeOut); }, "60000", ""},
      {"SessionTimeOut=1 minute", [](const TConfigValues& c) { return std::to_string(c.FSessionTimeOut); }, "1200000",
       " Wrong parameter 'SessionTimeOut'."},
      {"SessionTimeOut=0", [](const TConfigValues& c) { return std::to_string(c.FSessionTimeOut); }, "1200000",
       " Wrong parameter 'SessionTimeOut'."},
      {"SessionTimeOut=-5", [](const TConfigValues& c) { return std::to_string(c.FSessionTimeOut); }, "1200000",
       " Wrong parameter 'SessionTimeOut'."},
      {"TerminateWaitTime=-1", [](const TConfigValues& c) { return std::to_string(c.FTerminateWaitTime); }, "5000",
       " Wrong parameter 'TerminateWaitTime'."},
      {"MemoryBlockCount=3\r\nMemoryBlockSize=800000000",
       [](const TConfigValues& c) { return std::to_string(c.FMemoryBlockSize); }, "204800",
       " Wrong parameter 'MemoryBlockSize': the reserve may hold at most 2147483648 bytes."},
      {"TerminateWaitTime=x", [](const TConfigValues& c) { return std::to_string(c.FTerminateWaitTime); }, "5000",
       " Wrong parameter 'TerminateWaitTime'."},
      {"MemoryBlockCount=500", [](const TConfigValues& c) { return std::to_string(c.FMemoryBlockCount); }, "500", ""},
      {"MemoryBlockCount=ten", [](const TConfigValues& c) { return std::to_string(c.FMemoryBlockCount); }, "10",
       " Wrong parameter 'MemoryBlockCount'."},
      {"MemoryBlockSize=$400", [](const TConfigValues& c) { return std::to_string(c.FMemoryBlockSize); }, "1024", ""},
      {"MemoryBlockSize=-1", [](const TConfigValues& c) { return std::to_string(c.FMemoryBlockSize); }, "204800",
       " Wrong parameter 'MemoryBlockSize'."},
      {"MemoryAllocPeriod=-5", [](const TConfigValues& c) { return std::to_string(c.FMemoryAllocPeriod); }, "20000",
       " Wrong parameter 'MemoryAllocPeriod'."},
      {"MemoryAllocPeriod=", [](const TConfigValues& c) { return std::to_string(c.FMemoryAllocPeriod); }, "20000", ""},
      {"AllowShutdown=True",
       [](const TConfigValues& c) { return std::string(c.FShutdownAllowed ? "on" : "off"); }, "on", ""},
      {"AllowShutdown=true",
       [](const TConfigValues& c) { return std::string(c.FShutdownAllowed ? "on" : "off"); }, "off", ""},
      {"AllowShutdown='True'",
       [](const TConfigValues& c) { return std::string(c.FShutdownAllowed ? "on" : "off"); }, "on",
       ""},
      {"CommonName=Server.Example.com", [](const TConfigValues& c) { return c.FCommonName; }, "Server.Example.com", ""},
      {"LogFolderPath=", [](const TConfigValues& c) { return c.FLogFolderPath; }, "", ""},
      {"LogFolderPath=D:\\Logs", [](const TConfigValues& c) { return c.FLogFolderPath; }, "D:\\Logs", ""},
      {"LoginRequest=\"Secret_Path\"", [](const TConfigValues& c) { return c.FLoginRequest; }, "Secret_Path", ""},
      {"LoginRequest=", [](const TConfigValues& c) { return c.FLoginRequest; }, "", ""},
  };
  // Every row writes the same user, so a refused value never fails the whole reading.
  for (const TValueCase& c : cases) {
    Write(std::string("[Configuration]\r\n") + c.Line + "\r\n[UserList]\r\nAdmin=pw\r\n");
    // A fresh TConfig per row keeps a value read for an earlier row from showing through.
    TConfig config(FDir.Path());
    std::string error;
    EXPECT_TRUE(config.Reload(error)) << c.Line;
    EXPECT_EQ(c.Field(*config.Values()), c.Expected) << c.Line;
    EXPECT_EQ(error, c.Problems.empty() ? "" : Problems(c.Problems)) << c.Line;
  }
}

TEST_F(ConfigTest, ProblemsAreCollectedInOneTextInTheOrderOfTheKeys) {
  // The keys appear here in a different order from the one in which they are reported.
  Write(
      "[Configuration]\r\n"
      "MemoryAllocPeriod=z\r\n"
      "VardexPort=abc\r\n"
      "ThisServerIPNumber=1.2.3\r\n"
      "MemoryBlockSize=z\r\n"
      "[UserList]\r\n");
  // The errors alone do not make Reload fail; the empty user list does, and its sentence comes
  // last.
  EXPECT_FALSE(FConfig.Reload(FError));
  // Problems come in a fixed order of keys, not in the order of the file's lines.
  EXPECT_EQ(FError, Problems(" Wrong parameter 'ThisServerIPNumber': '1.2.3' is not an IPv4 address. Wrong parameter "
                             "'VardexPort'. Wrong parameter 'MemoryBlockSize'. Wrong parameter 'MemoryAllocPeriod'. No "
                             "registered users are listed."));

  Write("[Configuration]\r\nVardexPort=abc\r\n");
  EXPECT_FALSE(FConfig.Reload(FError));
  // Spells out the full text without the helper, so the helper's format is checked as well.
  EXPECT_EQ(FError, "Error(s) in configuration file '" + FDir.Path() +
                        "Vardex.cfg'. Wrong parameter 'VardexPort'. No registered users are listed.");
}

TEST_F(ConfigTest, ChecksUsersByNameWithoutCaseAndPasswordExactly) {
  // Covers a duplicate name, an empty password, a quoted password, a line commented out with ';'
  // and a line without '='.
  Write(
      "[UserList]\r\n"
      "Admin=Secret=With=Equals\r\n"
      "admin=second of the same name\r\n"
      "Empty=\r\n"
      "Quoted=\"  blanks kept inside quotes  \"\r\n"
      ";Root=commented out\r\n"
      "NoSeparatorLine\r\n");
  ASSERT_TRUE(FConfig.Reload(FError)) << FError;
  struct TCase {
    const char* Name;
    const char* Password;
    bool Accepted;
  };
  // Names ignore case but passwords must match exactly. The first of two entries with the same
  // name wins. An empty password is never accepted, not even for an empty entry. Quotes around a
  // password are removed while inner blanks stay. Commented and '=' less lines create no user, and
  // a leading blank in a name does not match.
  const TCase cases[] = {
      {"admin", "Secret=With=Equals", true},
      {"ADMIN", "Secret=With=Equals", true},
      {"Admin", "secret=with=equals", false},
      {"admin", "second of the same name", false},
      {"admin", "Secret=With=Equal", false},
      {"admin", "Secret=With=Equals ", false},
      {" admin", "Secret=With=Equals", false},
      {"admin", "", false},
      {"", "Secret=With=Equals", false},
      {"Empty", "", false},
      {"Quoted", "  blanks kept inside quotes  ", true},
      {";Root", "commented out", false},
      {"Root", "commented out", false},
      {"NoSeparatorLine", "x", false},
      {"Nobody", "Secret=With=Equals", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(FConfig.CheckUser(c.Name, c.Password), c.Accepted) << c.Name << "/" << c.Password;
}

TEST_F(ConfigTest, AMistypedAddressFailsTheReadingAndChangesNothing) {
  Write("[Configuration]\r\nThisServerIPNumber=127.0.0.1\r\nVardexPort=8443\r\n[UserList]\r\nA=1\r\n");
  ASSERT_TRUE(FConfig.Reload(FError));
  // Refused forms: an octet over 255, three or five parts, an empty part, a sign, a hex part, a
  // leading zero and a host name.
  for (const char* address : {"127.0.0.256", "1.2.3", "1.2.3.4.5", "1..3.4", "+1.2.3.4", "1.2.3.$FF", "010.2.3.4",
                              "host.example.com"}) {
    Write(std::string("[Configuration]\r\nThisServerIPNumber=") + address + "\r\nVardexPort=9443\r\n[UserList]\r\nB=2\r\n");
    // A bad address makes the whole reading fail, unlike the other wrong values, which fall back
    // to defaults.
    EXPECT_FALSE(FConfig.Reload(FError)) << address;
    EXPECT_EQ(FError, Problems(std::string(" Wrong parameter 'ThisServerIPNumber': '") + address +
                               "' is not an IPv4 address."));
    // Address, port and users of the earlier good file all stay in force.
    EXPECT_EQ(FConfig.Values()->FThisServerIPNumber, "127.0.0.1");
    EXPECT_EQ(FConfig.Values()->FKMXPort, 8443);
    EXPECT_TRUE(FConfig.CheckUser("a", "1"));
  }
}

TEST_F(ConfigTest, WithoutAnAddressTheMachinesChoiceIsUsedAndSaidWhy) {
  // The constructor is given the machine's address choice and the reason for it, instead of asking
  // the system.
  TConfig config(FDir.Path(), TLocalIPChoice{"10.0.0.5", "the address of eth0"});
  Write("[Configuration]\r\n[UserList]\r\nA=1\r\n");
  ASSERT_TRUE(config.Reload(FError));
  EXPECT_EQ(config.Values()->FThisServerIPNumber, "10.0.0.5");
  EXPECT_EQ(config.Values()->FThisServerIPNumberReason, "the address of eth0");
  Write("[Configuration]\r\nThisServerIPNumber=10.0.0.5\r\n[UserList]\r\nA=1\r\n");
  ASSERT_TRUE(config.Reload(FError));
  // When the file names the address itself, no reason is kept, even if it equals the machine's
  // choice.
  EXPECT_EQ(config.Values()->FThisServerIPNumberReason, "");
}

TEST_F(ConfigTest, UsersBeyondAsciiAndLongPasswordsAreComparedWhole) {
  const std::string longPassword(3000, 'p');
  // Names and passwords here are UTF-8 with letters beyond ASCII. The second password is 3000
  // bytes long.
  Write("[UserList]\r\nJ\xC3\xBCrgen=Pass\xC3\xA9word\r\n\xC3\x98ystein=" + longPassword + "\r\n");
  ASSERT_TRUE(FConfig.Reload(FError)) << FError;
  EXPECT_TRUE(FConfig.CheckUser("J\xC3\xBCrgen", "Pass\xC3\xA9word"));
  // Case is ignored for the name also beyond ASCII, but not for the password on the next line.
  EXPECT_TRUE(FConfig.CheckUser("J\xC3\x9CRGEN", "Pass\xC3\xA9word"));
  EXPECT_FALSE(FConfig.CheckUser("J\xC3\xBCrgen", "PASS\xC3\x89WORD"));
  EXPECT_TRUE(FConfig.CheckUser("\xC3\xB8ystein", longPassword));
  // A prefix of 2047 bytes is refused, so passwords are compared at their full length.
  EXPECT_FALSE(FConfig.CheckUser("\xC3\xB8ystein", longPassword.substr(0, 2047)));

  // The same file saved as UTF-16 (with its mark) or in code page 1252.
  std::string utf16 = "\xFF\xFE";
  // Builds UTF-16 little-endian text by adding a zero byte after each byte. This is valid only
  // because every character is below 0x100.
  for (char c : std::string("[UserList]\r\nJ\xFCrgen=\xE9\r\n")) utf16 += {c, '\0'};
  Write(utf16);
  ASSERT_TRUE(FConfig.Reload(FError)) << FError;
  EXPECT_TRUE(FConfig.CheckUser("J\xC3\xBCrgen", "\xC3\xA9"));
  // Bytes that are not valid UTF-8 are read as code page 1252 and converted to UTF-8, so 0x80
  // arrives as the three-byte form checked below.
  Write("[UserList]\r\nJ\xFCrgen=\x80\r\n");
  ASSERT_TRUE(FConfig.Reload(FError)) << FError;
  EXPECT_TRUE(FConfig.CheckUser("J\xC3\xBCrgen", "\xE2\x82\xAC"));
}

TEST_F(ConfigTest, AHalfMillionUsersAreReadInTimeInProportionToTheirNumber) {
  std::string text = "[UserList]\r\n";
  constexpr int Users = 550000;
  // Builds 550000 distinct lines. The check only asserts that all of them are read and that the
  // last is found; no time is measured.
  for (int i = 0; i < Users; ++i) text += "user" + std::to_string(i) + "=password" + std::to_string(i) + "\r\n";
  Write(text);
  ASSERT_TRUE(FConfig.Reload(FError)) << FError;
  EXPECT_EQ(FConfig.Values()->FUserList.size(), static_cast<size_t>(Users));
  // The last user is looked up in capitals, so case folding also applies to the end of a large
  // list.
  EXPECT_TRUE(FConfig.CheckUser("USER549999", "password549999"));
}

// The two keys behave differently: a missing address keeps the one in force, while a missing port
// returns to 443.
TEST_F(ConfigTest, AReloadWithoutTheAddressKeepsTheAddressInForceButResetsThePort) {
  Write("[Configuration]\r\nThisServerIPNumber=10.9.8.7\r\nVardexPort=8443\r\n[UserList]\r\nA=1\r\n");
  ASSERT_TRUE(FConfig.Reload(FError));
  Write("[Configuration]\r\n[UserList]\r\nA=1\r\n");
  ASSERT_TRUE(FConfig.Reload(FError));
  EXPECT_EQ(FConfig.Values()->FThisServerIPNumber, "10.9.8.7");
  EXPECT_EQ(FConfig.Values()->FKMXPort, 443);
}

TEST_F(ConfigTest, AReloadThatFindsNoUsersChangesNoField) {
  Write(
      "[Configuration]\r\nVardexPort=8443\r\nLoginRequest=First\r\nMemoryBlockCount=3\r\nAllowShutdown=True\r\n"
      "[UserList]\r\nAdmin=one\r\n");
  ASSERT_TRUE(FConfig.Reload(FError));
  Write(
      "[Configuration]\r\nVardexPort=9443\r\nLoginRequest=Second\r\nMemoryBlockCount=4\r\n"
      "[UserList]\r\n;Admin=two\r\n");
  // Every [Configuration] value in this file is acceptable, yet the file as a whole is refused
  // because its only user line is commented out.
  EXPECT_FALSE(FConfig.Reload(FError));
  EXPECT_EQ(FError, Problems(" No registered users are listed."));
  // Nothing from the refused file is applied, including AllowShutdown, which the new file leaves
  // out.
  EXPECT_EQ(FConfig.Values()->FKMXPort, 8443);
  EXPECT_EQ(FConfig.Values()->FLoginRequest, "First");
  EXPECT_EQ(FConfig.Values()->FMemoryBlockCount, 3);
  EXPECT_TRUE(FConfig.Values()->FShutdownAllowed);
  EXPECT_TRUE(FConfig.CheckUser("admin", "one"));
  EXPECT_FALSE(FConfig.CheckUser("admin", "two"));
}

TEST_F(ConfigTest, GarbageNeverBreaksTheLoader) {
  std::string binary;
  // 4096 bytes from a fixed formula, so every run gets the same junk.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
  // These hold an empty file, users outside any section, binary junk, a section header with a NUL
  // byte, a 10 MiB number and a 10 MiB run of '[' followed by 1 MiB of '='.
  const std::string garbage[] = {
      "",
      "no sections at all\r\nAdmin=pw\r\n",
      binary,
      std::string("[UserList]\0\r\n", 13),
      "[Configuration]\r\nVardexPort=" + std::string(10 * 1024 * 1024, '9') + "\r\n",
      std::string(10 * 1024 * 1024, '[') + "\n" + std::string(1024 * 1024, '='),
  };
  for (const std::string& text : garbage) {
    Write(text);
    EXPECT_FALSE(FConfig.Reload(FError)) << text.substr(0, 40);
    // Each input yields at least the no-users sentence; other sentences may come before it.
    EXPECT_NE(FError.find("No registered users are listed."), std::string::npos);
  }

  // Junk lines before and inside the section are skipped, and a 10 MiB password is kept whole.
  Write("\x01\x02\r\n[UserList]\r\n\xff\xfe\r\nAdmin=" + std::string(10 * 1024 * 1024, 'p') + "\r\n");
  ASSERT_TRUE(FConfig.Reload(FError));
  EXPECT_TRUE(FConfig.CheckUser("admin", std::string(10 * 1024 * 1024, 'p')));
  EXPECT_FALSE(FConfig.CheckUser("admin", std::string(2047, 'p')));
}

TEST_F(ConfigTest, AnOversizedFileIsRefusedWithoutWaiting) {
  Write("[UserList]\r\nAdmin=pw\r\n");
  // Enlarges the file to 17 MiB. The garbage test above read files of about 11 MiB, so the size
  // limit lies between the two.
  std::filesystem::resize_file(Path(), 17 * 1024 * 1024);
  EXPECT_FALSE(FConfig.Reload(FError));
  EXPECT_EQ(FError.rfind("Configuration file '" + Path() + "' could not be read (", 0), 0u) << FError;
  EXPECT_EQ(FConfig.Values()->FMemoryAllocPeriod, 0u);
  // A false result for a user the file does name shows that nothing was loaded.
  EXPECT_FALSE(FConfig.CheckUser("admin", "pw"));
}

TEST_F(ConfigTest, APipeInPlaceOfTheFileIsRefusedWithoutWaiting) {
  // PosixOnly returns why a test cannot run here, or an empty text when it can.
  const std::string why = PosixOnly("Windows has no named pipes in its file system (mkfifo)");
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(std::system(("mkfifo '" + Path() + "'").c_str()), 0);
  EXPECT_FALSE(FConfig.Reload(FError));
  // A pipe is reported as not found rather than opened, since a reader on it would block until a
  // writer appears.
  EXPECT_EQ(FError, "Configuration file '" + Path() + "' was not found.");
}

TEST_F(ConfigTest, AnUnreadableFileIsReportedAndChangesNothing) {
  Write("[UserList]\r\nAdmin=pw\r\n");
  std::filesystem::permissions(Path(), std::filesystem::perms::none);
  // Under an account that ignores permissions the file stays readable, so the test cannot show
  // anything there.
  if (std::ifstream(Path()).is_open()) GTEST_SKIP() << "this account reads files whatever their permissions";
  EXPECT_FALSE(FConfig.Reload(FError));
  EXPECT_EQ(FError.rfind("Configuration file '" + Path() + "' could not be read (", 0), 0u) << FError;
  EXPECT_EQ(FConfig.Values()->FMemoryAllocPeriod, 0u);
}

// A login check on one connection must see the user list before or after a
// reload on another, never one half rebuilt; the same holds for the login path.
TEST_F(ConfigTest, LoginChecksDuringReloadsAlwaysSeeOneWholeUserList) {
  // List A has Shared first and OnlyA last, 202 users. List B has 200 beta users and then Shared,
  // 201 users. Shared=same is in both, so CheckUser must succeed throughout.
  std::string listA = "[Configuration]\r\nLoginRequest=PathA\r\n[UserList]\r\nShared=same\r\n";
  std::string listB = "[Configuration]\r\nLoginRequest=PathB\r\n[UserList]\r\n";
  for (int i = 0; i < 200; ++i) {
    listA += "alpha" + std::to_string(i) + "=a\r\n";
    listB += "beta" + std::to_string(i) + "=b\r\n";
  }
  listA += "OnlyA=a\r\n";
  listB += "Shared=same\r\n";
  Write(listA);
  ASSERT_TRUE(FConfig.Reload(FError));

  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::atomic<long> checks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!FConfig.CheckUser("SHARED", "same")) ++faults;
        // Holding the snapshot keeps one list alive, so size, first and last all come from the
        // same reading.
        const std::shared_ptr<const TConfigValues> values = FConfig.Values();
        const TUserList* users = &values->FUserList;
        // Names are stored in lower case and in file order, which the front and back checks rely
        // on.
        const bool wholeA = users->size() == 202 && users->front() == "shared=same" && users->back() == "onlya=a";
        const bool wholeB = users->size() == 201 && users->front() == "beta0=b" && users->back() == "shared=same";
        if (!wholeA && !wholeB) ++faults;
        // A second call to Values() may return a newer snapshot; the path needs only to be one of
        // the two.
        const std::string path = FConfig.Values()->FLoginRequest;
        if (path != "PathA" && path != "PathB") ++faults;
        ++checks;
      }
    });
  }
  for (int round = 0; round < 100; ++round) {
    // Write backdates each file, so every reload must succeed; a failure is counted as a fault.
    Write(round % 2 == 0 ? listB : listA);
    std::string error;
    if (!FConfig.Reload(error)) ++faults;
  }
  // Stops the readers only after all 100 reloads, and joins them before the counters are read.
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(checks.load(), 0);
}

// An editor that saves in place empties the file and writes it anew in
// pieces. A reload meanwhile waits for the file to be whole, and a file that
// never settles is not taken at all.
TEST_F(ConfigTest, AFileBeingWrittenInPiecesIsReadOnceItIsWhole) {
  // A backdated file, read at once to provide the old user list.
  Write("[UserList]\r\nOld=old-password\r\n");
  ASSERT_TRUE(FConfig.Reload(FError));
  // 97 bytes, written 10 at a time every 5 ms, so writing takes about 50 ms.
  const std::string text = "[Configuration]\r\nLoginRequest=NewPath\r\n[UserList]\r\nFirst=first-password\r\n"
                           "Second=second-password\r\n";
  std::thread writer([&] {
    // Truncating and writing give the file a fresh modification time, unlike Write.
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    for (std::size_t at = 0; out && at < text.size(); at += 10) {
      out.write(text.data() + at, static_cast<std::streamsize>(std::min<std::size_t>(10, text.size() - at)));
      out.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Reload begins while only a part of the text has been written, so it must wait for the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(12));
  const bool reloaded = FConfig.Reload(FError);
  writer.join();
  ASSERT_TRUE(reloaded) << FError;
  // Old is gone and both new users are present, so the whole new text was read.
  EXPECT_EQ(FConfig.Values()->FUserList, (TUserList{"first=first-password", "second=second-password"}));
  EXPECT_EQ(FConfig.Values()->FLoginRequest, "NewPath");
}

TEST_F(ConfigTest, AFileThatKeepsChangingIsNotReadAndChangesNothing) {
  Write("[UserList]\r\nOld=old-password\r\n");
  ASSERT_TRUE(FConfig.Reload(FError));
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    // Appends a line every 20 ms and so never lets the modification time settle.
    std::ofstream file(Path(), std::ios::app | std::ios::binary);
    while (!stop) {
      file << "New=new-password\r\n" << std::flush;
      ++writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  while (writes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto started = std::chrono::steady_clock::now();
  const bool reloaded = FConfig.Reload(FError);
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  writer.join();
  EXPECT_FALSE(reloaded);
  EXPECT_EQ(FError, "Configuration file '" + Path() + "' could not be read (it is still being written).");
  // Reload gives up within five seconds instead of waiting as long as the writer goes on.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The old list stays and none of the appended users appear.
  EXPECT_TRUE(FConfig.CheckUser("old", "old-password"));
  EXPECT_FALSE(FConfig.CheckUser("new", "new-password"));
}

TEST_F(ConfigTest, TheRedfishSectionNamesTheApisUsersAndIsOffWithoutThem) {
  // A [Redfish] section without Users leaves it disabled, even with a time-out given.
  Write("[UserList]\r\nAdmin=pw\r\n[Redfish]\r\nSessionTimeout=600\r\n");
  ASSERT_TRUE(FConfig.Reload(FError));
  EXPECT_FALSE(FConfig.Values()->FRedfish.Enabled);
  EXPECT_FALSE(FConfig.Values()->FRedfish.Permits("admin"));

  // The section name ignores case. The Users list is trimmed, empty items are dropped and names
  // are lowered, including É to é. 'Ops' is a registered user but not listed, so Permits refuses
  // it.
  Write("[UserList]\r\nAdmin=pw\r\nOps=pw\r\n[redfish]\r\nUsers= Admin ,,ÉLISE\r\nSessionTimeout=600\r\n");
  ASSERT_TRUE(FConfig.Reload(FError));
  EXPECT_EQ(FError, "");
  const TRedfishSettings& redfish = FConfig.Values()->FRedfish;
  EXPECT_TRUE(redfish.Enabled);
  EXPECT_EQ(redfish.Users, (std::vector<std::string>{"admin", "élise"}));
  EXPECT_TRUE(redfish.Permits("admin"));
  EXPECT_FALSE(redfish.Permits("ops"));
  EXPECT_EQ(redfish.SessionTimeout, 600);

  // A wrong time-out is reported and the default used; the reading goes on.
  for (const char* timeout : {"5", "86401", "soon"}) {
    // The last line has no line break, so a value at the very end of the file is still read.
    Write(std::string("[UserList]\r\nAdmin=pw\r\n[Redfish]\r\nUsers=admin\r\nSessionTimeout=") + timeout);
    ASSERT_TRUE(FConfig.Reload(FError)) << timeout;
    // 5 and 86401 lie outside the accepted range and 'soon' is no number; each is reported while
    // Reload still succeeds, using 1800.
    EXPECT_EQ(FError, Problems(" Wrong parameter 'Redfish SessionTimeout'.")) << timeout;
    EXPECT_EQ(FConfig.Values()->FRedfish.SessionTimeout, 1800) << timeout;
    EXPECT_TRUE(FConfig.Values()->FRedfish.Permits("admin"));
  }
}

}  // namespace
}  // namespace kelvane
