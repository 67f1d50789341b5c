/*
 * Exercises RunIniFileBatch, which takes a named lock for a settings file, loads the file into a
 * TIniDocument, hands it to the caller's function and writes the normalised text back. The fixture
 * records each path it locks, so TearDown can delete that path's lock file. The cases cover the
 * order of sections and keys, CRLF output with a blank line after each section, dropped comments,
 * keys and file names matched without case, private file permissions, lock timeouts, exceptions
 * that leave the file untouched, and how the lock name is derived from the path.
 */
#include "ucIniFileBatch.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempDir.h"
#include "Wine.h"
#include "ucNamedMutex.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

// What the configuration tool writes when the user saves, in its order.
void SaveLikeTheTool(TIniDocument& ini, const std::vector<std::string>& users) {
  // In a new file, keys appear in the order they are first written, and an empty value still
  // yields the key followed by '='.
  ini.WriteString("Configuration", "ThisServerIPNumber", "10.0.0.5");
  ini.WriteString("Configuration", "CommonName", "host.example.com");
  ini.WriteString("Configuration", "VardexPort", "8443");
  ini.WriteString("Configuration", "LoginRequest", "Secret_Login");
  // RebuildSection replaces the whole UserList section with the given lines.
  ini.RebuildSection("UserList", users);
  ini.WriteString("CertificateRequest", "Country", "US");
  ini.WriteString("CertificateRequest", "State", "");
  ini.WriteString("CertificateRequest", "Locality", "Z\xC3\xBCrich");
  ini.WriteString("CertificateRequest", "Organization", "Org");
  ini.WriteString("CertificateRequest", "OrgSection", "IT");
  ini.WriteString("CertificateRequest", "EMail", "admin@example.com");
  ini.WriteString("CertificateRequest", "Proxy", "");
  ini.WriteString("CertificateRequest", "ProxyPort", "");
}

// The exact text SaveLikeTheTool produces for this section: CRLF after each line, plus a blank
// line that closes the section.
const char* const CertificateRequestSection =
    "[CertificateRequest]\r\nCountry=US\r\nState=\r\nLocality=Z\xC3\xBCrich\r\nOrganization=Org\r\nOrgSection=IT\r\n"
    "EMail=admin@example.com\r\nProxy=\r\nProxyPort=\r\n\r\n";

// Each test's temporary folder gives its batches a lock file of their own;
// it is removed with the folder.
class IniFileBatch : public ::testing::Test {
 protected:
  // Lock file names come from IniFileLockName, so only paths passed through Locked are cleaned up.
  void TearDown() override {
    for (const std::string& path : FLockedPaths) {
      std::filesystem::remove(TNamedMutex::LockFilePath(IniFileLockName(path)));
    }
  }
  // Returns the path unchanged, so it can wrap the expression that builds it.
  std::string Locked(const std::string& path) {
    FLockedPaths.push_back(path);
    return path;
  }

  TempDir dir;

 private:
  std::vector<std::string> FLockedPaths;
};

// Whether only the file's owner (on Windows: its owner, the system account
// and the administrators, with no entries inherited from the folder) may
// use the file; otherwise what it allows, for the failure message.
::testing::AssertionResult IsPrivate(const std::string& path) {
#ifdef _WIN32
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL access = nullptr;
  // Only the DACL is read, and the path is converted from UTF-8 to a wide path first.
  if (::GetNamedSecurityInfoW(std::filesystem::path(std::u8string(path.begin(), path.end())).c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &access, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
    return ::testing::AssertionFailure() << "no security descriptor";
  }
  wchar_t* text = nullptr;
  std::wstring wide;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
    wide = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  // Each wide character is narrowed one by one, which is enough because SDDL text is ASCII.
  const std::string sddl(wide.begin(), wide.end());
  // P marks the list protected from inherited entries, and FA is full access for the owner, the
  // system account and the administrators. Any other order or any extra entry fails.
  if (sddl == "D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)") return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "access list " << sddl;
#else
  // Bits outside rwx are masked off, so only mode 0600 passes.
  const auto permissions = std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  if (permissions == (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "permissions " << std::oct << static_cast<unsigned>(permissions);
#endif
}

// The names in a folder, as they are spelt there.
std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<std::string> names;
  // Built from a UTF-8 string so that names beyond ASCII come back as they are spelt.
  for (const auto& entry : std::filesystem::directory_iterator(std::u8string(folder.begin(), folder.end()))) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  return names;
}

TEST_F(IniFileBatch, FirstReadingCreatesTheFolderAndLeavesAnEmptyFile) {
  // The path uses backslashes, yet the file is read back with slashes, so the batch takes
  // backslashes as separators on every system.
  const std::string path = Locked(dir.Path() + "Install\\Sub\\Vardex.cfg");
  std::string error;
  std::string port = "unset";
  ASSERT_TRUE(RunIniFileBatch(path, [&](TIniDocument& ini) { port = ini.ReadString("Configuration", "VardexPort", ""); },
                              error))
      << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(port, "");
  // The missing folders and the file are created, and an empty document is written as an empty
  // file.
  EXPECT_EQ(ReadFile(dir.Path() + "Install/Sub/Vardex.cfg"), "");
}

TEST_F(IniFileBatch, NewFileGetsToolOrderAndALaterSaveMovesTheUserListToTheEnd) {
  const std::string path = Locked(dir.Path() + "Vardex.cfg");
  std::string error;
  ASSERT_TRUE(RunIniFileBatch(path, [](TIniDocument& ini) { SaveLikeTheTool(ini, {"PersonA=CrocusOne"}); }, error))
      << error;
  const std::string configuration =
      "[Configuration]\r\nThisServerIPNumber=10.0.0.5\r\nCommonName=host.example.com\r\nVardexPort=8443\r\n"
      "LoginRequest=Secret_Login\r\n\r\n";
  EXPECT_EQ(ReadFile(path),
            configuration + "[UserList]\r\nPersonA=CrocusOne\r\n\r\n" + CertificateRequestSection);

  // On an existing file the rebuilt UserList goes after every other section, while Configuration
  // and CertificateRequest keep their places.
  ASSERT_TRUE(RunIniFileBatch(path, [](TIniDocument& ini) { SaveLikeTheTool(ini, {"PersonA=CrocusOne"}); }, error))
      << error;
  EXPECT_EQ(ReadFile(path),
            configuration + CertificateRequestSection + "[UserList]\r\nPersonA=CrocusOne\r\n\r\n");
}

TEST_F(IniFileBatch, SavingKeepsServiceKeysDropsCommentsAndRebuildsTheUsers) {
  const std::string path = Locked(dir.Path() + "Vardex.cfg");
  // The file on disk is spelt "vardex.CFG" while the path says "Vardex.cfg", so the batch must
  // find the existing file regardless of case.
  dir.WriteFile("vardex.CFG",
                "; written by hand\n"
                "[Configuration]\n"
                "; keep the session short\n"
                "SessionTimeOut = 60000\n"
                "VardexPort=443\n"
                "AllowShutdown=True\n"
                "[UserList]\n"
                "Old=User\n");
  std::string error;
  std::vector<std::string> shownUsers;
  // ReadSectionLines returns each entry as one "key=value" line.
  ASSERT_TRUE(RunIniFileBatch(path, [&](TIniDocument& ini) { shownUsers = ini.ReadSectionLines("UserList"); }, error))
      << error;
  EXPECT_EQ(shownUsers, std::vector<std::string>{"Old=User"});
  // The loading batch already normalises the file.
  EXPECT_EQ(ReadFile(dir.Path() + "vardex.CFG"),
            "[Configuration]\r\nSessionTimeOut=60000\r\nVardexPort=443\r\nAllowShutdown=True\r\n\r\n"
            "[UserList]\r\nOld=User\r\n\r\n");

  ASSERT_TRUE(RunIniFileBatch(
                  path, [](TIniDocument& ini) { SaveLikeTheTool(ini, {"Admin=one", "Ren\xC3\xA9=t\xC3\xA9", "admin=two"}); },
                  error))
      << error;
  // Existing keys keep their place and take new values (VardexPort 443 becomes 8443), and new keys
  // are appended. Comments and blanks around '=' are gone. "admin=two" overwrites "Admin=one",
  // keeping the first spelling with the last value, because keys compare without case.
  EXPECT_EQ(ReadFile(dir.Path() + "vardex.CFG"),
            "[Configuration]\r\nSessionTimeOut=60000\r\nVardexPort=8443\r\nAllowShutdown=True\r\n"
            "ThisServerIPNumber=10.0.0.5\r\nCommonName=host.example.com\r\nLoginRequest=Secret_Login\r\n\r\n"
            "[UserList]\r\nAdmin=two\r\nRen\xC3\xA9=t\xC3\xA9\r\n\r\n" +
                std::string(CertificateRequestSection));
  EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{"vardex.CFG"}) << "the existing spelling is reused";
}

TEST_F(IniFileBatch, NewFilesArePrivateAndLooseOnesAreNarrowed) {
  if (testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine keeps no access list a program gives a file: it shows one made from the Unix mode";
  }
  std::string error;
  const std::string created = Locked(dir.Path() + "New/Vardex.cfg");
  // An empty batch still creates the file, and it is created private.
  ASSERT_TRUE(RunIniFileBatch(created, [](TIniDocument&) {}, error)) << error;
  EXPECT_TRUE(IsPrivate(created));

  const std::string path = Locked(dir.WriteFile("Vardex.cfg", "[UserList]\nA=secret\n"));
  // The file is opened to every permission first, so the later check proves that the batch itself
  // narrowed it.
  std::filesystem::permissions(path, std::filesystem::perms::all);
  ASSERT_FALSE(IsPrivate(path));
  ASSERT_TRUE(RunIniFileBatch(path, [](TIniDocument&) {}, error)) << error;
  EXPECT_TRUE(IsPrivate(path));
}

TEST_F(IniFileBatch, WaitsForTheLockAndGivesUpWithTheBusyMessage) {
  const std::string path = Locked(dir.WriteFile("Vardex.cfg", "[UserList]\nA=1\n"));
  TNamedMutex holder(IniFileLockName(path));
  std::string error;
  // The holder takes the lock at once with a zero wait.
  ASSERT_EQ(holder.Acquire(0ms, error), TLockWaitResult::Acquired) << error;

  bool ran = false;
  // The last argument is the wait for the lock. Once 50 ms pass, the batch gives up without
  // calling the function and without rewriting the file.
  EXPECT_FALSE(RunIniFileBatch(path, [&](TIniDocument&) { ran = true; }, error, 50ms));
  EXPECT_EQ(error, path + " was busy for too long!");
  EXPECT_FALSE(ran);
  EXPECT_EQ(ReadFile(path), "[UserList]\nA=1\n");

  holder.Release();
  EXPECT_TRUE(RunIniFileBatch(path, [&](TIniDocument&) { ran = true; }, error, 50ms)) << error;
  EXPECT_TRUE(ran);
}

TEST_F(IniFileBatch, AFailingBatchWritesNothingAndFreesTheLock) {
  // The comment line makes any rewrite visible, since writing the file drops comments.
  const std::string path = Locked(dir.WriteFile("Vardex.cfg", "; untouched\n[UserList]\nA=1\n"));
  std::string error;
  EXPECT_THROW(RunIniFileBatch(
                   path,
                   [](TIniDocument& ini) {
                     ini.EraseSection("UserList");
                     throw std::runtime_error("dialog failed");
                   },
                   error),
               std::runtime_error);
  EXPECT_EQ(ReadFile(path), "; untouched\n[UserList]\nA=1\n");
  // A short wait succeeding shows the exception released the lock.
  EXPECT_TRUE(RunIniFileBatch(path, [](TIniDocument&) {}, error, 50ms)) << error;
}

TEST_F(IniFileBatch, AFileThatCannotBeCreatedIsReportedWithTheSystemReason) {
  // A plain file stands where a folder is needed, so creating the folder fails.
  dir.WriteFile("NotAFolder", "x");
  const std::string path = dir.Path() + "NotAFolder/Vardex.cfg";
  std::string error;
  EXPECT_FALSE(RunIniFileBatch(path, [](TIniDocument&) {}, error));
  // The message is the path and fixed text ending in CRLF, with the system's description after it.
  const std::string prefix = path + " does not exist!\r\n";
  ASSERT_EQ(error.substr(0, prefix.size()), prefix);
  EXPECT_GT(error.size(), prefix.size()) << "the system's reason follows";
}

TEST_F(IniFileBatch, LockNameIsTheLowerCasePathWithoutSeparatorsDotsColonsAndTildes) {
#ifdef _WIN32
  EXPECT_EQ(IniFileLockName("C:\\Opt\\Kelvane~1\\Vardex.cfg"), "coptkelvane1vardexcfg");
  EXPECT_EQ(IniFileLockName("C:\\opt\\Settings.INI.d\\Vardex.cfg"), "coptsettings");
#else
  EXPECT_EQ(IniFileLockName("/Opt/Kelvane~1/Vardex.cfg"), "optkelvane1vardexcfg");
  EXPECT_EQ(IniFileLockName("/opt/Settings.INI.d/Vardex.cfg"), "optsettings");
#endif
  dir.WriteFile("Vardex.cfg", "");
  // The file exists, so both spellings name one file and must share one lock.
  EXPECT_EQ(IniFileLockName(dir.Path() + "VARDEX.CFG"), IniFileLockName(dir.Path() + "vardex.cfg"));
}

}  // namespace
}  // namespace kelvane
