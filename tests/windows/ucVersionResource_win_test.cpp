// The version resource windres puts into vardex.exe, read the way the
// program reads its own at start, against the build's constants.

#include <gtest/gtest.h>

#include <string>

#include "ucVersionInfo.h"

namespace kelvane {
namespace {

class VersionResource : public ::testing::Test {
 protected:
  void TearDown() override { UnregisterVersionResource(); }
};

TEST_F(VersionResource, ProgramFileHoldsTheBuildsVersionAndNames) {
  const TVersionResource resource = ReadFileVersionResource(VARDEX_PROGRAM_PATH);
  ASSERT_TRUE(resource.FileVersion.has_value()) << "vardex.exe has no version resource";
  const TFileVersion built = ProjectFileVersion();
  EXPECT_EQ(resource.FileVersion->Major, built.Major);
  EXPECT_EQ(resource.FileVersion->Minor, built.Minor);
  EXPECT_EQ(resource.FileVersion->Release, built.Release);
  EXPECT_EQ(resource.FileVersion->Build, built.Build);
  ASSERT_FALSE(resource.Translations.empty());
  EXPECT_EQ(resource.Translations.front().Language, 0x0409);
  EXPECT_EQ(resource.Translations.front().CodePage, 0x04E4);

  // Answered as the program answers: the table is named in upper case
  // (040904E4), looked up in lower case, keys in any case.
  RegisterVersionResource(resource);
  const TVersionResource constants =
      MakeVersionResource({{"ProductName", "Kelvane"}, {"ServiceName", "Vardex"}, {"DisplayName", "Kelvane"}});
  for (const TVersionString& entry : constants.StringTables.front().Strings) {
    EXPECT_EQ(GetVersionInfoString(entry.Key), entry.Value) << entry.Key;
  }
  EXPECT_EQ(GetVersionInfoString("servicename"), "Vardex");
  EXPECT_EQ(GetVersionInfoString("OriginalFilename"), "vardex.exe");
  EXPECT_EQ(GetVersionInfoString("NoSuchEntry"), "Unknown");
  const std::string version = GetFileVersionText(false);
  RegisterVersionResource(constants);
  EXPECT_EQ(version, GetFileVersionText(false));
}

// This test program has no version resource: everything is "Unknown", and
// the program registers no build-time constants in its stead.
TEST_F(VersionResource, FileWithoutResourceAnswersUnknown) {
  RegisterVersionResource(ProgramVersionResource(MakeVersionResource({{"ProductName", "Kelvane"}})));
  EXPECT_EQ(GetVersionInfoString("ProductName"), "Unknown");
  EXPECT_EQ(GetFileVersionText(true), "Unknown");
  const TVersionResource missing = ReadFileVersionResource("Z:\\no\\such\\file.exe");
  EXPECT_FALSE(missing.FileVersion.has_value());
  EXPECT_TRUE(missing.StringTables.empty());
}

}  // namespace
}  // namespace kelvane
