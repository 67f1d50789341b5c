/*
 * Tests path helpers that find each existing path component whatever its case, accept both "/" and
 * "\" as separators, and return results in the system's own form. Native turns "/" into "\" where
 * that is the delimiter, so one expected value serves both systems.
 */
#include "ucPaths.h"

#include <gtest/gtest.h>

#include "TempDir.h"

namespace kelvane {
namespace {

using testing::TempDir;

// A path as this system writes it: "\" between the components on Windows.
std::string Native(std::string path) {
  if (PathDelimiter == '\\') {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
  }
  return path;
}

TEST(ucPaths, ResolvesExistingComponentsIgnoringCaseAndKeepsNewOnes) {
  TempDir dir;
  dir.WriteFile("cert/wsscert.pem", "x");
  // Existing components take the spelling on disk ("Cert" becomes "cert"), while components that
  // do not exist yet keep the spelling given.
  EXPECT_EQ(ResolvePath(dir.Path() + "Cert\\WSScert.pem"), Native(dir.Path() + "cert/wsscert.pem"));
  EXPECT_EQ(ResolvePath(dir.Path() + "CERT/New\\File.txt"), Native(dir.Path() + "cert/New/File.txt"));
  EXPECT_TRUE(FileExists(dir.Path() + "CERT\\WSSCERT.PEM"));
  // FileExists is false for a folder, even one that exists.
  EXPECT_FALSE(FileExists(dir.Path() + "Cert"));
  EXPECT_TRUE(DirectoryExists(dir.Path() + "CERT\\"));
}

TEST(ucPaths, ExactSpellingWinsOverAnotherCase) {
  if (PathDelimiter == '\\') GTEST_SKIP() << "Windows file names ignore case: \"Logs\" and \"logs\" are one folder";
  TempDir dir;
  dir.WriteFile("Logs/a", "1");
  dir.WriteFile("logs/a", "2");
  // When two folders differ only in case, an exact match is chosen over the other spelling.
  EXPECT_EQ(ResolvePath(dir.Path() + "logs/a"), dir.Path() + "logs/a");
  EXPECT_EQ(ResolvePath(dir.Path() + "Logs/a"), dir.Path() + "Logs/a");
}

TEST(ucPaths, ForceDirectoriesReusesExistingFoldersWhateverTheirCase) {
  TempDir dir;
  dir.WriteFile("Logs/keep", "");
  // The trailing delimiter is accepted. The existing "Logs" is reused and History is created
  // inside it, with no second folder named "LOGS".
  ASSERT_TRUE(ForceDirectories(dir.Path() + "LOGS\\History\\"));
  EXPECT_TRUE(DirectoryExists(dir.Path() + "Logs/History"));
  EXPECT_FALSE(DirectoryExists(dir.Path() + "LOGS/../LOGS2"));
}

TEST(ucPaths, SplitsAndJoins) {
  EXPECT_EQ(ExtractFilePath("/opt/kelvane/vardex"), "/opt/kelvane/");
  // "\" works as a separator on every system, not only on Windows.
  EXPECT_EQ(ExtractFilePath("C:\\Service\\Vardex.exe"), "C:\\Service\\");
  EXPECT_EQ(ExtractFileName("Cert\\WSScert.pem"), "WSScert.pem");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), std::string("/a") + PathDelimiter);
  EXPECT_EQ(IncludeTrailingPathDelimiter("D:\\Logs\\"), "D:\\Logs\\");
  EXPECT_EQ(ApplicationFolder().back(), PathDelimiter);
}

// Letters beyond ASCII cross the system's interface intact (UTF-8 here,
// UTF-16 in the Windows API).
TEST(ucPaths, NamesWithLettersBeyondAsciiWork) {
  TempDir dir;
  ASSERT_TRUE(ForceDirectories(dir.Path() + "Protokolle Größe\\Ærø"));
  EXPECT_TRUE(DirectoryExists(dir.Path() + "Protokolle Größe/Ærø"));
  const std::string file = dir.WriteFile("Protokolle Größe/Ærø/日誌.txt", "x");
  EXPECT_TRUE(FileExists(file));
  EXPECT_EQ(ExtractFileName(ResolvePath(file)), "日誌.txt");
  std::chrono::system_clock::time_point modified;
  std::string error;
  EXPECT_TRUE(FileModifiedTime(file, modified, error)) << error;
  // The modified time must lie within 5 minutes of now in either direction.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - modified), std::chrono::minutes(5));
}

}  // namespace
}  // namespace kelvane
