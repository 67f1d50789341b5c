/*
 * Tests command-line switch handling. A switch matches with a "/", "-" or "--" prefix in any
 * letter case, but only as the whole word. A value follows "=" or ":", and the first matching
 * argument wins. The service command line drops the mode switches and starts with /SERVICE.
 */
#include "KMX_uMultiTypeAppCmdLine.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(MultiTypeAppCmdLine, SwitchesMatchWithAnyPrefixAndLetterCaseButOnlyWhole) {
  struct Case {
    const char* Argument;
    bool IsInstall;
  };
  const Case cases[] = {
      {"/install", true},   {"-INSTALL", true},     {"/Install", true},   {"--install", true},
      {"/install:x", false}, {"/installer", false}, {"install", false},   {"/", false},
      {"-", false},          {"--", false},         {"---install", false},
  };
  // "/install:x" and "/installer" are other words, and three dashes or a bare prefix match
  // nothing.
  for (const Case& c : cases) EXPECT_EQ(IsSwitch(c.Argument, "INSTALL"), c.IsInstall) << c.Argument;
  // The prefix on the looked-for name is ignored, so "/DEBUG" matches "-debug".
  EXPECT_TRUE(HaveCommandLineSwitch({"data", "-debug"}, "/DEBUG"));
  EXPECT_TRUE(HaveCommandLineSwitch({"--Debug"}, "/DEBUG"));
  EXPECT_FALSE(HaveCommandLineSwitch({"/DEBUGGER", "debug"}, "/DEBUG"));
}

TEST(MultiTypeAppCmdLine, SwitchValueTakesTheFirstMatchAfterColonOrEquals) {
  struct Case {
    TCommandLine Args;
    bool Found;
    std::string Value;
  };
  const Case cases[] = {
      {{"/ServiceName=Main"}, true, "Main"},
      {{"-servicename:Main"}, true, "Main"},
      {{"--ServiceName=Main"}, true, "Main"},
      {{"/SERVICENAME"}, true, ""},
      {{"/ServiceName="}, true, ""},
      {{"/ServiceNameX=Main"}, false, ""},
      {{"ServiceName=Main"}, false, ""},
      {{"/ServiceName=a=b:c"}, true, "a=b:c"},
      {{"/x", "/ServiceName=First", "/ServiceName=Second"}, true, "First"},
      {{"/ServiceName=My Service"}, true, "My Service"},
  };
  for (const Case& c : cases) {
    std::string value = "unchanged";
    // A switch with no value counts as found with an empty value, as "/SERVICENAME" does.
    EXPECT_EQ(CommandLineSwitchValue(c.Args, "ServiceName", value), c.Found) << c.Args.front();
    if (c.Found) {
      EXPECT_EQ(value, c.Value) << c.Args.front();
    }
  }
}

TEST(MultiTypeAppCmdLine, ServiceCommandLineDropsTheModeSwitchesAndKeepsTheRest) {
  struct Case {
    TCommandLine Args;
    std::string Line;
  };
  const Case cases[] = {
      {{"/install", "/ServiceName=Main", "/DisplayName=Test"}, "/SERVICE /ServiceName=Main /DisplayName=Test"},
      {{"/install", "/silent", "/ServiceName=Main"}, "/SERVICE /ServiceName=Main"},
      {{"/INSTALL", "-SILENT", "/Service", "data"}, "/SERVICE data"},
      {{"--install", "--service", "--uninstall", "/DRYRUN=/tmp/power.log"}, "/SERVICE /DRYRUN=/tmp/power.log"},
      {{"/install", "/install:x", "-debug"}, "/SERVICE /install:x -debug"},
      {{"/install", "/DisplayName=Two Words"}, "/SERVICE /DisplayName=Two Words"},
      {{}, "/SERVICE"},
  };
  // /install, /uninstall, /service and /silent are dropped; "/install:x" stays because it is not
  // the whole switch, and an argument with spaces is joined without quotes.
  for (const Case& c : cases) EXPECT_EQ(BuildServiceCommandLine(c.Args), c.Line);
  // As a list, the argument with spaces stays one element.
  EXPECT_EQ(BuildServiceArguments({"/install", "/DisplayName=Two Words"}),
            (std::vector<std::string> {"/SERVICE", "/DisplayName=Two Words"}));
}

}  // namespace
}  // namespace kelvane
