/*
 * Tests the service-capable application layer. GetServiceNames picks the service and display names
 * from switches, version information or the program file name. TSvcApplication is built from a
 * TSvcEnvironment and then initialized. It decides its mode from the switches, installs or removes
 * a unit file in the given folder without systemctl, and runs the service's start with that
 * start's own parameters. TMultiTypeApplication wraps it and reports the application mode. Output
 * and errors go to string streams, and the diagnostic log lands beside the program file, so each
 * test reads them back.
 */
#include "MultiTypeAppSvc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "KMX_uApplicationService.h"
#include "KMX_uMultiTypeAppDiagLog.h"
#include "HostingPlatform.h"
#include "KMX_uSvcFramework.h"
#include "KMX_uSvcService.h"
#include "TempDir.h"
#include "ucEventLoop.h"
#include "ucPaths.h"
#include "ucText.h"

namespace kelvane {
namespace {

using kelvane::testing::ReadFile;
using kelvane::testing::TempDir;

TVersionInfoSource VardexVersionInfo() {
  TVersionInfoSource info;
  // Answers the three keys the naming code asks for, and UnknownVersionValue for any other key.
  info.GetVersionInfoString = [](const std::string& Key) -> std::string {
    if (Key == "ServiceName") return "Vardex";
    if (Key == "DisplayName") return "Kelvane";
    if (Key == "ProductName") return "Kelvane";
    return UnknownVersionValue;
  };
  return info;
}

TEST(MultiTypeAppSvc, ServiceNamesComeFromSwitchesThenVersionInformationThenTheFile) {
  struct Case {
    TCommandLine Args;
    bool HasVersionInfo;
    std::string ServiceName;
    std::string DisplayName;
  };
  // The rows show the order: a /ServiceName or -servicename: switch wins, then version
  // information, then the program file name without its folder and extension. The display name
  // falls back to the given title, here Title, when version information is absent and also when
  // /DisplayName= is empty.
  const Case cases[] = {
      {{}, true, "Vardex", "Kelvane"},
      {{"/install", "/ServiceName=Main", "/DisplayName=Test"}, true, "Main", "Test"},
      {{"-servicename:Main"}, true, "Main", "Kelvane"},
      {{"/DisplayName="}, true, "Vardex", "Title"},
      {{}, false, "rebooter", "Title"},
      {{"/ServiceName=Main"}, false, "Main", "Title"},
  };
  for (const Case& c : cases) {
    std::string serviceName;
    std::string displayName;
    GetServiceNames(c.Args, c.HasVersionInfo ? VardexVersionInfo() : TVersionInfoSource {}, "/opt/x/rebooter.bin",
                    "Title", serviceName, displayName);
    EXPECT_EQ(serviceName, c.ServiceName);
    EXPECT_EQ(displayName, c.DisplayName);
  }
}

// A service-capable application in a temporary folder: the program file
// (and so the diagnostic log) and the unit folder live there.
class SvcApplicationFixture : public ::testing::Test {
 protected:
  // Builds and initializes an application whose program file sits in the temporary folder, so its
  // diagnostic log is written there; with UseSystemctl off, install and uninstall only touch the
  // unit folder.
  std::unique_ptr<TSvcApplication> Make(const TCommandLine& args) {
    TSvcEnvironment environment;
    environment.Args = args;
    environment.ProgramPath = FFolder.Path() + "vardex";
    environment.VersionInfo = VardexVersionInfo();
    environment.UnitFolder = UnitFolder();
    environment.UseSystemctl = false;
    environment.Out = &FOut;
    environment.Err = &FErr;
    auto application = std::make_unique<TSvcApplication>(FLoop, environment);
    application->Initialize();
    return application;
  }

  std::string UnitFolder() const { return FFolder.Path() + "units"; }
  std::string Unit(const std::string& name) const { return ReadFile(UnitFolder() + "/" + name + ".service"); }
  // Joins every file in the folder whose name contains .testing., read here as the diagnostic
  // logs.
  std::string DiagnosticLogs() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(FFolder.Path())) {
      if (entry.path().filename().string().find(".testing.") != std::string::npos) all += ReadFile(entry.path().string());
    }
    return all;
  }

  TempDir FFolder;
  TEventLoop FLoop;
  std::ostringstream FOut;
  std::ostringstream FErr;
};

TEST_F(SvcApplicationFixture, ModesFollowTheSwitches) {
  EXPECT_FALSE(Make({})->IsServiceMode());
  EXPECT_EQ(Make({})->ApplicationService(), nullptr);
  // Install and uninstall together still count as installing.
  auto both = Make({"/install", "/uninstall"});
  EXPECT_TRUE(both->IsInstalling());
  EXPECT_TRUE(both->IsServiceMode());
  // A switch with two dashes is accepted too.
  EXPECT_TRUE(Make({"--service"})->IsServiceRunning());
  auto service = Make({"/SERVICE"});
  ASSERT_NE(service->ApplicationService(), nullptr);
  EXPECT_EQ(service->ServiceName(), "Vardex");
  EXPECT_EQ(service->GetInstalledServiceName(), "Vardex");
}

TEST_F(SvcApplicationFixture, ProgramWithoutVersionInformationIsNamedAfterItsFile) {
  KELVANE_SKIP_WITHOUT_OWN_SERVICE_MANAGER();
  TSvcEnvironment environment;
  environment.Args = {"/INSTALL"};
  environment.ProgramPath = FFolder.Path() + "rebooter.bin";
  environment.UnitFolder = UnitFolder();
  environment.UseSystemctl = false;
  environment.Out = &FOut;
  environment.Err = &FErr;
  TSvcApplication application(FLoop, environment);
  application.Initialize();
  std::string serviceName;
  std::string displayName;
  GetServiceNames(environment.Args, environment.VersionInfo, environment.ProgramPath, application.Title(), serviceName,
                  displayName);
  application.SetDisplayName(displayName);
  EXPECT_EQ(application.ServiceName(), "rebooter");
  EXPECT_EQ(application.DisplayName(), "rebooter");
  std::filesystem::create_directories(UnitFolder());
  application.Run();
  EXPECT_NE(Unit("rebooter").find("Description=rebooter\n"), std::string::npos);
}

TEST_F(SvcApplicationFixture, ServiceNameMustBeAnIdentifier) {
  try {
    // A name with a space is refused at construction, an underscore is accepted and a leading
    // digit is refused; an empty name passes and stays empty.
    Make({"/SERVICE", "/ServiceName=My Service"});
    FAIL() << "no error";
  } catch (const EComponentError& e) {
    EXPECT_STREQ(e.what(), "''My Service'' is not a valid component name");
  }
  EXPECT_EQ(Make({"/SERVICE", "/ServiceName=My_Service"})->ServiceName(), "My_Service");
  EXPECT_THROW(Make({"/SERVICE", "/ServiceName=1st"}), EComponentError);
  EXPECT_EQ(Make({"/SERVICE", "/ServiceName="})->ServiceName(), "");
}

TEST_F(SvcApplicationFixture, InstallWritesTheUnitAndUninstallRemovesIt) {
  KELVANE_SKIP_WITHOUT_OWN_SERVICE_MANAGER();
  std::filesystem::create_directories(UnitFolder());
  auto installer = Make({"/install", "/ServiceName=Main", "/DisplayName=Test"});
  // Description comes from the display name set here, and ExecStart repeats the naming switches so
  // the installed service gets the same names.
  installer->SetDisplayName("Test");
  installer->Run();
  EXPECT_EQ(installer->ExitCode(), 0);
  EXPECT_EQ(FOut.str(), "Service installed successfully\n");
  EXPECT_EQ(FErr.str(), "");
  const std::string unit = Unit("Main");
  EXPECT_NE(unit.find("ExecStart=\"" + FFolder.Path() + "vardex\" /SERVICE /ServiceName=Main /DisplayName=Test\n"),
            std::string::npos);
  EXPECT_NE(unit.find("Description=Test\n"), std::string::npos);
  EXPECT_TRUE(installer->IsInstalled());

  // Installing over an existing registration changes nothing and leaves a
  // diagnostic line.
  FOut.str("");
  // A second install with the unit present writes nothing to Out, leaves the unit file as it was
  // and logs an info line; the log is UTF-16LE with CRLF line ends, so the expected text is
  // converted before searching.
  installer->InstallOrRemoveServices(true, true);
  EXPECT_EQ(installer->ExitCode(), 0);
  EXPECT_EQ(FOut.str(), "");
  EXPECT_EQ(Unit("Main"), unit);
  EXPECT_NE(DiagnosticLogs().find(Utf8ToUtf16LE("\t(info)\t\tservice is already installed\r\n")), std::string::npos);

  // /SILENT keeps the success message off Out.
  auto remover = Make({"/uninstall", "/ServiceName=Main", "/SILENT"});
  remover->Run();
  EXPECT_EQ(remover->ExitCode(), 0);
  EXPECT_EQ(FOut.str(), "");
  EXPECT_FALSE(FileExists(UnitFolder() + "/Main.service"));
  EXPECT_FALSE(remover->IsInstalled());
}

TEST_F(SvcApplicationFixture, FailuresAreShownEvenWhenSilentAndEndWithAFailureStatus) {
  KELVANE_SKIP_WITHOUT_OWN_SERVICE_MANAGER();
  // Nothing is installed in this folder, so the uninstall fails, and its message still reaches Err
  // despite /silent.
  auto remover = Make({"/uninstall", "/silent"});
  remover->SetDisplayName("Kelvane");
  remover->Run();
  EXPECT_EQ(remover->ExitCode(), 1);
  EXPECT_EQ(FOut.str(), "");
  EXPECT_EQ(FErr.str().rfind("Service \"Kelvane\" failed to uninstall with error: \"", 0), 0u) << FErr.str();

  // A unit folder that is a file cannot take the unit.
  FErr.str("");
  // A file named units stands where the unit folder should be, so writing the unit fails with the
  // system's Not a directory text.
  FFolder.WriteFile("units", "not a folder");
  auto installer = Make({"/install"});
  installer->SetDisplayName("Kelvane");
  installer->Run();
  EXPECT_EQ(installer->ExitCode(), 1);
  EXPECT_EQ(FOut.str(), "");
  EXPECT_EQ(FErr.str().rfind("Service \"Kelvane\" failed to install with error: \"", 0), 0u) << FErr.str();
  EXPECT_NE(FErr.str().find("Not a directory"), std::string::npos) << FErr.str();
}

// The start event sees the arguments of its own start request, and a later
// start without any sees none.
TEST_F(SvcApplicationFixture, StartArgumentsAreTheParamsOfThatStart) {
  KELVANE_SKIP_WITHOUT_OWN_SERVICE_MANAGER();
  auto application = Make({"/SERVICE"});
  std::vector<std::vector<std::string>> seen;
  auto observer = std::make_shared<TObserverEvent>([&](IObservableComponent&, TObserverData* Data) {
    std::vector<std::string> params;
    for (int i = 0; i < application->ParamCount(); ++i) params.push_back(application->Param(i));
    // Param at ParamCount, one past the last, yields an empty string, as does Param(-1) below.
    params.push_back(application->Param(application->ParamCount()));
    seen.push_back(params);
    // Refused, so that the service thread returns at once.
    static_cast<TSvcStartParameters*>(Data)->SetStarted(false);
  });
  application->StartNotify()->AddObserver(observer);
  TService& service = *application->ServiceFramework()->Services().front();
  // ServiceThread is called directly with start arguments; the second call passes none, and the
  // observer then sees only the empty string past the end.
  application->ServiceFramework()->ServiceThread(service, {"/DRYRUN=C:\\x y.txt", "data"});
  application->ServiceFramework()->ServiceThread(service);
  const std::vector<std::vector<std::string>> expected{{"/DRYRUN=C:\\x y.txt", "data", ""}, {""}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(application->Param(-1), "");
}

TEST_F(SvcApplicationFixture, FacadeRunsTheServiceKindUnlessPrevented) {
  std::filesystem::create_directories(UnitFolder());
  // The application moves into a shared pointer held by the facade.
  auto kind = std::shared_ptr<TSvcApplication>(Make({"/install"}));
  TMultiTypeApplication application(kind);
  EXPECT_EQ(application.ApplicationMode(), TmtaMode::mtamWinService);
  EXPECT_FALSE(application.IsUIEnabled());
  // After PreventRun, Run writes no unit file even though /install was given.
  application.PreventRun();
  application.Run();
  EXPECT_FALSE(FileExists(UnitFolder() + "/Vardex.service"));

  TMultiTypeApplication desktop(std::shared_ptr<TSvcApplication>(Make({})));
  EXPECT_EQ(desktop.ApplicationMode(), TmtaMode::mtamApp);
  EXPECT_TRUE(desktop.IsUIEnabled());
  TMultiTypeApplication empty(nullptr);
  EXPECT_EQ(empty.ApplicationMode(), TmtaMode::mtamUnknown);
  EXPECT_TRUE(empty.Terminated());
}

}  // namespace
}  // namespace kelvane
