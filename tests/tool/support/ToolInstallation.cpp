/*
 * Builds the tool's test installation. TToolInstallation resets the globals, makes Cert and Docs
 * with a small help page, and creates a TdmProcess on the scripted user interface. The process
 * gets the machine's own services, except that ping commands, the local address, the clock and the
 * decimal separator come from the fixture. The destructor drops the process before resetting the
 * globals again. The free functions make a self-signed test root with the openssl program, through
 * a minimal configuration written beside it.
 */
#include "ToolInstallation.h"

#include <filesystem>
#include <fstream>

#include "Tessmar_uGlobal.h"
#include "ucPaths.h"
#include "ucPipe.h"

namespace kelvane::testing {

TSettingsFields SampleFields() {
  TSettingsFields fields;
  fields.CommonName = "reboot.example.com";
  fields.Country = "NZ";
  fields.Province = "Canterbury";
  fields.Locality = "Christchurch";
  fields.Organization = "Example Ltd";
  fields.OrgSection = "Operations";
  fields.EMail = "admin@example.com";
  fields.IPNumber = "";
  fields.Port = "8443";
  fields.LoginPath = "Morning_Door";
  fields.UserLines = {"alice=Crocus1", "bob=Crocus=2"};
  fields.AuthorityURL = "http://ca.example.org:8080/certreq";
  return fields;
}

// Folder is taken from Dir, which works because Dir is declared before it in the class. The clock
// is fixed, so every date the tool writes is the same on each run.
TToolInstallation::TToolInstallation() : Folder(Dir.Path()), Clock(LocalTimePoint(2024, 3, 5, 14, 30, 0)) {
  ResetGlobals();
  std::filesystem::create_directories(Folder + "Cert");
  std::filesystem::create_directories(Folder + "Docs");
  // A help page exists, so ShowHelp finds a file.
  Dir.WriteFile("Docs/vardex.html", "<html><body><a name=\"1999\"></a>help</body></html>");
  // TdmProcess::ShowHelp uses HelpFilePath before its own default, so it points into this folder.
  Global().HelpFilePath = HelpFilePathIn(Folder);

  TToolServices services = MachineToolServices();
  const auto realRun = services.RunCommand;
  // Only command lines starting with "ping " are scripted: each is recorded and answered with
  // Ping.Output as a success. Every other command, openssl included, runs for real.
  services.RunCommand = [this, realRun](const std::string& commandLine, const std::string& folder) {
    if (commandLine.rfind("ping ", 0) == 0) {
      Ping.Commands.push_back(commandLine);
      TConsoleRun run;
      run.Output = Ping.Output;
      run.Succeeded = true;
      return run;
    }
    return realRun(commandLine, folder);
  };
  services.LocalIPNumber = [this] { return Ping.LocalIP; };
  services.Now = Clock.AsClock();
  // TdmProcess uses the locale's separator only when this is 0. Fixing it to '.' makes formatted
  // start times the same on any machine.
  services.DecimalSeparator = '.';
  Process = std::make_unique<TdmProcess>(UI, Folder, Folder + "tessmar", services);
}

TToolInstallation::~TToolInstallation() {
  // The data module holds a reference to UI and goes first; the globals are reset once it is gone.
  Process.reset();
  ResetGlobals();
}

std::string TToolInstallation::Read(const std::string& relative) const { return ReadFile(ResolvePath(Folder + relative)); }

bool TToolInstallation::Exists(const std::string& relative) const { return FileExists(Folder + relative); }

namespace {

// A word of a console command line, which splits at blanks outside double
// quotation marks.
std::string Quoted(const std::string& word) { return "\"" + word + "\""; }

}  // namespace

std::string ReadPemWithLineFeeds(const std::string& path) {
  std::string text = ReadFile(path);
  // All CRs are removed, so a file written with CR LF compares equal to one with line feeds alone.
  std::erase(text, '\r');
  return text;
}

std::string WriteOpensslConfig(const std::string& folder) {
  const std::string path = folder + "test-openssl.cnf";
  // Written in binary, so the lines end with line feeds only. The empty [dn] section gives req no
  // subject fields of its own; the subject comes from -subj.
  std::ofstream(path, std::ios::binary) << "[req]\n"
                                           "distinguished_name = dn\n"
                                           "[dn]\n"
                                           "[root]\n"
                                           "basicConstraints = critical,CA:TRUE\n"
                                           "keyUsage = critical,keyCertSign,cRLSign\n"
                                           "subjectKeyIdentifier = hash\n";
  return path;
}

bool MakeTestRoot(const std::string& folder) {
  std::int32_t errorCode = 0;
  std::string output;
  // Every path is quoted, so a folder with blanks in its name stays one word of the command line.
  // -nodes leaves the root key unencrypted, and the root is valid for 2 days.
  const TProcessStatus status = RunConsoleCommand(
      "openssl req -x509 -config " + Quoted(WriteOpensslConfig(folder)) +
          " -extensions root -newkey rsa:2048 -nodes -keyout " + Quoted(folder + "root.key") + " -out " +
          Quoted(folder + "root.pem") + " -subj " + Quoted("/CN=Kelvane Test Root") + " -days 2",
      errorCode, output);
  // Both must hold: the process started (errorCode 0) and it ended with success.
  return errorCode == 0 && status.Succeeded();
}

}  // namespace kelvane::testing
